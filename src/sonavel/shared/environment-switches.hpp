#pragma once
// The speech package's reading of the process environment: the one lookup its components
// are given (tests pass their own), and the switches the package honours, each with its rule.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sonavel {

// A lookup of the process environment, so that tests can give their own.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvironmentLookup liveEnvironment();

namespace EnvironmentSwitches {

// Whether "CI" is set, to any value: neural grapheme-to-phoneme models that cannot be loaded
// then give words no pronunciation instead of failing.
bool runsInCI(const EnvironmentLookup& environment);

// TDT_EMISSION_DELAY_FRAMES: frames subtracted from every TDT token frame before its
// time is computed. A signed decimal integer (optional "+" or "-", digits, nothing
// else); unset, empty or unreadable gives 1. Read on every call, so that a change of the
// environment takes effect at once.
std::int64_t tdtEmissionDelayFrames();

// SONAVEL_EOU_FUSED: exactly "1" selects the end-of-utterance recogniser's fused
// prediction-and-joint model; any other value ("true", "01") or none does not.
bool eouFused(const EnvironmentLookup& environment);

}  // namespace EnvironmentSwitches
}  // namespace sonavel
