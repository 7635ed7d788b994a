#pragma once
// Environment for tests: a variable set for the life of a scope and restored after, and
// a folder environment rooted in a test folder.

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

// Folders as a user whose data folder ($XDG_DATA_HOME) and home are dataHome, with no
// other variable set: application support, and so the models folder, lie inside it.
platform::FolderEnvironment folderEnvironmentAt(const std::filesystem::path& dataHome);

}  // namespace testsupport
