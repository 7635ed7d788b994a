/*
 * Draws the card for one transcript line's speaker: a menu, a list of speakers to move the line
 * to, or a name editor. The card keeps no step of its own. Each row reports the next step through
 * onStep, where an empty value means close, and the card is drawn again from the editing value its
 * owner passes in. Names and moves leave through onName and onMove in the same way, so the owner
 * decides what changes.
 */
#include "quillbay/island/view/live-speaker-menu-card.hpp"

#include <limits>

#include "platform/ui/state.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/speaker-name-editor.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;
using Step = LiveSpeakerEditing::Step;
using transcription::LiveSpeakerOverrides;

namespace {

// Its one child at the child's ideal height, at most cap.
class CappedHeight final : public Layout {
public:
    // Used for the speaker list, where a plain maximum height would let a scroll view take all the
    // height it is offered, even for two rows.
    explicit CappedHeight(double cap) : cap_(cap) {}
    Size sizeThatFits(ProposedSize proposal, LayoutSubviews& subviews) const override {
        // Proposing the width but no height asks the child for the height it would like at that
        // width.
        const Size ideal = subviews.sizeThatFits(0, {proposal.width, std::nullopt});
        // With a cap of 200, a list that wants 90 gets 90 and one that wants 350 gets 200. When no
        // width is proposed, the child's own width is used.
        return {proposal.width.value_or(ideal.width), std::min(ideal.height, cap_)};
    }
    void placeSubviews(const Rect& bounds, ProposedSize, LayoutSubviews& subviews) const override {
        // The child gets the capped bounds, not its ideal height. That limit is what makes a
        // scroll view inside it scroll.
        subviews.place(0, {bounds.x, bounds.y}, {bounds.width, bounds.height});
    }

private:
    double cap_;
};

// A row's fill: pressed, else hovered, else nothing; a disabled row never fills.
ButtonStyle menuRowStyle(bool enabled) {
    // Hovering is kept per button, and a disabled row tracks it too without showing it. Pressed is
    // tested first because the pointer is normally also over the row at that moment.
    return [enabled](const ButtonConfiguration& configuration, ViewContext& context) {
        auto hovering = context.state("hovering", false);
        Color fill = Color::clear();
        if (enabled && configuration.isPressed) fill = Ink::controlPressed;
        else if (enabled && hovering.get()) fill = Ink::controlHover;
        return configuration.label.background(Fill(Shape::roundedRectangle(5, CornerStyle::continuous), fill))
            .onHover([hovering](bool inside) { hovering.set(inside); });
    };
}

// A checked row stands for the current choice: it is dimmed, gets a check mark and ignores the
// action it was given. The spacer pushes the mark to the far edge, and a long title is shortened
// in the middle, so its start and end stay readable.
View menuRow(const std::string& title, bool checked, std::function<void()> action) {
    std::vector<View> parts{Text(title)
                                .font(TypeScale::rowBody)
                                .foregroundColor(checked ? Ink::tertiary : Ink::primary)
                                .lineLimit(1)
                                .truncationMode(TruncationMode::middle)
                                .layoutPriority(1),
                            Spacer(0)};
    if (checked)
        parts.push_back(SymbolImage("checkmark").font(TypeScale::microGlyph).foregroundColor(Ink::tertiary).accessibilityLabel("this line's speaker"));
    // The rectangular content shape makes the whole width of the row clickable, including the
    // empty part between title and edge.
    View label = HStack(std::move(parts), VerticalAlignment::center, 6)
                     .padding(EdgeInsets{4, 8, 4, 8})
                     .frame(FrameSpec().maxWidth(infinity).alignment(Alignment::leading()))
                     .contentShape(Shape::rectangle());
    // Still a button, so it has the same layout as its neighbours, but with hit testing off it
    // neither reacts nor fills.
    if (checked) return Button([] {}, label, menuRowStyle(false)).allowsHitTesting(false);
    return Button(std::move(action), label, menuRowStyle(true));
}

// The 8 points at the sides match the inset inside menuRow, so the caption lines up with the row
// titles.
View caption(const std::string& text) {
    return Text(text)
        .font(Font::system(TypeScale::caption.size, FontWeight::semibold))
        .foregroundColor(Ink::secondary)
        .padding(EdgeInsets{0, 8, 2, 8});
}

// Minimum and maximum width are the same, so the card does not change width between the menu and
// the speaker list, whatever the titles.
View stepColumn(std::vector<View> rows) {
    return VStack(std::move(rows), HorizontalAlignment::leading, 2)
        .padding(8)
        .frame(FrameSpec().minWidth(LiveSpeakerMenuCard::width).maxWidth(LiveSpeakerMenuCard::width).alignment(Alignment::leading()));
}

// Keeps the order and takes at most editorSuggestions names. The minimum stops the end iterator
// from passing the end of a shorter list, and an empty list gives an empty result.
std::vector<std::string> firstSuggestions(const std::vector<std::string>& all) {
    const std::size_t n = std::min(all.size(), LiveSpeakerMenuCard::editorSuggestions);
    return {all.begin(), all.begin() + std::ptrdiff_t(n)};
}

}  // namespace

