/*
 * Answers the notch panel's small questions from plain arguments and keeps no state, so equal
 * inputs give equal answers. The chrome, menu-bar and glow functions test their flags one after
 * another and return at the first match, which makes the order of the tests the precedence.
 */
#include "quillbay/panel/model/panel-decisions.hpp"

namespace quillbay {

bool growsForTab(CollapsedChrome chrome) {
    return chrome == CollapsedChrome::housingAndTab || chrome == CollapsedChrome::housingAndSavingTab;
}

CollapsedChrome DudidChrome::collapsed(bool dudidVisible, bool hasDudid, bool recording, bool saving, bool stealth) {
    if (!dudidVisible) return CollapsedChrome::hidden;
    // Tested before recording and saving, so a recording in stealth looks idle: with a housing it
    // gives housing, not housingAndTab.
    if (stealth) return hasDudid ? CollapsedChrome::housing : CollapsedChrome::capsule;
    if (recording) return hasDudid ? CollapsedChrome::housingAndTab : CollapsedChrome::liveCapsule;
    if (saving) return hasDudid ? CollapsedChrome::housingAndSavingTab : CollapsedChrome::savingCapsule;
    return hasDudid ? CollapsedChrome::housing : CollapsedChrome::capsule;
}

MenuBarMark DudidChrome::menuBar(bool recording, bool saving, bool stealth) {
    if (stealth) return MenuBarMark::idle;
    if (recording) return MenuBarMark::recording;
    return saving ? MenuBarMark::saving : MenuBarMark::idle;
}

bool DudidChrome::opensPanelOnRecordStart(bool dudidVisible, bool stealth) { return dudidVisible && !stealth; }

bool DudidChrome::menuBarVisible(bool preference, bool dudidVisible) { return preference || !dudidVisible; }

bool GlowPolicy::shows(bool dudidFound, bool glowWhileRecording, bool recording, bool panelOpen, bool stealth, bool dictating) {
    if (panelOpen) return false;
    if (!dudidFound) return true;
    if (glowWhileRecording && recording && !stealth) return true;
    return dictating && !stealth;
}

bool GlowPolicy::keepsWindow(bool dudidFound, bool glowWhileRecording, bool dictating) {
    // False just for a found housing with the switch off and no dictation, inputs for which
    // shows() is false too whatever its other flags.
    return !(dudidFound && !glowWhileRecording && !dictating);
}

std::vector<SavedCard::Scheduled> SavedCard::scheduled(Moment moment) {
    if (moment == Moment::copied) return {{copiedConfirmationSeconds}};
    return {};
}

SingleInstance::Decision SingleInstance::decide(std::int32_t ownPID, const std::vector<Copy>& running) {
    for (const Copy& copy : running) {
        // The caller's own entry and terminated copies are passed over, so a list holding nothing
        // else, or an empty one, ends in launch.
        if (copy.pid != ownPID && !copy.isTerminated) return Decision::yieldTo(copy.pid);
    }
    return Decision::launch();
}

}  // namespace quillbay
