/*
 * Puts a memory sink in place of the system log's sink and answers each query from the records it
 * has gathered so far.
 */
#include "support/log-capture.hpp"

namespace testsupport {

LogCapture::LogCapture()
    : sink_(std::make_shared<platform::MemoryLogSink>()), previous_(platform::replaceSystemLogSink(sink_)) {}

// Puts back the sink found at construction, so nested captures must end in reverse order.
LogCapture::~LogCapture() { platform::replaceSystemLogSink(previous_); }

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> found;
    for (const auto& record : sink_->records()) found.push_back(record.message);
    return found;
}

std::size_t LogCapture::count(std::string_view prefix) const {
    std::size_t n = 0;
    // The bool adds 0 or 1; an empty prefix counts every message.
    for (const auto& message : messages()) n += message.starts_with(prefix);
    return n;
}

bool LogCapture::contains(std::string_view text) const {
    for (const auto& message : messages()) {
        if (message.find(text) != std::string::npos) return true;
    }
    return false;
}

std::vector<std::string> LogCapture::messages(const std::string& category) const {
    std::vector<std::string> found;
    for (const auto& record : sink_->records()) {
        if (record.category == category) found.push_back(record.message);
    }
    return found;
}

}  // namespace testsupport
