/*
 * Matches the numbered speakers of a transcript to diarizer ids in two steps. The first collects
 * the start times of the transcript's blocks by printed number; the second scores each id by how
 * many of a number's starts its turns cover and then settles the numbers that claim the same id.
 * When no positive number was printed, the id with the most airtime is used instead.
 */
#include "transcription/voice-scan-mapping.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/text/decimal-integer.hpp"
#include "transcription/transcript-timecodes.hpp"

namespace transcription::VoiceScanMapping {
namespace {

constexpr std::string_view labelPrefix = "speaker ";

struct Claim {
    std::string slot;
    double share = 0;
};

std::map<std::int64_t, std::string> loudestSpeaker(std::span<const SpeakerTurn> turns) {
    std::map<std::string, double> airtime;
    // A turn that ends before it starts adds nothing instead of reducing the speaker's airtime.
    for (const SpeakerTurn& turn : turns) airtime[turn.speaker] += std::max(0.0, turn.end - turn.start);
    if (airtime.empty()) return {};
    // Ascending ids: only a strictly larger airtime replaces the first one found.
    auto best = airtime.begin();
    for (auto it = airtime.begin(); it != airtime.end(); ++it) {
        if (it->second > best->second) best = it;
    }
    return {{1, best->first}};
}

// The starts must not be empty, as their count is the divisor; map() ensures this by skipping
// numbers with fewer than minimumStarts.
double share(const std::vector<double>& starts, std::string_view slot, std::span<const SpeakerTurn> turns) {
    std::size_t hits = 0;
    for (double start : starts) {
        // A block starting at 10.0 s is covered by a turn that begins by 12.0 s and ends no
        // earlier than 9.5 s. Several speakers can cover the same start, so the shares of all ids
        // may add up to more than 1.
        const bool covered = std::any_of(turns.begin(), turns.end(), [&](const SpeakerTurn& turn) {
            return turn.speaker == slot && turn.start <= start + hitAfter && turn.end >= start - hitBefore;
        });
        if (covered) ++hits;
    }
    return double(hits) / double(starts.size());
}

}  // namespace

BlockStarts blockStarts(std::string_view transcript) {
    BlockStarts starts;
    for (const TimedBlock& block : TranscriptTimecodes::parse(transcript)) {
        std::int64_t number = 0;
        if (block.speaker) {
            // Blocks with any other label are left out altogether and do not count as unlabelled
            // under key 0.
            if (!block.speaker->starts_with(labelPrefix)) continue;
            const std::string_view rest = std::string_view(*block.speaker).substr(labelPrefix.size());
            const std::optional<std::int64_t> parsed = platform::parseDecimalInteger(rest);
            if (!parsed || *parsed <= 0) continue;
            number = *parsed;
        } else if (!block.start) {
            continue;
        }
        // The lookup creates the entry even when the block has no time, so map() still sees that
        // the number was printed and does not fall back to the loudest speaker.
        std::vector<double>& list = starts[number];
        if (block.start) list.push_back(*block.start);
    }
    return starts;
}

std::map<std::int64_t, std::string> map(const BlockStarts& blockStarts, std::span<const SpeakerTurn> turns) {
    std::vector<std::int64_t> numbers;
    for (const auto& [number, starts] : blockStarts) {
        if (number >= 1) numbers.push_back(number);
    }
    if (numbers.empty()) return loudestSpeaker(turns);

    std::set<std::string> candidates;
    for (const SpeakerTurn& turn : turns) candidates.insert(turn.speaker);
    std::map<std::int64_t, Claim> claims;
    for (std::int64_t number : numbers) {
        const std::vector<double>& starts = blockStarts.at(number);
        if (starts.size() < minimumStarts || turns.empty()) continue;
        std::optional<Claim> best;
        for (const std::string& slot : candidates) {
            const double value = share(starts, slot, turns);
            // Ids come in ascending order and only a larger share replaces the best, so a tie goes
            // to the smaller id.
            if (!best || value > best->share) best = Claim{slot, value};
        }
        if (best && best->share >= minimumShare) claims[number] = *best;
    }

    std::map<std::int64_t, std::string> mapping;
    for (const auto& [number, claim] : claims) {
        // The larger share keeps the id, and on a tie the smaller number does. If 1 and 2 both
        // claim one id with 0.7 and 0.9, only 2 is mapped; 1 stays out and is not given its
        // second-best id.
        const bool beaten = std::any_of(claims.begin(), claims.end(), [&](const auto& entry) {
            const auto& [other, rival] = entry;
            return other != number && rival.slot == claim.slot &&
                   (rival.share > claim.share || (rival.share == claim.share && other < number));
        });
        if (!beaten) mapping[number] = claim.slot;
    }
    return mapping;
}

}  // namespace transcription::VoiceScanMapping
