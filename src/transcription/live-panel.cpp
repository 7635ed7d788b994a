/*
 * Builds the text of the live panel from transcribed segments and the speaker turns of the two
 * channels. Segments first get a speaker from the turns, and those that reach past the last turn
 * of their channel are marked pending. LivePanel::runs then takes segments, speakers and flags as
 * parallel lists, groups them into blocks by speaker and writes them out as runs of text, with
 * labels where they are wanted. LiveSettle decides when a block is far enough behind the turns to
 * count as settled.
 */
#include "transcription/live-panel.hpp"

#include <algorithm>
#include <limits>

#include "platform/unicode/unicode.hpp"
#include "transcription/speaker-assignment.hpp"

namespace transcription {

SpeakerList LiveSpeakerLabels::speakers(std::span<const AttributedSegment> merged, std::span<const SpeakerTurn> micTurns,
                                        std::span<const SpeakerTurn> systemTurns) {
    const SpeakerAssignment::TurnIndex mic(micTurns);
    const SpeakerAssignment::TurnIndex system(systemTurns);
    SpeakerList out(merged.size());
    for (std::size_t i = 0; i < merged.size(); ++i) {
        // Each segment is looked up among the turns of its own channel; a null result leaves its
        // speaker empty.
        const std::string* speaker = (merged[i].channel == Channel::mic ? mic : system).bridging(merged[i].segment);
        if (speaker) out[i] = *speaker;
    }
    return out;
}

SettleHorizons LiveSettle::horizons(std::span<const SpeakerTurn> micTurns, std::span<const SpeakerTurn> systemTurns) {
    SettleHorizons out;
    for (auto [channel, turns] : {std::pair{Channel::mic, micTurns}, std::pair{Channel::system, systemTurns}}) {
        if (turns.empty()) continue;
        // The turns are not assumed to be sorted by end, so all are compared. A channel without
        // turns gets no entry at all.
        double latest = turns.front().end;
        for (const SpeakerTurn& turn : turns) latest = std::max(latest, turn.end);
        out[channel] = latest;
    }
    return out;
}

bool LiveSettle::isSettled(double end, ChannelSet channels, bool isNewestOnChannel, const SettleHorizons& horizons) {
    if (isNewestOnChannel || channels.empty()) return false;
    for (Channel channel : channels.members()) {
        auto horizon = horizons.find(channel);
        // Every channel of the block needs a horizon at least marginSeconds past its end. The
        // negated comparison also refuses a NaN, which a plain "less than" would let through.
        if (horizon == horizons.end() || !(horizon->second - marginSeconds >= end)) return false;
    }
    return true;
}

// Walks backwards and marks a block when it has a channel that no later block has. For mic,
// system, mic the result is false, true, true. An empty set is never marked.
std::vector<bool> LiveSettle::newest(std::span<const ChannelSet> channelSets) {
    std::vector<bool> out(channelSets.size(), false);
    ChannelSet later;
    for (std::size_t i = channelSets.size(); i-- > 0;) {
        if (!channelSets[i].isSubsetOf(later)) {
            out[i] = true;
            later = later.united(channelSets[i]);
        }
    }
    return out;
}

LivePanel::Speakers LivePanel::speakers(std::span<const AttributedSegment> merged, std::span<const SpeakerTurn> micTurns,
                                        std::span<const SpeakerTurn> systemTurns,
                                        const std::optional<SettleHorizons>& horizons) {
    Speakers out{LiveSpeakerLabels::speakers(merged, micTurns, systemTurns), std::vector<bool>(merged.size(), false)};
    const SettleHorizons reach = horizons ? *horizons : LiveSettle::horizons(micTurns, systemTurns);
    std::map<Channel, std::string> lastSpeaker;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const Channel channel = merged[i].channel;
        auto horizon = reach.find(channel);
        // A segment that ends exactly at the horizon is not pending, and neither is one on a
        // channel without a horizon.
        if (horizon != reach.end() && merged[i].segment.end > horizon->second) {
            out.pending[i] = true;
            // Until the turns catch up, a pending segment borrows the last speaker heard on the
            // same channel. The borrowed name is stored below too, so it carries on through a row
            // of pending segments.
            if (!out.speakers[i]) {
                if (auto last = lastSpeaker.find(channel); last != lastSpeaker.end()) out.speakers[i] = last->second;
            }
        }
        if (out.speakers[i]) lastSpeaker[channel] = *out.speakers[i];
    }
    return out;
}