View LiveSpeakerMenuCard::body() const {
    struct Props {
        LiveSpeakerMenuCard card;
    };
    // The component holds a copy of the card, so its callbacks and menu stay valid after the card
    // that made it is gone.
    return Component<Props>("LiveSpeakerMenuCard", Props{*this}, [](const Props& props, ViewContext& context) {
        const LiveSpeakerMenuCard& c = props.card;
        const LiveSpeakerMenu& menu = c.editing.menu;
        // The single way out for a change of step. An empty value closes the card, and without an
        // onStep nothing happens.
        auto step = [onStep = c.onStep](std::optional<LiveSpeakerEditing> next) {
            if (onStep) onStep(std::move(next));
        };
        // For the two steps that show a text editor. The request for typing goes out before the
        // step changes, so the owner has heard it by the time the editor is drawn. The menu is
        // copied because the rows outlive this body.
        auto typing = [wants = c.onWantsTyping, step, menu](Step next) {
            if (wants) wants();
            step(LiveSpeakerEditing{next, menu});
        };
        View content;
        switch (c.editing.step) {
        case Step::menu: {
            // The caption shows the speaker's name, or the placeholder while there is none. The
            // row for moving the line appears only when the menu offers it.
            std::vector<View> rows{caption(menu.name.value_or(menu.placeholder())),
                                   menuRow(menu.nameTitle(), false, [typing] { typing(Step::naming); })};
            if (menu.offersMove())
                rows.push_back(menuRow(std::string(LiveSpeakerMenu::changeTitle), false,
                                       [step, menu] { step(LiveSpeakerEditing{Step::moving, menu}); }));
            content = stepColumn(std::move(rows));
            break;
        }
        case Step::moving: {
            std::vector<View> speakers;
            // The speaker marked current becomes a checked row, whose action is dropped, so a line
            // cannot be moved to the speaker it already has.
            for (const auto& speaker : menu.speakers)
                speakers.push_back(menuRow(speaker.title, speaker.current,
                                           [onMove = c.onMove, block = menu.block, slot = speaker.slot] {
                                               if (onMove) onMove(block, LiveSpeakerOverrides::Target::slot(slot));
                                           })
                                       .id(speaker.slot));
            View list = VStack(std::move(speakers), HorizontalAlignment::leading, 2);
            // A short list takes its rows' height; a long one scrolls within 200 pt (offscreen: cut there).
            if (context.environment(offscreenRender))
                list = CustomLayout("speakerList", std::make_shared<CappedHeight>(listHeight), {list}).clipped();
            else
                list = CustomLayout("speakerList", std::make_shared<CappedHeight>(listHeight), {ScrollView(list)});
            // Only the list is inside the capped layout. The caption, the divider and the row for
            // a new speaker stay in view however many speakers there are.
            content = stepColumn({caption("Change this line's speaker"), list,
                                  ColorFill(Ink::ghost).frame(std::nullopt, 1).padding(EdgeInsets{2, 0, 2, 0}),
                                  menuRow(std::string(LiveSpeakerMenu::newSpeakerTitle), false, [typing] { typing(Step::newSpeaker); })});
            break;
        }
        case Step::naming: {
            SpeakerNameEditor editor;
            editor.heading = menu.nameHeading();
            editor.placeholder = menu.placeholder();
            editor.initial = menu.initialName();
            editor.suggestions = firstSuggestions(c.suggestions);
            // Clearing is offered only when a name has been set, since a placeholder is not a name
            // that could be removed.
            editor.canClear = menu.name.has_value();
            // Names the slot of the line's block, and passes the text on as the editor gave it.
            // Clearing below reports through the same callback.
            editor.onSave = [onName = c.onName, slot = menu.block.slot](const std::string& text) {
                if (onName) onName(slot, text);
            };
            editor.onClear = [onName = c.onName, slot = menu.block.slot] {
                if (onName) onName(slot, "");
            };
            content = editor;
            break;
        }
        case Step::newSpeaker: {
            SpeakerNameEditor editor;
            editor.heading = "New speaker";
            editor.placeholder = "Name";
            editor.suggestions = firstSuggestions(c.suggestions);
            // Trims before testing, so a name of spaces alone closes the card without a move, and
            // " Ana " is moved to as "Ana". After a move no step is sent from here, so closing the
            // card is left to whoever handles onMove.
            editor.onSave = [onMove = c.onMove, step, block = menu.block](const std::string& text) {
                const std::string name = platform::trimmingWhitespaceAndNewlines(text);
                if (name.empty()) return step(std::nullopt);
                if (onMove) onMove(block, LiveSpeakerOverrides::Target::newSpeaker(name));
            };
            // There is no name to remove for a speaker who does not exist yet, so clearing just
            // closes the card.
            editor.onClear = [step] { step(std::nullopt); };
            content = editor;
            break;
        }
        }
        const Shape card = Shape::roundedRectangle(10, CornerStyle::continuous);
        // Placed last in the stack so that it lies above the content in the top trailing corner.
        // The rectangular content shape makes the full 20 by 20 points clickable and not just the
        // strokes of the cross.
        View close = Button([step] { step(std::nullopt); },
                            SymbolImage("xmark").font(TypeScale::microGlyph).foregroundColor(Ink::tertiary).frame(20, 20).contentShape(Shape::rectangle()))
                         .help("Close")
                         .accessibilityLabel("Close")
                         .padding(4);
        // An opaque grey: the transcript under the card must not show through it.
        return ZStack({content.background(ZStack({Fill(card, Color::srgb(0.13, 0.13, 0.13)), StrokeBorder(card, Ink::ghost, 1)})), close},
                      Alignment::topTrailing())
            .keyboardShortcut(Key::escape, [step] {
                // Escape sends the same empty step as the close button, whichever step the card is
                // on, and neither saves a name nor moves the line.
                step(std::nullopt);
                return true;
            });
    });
}

}  // namespace quillbay
