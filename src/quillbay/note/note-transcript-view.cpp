/*
 * Draws a note's transcript as a column of rows, one for each timed block, and holds the rules
 * those rows follow for gutter width, speaker numbers and voice marks. The list body works out one
 * gutter for the whole transcript, then fills a row with the block, the speaker maps and a seek
 * action bound to the block's start. The row turns its label into a number and uses it to look up
 * the name and mark for its chip. Hover is kept by the row itself, while playing and seekable are
 * handed down at every rebuild.
 */
#include "quillbay/note/note-transcript-view.hpp"

#include <algorithm>
#include <limits>
#include <cmath>
#include <set>

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/speaker-palette.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/library/library-chips.hpp"
#include "transcription/timecode.hpp"

namespace quillbay {

using namespace platform::ui;

// The latest start decides for the whole transcript, so that the text beside the timestamps lines
// up. Starts of 12 and 640 seconds give wideGutter, because 640 is at least 600; a start of 3600
// gives hourGutter. Blocks may come in any order, and with no start among them the narrow gutter
// is used.
double NoteTranscript::gutterWidth(const std::vector<transcription::TimedBlock>& blocks) {
    std::optional<double> largest;
    for (const auto& block : blocks) {
        if (block.start && (!largest || *block.start > *largest)) largest = block.start;
    }
    if (!largest) return narrowGutter;
    if (*largest >= 3600) return hourGutter;
    if (*largest >= 600) return wideGutter;
    return narrowGutter;
}

std::optional<int> NoteTranscript::number(const std::optional<std::string>& label) {
    if (!label) return std::nullopt;
    const auto value = SpeakerPalette::labelNumber(*label);
    // A number that does not fit an int is dropped, not narrowed. Narrowing 4294967298 would
    // typically give 2 and show that block under speaker 2's name.
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*value);
}

// Numbers come in order of first appearance: blocks by speakers 2, 1 and 2 give {2, 1}. Blocks
// without a usable number are skipped.
std::vector<int> NoteTranscript::speakersInOrder(const std::vector<transcription::TimedBlock>& blocks) {
    std::vector<int> order;
    std::set<int> seen;
    for (const auto& block : blocks) {
        // insert reports false in second for a number already seen, which keeps repeats out of the
        // order.
        if (auto n = number(block.speaker); n && seen.insert(*n).second) order.push_back(*n);
    }
    return order;
}

// Decides the voice mark of one speaker. A name, once there, outranks a suggestion: the suggestion
// map is read only for a speaker without a name. A named speaker whose mark is not recognised gets
// no voice at all, like a speaker without a number.
std::optional<NoteTranscript::Voice> NoteTranscript::voice(std::optional<int> speaker, const std::optional<std::string>& name,
                                                           const std::map<int, tarnwick::VoiceSource>& voiceMarks,
                                                           const std::map<int, pipeline::VoiceSuggestion>& voiceSuggestions) {
    if (!speaker) return std::nullopt;
    if (name) {
        const auto mark = voiceMarks.find(*speaker);
        if (mark != voiceMarks.end() && mark->second == tarnwick::VoiceSource::recognised) return Voice{Voice::Kind::recognised, {}};
        return std::nullopt;
    }
    const auto suggestion = voiceSuggestions.find(*speaker);
    if (suggestion == voiceSuggestions.end()) return std::nullopt;
    return Voice{Voice::Kind::suggested, suggestion->second};
}

namespace {

// One row's data, copied from the list so that the row can be rebuilt on hover without it.
// seekable implies that the block has a start.
struct NoteTranscriptBlock {
    transcription::TimedBlock block;
    bool playing = false;
    bool seekable = false;
    double gutter = NoteTranscript::narrowGutter;
    std::map<int, std::string> speakers;
    std::map<int, tarnwick::VoiceSource> voiceMarks;
    std::map<int, pipeline::VoiceSuggestion> voiceSuggestions;
    std::function<void()> onSeek;

    // Must only be called for a block with a speaker, since the label is dereferenced in each
    // return; content() checks that first. A label without a number still gets a plain chip. In
    // the suggested case name is empty, so the suggestion's own name goes to the chip.
    View chip() const {
        const auto n = NoteTranscript::number(block.speaker);
        std::optional<std::string> name;
        if (n) {
            if (auto found = speakers.find(*n); found != speakers.end()) name = found->second;
        }
        const auto voice = NoteTranscript::voice(n, name, voiceMarks, voiceSuggestions);
        if (!voice) return SpeakerChip{*block.speaker, name, SpeakerChip::Mark::none};
        if (voice->kind == NoteTranscript::Voice::Kind::recognised) return SpeakerChip{*block.speaker, name, SpeakerChip::Mark::recognised};
        return SpeakerChip{*block.speaker, voice->suggestion.name, SpeakerChip::Mark::suggested};
    }

