#pragma once
// Small pure decisions of the notch panel: the collapsed chrome and the menu-bar mark, the
// glow halo, the saved card's timers and which copy of the application owns the notch.

#include <cstdint>
#include <vector>

namespace quillbay {

// What shows while the panel is collapsed.
enum class CollapsedChrome { hidden, housing, housingAndTab, housingAndSavingTab, capsule, liveCapsule, savingCapsule };
// The collapsed body is taller by the tab.
bool growsForTab(CollapsedChrome chrome);

enum class MenuBarMark { idle, recording, saving };

namespace DudidChrome {

// A hidden notch outranks everything, then stealth, then recording, then saving.
CollapsedChrome collapsed(bool dudidVisible, bool hasDudid, bool recording, bool saving, bool stealth);
MenuBarMark menuBar(bool recording, bool saving, bool stealth);
bool opensPanelOnRecordStart(bool dudidVisible, bool stealth);
// Always present while the notch chrome is hidden, so the application stays reachable.
bool menuBarVisible(bool preference, bool dudidVisible);

}  // namespace DudidChrome

namespace GlowPolicy {

// Whether the halo is visible: never over the open panel; always before the notch was
// found; else while recording with the switch on, or dictating, unless in stealth mode.
bool shows(bool dudidFound, bool glowWhileRecording, bool recording, bool panelOpen, bool stealth, bool dictating);
// Whether the halo window exists at all.
bool keepsWindow(bool dudidFound, bool glowWhileRecording, bool dictating);

}  // namespace GlowPolicy

namespace SavedCard {

// Seconds the copied confirmation stays.
constexpr double copiedConfirmationSeconds = 2.0;

enum class Moment { saved, copied };
inline constexpr Moment allMoments[] = {Moment::saved, Moment::copied};

// A timer the card needs: revert the copied confirmation after `after` seconds.
struct Scheduled {
    double revertCopiedAfter = 0;
    bool operator==(const Scheduled&) const = default;
};

// The timers to start at a moment, in order; an empty list leaves running ones alone.
std::vector<Scheduled> scheduled(Moment moment);

}  // namespace SavedCard

namespace SingleInstance {

struct Copy {
    std::int32_t pid = 0;
    bool isTerminated = false;
    bool operator==(const Copy&) const = default;
};

struct Decision {
    enum class Kind { yield, launch };
    Kind kind = Kind::launch;
    std::int32_t pid = 0;  // the copy to hand over to, for yield

    static Decision yieldTo(std::int32_t pid) { return {Kind::yield, pid}; }
    static Decision launch() { return {Kind::launch, 0}; }
    bool operator==(const Decision&) const = default;
};

// Hands over to the first other live copy in the caller's order (oldest first).
Decision decide(std::int32_t ownPID, const std::vector<Copy>& running);

}  // namespace SingleInstance
}  // namespace quillbay
