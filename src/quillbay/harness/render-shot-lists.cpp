/*
 * Builds the lists of posed states that the render harness draws. Each panel shot starts as a
 * SessionPose from restingPose, changed where needed, and goes with a status document or library
 * pose through panelShot, which poses the models; its remaining flags are then set directly on the
 * Shot. shots() makes the shared documents once, hands them to the group functions and joins their
 * results. The smaller families are plain tables, some built anew on each call, others kept as
 * function-local statics and returned by reference.
 */
#include "quillbay/harness/render-shot-lists.hpp"

#include "quillbay/harness/render-fixtures.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/recording/model/session.hpp"

namespace quillbay::harness {

namespace {

using B = Backdrop;
const std::vector<Backdrop> fourBackdrops = {B::light, B::dark, B::ramp, B::display};

SessionPose idlePose() { return restingPose(Session::Phase::idle()); }

SessionPose recordingPose() {
    SessionPose pose = restingPose(Session::Phase::recording());
    pose.levels = speech();
    pose.elapsed = 74;
    return pose;
}

SessionPose savingPose() {
    SessionPose pose = restingPose(Session::Phase::saving());
    pose.levels = speech();
    pose.elapsed = 74;
    return pose;
}

// Shortens panelShot for this group, with light and dark as the backdrops when a call gives none.
// It uses the overload that wraps the document in a library pose.
Shot row(std::string name, bool hasDudid, bool expanded, const SessionPose& pose, const StatusDocument& document,
         std::vector<Backdrop> backdrops = {B::light, B::dark}) {
    return panelShot(std::move(name), hasDudid, expanded, pose, document, std::move(backdrops));
}

}  // namespace

// The poses of this file begin here and then change only the fields they are about, so a new value
// here shows in all of them. Fields not set below keep SessionPose's own defaults.
SessionPose restingPose(Session::Phase phase) {
    SessionPose pose;
    pose.phase = std::move(phase);
    pose.inputDevice = "Built-in Audio Analog Stereo";
    pose.hasSystemChannel = true;
    pose.captureScreen = false;
    pose.copiedTranscript = false;
    pose.modelsReady = true;
    return pose;
}

Session::Phase savedNotePhase(const std::string& noteID) {
    // The id fills both the folder and the file name: for "standup" the path is
    // ~/quill/notes/standup/standup.md. The tilde is stored as text and not expanded here.
    return Session::Phase::saved(noteID, "~/quill/notes/" + noteID + "/" + noteID + ".md");
}

Shot panelShot(std::string name, bool hasDudid, bool expanded, const SessionPose& pose, const StatusDocument& document,
               std::vector<Backdrop> backdrops) {
    // Everything but the document stays at LibraryPose's defaults. A caller that needs more of the
    // library posed uses the other overload, to which this one delegates.
    LibraryPose libraryPose;
    libraryPose.document = document;
    return panelShot(std::move(name), hasDudid, expanded, pose, std::move(libraryPose), std::move(backdrops));
}

Shot panelShot(std::string name, bool hasDudid, bool expanded, const SessionPose& pose, LibraryPose library,
               std::vector<Backdrop> backdrops) {
    // Only these fields are set, so the rest keep the defaults of Shot: the recorder tab, no hover
    // or focus, no glow, no stealth, and the first-run hint already seen. Callers change those on
    // the returned shot.
    Shot shot;
    shot.name = std::move(name);
    shot.hasDudid = hasDudid;
    shot.expanded = expanded;
    shot.session = posedSession(pose);
    shot.library = posedLibrary(std::move(library));
    shot.backdrops = std::move(backdrops);
    return shot;
}

std::vector<Shot> collapsedAndIdleShots(const StatusDocument& full, const StatusDocument& emptyStore) {
    std::vector<Shot> list;
    // Returns the stored shot so that a flag can be set in the same statement. The reference is
    // good only until the next add, because a growing vector may move its elements.
    auto add = [&list](Shot shot) -> Shot& { return list.emplace_back(std::move(shot)); };

    add(row("01-collapsed-notch-idle", true, false, idlePose(), full, fourBackdrops));
    add(row("01b-collapsed-notch-glow", true, false, idlePose(), full, fourBackdrops)).glowing = true;
    add(row("02-collapsed-notch-recording", true, false, recordingPose(), full, fourBackdrops));
    SessionPose long_ = recordingPose();
    long_.elapsed = 5999;
    add(row("02b-collapsed-notch-recording-long", true, false, long_, full));
    add(row("02c-collapsed-notch-recording-system-audio", true, false, recordingPose(), full, fourBackdrops));
    SessionPose micOnly = recordingPose();
    micOnly.hasSystemChannel = false;
    add(row("02d-collapsed-notch-recording-mic-only", true, false, micOnly, full, fourBackdrops));
    add(row("02g-collapsed-notch-recording-stealth", true, false, recordingPose(), full, fourBackdrops)).stealth = true;
    add(row("02h-collapsed-notch-saving", true, false, savingPose(), full, fourBackdrops));
    add(row("02i-collapsed-notch-saving-stealth", true, false, savingPose(), full)).stealth = true;
    add(row("03-collapsed-nonotch-idle", false, false, idlePose(), full, fourBackdrops));
    add(row("03b-collapsed-nonotch-glow", false, false, idlePose(), full, {B::light, B::dark, B::display})).glowing = true;
    add(row("04-collapsed-nonotch-recording", false, false, recordingPose(), full));
    add(row("04e-collapsed-nonotch-saving", false, false, savingPose(), full));
    add(row("04d-collapsed-nonotch-recording-stealth", false, false, recordingPose(), full)).stealth = true;
    // glows() honours this flag only for a collapsed shot that is recording without stealth. The
    // shot after it is the same pose with the flag left at false, so the pair differs by the halo
    // alone.
    add(row("02e-collapsed-notch-recording-glow", true, false, recordingPose(), full, fourBackdrops)).glowWhileRecording = true;
    add(row("02f-collapsed-notch-recording-glow-off", true, false, recordingPose(), full, fourBackdrops));
    add(row("04b-collapsed-nonotch-recording-glow", false, false, recordingPose(), full, {B::light, B::dark, B::display}))
        .glowWhileRecording = true;
    add(row("04c-collapsed-nonotch-recording-glow-off", false, false, recordingPose(), full));

    add(row("05-idle", true, true, idlePose(), full, fourBackdrops));
    SessionPose preparing = idlePose();
    preparing.modelsReady = false;
    add(row("05f-idle-preparing-models", true, true, preparing, full, {B::dark}));
    add(row("05b-idle-hovered", true, true, idlePose(), full, {B::light, B::dark, B::display})).hovered = true;
    SessionPose screen = idlePose();
    screen.captureScreen = true;
    add(row("05c-idle-record-screen", true, true, screen, full)).posedScreenRecordingGranted = true;
    add(row("05e-idle-record-screen-off", true, true, idlePose(), full)).posedScreenRecordingGranted = true;
    // The flag is read twice: bodyRect uses it to make room for the hint's row, and posedIsland
    // writes it to the defaults given to the island.
    add(row("05d-idle-first-run-hint", true, true, idlePose(), full)).posedFirstRunHintSeen = false;
    Shot& focus = add(row("05f-idle-keyboard-focus", true, true, idlePose(), full));
    focus.heroFocused = true;
    focus.posedScreenRecordingGranted = true;
    add(row("06-idle-nonotch", false, true, idlePose(), full, fourBackdrops));
    const StatusDocument blocked = document(std::nullopt, {unreadableNotes()}, 258, 4, true, "missing");
    add(row("07-idle-blocked", true, true, idlePose(), blocked));
    add(row("08-idle-empty-store", true, true, idlePose(), emptyStore));
    return list;
}

std::vector<Shot> shots() {
    const StatusDocument full = fullDocument();
    const StatusDocument emptyStore = document(std::vector<platform::JsonValue>{}, {}, 0, 0, true, "missing");
    const StatusDocument missingStore = document(std::vector<platform::JsonValue>{}, {}, 0, 0, false, "missing");
    // The groups in render order, which is not the order of their names.
    std::vector<Shot> list = collapsedAndIdleShots(full, emptyStore);
    // All seven groups are built, left to right, before the first is appended. An initializer_list
    // gives only const elements, so each group is copied into the loop variable before its shots
    // are moved out. Such a copy of a Shot shares its session and library through the shared
    // pointers; no new models are made.
    for (std::vector<Shot> group : {recorderStageShots(full), libraryShotsA(full, emptyStore, missingStore), settingsShots(full),
                                    vocabularyShots(full), noticeShots(full), libraryShotsB(full), askAIShots(full)})
        for (Shot& shot : group) list.push_back(std::move(shot));
    return list;
}

std::vector<OnboardingShot> onboardingShots() {
    using S = OnboardingStep;
    using A = Permissions::Access;
    using P = OnboardingView::ScreenRecordingPreview;
    using platform::ui::ColorScheme;
    // Designated initialisers must follow the order in which OnboardingShot declares its fields,
    // and an omitted field takes the default given there. The screen recording rows combine two
    // values: denied and waiting are both askedNotGranted and are told apart by
    // awaitingScreenRecording, while confirmed is granted with that flag still true.
    std::vector<OnboardingShot> list = {
        {.name = "onboarding-welcome", .step = S::welcome},
        {.name = "onboarding-welcome-no-notch", .step = S::welcome, .hasDudid = false},
        {.name = "onboarding-microphone", .step = S::microphone, .posedMicrophoneStatus = A::notDetermined},
        {.name = "onboarding-microphone-granted", .step = S::microphone, .posedMicrophoneStatus = A::granted},
        {.name = "onboarding-microphone-denied", .step = S::microphone, .posedMicrophoneStatus = A::denied},
        {.name = "onboarding-screenRecording", .step = S::screenRecording, .posedScreenRecording = P::notAsked},
        {.name = "onboarding-screenRecording-granted", .step = S::screenRecording, .posedScreenRecording = P::granted},
        {.name = "onboarding-screenRecording-denied", .step = S::screenRecording, .posedScreenRecording = P::askedNotGranted},
        {.name = "onboarding-screenRecording-waiting-dark", .step = S::screenRecording,
         .posedScreenRecording = P::askedNotGranted, .awaitingScreenRecording = true, .colorScheme = ColorScheme::dark},
        {.name = "onboarding-screenRecording-waiting-light", .step = S::screenRecording,
         .posedScreenRecording = P::askedNotGranted, .awaitingScreenRecording = true, .colorScheme = ColorScheme::light},
        {.name = "onboarding-screenRecording-confirmed-dark", .step = S::screenRecording, .posedScreenRecording = P::granted,
         .awaitingScreenRecording = true, .colorScheme = ColorScheme::dark},
        {.name = "onboarding-screenRecording-confirmed-light", .step = S::screenRecording, .posedScreenRecording = P::granted,
         .awaitingScreenRecording = true, .colorScheme = ColorScheme::light},
        {.name = "onboarding-dictation", .step = S::dictation, .posedAccessibilityGranted = false},
        {.name = "onboarding-dictation-granted", .step = S::dictation, .posedAccessibilityGranted = true},
        {.name = "onboarding-preferences", .step = S::preferences},
        {.name = "onboarding-preferences-login-failed", .step = S::preferences, .posedLoginFailure = true},
        {.name = "onboarding-handOff", .step = S::handOff},
        {.name = "onboarding-handOff-no-notch", .step = S::handOff, .hasDudid = false},
    };
    return list;
}

std::vector<LogoTileShot> logoTileShots() {
    using A = LogoTile::Appearance;
    // The columns are name, side in points, pixels per point, appearance and margin. Side times
    // scale gives the tile's pixels: 72 at 2 is 144, and 128 at 2 is the 256 in the last name.
    return {
        {"tile-dark-72@1x", 72, 1, A::dark, 16}, {"tile-dark-72@2x", 72, 2, A::dark, 16},
        {"tile-dark-64@1x", 64, 1, A::dark, 16}, {"tile-dark-64@2x", 64, 2, A::dark, 16},
        {"tile-light-256px", 128, 2, A::light, 0},
    };
}

const std::vector<IdentityShot>& identityShots() {
    using V = AppIdentityPose::Version;
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and callers share one list. In the inner braces the two flags are linkHovered and then
    // linkFocused.
    static const std::vector<IdentityShot> list = {
        {"identity-all-set", 0, {V::bundledAs("0.4.2"), false, false}},
        {"identity-to-fix", 2, {V::bundledAs("0.4.2"), false, false}},
        {"identity-link-hover", 0, {V::bundledAs("0.4.2"), true, false}},
        {"identity-link-focus", 0, {V::bundledAs("0.4.2"), false, true}},
        {"identity-no-bundle", 0, {V::unbundled(), false, false}},
    };
    return list;
}

const std::vector<MenuBarIconShot>& menuBarIconShots() {
    static const std::vector<MenuBarIconShot> list = {
        {"idle", LogoMark::State::idle}, {"recording", LogoMark::State::recording}, {"saving", LogoMark::State::saving}};
    return list;
}

}  // namespace quillbay::harness
