#pragma once
// What the streaming recogniser's tests share: the log records of one test, and the
// once-read environment switches set for one test and forgotten after it.

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"
#include "support/environment.hpp"
#include "support/log-capture.hpp"

namespace sonavel::streamingtests {

using testsupport::LogCapture;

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
