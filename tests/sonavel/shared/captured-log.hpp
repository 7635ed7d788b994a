#pragma once
// The speech package's log records of one test, kept in memory and off standard error.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/system-log.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel::testing {

class CapturedLog {
public:
    CapturedLog() : previous_(platform::replaceSystemLogSink(sink_)) { AppLogger::setMirrorsToConsole(false); }
    ~CapturedLog() {
        platform::replaceSystemLogSink(previous_);
        AppLogger::setMirrorsToConsole(true);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // The messages of one category, in order.
    std::vector<std::string> messages(std::string_view category) const {
        std::vector<std::string> found;
        for (const auto& record : sink_->records())
            if (record.category == category) found.push_back(record.message);
        return found;
    }
    void clear() { sink_->clear(); }

private:
    std::shared_ptr<platform::MemoryLogSink> sink_ = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::SystemLogSink> previous_;
};

}  // namespace sonavel::testing
