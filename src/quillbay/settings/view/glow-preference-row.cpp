/*
 * Draws one row that acts as a checkbox for the glow preference and stores the flag when pressed.
 * The component keeps the shown value, the hover flag and a watcher on the stored flag. A press
 * sets the shown value first and the stored one second, while a write made elsewhere arrives
 * through the watcher and sets the same shown value. Plate, switch, help text and accessibility
 * value are derived from that one value, so they agree within a build.
 */
#include "quillbay/settings/view/glow-preference-row.hpp"

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/switch-track.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/program/perf-probe.hpp"
#include "quillbay/program/preference-flags.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

constexpr const char* glowTitle = "Glow while recording";
constexpr const char* glowSubtitle = "A soft halo around the notch whenever you're recording";

View glowPlate(bool on) {
    return SymbolImage("rays")
        .font(TypeScale::titleGlyph)
        .foregroundColor(on ? Ink::brandInk : Ink::honey)
        .frame(24, 24)
        .background(Fill(Shape::roundedRectangle(5, CornerStyle::continuous), on ? Ink::honey : Ink::honey.opacity(0.18)))
        .accessibilityHidden();
}

// Follows the flag wherever it is written; the component keeps it for its life.
struct GlowWatch {
    // Null until the first build fills it in; later builds find it set and do not register again.
    std::unique_ptr<WatchedFlag> flag;
};

}  // namespace

View GlowPreferenceRow::body() const {
    return Component<GlowPreferenceRow>("GlowPreferenceRow", *this, [](const GlowPreferenceRow& row, ViewContext& context) {
        const double start = PerfProbe::enabled() ? PerfProbe::mediaTime() : 0;
        // Held as a shared pointer because the press action captures it and runs after this build
        // has returned.
        const auto defaults = row.defaults ? row.defaults : platform::UserDefaults::standard();
        auto isOn = context.state("isOn", GlowWhileRecording::isOn(*defaults));
        auto hovering = context.state("hovering", false);
        auto watch = context.state("watch", std::make_shared<GlowWatch>());
        if (!watch.get()->flag) {
            auto& queue = platform::MainQueue::shared();
            watch.get()->flag = GlowWhileRecording::watch(defaults, MainThread::of(queue));
            // Captures the state handle alone, since the row and the context are references that
            // end with the build.
            watch.get()->flag->onChange = [isOn](bool value) { isOn.set(value); };
        }
        const bool on = isOn.get();
        auto flip = [isOn, defaults](bool value) {
            isOn.set(value);
            GlowWhileRecording::set(value, *defaults);
        };

        const Animation motion = Animation::easeOut(0.12);
        const Shape plate = Shape::roundedRectangle(8, CornerStyle::continuous);
        // On wins over hover: an on row is filled fully either way, an off row at half strength
        // under the pointer and not at all otherwise.
        const Color fill = on ? Ink::control : hovering.get() ? Ink::control.opacity(0.5) : Color::clear();
        View texts = VStack({Text(glowTitle).font(TypeScale::label).foregroundColor(context.animatedColor("title", on ? Ink::primary : Ink::secondary, motion)),
                             Text(glowSubtitle).font(TypeScale::caption).foregroundColor(Ink::tertiary).fixedSize(false, true)},
                            HorizontalAlignment::leading, 2)
                         .layoutPriority(1);
        View label = HStack({glowPlate(on), texts, Spacer(12), SwitchTrack{on, Ink::honey}}, VerticalAlignment::center, 8)
                         .padding(EdgeInsets{6, 8, 6, 8})
                         .background(ZStack({Fill(plate, context.animatedColor("fill", fill, motion)),
                                             StrokeBorder(plate, on ? Ink::ghost : Ink::ghost.opacity(0.6), 1)}))
                         .contentShape(plate);
        // The switch track is only drawn and gets no action; the whole label is the button.
        // Accessibility ignores the children, so role, label, value and press are given again
        // here.
        View view = Button([flip, on] { flip(!on); }, label)
                        .onHover([hovering](bool inside) { hovering.set(inside); })
                        .help(on ? "The notch glows while you record" : "The notch stays dark while you record")
                        .accessibilityElement(AccessibilityChildren::ignore)
                        .accessibilityRole(AccessibilityRole::checkBox)
                        .accessibilityLabel(glowTitle)
                        .accessibilityHint(glowSubtitle)
                        .accessibilityValue(on ? "1" : "0")
                        .accessibilityAction("press", [flip, on] { flip(!on); });
        if (PerfProbe::enabled()) PerfProbe::record(PerfProbe::Counter::glowRowBody, start, PerfProbe::mediaTime());
        return view;
    });
}

}  // namespace quillbay
