#include "quillbay/program/permissions.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/capture/screen-grabber.hpp"
#include "platform/capture/sound-server.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/desktop/desktop-entries.hpp"
#include "platform/folders/folders.hpp"
#include "platform/process/child-process.hpp"
#include "platform/ui/screens.hpp"
#include "platform/unicode/unicode.hpp"
#include "quillbay/program/program-texts.hpp"
#include "quillbay/program/trace.hpp"

namespace quillbay {

namespace Permissions {
namespace {

using ScreenRecordingRecovery::Action;

// The desktops' sound settings, in the order they are looked for: GNOME's, KDE's, then the
// PulseAudio mixer that any desktop may have.
const std::vector<std::string> soundSettingsEntries = {"gnome-sound-panel", "kcm_pulseaudio", "pavucontrol"};

// The sound settings as a user finds them: the desktop's own by its settings app and page.
std::string soundSettingsTitle(const std::string& id, const std::string& name) {
    if (id == "gnome-sound-panel") return "GNOME Settings \u2192 Sound";
    if (id == "kcm_pulseaudio") return "KDE's Audio settings";
    if (id == "pavucontrol") return "Volume Control (pavucontrol)";
    return name.empty() ? id : name;
}

constexpr std::string_view paneBase = "x-apple.systempreferences:com.apple.preference.security?";
constexpr const char* screenRecordingPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
constexpr const char* accessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

struct State {
    std::mutex lock;
    std::optional<Effects> effects;  // the live ones, made on first use
    Access lastKnownMicrophone = Access::notDetermined;
    Access lastKnownSpeech = Access::notDetermined;
    std::optional<bool> lastKnownScreenRecording;
    bool screenRecordingJustPrompted = false;
    std::optional<CodeSigning> codeSigning;
    bool requestActive = false;  // a screen-recording request is in flight
};

State& state() {
    static State shared;
    return shared;
}

// A copy, so that no effect runs under the lock.
Effects effects() {
    std::lock_guard guard(state().lock);
    if (!state().effects) state().effects = Effects::live();
    return *state().effects;
}

void writeStandardError(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void noteScreenRecordingGrantIfHeld() {
    const Effects live = effects();
    const bool held = live.screenRecordingHeld();
    setLastKnownScreenRecording(held);
    const auto& identity = codeSigning().identity;
    if (!held || !identity) return;
    if (live.defaults->string(grantIdentityKey) == *identity) return;
    live.defaults->setString(grantIdentityKey, *identity);
}

void openScreenRecordingPane() {
    effects().openURL(screenRecordingPane);
}

void requestScreenRecordingAccess(std::optional<std::vector<std::string>> resetting) {
    {
        std::lock_guard guard(state().lock);
        if (state().requestActive) return;
        state().requestActive = true;
    }
    const Effects live = effects();
    live.defaults->setBool(askedKey, true);
    live.defaults->setBool(lastGrantedKey, false);
    setScreenRecordingJustPrompted();
    std::thread([live, resetting = std::move(resetting)] {
        const bool resetFailed = resetting && !runTCCUtil(*resetting);
        const auto asked = std::chrono::steady_clock::now();
        const bool granted = live.askForScreenRecording();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
        live.mainQueue->post([live, granted, resetFailed, elapsed] {
            {
                std::lock_guard guard(state().lock);
                state().requestActive = false;
            }
            if (granted) return live.relaunch();
            if (ScreenRecordingRecovery::opensPaneAfterRequest(granted, resetFailed, elapsed))
                live.openURL(screenRecordingPane);
        });
    }).detach();
}

std::optional<std::vector<std::string>> resetArguments() {
    return TCCReset::arguments(TCCService::screenCapture, effects().bundleIdentifier());
}

}  // namespace

Access microphoneAccess(platform::SoundServer& server) {
    switch (server.connect()) {
    case platform::SoundServerConnection::connected: return Access::granted;
    case platform::SoundServerConnection::refused: return Access::denied;
    case platform::SoundServerConnection::unavailable: return Access::notDetermined;
    }
    return Access::notDetermined;
}

Effects Effects::live() {
    Effects live;
    live.microphone = [] { return microphoneAccess(*platform::SoundServer::shared()); };
    live.speech = [] { return Access::granted; };
    // At start-up on the application's own X connection, which the step needs no other for.
    live.screenRecordingHeld = [] { return platform::ui::screenPixelsReadable(); };
    live.askForMicrophone = [] {};  // nothing to ask: the server's answer stands
    live.askForScreenRecording = [] { return platform::x11ScreenIsReadable(); };
    live.openURL = [](const std::string&) {};  // there are no settings panes
    live.openSoundSettings = [] {
        if (auto entry = platform::firstApplicationEntry(soundSettingsEntries, platform::dataFolders())) {
            platform::launchDesktopEntry(entry->file, {}, [](const std::string& why) {
                program::Trace::log([why] { return "the sound settings were not opened: " + why; });
            });
            return;
        }
        program::Trace::log([] { return std::string("no sound settings to open: none of gnome-sound-panel, kcm_pulseaudio, pavucontrol is installed"); });
    };
    live.soundSettingsName = []() -> std::optional<std::string> {
        const auto entry = platform::firstApplicationEntry(soundSettingsEntries, platform::dataFolders());
        if (!entry) return std::nullopt;
        return soundSettingsTitle(entry->id, entry->name);
    };
    live.bundleIdentifier = [] { return std::optional<std::string>(); };
    live.codeSigning = [] { return CodeSigning{}; };
    live.relaunch = [] {};
    live.environment = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    live.defaults = platform::UserDefaults::standard();
    live.mainQueue = &platform::MainQueue::shared();
    return live;
}

void useEffects(std::optional<Effects> replacement) {
    std::lock_guard guard(state().lock);
    State& s = state();
    s.effects = std::move(replacement);
    s.lastKnownMicrophone = Access::notDetermined;
    s.lastKnownSpeech = Access::notDetermined;
    s.lastKnownScreenRecording.reset();
    s.screenRecordingJustPrompted = false;
    s.codeSigning.reset();
    s.requestActive = false;
}

std::string_view rawValue(Access access) {
    switch (access) {
    case Access::notDetermined: return "not-determined";
    case Access::granted: return "granted";
    case Access::denied: return "denied";
    case Access::restricted: return "restricted";
    }
    return "not-determined";
}

Access lastKnownMicrophone() {
    std::lock_guard guard(state().lock);
    return state().lastKnownMicrophone;
}

Access lastKnownSpeech() {
    std::lock_guard guard(state().lock);
    return state().lastKnownSpeech;
}

std::optional<bool> lastKnownScreenRecording() {
    std::lock_guard guard(state().lock);
    return state().lastKnownScreenRecording;
}

void setLastKnownScreenRecording(bool held) {
    std::lock_guard guard(state().lock);
    state().lastKnownScreenRecording = held;
}

bool screenRecordingJustPrompted() {
    std::lock_guard guard(state().lock);
    return state().screenRecordingJustPrompted;
}

void setScreenRecordingJustPrompted() {
    std::lock_guard guard(state().lock);
    state().screenRecordingJustPrompted = true;
}

const CodeSigning& codeSigning() {
    const Effects live = effects();
    std::lock_guard guard(state().lock);
    if (!state().codeSigning) state().codeSigning = live.codeSigning();
    return *state().codeSigning;
}

KnownStates refreshLastKnown() {
    const Effects live = effects();
    const KnownStates known{live.microphone(), live.speech()};
    {
        std::lock_guard guard(state().lock);
        state().lastKnownMicrophone = known.microphone;
        state().lastKnownSpeech = known.speech;
    }
    noteScreenRecordingGrantIfHeld();
    return known;
}

Access requestMicrophone() {
    const Effects live = effects();
    if (live.microphone() == Access::notDetermined && promptingAllowed()) live.askForMicrophone();
    return live.microphone();
}

bool screenRecordingHeld() { return effects().screenRecordingHeld(); }

bool askForScreenRecording() { return effects().askForScreenRecording(); }

bool promptingAllowed() {
    return effects().environment("QUILLBAY_NO_PROMPT") != "1";
}

std::optional<std::string> remedy(PermissionKind kind, Access status) {
    if (status != Access::denied && status != Access::restricted) return std::nullopt;
    // Speech recognition asks for no grant here: only the microphone has a remedy.
    if (kind != PermissionKind::microphone) return std::nullopt;
    return program::texts::microphoneRemedy(effects().soundSettingsName ? effects().soundSettingsName() : std::nullopt);
}

void openSettings(PermissionKind kind) {
    // The microphone is the sound server's: its settings are the desktop's sound settings.
    if (kind == PermissionKind::microphone && effects().openSoundSettings) {
        effects().openSoundSettings();
        return;
    }
    const std::string_view anchor = kind == PermissionKind::microphone ? "Privacy_Microphone" : "Privacy_SpeechRecognition";
    effects().openURL(std::string(paneBase) + std::string(anchor));
}

void openAccessibilitySettings() {
    effects().openURL(accessibilityPane);
}

Action screenRecordingRecoveryAction() {
    if (!promptingAllowed()) return Action::openSettings;
    if (!resetArguments()) return Action::openSettings;
    const Effects live = effects();
    const CodeSigning& signing = codeSigning();
    return ScreenRecordingRecovery::action(
        live.screenRecordingHeld(), live.defaults->boolean(askedKey).value_or(false), screenRecordingJustPrompted(),
        signing.kind, live.defaults->string(grantIdentityKey), signing.identity);
}

void openScreenRecordingSettings() {
    {
        std::lock_guard guard(state().lock);
        if (state().requestActive) return;
    }
    auto arguments = resetArguments();
    switch (screenRecordingRecoveryAction()) {
    case Action::ask: return requestScreenRecordingAccess(std::nullopt);
    case Action::openSettings: return openScreenRecordingPane();
    case Action::resetAndAsk:
        if (arguments) return requestScreenRecordingAccess(std::move(arguments));
        return openScreenRecordingPane();
    }
}

bool runTCCUtil(const std::vector<std::string>& arguments, const std::filesystem::path& executable) {
    platform::CollectedRun run;
    try {
        run = platform::runCollectingStandardError(executable, arguments);
    } catch (const std::system_error& error) {
        writeStandardError("could not run " + executable.string() + ": " + error.code().message() + "\n");
        return false;
    }
    if (run.status == 0) return true;
    std::string line = executable.string();
    for (const std::string& argument : arguments) line += " " + argument;
    line += " exited " + std::to_string(run.status) + ": " +
            platform::fromScalars(platform::toScalars(run.standardError)) + "\n";
    writeStandardError(line);
    return false;
}

}  // namespace Permissions

}  // namespace quillbay
