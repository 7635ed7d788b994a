#include "quillbay/dictation/model/hotkey-center.hpp"

#include <atomic>
#include <limits>

#include "platform/concurrency/main-queue.hpp"

namespace quillbay::dictation {

HotkeyCenter::HotkeyCenter(std::shared_ptr<platform::input::HotkeyGrabs> grabs, std::uint32_t firstID)
    : grabs_(std::move(grabs)), nextID_(firstID) {}

HotkeyCenter::~HotkeyCenter() {
    for (const auto& [id, grab] : refs_) grabs_->release(grab);
}

namespace {

std::atomic<const HotkeyCenter*> madeShared{nullptr};

}  // namespace

HotkeyCenter& HotkeyCenter::shared() {
    static HotkeyCenter& center = []() -> HotkeyCenter& {
        static HotkeyCenter made(platform::input::HotkeyGrabs::live(platform::MainQueue::shared()));
        madeShared.store(&made, std::memory_order_release);
        return made;
    }();
    return center;
}

const HotkeyCenter* HotkeyCenter::sharedIfMade() { return madeShared.load(std::memory_order_acquire); }

std::optional<std::uint32_t> HotkeyCenter::registerTemporary(std::uint32_t keysym, std::uint32_t modifiers,
                                                             std::function<void()> handler) {
    if (!installed_) {
        // Tried once per center, whatever comes of it: presses then reach no handler.
        installed_ = true;
        grabs_->install([weak = std::weak_ptr<Handlers>(handlers_)](std::uint32_t id) {
            // The handler is looked up when the press is handled, so a press followed by
            // an unregister runs nothing.
            auto handlers = weak.lock();
            if (!handlers) return;
            auto found = handlers->byID.find(id);
            if (found == handlers->byID.end()) return;
            auto run = found->second;
            run();
        });
    }
    if (!nextID_) return std::nullopt;
    const std::uint32_t id = *nextID_;
    nextID_ = id == std::numeric_limits<std::uint32_t>::max() ? std::nullopt : std::optional<std::uint32_t>(id + 1);
    auto grab = grabs_->grab(keysym, modifiers, id);
    if (!grab) return std::nullopt;
    handlers_->byID[id] = std::move(handler);
    refs_[id] = *grab;
    return id;
}

void HotkeyCenter::unregister(std::uint32_t id) {
    if (auto found = refs_.find(id); found != refs_.end()) {
        grabs_->release(found->second);
        refs_.erase(found);
    }
    handlers_->byID.erase(id);
}

}  // namespace quillbay::dictation
