#pragma once
// The trigger of dictation: a double tap of Control alone anywhere in the session starts
// it, and Escape ends a running one. It watches the session's keys, modifiers and mouse
// buttons once input is trusted (asking again every 2 s until then), feeds them to the
// double-tap rules, and holds a temporary Escape hot key while a dictation runs, so that
// Escape goes to the dictation and not to the focused application. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "dictation/command-press-key-check.hpp"
#include "dictation/double-tap-detector.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/input/event-monitor.hpp"
#include "quillbay/dictation/model/hotkey-center.hpp"

namespace quillbay::dictation {

class DictationMonitor {
public:
    static constexpr double maxPress = 0.35;  // seconds a tap may last, exclusive
    static constexpr double maxGap = 0.35;  // seconds between the taps, exclusive
    static constexpr double grantPollInterval = 2.0;  // seconds between checks of trust

    // What the monitor reaches outside itself; tests pass their own.
    struct Effects {
        std::shared_ptr<platform::input::EventMonitor> events;
        HotkeyCenter* hotkeys = nullptr;
        // Whether the session's input can be watched and typed into (see Trust).
        std::function<bool()> trusted;
        platform::MainQueue* queue = nullptr;
        std::shared_ptr<platform::Scheduler> scheduler;  // the clock of the grant poll
        // Watching starts on a thread of its own, never holding the caller: the first watch
        // opens a connection to the display. Watching counts once it has started.
        bool startsWatchingInBackground = false;

        static Effects live();
    };

    explicit DictationMonitor(Effects effects = Effects::live());
    ~DictationMonitor();
    DictationMonitor(const DictationMonitor&) = delete;
    DictationMonitor& operator=(const DictationMonitor&) = delete;

    // Set by the owner before start.
    std::function<void()> onDoubleTap;
    std::function<void()> onEscape;

    // Watches at once when trusted, else once trust arrives; does nothing while watching
    // or waiting already.
    void start();
    // Stops watching and waiting, releases the Escape hot key and forgets any taps begun.
    void stop();
    void setDictating(bool dictating);

    bool dictating() const { return dictating_; }
    bool watching() const { return !monitors_.empty(); }
    // Watching is being started in the background.
    bool startingToWatch() const { return installing_; }
    bool waitingForTrust() const { return grantPoll_ != nullptr; }

private:
    void installMonitors();
    void handle(const platform::input::InputEvent& event);
    void releaseEscape();

    Effects effects_;
    ::dictation::DoubleTapDetector detector_{maxPress, maxGap};
    ::dictation::CommandPressKeyCheck keyCheck_;
    bool commandHeld_ = false;
    std::vector<platform::input::EventMonitor::Token> monitors_;
    std::unique_ptr<platform::MainQueueTimer> grantPoll_;
    std::optional<std::uint32_t> escapeHotkey_;
    bool dictating_ = false;
    bool installing_ = false;  // a background install is under way
    std::uint64_t installs_ = 0;  // counts installs and stops: a late install that is stale lets go
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // held weakly by callbacks
    std::jthread installer_;  // the background install, joined before the rest goes
};

}  // namespace quillbay::dictation
