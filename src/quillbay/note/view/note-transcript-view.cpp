/*
 * Draws a transcript as a column of rows, one per timed block, and turns clicks into seeking or
 * speaker edits. The view's body works out one gutter width and one speaker order from all the
 * blocks, then fills a row value with copies of the data and handlers it needs. Each row keeps
 * three states of its own: whether it is hovered, whether the pointer is over its chip, and which
 * edit is open. The chip, the context menu and the popover share that last one, and the popover is
 * open exactly while it holds a value. Nothing here changes the blocks or the names; edits leave
 * through the handlers.
 */
#include "quillbay/note/view/note-transcript-view.hpp"

#include <algorithm>
#include <limits>
#include <cmath>
#include <set>

#include "platform/ui/popover.hpp"
#include "platform/ui/state.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/panel-surface.hpp"
#include "quillbay/design/speaker-name-editor.hpp"
#include "quillbay/design/speaker-palette.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/note/view/library-chips.hpp"
#include "tarnwick/voices/speaker-names.hpp"
#include "transcription/timecode.hpp"

namespace quillbay {

using namespace platform::ui;

// Takes the latest start rather than the last block's, so the blocks need not be sorted. Blocks
// without a start are passed over, while a start of 0 still counts, because the optional is tested
// and not its value. Latest starts of 599, 600 and 3600 give the narrow, wide and hour gutters in
// turn.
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

// Nothing comes back for a missing label, for one that yields no number, or for a number outside
// the range of int. The range is checked before the cast, which would otherwise turn a large value
// into some other speaker's number. Callers take an empty result to mean that the block's speaker
// cannot be edited.
std::optional<int> NoteTranscript::number(const std::optional<std::string>& label) {
    if (!label) return std::nullopt;
    const auto value = SpeakerPalette::labelNumber(*label);
    if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*value);
}

// Keeps the order of first appearance: speakers 2, 1, 2, 3 give 2, 1, 3. The set only answers
// whether a number was met before, since its insert reports true the first time; the vector
// carries the order. Blocks without a usable number add nothing.
std::vector<int> NoteTranscript::speakersInOrder(const std::vector<transcription::TimedBlock>& blocks) {
    std::vector<int> order;
    std::set<int> seen;
    for (const auto& block : blocks) {
        if (auto n = number(block.speaker); n && seen.insert(*n).second) order.push_back(*n);
    }
    return order;
}

std::optional<NoteTranscript::Voice> NoteTranscript::voice(std::optional<int> speaker, const std::optional<std::string>& name,
                                                           const std::map<int, tarnwick::VoiceSource>& voiceMarks,
                                                           const std::map<int, pipeline::VoiceSuggestion>& voiceSuggestions) {
    if (!speaker) return std::nullopt;
    // A name outranks a suggestion. A named speaker is marked only when the name's source is
    // recognised, and any suggestion still held for that number is ignored. A recognised mark on a
    // speaker without a name has no effect either, as that case goes on to look for a suggestion.
    if (name) {
        const auto mark = voiceMarks.find(*speaker);
        if (mark != voiceMarks.end() && mark->second == tarnwick::VoiceSource::recognised) return Voice{Voice::Kind::recognised, {}};
        return std::nullopt;
    }
    const auto suggestion = voiceSuggestions.find(*speaker);
    if (suggestion == voiceSuggestions.end()) return std::nullopt;
    return Voice{Voice::Kind::suggested, suggestion->second};
}

// Lists the speakers in the order given, then a divider and the entry for a new one. The entry of
// the block's own speaker gets false as its last value, the others true. Each action holds its own
// copy of the handler and number, so it can run after this call has returned.
std::vector<MenuItem> NoteTranscriptView::changeSpeakerItems(const std::vector<int>& order, int own, const std::map<int, std::string>& speakers,
                                                             const std::function<void(int)>& choose, const std::function<void()>& newSpeaker) {
    tarnwick::SpeakerNames::Map names;
    for (const auto& [number, name] : speakers) names[number] = name;
    std::vector<MenuItem> items;
    for (int m : order) items.push_back({tarnwick::SpeakerNames::label(m, names), [choose, m] { choose(m); }, m != own});
    items.push_back(MenuItem::divider());
    items.push_back({"New speaker\u2026", newSpeaker});
    return items;
}

