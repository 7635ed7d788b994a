#pragma once
// The program's user-defaults flags: a watch that turns the defaults' change notification
// into a callback on the main thread, a boolean key kept current through it, whether the
// user has found the notch, and the switches for the notch chrome, stealth mode, the
// menu-bar item, the glow and dictation.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/defaults/user-defaults.hpp"

namespace platform {
class MainQueue;
}

namespace quillbay {

// The thread the panel's state lives on.
struct MainThread {
    std::function<bool()> isCurrent;  // whether the caller runs on it
    std::function<void(std::function<void()>)> post;  // queues a job onto it

    // The thread that drains queue.
    static MainThread of(platform::MainQueue& queue);
};

// Runs action on the main thread after every change of the defaults: at once when the
// change is noticed there, else queued. Nothing runs once the watch is released, not even
// a job already queued.
class DefaultsChangeWatch {
public:
    DefaultsChangeWatch(platform::UserDefaults& defaults, MainThread main, std::function<void()> action);
    ~DefaultsChangeWatch();
    DefaultsChangeWatch(const DefaultsChangeWatch&) = delete;
    DefaultsChangeWatch& operator=(const DefaultsChangeWatch&) = delete;

private:
    struct State;
    std::shared_ptr<State> state_;
    platform::UserDefaults::Registration registration_;
};

// A boolean defaults key with a cached effective value: the stored boolean (or number 0
// or 1), else the fallback. onChange is called exactly when the cached value changes,
// whoever wrote the key. Main thread only.
class WatchedFlag {
public:
    static bool isOn(std::string_view key, bool fallback, const platform::UserDefaults& defaults);
    static void set(bool value, std::string_view key, platform::UserDefaults& defaults);

    WatchedFlag(std::string key, bool fallback, std::shared_ptr<platform::UserDefaults> defaults, MainThread main);

    const std::string& key() const { return key_; }
    bool fallback() const { return fallback_; }
    bool isOn() const { return isOn_; }
    // Re-reads the key; calls onChange when the value changed.
    void refresh();
    // Writes the value, then refreshes.
    void set(bool value);

    std::function<void(bool)> onChange;

private:
    std::string key_;
    bool fallback_;
    std::shared_ptr<platform::UserDefaults> defaults_;
    bool isOn_;
    std::unique_ptr<DefaultsChangeWatch> watch_;  // last: released first
};

// Whether the user has ever found the notch panel (hovered the housing, opened the panel or
// chose a tab), kept in the defaults for good; whoever writes the key, onChange hears of
// each real change exactly once. Main thread only.
class DudidHoverFlag {
public:
    static constexpr std::string_view key = "com.tarnwick.dudid.dudidHoverSeen";

    DudidHoverFlag(std::shared_ptr<platform::UserDefaults> defaults, MainThread main);

    bool seen() const { return seen_; }
    // Re-reads the key; calls onChange when the value changed.
    void refresh();
    // Writes true unless already seen, and reports what was read back.
    void markSeen();

    std::function<void(bool)> onChange;

private:
    std::shared_ptr<platform::UserDefaults> defaults_;
    bool seen_;
    std::unique_ptr<DefaultsChangeWatch> watch_;  // last: released first
};

// A switch: one key and its fallback.
template <const char* Key, bool Fallback>
struct DefaultsSwitch {
    static constexpr std::string_view key = Key;
    static bool isOn(const platform::UserDefaults& defaults) { return WatchedFlag::isOn(key, Fallback, defaults); }
    static void set(bool value, platform::UserDefaults& defaults) { WatchedFlag::set(value, key, defaults); }
    static std::unique_ptr<WatchedFlag> watch(std::shared_ptr<platform::UserDefaults> defaults, MainThread main) {
        return std::make_unique<WatchedFlag>(std::string(key), Fallback, std::move(defaults), std::move(main));
    }
};

namespace detail {
inline constexpr char stealthModeKey[] = "com.tarnwick.dudid.stealthMode";
inline constexpr char showDudidKey[] = "com.tarnwick.dudid.showDudid";
inline constexpr char showMenuBarItemKey[] = "com.tarnwick.dudid.showMenuBarItem";
inline constexpr char glowWhileRecordingKey[] = "com.tarnwick.dudid.glowWhileRecording";
inline constexpr char dictationEnabledKey[] = "dictationEnabled";
}  // namespace detail

// No recording marks anywhere, and the panel does not open by itself; off by default.
using StealthMode = DefaultsSwitch<detail::stealthModeKey, false>;
// The notch chrome is shown; on by default.
using DudidVisibility = DefaultsSwitch<detail::showDudidKey, true>;
// The user wants the menu-bar item; on by default.
using MenuBarPreference = DefaultsSwitch<detail::showMenuBarItemKey, true>;
// The glow halo during recordings; off by default.
using GlowWhileRecording = DefaultsSwitch<detail::glowWhileRecordingKey, false>;
// Dictation listens for the double tap; on by default. The settings and the walk-through
// set it beside dictation itself.
using DictationEnabled = DefaultsSwitch<detail::dictationEnabledKey, true>;

}  // namespace quillbay