    View timestamp() const {
        // Needs a block with a start; both calls in content() test for it.
        const std::string code = transcription::Timecode::format(*block.start);
        return Text(code)
            .font(TypeScale::mono.withMonospacedDigits())
            .foregroundColor(Ink::tertiary)
            .accessibilityLabel("at " + code);
    }

    // Picks one of three layouts: a header line over the text when there is a speaker, the
    // timestamp in the gutter beside the text when there is only a start, and the bare text
    // otherwise. The play symbol belongs to the header, so a row without a speaker shows hover and
    // playing by colour alone.
    View content(bool hovering) const {
        const Color ink = playing ? Ink::primary : Ink::secondary;
        View text = Text(block.text).font(TypeScale::body).foregroundColor(ink);
        if (block.speaker) {
            std::vector<View> header{chip()};
            if (block.start) header.push_back(timestamp());
            header.push_back(Spacer());
            if (seekable && (hovering || playing)) {
                // Playing wins over hovering: a row that plays keeps its speaker symbol under the
                // pointer.
                const bool waiting = hovering && !playing;
                header.push_back(SymbolImage(waiting ? "play.fill" : "speaker.wave.2.fill")
                                     .font(TypeScale::chevron)
                                     .foregroundColor(waiting ? Ink::tertiary : Ink::lilac)
                                     .accessibilityHidden());
            }
            return VStack({HStack(std::move(header), VerticalAlignment::center, 6), text}, HorizontalAlignment::leading, 2);
        }
        if (block.start) {
            return HStack({timestamp().frame(FrameSpec().minWidth(gutter).maxWidth(gutter).alignment(Alignment::leading())), text},
                          VerticalAlignment::top, 8);
        }
        return text;
    }

    View body() const {
        return Component<NoteTranscriptBlock>("NoteTranscriptBlock", *this, [](const NoteTranscriptBlock& row, ViewContext& context) {
            const auto hovering = context.state("hovering", false);
            // Playing is tested before hover, so the playing row keeps its lilac tint while the
            // pointer is on it. The same rounded shape serves as background and as hit area, which
            // makes the clickable part match the drawn one.
            const Color target = row.playing ? Ink::lilac.opacity(0.10) : hovering.get() ? Ink::card : Color::clear();
            const Color fill = context.animatedColor("fill", target, Animation::easeOut(0.12));
            const Shape shape = Shape::roundedRectangle(8);
            View view = row.content(hovering.get())
                            .frame(FrameSpec().maxWidth(INFINITY).alignment(Alignment::leading()))
                            .padding(EdgeInsets{6, 8, 6, 8})
                            .background(Fill(shape, fill))
                            .contentShape(shape)
                            .onHover([hovering, seekable = row.seekable](bool inside) { hovering.set(inside && seekable); })
                            .onDrag({}, [seekable = row.seekable, onSeek = row.onSeek](const DragValue& drag) {
                                // A press counts as a click only while the pointer has moved less
                                // than clickSlop in a straight line; a move of 3 across and 4 down
                                // measures 5. A longer drag does not seek.
                                const Size moved = drag.translation();
                                if (seekable && onSeek && std::hypot(moved.width, moved.height) < NoteTranscript::clickSlop) onSeek();
                            })
                            .accessibilityElement(AccessibilityChildren::combine);
            // Rows that cannot seek are not announced as buttons. The press action gives assistive
            // technology the seek that others reach with the pointer.
            if (row.seekable) {
                view = view.accessibilityAddTraits(AccessibilityTrait::button)
                           .accessibilityHint("Plays the recording from here")
                           .accessibilityAction("press", row.onSeek);
            }
            return view;
        });
    }
};

}  // namespace

View NoteTranscriptView::body() const {
    return Component<NoteTranscriptView>("NoteTranscriptView", *this, [](const NoteTranscriptView& view, ViewContext&) {
        const double gutter = NoteTranscript::gutterWidth(view.blocks);
        std::vector<View> rows;
        rows.reserve(view.blocks.size());
        for (std::size_t i = 0; i < view.blocks.size(); ++i) {
            const auto& block = view.blocks[i];
            NoteTranscriptBlock row;
            row.block = block;
            // This is an exact comparison of two starts, not a test of whether the play position
            // lies within the block. currentBlockStart therefore has to be the very value stored
            // in the block, and blocks with equal starts light up together.
            row.playing = block.start && view.currentBlockStart && *block.start == *view.currentBlockStart;
            row.seekable = block.start && view.seekable;
            row.gutter = gutter;
            row.speakers = view.speakers;
            row.voiceMarks = view.voiceMarks;
            row.voiceSuggestions = view.voiceSuggestions;
            // The start is copied into the action, so the row does not need the block list when it
            // is clicked.
            if (block.start && view.onSeek) row.onSeek = [onSeek = view.onSeek, start = *block.start] { onSeek(start); };
            // Rows are identified by their place in the transcript, not by their content.
            rows.push_back(row.body().id(std::to_string(i)));
        }
        return VStack(std::move(rows), HorizontalAlignment::leading, 4);
    });
}

}  // namespace quillbay