namespace {

struct NoteTranscriptBlock {
    // The block's place in the transcript. Reassigning uses it to name one block, whereas
    // renaming, confirming, accepting and ruling out take a speaker number.
    int index = 0;
    transcription::TimedBlock block;
    bool playing = false;
    bool seekable = false;
    double gutter = NoteTranscript::narrowGutter;
    std::map<int, std::string> speakers;
    std::map<int, tarnwick::VoiceSource> voiceMarks;
    std::map<int, pipeline::VoiceSuggestion> voiceSuggestions;
    // Already bound to this block's start; left empty when the block has no start or the view has
    // no seek handler.
    std::function<void()> onSeek;
    bool editable = false;
    std::vector<int> speakerOrder;
    std::vector<std::string> suggestions;
    std::function<void()> onBeginEditing;
    std::function<void(int, const std::string&)> onRename;
    std::function<void(int, const pipeline::SpeakerEdit::Target&)> onReassign;
    std::function<void(int)> onConfirm, onNotThem;
    std::function<void(int, const std::string&)> onAccept;
    std::shared_ptr<Pasteboard> pasteboard;

    std::optional<std::string> nameOf(std::optional<int> n) const {
        if (!n) return std::nullopt;
        if (auto found = speakers.find(*n); found != speakers.end()) return found->second;
        return std::nullopt;
    }

    // An editable chip tracks the pointer, so that a click on it opens its editor or menu
    // and does not also seek.
    View chip(const State<std::optional<SpeakerEditing>>& editing, const State<bool>& overChip) const {
        const auto n = NoteTranscript::number(block.speaker);
        const std::optional<std::string> name = nameOf(n);
        const auto voice = NoteTranscript::voice(n, name, voiceMarks, voiceSuggestions);
        View shown;
        // Reads the label without a check, so this must be called only for a block that has a
        // speaker; content() sees to that.
        if (!voice) shown = SpeakerChip{*block.speaker, name, SpeakerChip::Mark::none};
        else if (voice->kind == NoteTranscript::Voice::Kind::recognised) shown = SpeakerChip{*block.speaker, name, SpeakerChip::Mark::recognised};
        else shown = SpeakerChip{*block.speaker, voice->suggestion.name, SpeakerChip::Mark::suggested};
        // A label without a number still shows its chip, but as plain display, since the edit
        // handlers need a number to act on.
        if (!editable || !n) return shown;
        const int number = *n;
        auto begin = onBeginEditing;
        // The start of editing is announced before the state changes, so the handler runs before
        // the popover opens. The captures are copies and do not refer back to this row value.
        const auto change = [begin, editing, number] {
            if (begin) begin();
            editing.set(SpeakerEditing::rename(number));
        };
        const auto tracking = [overChip](bool inside) { overChip.set(inside); };
        // With no voice mark there is nothing to confirm or rule out, so a click goes straight to
        // the name editor instead of a menu.
        if (!voice)
            return Button(change, shown)
                .help("Name this speaker")
                .accessibilityHint("Opens a field to name this speaker")
                .onHover(tracking);
        std::function<void()> confirm;
        std::string help;
        // Confirming a recognised voice needs only the speaker number, as the name is already in
        // place. Confirming a suggestion also passes the suggested person, because the speaker has
        // no name yet.
        if (voice->kind == NoteTranscript::Voice::Kind::recognised) {
            confirm = [onConfirm = onConfirm, number] { if (onConfirm) onConfirm(number); };
            help = "Named by voice: confirm, change or rule out";
        } else {
            confirm = [onAccept = onAccept, number, person = voice->suggestion.person] { if (onAccept) onAccept(number, person); };
            help = "Sounds like " + voice->suggestion.name + ": confirm, change or rule out";
        }
        // The button's own action is empty because the click opens the menu, whose entries do the
        // work.
        return Button([] {}, shown)
            .fixedSize()
            .menuOnClick({{"Confirm", confirm}, {"Change\u2026", change}, {"Not them", [onNotThem = onNotThem, number] { if (onNotThem) onNotThem(number); }}})
            .help(help)
            .accessibilityHint("Offers Confirm, Change and Not them")
            .onHover(tracking);
    }

