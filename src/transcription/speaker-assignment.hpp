#pragma once
// Names the speaker of every segment of one channel from that channel's diarizer turns.
// The turns need not be sorted or disjoint. Each call indexes the turns once and answers
// every segment by binary search: the live transcript calls this over the whole
// recording at every update.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/segment.hpp"

namespace transcription::SpeakerAssignment {

using Speaker = std::optional<std::string>;

// Per segment, the speaker whose turn overlaps it most (strictly positive overlap; equal
// overlaps go to the turn given first). An instant segment takes the first turn given
// that contains it, both ends included.
std::vector<Speaker> assign(std::span<const Segment> segments, std::span<const SpeakerTurn> turns);

// As assign; a segment no turn covers but that lies between two turns takes the nearer of
// the latest turn ending at or before its start and the earliest turn starting at or after
// its end, measured from its midpoint, a tie going to the earlier turn. Gaps of any width
// are bridged; a segment before the first or after the last turn gets no speaker.
std::vector<Speaker> assignBridgingGaps(std::span<const Segment> segments, std::span<const SpeakerTurn> turns);

// The number of different speakers present (absent entries are not counted).
std::size_t distinctSpeakers(std::span<const Speaker> speakers);

}  // namespace transcription::SpeakerAssignment
