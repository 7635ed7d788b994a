#pragma once
// Switches of the speech package read from the process environment, each with its rule.
// They are read on every call, so that a change of the environment takes effect at once.

#include <cstdint>

namespace sonavel::EnvironmentSwitches {

// TDT_EMISSION_DELAY_FRAMES: frames subtracted from every TDT token frame before its
// time is computed. A signed decimal integer (optional "+" or "-", digits, nothing
// else); unset, empty or unreadable gives 1.
std::int64_t tdtEmissionDelayFrames();

}  // namespace sonavel::EnvironmentSwitches
