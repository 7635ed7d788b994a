/*
 * Supplies the static side of the walk-through view: permission readings and side effects bound to
 * the running machine, a step's accent colour, and the table of colour pairs for the contrast
 * audit. Readings::live and Effects::live build plain values that the window controller puts into
 * the view, so a caller can hand over other readings or callbacks instead. The pairing table takes
 * its per-step colours from accent, so a change there reaches the rows built in the loop. Nothing
 * here keeps state: the answers come from Permissions, the user defaults and the store at the
 * moment of the call.
 */
#include "quillbay/onboarding/view/onboarding-view.hpp"

#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/application.hpp"
#include "quillbay/design/onboarding-ink.hpp"
#include "quillbay/program/preference-flags.hpp"
#include "quillbay/program/trace.hpp"
#include "quillbay/store/quill-store.hpp"

namespace quillbay {

using platform::ui::Color;
using Use = ContrastPairing::Use;

// The result is a snapshot, so a later change of permission shows up after another call.
// accessibilityGranted keeps its default of true here; the window controller overwrites it when it
// has an accessibilityTrusted callback.
OnboardingView::Readings OnboardingView::Readings::live() {
    Readings readings;
    readings.microphone = Permissions::lastKnownMicrophone();
    // The held grant is tested before the asked flag, so someone who was asked and then agreed
    // reads as granted. Asked without a grant gives askedNotGranted; with neither, or with the
    // flag missing from the defaults, the initial notAsked stands.
    if (Permissions::screenRecordingHeld())
        readings.screenRecording = ScreenRecordingPreview::granted;
    else if (platform::UserDefaults::standard()->boolean(Permissions::askedKey).value_or(false))
        readings.screenRecording = ScreenRecordingPreview::askedNotGranted;
    return readings;
}

OnboardingView::Effects OnboardingView::Effects::live() {
    Effects live;
    live.setLoginItemEnabled = [](bool enabled) { return program::LoginItem::setEnabled(enabled); };
    live.setMenuBarVisible = [](bool visible) { MenuBarPreference::set(visible, *platform::UserDefaults::standard()); };
    // The store root is resolved when the callback runs, not when the effects are built.
    live.revealNotes = [] { openNotesFolder(QuillStore::resolve().root, platform::ui::openFile); };
    live.openMicrophoneSettings = [] { Permissions::openSettings(Permissions::PermissionKind::microphone); };
    live.openScreenRecordingSettings = [] { Permissions::openScreenRecordingSettings(); };
    return live;
}

void OnboardingView::Effects::openNotesFolder(const std::filesystem::path& root,
                                              const std::function<bool(const std::filesystem::path&)>& open) {
    // openFolder hands back a failure text or an empty optional. The text goes to the trace and
    // nothing is returned, so the caller cannot tell that the folder stayed closed.
    if (auto failure = QuillStore{root}.openFolder(open)) program::Trace::log([&] { return "reveal notes: " + *failure; });
}

Color OnboardingView::accent(OnboardingStep step) {
    // Without a default label, a compiler's switch warning can point out a step added without a
    // colour. Two steps share coral, so the colour does not identify the step.
    switch (step.value()) {
    case OnboardingStep::welcome: return Ink::cream;
    case OnboardingStep::microphone: return Ink::coral;
    case OnboardingStep::screenRecording: return Ink::sky;
    case OnboardingStep::dictation: return Ink::coral;
    case OnboardingStep::preferences: return Ink::honey;
    case OnboardingStep::handOff: return Ink::sage;
    }
    // Reached when the value matches no case; running off the end of a non-void function would be
    // undefined behaviour.
    return Ink::cream;
}

// A row holds a label, the foreground, the surfaces beneath it from the window upwards, and how
// the colour is used. "Toggle label, on" is thus rowLabelOn over rowOnFill over cardFill over
// window. The order matters for translucent surfaces: a wash such as attention at 0.10 opacity
// gets its visible colour from what lies under it.
std::vector<ContrastPairing> OnboardingView::contrastPairings() {
    using I = OnboardingInk;
    const Color w = I::window;
    const Use text11 = Use::text(11, false);
    std::vector<ContrastPairing> rows = {
        {"Title", I::title, {w}, Use::text(13, false)},
        {"Body copy, on the card", I::body, {w, I::cardFill}, Use::text(12, false)},
        {"Step number, upcoming", I::markUpcomingInk, {w, I::markFill}, Use::text(9, false)},
        {"Step marks' rim", I::markEdge, {w}, Use::decorative()},
        {"Rule between unreached marks", I::trackAhead, {w}, Use::decorative()},
        {"Badge glyph, attention", I::badgeGlyph, {w, I::attention}, Use::nonText()},
        {"Badge disc, attention, in its black ring", I::attention, {w}, Use::nonText()},
        {"Badge glyph, granted", I::badgeGlyph, {w, I::granted}, Use::nonText()},
        {"Badge disc, granted, in its black ring", I::granted, {w}, Use::nonText()},
        {"Secondary button label", I::secondaryLabel, {w, I::secondaryFill}, text11},
        {"Secondary button label, pressed", I::secondaryLabel, {w, I::secondaryPressedFill}, text11},
        {"Reveal button label, on the card", I::secondaryLabel, {w, I::cardFill, I::secondaryFill}, text11},
        {"Reveal button label, pressed, on the card", I::secondaryLabel, {w, I::cardFill, I::secondaryPressedFill}, text11},
        {"\"Granted\" status", I::granted, {w}, text11},
        {"Toggle label, on", I::rowLabelOn, {w, I::cardFill, I::rowOnFill}, text11},
        {"Toggle label, off", I::rowLabelOff, {w, I::cardFill}, text11},
        {"Toggle label, off, under the pointer", I::rowLabelOff, {w, I::cardFill, I::rowHoverFill}, text11},
        {"Switch outline, off, against the card", I::switchOffEdge, {w, I::cardFill}, Use::nonText()},
        {"Switch outline, off, under the pointer", I::switchOffEdge, {w, I::cardFill, I::rowHoverFill}, Use::nonText()},
        {"Switch knob, off, inside its outline", I::switchOffKnob, {w, I::cardFill}, Use::nonText()},
        {"Switch knob, off, under the pointer", I::switchOffKnob, {w, I::cardFill, I::rowHoverFill}, Use::nonText()},
        {"Toggle row edges", I::rowOnEdge, {w, I::cardFill}, Use::decorative()},
        {"Remedy text, on its wash", I::remedyText, {w, I::attention.opacity(0.10)}, text11},
        {"Remedy warning glyph, on its wash", I::attention, {w, I::attention.opacity(0.10)}, Use::nonText()},
        {"Remedy edge", I::attention.opacity(0.22), {w}, Use::decorative()},
        {"Badge glyph, waiting", I::badgeGlyph, {w, I::waiting}, Use::nonText()},
        {"Badge disc, waiting, in its black ring", I::waiting, {w}, Use::nonText()},
        {"Waiting text, on its wash", I::remedyText, {w, I::waiting.opacity(0.10)}, text11},
        {"Waiting hourglass, on its wash", I::waiting, {w, I::waiting.opacity(0.10)}, Use::nonText()},
        {"Waiting edge", I::waiting.opacity(0.22), {w}, Use::decorative()},
        {"Confirmation text, on its wash", I::granted, {w, I::granted.opacity(0.10)}, text11},
        {"Confirmation tick, on its wash", I::granted, {w, I::granted.opacity(0.10)}, Use::nonText()},
        {"Confirmation edge", I::granted.opacity(0.22), {w}, Use::decorative()},
        {"Card edge", I::cardEdge, {w}, Use::decorative()},
        {"Footer rule", I::rule, {w}, Use::decorative()},
        {"Focus ring, on the window", I::focusRing, {w}, Use::nonText()},
        {"Focus ring, on the card", I::focusRing, {w, I::cardFill}, Use::nonText()},
    };
    // Colours that follow the step get their rows per step: four for welcome, seven for the
    // others. The stored name in the label keeps the rows of different steps apart.
    for (const OnboardingStep step : OnboardingStep::allCases()) {
        const std::string name(step.stored());
        const Color a = accent(step);
        rows.push_back({"Primary button label, " + name, I::onAccent, {w, a}, text11});
        rows.push_back({"Primary button label, pressed, " + name, I::onAccent, {w, a, I::pressedLift}, text11});
        rows.push_back({"Step number on the current mark, " + name, I::onAccent, {w, a}, Use::text(9, false)});
        rows.push_back({"Current mark's disc, on the window, " + name, a, {w}, Use::nonText()});
        // Welcome gets no tick, reached-rule or plate-symbol row; its plate is covered by the app
        // icon row after the loop.
        if (step == OnboardingStep::welcome) continue;
        rows.push_back({"Tick on a completed mark, " + name, a, {w, I::markFill}, Use::nonText()});
        rows.push_back({"Rule between reached marks, " + name, a, {w}, Use::decorative()});
        rows.push_back({"Plate symbol, " + name + " (hidden from accessibility)", I::onAccent, {w, a}, Use::decorative()});
    }
    // Honey is written out here and is also what accent returns for preferences. If that case
    // changes, this row and the knob row below must be changed by hand.
    rows.push_back({"Switch track, on, against its row", Ink::honey, {w, I::cardFill, I::rowOnFill}, Use::nonText()});
    rows.push_back({"Switch knob, on, against its track", I::onAccent, {w, I::cardFill, I::rowOnFill, Ink::honey}, Use::nonText()});
    rows.push_back({"App icon plate, welcome (hidden from accessibility)", Ink::cream, {w}, Use::decorative()});
    return rows;
}

}  // namespace quillbay
