/*
 * Draws the island from the presentation and the session, from the closed capsule or recording tab
 * to the open panel. IslandView keeps what must outlast a redraw, such as which tabs have been
 * built, and works out opacities and flags once per body. A timeline then asks the presentation
 * for the outline at each tick and has panel stack the surface, the clipped content, the capsule
 * and the drop highlight at that size. Parts that depend on the session read it through
 * followSession and a small comparable slice. Values the outer body computes must therefore be in
 * a slice or props to be redrawn.
 */
#include "quillbay/island/view/island-view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/reduce-motion.hpp"
#include "platform/ui/state.hpp"
#include "quillbay/design/dudid-shape.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/design/panel-surface.hpp"
#include "quillbay/design/system-accent.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/program/perf-probe.hpp"
#include "quillbay/island/model/island-rules.hpp"
#include "quillbay/island/view/record-hero.hpp"
#include "quillbay/island/view/recording-tab.hpp"
#include "quillbay/island/view/saving-arc.hpp"
#include "quillbay/island/model/live-speaker-control.hpp"
#include "quillbay/island/view/session-slice.hpp"
#include "quillbay/island/view/settled-hit-shape.hpp"
#include "quillbay/island/view/transcript-reading.hpp"
#include "quillbay/panel/view/tab-bar.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/store/quill-store.hpp"
#include "quillbay/program/trace.hpp"
#include "quillbay/island/model/island-texts.hpp"

