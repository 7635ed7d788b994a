/*
 * Keeps the process-wide hooks and the Escape flag, each behind its own lock. Hooks and observers
 * alike are copied under the lock and called after its release, on the calling thread, so a
 * callback may call back into this code without deadlocking.
 */
#include "quillbay/panel/model/panel-actions.hpp"

#include <vector>

namespace quillbay {
namespace {

struct Hooks {
    std::mutex lock;
    std::function<void()> closePanel;
    std::function<void()> endTyping;
    std::function<void(const std::string&)> reviewPerson;
};

Hooks& hooks() {
    static Hooks instance;
    return instance;
}

template <class Member, class... Arguments>
void call(Member member, const Arguments&... arguments) {
    auto& all = hooks();
    std::unique_lock guard(all.lock);
    // The copy also keeps the action alive if another call replaces the hook while it runs.
    auto action = all.*member;  // called without the lock: it may install hooks itself
    guard.unlock();
    if (action) action(arguments...);
}

}  // namespace

void PanelActions::setClosePanel(std::function<void()> action) {
    std::lock_guard guard(hooks().lock);
    hooks().closePanel = std::move(action);
}

void PanelActions::setEndTyping(std::function<void()> action) {
    std::lock_guard guard(hooks().lock);
    hooks().endTyping = std::move(action);
}

void PanelActions::setReviewPerson(std::function<void(const std::string&)> action) {
    std::lock_guard guard(hooks().lock);
    hooks().reviewPerson = std::move(action);
}

void PanelActions::closePanel() { call(&Hooks::closePanel); }
void PanelActions::endTyping() { call(&Hooks::endTyping); }
void PanelActions::reviewPerson(const std::string& personID) { call(&Hooks::reviewPerson, personID); }

PanelEscape& PanelEscape::shared() {
    static PanelEscape instance;
    return instance;
}

bool PanelEscape::ownedByField() const {
    std::lock_guard guard(lock_);
    return ownedByField_;
}

void PanelEscape::setOwnedByField(bool value) {
    std::vector<std::function<void(bool)>> toTell;
    {
        std::lock_guard guard(lock_);
        if (ownedByField_ == value) return;
        ownedByField_ = value;
        // An observer removed after this copy still hears this one change, so it must bear a call
        // after its removal.
        for (const auto& [token, observer] : observers_) toTell.push_back(observer);
    }
    for (const auto& observer : toTell) observer(value);
}

std::uint64_t PanelEscape::observe(std::function<void(bool)> observer) {
    std::lock_guard guard(lock_);
    // The new observer is not told the current value; tokens count up from 1, so 0 is not handed
    // out.
    observers_.emplace(nextToken_, std::move(observer));
    return nextToken_++;
}

void PanelEscape::removeObserver(std::uint64_t token) {
    std::lock_guard guard(lock_);
    // An unknown or already removed token is ignored.
    observers_.erase(token);
}

}  // namespace quillbay
