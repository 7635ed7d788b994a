#pragma once
// Spoken announcements for assistive technology ("Recording", "Recording saved"). The
// toolkit's accessibility bridge has none to offer, so the application's announcer says
// nothing; tests install one that keeps what it was given.

#include <memory>
#include <string>

namespace platform::ui {

class Announcer {
public:
    virtual ~Announcer() = default;
    virtual void announce(const std::string& text) = 0;

    // The process's announcer: the silent one unless replaced. Main thread only.
    static Announcer& shared();
    // None puts the silent one back.
    static void setShared(std::shared_ptr<Announcer> announcer);
};

}  // namespace platform::ui
