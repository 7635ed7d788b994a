#pragma once
// Captures the system log's records for the life of the object.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/system-log.hpp"

namespace testsupport {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<platform::SystemLogRecord> records() const { return sink_->records(); }
    // Every message, in order.
    std::vector<std::string> messages() const;
    // The messages of one category, in order.
    std::vector<std::string> messages(const std::string& category) const;
    // How many messages begin with the prefix.
    std::size_t count(std::string_view prefix) const;
    // Whether any message holds the text.
    bool contains(std::string_view text) const;
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::shared_ptr<platform::SystemLogSink> previous_;
};

}  // namespace testsupport
