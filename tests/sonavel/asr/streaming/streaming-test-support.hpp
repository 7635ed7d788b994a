#pragma once
// What the streaming recogniser's tests share: the log records of one test, and the
// once-read environment switches set for one test and forgotten after it.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/system-log.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"
#include "support/environment.hpp"

namespace sonavel::streamingtests {

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<platform::MemoryLogSink>()), previous_(platform::replaceSystemLogSink(sink_)) {}
    ~LogCapture() { platform::replaceSystemLogSink(previous_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<platform::SystemLogRecord> records() const { return sink_->records(); }
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& record : sink_->records()) result.push_back(record.message);
        return result;
    }
    bool contains(std::string_view text) const {
        for (const auto& message : messages()) {
            if (message.find(text) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::shared_ptr<platform::SystemLogSink> previous_;
};

// Sets the variables and makes the once-read switches read them anew, for one scope.
class OnceReadSwitches {
public:
    OnceReadSwitches(std::initializer_list<std::pair<const char*, const char*>> values) {
        for (const auto& [name, value] : values) {
            variables_.push_back(std::make_unique<testsupport::ScopedEnvironmentVariable>(name, value));
        }
        NemotronStreamingSwitches::resetOnceReadSwitchesForTesting();
    }
    ~OnceReadSwitches() {
        variables_.clear();
        NemotronStreamingSwitches::resetOnceReadSwitchesForTesting();
    }
    OnceReadSwitches(const OnceReadSwitches&) = delete;
    OnceReadSwitches& operator=(const OnceReadSwitches&) = delete;

private:
    std::vector<std::unique_ptr<testsupport::ScopedEnvironmentVariable>> variables_;
};

// Blank-span rescue off, as most tests want it.
class RescueOff : public OnceReadSwitches {
public:
    RescueOff() : OnceReadSwitches({{"SONAVEL_DISABLE_BLANK_RESCUE", "1"}}) {}
};

}  // namespace sonavel::streamingtests
