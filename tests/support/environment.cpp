/*
 * Sets or unsets a process-wide variable for a scope, and builds a folder environment that leaves
 * the real variables alone.
 */
#include "support/environment.hpp"

#include <cstdlib>

namespace testsupport {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::string& value) : name_(std::move(name)) {
    // The old value is copied before the change, as setenv may invalidate the pointer from getenv.
    if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
    ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, std::nullopt_t) : name_(std::move(name)) {
    if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
    ::unsetenv(name_.c_str());
}

// An empty previous_ means the variable did not exist, so it is removed again. Nested scopes must
// end in reverse order.
ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

platform::FolderEnvironment folderEnvironmentAt(const std::filesystem::path& dataHome) {
    // Both functions hold their own copy of the path and can outlive the argument.
    return {
        .variable = [dataHome](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_DATA_HOME") return dataHome.string();
            return std::nullopt;
        },
        .home = [dataHome] { return dataHome; },
    };
}

}  // namespace testsupport
