#pragma once
// The SONAVEL_ environment switches of the multilingual streaming recogniser. Each keeps
// its own rule: some are read at every use, others once per process (the first read
// wins, safely under concurrent first use); the parse functions hold the rules so that
// tests check them without the process environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sonavel::NemotronStreamingSwitches {

// The variable's value as set (an empty value is set), or none.
std::optional<std::string> environmentValue(std::string_view name);

// Read once. A number strictly between 0 and 1, the whole text one literal; else 0 (gate off).
float vadRmsThreshold();
float parseVadRmsThreshold(const std::optional<std::string>& value);
// Read once. An integer of at least 1; else 2.
std::int64_t vadHangoverChunks();
std::int64_t parseVadHangoverChunks(const std::optional<std::string>& value);
// Read once. Any parsable number, unchanged; unset or unparsable: 0.0025.
float rescueRmsThreshold();
float parseRescueRmsThreshold(const std::optional<std::string>& value);
// Read once from SONAVEL_DISABLE_BLANK_RESCUE: on when unset or "0", "false" or "no" in
// any letter case; any other value, the empty one too, switches rescue off.
bool blankRescueEnabled();
bool parseBlankRescueEnabled(const std::optional<std::string>& value);
// Read once from SONAVEL_BIAS_LOG: on for a non-empty value other than "0" and "false".
bool biasLogEnabled();
bool parseBiasLogEnabled(const std::optional<std::string>& value);

// Read at every use. Off only when set to "0", "false" or "no" in any letter case.
bool smartSpeculativeEnabled();
bool parseSmartSpeculativeEnabled(const std::optional<std::string>& value);
// Read at every use; presence alone counts, whatever the value.
bool tripleStageDisabled();
bool tokenPreallocDisabled();

// Forgets what the once-read switches read, so that a test can set them anew.
void resetOnceReadSwitchesForTesting();

}  // namespace sonavel::NemotronStreamingSwitches
