#pragma once
// The one owner of the process's global hot keys: it hands out identifiers (from 1, never
// reused; once all are spent, registration is refused), keeps one handler per hot key and
// runs it on the main queue when its key is pressed anywhere. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/input/hotkey-grabs.hpp"

namespace quillbay::dictation {

class HotkeyCenter {
public:
    struct Binding {
        std::uint32_t id = 0;
        std::string description;  // what the hot key does, for diagnostics
        bool registered = false;
        bool operator==(const Binding&) const = default;
    };

    explicit HotkeyCenter(std::shared_ptr<platform::input::HotkeyGrabs> grabs, std::uint32_t firstID = 1);
    ~HotkeyCenter();
    HotkeyCenter(const HotkeyCenter&) = delete;
    HotkeyCenter& operator=(const HotkeyCenter&) = delete;

    // Over the session's live grabs, made on first use.
    static HotkeyCenter& shared();
    // The shared center once something made it, else none; asking starts no grab thread.
    static const HotkeyCenter* sharedIfMade();

    // keysym with exactly the modifiers (platform::input::Modifier bits); the identifier,
    // none when the key is taken. An identifier is spent either way.
    std::optional<std::uint32_t> registerTemporary(std::uint32_t keysym, std::uint32_t modifiers,
                                                   std::function<void()> handler);
    // Releases the hot key and forgets its handler; unknown identifiers are ignored.
    void unregister(std::uint32_t id);

    // The hot keys listed in diagnostics; temporary ones are not.
    const std::vector<Binding>& bindings() const { return bindings_; }

private:
    struct Handlers {
        std::map<std::uint32_t, std::function<void()>> byID;
    };

    std::shared_ptr<platform::input::HotkeyGrabs> grabs_;
    std::shared_ptr<Handlers> handlers_ = std::make_shared<Handlers>();
    std::map<std::uint32_t, platform::input::HotkeyGrabs::Grab> refs_;
    std::vector<Binding> bindings_;
    std::optional<std::uint32_t> nextID_;  // none once every identifier was handed out
    bool installed_ = false;
};

}  // namespace quillbay::dictation