    // The name editor of the popover: a rename of the row's speaker, or a new speaker for
    // the block.
    View editor(const State<std::optional<SpeakerEditing>>& editing) const {
        const auto& open = editing.get();
        // body() asks for the editor on each build, even while the popover is closed, so an empty
        // state must give an empty view.
        if (!open) return View();
        SpeakerNameEditor form;
        form.suggestions = suggestions;
        if (open->kind == SpeakerEditing::Kind::rename) {
            const int number = open->number;
            const std::optional<std::string> name = nameOf(number);
            // An empty name map is passed on purpose: the heading and placeholder show the
            // speaker's label without its present name, which goes into the field instead.
            form.heading = "Name " + tarnwick::SpeakerNames::label(number, {});
            form.placeholder = tarnwick::SpeakerNames::label(number, {});
            form.initial = name.value_or("");
            form.canClear = name.has_value();
            form.onSave = [editing, rename = onRename, number](const std::string& text) {
                // The state is cleared before the handler is called, so the popover is already
                // told to close when the rename arrives. Saving a new speaker follows the same
                // order.
                editing.set(std::nullopt);
                if (rename) rename(number, text);
            };
            form.onClear = [editing, rename = onRename, number] {
                editing.set(std::nullopt);
                // Clearing is sent as a rename to the empty string, so the rename handler has to
                // take empty text as removal of the name.
                if (rename) rename(number, "");
            };
        } else {
            form.heading = "New speaker";
            form.placeholder = "Name";
            form.onSave = [editing, reassign = onReassign, index = index](const std::string& text) {
                editing.set(std::nullopt);
                const std::string name = platform::trimmingWhitespaceAndNewlines(text);
                // Text made up only of spaces or newlines closes the editor and reassigns nothing.
                if (!name.empty() && reassign) reassign(index, pipeline::SpeakerEdit::New{name});
            };
        }
        const Shape surface = Shape::roundedRectangle(10);
        return View(form)
            .background(ZStack({Fill(surface, Ink::brandInk), StrokeBorder(surface, Ink::ghost)}))
            .shadow(Panel::contact.color, Panel::contact.radius, 0, Panel::contact.y);
    }

    View timestamp() const {
        // Reads the start without a check; both calls in content() test it first.
        const std::string code = transcription::Timecode::format(*block.start);
        return Text(code)
            .font(TypeScale::mono.withMonospacedDigits())
            .foregroundColor(Ink::tertiary)
            .accessibilityLabel("at " + code);
    }

    View content(bool hovering, const State<std::optional<SpeakerEditing>>& editing, const State<bool>& overChip) const {
        const Color ink = playing ? Ink::primary : Ink::secondary;
        // Selectable, without a Tab stop in every block.
        View text = SelectableText(block.text, pasteboard, false).font(TypeScale::body).foregroundColor(ink).lineSpacing(2);
        // There are three layouts: a header above the text when there is a speaker, the time in a
        // gutter beside the text when there is only a start, and the bare text when there is
        // neither.
        if (block.speaker) {
            std::vector<View> header{chip(editing, overChip)};
            if (block.start) header.push_back(timestamp());
            header.push_back(Spacer());
            if (seekable && (hovering || playing)) {
                // Playing wins over hovering: a row that is both shows the speaker wave in lilac,
                // and the play symbol appears only on a hovered row that is not playing.
                const bool waiting = hovering && !playing;
                header.push_back(SymbolImage(waiting ? "play.fill" : "speaker.wave.2.fill")
                                     .font(TypeScale::chevron)
                                     .foregroundColor(waiting ? Ink::tertiary : Ink::lilac)
                                     .accessibilityHidden());
            }
            return VStack({HStack(std::move(header), VerticalAlignment::center, 6), text}, HorizontalAlignment::leading, 4);
        }
        if (block.start) {
            // Equal minimum and maximum widths fix the gutter, so the text of such rows starts at
            // the same place whether the time is short or long.
            return HStack({timestamp().frame(FrameSpec().minWidth(gutter).maxWidth(gutter).alignment(Alignment::leading())), text},
                          VerticalAlignment::firstTextBaseline, 8);
        }
        return text;
    }

