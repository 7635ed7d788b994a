/*
 * Keeps the announcer in one function-local static, built on first use and swapped in place.
 */
#include "platform/ui/announcer.hpp"

#include "platform/ui/detail/accessible.hpp"

namespace platform::ui {

namespace {

std::shared_ptr<Announcer>& installed() {
    static std::shared_ptr<Announcer> announcer = detail::makeBridgeAnnouncer();
    return announcer;
}

}  // namespace

// Don't keep this reference across setShared, which may destroy the object.
Announcer& Announcer::shared() { return *installed(); }

void Announcer::setShared(std::shared_ptr<Announcer> announcer) {
    installed() = announcer ? std::move(announcer) : detail::makeBridgeAnnouncer();
}

}  // namespace platform::ui
