/*
 * Builds the Updates window from a set of facts: a scrolling header and status card above a fixed
 * rule and a row of buttons. The live view gathers the facts from the poller and the updater and
 * is run again when either changes; the window view only resolves them into a report and draws it.
 * Clicks and keys leave through one action callback, so nothing here changes the update state
 * directly. Offscreen rendering takes the same path but leaves out the focus tracking, the
 * announcements and the moving dots.
 */
#include "quillbay/updates/view/updates-view.hpp"

#include <limits>

#include <memory>

#include "platform/ui/announcer.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/design/centred-scroll-region.hpp"
#include "quillbay/design/focus-visibility.hpp"
#include "quillbay/design/keyboard-operable.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/pill-button.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/design/when-shown.hpp"
#include "quillbay/updates/model/update-poller.hpp"
#include "quillbay/updates/model/updater.hpp"
#include "quillbay/updates/view/updates-building-blocks.hpp"

namespace quillbay {

using namespace platform::ui;
using updates::UpdateInstallStep;
using updates::UpdatesReport;
using Action = UpdatesReport::Action;
using Card = UpdatesReport::UpdateCard;

namespace {

// What the window's 624 points leave the scroll region: the top and bottom insets, the
// rule and the footer's row.
constexpr double scrollRegionHeight = 624 - 36 - 16 - 1 - 12 - 26;

// Turns the separators into commas for the spoken label, while the visible line keeps its dots: "a
// · b · c" becomes "a, b, c". The length is taken from the string because the middle dot is two
// bytes in UTF-8. The search resumes at the replacement, which holds no separator, so the loop
// ends.
std::string spoken(std::string line) {
    for (std::size_t at = line.find(" · "); at != std::string::npos; at = line.find(" · ", at)) line.replace(at, std::string(" · ").size(), ", ");
    return line;
}

View header(const std::string& versionLine, const std::optional<Image>& appIcon) {
    // Without an icon a symbol on a cream tile takes its place at the same 80 by 80 points, so the
    // layout below does not move. Either one is hidden from accessibility, as the name beneath
    // says it in words.
    View icon = (appIcon ? ImageView(*appIcon).frame(80, 80)
                         : SymbolImage("waveform")
                               .font(TypeScale::heroGlyph)
                               .foregroundColor(UpdatesInk::onAccent)
                               .frame(80, 80)
                               .background(Fill(Shape::roundedRectangle(18), Ink::cream)))
                    .accessibilityHidden();
    View name = Text("Quillbay")
                    .font(TypeScale::title)
                    .foregroundColor(UpdatesInk::title)
                    .accessibilityAddTraits(AccessibilityTrait::heading)
                    .padding(EdgeInsets{12, 0, 0, 0});
    View version = Text(versionLine)
                       .font(TypeScale::rowBody.withMonospacedDigits())
                       .foregroundColor(UpdatesInk::versionLine)
                       .multilineTextAlignment(TextAlignment::center)
                       .fixedSize(false, true)
                       .accessibilityLabel(spoken(versionLine))
                       .padding(EdgeInsets{2, 0, 0, 0});
    return VStack({icon, name, version}, HorizontalAlignment::center, 0)
        .frame(FrameSpec().maxWidth(infinity))
        .accessibilityElement(AccessibilityChildren::contain);
}

}  // namespace

// Gathers the state of both models and the bundle's identity in one value. UpdatesView reads the
// models nowhere else, so a change reaches the window only when this is called again.
UpdatesView::Facts UpdatesView::Facts::live(const UpdatePoller& poller, const Updater& updater) {
    return {
        .status = poller.status(),
        .install = updater.step(),
        .offeredVersion = poller.offeredVersion(),
        .notes = poller.offeredNotes(),
        .shortVersion = AppIdentityHeader::bundleShortVersion(),
        .buildDate = UpdatePoller::buildDate(),
    };
}

// Names the glyph for a card's plate. The window draws dots for a checking card and does not ask
// here then, but that kind has a symbol too, so the function answers for each kind.
std::string UpdatesView::symbol(const Card& card) {
    using Kind = Card::Kind;
    using Step = UpdateInstallStep::Kind;
    switch (card.kind) {
    case Kind::available: return "arrow.down";
    case Kind::installing:
        // Every branch returns, the default included, so control cannot fall into the failed case
        // below. The default covers the steps still on their way, such as downloading and staging,
        // which share the arrow of an available update.
        switch (card.step.kind) {
        case Step::refused: return "hand.raised.fill";
        case Step::failed: return "exclamationmark.triangle.fill";
        case Step::fellBackToManual: return "arrow.down.doc.fill";
        case Step::readyToRelaunch: return "arrow.clockwise";
        default: return "arrow.down";
        }
    case Kind::failed:
        return card.failure.kind == updates::UpdateStatus::Failure::Kind::offline ? "wifi.slash" : "exclamationmark.triangle.fill";
    case Kind::checking: return "ellipsis";
    case Kind::upToDate: return "checkmark";
    case Kind::notConfigured: return "hammer.fill";
    case Kind::disabled: return "bell.slash.fill";
    case Kind::notChecked: return "arrow.triangle.2.circlepath";
    }
    // Reached only by a value outside the enumerators.
    return "checkmark";
}

// Lists the window's colour pairs with the use each is put to. The layers in braces run from the
// window upward, so a pressed button on the card is window, card, then the pressed fill. The list
// is written by hand and not derived from the views: a new colour pair in the body, or a changed
// font size, has to be entered here as well.
std::vector<ContrastPairing> UpdatesView::contrastPairings() {
    using Use = ContrastPairing::Use;
    const Color window = UpdatesInk::window, card = UpdatesInk::cardFill;
    std::vector<ContrastPairing> rows = {
        {"Window title", UpdatesInk::title, {window}, Use::text(13, false)},
        {"Version line", UpdatesInk::versionLine, {window}, Use::text(11, false)},
        {"Card title, on the card", UpdatesInk::title, {window, card}, Use::text(13, false)},
        {"Card paragraph, on the card", UpdatesInk::body, {window, card}, Use::text(12, false)},
        {"Card button label, on the card", UpdatesInk::secondaryLabel, {window, card, UpdatesInk::secondaryFill}, Use::text(11, false)},
        {"Card button label, pressed, on the card", UpdatesInk::secondaryLabel,
         {window, card, UpdatesInk::secondaryPressedFill}, Use::text(11, false)},
        {"Close label", UpdatesInk::secondaryLabel, {window, UpdatesInk::secondaryFill}, Use::text(11, false)},
        {"Close label, pressed", UpdatesInk::secondaryLabel, {window, UpdatesInk::secondaryPressedFill}, Use::text(11, false)},
        {"Install bar track, on the card", UpdatesInk::progressTrack, {window, card}, Use::decorative()},
        {"Card edge", UpdatesInk::cardEdge, {window}, Use::decorative()},
        {"Footer rule", UpdatesInk::rule, {window}, Use::decorative()},
        {"Focus ring, on the window", UpdatesInk::focusRing, {window}, Use::nonText()},
        {"Focus ring, on the card", UpdatesInk::focusRing, {window, card}, Use::nonText()},
    };
    const std::pair<UpdatesReport::Tone, const char*> tones[] = {{UpdatesReport::Tone::cream, "cream"},
                                                                 {UpdatesReport::Tone::sage, "sage"},
                                                                 {UpdatesReport::Tone::sky, "sky"},
                                                                 {UpdatesReport::Tone::honey, "honey"}};
    // Adds four rows for each of the four tones, 16 on top of the 13 above; with the two after the
    // loop the list has 31. A tone added to the report needs an entry in the array, or its pairs
    // are missing here.
    for (const auto& [tone, name] : tones) {
        const Color colour = UpdatesInk::tone(tone);
        // A std::string, because two character pointers cannot be joined with +.
        const std::string toneName = name;
        rows.push_back({"Footer button label, " + toneName, UpdatesInk::onAccent, {window, colour}, Use::text(11, false)});
        rows.push_back({"Footer button label, pressed, " + toneName, UpdatesInk::onAccent,
                        {window, colour, UpdatesInk::pressedLift}, Use::text(11, false)});
        // The footer's buttons lie straight on the window, the plate on the card, hence the extra
        // layer here.
        rows.push_back({"Plate mark, " + toneName, UpdatesInk::onAccent, {window, card, colour}, Use::nonText()});
        rows.push_back({"Plate, " + toneName + ", against the card", colour, {window, card}, Use::decorative()});
    }
    rows.push_back({"Install bar fill, sky, on the card", Ink::sky, {window, card}, Use::nonText()});
    // 0.35 is the lowest value CheckingDots::opacities gives and has to follow it when that
    // changes.
    rows.push_back({"Checking dot at its dimmest, on sky (hidden from accessibility)", UpdatesInk::onAccent.opacity(0.35),
                    {window, card, Ink::sky}, Use::decorative()});
    return rows;
}

// Resolves the facts into a report, then builds the card, the footer and the key handling from it.
// The order matters in places: the helpers for actions and buttons come first, as the parts below
// are made with them.
View UpdatesView::body() const {
    return Component<UpdatesView>("UpdatesView", *this, [](const UpdatesView& view, ViewContext& context) {
        const Facts& facts = view.facts;
        const auto report = UpdatesReport::resolve(facts.status, facts.install, facts.offeredVersion, facts.notes);
        const std::string versionLine = UpdatesReport::versionLine(facts.shortVersion, facts.buildDate);
        const bool offscreen = context.environment(offscreenRender);
        const bool reduceMotion = context.environment(StandardEnvironment::reduceMotion);
        // Makes the click handler for an action. It holds its own copy of the callback, as it is
        // called long after this body has returned; without a callback a click does nothing.
        const auto act = [onAction = view.onAction](Action action) {
            return [onAction, action] {
                if (onAction) onAction(action);
            };
        };
        // Holds which button has the focus; empty means none. All buttons share this one value, so
        // at most one of them can match it.
        const auto focus = context.state<std::optional<Control>>("focus", std::nullopt);
        const auto focusVisibility = context.state("focusVisibility", std::make_shared<FocusVisibility>());
        context.observe(*focusVisibility.get());
        // An offscreen rendering has no keyboard or pointer to follow, so the tracking is not
        // started for it.
        if (!offscreen) context.onAppear([held = focusVisibility.get()] { held->start(); });
        const bool keyboard = focusVisibility.get()->keyboard();
        // Every button: reached by Tab, pressed by Space, ringed while the keyboard moves the
        // focus; focus the pointer gave is let go at once.
        const auto operable = [&](Control control, const std::string& label, std::optional<Color> accent, bool lighten,
                                  std::function<void()> action) {
            // An accent fills the button and, by its presence, sets the flag after it; the
            // footer's primary button has one, while Close and the card's buttons do not.
            const PillButton style{false, accent, accent.has_value(),
                                   lighten ? PillButton::PressTreatment::lighten : PillButton::PressTreatment::darken};
            // The wrapper gets the action first, because the Button below moves it away. Both
            // carry the same action, so a key and a click do the same.
            KeyboardOperable wrapper = KeyboardOperable::bound(control, focus, keyboard, PillButton::cornerRadius, action);
            // Focus held while the pointer is in use is not shown as focused.
            wrapper.focused = wrapper.focused && keyboard;
            return wrapper.modify(Button(std::move(action), Text(label), style).accessibilityLabel(label));
        };

        // The card, its plate and its buttons.
        const Card& card = report.update;
        View plate;
        // Reduced motion is asked first and wins: with it the dots stand still at full opacity,
        // offscreen or not. Otherwise an offscreen rendering takes the frame at time 0, and the
        // window on screen gets the moving dots.
        if (card.kind == Card::Kind::checking)
            plate = CheckingDots{reduceMotion ? CheckingDots::Motion::still
                                              : offscreen ? CheckingDots::Motion::firstFrame : CheckingDots::Motion::live};
        else
            plate = PlateGlyph{symbol(card)};
        std::vector<View> inlineButtons;
        // The action is part of the control's identity, so that two buttons on the card do not
        // share the focus.
        for (Action action : report.updateInline)
            inlineButtons.push_back(operable({Control::Kind::update, action}, UpdatesReport::label(action), std::nullopt, false, act(action)));
        // Values in braces are evaluated from left to right, so the emptiness test reads the
        // buttons before the last value moves them away. With the two in the other order the test
        // could see an emptied list and hide the buttons.
        View statusCard = StatusCard{card.tone(),          card.title(), card.paragraphs(), card.progress(),
                                     !inlineButtons.empty(), plate,        HStack(std::move(inlineButtons), VerticalAlignment::center, 8)};

        // Only the header and the card scroll; the rule and the footer stay outside, so the
        // buttons remain in view however long the notes are.
        View scrolled = CentredScrollRegion(
            VStack({header(versionLine, view.appIcon), statusCard.padding(EdgeInsets{16, 0, 0, 0})}, HorizontalAlignment::center, 0)
                .padding(EdgeInsets{16, 0, 16, 0}),
            offscreen, scrollRegionHeight);
        View rule = ColorFill(UpdatesInk::rule).frame(FrameSpec().maxWidth(infinity).minHeight(1).maxHeight(1));
        // The primary button is there in every report, which is why it alone is marked as the
        // default action.
        std::vector<View> footerButtons{DefaultAction{true}.modify(operable({Control::Kind::primary}, UpdatesReport::label(report.primary),
                                                                            UpdatesInk::tone(report.primaryTone), true, act(report.primary)))};
        // Close sends the same action as Escape and Ctrl-W, which work whether or not the button
        // is shown.
        if (report.showsClose()) footerButtons.push_back(operable({Control::Kind::close}, "Close", std::nullopt, false, act(Action::done)));
        View footer = HStack(std::move(footerButtons), VerticalAlignment::center, 8)
                          .frame(FrameSpec().maxWidth(infinity))
                          .padding(EdgeInsets{12, 0, 0, 0});

        const auto done = act(Action::done);
        // A new card title is read out; the first one is not.
        const auto lastTitle = context.state("announcedTitle", std::make_shared<std::optional<std::string>>());
        View titleShown;
        if (!offscreen)
            titleShown = WhenShown(card.title(), [last = lastTitle.get(), title = card.title()] {
                // The first title finds nothing stored and is only remembered. If "A" is followed
                // by "B", B is read out, and showing B again stays silent. The stored title is
                // replaced after the comparison, which needs the old one.
                if (*last && **last != title) platform::ui::Announcer::shared().announce(title);
                *last = title;
            });
        // The insets of 36 and 16, the rule's 1 and the footer's 12 are also subtracted in
        // scrollRegionHeight, which leaves 533 of the 624 points. Change them in both places, or
        // the content no longer fits the window's height.
        return VStack({scrolled, rule, footer}, HorizontalAlignment::center, 0)
            .padding(EdgeInsets{36, 16, 16, 16})
            .frame(FrameSpec().maxWidth(infinity).maxHeight(infinity))
            // A background is hit before the content it lies under: this one takes no clicks.
            .background(ZStack({ColorFill(UpdatesInk::window), titleShown}))
            // Escape and Ctrl-W close.
            .onKeyPress([done](const KeyPress& key) {
                // Ctrl-W can arrive as the letter or as the control character 0x17, so both are
                // accepted. Other keys return false and are left alone.
                const bool close = key.key == Key::escape || (key.control && (key.text == "w" || key.text == "\x17"));
                if (!close) return false;
                done();
                return true;
            });
    });
}

// Connects the window to the models. A poller or updater that was not given is replaced by the
// shared one, each on its own. Both are observed, because the check status comes from one and the
// install step from the other, and a change in either must draw the window again with fresh facts.
View LiveUpdatesView::body() const {
    return Component<LiveUpdatesView>("LiveUpdatesView", *this, [](const LiveUpdatesView& live, ViewContext& context) {
        UpdatePoller& poller = live.poller ? *live.poller : UpdatePoller::shared();
        Updater& updater = live.updater ? *live.updater : Updater::shared();
        context.observe(poller);
        context.observe(updater);
        return View(UpdatesView{.facts = UpdatesView::Facts::live(poller, updater), .onAction = live.onAction});
    });
}

}  // namespace quillbay
