/*
 * Ties one sleep inhibition to the span between begin and end: the reducer gives the state, and
 * the stored cookie tells whether there is anything to release.
 */
#include "quillbay/recording/model/display-wake-assertion.hpp"

#include <cstdio>
#include <string>

namespace quillbay {


DisplayWakeAssertion::DisplayWakeAssertion(std::shared_ptr<platform::DisplaySleepInhibitor> inhibitor)
    : inhibitor_(std::move(inhibitor)) {}

DisplayWakeAssertion::~DisplayWakeAssertion() {
    end();
}

void DisplayWakeAssertion::begin() {
    if (state_ == DisplayWakeAssertionState::held) return;
    // The state turns held before the request is made, so a refusal leaves it held without a
    // cookie and further begins return early until end.
    state_ = reduceDisplayWakeAssertionState(state_, DisplayWakeAssertionEvent::recordingStarted);
    if (!inhibitor_) inhibitor_ = platform::makeSessionBusInhibitor();
    auto result = inhibitor_->inhibit(applicationName, reason);
    if (result.cookie) {
        assertion_ = result.cookie;
        return;
    }
    const std::string line = "display-wake assertion refused by IOKit (" + result.errorName +
                             ") \u2014 the display may sleep during this recording, which ends the "
                             "system-audio capture\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void DisplayWakeAssertion::end() {
    if (state_ == DisplayWakeAssertionState::idle) return;
    state_ = reduceDisplayWakeAssertionState(state_, DisplayWakeAssertionEvent::recordingEnded);
    // A cookie exists only after begin has used inhibitor_, so the pointer needs no check; after a
    // refusal there is nothing to release.
    if (assertion_) inhibitor_->release(*assertion_);
    assertion_.reset();
}

}  // namespace quillbay
