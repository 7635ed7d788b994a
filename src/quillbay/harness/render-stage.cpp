/*
 * Draws a Shot as a view: a simulated display with its backdrop, menu bar and camera housing, the
 * halo of a collapsed panel if it glows, and the island on top. Stage::view stacks these layers,
 * turning display rectangles, where y grows upwards, into canvas ones, where it grows downwards.
 * posedIsland builds the island from the shot's models, with its screens made by closures that
 * capture what they need. The note screen and the settings pane reach the outside through effects
 * objects, which here give posed answers or do nothing. settingsPane also builds the pane by
 * itself, without an island.
 */
#include "quillbay/harness/render-stage.hpp"

#include <memory>
#include <stdexcept>

#include "platform/concurrency/scheduler.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/path.hpp"
#include "quillbay/ai/model/ask-ai-activity.hpp"
#include "quillbay/ai/view/ask-ai-controls.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/posed-vocabulary.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"
#include "quillbay/harness/render-scenery.hpp"
#include "quillbay/island/view/island-view.hpp"
#include "quillbay/island/view/record-hero.hpp"
#include "quillbay/library/view/library-view.hpp"
#include "quillbay/note/model/note-detail.hpp"
#include "quillbay/panel/model/panel-decisions.hpp"
#include "quillbay/panel/view/dudid-glow.hpp"
#include "quillbay/people/view/vocabulary-view.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/settings/view/settings-view.hpp"
#include "quillbay/shell/app-delegate.hpp"
#include "quillbay/shell/dudid-window-controller.hpp"

