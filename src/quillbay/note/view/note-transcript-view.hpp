#pragma once
// A saved note's transcript as a column of timed blocks: who speaks (a speaker chip), when
// (a timecode) and what was said. The block being heard is marked, and a click on a block
// asks for playback from its start; the view never scrolls to the heard block.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/speaker-edit.hpp"
#include "pipeline/voice-recognition-service.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/view.hpp"
#include "tarnwick/voices/voice-files.hpp"
#include "transcription/transcript-timecodes.hpp"

namespace quillbay {

struct NoteTranscript {
    // The voice mark of a speaker's chip: a name recognised by voice, or a suggested person.
    struct Voice {
        enum class Kind { recognised, suggested };
        Kind kind = Kind::recognised;
        pipeline::VoiceSuggestion suggestion;  // for suggested
        bool operator==(const Voice&) const = default;
    };

    static constexpr double narrowGutter = 28;  // one-digit minutes
    static constexpr double wideGutter = 34;  // two-digit minutes
    static constexpr double hourGutter = 46;  // hours
    static constexpr double clickSlop = 3;  // a drag at least this long selects, never seeks

    // The timecode column's width, from the largest start of the blocks.
    static double gutterWidth(const std::vector<transcription::TimedBlock>& blocks);
    // The last space-separated word of the label as a decimal integer; none otherwise.
    static std::optional<int> number(const std::optional<std::string>& label);
    // The numbers of the blocks' labels in order of first appearance.
    static std::vector<int> speakersInOrder(const std::vector<transcription::TimedBlock>& blocks);
    // A named speaker carries a mark only when recognised by voice; an unnamed one the
    // suggestion made for it, when there is one.
    static std::optional<Voice> voice(std::optional<int> speaker, const std::optional<std::string>& name,
                                      const std::map<int, tarnwick::VoiceSource>& voiceMarks,
                                      const std::map<int, pipeline::VoiceSuggestion>& voiceSuggestions);
};

struct NoteTranscriptView {
    std::vector<transcription::TimedBlock> blocks;
    std::optional<double> currentBlockStart;
    bool seekable = false;  // the note has audio
    std::function<void(double)> onSeek;
    std::map<int, std::string> speakers;  // names by speaker number
    // Speaker edits: a chip names its speaker (or answers its voice mark), a row's menu moves
    // the block to another or a new speaker. The view only calls back.
    bool editable = false;
    std::vector<std::string> suggestions;  // names offered by the editor
    std::function<void()> onBeginEditing;  // before an editor opens
    std::function<void(int speaker, const std::string& name)> onRename;  // the name untrimmed; empty clears
    std::function<void(int block, const pipeline::SpeakerEdit::Target& target)> onReassign;
    std::map<int, tarnwick::VoiceSource> voiceMarks;
    std::map<int, pipeline::VoiceSuggestion> voiceSuggestions;
    std::function<void(int speaker)> onConfirm, onNotThem;
    std::function<void(int speaker, const std::string& person)> onAccept;
    // Where a copy of selected text goes (none: the general pasteboard).
    std::shared_ptr<platform::ui::Pasteboard> pasteboard;

    // The choices under a row's "Change speaker…": one item per speaker in order of
    // appearance (its own disabled), a divider and "New speaker…".
    static std::vector<platform::ui::MenuItem> changeSpeakerItems(const std::vector<int>& order, int own,
                                                                  const std::map<int, std::string>& speakers,
                                                                  const std::function<void(int)>& choose,
                                                                  const std::function<void()>& newSpeaker);

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    // Callbacks and the pasteboard take no part: new ones alone never redraw the transcript.
    bool operator==(const NoteTranscriptView& other) const {
        return blocks == other.blocks && currentBlockStart == other.currentBlockStart && seekable == other.seekable &&
               speakers == other.speakers && editable == other.editable && suggestions == other.suggestions &&
               voiceMarks == other.voiceMarks && voiceSuggestions == other.voiceSuggestions;
    }
};

}  // namespace quillbay
