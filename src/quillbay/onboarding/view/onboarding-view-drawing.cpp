// What the walk-through window draws for one step: the step indicator, the emblem with its
// badge, the headline, the copy card, the notice card and the row of buttons.

#include <limits>

#include <memory>

#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/announcer.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/design/centred-scroll-region.hpp"
#include "quillbay/design/focus-visibility.hpp"
#include "quillbay/design/key-names.hpp"
#include "quillbay/design/keyboard-operable.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/onboarding-ink.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/switch-track.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"
#include "quillbay/onboarding/model/onboarding-texts.hpp"
#include "quillbay/onboarding/view/onboarding-view.hpp"

namespace quillbay {

using namespace platform::ui;
using Access = Permissions::Access;

namespace {

// This height and the next are used twice, for the framed rows and in the subtraction below, so a
// change moves both. With 18 and 26 the scroll region gets 488 - 36 - 16 - 18 - 1 - 12 - 26 = 379
// points.
constexpr double indicatorHeight = 18;
constexpr double buttonRowHeight = 26;
// What the window's 488 points leave the scroll region: the insets, the indicator, the
// rule and the button row with its top padding.
constexpr double scrollRegionHeight = 488 - 36 - 16 - indicatorHeight - 1 - 12 - buttonRowHeight;

const std::string loginFailureSentence = onboarding::texts::loginFailure;

// Says only where a mark lies relative to the current step. A step passed with Skip counts as
// completed like one whose access was granted.
enum class MarkState { completed, current, upcoming };

// Draws one 18-point disc. The current step is a number on the accent, a completed one a tick in
// the accent colour, an upcoming one a number in muted ink. The current disc gets an edge of width
// 0, so no rim shows around the filled accent.
View stepMark(int number, MarkState state, Color accent) {
    const Color ink = state == MarkState::current    ? OnboardingInk::onAccent
                      : state == MarkState::upcoming ? OnboardingInk::markUpcomingInk
                                                     : accent;
    View content = state == MarkState::completed ? SymbolImage("checkmark").font(TypeScale::microGlyph)
                                                 : Text(std::to_string(number)).font(TypeScale::micro);
    return content.foregroundColor(ink)
        .frame(18, 18)
        .background(Fill(Shape::circle(), state == MarkState::current ? accent : OnboardingInk::markFill))
        .overlay(StrokeBorder(Shape::circle(), OnboardingInk::markEdge, state == MarkState::current ? 0 : 1));
}

// Builds the row of marks from the step's index alone. At dictation (index 3) marks 1 to 3 are
// ticks, 4 is current, 5 and 6 are upcoming, and the row is announced as "Step 4 of 6".
View stepIndicator(OnboardingStep step) {
    const Color accent = OnboardingView::accent(step);
    std::vector<View> items;
    for (const OnboardingStep each : OnboardingStep::allCases()) {
        const int i = each.index();
        std::vector<View> item;
        // The connector belongs to the mark it leads to, so the first mark has none. Up to and
        // including the current step it takes the accent; at index 3 the lines before marks 5 and
        // 6 are still the pale ones.
        if (i >= 1) item.push_back(ColorFill(i > step.index() ? OnboardingInk::trackAhead : accent).frame(14, 1));
        const MarkState state = i == step.index() ? MarkState::current
                                : i < step.index() ? MarkState::completed
                                                   : MarkState::upcoming;
        item.push_back(stepMark(i + 1, state, accent));
        items.push_back(HStack(std::move(item), VerticalAlignment::center, 4).id(std::string(each.stored())));
    }
    // The children are left out of accessibility so that the row is read as one phrase and not as
    // six numbers and ticks.
    return HStack(std::move(items), VerticalAlignment::center, 4)
        .accessibilityElement(AccessibilityChildren::ignore)
        .accessibilityLabel("Step " + std::to_string(step.index() + 1) + " of " +
                            std::to_string(OnboardingStep::allCases().size()));
}

View paragraph(const std::string& text) {
    return Text(text)
        .font(TypeScale::body)
        .foregroundColor(OnboardingInk::body)
        .multilineTextAlignment(TextAlignment::center)
        .fixedSize(false, true);
}

// The content is stretched to the full width before the padding and background are applied, so the
// card keeps its width however short the text is.
View CopyCard(View content) {
    const Shape card = Shape::roundedRectangle(10);
    return VStack({content.frame(FrameSpec().maxWidth(infinity))}, HorizontalAlignment::center, 16)
        .padding(16)
        .background(ZStack({Fill(card, OnboardingInk::cardFill), StrokeBorder(card, OnboardingInk::cardEdge, 1)}));
}

// The glyph opens the first line; the sentence alone is read out.
View StepNoticeCard(const OnboardingView::Notice& notice) {
    // One tint colours the glyph, the fill at 10 % and the edge at 22 %, while the sentence has
    // its own ink. A new kind of notice therefore needs only a Notice value and no change here.
    const Shape card = Shape::roundedRectangle(10);
    View line = Text(notice.text, InlineSymbol{notice.glyph, notice.tint})
                    .font(TypeScale::rowBody)
                    .foregroundColor(notice.ink)
                    .multilineTextAlignment(TextAlignment::center)
                    .fixedSize(false, true);
    return line.padding(EdgeInsets{6, 12, 6, 12})
        .frame(FrameSpec().maxWidth(infinity))
        .background(ZStack({Fill(card, notice.tint.opacity(0.10)), StrokeBorder(card, notice.tint.opacity(0.22), 1)}));
}

// Shared by the row's three animated colours so that they finish together.
const Animation flipEasing = Animation::easeOut(0.12);

// A switch row: a click anywhere on its rounded shape flips it; read as a switch.
struct PreferenceToggle {
    std::string title;
    // A handle to state the onboarding view owns. The row keeps no value of its own, so a flip
    // here, a flip from the keyboard and the reset after a login failure all act on the same
    // switch.
    State<bool> isOn;
    Color accent;

