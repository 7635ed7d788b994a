#include "sonavel/shared/environment-switches.hpp"

#include <cstdlib>

#include "sonavel/shared/number-text.hpp"

namespace sonavel::EnvironmentSwitches {

std::int64_t tdtEmissionDelayFrames() {
    const char* value = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (!value) return 1;
    return parseInt64(value).value_or(1);
}

}  // namespace sonavel::EnvironmentSwitches
