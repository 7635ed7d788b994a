#pragma once
// The live state of a recording's transcript: both channels' segments and turns with the
// user's speaker corrections. Everything shown or filed is derived from it on demand, and
// recomputed from scratch at every use: panel runs, plain text, and the note's transcript
// text, speaker names, numbers and turns. A plain value, safe to use on any thread.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "transcription/live-panel.hpp"
#include "transcription/live-speaker-overrides.hpp"
#include "transcription/vocabulary-aliases.hpp"

namespace transcription {

// Speaker names by printed speaker number, as a note keeps them.
using NumberedNames = std::map<std::int64_t, std::string>;

class LiveTranscript {
public:
    LiveTranscript() = default;
    LiveTranscript(std::vector<Segment> micSegments, std::vector<Segment> systemSegments, std::vector<SpeakerTurn> micTurns,
                   std::vector<SpeakerTurn> systemTurns, LiveSpeakerOverrides overrides = {});

    std::vector<Segment> micSegments;
    std::vector<Segment> systemSegments;
    std::vector<SpeakerTurn> micTurns;  // as the diarizer reported them
    std::vector<SpeakerTurn> systemTurns;
    LiveSpeakerOverrides overrides;
    bool labelsLoneSpeaker = false;  // whether the filed note labels a lone speaker

    // No segments on either channel (turns and overrides do not count).
    bool isEmpty() const { return micSegments.empty() && systemSegments.empty(); }
    // True once the user named or moved anyone, otherwise labelsLoneSpeaker.
    bool noteLabelsLoneSpeaker() const { return !overrides.isEmpty() || labelsLoneSpeaker; }

    // The turns with the user's moves applied.
    std::vector<SpeakerTurn> effectiveMicTurns() const;
    std::vector<SpeakerTurn> effectiveSystemTurns() const;
    // Both channels in transcript order; every index below refers to this order.
    std::vector<AttributedSegment> merged() const;
    // The live speaker of each merged segment, from the effective turns.
    SpeakerList speakers() const;
    std::size_t distinctSpeakers() const;
    std::string flatText() const;
    // Rendered without timecodes, a lone speaker unlabelled.
    std::string panelText() const;
    std::vector<LivePanelRun> panelRuns(bool labelLoneSpeaker) const;
    // A copy whose segment texts have the vocabulary's rules applied.
    LiveTranscript applyingAliases(const std::vector<VocabularyRescoring::Replacement>& replacements) const;

    // The effective turns with spurious speakers pruned, microphone then system. A slot the
    // user named or moved lines to is never pruned, nor one that survives without the moves.
    std::array<std::vector<SpeakerTurn>, 2> noteTurnsByChannel() const { return noteTurns(false); }
    // The note's transcript: timecodes on, speakers from the pruned turns.
    std::string noteText() const;
    // The printed number of each slot in noteText.
    SpeakerNumbering noteSpeakerNumbers() const;
    // The user's names by printed number; slots the note does not number are left out.
    NumberedNames noteSpeakerNames() const;

    // The same with the short-recording floor of pruning; the text always labels a lone
    // speaker, and the numbering has no lone-speaker rule.
    SpeakerList phoneNoteSpeakers() const { return noteSpeakers(merged(), true); }
    std::array<std::vector<SpeakerTurn>, 2> phoneNoteTurnsByChannel() const { return noteTurns(true); }
    std::string phoneNoteText() const;
    SpeakerNumbering phoneNoteSpeakerNumbers() const;
    NumberedNames phoneNoteSpeakerNames() const;

    bool operator==(const LiveTranscript&) const = default;

private:
    std::array<std::vector<SpeakerTurn>, 2> noteTurns(bool shortRecordingFloor) const;
    SpeakerList noteSpeakers(const std::vector<AttributedSegment>& merged, bool shortRecordingFloor) const;
    NumberedNames namesByNumber(const SpeakerNumbering& numbers) const;
};

// What the panel shows of one transcript, derived once.
struct LiveTranscriptDerived {
    LiveTranscriptDerived() = default;
    // final: nothing is pending. Pending segments (past their channel's horizon, from the
    // turns as recognised) take their channel's last speaker.
    LiveTranscriptDerived(LiveTranscript transcript, bool final, bool labelLoneSpeaker);
    // The final form a filed recording keeps showing.
    static LiveTranscriptDerived saved(const LiveTranscript& transcript);

    LiveTranscript transcript;
    std::vector<LivePanelRun> panelRuns;
    std::string panelText;  // the runs' texts concatenated
    std::size_t distinctSpeakers = 0;  // slots among the speakers the runs were made from
    std::size_t panelTextLength = 0;  // characters (extended grapheme clusters) of panelText

    bool operator==(const LiveTranscriptDerived&) const = default;
};

}  // namespace transcription