    View body() const {
        return Component<PreferenceToggle>("PreferenceToggle", *this, [](const PreferenceToggle& toggle, ViewContext& context) {
            // Hover is state of the single row, so pointing at one switch does not light up the
            // other.
            const auto hovering = context.state("hovering", false);
            const bool on = toggle.isOn.get();
            const Shape row = Shape::roundedRectangle(8);
            // A flip eases the row's fill, edge and label over 0.12 s; the switch moves itself.
            const auto eased = [&](std::string_view name, Color target) { return context.animatedColor(name, target, flipEasing); };
            // On takes precedence over hover: the hover fill shows only while the switch is off.
            const Color fill = eased("fill", on ? OnboardingInk::rowOnFill : hovering.get() ? OnboardingInk::rowHoverFill : Color::clear());
            const Color edge = eased("edge", on ? OnboardingInk::rowOnEdge : OnboardingInk::rowOffEdge);
            const Color title = eased("title", on ? OnboardingInk::rowLabelOn : OnboardingInk::rowLabelOff);
            View label = HStack({Text(toggle.title).font(TypeScale::label).foregroundColor(title), Spacer(4), View(SwitchTrack{on, toggle.accent})},
                                VerticalAlignment::center, 6)
                             .padding(EdgeInsets{6, 8, 6, 8})
                             .background(ZStack({Fill(row, fill), StrokeBorder(row, edge, 1)}))
                             .contentShape(row);
            // Returns the label untouched, so the button adds no look of its own to the row's
            // background.
            ButtonStyle plain = [](const ButtonConfiguration& configuration, ViewContext&) { return configuration.label; };
            // The handle is copied because the action runs after this drawing has ended, when the
            // toggle reference may no longer be valid.
            const State<bool> isOn = toggle.isOn;
            // Reads the value at the moment of the click instead of using the on computed for this
            // drawing, so two quick clicks cancel out.
            return Button([isOn] { isOn.set(!isOn.get()); }, label, plain)
                .onHover([hovering](bool inside) { hovering.set(inside); })
                .accessibilityRole(AccessibilityRole::switchControl)
                .accessibilityLabel(toggle.title)
                .accessibilityValue(on ? "1" : "0");
        });
    }
    operator View() const { return body(); }  // NOLINT: a view value
};

// Only the height is fixed. Its 1 point is the 1 subtracted in scrollRegionHeight.
View OnboardingRule() { return ColorFill(OnboardingInk::rule).frame(std::nullopt, 1); }

// Takes the place of a request button once access is there. The eye sees a tick and "Granted"; a
// screen reader gets the full sentence instead, which names the access that the single word leaves
// open.
View grantedStatus(const std::string& sentence) {
    return HStack({SymbolImage("checkmark").font(TypeScale::microGlyph).accessibilityHidden(),
                   Text("Granted").font(TypeScale::label).accessibilityLabel(sentence)},
                  VerticalAlignment::center, 4)
        .foregroundColor(OnboardingInk::granted)
        .fixedSize()
        .padding(EdgeInsets{0, 12, 0, 12});
}

}  // namespace

// Derives everything from the step, the permission readings and a little local state. The stage is
// decided first, the notice follows from it, and the badge, the notice card and the spoken
// announcement follow from the notice. The copy and the buttons are then chosen by step and
// stacked under the indicator. Nothing here changes the step: the buttons only call the view's
// callbacks, and a new step arrives as a new view value.
View OnboardingView::body() const {
    return Component<OnboardingView>("OnboardingView", *this, [](const OnboardingView& view, ViewContext& context) {
        const bool offscreen = context.environment(offscreenRender);
        // Both preferences start switched on. Flipping them changes only this state; the effects
        // run when Continue is pressed on the preferences step.
        const auto openAtLogin = context.state("openAtLogin", true);
        const auto showInMenuBar = context.state("showInMenuBar", true);
        // Written by Continue on the preferences step and read by the notice below, so setting it
        // makes the card and the badge appear on the next drawing.
        const auto loginFailure = context.state("loginFailure", std::optional<std::string>());
        const auto focus = context.state<std::optional<Control>>("focus", std::nullopt);
        // Held through a shared pointer so that the appearance and focus closures below can keep
        // the same object that this drawing observes.
        const auto focusVisibility = context.state("focusVisibility", std::make_shared<FocusVisibility>());
        FocusVisibility& visibility = *focusVisibility.get();
        context.observe(visibility);
        // Shown on screen, the view watches for Tab and clicks; the watch ends with the view.
        if (!offscreen) context.onAppear([held = focusVisibility.get()] { held->start(); });
        const bool keyboard = visibility.keyboard();

        const Access microphone = view.readings.microphone;
        const bool accessibilityGranted = view.readings.accessibilityGranted;
        const bool screenGranted = view.readings.screenRecording == ScreenRecordingPreview::granted;
        const bool asked = view.readings.screenRecording == ScreenRecordingPreview::askedNotGranted;
        // The awaiting flag outranks asked. With no grant, asked and awaiting together give
        // waiting; asked alone gives remedy, and neither gives ask. A grant gives confirmed while
        // awaiting and granted otherwise.
        const ScreenRecordingStage stage = ScreenRecordingStage::decide(screenGranted, asked, view.awaitingScreenRecording);
        const OnboardingStep step = view.step;
        const Color accent = OnboardingView::accent(step);

        // Called on the spot, so notice is a plain optional for the rest of the drawing. When it
        // is empty there is no card and nothing is announced, and the badge depends on the grant
        // alone.
        const auto notice = [&]() -> std::optional<Notice> {
            // A template with its text left blank; with fills in a copy, so the three attention
            // notices share their tint, glyph, badge and ink.
            const Notice attention{"", OnboardingInk::attention, "exclamationmark.triangle.fill", "exclamationmark",
                                   OnboardingInk::remedyText};
            const auto with = [](Notice n, std::string text) {
                n.text = std::move(text);
                return n;
            };
            switch (step.value()) {
            case OnboardingStep::microphone:
                if (const auto remedy = Permissions::remedy(Permissions::PermissionKind::microphone, microphone))
                    return with(attention, *remedy);
                return std::nullopt;
            // The ask and granted stages fall through to none: the first has nothing to report
            // yet, and the second shows its status in the button row.
            case OnboardingStep::screenRecording:
                if (stage == ScreenRecordingStage::remedy)
                    return with(attention, onboarding::texts::screenRemedy);
                if (stage == ScreenRecordingStage::waiting)
                    return Notice{onboarding::texts::screenWaiting,
                                  OnboardingInk::waiting, "hourglass", "hourglass", OnboardingInk::remedyText};
                if (stage == ScreenRecordingStage::confirmed)
                    return Notice{"Screen Recording is on", OnboardingInk::granted, "checkmark", "checkmark", OnboardingInk::granted};
                return std::nullopt;
            case OnboardingStep::preferences:
                if (loginFailure.get()) return with(attention, *loginFailure.get());
                return std::nullopt;
            default: return std::nullopt;
            }
        }();

        // The emblem: the step's plate, and a badge for its notice or its grant.
        std::optional<std::pair<std::string, Color>> badgeMark;
        // A notice decides the badge before any grant is looked at. The confirmed stage gets its
        // tick here, through its notice, and the granted stage gets the same tick from the branch
        // below.
        if (notice) badgeMark = {{notice->badge, notice->tint}};
        else if ((step == OnboardingStep::microphone && microphone == Access::granted) ||
                 (step == OnboardingStep::screenRecording && stage == ScreenRecordingStage::granted) ||
                 (step == OnboardingStep::dictation && accessibilityGranted))
            badgeMark = {{"checkmark", OnboardingInk::granted}};
        // Indexed by the step's index, like headlines further down. A step added or moved in Case
        // has to be added or moved in both arrays.
        static const char* const symbols[] = {"waveform", "mic.fill", "speaker.wave.2.fill", "control",
                                              "slider.horizontal.3", "checkmark.seal.fill"};
        // The application's icon stands in only at welcome and only when one was supplied;
        // otherwise welcome uses the first symbol like any other step. Both forms are 80 by 80, so
        // the layout below does not shift.
        const View plate = step == OnboardingStep::welcome && view.appIcon
                               ? ImageView(*view.appIcon).frame(80, 80)
                               : SymbolImage(symbols[step.index()])
                                     .font(TypeScale::heroGlyph)
                                     .foregroundColor(OnboardingInk::onAccent)
                                     .frame(80, 80)
                                     .background(Fill(Shape::roundedRectangle(18), accent));
        View emblem = plate;
        // The 18-point badge is padded by 2 on each side and laid on a disc in the window's
        // colour. That makes a 22-point disc, whose rim looks like a gap cut between the badge and
        // the plate.
        if (badgeMark)
            emblem = plate.overlay(SymbolImage(badgeMark->first)
                                       .font(TypeScale::microGlyph)
                                       .foregroundColor(OnboardingInk::badgeGlyph)
                                       .frame(18, 18)
                                       .background(Fill(Shape::circle(), badgeMark->second))
                                       .padding(2)
                                       .background(Fill(Shape::circle(), OnboardingInk::window))
                                       .offset(4, 4),
                                   Alignment::bottomTrailing());
        // Hidden from accessibility because the headline, the notice and the granted status
        // already say in words what the picture shows.
        emblem = emblem.accessibilityHidden();

        // The headline and the copy.
        static const char* const headlines[] = {nullptr,
                                                "Quillbay needs your microphone",
                                                "Capture the other side of a call",
                                                "Dictate anywhere: double-tap \u2318",
                                                "Two small choices",
                                                "That's everything"};
        // Welcome has to be handled before the array is read: its entry is null, and a std::string
        // must not be built from a null pointer.
        const std::string headline = step == OnboardingStep::welcome
                                         ? (view.hasDudid ? "Voice notes from the notch" : "Voice notes from the top of your screen")
                                         : withKeyNames(headlines[step.index()]);
        // The character after the slash is a word joiner: it has no width and forbids a line
        // break, so the path is not split where a sentence wraps.
        const std::string store = "~/\u2060quill";
        std::vector<std::string> paragraphs;
        switch (step.value()) {
        case OnboardingStep::welcome:
            paragraphs = {"Press record, talk, press stop. You get a transcript as you speak and a Markdown note in " + store +
                              " that you own.",
                          onboarding::texts::nothingLeaves};
            break;
        case OnboardingStep::microphone:
            paragraphs = {onboarding::texts::transcribedHere,
                          "If you say no, everything else still works — you can grant it later in Settings."};
            break;
        case OnboardingStep::screenRecording:
            paragraphs = {onboarding::texts::systemAudioWhy, "This one is optional. Without it, recordings are microphone only."};
            break;
        case OnboardingStep::dictation:
            paragraphs = {onboarding::texts::dictationPrivate};
            break;
        // Left without paragraphs because this step's copy is built from switches and a button
        // further down.
        case OnboardingStep::preferences: break;
        case OnboardingStep::handOff:
            paragraphs = {view.hasDudid ? "See the glow around the notch at the top of your screen? That's Quillbay — hover it "
                                          "to open, then press record."
                                        : "See the glow at the top of your screen? That's Quillbay — hover it to open, then "
                                          "press record.",
                          "Right-click it, or use the menu bar icon, to quit."};
            break;
        }
        // Every control: reached by Tab, ringed while the keyboard moves the focus.
        const auto operable = [&](Control control, View button, double cornerRadius, std::function<void()> perform) {
            KeyboardOperable wrapper = KeyboardOperable::bound(control, focus, keyboard, cornerRadius, std::move(perform));
            // Focus the pointer gave is let go at once; only the keyboard's stays.
            wrapper.focused = wrapper.focused && keyboard;
            return wrapper.modify(std::move(button));
        };
        // Builds every text button of the window. The action is handed over twice, to the button
        // for clicks and to operable for the keyboard, so both routes do the same. A missing tint
        // gives the plainer style used for Reveal, Skip and Not now.
        const auto pill = [&](Control control, const std::string& label, std::optional<Color> tint, bool isDefault,
                              std::function<void()> action) {
            const PillButton style{false, tint, tint.has_value(), PillButton::PressTreatment::lighten};
            View button = Button(action, Text(label), style).accessibilityLabel(label);
            return DefaultAction{isDefault}.modify(operable(control, std::move(button), PillButton::cornerRadius, action));
        };
        View copy;
        if (step == OnboardingStep::preferences) {
            // Does for the keyboard what the row's own click does. It captures the state handle
            // and reads the value when run, so it stays right after later flips.
            const auto flip = [](State<bool> value) { return [value] { value.set(!value.get()); }; };
            // The radius of 8 passed to operable is that of the row's own shape, so the focus ring
            // follows its corners.
            View toggles = VStack({operable(Control::openAtLogin, PreferenceToggle{"Open Quillbay at login", openAtLogin, accent}, 8,
                                            flip(openAtLogin)),
                                   operable(Control::showInMenuBar, PreferenceToggle{"Show in the menu bar", showInMenuBar, accent}, 8,
                                            flip(showInMenuBar))},
                                  HorizontalAlignment::leading, 4);
            View notes = HStack({paragraph("Your notes are saved in " + store + "."), Spacer(4),
                                 pill(Control::reveal, "Reveal", std::nullopt, false, view.effects.revealNotes)},
                                VerticalAlignment::top, 6);
            copy = VStack({toggles, notes}, HorizontalAlignment::leading, 16);
        } else {
            std::vector<View> lines;
            for (const auto& text : paragraphs) lines.push_back(paragraph(text));
            copy = VStack(std::move(lines), HorizontalAlignment::center, 16);
        }
        // The copy card is present on every step. A notice goes beneath it, inside the scroll
        // region, so a long one scrolls instead of pushing the button row down.
        std::vector<View> stepBody = {CopyCard(copy)};
        if (notice) stepBody.push_back(StepNoticeCard(*notice));
        View content = VStack({emblem,
                               Text(headline)
                                   .font(TypeScale::title)
                                   .foregroundColor(OnboardingInk::title)
                                   .multilineTextAlignment(TextAlignment::center)
                                   .fixedSize(false, true)
                                   .accessibilityAddTraits(AccessibilityTrait::heading)
                                   .padding(EdgeInsets{16, 0, 0, 0}),
                               VStack(std::move(stepBody), HorizontalAlignment::center, 8).padding(EdgeInsets{16, 0, 0, 0})},
                              HorizontalAlignment::center, 0);

        // The row of buttons.
        std::vector<View> buttons;
        // The focus identities handed to secondary buttons in the order they are added.
        const Control secondaries[] = {Control::secondary, Control::tertiary};
        std::size_t secondaryCount = 0;
        // Every path through the switch below calls this exactly once, so each step has one
        // default button, and Control::primary is there for the focus to land on.
        const auto primary = [&](const std::string& label, std::function<void()> action) {
            buttons.push_back(pill(Control::primary, label, accent, true, std::move(action)));
        };
        const auto secondary = [&](const std::string& label, std::function<void()> action) {
            // The first call takes index 0 and the second index 1; the minimum keeps a third
            // inside the array, but it would share tertiary's focus. No step below adds more than
            // one secondary button.
            buttons.push_back(pill(secondaries[std::min<std::size_t>(secondaryCount++, 1)], label, std::nullopt, false, std::move(action)));
        };
        switch (step.value()) {
        case OnboardingStep::welcome: primary("Continue", view.onAdvance); break;
        case OnboardingStep::microphone:
            if (microphone == Access::granted) {
                buttons.push_back(grantedStatus("Microphone access granted"));
                primary("Continue", view.onAdvance);
            } else {
                // Only an undecided microphone can still be asked for here. Any other reading
                // short of granted leads to the settings instead.
                if (microphone == Access::notDetermined) primary("Allow microphone", view.onGrantMicrophone);
                else primary("Open Settings", view.onOpenMicrophoneSettings);
                // Skip and Continue run the same callback, so whoever receives it cannot tell from
                // the call whether access was granted.
                secondary("Skip", view.onAdvance);
            }
            break;
        case OnboardingStep::screenRecording:
            switch (stage.value()) {
            case ScreenRecordingStage::ask:
                primary("Allow screen recording", view.onGrantScreenRecording);
                secondary("Skip", view.onAdvance);
                break;
            case ScreenRecordingStage::remedy:
                // Asking again reads the screen again: there is no settings pane to send anyone to.
                primary(onboarding::texts::tryAgain, view.onGrantScreenRecording);
                secondary("Skip", view.onAdvance);
                break;
            case ScreenRecordingStage::waiting:
                // Reopening is the main action here because this stage waits for the application
                // to be started again. Skip still lets the walk-through go on without the grant.
                primary("Reopen now", view.onReopen);
                secondary("Skip", view.onAdvance);
                break;
            // No granted status here, unlike the next stage: the notice card already says that
            // Screen Recording is on.
            case ScreenRecordingStage::confirmed: primary("Continue", view.onAdvance); break;
            case ScreenRecordingStage::granted:
                buttons.push_back(grantedStatus("Screen Recording access granted"));
                primary("Continue", view.onAdvance);
                break;
            }
            break;
        case OnboardingStep::dictation:
            // Dictation has only two forms, granted or not, and unlike the microphone step it
            // shows no notice when access is absent.
            if (accessibilityGranted) {
                buttons.push_back(grantedStatus("Accessibility access granted"));
                primary("Continue", view.onAdvance);
            } else {
                primary("Turn on", view.onGrantAccessibility);
                secondary("Not now", view.onAdvance);
            }
            break;
        case OnboardingStep::preferences:
            // Everything is captured by value because the action runs after this drawing is over.
            // The states are handles, so the values read are those at the time of the press.
            primary("Continue", [effects = view.effects, onAdvance = view.onAdvance, openAtLogin, showInMenuBar, loginFailure] {
                // The menu-bar choice holds whatever happens to the login item.
                if (effects.setMenuBarVisible) effects.setMenuBarVisible(showInMenuBar.get());
                // An absent effect yields no failure, so the step then advances as if the login
                // item had been set.
                const auto failure = effects.setLoginItemEnabled ? effects.setLoginItemEnabled(openAtLogin.get()) : std::nullopt;
                if (failure) {
                    // Shows the switch as off, since the item was not added, and stays on this
                    // step so that the notice can be read. The next press therefore asks for the
                    // item to be disabled, and moves on if that reports no failure; switching it
                    // on again first retries the enabling.
                    openAtLogin.set(false);
                    loginFailure.set(loginFailureSentence);
                    return;
                }
                // Cleared before advancing, so an earlier failure does not show again if this step
                // is drawn later.
                loginFailure.set(std::nullopt);
                if (onAdvance) onAdvance();
            });
            break;
        case OnboardingStep::handOff: primary("Start using it", view.onFinish); break;
        }

        View region = CentredScrollRegion(content.frame(FrameSpec().maxWidth(infinity)).padding(EdgeInsets{16, 0, 16, 0}),
                                          offscreen, scrollRegionHeight);
        // A new step takes the keyboard's focus to its first control: the first switch on
        // the preferences step, the primary button elsewhere.
        View stepShown = WhenShown(std::string(step.stored()), [focus, held = focusVisibility.get(), step] {
            // Does nothing while the pointer is in use, so no control takes the focus on a step
            // reached by a click.
            if (held->keyboard()) focus.set(step == OnboardingStep::preferences ? Control::openAtLogin : Control::primary);
        });
        // The waiting notice is read out when it appears.
        View waitingShown;
        // An offscreen drawing must not speak, hence the last condition. Otherwise waitingShown
        // stays an empty view. The text is copied into the closure because notice is local to this
        // drawing.
        if (step == OnboardingStep::screenRecording && stage == ScreenRecordingStage::waiting && notice && !offscreen)
            waitingShown = WhenShown("waiting", [text = notice->text] { platform::ui::Announcer::shared().announce(text); });
        // The two WhenShown views sit in the background, where they take no room in the column.
        // The paddings of 36 above and 16 below, the rule's 1 and the buttons' 12 are the figures
        // subtracted in scrollRegionHeight, so a change to one of them has to be made there too.
        return VStack({stepIndicator(step).frame(std::nullopt, indicatorHeight), region, OnboardingRule(),
                       HStack(std::move(buttons), VerticalAlignment::center, 8)
                           .frame(FrameSpec().maxWidth(infinity))
                           .frame(std::nullopt, buttonRowHeight)
                           .padding(EdgeInsets{12, 0, 0, 0})},
                      HorizontalAlignment::center, 0)
            .padding(EdgeInsets{36, 16, 16, 16})
            .frame(FrameSpec().maxWidth(infinity).maxHeight(infinity))
            .background(ZStack({ColorFill(OnboardingInk::window), stepShown, waitingShown}));
    });
}

}  // namespace quillbay
