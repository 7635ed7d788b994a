#pragma once
// The tray item's menu as plain data: its thirteen entries with titles, enabled and checked
// states and help, from the recording's phase, its record gate and the switches; which mark
// the icon shows; and what the record entry does when chosen.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/alert.hpp"

#include "quillbay/panel/model/panel-decisions.hpp"
#include "quillbay/panel/model/panel-hold.hpp"
#include "quillbay/recording/model/record-gate.hpp"

namespace quillbay::shell {

enum class TrayCommand {
    toggleRecording,
    openLibrary,
    openSettings,
    openWelcomeTour,
    checkForUpdates,
    toggleLoginItem,
    toggleGlowWhileRecording,
    toggleDudidVisibility,
    toggleStealthMode,
    showAbout,
    quit,
};

struct TrayState {
    PanelHold::Phase phase = PanelHold::Phase::idle;
    std::optional<RecordGate> recordGate;  // none: a recording may start
    bool loginItemEnabled = false;
    bool glowWhileRecording = false;
    bool dudidVisible = true;
    bool stealthMode = false;
    // The screens behind these entries are part of this build.
    bool libraryBuilt = false;
    bool settingsBuilt = false;
    bool welcomeTourBuilt = false;
    bool updatesBuilt = false;

    bool operator==(const TrayState&) const = default;
};

struct TrayEntry {
    std::string id;  // "tray.<name>"
    std::optional<TrayCommand> command;  // none for a separator
    std::string title;
    bool enabled = true;
    std::optional<bool> checked;  // for the four switches
    std::string toolTip;
    std::string shortcut;  // "Ctrl+Q" for quitting

    bool operator==(const TrayEntry&) const = default;
};

std::string recordTitle(PanelHold::Phase phase, const std::optional<RecordGate>& gate);
// The entries in menu order, separators included.
std::vector<TrayEntry> trayMenu(const TrayState& state);
// The icon's mark.
MenuBarMark trayMark(PanelHold::Phase phase, bool stealthMode);
// Whether the tray item shows at all.
bool trayItemVisible(bool menuBarPreference, bool dudidVisible);

// What About Quillbay tells: the version with the commit it was built from, the licence it
// is distributed under and the folder the notes are kept in.
struct AboutFacts {
    std::string version;
    std::string licence;
    std::filesystem::path store;

    // This build's version and licence (the build setting QUILLBAY_LICENSE), and the store
    // the library reads.
    static AboutFacts ofThisBuild();
};
platform::ui::Alert aboutAlert(const AboutFacts& facts);

enum class RecordAction { start, stop, nothing };
// What choosing the record entry does.
RecordAction recordAction(PanelHold::Phase phase, const std::optional<RecordGate>& gate);

}  // namespace quillbay::shell
