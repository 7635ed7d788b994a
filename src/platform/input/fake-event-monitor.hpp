#pragma once
// An event monitor in memory, for tests: the events the test sends reach the handlers at
// once, on the test's thread.

#include <map>
#include <mutex>

#include "platform/input/event-monitor.hpp"

namespace platform::input {

class FakeEventMonitor final : public EventMonitor {
public:
    std::optional<Token> add(Handler handler) override;
    void remove(Token token) override;
    bool available() override;

    // While unavailable, add refuses.
    void setAvailable(bool available);
    void send(const InputEvent& event);
    std::size_t handlerCount() const;

private:
    mutable std::mutex lock_;
    std::map<Token, Handler> handlers_;
    Token next_ = 1;
    bool available_ = true;
};

}  // namespace platform::input
