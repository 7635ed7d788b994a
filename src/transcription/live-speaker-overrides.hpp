#pragma once
// The user's speaker corrections made during a recording: names by speaker slot and line
// moves. They never change the analysers' own segments or turns; the moves are applied to
// each channel's turns before speakers are assigned.

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/live-panel.hpp"

namespace transcription {

struct LiveSpeakerOverrides {
    // Everything on `channels` from `start` to `end` belongs to `target` from now on.
    struct Move {
        ChannelSet channels;  // the channels of the moved block
        double start = 0;  // seconds
        double end = 0;  // seconds
        std::string target;  // the slot the span now belongs to

        bool operator==(const Move&) const = default;
    };

    // Where a line goes: an existing slot, or a new slot named with `name` when that is not
    // blank.
    struct Target {
        enum class Kind { slot, newSpeaker };
        Kind kind = Kind::slot;
        std::string text;  // the slot, or the new speaker's name

        static Target slot(std::string slot) { return {Kind::slot, std::move(slot)}; }
        static Target newSpeaker(std::string name) { return {Kind::newSpeaker, std::move(name)}; }
        bool operator==(const Target&) const = default;
    };

    // New slots are this prefix and a number from 1.
    static constexpr std::string_view userPrefix = "user:";

    SlotNames names;  // trimmed, never empty
    std::vector<Move> moves;  // in the order the user made them; never pruned

    bool isEmpty() const { return names.empty() && moves.empty(); }
    // Every named slot and every move's target.
    std::set<std::string> protectedSlots() const;

    // Names the slot with the trimmed name, or removes its name when that is blank.
    void setName(std::string_view name, const std::string& slot);
    // Records a move of the block (nothing when it goes to its own slot) and returns the
    // slot the block now belongs to. A new speaker's number counts every user slot named or
    // moved to, so numbers are never reused.
    std::string move(const LiveBlock& block, const Target& target);

    bool operator==(const LiveSpeakerOverrides&) const = default;
};

namespace SpeakerOverrides {

// One channel's turns with every move that covers the channel (and starts before it ends)
// cut out of them and given to its target, in move order; sorted by start, equal starts
// in their order, moves or none.
std::vector<SpeakerTurn> apply(std::span<const SpeakerTurn> turns, std::span<const LiveSpeakerOverrides::Move> moves,
                               Channel channel);

}  // namespace SpeakerOverrides
}  // namespace transcription
