#pragma once
// The live panel's runs of text: which speaker each segment of both channels has, which
// segments are still pending because the diarizer has not reached them, how segments
// group into speaker blocks, their labels and numbers, and when a block is settled.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcription/channel.hpp"
#include "transcription/transcript-merge.hpp"

namespace transcription {

// The speaker block behind one speaker label.
struct LiveBlock {
    std::string slot;  // "mic:0", "sys:2", or a slot the user made ("user:1")
    ChannelSet channels;  // channels of the block's segments that have text
    double start = 0;  // seconds: earliest start of those segments
    double end = 0;  // seconds: latest end of those segments
    bool settled = false;  // the diarizer of every channel is well past the block

    bool operator==(const LiveBlock&) const = default;
};

struct LivePanelRun {
    std::string text;  // exactly as drawn; the panel text is every run's text concatenated
    bool pending = false;  // from segments past their channel's settle horizon
    std::optional<LiveBlock> block;  // present on a speaker-label run only

    bool operator==(const LivePanelRun&) const = default;
};

// Per channel, how far its diarizer turns reach, in seconds.
using SettleHorizons = std::map<Channel, double>;
// Display names by speaker slot.
using SlotNames = std::map<std::string, std::string, std::less<>>;

namespace LiveSpeakerLabels {

// Per merged segment, the speaker its own channel's turns give it by the bridging policy.
SpeakerList speakers(std::span<const AttributedSegment> merged, std::span<const SpeakerTurn> micTurns,
                     std::span<const SpeakerTurn> systemTurns);

}  // namespace LiveSpeakerLabels

namespace LiveSettle {

// Seconds a horizon must lie beyond a block's end before the block settles.
constexpr double marginSeconds = 2.0;

// The latest turn end of each channel that has turns.
SettleHorizons horizons(std::span<const SpeakerTurn> micTurns, std::span<const SpeakerTurn> systemTurns);
// Not the newest block of any of its channels, and every one of its (at least one)
// channels has a horizon at least marginSeconds beyond end.
bool isSettled(double end, ChannelSet channels, bool isNewestOnChannel, const SettleHorizons& horizons);
// Per entry, whether it has a channel that no later entry has; an empty set never is.
std::vector<bool> newest(std::span<const ChannelSet> channelSets);

}  // namespace LiveSettle

namespace LivePanel {

struct Speakers {
    SpeakerList speakers;  // one per merged segment
    std::vector<bool> pending;  // one per merged segment
};

// The live speakers, and as pending every segment that ends past its channel's horizon
// (given, or else computed from the turns); a pending segment without a speaker takes the
// last speaker seen on its own channel.
Speakers speakers(std::span<const AttributedSegment> merged, std::span<const SpeakerTurn> micTurns,
                  std::span<const SpeakerTurn> systemTurns, const std::optional<SettleHorizons>& horizons = std::nullopt);

// Blocks of consecutive same-speaker segments with text; labelled ("[name] " or
// "[speaker N] " runs carrying the block, paragraphs between blocks) when there are two
// speakers or more, or one and labelLoneSpeaker is set; otherwise the words joined by
// blanks, split into runs only where the pending flag changes. Blank segments take no part
// in block building, so they never split one speaker's block.
std::vector<LivePanelRun> runs(std::span<const AttributedSegment> merged, std::span<const std::optional<std::string>> speakers,
                               const std::vector<bool>& pending, const SlotNames& names, const SettleHorizons& horizons,
                               bool labelLoneSpeaker);

}  // namespace LivePanel
}  // namespace transcription
