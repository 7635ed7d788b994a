/*
 * Sums the airtime of each speaker, decides who survives, then relabels the remaining turns in a
 * copy of the input. Decisions and searches read the original turns throughout, so a relabelled
 * turn never influences the next one. The input comes back unchanged when there is nobody to
 * remove.
 */
#include "transcription/speaker-turn-cleanup.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace transcription::SpeakerTurnCleanup {

std::vector<SpeakerTurn> pruningSpuriousSpeakers(std::span<const SpeakerTurn> turns, double absoluteFloorSeconds,
                                                 double relativeFloor, bool shortRecordingFloor,
                                                 const std::set<std::string>& protectedIds) {
    std::vector<SpeakerTurn> input(turns.begin(), turns.end());
    if (turns.size() < 2) return input;

    double lastEnd = -std::numeric_limits<double>::infinity();
    // The keys are views into the caller's turns, not into the copy, so overwriting a speaker in
    // the copy cannot invalidate them.
    std::map<std::string_view, double> airtime;
    std::vector<std::string_view> order;  // speakers by first appearance
    for (const SpeakerTurn& turn : turns) {
        // Turns may come in any order, so the last end is the maximum and not the end of the final
        // entry.
        lastEnd = std::max(lastEnd, turn.end);
        auto [it, added] = airtime.try_emplace(turn.speaker, 0.0);
        if (added) order.push_back(turn.speaker);
        it->second += std::max(turn.end - turn.start, 0.0);
    }
    if (airtime.size() == 1) return input;
    const bool shortFloorApplies = shortRecordingFloor && lastEnd < shortRecordingSeconds;
    double total = 0;
    for (const SpeakerTurn& turn : turns) total += std::max(turn.end - turn.start, 0.0);

    std::set<std::string_view> survivors;
    for (std::string_view speaker : order) {
        const double seconds = airtime[speaker];
        // One floor is enough. With floors of 5 s and 0.1 and 40 s in total, a speaker with 4.5 s
        // survives by the relative floor of 4 s, and one with 3 s does not.
        if (seconds >= absoluteFloorSeconds || seconds >= relativeFloor * total ||
            (shortFloorApplies && seconds >= shortRecordingAirtimeFloor)) {
            survivors.insert(speaker);
        }
    }
    if (survivors.empty()) {
        std::string_view loudest = order.front();
        for (std::string_view speaker : order) {
            if (airtime[speaker] > airtime[loudest]) loudest = speaker;
        }
        survivors.insert(loudest);
    }
    // Runs after the fallback, so a protected speaker joins the one with the most airtime instead
    // of replacing it.
    for (const std::string& id : protectedIds) {
        if (auto it = airtime.find(id); it != airtime.end()) survivors.insert(it->first);
    }
    if (survivors.size() == airtime.size()) return input;

    std::vector<const SpeakerTurn*> surviving;
    for (const SpeakerTurn& turn : turns) {
        if (survivors.contains(turn.speaker)) surviving.push_back(&turn);
    }
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const SpeakerTurn& turn = turns[i];
        if (survivors.contains(turn.speaker)) continue;
        const SpeakerTurn* nearest = nullptr;
        double nearestGap = 0;
        for (const SpeakerTurn* candidate : surviving) {
            // Zero when the two overlap or touch. For a turn from 10 to 11 and a candidate from 13
            // to 15, the values are -5, 2 and 0, so the gap is 2.
            const double gap = std::max({turn.start - candidate->end, candidate->start - turn.end, 0.0});
            if (!nearest || gap < nearestGap ||
                (gap == nearestGap && airtime[candidate->speaker] > airtime[nearest->speaker])) {
                nearest = candidate;
                nearestGap = gap;
            }
        }
        if (nearest) input[i].speaker = nearest->speaker;
    }
    return input;
}

}  // namespace transcription::SpeakerTurnCleanup
