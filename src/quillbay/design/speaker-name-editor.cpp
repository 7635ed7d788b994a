/*
 * Builds the naming form as one column: heading, text field, suggestions if there are some, then
 * the buttons. The typed text is held in the component's draft state, which the field updates on
 * each edit. Submitting the field or pressing Save passes the current draft to onSave, while a
 * click on a suggestion fills the draft and saves in one step. Clear bypasses the draft and only
 * calls onClear.
 */
#include "quillbay/design/speaker-name-editor.hpp"

#include <cmath>

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/type-scale.hpp"

namespace quillbay {

using namespace platform::ui;

View SpeakerNameEditor::body() const {
    return Component<SpeakerNameEditor>("SpeakerNameEditor", *this, [](const SpeakerNameEditor& editor, ViewContext& context) {
        // State starts afresh with each appearance: the draft from the initial text, the
        // focus in the field.
        auto draft = context.state("draft", editor.initial);
        auto focused = context.state("focused", true);
        Font heading = TypeScale::caption;
        heading.weight = FontWeight::semibold;

        TextFieldOptions options;
        // The draft is read when the user submits, so the latest edit is what gets saved. The
        // check matters because calling an empty std::function throws.
        options.onSubmit = [draft, onSave = editor.onSave] {
            if (onSave) onSave(draft.get());
        };
        // Writes the field's real focus back into the state that options.focused is read from.
        // Otherwise the state would stay true and a later redraw would ask for the focus again
        // after the user had left the field.
        options.onFocusChange = [focused](bool on) { focused.set(on); };
        options.focused = focused.get();
        options.accessibilityLabel = editor.heading;
        options.pasteboard = editor.pasteboard;
        View field = TextField(editor.placeholder, draft.get(), [draft](std::string text) { draft.set(std::move(text)); }, options)
                         .font(TypeScale::body)
                         .foregroundColor(Ink::primary)
                         .padding(EdgeInsets{6, 8, 6, 8})
                         .background(Fill(Shape::roundedRectangle(8), Ink::card));

        std::vector<View> column{Text(editor.heading).font(heading).foregroundColor(Ink::secondary), field};
        if (!editor.suggestions.empty()) {
            std::vector<View> names;
            // Bounds the loop for short and long lists alike: nine suggestions show the first six,
            // two show both.
            const std::size_t count = std::min(editor.suggestions.size(), shownSuggestions);
            for (std::size_t i = 0; i < count; ++i) {
                const std::string& name = editor.suggestions[i];
                // The click comes after this function has returned, so the button holds its own
                // copies of the name and of onSave, not references into the editor.
                names.push_back(Button(
                    [draft, name, onSave = editor.onSave] {
                        // Set before saving, so the field already shows the picked name while the
                        // host handles it.
                        draft.set(name);
                        if (onSave) onSave(name);
                    },
                    Text(name)
                        .font(TypeScale::rowBody)
                        .foregroundColor(Ink::secondary)
                        .lineLimit(1)
                        .frame(FrameSpec().maxWidth(INFINITY).alignment(Alignment::leading()))
                        .padding(EdgeInsets{2, 0, 2, 0})
                        .contentShape(Shape::rectangle())));
            }
            column.push_back(VStack(std::move(names), HorizontalAlignment::leading, 2));
        }
        std::vector<View> buttons;
        if (editor.canClear) {
            buttons.push_back(Button([onClear = editor.onClear] { if (onClear) onClear(); }, Text("Clear"), PillButton{}));
        }
        // Added even when there is no Clear button, so that Save keeps its place at the far end of
        // the row.
        buttons.push_back(Spacer(4));
        buttons.push_back(Button(
            [draft, onSave = editor.onSave] {
                if (onSave) onSave(draft.get());
            },
            Text("Save"), PillButton{true, std::nullopt, false, PillButton::PressTreatment::darken}));
        column.push_back(HStack(std::move(buttons), VerticalAlignment::center, 6));
        // The padding is applied before the width, so the 240 points include it: 12 on each side
        // leave 216 for the column.
        return VStack(std::move(column), HorizontalAlignment::leading, 6).padding(12).frame(width, std::nullopt);
    });
}

}  // namespace quillbay
