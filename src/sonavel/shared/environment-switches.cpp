/*
 * Answers each switch from a lookup the caller hands in, except the emission delay, which asks
 * getenv directly and so does not see a substituted lookup.
 */
#include "sonavel/shared/environment-switches.hpp"

#include <cstdlib>

#include "sonavel/shared/number-text.hpp"

namespace sonavel {

EnvironmentLookup liveEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

namespace EnvironmentSwitches {

bool runsInCI(const EnvironmentLookup& environment) {
    // An empty std::function counts as not set; it is tested first because calling it would throw
    // std::bad_function_call.
    return environment && environment("CI").has_value();
}

std::int64_t tdtEmissionDelayFrames() {
    const char* value = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (!value) return 1;
    return parseInt64(value).value_or(1);
}

bool eouFused(const EnvironmentLookup& environment) {
    return environment && environment("SONAVEL_EOU_FUSED") == std::optional<std::string>("1");
}

}  // namespace EnvironmentSwitches
}  // namespace sonavel
