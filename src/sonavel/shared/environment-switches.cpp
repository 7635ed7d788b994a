#include "sonavel/shared/environment-switches.hpp"

#include <cstdlib>

namespace sonavel {

EnvironmentLookup liveEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

bool EnvironmentSwitches::runsInCI(const EnvironmentLookup& environment) {
    return environment && environment("CI").has_value();
}

}  // namespace sonavel