namespace {

struct Word {
    std::string_view text;
    bool pending = false;
};

// The words are views into the segments passed to runs, so a block must not outlive that call. The
// infinities let the first segment set both start and end through min and max.
struct WorkingBlock {
    std::optional<std::string> speaker;
    std::vector<Word> words;
    ChannelSet channels;
    double start = std::numeric_limits<double>::infinity();
    double end = -std::numeric_limits<double>::infinity();
};

// Appends to the last run when it is plain text of the same pending flag.
void emit(std::vector<LivePanelRun>& runs, std::string_view text, bool pending) {
    if (text.empty()) return;
    if (!runs.empty() && !runs.back().block && runs.back().pending == pending) {
        runs.back().text += text;
        return;
    }
    runs.push_back({std::string(text), pending, std::nullopt});
}

}  // namespace

std::vector<LivePanelRun> LivePanel::runs(std::span<const AttributedSegment> merged,
                                          std::span<const std::optional<std::string>> speakers,
                                          const std::vector<bool>& pending, const SlotNames& names,
                                          const SettleHorizons& horizons, bool labelLoneSpeaker) {
    std::vector<WorkingBlock> blocks;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        const Segment& segment = merged[i].segment;
        const std::string_view text = platform::trimmedView(segment.text, platform::isWhitespaceOrNewline);
        if (text.empty()) continue;
        const std::optional<std::string> none;
        // Lists shorter than merged are allowed: missing speakers count as none and missing flags
        // as not pending.
        const std::optional<std::string>& speaker = i < speakers.size() ? speakers[i] : none;
        // Neighbours without a speaker share a block, since two empty values compare equal. Blank
        // segments were skipped above and so never split one.
        if (blocks.empty() || blocks.back().speaker != speaker) blocks.push_back({speaker, {}, {}});
        WorkingBlock& block = blocks.back();
        block.words.push_back({text, i < pending.size() && pending[i]});
        block.channels.insert(merged[i].channel);
        block.start = std::min(block.start, segment.start);
        block.end = std::max(block.end, segment.end);
    }

    // Here the map just counts distinct speakers. Its keys are views into the strings of blocks,
    // which must not change from here on.
    std::map<std::string_view, int> numbers;
    for (const WorkingBlock& block : blocks) {
        if (block.speaker) numbers.try_emplace(*block.speaker, 0);
    }
    const bool labelled = numbers.size() >= 2 || (numbers.size() == 1 && labelLoneSpeaker);

    std::vector<LivePanelRun> out;
    // Without labels the blocks flow into one line, parted by single spaces; a space takes the
    // flag of the word after it.
    if (!labelled) {
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            for (std::size_t j = 0; j < blocks[k].words.size(); ++j) {
                const Word& word = blocks[k].words[j];
                if (j > 0 || k > 0) emit(out, " ", word.pending);
                emit(out, word.text, word.pending);
            }
        }
        return out;
    }

    std::vector<ChannelSet> channelSets;
    for (const WorkingBlock& block : blocks) channelSets.push_back(block.channels);
    const std::vector<bool> newest = LiveSettle::newest(channelSets);
    numbers.clear();
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const WorkingBlock& block = blocks[k];
        const bool firstPending = block.words.front().pending;
        if (k >= 1) emit(out, "\n\n", firstPending);
        if (block.speaker) {
            // Numbers follow first appearance, and a returning speaker keeps the old one. A
            // speaker with a name uses up a number as well: after a named first speaker, the next
            // one without a name is "speaker 2".
            const int number = numbers.try_emplace(*block.speaker, static_cast<int>(numbers.size()) + 1).first->second;
            const bool settled = LiveSettle::isSettled(block.end, block.channels, newest[k], horizons);
            auto name = names.find(*block.speaker);
            std::string label = "[" + (name != names.end() ? name->second : "speaker " + std::to_string(number)) + "] ";
            // Pushed directly and not through emit, so the label keeps a run of its own; emit does
            // not append to a run that carries a block.
            out.push_back({std::move(label), firstPending, LiveBlock{*block.speaker, block.channels, block.start, block.end, settled}});
        }
        for (std::size_t j = 0; j < block.words.size(); ++j) {
            if (j > 0) emit(out, " ", block.words[j].pending);
            emit(out, block.words[j].text, block.words[j].pending);
        }
    }
    return out;
}

}  // namespace transcription
