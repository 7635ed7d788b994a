#include "quillbay/program/preference-flags.hpp"

#include <mutex>

#include "platform/concurrency/main-queue.hpp"

namespace quillbay {

MainThread MainThread::of(platform::MainQueue& queue) {
    return {[&queue] { return queue.isCurrent(); }, [&queue](std::function<void()> job) { queue.post(std::move(job)); }};
}

struct DefaultsChangeWatch::State {
    std::mutex lock;
    std::function<void()> action;  // emptied when the watch is released

    void run() {
        std::function<void()> current;
        {
            std::lock_guard guard(lock);
            current = action;
        }
        if (current) current();
    }
};

DefaultsChangeWatch::DefaultsChangeWatch(platform::UserDefaults& defaults, MainThread main, std::function<void()> action)
    : state_(std::make_shared<State>()) {
    state_->action = std::move(action);
    std::weak_ptr<State> weak = state_;
    registration_ = defaults.observe([weak, main = std::move(main)] {
        auto state = weak.lock();
        if (!state) return;
        if (main.isCurrent()) {
            state->run();
        } else {
            main.post([weak] {
                if (auto alive = weak.lock()) alive->run();
            });
        }
    });
}

DefaultsChangeWatch::~DefaultsChangeWatch() {
    registration_.release();
    std::lock_guard guard(state_->lock);
    state_->action = nullptr;
}

bool WatchedFlag::isOn(std::string_view key, bool fallback, const platform::UserDefaults& defaults) {
    return defaults.boolean(key).value_or(fallback);
}

void WatchedFlag::set(bool value, std::string_view key, platform::UserDefaults& defaults) { defaults.setBool(key, value); }

WatchedFlag::WatchedFlag(std::string key, bool fallback, std::shared_ptr<platform::UserDefaults> defaults, MainThread main)
    : key_(std::move(key)), fallback_(fallback), defaults_(std::move(defaults)), isOn_(isOn(key_, fallback_, *defaults_)) {
    // The watch dies with the flag, so the handler can never reach a flag that is gone.
    watch_ = std::make_unique<DefaultsChangeWatch>(*defaults_, std::move(main), [this] { refresh(); });
}

void WatchedFlag::refresh() {
    const bool value = isOn(key_, fallback_, *defaults_);
    if (value == isOn_) return;
    isOn_ = value;
    if (onChange) onChange(value);
}

void WatchedFlag::set(bool value) {
    set(value, key_, *defaults_);
    refresh();
}

DudidHoverFlag::DudidHoverFlag(std::shared_ptr<platform::UserDefaults> defaults, MainThread main)
    : defaults_(std::move(defaults)), seen_(defaults_->boolean(key).value_or(false)) {
    // The watch dies with the flag, so its action never reaches a flag that is gone.
    watch_ = std::make_unique<DefaultsChangeWatch>(*defaults_, std::move(main), [this] { refresh(); });
}

void DudidHoverFlag::refresh() {
    const bool value = defaults_->boolean(key).value_or(false);
    if (value == seen_) return;
    seen_ = value;
    if (onChange) onChange(value);
}

void DudidHoverFlag::markSeen() {
    if (seen_) return;
    defaults_->setBool(key, true);
    // The write's own change notice may have refreshed already; then nothing is left to report.
    refresh();
}

}  // namespace quillbay
