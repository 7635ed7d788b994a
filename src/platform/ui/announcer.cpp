#include "platform/ui/announcer.hpp"

namespace platform::ui {

namespace {

class SilentAnnouncer final : public Announcer {
public:
    void announce(const std::string&) override {}
};

std::shared_ptr<Announcer>& installed() {
    static std::shared_ptr<Announcer> announcer = std::make_shared<SilentAnnouncer>();
    return announcer;
}

}  // namespace

Announcer& Announcer::shared() { return *installed(); }

void Announcer::setShared(std::shared_ptr<Announcer> announcer) {
    installed() = announcer ? std::move(announcer) : std::make_shared<SilentAnnouncer>();
}

}  // namespace platform::ui
