#include "quillbay/island/view/plate-row.hpp"

#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/plate-row.hpp"
#include "quillbay/design/switch-track.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/island/model/island-texts.hpp"
#include "quillbay/program/permissions.hpp"

namespace quillbay {

using namespace platform::ui;

View ScreenCaptureToggle::body() const {
    struct Props {
        ScreenCaptureToggle toggle;
    };
    return Component<Props>("ScreenCaptureToggle", Props{*this}, [](const Props& props, ViewContext& context) {
        const ScreenCaptureToggle& t = props.toggle;
        if (!t.granted) {
            auto open = t.openSettings ? t.openSettings : [] { Permissions::openScreenRecordingSettings(); };
            View allow = Button(open, HStack({Text("Allow"), SymbolImage("arrow.up.right").font(TypeScale::microGlyph)}, VerticalAlignment::center, 4),
                                PillButton{false, Ink::honey, false, PillButton::PressTreatment::darken})
                             .accessibilityLabel(island::texts::screenAllowLabel);
            return View(PlateRow{"display", Ink::tertiary, Ink::card, "Record screen",
                                 island::texts::screenNeeded, Ink::card, allow})
                .help(island::texts::screenNeededHelp);
        }
        auto hovering = context.state("hovering", false);
        const Color background =
            context.animatedColor("background", hovering.get() ? Ink::control.opacity(0.5) : Ink::card, Animation::easeOut(0.12));
        const bool on = t.isOn;
        auto flip = [setOn = t.setOn, on] {
            if (setOn) setOn(!on);
        };
        View row = PlateRow{"display", Ink::sky, Ink::sky.opacity(0.18), "Record screen", "Captures your screen alongside the audio",
                            background, SwitchTrack{on, Ink::sky}};
        return Button(flip, row.contentShape(Shape::roundedRectangle(10, CornerStyle::continuous)))
            .onHover([hovering](bool inside) { hovering.set(inside); })
            .help(on ? "Also recording the screen" : "Not recording the screen")
            .accessibilityElement(AccessibilityChildren::ignore)
            .accessibilityRole(AccessibilityRole::checkBox)
            .accessibilityLabel("Record screen")
            .accessibilityValue(on ? "1" : "0")
            .accessibilityHint("Adds a video of the screen to the next recording.");
    });
}

}  // namespace quillbay
