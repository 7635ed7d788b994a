#pragma once
// Names the speaker of every segment of one channel from that channel's diarizer turns.
// The turns need not be sorted or disjoint. They are indexed once and every segment is
// answered by binary search: the live transcript does this over the whole recording at
// every update.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/segment.hpp"

namespace transcription::SpeakerAssignment {

using Speaker = std::optional<std::string>;

// The turns indexed once by start and by end, to answer segments one at a time; the turns
// must outlive the index.
class TurnIndex {
public:
    explicit TurnIndex(std::span<const SpeakerTurn> turns);

    // The speaker assign gives the segment; null when none.
    const std::string* covering(const Segment& segment) const;
    // The speaker assignBridgingGaps gives the segment; null when none.
    const std::string* bridging(const Segment& segment) const;

private:
    std::optional<std::size_t> overlapping(double start, double end) const;
    std::optional<std::size_t> latestEnding(double time) const;
    std::optional<std::size_t> earliestStarting(double time) const;
    std::vector<std::size_t>::const_iterator firstStartingAtOrAfter(double time) const;

    std::span<const SpeakerTurn> turns_;
    std::vector<std::size_t> byStart_;
    std::vector<std::size_t> byEnd_;
    double longest_ = 0;
};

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
