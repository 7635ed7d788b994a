#pragma once
// Sets an environment variable for the life of a scope and restores it after.

#include <optional>
#include <string>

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

}  // namespace testsupport