namespace quillbay::harness {

namespace ui = platform::ui;
using ui::Rect;
using ui::View;

namespace {

// Square top corners, bottom corners of the radius: the camera housing.
ui::Shape housingShape(double radius) {
    // The rounded rectangle starts one radius above r, so its upper corners lie outside and the
    // caller's clipped() cuts them off. With radius 7 and height 32 it runs from -7 to 32, leaving
    // square corners at 0.
    return ui::Shape::custom([radius](const Rect& r) {
        ui::Path path;
        path.addRoundedRect({r.x, r.y - radius, r.width, r.height + radius}, radius, ui::CornerStyle::continuous);
        return path;
    });
}

// Rounded top corners, square bottom ones: the display's glass.
ui::Shape displayShape(double radius) {
    // The same idea downwards: at radius 24 and height 982 the path is 1006 high, and the clip at
    // 982 removes its rounded lower corners.
    return ui::Shape::custom([radius](const Rect& r) {
        ui::Path path;
        path.addRoundedRect({r.x, r.y, r.width, r.height + radius}, radius, ui::CornerStyle::continuous);
        return path;
    });
}

// The open note of a posed library: its transcript and names as the store's files hold them,
// no voices and no video, so nothing is read in the background, and nothing it does leaves
// the picture.
std::shared_ptr<const NoteDetail::Effects> posedNoteEffects() {
    // Made once and shared by the notes that bring no data of their own; noteEffectsOf starts from
    // a copy for the others. That copy keeps the same pasteboard and scheduler, as both are held
    // by shared pointers.
    static const std::shared_ptr<const NoteDetail::Effects> effects = [] {
        NoteDetail::Effects e;
        // The job is dropped, not run, so work handed over here never finishes.
        e.background = [](std::function<void()>) {};
        e.voices = [](const std::filesystem::path&) -> std::shared_ptr<NoteDetail::Voices> {
            throw std::logic_error("a posed note reads no voices");
        };
        e.videoState = [](const std::filesystem::path&) { return NoteVideoState::missing(); };
        e.openFile = e.revealFile = [](const std::filesystem::path&) { return false; };
        e.pasteboard = std::make_shared<ui::MemoryPasteboard>();
        e.announce = [](const std::string&) {};
        e.now = [] { return NoteDetail::Clock::now(); };
        e.recognitionEnabled = [] { return true; };
        e.scheduler = std::make_shared<platform::ManualScheduler>();
        return std::make_shared<const NoteDetail::Effects>(std::move(e));
    }();
    return effects;
}

// The same, reading the shot's transcript and speaker names for the open note; its screen
// recording as given with the poster read on the spot, and its voices from a service of the
// shot's own: then the work the screen hands to the background runs at once, and what it
// hands back too, with no voice marks to show unless the shot gives them.
std::shared_ptr<const NoteDetail::Effects> noteEffectsOf(const Shot& shot) {
    if (!shot.givesOpenNote()) return posedNoteEffects();
    NoteDetail::Effects e = *posedNoteEffects();
    // The captures hold their own copies, because the effects can outlive the shot they came from.
    if (shot.noteTranscript) e.transcript = [text = *shot.noteTranscript](const NoteSummary&, const std::filesystem::path&) { return text; };
    if (shot.noteSpeakers)
        e.speakers = [names = *shot.noteSpeakers](const std::filesystem::path&, const std::string&) { return names; };
    // A shot that gives only a transcript or names keeps the background that drops its jobs. A
    // video or voices are read through background work, so for them both directions run on the
    // spot.
    if (shot.noteVideo || shot.noteVoices) {
        // The queue is static because the effects keep a bare pointer to it. Its wake handler runs
        // whatever is pending, so no event loop has to turn.
        static platform::MainQueue& atOnce = []() -> platform::MainQueue& {
            static platform::MainQueue queue;
            queue.setWakeHandler([] { queue.runPending(); });
            return queue;
        }();
        e.background = [](std::function<void()> job) { job(); };
        e.mainQueue = &atOnce;
        // A shot's voices give their own display; a video alone shows none.
        if (!shot.noteVoices)
            e.voiceDisplay = [](const std::filesystem::path&, const std::string&) { return pipeline::VoiceDisplay{}; };
    }
    if (shot.noteVideo) e.videoState = [video = *shot.noteVideo](const std::filesystem::path&) { return video; };
    if (shot.noteVoices) e.voices = [voices = voicesInPose(*shot.noteVoices)](const std::filesystem::path&) { return voices; };
    return std::make_shared<const NoteDetail::Effects>(std::move(e));
}

Session::Phase::Kind phaseOf(const Shot& shot) {
    return shot.session ? shot.session->phase.get().kind : Session::Phase::Kind::idle;
}

}  // namespace

// The display's top edge lands one bezel below the canvas top, and x is counted from originX. With
// a bezel of 20 and an originX of -20, the housing at x 665, y 950, 185 × 32, on a display 982
// high, lands at 685, 20.
Rect Stage::onCanvas(const Rect& r) const { return {r.minX() - originX, screenFrame.maxY() + bezel - r.maxY(), r.width, r.height}; }

bool glows(const Shot& shot) {
    if (shot.expanded) return false;
    // The glowing flag alone is enough, even in stealth; the recording glow needs the recording
    // phase, its own flag and no stealth.
    return shot.glowing || (phaseOf(shot) == Session::Phase::Kind::recording && shot.glowWhileRecording && !shot.stealth);
}

Rect glowRect(const Shot& shot) {
    const DudidGeometry geometry = simulatedGeometry(shot.hasDudid);
    const CollapsedChrome chrome =
        DudidChrome::collapsed(true, shot.hasDudid, phaseOf(shot) == Session::Phase::Kind::recording, false, shot.stealth);
    const Rect body = geometry.collapsedBody(growsForTab(chrome));
    // With a housing the body is widened by 60 to the left, right and below but not above: a body
    // of 185 × 32 at 665, 950 gives 305 × 92 at 605, 890, whose top is still 982. Without one the
    // extra 60 goes above as well.
    if (shot.hasDudid) return {body.x - 60, body.y - 60, body.width + 120, body.height + 60};
    return {body.x - 60, body.y - 60, body.width + 120, body.height + 120};
}

View Stage::view() const {
    // A layer takes its rectangle's size and is moved to where the rectangle lands.
    auto layer = [this](const Rect& r, View content) {
        const Rect at = onCanvas(r);
        return content.frame(r.width, r.height).offset(at.x, at.y);
    };

    const double barHeight = dudidRect ? dudidRect->height : 24;
    std::vector<View> glass = {
        ScreenContent(backdrop, screenFrame.size()).frame(screenFrame.width, screenFrame.height, ui::Alignment::topLeading()),
        MenuBar(backdrop, dudidRect, screenFrame).frame(screenFrame.width, barHeight),
    };
    if (dudidRect)
        glass.push_back(ui::Fill(housingShape(7), ui::Color::black())
                            .clipped()
                            .frame(dudidRect->width, dudidRect->height)
                            .offset(dudidRect->minX() - screenFrame.minX(), screenFrame.maxY() - dudidRect->maxY()));
    View screen = ui::ZStack(std::move(glass), ui::Alignment::topLeading())
                      .frame(screenFrame.width, screenFrame.height, ui::Alignment::topLeading())
                      .clipShape(displayShape(24))
                      .clipped();

    const DudidGeometry geometry = simulatedGeometry(shot.hasDudid);
    View island = posedIsland(shot).clipped();

    std::vector<View> layers = {
        ui::ColorFill(ui::Color::srgb(0.05, 0.05, 0.05)).frame(canvas.width, canvas.height),
        layer(screenFrame, std::move(screen)),
    };
    if (glows(shot)) {
        // The halo on the glass: cut at the display's edge, never above its top.
        const Rect halo = glowRect(shot);
        std::optional<double> housingWidth;
        if (geometry.dudidRect) housingWidth = geometry.dudidRect->width;
        // The offset is measured from the display's top edge. Without a housing the halo can start
        // above that edge, and the clip to the display's frame cuts it.
        View glow = ui::ZStack({DudidGlow{shot.hasDudid, housingWidth}.body().frame(halo.width, halo.height).offset(
                                   halo.minX() - screenFrame.minX(), screenFrame.maxY() - halo.maxY())},
                               ui::Alignment::topLeading())
                        .frame(screenFrame.width, screenFrame.height, ui::Alignment::topLeading())
                        .clipped();
        layers.push_back(layer(screenFrame, std::move(glow)));
    }
    // Added after the halo, so the island covers the glow behind it.
    layers.push_back(layer(window, std::move(island)));
    if (backdrop == Backdrop::ramp) layers.push_back(layer(window, ui::StrokeBorder(ui::Shape::rectangle(), proofOutline, 1)));
    return ui::ZStack(std::move(layers), ui::Alignment::topLeading())
        .frame(canvas.width, canvas.height, ui::Alignment::topLeading())
        .clipped()
        .background(ui::ColorFill(ui::Color::black()));
}

View posedIsland(const Shot& shot, bool offscreen) {
    // Its menu does nothing here: a harness never reveals the store or quits.
    const DudidGeometry geometry = simulatedGeometry(shot.hasDudid);
    IslandModels models;
    models.presentation = shot.presentation(geometry);
    models.session = std::make_shared<SessionModel>(shot.session);
    models.library = islandLibrary(shot.library);
    models.screenRecordingGranted = shot.posedScreenRecordingGranted.value_or(true);
    models.updateLine.notice = [notice = shot.panelNotice()] { return notice; };
    models.midflight = shot.midflight;
    // The hint reads its flag from a domain of the shot's own, never the user's.
    models.defaults = platform::UserDefaults::volatileDomain();
    // The value must agree with the one bodyRect uses, or the hint and the room made for its row
    // would not match.
    models.defaults->setBool(DudidWindowController::firstRunHintSeenKey, shot.posedFirstRunHintSeen);
    // LibraryView gets a bare pointer, so the closure holds the shared one to keep the library
    // alive. The note effects are also made here, once, and reused each time the screen is built.
    models.screens.library = [library = shot.library, noteEffects = noteEffectsOf(shot)] {
        LibraryView view(library.get(), [] {});
        view.storeRoot = aiStoreRoot();
        view.openAddress = [](const std::string&) { return false; };
        view.noteEffects = noteEffects;
        return ui::View(view);
    };
    // The Personalize screen over the shot's library; its editor is put in the shot's pose.
    std::shared_ptr<VocabularyEditor> editor = shot.vocabularyPose ? vocabularyEditorInPose(*shot.vocabularyPose) : nullptr;
    // showing is true only when the open panel is on this tab. Without a vocabulary pose the
    // editor is null.
    models.screens.vocabulary = [library = shot.library, showing = shot.expanded && shot.mode == Presentation::Mode::vocabulary, editor] {
        return ui::View(VocabularyView{[] {}, showing, library.get(), std::nullopt, [](std::optional<std::string>) {},
                                       [](const std::string&) {}, editor, "/home/you"});
    };
    // The pane's effects are made as the pane is first built: most islands never show it.
    models.screens.settings = [posed = shot, effects = std::make_shared<std::shared_ptr<const settings::SettingsEffects>>(), offscreen] {
        // The captures of this closure are const, so the effects live in a slot behind a shared
        // pointer. Filled on the first build and shared by copies of the closure, it gives later
        // builds the same effects, with the same defaults domain and whatever was written to it.
        if (!*effects) *effects = settingsEffectsOf(posed);
        return settingsPane(posed, *effects, false, offscreen);
    };
    models.askAI = savedCardAskAI(shot.askAIPose);
    IslandCallbacks callbacks;
    callbacks.onHover = [](bool) {};
    callbacks.onLibrary = [](bool) {};
    callbacks.onWantsTyping = [] {};
    IslandMenuActions menu{[] {}, [] {}, [] {}};
    View island = IslandView(std::move(models), std::move(callbacks), std::move(menu))
                      .environment(offscreenRender, offscreen)
                      .environment(askAISources, askAISourcesIn(shot.askAIPose));
    return island;
}

std::shared_ptr<const settings::SettingsEffects> settingsEffectsOf(const Shot& shot) {
    settings::SettingsEffects effects;
    effects.defaults = platform::UserDefaults::volatileDomain();
    effects.lastKnownMicrophone = [] { return Permissions::Access::granted; };
    effects.lastKnownScreenRecording = [] { return std::optional<bool>(true); };
    effects.setLoginItem = [](bool) { return std::optional<std::string>(); };
    effects.confirmHidingMenuBar = [] { return false; };
    effects.openMicrophoneSettings = [] {};
    effects.openScreenRecordingSettings = [] {};
    effects.openAccessibilitySettings = [] {};
    effects.accessibilityTrusted = [] { return true; };
    effects.promptingAllowed = [] { return false; };
    effects.promptForAccessibility = [] {};
    effects.startTour = [] {};
    // Read from the shot now; the closure keeps the answer, so it does not need the shot
    // afterwards.
    effects.updateFeedConfigured = [feed = shot.updateFeedConfigured()] { return feed; };
    effects.presentUpdates = [](std::shared_ptr<Session>) {};
    // The shot's update facts, which never change.
    effects.updates.step = [step = shot.posedInstallStep] { return step; };
    effects.updates.notice = [notice = shot.posedUpdateNotice] { return notice; };
    effects.updates.automaticallyChecks = [on = shot.posedUpdateChecksEnabled.value_or(false)] { return on; };
    // The same version as in the identity shots; there is no build number, and the build date is
    // empty.
    effects.shortVersion = [] { return std::optional<std::string>("0.4.2"); };
    effects.buildNumber = [] { return std::optional<std::string>(); };
    effects.buildDate = [] { return std::string(); };
    effects.home = [] { return std::filesystem::path("/home/you"); };
    effects.announce = [](const std::string&) {};
    // A harness never links the tool, whoever runs it.
    effects.installTool = [] { return program::CommandLineTool::Result(program::CommandLineTool::Installed{}); };
    // Posed settings come last: settingsEffectsIn receives the finished effects, and its result is
    // returned in their place.
    if (shot.posedSettings) return settingsEffectsIn(*shot.posedSettings, std::move(effects));
    return std::make_shared<const settings::SettingsEffects>(std::move(effects));
}

View settingsPane(const Shot& shot, std::shared_ptr<const settings::SettingsEffects> effects, bool fullLength, bool offscreen) {
    // The pane gets a null session when the shot has none; otherwise the session is wrapped in a
    // new SessionModel on each call.
    settings::SettingsView pane{shot.library, shot.session ? shell::settingsSession(std::make_shared<SessionModel>(shot.session)) : nullptr,
                                std::move(effects)};
    return View(pane)
        .environment(offscreenRender, offscreen)
        .environment(wholeLengthRender, fullLength)
        .environment(askAISources, askAISourcesIn(shot.askAIPose));
}

View settingsPane(const Shot& shot, bool fullLength, bool offscreen) {
    // Makes new effects on every call. posedIsland uses the other overload, because its pane may
    // be built several times over one set of effects.
    return settingsPane(shot, settingsEffectsOf(shot), fullLength, offscreen);
}

}  // namespace quillbay::harness
