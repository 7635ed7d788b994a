/*
 * Keeps the user's speaker corrections and replays them on one channel's turns. setName and move
 * only edit the stored names and moves; apply later cuts those moves out of a copy of the turns,
 * so the turns passed in stay as they were. Each move works on the result of the moves before it,
 * so where two overlap the later one wins.
 */
#include "transcription/live-speaker-overrides.hpp"

#include <algorithm>

#include "platform/unicode/unicode.hpp"

namespace transcription {

std::set<std::string> LiveSpeakerOverrides::protectedSlots() const {
    std::set<std::string> out;
    for (const auto& [slot, name] : names) out.insert(slot);
    for (const Move& move : moves) out.insert(move.target);
    return out;
}

void LiveSpeakerOverrides::setName(std::string_view name, const std::string& slot) {
    std::string trimmed = platform::trimmingWhitespaceAndNewlines(name);
    if (trimmed.empty()) {
        if (auto it = names.find(slot); it != names.end()) names.erase(it);
        return;
    }
    names.insert_or_assign(slot, std::move(trimmed));
}

std::string LiveSpeakerOverrides::move(const LiveBlock& block, const Target& target) {
    std::string slot;
    if (target.kind == Target::Kind::newSpeaker) {
        // The next number is a count, not a maximum: with user:1 and user:2 taken, users is 2 and
        // the new slot is user:3. A slot made here also gets an entry in moves below, so clearing
        // its name later does not lower the count.
        const auto taken = protectedSlots();
        const auto users = std::count_if(taken.begin(), taken.end(), [](const std::string& s) { return s.starts_with(userPrefix); });
        slot = std::string(userPrefix) + std::to_string(users + 1);
        setName(target.text, slot);
    } else if (target.text == block.slot) {
        return target.text;
    } else {
        slot = target.text;
    }
    moves.push_back({block.channels, block.start, block.end, slot});
    return slot;
}

std::vector<SpeakerTurn> SpeakerOverrides::apply(std::span<const SpeakerTurn> turns,
                                                 std::span<const LiveSpeakerOverrides::Move> moves, Channel channel) {
    std::vector<SpeakerTurn> current(turns.begin(), turns.end());
    for (const auto& move : moves) {
        // An empty or reversed span is skipped, so it can neither cut a turn nor add one.
        if (!move.channels.contains(channel) || !(move.start < move.end)) continue;
        std::vector<SpeakerTurn> next;
        next.reserve(current.size() + 2);
        for (SpeakerTurn& turn : current) {
            // Strict comparisons: a turn from 0 to 4 only touches a move from 4 to 6 and is kept
            // whole.
            if (!(move.start < turn.end && turn.start < move.end)) {
                next.push_back(std::move(turn));
                continue;
            }
            // What sticks out on either side keeps its old speaker. A turn of A from 0 to 10 with
            // a move from 3 to 5 leaves A 0–3 and A 5–10, and the target then gets 3–5.
            if (turn.start < move.start) next.push_back({turn.speaker, turn.start, move.start});
            if (turn.end > move.end) next.push_back({turn.speaker, move.end, turn.end});
        }
        // Added even when no turn overlapped, so a move also gives a speaker to time the diarizer
        // left empty.
        next.push_back({move.target, move.start, move.end});
        current = std::move(next);
    }
    // Sorted even when no move applied: callers rely on time order either way.
    std::stable_sort(current.begin(), current.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start < b.start; });
    return current;
}

}  // namespace transcription
