#pragma once
// Hot-key grabs in memory, for tests: keys another client holds are refused, and a press
// the test makes reaches the handler through the main queue, as a live press does.

#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/input/hotkey-grabs.hpp"

namespace platform::input {

class FakeHotkeyGrabs final : public HotkeyGrabs {
public:
    struct Held {
        std::uint32_t keysym = 0;
        std::uint32_t modifiers = 0;
        std::uint32_t id = 0;
        bool operator==(const Held&) const = default;
    };

    explicit FakeHotkeyGrabs(MainQueue& queue) : queue_(queue) {}

    bool install(std::function<void(std::uint32_t id)> onPress) override;
    std::optional<Grab> grab(std::uint32_t keysym, std::uint32_t modifiers, std::uint32_t id) override;
    void release(Grab grab) override;

    // Another client holds the key from now on.
    void takeElsewhere(std::uint32_t keysym, std::uint32_t modifiers);
    // A press of the key: the handler runs on the main queue when a grab holds it.
    void press(std::uint32_t keysym, std::uint32_t modifiers);

    std::vector<Held> held() const;
    int installs() const;
    int releases() const;  // release calls for grabs that were held

private:
    MainQueue& queue_;
    mutable std::mutex lock_;
    std::function<void(std::uint32_t)> onPress_;
    std::map<Grab, Held> grabs_;
    std::set<std::pair<std::uint32_t, std::uint32_t>> elsewhere_;
    Grab next_ = 1;
    int installs_ = 0;
    int releases_ = 0;
};

}  // namespace platform::input
