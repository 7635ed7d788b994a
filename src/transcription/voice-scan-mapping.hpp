#pragma once
// Ties the speaker numbers a saved transcript prints ("[speaker N]") to the speaker ids a
// fresh diarization of its audio gives, by timing alone: a number goes to the diarizer
// speaker heard at most of its blocks' starts.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/segment.hpp"

namespace transcription::VoiceScanMapping {

// Printed number to the start times (seconds) of its blocks, in transcript order; key 0
// holds the timed blocks without a label. A number whose blocks carry no time has an
// empty list.
using BlockStarts = std::map<std::int64_t, std::vector<double>>;

inline constexpr double hitBefore = 0.5;  // seconds a turn may end before a block start and still cover it
inline constexpr double hitAfter = 2.0;  // seconds a turn may begin after a block start and still cover it
inline constexpr double minimumShare = 0.6;  // of a number's starts a speaker must cover
inline constexpr std::size_t minimumStarts = 3;  // fewer starts make no claim

BlockStarts blockStarts(std::string_view transcript);

// Printed number to diarizer id; numbers without a confident match are absent, and no
// two numbers share an id. Without printed numbers, number 1 is the speaker with the
// most airtime.
std::map<std::int64_t, std::string> map(const BlockStarts& blockStarts, std::span<const SpeakerTurn> turns);

}  // namespace transcription::VoiceScanMapping
