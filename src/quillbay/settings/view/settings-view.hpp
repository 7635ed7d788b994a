#pragma once
// The settings pane of the notch panel's settings tab: the identity header with its count
// of things to fix, the store's blockers, then Recording, Dictation, Use with AI, General
// (with the updates card) and Storage, and the uninstall line. It only writes preferences
// (the defaults keys and the login item); the panel, the tray item and dictation follow the
// keys themselves.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/program/command-line-tool.hpp"
#include "quillbay/settings/model/settings-rules.hpp"
#include "updates/update-install-step.hpp"
#include "updates/update-notice.hpp"

namespace platform {
class MainQueue;
class Scheduler;
class UserDefaults;
}  // namespace platform

namespace platform::ui {
class Pasteboard;
}

namespace quillbay {

class Library;
class Session;
class SystemFacts;

namespace settings {

// Everything the pane reaches for; live() is the running application's, less what the shell
// wires to other areas (startTour).
// The updates card's sources, read when it is drawn, and what it does to them; each none:
// nothing under way, nothing on offer, automatic checks off and nothing to switch.
struct SettingsUpdates {
    std::function<updates::UpdateInstallStep()> step;
    std::function<updates::UpdateNotice::Notice()> notice;
    std::function<bool()> automaticallyChecks;
    std::function<void(bool)> setAutomaticallyChecks;
    std::function<void()> install;
    // What changes the answers; the card is redrawn when they notify.
    std::vector<platform::ui::ObservableObject*> follows;
};

struct SettingsEffects {
    std::shared_ptr<platform::UserDefaults> defaults;
    SystemFacts* facts = nullptr;  // none: no fact read yet
    // The recording side's last-known permission values.
    std::function<Access()> lastKnownMicrophone;
    std::function<std::optional<bool>()> lastKnownScreenRecording;

    // Registers or unregisters the login item; what the system said when it refused.
    std::function<std::optional<std::string>(bool on)> setLoginItem;
    // Asks once before the menu-bar item is hidden; true for "Hide It".
    std::function<bool()> confirmHidingMenuBar;

    std::function<void()> openMicrophoneSettings;
    std::function<void()> openScreenRecordingSettings;
    std::function<void()> openAccessibilitySettings;
    std::function<bool()> accessibilityTrusted;
    std::function<bool()> promptingAllowed;
    std::function<void()> promptForAccessibility;

    std::function<void()> startTour;  // the walk-through from its start; the shell gives it
    std::function<bool()> updateFeedConfigured;
    SettingsUpdates updates;
    std::function<void(std::shared_ptr<Session>)> presentUpdates;

    std::function<std::optional<std::string>()> shortVersion;
    std::function<std::optional<std::string>()> buildNumber;
    std::function<std::string()> buildDate;

    program::CommandLineTool tool;
    std::function<program::CommandLineTool::Result()> installTool;  // none: the tool's own install
    // Checks which models are on disk and calls done on the main thread; none: the library's check.
    std::function<void(const std::function<void()>& done)> checkModels;
    std::function<std::filesystem::path()> home;  // shown as "~" at the start of the notes path
    std::function<std::filesystem::path()> defaultStoreRoot;  // until the status is loaded
    std::shared_ptr<platform::ui::Pasteboard> pasteboard;
    std::function<void(const std::string&)> announce;
    platform::MainQueue* queue = nullptr;  // the shared one when none
    std::shared_ptr<platform::Scheduler> scheduler;  // the copied badge's clock; the shared one when none

    // The system's and this build's; the update feed, the updates card's sources and the
    // Updates window are the shell's to give, with the process's updater.
    static SettingsEffects live();
};

// The recording session as the pane reads it: the microphone it records from, and the
// session the Updates window is handed.
struct SettingsSession {
    std::shared_ptr<platform::ui::ObservableObject> changes;  // redraws the microphone's card
    std::function<std::string()> inputDeviceName;
    std::shared_ptr<Session> session;
};

struct SettingsView {
    std::shared_ptr<Library> library;
    std::shared_ptr<const SettingsSession> session;  // none: "the microphone", and no window to hand it to
    std::shared_ptr<const SettingsEffects> effects;

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const SettingsView&) const = default;

    // Seconds the copied badge replaces "Copy path".
    static constexpr double pathCopiedSeconds = 2.0;
};

// The microphone card's device name: its first character upper-cased.
std::string inputName(const std::string& deviceName);
// The menu-bar switch's subtitle.
std::string menuBarSubtitle(bool notchShown, bool menuBarShown);
// "Up to date — you're running 1.2." or "Up to date." without a version.
std::string upToDateLine(const std::optional<std::string>& shortVersion);

}  // namespace settings
}  // namespace quillbay
