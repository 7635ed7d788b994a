#pragma once
// Holding off shutdown and sleep until work in hand is finished: logind's delay inhibitor
// ("shutdown:sleep", mode "delay") on the system bus, held as the file descriptor logind
// hands out and let go by closing it. logind announces the shutdown it delays with the
// PrepareForShutdown signal (BusSignalWatch on the system bus hears it). The in-memory one
// is for tests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class ShutdownInhibitor {
public:
    virtual ~ShutdownInhibitor() = default;
    // Takes the inhibitor unless it is held already; none when it holds, else the refusal
    // (the D-Bus error name and message).
    virtual std::optional<std::string> hold(const std::string& who, const std::string& why) = 0;
    // Lets it go; nothing when none is held.
    virtual void release() = 0;
    virtual bool held() const = 0;
};

// logind at org.freedesktop.login1 on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set).
std::unique_ptr<ShutdownInhibitor> makeLogindInhibitor();

class FakeShutdownInhibitor final : public ShutdownInhibitor {
public:
    std::optional<std::string> hold(const std::string& who, const std::string& why) override {
        if (refusal) return refusal;
        if (!holding) holds.push_back(who + ": " + why);
        holding = true;
        return std::nullopt;
    }
    void release() override { holding = false; }
    bool held() const override { return holding; }

    std::optional<std::string> refusal;  // set: every hold is refused with it
    bool holding = false;
    std::vector<std::string> holds;  // "who: why" of each inhibitor taken
};

}  // namespace platform
