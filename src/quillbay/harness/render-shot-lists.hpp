#pragma once
// The lists of posed states the render run draws, in render order: the panel shots (each
// with a session and a library posed for it alone) and the small families of the
// walk-through window, the logo tile, the identity header and the menu-bar icon (the glow
// row's two are GlowRowShot::shots, beside the row).

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/environment.hpp"
#include "quillbay/design/app-identity-header.hpp"
#include "quillbay/design/logo-mark.hpp"
#include "quillbay/design/logo-tile.hpp"
#include "quillbay/harness/posed-library.hpp"
#include "quillbay/harness/posed-session.hpp"
#include "quillbay/harness/render-shot.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/onboarding/model/onboarding-step.hpp"
#include "quillbay/onboarding/view/onboarding-view.hpp"
#include "quillbay/program/permissions.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/store/status-document.hpp"
#include "tarnwick/voices/voice-groups.hpp"
#include "tarnwick/voices/voice-recognition.hpp"

namespace quillbay::harness {

// The recorder at rest: no transcript, names, warnings or remedy; the device "Built-in Audio
// Analog Stereo", both channels, models ready.
SessionPose restingPose(Session::Phase phase);
// Saved as the note of this id, the card showing its path in the store's layout
// (~/quill/notes/<id>/<id>.md).
Session::Phase savedNotePhase(const std::string& noteID);
// A panel shot with a session of the pose and a library of the document (or pose) of its own.
Shot panelShot(std::string name, bool hasDudid, bool expanded, const SessionPose& pose, const StatusDocument& document,
               std::vector<Backdrop> backdrops = {Backdrop::light, Backdrop::dark});
Shot panelShot(std::string name, bool hasDudid, bool expanded, const SessionPose& pose, LibraryPose library,
               std::vector<Backdrop> backdrops = {Backdrop::light, Backdrop::dark});

// Every panel shot, new models on every call. Throws FixtureError when a posed status
// document does not decode.
std::vector<Shot> shots();
// The collapsed and idle panel: the list's first group.
std::vector<Shot> collapsedAndIdleShots(const StatusDocument& full, const StatusDocument& emptyStore);
// The open recorder: asking, recording, live speakers, warnings, saving, saved and failed.
std::vector<Shot> recorderStageShots(const StatusDocument& full);
// The Personalize tab: the vocabulary editor in six poses, then the people section in nine.
std::vector<Shot> vocabularyShots(const StatusDocument& full);
// The sample vocabulary files: the template, then seven plain words; or eleven terms, eight
// of them with the spellings they are misheard as.
const std::string& wordsMarkdown();
const std::string& replacementsMarkdown();
// The two people of the people section, and the five voices nobody has named yet.
std::vector<tarnwick::PersonSummary> samplePeople();
std::vector<tarnwick::UnknownVoice> sampleUnknownVoices();
// The idle panel's update notices.
std::vector<Shot> noticeShots(const StatusDocument& full);
// The library tab: the notes list and its store states, note details, toasts ...
std::vector<Shot> libraryShotsA(const StatusDocument& full, const StatusDocument& emptyStore, const StatusDocument& missingStore);
// ... then blockers, damaged notes, the inbox, Voice Memos access and the action log.
std::vector<Shot> libraryShotsB(const StatusDocument& full);
// The settings tab: blockers, the notch switch, the update card, models, the login item,
// the command-line tool, permissions; and the recorder without screen recording.
std::vector<Shot> settingsShots(const StatusDocument& full);
// The Ask-AI controls: the saved card's pill, the library's AI folder marks, hand-off
// toasts and note detail, and the settings' Use-with-AI section; the list's last group.
std::vector<Shot> askAIShots(const StatusDocument& full);

struct OnboardingShot {
    std::string name = {};
    OnboardingStep step = OnboardingStep::welcome;
    bool hasDudid = true;
    std::optional<Permissions::Access> posedMicrophoneStatus = {};
    std::optional<OnboardingView::ScreenRecordingPreview> posedScreenRecording = {};
    bool posedLoginFailure = false;
    std::optional<bool> posedAccessibilityGranted = {};
    bool awaitingScreenRecording = false;
    std::optional<platform::ui::ColorScheme> colorScheme = {};  // none: the default
};
std::vector<OnboardingShot> onboardingShots();

struct LogoTileShot {
    std::string name;
    double side = 0;   // points
    double scale = 1;  // pixels per point
    LogoTile::Appearance appearance = LogoTile::Appearance::dark;
    double margin = 0;  // above zero: on black and opaque; zero: transparent
};
std::vector<LogoTileShot> logoTileShots();

// The identity header as a render shows it: the version it names and where the input rests.
struct AppIdentityPose {
    using Version = AppIdentityHeader::Version;
    Version version;
    bool linkHovered = false;
    bool linkFocused = false;
    bool operator==(const AppIdentityPose&) const = default;
};

struct IdentityShot {
    std::string name;
    int toFix = 0;
    AppIdentityPose pose;
};
const std::vector<IdentityShot>& identityShots();

struct MenuBarIconShot {
    std::string name;
    LogoMark::State state = LogoMark::State::idle;
};
const std::vector<MenuBarIconShot>& menuBarIconShots();

}  // namespace quillbay::harness
