// Hot keys as passive grabs of the root window: XGrabKey for the key with its modifiers,
// once for each state of Caps Lock and Num Lock so that neither gets in the way. A key
// another client grabbed first answers BadAccess, and the whole registration is refused.

#include <X11/keysym.h>

#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/input/detail/x11-event-thread.hpp"
#include "platform/input/event-monitor.hpp"
#include "platform/input/hotkey-grabs.hpp"

namespace platform::input {
namespace {

// Alt and Super are taken as Mod1 and Mod4 by convention, not looked up in the server's map as Num
// Lock is. Control with Shift gives ControlMask | ShiftMask, 4 | 1 = 5. Lock bits are never part
// of the result; variants adds them.
unsigned int maskOf(std::uint32_t modifiers) {
    unsigned int mask = 0;
    if (modifiers & Modifier::shift) mask |= ShiftMask;
    if (modifiers & Modifier::control) mask |= ControlMask;
    if (modifiers & Modifier::alt) mask |= Mod1Mask;
    if (modifiers & Modifier::super) mask |= Mod4Mask;
    return mask;
}

// The modifier bit Num Lock sets in this server's modifier map, 0 when it has none.
unsigned int numLockMask(Display* display) {
    const KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned int mask = 0;
    if (map && numLock) {
        // The map is eight rows of max_keypermod key codes, one row per modifier bit. Num Lock
        // found in row 4 gives 1 << 4 = 16, which is Mod2Mask. Unused places hold 0, so a missing
        // Num Lock key (key code 0) must not get this far: it would match them.
        for (int modifier = 0; modifier < 8; ++modifier)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[modifier * map->max_keypermod + k] == numLock) mask = 1u << modifier;
    }
    if (map) XFreeModifiermap(map);
    return mask;
}

// What pressed compares an event with and release needs to undo the grab. The mask holds no lock
// bits.
struct Registered {
    KeyCode keycode = 0;
    unsigned int mask = 0;
    std::uint32_t id = 0;
};

// Owned by X11HotkeyGrabs alone; the listener and the jobs on the main queue hold it weakly, so
// one that runs after the owner is gone does nothing. The lock covers onPress, grabs and
// lockMasks, which the reading thread and the callers' threads both touch.
struct Shared {
    explicit Shared(MainQueue& queue) : queue(queue) {}
    MainQueue& queue;
    std::mutex lock;
    std::function<void(std::uint32_t)> onPress;
    std::map<HotkeyGrabs::Grab, Registered> grabs;  // read by the thread, written by it too
    unsigned int lockMasks = LockMask;  // Caps Lock and Num Lock, cleared from a press's state
};

// The lock states to grab a key under. With Caps Lock 2 and Num Lock 16, lockMasks is 18 and the
// list is 0, 2, 16, 18. Without a Num Lock bit it is 0, 2, 0, 2: grabbing or ungrabbing the same
// combination twice from one client is no error.
std::array<unsigned int, 4> variants(unsigned int lockMasks) {
    const unsigned int num = lockMasks & ~static_cast<unsigned int>(LockMask);
    return {0u, static_cast<unsigned int>(LockMask), num, num | LockMask};
}

class X11HotkeyGrabs final : public HotkeyGrabs {
public:
    X11HotkeyGrabs(MainQueue& queue, std::optional<std::string> display)
        : shared_(std::make_shared<Shared>(queue)), thread_(detail::SharedEventThread::of(display)) {
        // The lock masks are stored before the listener is added, so no press is compared with the
        // default ones. The members read listener_ as settled once the constructor returns, which
        // relies on run finishing its job first.
        thread_->run([this](X11Connection& connection) {
            {
                std::lock_guard guard(shared_->lock);
                shared_->lockMasks = LockMask | numLockMask(connection.display());
            }
            listener_ = thread_->listen(
                [weak = std::weak_ptr<Shared>(shared_)](X11Connection&, XEvent& event) { pressed(weak, event); });
        });
    }

    // The connection may stay open for others: the keys go back to the server now.
    ~X11HotkeyGrabs() override {
        // Copied out first: release takes the same lock, which is not recursive, and erases from
        // the map this loop walks.
        std::vector<Grab> held;
        {
            std::lock_guard guard(shared_->lock);
            for (const auto& [grab, registered] : shared_->grabs) held.push_back(grab);
        }
        for (Grab grab : held) release(grab);
        if (listener_) thread_->remove(*listener_);
    }