namespace quillbay {

using namespace platform::ui;

namespace {

using Mode = Presentation::Mode;
using Kind = Session::Phase::Kind;

// Made once per IslandView call and then shared as a pointer to const. The open panel's props
// compare that pointer and not the models behind it, so a second IslandProps with equal contents
// still counts as a change.
struct IslandProps {
    IslandModels models;
    IslandCallbacks callbacks;
    IslandMenuActions menu;
    // Whether the live transcript follows or is read back, and the speaker card's control,
    // for the island's life.
    std::shared_ptr<TranscriptReading> reading;
    std::shared_ptr<LiveSpeakerControl> speakers;
};

// The opacity of chrome that fades in after the body lands (at once with reduce motion).
Animation chromeFade() {
    // The delay holds the chrome back until the body has landed. Reduce motion drops the delay but
    // keeps the fade. The setting is read on each call, so a change applies from the next
    // animation built.
    return Animation::easeOut(surfaceFadeSeconds).delay(platform::ui::reduceMotion() ? 0 : Motion::landing(Motion::preset));
}

// ---- the collapsed capsule -------------------------------------------------------------

struct CapsuleSlice {
    CollapsedChrome chrome = CollapsedChrome::capsule;
    // Part of the equality, so a recording redraws the capsule whenever the session's count moves
    // on.
    std::int64_t elapsedSeconds = 0;
    bool hasSystemChannel = false;
    bool captureScreen = false;
    // How the panel shows it, which the session does not say: in the slice, so that a
    // change of them alone redraws the capsule.
    bool present = false;
    // A factor on top of the fade: a fade of 0.5 with an opacity of 0.4 draws the capsule at 0.2.
    // It stays 1 unless a midflight look sets it.
    double chromeOpacity = 1;
    bool reduce = false;
    // Compares all the fields, so one added later takes part without a change here.
    bool operator==(const CapsuleSlice&) const = default;
};

// Shows the running time while live and a fixed word otherwise. Digits of equal width keep the
// text from shifting as the seconds change.
View capsuleClock(const CapsuleSlice& slice) {
    if (slice.chrome == CollapsedChrome::liveCapsule) {
        Font font = TypeScale::monoLabel;
        font.monospacedDigits = true;
        return Text(clockString(double(slice.elapsedSeconds))).font(font).foregroundColor(Ink::primary).lineLimit(1);
    }
    Font font = TypeScale::label;
    font.monospacedDigits = true;
    return Text("Quill").font(font).foregroundColor(Ink::secondary).lineLimit(1);
}

// Saving replaces the whole row with an arc and a word. Otherwise the row is a dot, then the
// marks, then the clock, and the marks need both a live recording and their own flag: a session
// that captures the screen but is not recording shows no mark.
View capsuleBody(const CapsuleSlice& slice, bool reduce) {
    std::vector<View> row;
    if (slice.chrome == CollapsedChrome::savingCapsule) {
        row.push_back(SavingArc{!reduce, reduce, 1.5, 8});
        row.push_back(Text("Saving\u2026").font(TypeScale::monoLabel).foregroundColor(Ink::secondary).lineLimit(1).fixedSize());
    } else {
        const bool live = slice.chrome == CollapsedChrome::liveCapsule;
        row.push_back(Fill(Shape::circle(), live ? Ink::live : Ink::tertiary).frame(6, 6));
        if (live && slice.hasSystemChannel) row.push_back(SystemAudioMark());
        if (live && slice.captureScreen) row.push_back(ScreenCaptureMark());
        row.push_back(capsuleClock(slice));
    }
    // One outline serves the fill and the border, so the two edges coincide. The border comes last
    // in the stack and is drawn over the fill.
    const CapsuleBody outline{14, 0};
    return ZStack({Fill(outline.shape(), Color::black(0.86)), HStack(std::move(row), VerticalAlignment::center, 6),
                   StrokeBorder(outline.shape(), Ink::ghost, 1)})
        .frame(FrameSpec().maxWidth(infinity).maxHeight(infinity))
        .shadow(Panel::ambient.color, 10, 0, 8);
}

// ---- the open panel's content -----------------------------------------------------------

struct PanelContentProps {
    // Compared by address. The models change behind the pointer without making the props unequal,
    // which is why the component observes the presentation and the library itself.
    std::shared_ptr<const IslandProps> keep;
    bool libraryBuilt = false;
    bool settingsBuilt = false;
    bool vocabularyBuilt = false;
    bool screenRecordingGranted = true;
    // Written out by hand: a field added to the struct must be added here too, or a change of it
    // alone would leave the old content on screen.
    bool operator==(const PanelContentProps& other) const {
        return keep == other.keep && libraryBuilt == other.libraryBuilt && settingsBuilt == other.settingsBuilt &&
               vocabularyBuilt == other.vocabularyBuilt && screenRecordingGranted == other.screenRecordingGranted;
    }
};

// A tab's layer: shown and taking input on its own tab, kept transparent and inert on the others.
View tabLayer(View content, bool current) {
    // Opacity hides the layer without taking it out of the tree, so what a tab holds survives a
    // switch. Hit testing has to go off as well, because the layers overlap and a transparent one
    // could otherwise take clicks meant for the current tab.
    return content.frame(FrameSpec().maxWidth(infinity).maxHeight(infinity).alignment(Alignment::top()))
        .opacity(current ? 1 : 0)
        .allowsHitTesting(current)
        .accessibilityHidden(!current);
}

// The recorder tab: the failure card when the session failed, else the record control over
// the stage of the session's phase.
View recorderContent(const IslandProps& island, bool screenRecordingGranted) {
    const IslandModels& models = island.models;
    // Gathers what the tab needs from the models and callbacks. Reading and speakers are the
    // shared objects made in IslandView, so rebuilding the tab goes on with the same follow state
    // and speaker control instead of starting new ones.
    RecorderStageModels stage;
    stage.reading = island.reading;
    stage.speakers = island.speakers;
    stage.onWantsTyping = island.callbacks.onWantsTyping;
    stage.presentation = models.presentation;
    stage.session = models.session;
    stage.openNote = models.library.openNote;
    stage.labeller = models.labeller;
    stage.onTab = island.callbacks.onTab;
    stage.screenRecordingGranted = screenRecordingGranted;
    stage.defaults = models.defaults;
    stage.updateLine = models.updateLine;
    stage.askAI = models.askAI;
    return LiveRecorderTab(std::move(stage));
}

// Wraps the tab bar and the layers in a component of their own. The moving size and the opacities
// are not among its props, so a frame of a transition that changes just those leaves the props
// equal.
View panelContent(std::shared_ptr<const IslandProps> island, bool libraryBuilt, bool settingsBuilt, bool vocabularyBuilt,
                  bool screenRecordingGranted) {
    PanelContentProps props{std::move(island), libraryBuilt, settingsBuilt, vocabularyBuilt, screenRecordingGranted};
    return Component<PanelContentProps>("PanelContent", std::move(props), [](const PanelContentProps& props, ViewContext& context) {
        if (PerfProbe::enabled()) PerfProbe::mark(PerfProbe::Counter::panelContentBody);
        const IslandProps& island = *props.keep;
        const Presentation& p = *island.models.presentation;
        // The mode is not in the props, so this observation is what redraws the bar and the layers
        // when the tab changes.
        context.observe(*island.models.presentation);
        std::optional<StatusDocument> document;
        // The document is read only when the library offers changes to observe. Without them, or
        // without a document function, it stays empty, and the tab hint and the attention mark are
        // worked out from no document.
        if (island.models.library.changes) {
            context.observe(*island.models.library.changes);
            if (island.models.library.document) document = island.models.library.document();
        }
        const Mode mode = p.mode();
        View bar = TabBar(mode, tabHint(mode, document), panelTabs(), needsAttention(document), island.callbacks.onTab);
        const IslandScreens& screens = island.models.screens;
        // A screen with no maker gives an empty view, so its tab still has a layer and can be
        // selected.
        auto screen = [](const std::function<View()>& make) { return make ? make() : View(); };
        // The ids keep each layer's identity when another is inserted before it. If settings is
        // visited first the layers are recorder, settings. A later visit to library puts it
        // between them and moves settings from index 1 to 2, and the id still ties it to the same
        // layer.
        std::vector<View> layers{tabLayer(recorderContent(island, props.screenRecordingGranted), mode == Mode::recorder).id("recorder")};
        if (props.libraryBuilt) layers.push_back(tabLayer(screen(screens.library), mode == Mode::library).id("library"));
        if (props.vocabularyBuilt) layers.push_back(tabLayer(screen(screens.vocabulary), mode == Mode::vocabulary).id("vocabulary"));
        if (props.settingsBuilt) layers.push_back(tabLayer(screen(screens.settings), mode == Mode::settings).id("settings"));
        View area = ZStack(std::move(layers), Alignment::top()).frame(FrameSpec().maxWidth(infinity).maxHeight(infinity).alignment(Alignment::top()));
        return VStack({bar, area}, HorizontalAlignment::leading, 12);
    });
}

// ---- the island --------------------------------------------------------------------------

struct Look {
    // The values the outer body settles before the timeline runs. Each tick reuses them by copy,
    // so only the outline's size and offset are asked for anew on a tick.
    double openness = 0;
    double surfaceOpacity = 0;
    ContentLook content;
    double chromeOpacity = 1;
};

// Draws the panel surface and, above it, the recording tab row. The moving flag is true while a
// transition runs and switches the geometry to whole points.
View background(const IslandProps& island, const Look& look, Size size, bool moving) {
    const Presentation& p = *island.models.presentation;
    const double open = look.openness;
    // While the body moves, its surface is on whole points, its width even and centred in the
    // even window, and its caster's insets whole: its sides fall on whole pixels, where a new
    // size stretches the shadow kept rather than blurring it again. Less than half a point
    // from the body's own size, and at rest the body's own.
    const Size drawn = moving ? Size{2 * std::round(size.width / 2), std::round(size.height)} : size;
    // Without a housing the height and the inset are both 0. With one, the inset grows from 6 at
    // openness 0 to 19 at openness 1. Halfway it is 12.5, which is rounded to 13 while moving and
    // used as 12.5 at rest.
    PanelSurface surface{p.hasDudid(), p.hasDudid() ? p.dudidHeight() : 0, p.hasDudid() ? (moving ? std::round(6 + 13 * open) : 6 + 13 * open) : 0,
                         topCornerRadius(open), bottomCornerRadius(open)};
    // The inner frame gives the surface its exact drawn size. The outer one fills the space and
    // keeps the surface centred at the top, so rounding the width does not push it to one side.
    std::vector<View> layers{View(surface)
                                 .frame(drawn.width, drawn.height, Alignment::top())
                                 .frame(FrameSpec().maxWidth(infinity).maxHeight(infinity).alignment(Alignment::top()))
                                 .opacity(look.surfaceOpacity)};
    // The recording tab beside the housing while collapsed.
    const bool expanded = p.expanded();
    // Read here and captured by value. A change of either reaches the row through a new body of
    // the island, which observes the presentation, and then through the slice.
    const bool contentShown = p.contentShown();
    auto presentation = island.models.presentation;
    auto session = island.models.session;
    const double chromeOpacity = look.chromeOpacity;
    // What the row draws is all in its slice: a value only captured would go unseen while
    // the session's part of it stays the same.
    struct TabSlice {
        CollapsedChrome chrome = CollapsedChrome::capsule;
        bool present = false;
        bool contentShown = false;
        bool expanded = false;
        double chromeOpacity = 1;
        bool operator==(const TabSlice&) const = default;
    };
    // The first function reduces the session to a slice, the second draws from the slice alone.
    // The session is captured by the second one just to hand it to the live tab.
    layers.push_back(followSession<TabSlice>(
        "RecordingTabRow", island.models.session,
        [presentation, expanded, contentShown, chromeOpacity](const Session& s) {
            const Kind kind = s.phase.get().kind;
            const CollapsedChrome chrome = presentation->collapsedChrome(kind == Kind::recording, kind == Kind::saving);
            // Opening the panel during a recording makes this false, which starts the fade out
            // rather than removing the tab at once.
            const bool present =
                !expanded && (chrome == CollapsedChrome::housingAndTab || chrome == CollapsedChrome::housingAndSavingTab);
            return TabSlice{chrome, present, contentShown, expanded, chromeOpacity};
        },
        [session](const TabSlice& slice) {
            return Component<TabSlice>("RecordingTabFade", slice, [session](const TabSlice& slice, ViewContext& context) {
                // The same animation runs both ways, so with motion on the tab waits for the
                // landing before it disappears as well as before it appears.
                const double fade = context.animated("fade", slice.present ? 1.0 : 0.0, chromeFade());
                // Both tests are needed. While fading out, present is false but the fade may be
                // 0.4, so the tab is still drawn. At the start of a fade in, the fade is 0 but
                // present is true, so the tab is built and can animate.
                if (fade <= 0 && !slice.present) return View();
                // The saving tab's flag is true whenever the island is collapsed. While expanded
                // it is true only as long as the content is shown.
                View tab = slice.chrome == CollapsedChrome::housingAndSavingTab ? View(SavingTab{slice.contentShown || !slice.expanded})
                                                                                : LiveRecordingTab(session);
                // The spacer takes the free width and pushes the tab, 128 points wide and as tall
                // as the row, to the trailing edge. The look's opacity multiplies the fade.
                return HStack({Spacer(0), tab.frame(128, std::nullopt).frame(FrameSpec().maxHeight(infinity))}, VerticalAlignment::center, 0)
                    .opacity(fade * slice.chromeOpacity);
            });
        }));
    return ZStack(std::move(layers), Alignment::top());
}

// Stacks one frame of the island from bottom to top: background, clipped content, capsule, drop
// highlight. The size is the body's at this tick, while the content keeps the presentation's own
// content size.
View panel(const std::shared_ptr<const IslandProps>& island, const Look& look, Size size, bool moving, bool contentBuilt, bool libraryBuilt,
           bool settingsBuilt, bool vocabularyBuilt, bool screenRecordingGranted, bool reduce, double highlight) {
    const Presentation& p = *island->models.presentation;
    const bool notch = p.hasDudid();
    const Size content = p.contentSize();
    // With a housing the top inset clears its height plus 8, so a height of 32 gives 40, and the
    // sides are 35. Without one they are 8 and 16. Before the content is built, an empty view
    // takes its place under the same padding.
    View inner = (contentBuilt ? panelContent(island, libraryBuilt, settingsBuilt, vocabularyBuilt, screenRecordingGranted) : View())
                     .padding(EdgeInsets{notch ? p.dudidHeight() + 8 : 8, notch ? 35.0 : 16.0, 16, notch ? 35.0 : 16.0});
    FrameSpec sized = FrameSpec().alignment(Alignment::top());
    // A positive content size is fixed as both minimum and maximum, so the texts are laid out once
    // at their final width and do not wrap anew as the body grows. A size of 0 leaves that
    // direction free.
    if (content.width > 0) sized = sized.minWidth(content.width).maxWidth(content.width);
    if (content.height > 0) sized = sized.minHeight(content.height).maxHeight(content.height);
    // The scale is anchored at the top centre, so the content grows from the upper edge. Input and
    // accessibility follow expanded and not the opacity: content still fading out after a collapse
    // takes no clicks.
    inner = inner.frame(sized)
                .scaleEffect(look.content.scale, {0.5, 0})
                .offset(0, look.content.offsetY)
                .opacity(look.content.opacity)
                .allowsHitTesting(p.expanded())
                .accessibilityHidden(!p.expanded());
    // With a housing, the clip uses the same radii as the surface in background, so content larger
    // than the moving body is cut along the edge that is drawn.
    const Shape outline = notch ? DudidShape{topCornerRadius(look.openness), bottomCornerRadius(look.openness)}.shape()
                                : Shape::roundedRectangle(24, CornerStyle::continuous);
    // The minimum of 0 lets the frame shrink below the content's fixed size. The clip then cuts to
    // the body and not to the full content.
    std::vector<View> layers{background(*island, look, size, moving),
                             inner.frame(FrameSpec().minWidth(0).minHeight(0).maxWidth(infinity).maxHeight(infinity).alignment(Alignment::top()))
                                 .clipShape(outline)};
    // The capsule of a screen without a housing, fading in after the body lands.
    auto presentation = island->models.presentation;
    // With a housing this stays false, and the capsule component returns an empty view as soon as
    // its fade is at 0.
    const bool capsulePresent = !p.expanded() && !notch;
    const double chromeOpacity = look.chromeOpacity;
    layers.push_back(followSession<CapsuleSlice>(
        "CollapsedCapsule", island->models.session,
        [presentation, capsulePresent, chromeOpacity, reduce](const Session& s) {
            const Kind kind = s.phase.get().kind;
            // Everything the capsule draws passes through here, including values from outside the
            // session such as the opacity and reduce.
            return CapsuleSlice{presentation->collapsedChrome(kind == Kind::recording, kind == Kind::saving), s.elapsedSeconds.get(),
                                s.hasSystemChannel.get(), s.captureScreen.get(), capsulePresent, chromeOpacity, reduce};
        },
        [](const CapsuleSlice& slice) {
            return Component<CapsuleSlice>("CapsuleFade", slice, [](const CapsuleSlice& slice, ViewContext& context) {
                const double fade = context.animated("fade", slice.present ? 1.0 : 0.0, chromeFade());
                // Drawn until the fade out has reached 0, and built from the first frame of the
                // fade in, as with the recording tab.
                if (fade <= 0 && !slice.present) return View();
                return capsuleBody(slice, slice.reduce).opacity(fade * slice.chromeOpacity);
            });
        }));
    // The drop highlight, always there so that the drop target's place in the tree stays put.
    const Shape lit = DudidShape{topCornerRadius(look.openness), bottomCornerRadius(look.openness)}.shape();
    // Hidden by an opacity of 0 rather than left out. It lies on top of the stack, so it must not
    // take part in hit testing, or it would cover the controls beneath it even when invisible.
    layers.push_back(ZStack({Fill(lit, Ink::lilac.opacity(0.1)), Stroke(lit, Ink::lilac, 2)}).opacity(highlight).allowsHitTesting(false));
    return ZStack(std::move(layers), Alignment::top());
}

// The actions hold their own copies of the callbacks and a shared session, so they still work if
// the menu outlives the body that built it. A missing callback makes its item do nothing.
std::vector<MenuItem> panelMenu(const IslandProps& island) {
    auto session = island.models.session;
    auto onLibrary = island.callbacks.onLibrary;
    const IslandMenuActions menu = island.menu;
    return {
        {"Start / stop recording",
         [session] {
             // The phase and the block are read when the item is chosen, not when the menu is
             // built. A recording that ended while the menu was open is therefore judged by its
             // present phase.
             Session& s = session->session();
             switch (recordToggle(s.phase.get().panelPhase(), s.recordBlock().has_value())) {
             case RecordToggle::stop: s.stop(); break;
             case RecordToggle::start: s.start(); break;
             case RecordToggle::nothing: break;
             }
         }},
        {"Library", [onLibrary] { if (onLibrary) onLibrary(true); }},
        MenuItem::divider(),
        {island::texts::revealStore, [menu] { if (menu.revealStore) menu.revealStore(); }},
        {"Welcome Tour\u2026", [menu] { if (menu.welcomeTour) menu.welcomeTour(); }},
        {"Quit Quillbay", [menu] { if (menu.quit) menu.quit(); }},
    };
}

}  // namespace

// The actions of the running program. A null entry is allowed, since panelMenu tests each one
// before calling it.
IslandMenuActions IslandMenuActions::live() {
    return {[] {
                // openFolder gives back a message on failure and nothing on success. The failure
                // goes to the trace log and is not shown to the user.
                if (auto failure = QuillStore::resolve().openFolder(platform::ui::openFile))
                    program::Trace::log([&] { return "reveal the store: " + *failure; });
            },
            nullptr, [] { platform::ui::requestQuit(); }};
}

// The order of the first steps matters: the trace default is set before the reading copies it, and
// both shared objects are made before the models are moved into the props and can no longer be
// read.
View IslandView(IslandModels models, IslandCallbacks callbacks, IslandMenuActions menu) {
    // Guarantees a callable trace. The size callback further down calls it without a test.
    if (!models.trace) models.trace = [](const std::function<std::string()>& message) { program::Trace::log(message); };
    auto reading = std::make_shared<TranscriptReading>(models.trace);
    auto speakers = std::make_shared<LiveSpeakerControl>(models.session, models.presentation);
    auto props = std::make_shared<const IslandProps>(
        IslandProps{std::move(models), std::move(callbacks), std::move(menu), std::move(reading), std::move(speakers)});
    return Component<std::shared_ptr<const IslandProps>>(
        "IslandView", std::move(props), [](const std::shared_ptr<const IslandProps>& island, ViewContext& context) {
            if (PerfProbe::enabled()) PerfProbe::mark(PerfProbe::Counter::islandBody);
            const IslandModels& models = island->models;
            // Redraws the island when the presentation changes, such as its mode or whether it is
            // expanded. The steps of a running transition come from the timeline below.
            context.observe(*models.presentation);
            const Presentation& p = *models.presentation;
            const bool reduce = context.environment(StandardEnvironment::reduceMotion);
            const bool offscreen = context.environment(offscreenRender);

            // A tab is built on its first visit and kept; the flags never go back to false,
            // and a change of them is drawn with the visit that set them.
            auto ever = context.state("everOpened", std::make_shared<std::array<bool, 3>>());
            // Index 0 is library, 1 settings, 2 vocabulary. The array is changed in place through
            // the shared pointer and not through the state's setter, so marking a visit is not
            // itself a change of state made in the middle of a body.
            auto& opened = *ever.get();
            if (p.expanded()) {
                if (p.mode() == Mode::library) opened[0] = true;
                if (p.mode() == Mode::settings) opened[1] = true;
                if (p.mode() == Mode::vocabulary) opened[2] = true;
            }
            // The mode counts here even while collapsed, when the array is not marked. A collapsed
            // island set to library has its layer for as long as that mode lasts, and for good
            // once it is expanded there.
            const bool libraryBuilt = opened[0] || p.mode() == Mode::library;
            const bool settingsBuilt = opened[1] || p.mode() == Mode::settings;
            const bool vocabularyBuilt = opened[2] || p.mode() == Mode::vocabulary;

            // The settings pane coming into view checks the models once more.
            const bool settingsShowing = p.expanded() && p.mode() == Mode::settings;
            // Starts at the present value, so a first body that already shows settings is not
            // taken for a change and runs no check.
            auto wasShowing = context.state("settingsShowing", std::make_shared<bool>(settingsShowing));
            if (settingsShowing != *wasShowing.get()) {
                *wasShowing.get() = settingsShowing;
                // Posted to the main queue so that the check runs after this body and not inside
                // it, where its changes could reach views being built. The task holds its own copy
                // of the function.
                if (settingsShowing && models.library.checkModels)
                    platform::MainQueue::shared().post([check = models.library.checkModels] { check(); });
            }

            Look look;
            const std::optional<Midflight>& midflight = models.midflight;
            look.openness = openness(p, midflight);
            // The content's scale, offset and opacity to aim for. Midflight uses them as they are,
            // the normal path animates towards them.
            const ContentLook target = contentLook(p.contentShown(), reduce, Motion::preset, midflight);
            // A midflight look is a fixed moment of a transition, so its values are taken
            // directly. Animating towards them would draw something other than the moment asked
            // for.
            if (midflight) {
                look.surfaceOpacity = midflight->surfaceOpacity;
                look.content = target;
                look.chromeOpacity = midflight->chromeOpacity;
            } else {
                // The controller writes contentShown inside its content animation.
                look.surfaceOpacity = context.animated("surfaceOpacity", p.surfaceShown() ? 1.0 : 0.0);
                // No animation is named, unlike the chrome and highlight fades, so these values
                // move with the one the presentation was changed in. Naming one here would
                // separate the content from the controller's timing.
                look.content = {context.animated("contentScale", target.scale), context.animated("contentOffsetY", target.offsetY),
                                context.animated("contentOpacity", target.opacity)};
            }
            const bool screenRecordingGranted = models.screenRecordingGranted;
            // The open panel's content is built when it first opens or shows, and kept: until
            // then it is transparent and inert, and laying out its texts would read their
            // faces for a panel nobody opened.
            auto contentEverBuilt = context.state("contentBuilt", std::make_shared<bool>(false));
            // The opacity test also covers content that is visible while the panel is neither
            // expanded nor marked as shown, as in a midflight look or during a fade out. Nothing
            // sets this back to false.
            if (p.expanded() || p.contentShown() || look.content.opacity > 0) *contentEverBuilt.get() = true;
            const bool contentBuilt = *contentEverBuilt.get();

            const auto dropTargeted = context.state("dropTargeted", false);
            const double highlight = context.animated("dropHighlight", dropTargeted.get() ? 1.0 : 0.0, Animation::easeOut(0.12));
            // Built from the presentation's body size and not from the tick's outline, so the area
            // for hover and clicks does not follow each animated frame and the pointer does not
            // cross its edge merely because the body is moving.
            const SettledHitShape hit{p.bodySize(), p.expanded(), p.hasDudid()};
            const std::vector<MenuItem> menuItems = panelMenu(*island);

            // The clear fill makes the stack take up the whole window, while leaving input outside
            // the body alone.
            return ZStack(
                {ColorFill(Color::clear()).allowsHitTesting(false),
                 TimelineView(p.transition().has_value(), [=](double hostNow) {
                     // Asked again on each tick. The timeline runs only while a transition exists,
                     // and the presentation's change at the end brings a body that stops it.
                     const Presentation& now = *island->models.presentation;
                     // A clock in the models takes the place of the host's time, so a caller can
                     // choose the moment that is drawn.
                     const Silhouette outline = now.silhouette(island->models.now ? island->models.now() : hostNow);
                     // A frame size must not be negative, so an outline that dips to -3 is drawn
                     // as 0.
                     const Size size{std::max(outline.size.width, 0.0), std::max(outline.size.height, 0.0)};
                     View body = panel(island, look, size, now.transition().has_value(), contentBuilt, libraryBuilt, settingsBuilt, vocabularyBuilt,
                                       screenRecordingGranted, reduce, highlight)
                                     .frame(size.width, size.height, Alignment::top())
                                     .onSizeChange([trace = island->models.trace](Size laid) {
                                         trace([laid] {
                                             // The cast drops the fraction: 301.9 is logged as
                                             // 301.
                                             return "laid out " + std::to_string(static_cast<long>(laid.width)) + "x" +
                                                    std::to_string(static_cast<long>(laid.height));
                                         });
                                     })
                                     .contentShape(hit.shape())
                                     .onHover([hover = island->callbacks.onHover](bool inside) {
                                         if (hover) hover(inside);
                                     });
                     // Offscreen renders take no drops. The rest of the time the second callback
                     // sets dropTargeted, which changes the highlight in the next body.
                     if (!offscreen)
                         body = body.onDropFiles(
                             [drop = island->callbacks.onDropFiles](std::vector<std::string> paths) {
                                 if (drop) drop(std::vector<std::filesystem::path>(paths.begin(), paths.end()));
                             },
                             [dropTargeted](bool on) { dropTargeted.set(on); });
                     // Attached before the margin is added, so the menu and the identifier belong
                     // to the body and not to the space kept for its shadow.
                     body = body.contextMenu(menuItems).accessibilityIdentifier("island");
                     // A margin for the shadows, then the centre moved by the outline's offset.
                     body = body.padding(EdgeInsets{0, 18, 34, 18}).clipped();
                     // Padding on one side of a centred view moves its centre by half the padding,
                     // hence the doubling. An offset of 5 gives 10 points of left padding and
                     // moves the body 5 to the right. An offset of -5 puts the 10 points on the
                     // right instead.
                     const double shift = 2 * outline.offsetX;
                     return body.padding(EdgeInsets{0, std::max(shift, 0.0), 0, std::max(-shift, 0.0)})
                         .frame(FrameSpec().maxWidth(infinity).maxHeight(infinity).alignment(Alignment::top()));
                 })},
                Alignment::top())
                .environment(StandardEnvironment::focusRing, std::optional<Color>(panelFocusRing(offscreen)));
        });
}

// A list kept by hand: nothing derives it from the views, so a new font on the first screen has to
// be added here as well.
std::vector<platform::ui::Font> islandOpeningFonts() {
    return {TypeScale::caption, TypeScale::body, TypeScale::rowTitle, Hero::title, Hero::subtitle};
}

}  // namespace quillbay
