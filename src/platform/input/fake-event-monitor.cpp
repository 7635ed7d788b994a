#include "platform/input/fake-event-monitor.hpp"

#include <vector>

namespace platform::input {

std::optional<EventMonitor::Token> FakeEventMonitor::add(Handler handler) {
    std::lock_guard guard(lock_);
    if (!available_) return std::nullopt;
    handlers_.emplace(next_, std::move(handler));
    return next_++;
}

void FakeEventMonitor::remove(Token token) {
    std::lock_guard guard(lock_);
    handlers_.erase(token);
}

bool FakeEventMonitor::available() {
    std::lock_guard guard(lock_);
    return available_;
}

void FakeEventMonitor::setAvailable(bool available) {
    std::lock_guard guard(lock_);
    available_ = available;
}

void FakeEventMonitor::send(const InputEvent& event) {
    std::vector<Handler> handlers;
    {
        std::lock_guard guard(lock_);
        for (const auto& [token, handler] : handlers_) handlers.push_back(handler);
    }
    for (const auto& handler : handlers) handler(event);
}

std::size_t FakeEventMonitor::handlerCount() const {
    std::lock_guard guard(lock_);
    return handlers_.size();
}

}  // namespace platform::input