    View body() const {
        return Component<NoteTranscriptBlock>("NoteTranscriptBlock", *this, [](const NoteTranscriptBlock& row, ViewContext& context) {
            const auto hovering = context.state("hovering", false);
            const auto editing = context.state("editing", std::optional<SpeakerEditing>());
            const auto overChip = context.state("overChip", false);
            // Only an editable chip tracks the pointer; a shown one seeks like the rest of the row.
            const bool chipTakesClicks = row.editable && NoteTranscript::number(row.block.speaker).has_value();
            // The hover state is set only on seekable rows, so the card tint also tells the reader
            // that a click will play from here. The playing tint takes precedence over it.
            const Color target = row.playing ? Ink::lilac.opacity(0.10) : hovering.get() ? Ink::card : Color::clear();
            const Color fill = context.animatedColor("fill", target, Animation::easeOut(0.12));
            const Shape shape = Shape::roundedRectangle(8);
            // The click is heard beside the text's own selection and the chip's button.
            View view = row.content(hovering.get(), editing, overChip)
                            .frame(FrameSpec().maxWidth(INFINITY).alignment(Alignment::leading()))
                            .padding(EdgeInsets{6, 8, 6, 8})
                            .background(Fill(shape, fill))
                            .contentShape(shape)
                            .onHover([hovering, seekable = row.seekable](bool inside) { hovering.set(inside && seekable); })
                            .simultaneousDrag([seekable = row.seekable, onSeek = row.onSeek, overChip, chipTakesClicks](const DragValue& drag) {
                                const Size moved = drag.translation();
                                // The chip state is read when the gesture is heard, not when the
                                // row is built, so it reflects where the pointer is at that
                                // moment.
                                if (!seekable || !onSeek || (chipTakesClicks && overChip.get())) return;
                                // A press counts as a click only if the pointer hardly moved,
                                // which leaves longer drags to text selection. A move of 3 across
                                // and 4 down measures 5 and seeks only if the slop is greater than
                                // 5.
                                if (std::hypot(moved.width, moved.height) < NoteTranscript::clickSlop) onSeek();
                            })
                            .accessibilityElement(AccessibilityChildren::combine);
            if (row.seekable) {
                view = view.accessibilityAddTraits(AccessibilityTrait::button)
                           .accessibilityHint("Plays the recording from here")
                           .accessibilityAction("press", row.onSeek);
            }
            // The menu needs a numbered speaker, so an editable row without one offers no change
            // of speaker.
            if (const auto own = NoteTranscript::number(row.block.speaker); row.editable && own) {
                // Moves just this block to the chosen speaker, by its index; other blocks of the
                // same speaker are not named in the call.
                const auto choose = [reassign = row.onReassign, index = row.index](int m) {
                    if (reassign) reassign(index, pipeline::SpeakerEdit::Existing{m});
                };
                // Opens the same popover as the chip does, but in its new-speaker form, which ends
                // in a reassignment of this block rather than a rename.
                const auto newSpeaker = [begin = row.onBeginEditing, editing] {
                    if (begin) begin();
                    editing.set(SpeakerEditing::newSpeaker());
                };
                view = view.contextMenu({MenuItem::menu(
                    "Change speaker\u2026", NoteTranscriptView::changeSpeakerItems(row.speakerOrder, *own, row.speakers, choose, newSpeaker))});
            }
            // The editor floats under the row, outside its combined accessibility element.
            return Popover(view, editing.get().has_value(), row.editor(editing), [editing] { editing.set(std::nullopt); });
        });
    }
};

}  // namespace

View NoteTranscriptView::body() const {
    return Component<NoteTranscriptView>("NoteTranscriptView", *this, [](const NoteTranscriptView& view, ViewContext& context) {
        // Both values come from the whole transcript and are worked out once, outside the loop, so
        // that the rows agree on their gutter and offer the same list of speakers.
        const double gutter = NoteTranscript::gutterWidth(view.blocks);
        const std::vector<int> order = NoteTranscript::speakersInOrder(view.blocks);
        std::vector<View> rows;
        rows.reserve(view.blocks.size());
        for (std::size_t i = 0; i < view.blocks.size(); ++i) {
            const auto& block = view.blocks[i];
            NoteTranscriptBlock row;
            row.block = block;
            // The starts are compared exactly, so the current start has to be the very value held
            // by a block, not a playback position inside it. Two blocks with the same start would
            // both show as playing.
            row.playing = block.start && view.currentBlockStart && *block.start == *view.currentBlockStart;
            row.seekable = block.start && view.seekable;
            row.gutter = gutter;
            row.speakers = view.speakers;
            row.voiceMarks = view.voiceMarks;
            row.voiceSuggestions = view.voiceSuggestions;
            row.index = static_cast<int>(i);
            row.editable = view.editable;
            row.speakerOrder = order;
            row.suggestions = view.suggestions;
            row.onBeginEditing = view.onBeginEditing;
            row.onRename = view.onRename;
            row.onReassign = view.onReassign;
            row.onConfirm = view.onConfirm;
            row.onNotThem = view.onNotThem;
            row.onAccept = view.onAccept;
            row.pasteboard = view.pasteboard;
            // The start is copied into the handler, so a click seeks to the value this row was
            // built with and needs no lookup by index.
            if (block.start && view.onSeek) row.onSeek = [onSeek = view.onSeek, start = *block.start] { onSeek(start); };
            // Rows are identified by their place in the transcript, not by their content.
            rows.push_back(row.body().id(std::to_string(i)));
        }
        // A long transcript builds only the rows near what is shown; an offscreen render
        // draws them all.
        if (context.environment(offscreenRender)) return VStack(std::move(rows), HorizontalAlignment::leading, 4);
        return LazyVStack(std::move(rows), HorizontalAlignment::leading, 4);
    });
}

}  // namespace quillbay
