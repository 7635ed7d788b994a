#pragma once
// Sets an environment variable for the life of a scope and restores it after; folder
// environments that point the user's folders at a test's own.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders/folders.hpp"

namespace testsupport {

class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(std::string name, const std::string& value);
    // Unsets the variable for the scope.
    ScopedEnvironmentVariable(std::string name, std::nullopt_t);
    ~ScopedEnvironmentVariable();
    ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// XDG_DATA_HOME and the home folder are dataHome, every other variable is unset: the
// application-support folder, and so the models root <dataHome>/Sonavel/Models, lie there.
platform::FolderEnvironment dataHomeEnvironment(const std::filesystem::path& dataHome);

}  // namespace testsupport