    // Replaces any earlier handler, and keeps the new one even when the answer is false. True
    // means the listener was added and the thread is running.
    bool install(std::function<void(std::uint32_t id)> onPress) override {
        {
            std::lock_guard guard(shared_->lock);
            shared_->onPress = std::move(onPress);
        }
        return listener_ && thread_->running();
    }

    // Empty when no key has the keysym, when the server refuses any of the variants, or when the
    // job never ran for want of a display. The id is only handed back to onPress; the returned
    // Grab is what release takes.
    std::optional<Grab> grab(std::uint32_t keysym, std::uint32_t modifiers, std::uint32_t id) override {
        std::optional<Grab> result;
        thread_->run([&](X11Connection& connection) {
            Display* display = connection.display();
            const KeyCode keycode = XKeysymToKeycode(display, KeySym(keysym));
            if (!keycode) return;
            const unsigned int mask = maskOf(modifiers);
            unsigned int lockMasks;
            {
                std::lock_guard guard(shared_->lock);
                lockMasks = shared_->lockMasks;
            }
            // XGrabKey gives no answer of its own: a refusal arrives as a protocol error, at the
            // latest during XSync. Clearing first keeps an older error from being taken for a
            // refusal of this key.
            X11Connection::clearProtocolError();
            for (unsigned int variant : variants(lockMasks))
                XGrabKey(display, keycode, mask | variant, connection.root(), False, GrabModeAsync, GrabModeAsync);
            XSync(display, False);
            if (X11Connection::protocolError() != 0) {
                // Some variants may have been taken before the refusal; none may stay.
                for (unsigned int variant : variants(lockMasks)) XUngrabKey(display, keycode, mask | variant, connection.root());
                XSync(display, False);
                X11Connection::clearProtocolError();
                return;
            }
            std::lock_guard guard(shared_->lock);
            const Grab grab = next_++;
            shared_->grabs[grab] = {keycode, mask, id};
            result = grab;
        });
        return result;
    }

    // A grab that is unknown or already released is left alone, so releasing twice does no harm.
    void release(Grab grab) override {
        thread_->run([&](X11Connection& connection) {
            Registered registered;
            unsigned int lockMasks;
            {
                std::lock_guard guard(shared_->lock);
                auto found = shared_->grabs.find(grab);
                if (found == shared_->grabs.end()) return;
                registered = found->second;
                // The same masks the grab was made with, as only the constructor sets them. Were
                // they to change in between, some variants would stay grabbed.
                lockMasks = shared_->lockMasks;
                shared_->grabs.erase(found);
            }
            for (unsigned int variant : variants(lockMasks))
                XUngrabKey(connection.display(), registered.keycode, registered.mask | variant, connection.root());
            XSync(connection.display(), False);
            X11Connection::clearProtocolError();
        });
    }

private:
    static void pressed(const std::weak_ptr<Shared>& weak, XEvent& event) {
        if (event.type != KeyPress) return;
        auto shared = weak.lock();
        if (!shared) return;
        std::lock_guard guard(shared->lock);
        // Control pressed with Num Lock on arrives as 4 | 16 = 20; clearing lockMasks 18 leaves 4,
        // the registered mask. The 0xff below keeps the eight modifier bits and drops the pointer
        // button and keyboard group bits above them.
        const unsigned int state = event.xkey.state & ~shared->lockMasks;
        for (const auto& [grab, registered] : shared->grabs) {
            if (registered.keycode != event.xkey.keycode || (state & 0xff) != registered.mask) continue;
            const std::uint32_t id = registered.id;
            // Only the id travels. The handler is looked up when the job runs, so one installed
            // meanwhile gets the press, and it is called with the lock let go, so it may call
            // install, grab or release itself.
            shared->queue.post([weak, id] {
                auto live = weak.lock();
                if (!live) return;
                std::function<void(std::uint32_t)> onPress;
                {
                    std::lock_guard guard(live->lock);
                    onPress = live->onPress;
                }
                if (onPress) onPress(id);
            });
            return;
        }
    }

    std::shared_ptr<Shared> shared_;
    Grab next_ = 1;
    std::shared_ptr<detail::SharedEventThread> thread_;
    std::optional<detail::SharedEventThread::Id> listener_;  // none when the display did not open
};

}  // namespace

std::shared_ptr<HotkeyGrabs> HotkeyGrabs::live(MainQueue& queue, std::optional<std::string> display) {
    return std::make_shared<X11HotkeyGrabs>(queue, std::move(display));
}

}  // namespace platform::input
