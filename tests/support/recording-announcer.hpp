#pragma once
// An announcer that keeps every text it is given, installed for the life of the object.

#include <string>
#include <vector>

#include "platform/ui/announcer.hpp"

namespace testsupport {

class RecordingAnnouncer final : public platform::ui::Announcer {
public:
    void announce(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

// Installs a RecordingAnnouncer until it goes out of scope.
class AnnouncerScope {
public:
    AnnouncerScope() : announcer_(std::make_shared<RecordingAnnouncer>()) { platform::ui::Announcer::setShared(announcer_); }
    ~AnnouncerScope() { platform::ui::Announcer::setShared(nullptr); }
    AnnouncerScope(const AnnouncerScope&) = delete;
    AnnouncerScope& operator=(const AnnouncerScope&) = delete;
    const std::vector<std::string>& texts() const { return announcer_->texts; }

private:
    std::shared_ptr<RecordingAnnouncer> announcer_;
};

}  // namespace testsupport
