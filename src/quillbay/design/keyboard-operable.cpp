#include "quillbay/design/keyboard-operable.hpp"

#include "quillbay/design/onboarding-ink.hpp"

namespace quillbay {

using namespace platform::ui;

View KeyboardOperable::modify(View content, bool isButton) const {
    if (!isButton)
        content = content.focusable().onKeyPress([perform = perform](const KeyPress& key) {
            if (key.key != Key::space || !perform) return false;
            perform();
            return true;
        });
    // The ring follows the control's shape 4 points outside it, drawn along its inside edge;
    // it is always there, clear while unseen, so that the control keeps its place in the tree.
    const Color ink = focused && ringVisible ? OnboardingInk::focusRing : Color::clear();
    return content.focused(focused, focusChanged)
        .focusEffectDisabled()
        .overlay(StrokeBorder(Shape::roundedRectangle(cornerRadius + ringOutset), ink, ringWidth)
                               .padding(EdgeInsets::all(-ringOutset))
                               .allowsHitTesting(false)
                               .accessibilityHidden());
}

View DefaultAction::modify(View button) const { return enabled ? button.defaultButton() : button; }

}  // namespace quillbay
