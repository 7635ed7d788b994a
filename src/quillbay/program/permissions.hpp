#pragma once
// The privacy permissions that recording, dictation and the walk-through depend on, as
// Linux answers them: the microphone is granted when the sound server accepts this user's
// connection, denied when it refuses access, not determined when no server answers; speech
// recognition needs no grant; screen recording is held when the X display opens and its
// root window can be read. Nothing here prompts, and there are no settings panes to open.
// The program is unsigned and has no bundle identifier, so the recovery rules never reset a
// grant or relaunch.
// The known states are process-wide and used from the main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture/sound-server.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/defaults-store.hpp"
#include "quillbay/program/screen-recording-recovery.hpp"

namespace quillbay::Permissions {

enum class Access { notDetermined, granted, denied, restricted };
std::string_view rawValue(Access access);

enum class PermissionKind { microphone, speech };

struct CodeSigning {
    CodeSigningKind kind = CodeSigningKind::unsigned_;
    std::optional<std::string> identity;  // under which a screen-recording grant was seen
};

inline constexpr std::string_view askedKey = "com.tarnwick.dudid.screenRecordingAsked";
inline constexpr std::string_view lastGrantedKey = "com.tarnwick.dudid.screenRecordingLastGranted";
inline constexpr std::string_view grantIdentityKey = "com.tarnwick.dudid.screenRecordingGrantIdentity";

// What the permissions read and do on this system; tests pass their own.
struct Effects {
    std::function<Access()> microphone;
    std::function<Access()> speech;
    std::function<bool()> screenRecordingHeld;  // checked without prompting
    std::function<void()> askForMicrophone;  // blocks until answered
    std::function<bool()> askForScreenRecording;  // blocks until answered; whether access is held
    std::function<void(const std::string& url)> openURL;
    // Opens the desktop's sound settings, where the microphone is chosen and unmuted.
    std::function<void()> openSoundSettings;
    // What the remedy of a refused microphone names as the sound settings; none when no
    // sound settings app is installed.
    std::function<std::optional<std::string>()> soundSettingsName;
    std::function<std::optional<std::string>()> bundleIdentifier;
    std::function<CodeSigning()> codeSigning;
    std::function<void()> relaunch;  // quits so that a new grant takes effect
    std::function<std::optional<std::string>(const char* name)> environment;
    std::shared_ptr<platform::DefaultsStore> defaults;  // where the asking and a held grant are noted
    platform::MainQueue* mainQueue = nullptr;

    static Effects live();
};

// Whether the sound server lets this user in.
Access microphoneAccess(platform::SoundServer& server);

// Replaces the effects (none: the live ones, made on next use) and forgets every known
// state; for tests.
void useEffects(std::optional<Effects> effects);

struct KnownStates {
    Access microphone = Access::notDetermined;
    Access speech = Access::notDetermined;
};

Access lastKnownMicrophone();
Access lastKnownSpeech();
std::optional<bool> lastKnownScreenRecording();
void setLastKnownScreenRecording(bool held);
bool screenRecordingJustPrompted();
void setScreenRecordingJustPrompted();
const CodeSigning& codeSigning();

// Reads both states without prompting, keeps them, and notes a held screen-recording grant
// in the effects' defaults.
KnownStates refreshLastKnown();
// Asks when not determined and prompting is allowed; the state afterwards. Blocks.
Access requestMicrophone();
// Whether the screen can be captured now; never prompts.
bool screenRecordingHeld();
// Asks for screen-recording access and returns whether it is held afterwards. Blocks: call
// it off the main thread.
bool askForScreenRecording();
// False when QUILLBAY_NO_PROMPT is exactly "1".
bool promptingAllowed();
std::optional<std::string> remedy(PermissionKind kind, Access status);
void openSettings(PermissionKind kind);
void openAccessibilitySettings();
// Asks, resets a stale grant and asks, or opens the Screen Recording pane.
void openScreenRecordingSettings();
ScreenRecordingRecovery::Action screenRecordingRecoveryAction();

// Runs the privacy database's reset tool with the arguments, its standard error
// captured. True when it ran and exited with status 0; otherwise one line on this
// process's standard error says why. Blocks until the tool exits.
bool runTCCUtil(const std::vector<std::string>& arguments,
                const std::filesystem::path& executable = std::filesystem::path(TCCReset::executable));

}  // namespace quillbay::Permissions
