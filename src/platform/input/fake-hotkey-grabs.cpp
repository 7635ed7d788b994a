#include "platform/input/fake-hotkey-grabs.hpp"

#include "platform/concurrency/main-queue.hpp"

namespace platform::input {

bool FakeHotkeyGrabs::install(std::function<void(std::uint32_t id)> onPress) {
    std::lock_guard guard(lock_);
    onPress_ = std::move(onPress);
    ++installs_;
    return true;
}

std::optional<HotkeyGrabs::Grab> FakeHotkeyGrabs::grab(std::uint32_t keysym, std::uint32_t modifiers, std::uint32_t id) {
    std::lock_guard guard(lock_);
    if (elsewhere_.count({keysym, modifiers})) return std::nullopt;
    grabs_[next_] = {keysym, modifiers, id};
    return next_++;
}

void FakeHotkeyGrabs::release(Grab grab) {
    std::lock_guard guard(lock_);
    if (grabs_.erase(grab)) ++releases_;
}

void FakeHotkeyGrabs::takeElsewhere(std::uint32_t keysym, std::uint32_t modifiers) {
    std::lock_guard guard(lock_);
    elsewhere_.insert({keysym, modifiers});
}

void FakeHotkeyGrabs::press(std::uint32_t keysym, std::uint32_t modifiers) {
    std::lock_guard guard(lock_);
    for (const auto& [grab, held] : grabs_) {
        if (held.keysym != keysym || held.modifiers != modifiers) continue;
        queue_.post([onPress = onPress_, id = held.id] {
            if (onPress) onPress(id);
        });
        return;
    }
}

std::vector<FakeHotkeyGrabs::Held> FakeHotkeyGrabs::held() const {
    std::lock_guard guard(lock_);
    std::vector<Held> held;
    for (const auto& [grab, entry] : grabs_) held.push_back(entry);
    return held;
}

int FakeHotkeyGrabs::installs() const {
    std::lock_guard guard(lock_);
    return installs_;
}

int FakeHotkeyGrabs::releases() const {
    std::lock_guard guard(lock_);
    return releases_;
}

}  // namespace platform::input
