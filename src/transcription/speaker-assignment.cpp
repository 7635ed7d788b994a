/*
 * Matches segments to speaker turns through two sorted lists of turn positions, one by start and
 * one by end. A segment is first tried for overlap; only the bridging variant then looks for the
 * neighbours on both sides of a gap. The lists hold positions in the caller's order, which is what
 * settles ties in favour of the turn given first. Both batch functions build one index and ask it
 * once per segment.
 */
#include "transcription/speaker-assignment.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>

namespace transcription::SpeakerAssignment {

TurnIndex::TurnIndex(std::span<const SpeakerTurn> turns) : turns_(turns) {
    byStart_.resize(turns.size());
    std::iota(byStart_.begin(), byStart_.end(), std::size_t{0});
    byEnd_ = byStart_;
    // Stable, so turns with equal starts stay in the order given; earliestStarting relies on this
    // when it takes the first match.
    std::stable_sort(byStart_.begin(), byStart_.end(), [&](std::size_t a, std::size_t b) { return turns[a].start < turns[b].start; });
    std::stable_sort(byEnd_.begin(), byEnd_.end(), [&](std::size_t a, std::size_t b) { return turns[a].end < turns[b].end; });
    // Bounds how far back overlapping has to look. A turn with its end before its start cannot
    // lower it below 0.
    for (const SpeakerTurn& turn : turns) longest_ = std::max(longest_, turn.end - turn.start);
}

const std::string* TurnIndex::covering(const Segment& segment) const {
    auto turn = overlapping(segment.start, segment.end);
    return turn ? &turns_[*turn].speaker : nullptr;
}

const std::string* TurnIndex::bridging(const Segment& segment) const {
    if (auto turn = overlapping(segment.start, segment.end)) return &turns_[*turn].speaker;
    auto before = latestEnding(segment.start);
    // A neighbour is needed on both sides, so the second search is skipped when the first finds
    // nothing.
    auto after = before ? earliestStarting(segment.end) : std::nullopt;
    if (!before || !after) return nullptr;
    const double mid = (segment.start + segment.end) * 0.5;
    // For a segment from 10 to 12 between turns ending at 9 and starting at 14, the midpoint is
    // 11, the distances are 2 and 3, and the earlier turn wins.
    const bool earlier = mid - turns_[*before].end <= turns_[*after].start - mid;
    return &turns_[earlier ? *before : *after].speaker;
}

// The position of the turn covering [start, end], or none.
std::optional<std::size_t> TurnIndex::overlapping(double start, double end) const {
    // A turn starting before this bound ends before the segment starts; the extra
    // second is a safety margin only.
    const double earliest = start - longest_ - 1;
    // With a longest turn of 5 s and a segment starting at 20, the scan begins at turns starting
    // at 14; one starting sooner is over before 19.
    auto first = firstStartingAtOrAfter(earliest);
    std::optional<std::size_t> best;
    if (start != end) {
        double bestOverlap = 0;
        // The list is sorted by start, so the first turn starting at or after the segment's end
        // finishes the scan.
        for (auto it = first; it != byStart_.end() && turns_[*it].start < end; ++it) {
            const SpeakerTurn& turn = turns_[*it];
            double overlap = std::min(turn.end, end) - std::max(turn.start, start);
            if (overlap <= 0) continue;
            // The scan runs in start order, not in the order given, so equal overlaps need the
            // explicit comparison of positions.
            if (!best || overlap > bestOverlap || (overlap == bestOverlap && *it < *best)) {
                best = *it;
                bestOverlap = overlap;
            }
        }
    } else {
        for (auto it = first; it != byStart_.end() && turns_[*it].start <= start; ++it) {
            const SpeakerTurn& turn = turns_[*it];
            if (turn.start <= start && start <= turn.end && (!best || *it < *best)) best = *it;
        }
    }
    return best;
}

// The latest-ending turn with end <= time; of several with that end, the one given first.
std::optional<std::size_t> TurnIndex::latestEnding(double time) const {
    // Finds the first end beyond time, then steps back to the first of the equal ends before it.
    // With ends 3, 7, 7, 9 and time 8 it stops at 9, reads 7 and returns the first of the two
    // sevens.
    auto after = std::upper_bound(byEnd_.begin(), byEnd_.end(), time, [&](double t, std::size_t i) { return t < turns_[i].end; });
    if (after == byEnd_.begin()) return std::nullopt;
    const double end = turns_[*std::prev(after)].end;
    auto first = std::lower_bound(byEnd_.begin(), after, end, [&](std::size_t i, double t) { return turns_[i].end < t; });
    return *first;
}

// The earliest-starting turn with start >= time; of several, the one given first.
std::optional<std::size_t> TurnIndex::earliestStarting(double time) const {
    auto it = firstStartingAtOrAfter(time);
    if (it == byStart_.end()) return std::nullopt;
    return *it;
}

std::vector<std::size_t>::const_iterator TurnIndex::firstStartingAtOrAfter(double time) const {
    return std::lower_bound(byStart_.begin(), byStart_.end(), time, [&](std::size_t i, double t) { return turns_[i].start < t; });
}

std::vector<Speaker> assign(std::span<const Segment> segments, std::span<const SpeakerTurn> turns) {
    const TurnIndex index(turns);
    std::vector<Speaker> out;
    out.reserve(segments.size());
    for (const Segment& segment : segments) {
        const std::string* speaker = index.covering(segment);
        out.push_back(speaker ? Speaker(*speaker) : std::nullopt);
    }
    return out;
}

std::vector<Speaker> assignBridgingGaps(std::span<const Segment> segments, std::span<const SpeakerTurn> turns) {
    const TurnIndex index(turns);
    std::vector<Speaker> out;
    out.reserve(segments.size());
    for (const Segment& segment : segments) {
        const std::string* speaker = index.bridging(segment);
        out.push_back(speaker ? Speaker(*speaker) : std::nullopt);
    }
    return out;
}

std::size_t distinctSpeakers(std::span<const Speaker> speakers) {
    // The views point into the caller's speakers, which outlive this set, so no name is copied.
    std::unordered_set<std::string_view> seen;
    for (const Speaker& speaker : speakers) {
        if (speaker) seen.insert(*speaker);
    }
    return seen.size();
}

}  // namespace transcription::SpeakerAssignment
