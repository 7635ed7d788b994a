/*
 * Derives the panel and note views from the stored segments, turns and corrections. Both start
 * from the effective turns, which are the stored ones with the user's moves applied; the note
 * views also prune minor speakers before assigning a speaker to each merged segment. Speaker lists
 * run parallel to the merged segments, so a method that needs both merges once and passes the same
 * list on. Nothing is cached here: a caller that needs several panel values builds one
 * LiveTranscriptDerived instead of calling the methods one by one.
 */
#include "transcription/live-transcript.hpp"

#include "platform/unicode/unicode.hpp"
#include "transcription/speaker-assignment.hpp"
#include "transcription/speaker-turn-cleanup.hpp"

namespace transcription {
namespace {

// The airtime floors of the note's speakers.
constexpr double absoluteFloorSeconds = 5;
constexpr double relativeFloor = 0.05;

std::vector<Segment> plainSegments(const std::vector<AttributedSegment>& merged) {
    std::vector<Segment> out;
    out.reserve(merged.size());
    for (const AttributedSegment& s : merged) out.push_back(s.segment);
    return out;
}

}  // namespace

LiveTranscript::LiveTranscript(std::vector<Segment> micSegments, std::vector<Segment> systemSegments,
                               std::vector<SpeakerTurn> micTurns, std::vector<SpeakerTurn> systemTurns,
                               LiveSpeakerOverrides overrides)
    : micSegments(std::move(micSegments)),
      systemSegments(std::move(systemSegments)),
      micTurns(std::move(micTurns)),
      systemTurns(std::move(systemTurns)),
      overrides(std::move(overrides)) {}

// The moves of both channels share one list; the channel argument makes apply skip those that do
// not cover the microphone.
std::vector<SpeakerTurn> LiveTranscript::effectiveMicTurns() const {
    return SpeakerOverrides::apply(micTurns, overrides.moves, Channel::mic);
}

std::vector<SpeakerTurn> LiveTranscript::effectiveSystemTurns() const {
    return SpeakerOverrides::apply(systemTurns, overrides.moves, Channel::system);
}

std::vector<AttributedSegment> LiveTranscript::merged() const { return TranscriptMerge::merge(micSegments, systemSegments); }

SpeakerList LiveTranscript::speakers() const {
    return LiveSpeakerLabels::speakers(merged(), effectiveMicTurns(), effectiveSystemTurns());
}

std::size_t LiveTranscript::distinctSpeakers() const { return SpeakerAssignment::distinctSpeakers(speakers()); }

// The qualified name is needed: inside the class, plain flatText would find this member and not
// the free function.
std::string LiveTranscript::flatText() const { return transcription::flatText(plainSegments(merged())); }

std::string LiveTranscript::panelText() const {
    const auto segments = merged();
    return TranscriptMerge::render(segments, LiveSpeakerLabels::speakers(segments, effectiveMicTurns(), effectiveSystemTurns()),
                                   false, false);
}

// Builds the full live derivation, including a copy of this transcript, and keeps only its runs.
std::vector<LivePanelRun> LiveTranscript::panelRuns(bool labelLoneSpeaker) const {
    return LiveTranscriptDerived(*this, false, labelLoneSpeaker).panelRuns;
}

LiveTranscript LiveTranscript::applyingAliases(const std::vector<VocabularyRescoring::Replacement>& replacements) const {
    if (replacements.empty()) return *this;
    // Starting from a full copy carries turns, corrections and the lone-speaker flag over
    // unchanged.
    LiveTranscript out = *this;
    out.micSegments = VocabularyAliases::apply(replacements, micSegments).segments;
    out.systemSegments = VocabularyAliases::apply(replacements, systemSegments).segments;
    return out;
}

// Prunes each channel on its own. With corrections there are two passes: the first, over the
// stored turns, finds who would survive without the moves, and the second prunes the effective
// turns while sparing those speakers and the protected slots. Without the first pass, a speaker
// could vanish from the note just because the user moved some of their lines to someone else.
std::array<std::vector<SpeakerTurn>, 2> LiveTranscript::noteTurns(bool shortRecordingFloor) const {
    auto prune = [&](const std::vector<SpeakerTurn>& stored, const std::vector<SpeakerTurn>& effective) {
        // Without moves the effective turns are the stored ones sorted by start, so there is
        // nobody extra to protect and one pass will do.
        if (overrides.isEmpty()) {
            return SpeakerTurnCleanup::pruningSpuriousSpeakers(effective, absoluteFloorSeconds, relativeFloor, shortRecordingFloor);
        }
        std::set<std::string> keep = overrides.protectedSlots();
        for (const SpeakerTurn& turn :
             SpeakerTurnCleanup::pruningSpuriousSpeakers(stored, absoluteFloorSeconds, relativeFloor, shortRecordingFloor)) {
            keep.insert(turn.speaker);
        }
        return SpeakerTurnCleanup::pruningSpuriousSpeakers(effective, absoluteFloorSeconds, relativeFloor, shortRecordingFloor, keep);
    };
    // The order is fixed: noteSpeakers reads index 0 as the microphone and index 1 as the system
    // channel.
    return {prune(micTurns, effectiveMicTurns()), prune(systemTurns, effectiveSystemTurns())};
}

SpeakerList LiveTranscript::noteSpeakers(const std::vector<AttributedSegment>& segments, bool shortRecordingFloor) const {
    const auto turns = noteTurns(shortRecordingFloor);
    return LiveSpeakerLabels::speakers(segments, turns[0], turns[1]);
}

NumberedNames LiveTranscript::namesByNumber(const SpeakerNumbering& numbers) const {
    NumberedNames out;
    for (const auto& [slot, name] : overrides.names) {
        // A named slot can lack a number, for instance when none of its turns reached a segment;
        // its name is then left out.
        if (auto number = numbers.find(slot); number != numbers.end()) out[number->second] = name;
    }
    return out;
}

std::string LiveTranscript::noteText() const {
    const auto segments = merged();
    return TranscriptMerge::render(segments, noteSpeakers(segments, false), true, noteLabelsLoneSpeaker());
}

// Must use the same pruning flag and lone-speaker rule as noteText, or the numbers would no longer
// match the labels printed there.
SpeakerNumbering LiveTranscript::noteSpeakerNumbers() const {
    const auto segments = merged();
    return TranscriptMerge::printedSpeakerNumbers(segments, noteSpeakers(segments, false), noteLabelsLoneSpeaker());
}

NumberedNames LiveTranscript::noteSpeakerNames() const {
    // Without names the result is empty anyway, so the merging and pruning are spared.
    if (overrides.names.empty()) return {};
    return namesByNumber(noteSpeakerNumbers());
}

std::string LiveTranscript::phoneNoteText() const {
    const auto segments = merged();
    return TranscriptMerge::render(segments, noteSpeakers(segments, true), true, true);
}

SpeakerNumbering LiveTranscript::phoneNoteSpeakerNumbers() const {
    const auto segments = merged();
    return TranscriptMerge::speakerNumbers(segments, noteSpeakers(segments, true));
}

NumberedNames LiveTranscript::phoneNoteSpeakerNames() const {
    if (overrides.names.empty()) return {};
    return namesByNumber(phoneNoteSpeakerNumbers());
}

LiveTranscriptDerived::LiveTranscriptDerived(LiveTranscript source, bool final, bool labelLoneSpeaker)
    : transcript(std::move(source)) {
    // The parameter has been moved from, so everything below reads the member.
    const auto merged = transcript.merged();
    const auto micTurns = transcript.effectiveMicTurns();
    const auto systemTurns = transcript.effectiveSystemTurns();
    // From the turns as recognised: a moved line never extends how far diarization reached.
    const SettleHorizons horizons = LiveSettle::horizons(transcript.micTurns, transcript.systemTurns);
    LivePanel::Speakers speakers;
    if (final) {
        // The pending list stays empty here and is not filled with false for each segment.
        speakers.speakers = LiveSpeakerLabels::speakers(merged, micTurns, systemTurns);
    } else {
        // The horizons are passed explicitly because LivePanel::speakers would otherwise compute
        // them from the effective turns. If the diarizer reached 30 s and a move ends at 40 s,
        // those would give 40 s and segments in between would wrongly stop being pending.
        speakers = LivePanel::speakers(merged, micTurns, systemTurns, horizons);
    }
    panelRuns = LivePanel::runs(merged, speakers.speakers, speakers.pending, transcript.overrides.names, horizons,
                                labelLoneSpeaker);
    for (const LivePanelRun& run : panelRuns) panelText += run.text;
    // Counts what a reader sees as characters, not bytes: a letter followed by a combining accent
    // is one.
    panelTextLength = platform::graphemeClusters(panelText).size();
    distinctSpeakers = SpeakerAssignment::distinctSpeakers(speakers.speakers);
}

LiveTranscriptDerived LiveTranscriptDerived::saved(const LiveTranscript& transcript) {
    // Takes the note's lone-speaker rule, so the saved panel and the filed note agree on whether a
    // single speaker is labelled.
    return LiveTranscriptDerived(transcript, true, transcript.noteLabelsLoneSpeaker());
}

}  // namespace transcription
