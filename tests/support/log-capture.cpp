#include "support/log-capture.hpp"

namespace testsupport {

LogCapture::LogCapture()
    : sink_(std::make_shared<platform::MemoryLogSink>()), previous_(platform::replaceSystemLogSink(sink_)) {}

LogCapture::~LogCapture() { platform::replaceSystemLogSink(previous_); }

std::vector<std::string> LogCapture::messages(const std::string& category) const {
    std::vector<std::string> found;
    for (const auto& record : sink_->records()) {
        if (record.category == category) found.push_back(record.message);
    }
    return found;
}

}  // namespace testsupport
