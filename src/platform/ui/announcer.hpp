#pragma once
// Spoken announcements for assistive technology ("Recording", "Recording saved"). The
// process's announcer hands them to the accessibility bridge (AT-SPI) as a notification
// that shows; tests install one that keeps what it was given.

#include <memory>
#include <string>

namespace platform::ui {

class Announcer {
public:
    virtual ~Announcer() = default;
    virtual void announce(const std::string& text) = 0;

    // The process's announcer: the bridge's unless replaced. Main thread only.
    static Announcer& shared();
    // None puts the bridge's back.
    static void setShared(std::shared_ptr<Announcer> announcer);
};

}  // namespace platform::ui
