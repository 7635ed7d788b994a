/*
 * Decides what the tray shows and what its record entry does, as functions from plain values to
 * plain values that touch no tray, session or stored setting. trayMenu() has small helpers make
 * each entry and then layer ticks, help or a disabled state onto it. recordTitle(), trayMenu() and
 * recordAction() each judge the same phase and gate, so a change to one has to be matched in the
 * others.
 */
#include "quillbay/shell/menu-bar-model.hpp"

#include "quillbay/shell/shell-texts.hpp"

namespace quillbay::shell {

namespace {

using Phase = PanelHold::Phase;

TrayEntry entry(std::string id, TrayCommand command, std::string_view title) {
    TrayEntry made;
    made.id = "tray." + std::move(id);
    made.command = command;
    made.title = std::string(title);
    return made;
}

// Leaving the command empty is what makes this a separator; MenuBarItem::refresh() turns such an
// entry into a divider.
TrayEntry separator(std::string id) {
    TrayEntry made;
    made.id = "tray." + std::move(id);
    return made;
}

// Off is stored as false, not as an empty value, so a switch that is off still differs from an
// entry that has no tick at all.
TrayEntry checked(TrayEntry made, bool on, std::string_view help = {}) {
    made.checked = on;
    made.toolTip = std::string(help);
    return made;
}

// An entry whose screen is not part of this build stays disabled and says so.
TrayEntry builtOrNot(TrayEntry made, bool built) {
    if (!built) {
        made.enabled = false;
        made.toolTip = std::string(texts::notBuiltYet);
    }
    return made;
}

}  // namespace

std::string recordTitle(Phase phase, const std::optional<RecordGate>& gate) {
    // The phase comes before the gate: a gate that appears during a recording must not replace the
    // title that offers to stop it.
    if (phase == Phase::recording) return std::string(texts::stopRecording);
    if (phase == Phase::saving) return std::string(texts::saving);
    if (!gate) return std::string(texts::startRecording);
    return gate->title();
}

std::vector<TrayEntry> trayMenu(const TrayState& state) {
    TrayEntry record = entry("record", TrayCommand::toggleRecording, recordTitle(state.phase, state.recordGate));
    // A gate blocks starting but not stopping: with a gate set, the entry is disabled when idle
    // and enabled while recording.
    record.enabled = !state.recordGate || state.phase == Phase::recording;
    if (state.recordGate && state.recordGate->kind() == RecordGate::Kind::modelsLoading) record.toolTip = state.recordGate->detail();

    TrayEntry quit = entry("quit", TrayCommand::quit, texts::quit);
    quit.shortcut = "Ctrl+Q";

    // The order here is the order in the menu, as refresh() walks the list from front to back.
    return {
        record,
        builtOrNot(entry("library", TrayCommand::openLibrary, texts::library), state.libraryBuilt),
        builtOrNot(entry("settings", TrayCommand::openSettings, texts::settings), state.settingsBuilt),
        separator("separator-1"),
        builtOrNot(entry("welcome-tour", TrayCommand::openWelcomeTour, texts::welcomeTour), state.welcomeTourBuilt),
        builtOrNot(entry("check-for-updates", TrayCommand::checkForUpdates, texts::checkForUpdates), state.updatesBuilt),
        checked(entry("open-at-login", TrayCommand::toggleLoginItem, texts::openAtLogin), state.loginItemEnabled),
        checked(entry("glow-while-recording", TrayCommand::toggleGlowWhileRecording, texts::glowWhileRecording),
                state.glowWhileRecording, texts::glowWhileRecordingHelp),
        checked(entry("show-the-dudid", TrayCommand::toggleDudidVisibility, texts::showTheDudid), state.dudidVisible,
                texts::showTheDudidHelp),
        checked(entry("stealth-mode", TrayCommand::toggleStealthMode, texts::stealthMode), state.stealthMode,
                texts::stealthModeHelp),
        separator("separator-2"),
        entry("about", TrayCommand::showAbout, texts::aboutQuillbay),
        quit,
    };
}

platform::ui::Alert aboutAlert(const AboutFacts& facts) {
    return {std::string(texts::aboutQuillbay), texts::aboutDetail(facts.version, facts.licence, facts.store.string()), {"OK"}, 0};
}

// Only recording and saving are told apart, so a phase of requesting gives the same mark as idle.
MenuBarMark trayMark(Phase phase, bool stealthMode) {
    return DudidChrome::menuBar(phase == Phase::recording, phase == Phase::saving, stealthMode);
}

bool trayItemVisible(bool menuBarPreference, bool dudidVisible) {
    return DudidChrome::menuBarVisible(menuBarPreference, dudidVisible);
}

RecordAction recordAction(Phase phase, const std::optional<RecordGate>& gate) {
    if (phase == Phase::recording) return RecordAction::stop;
    // Tested before the gate, so that choosing the entry again while a start is pending or a save
    // is running cannot start another recording, even with no gate set.
    if (phase == Phase::requesting || phase == Phase::saving) return RecordAction::nothing;
    return gate ? RecordAction::nothing : RecordAction::start;
}

}  // namespace quillbay::shell
