#pragma once
// Keeps the display awake while a recording runs: a display that sleeps ends the capture
// of system audio. A refusal only writes a line on standard error; the recording goes on.
// Used on the main thread.

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/power/display-sleep-inhibitor.hpp"
#include "quillbay/recording/model/display-wake-state.hpp"

namespace quillbay {

class DisplayWakeAssertion {
public:
    static constexpr const char* applicationName = "Quillbay";
    static constexpr const char* reason = "Quillbay is recording";

    // The session bus's screen saver service when no inhibitor is given; it is reached
    // on the first begin.
    explicit DisplayWakeAssertion(std::shared_ptr<platform::DisplaySleepInhibitor> inhibitor = nullptr);
    ~DisplayWakeAssertion();
    DisplayWakeAssertion(const DisplayWakeAssertion&) = delete;
    DisplayWakeAssertion& operator=(const DisplayWakeAssertion&) = delete;

    // Takes the assertion unless held; a refused one is not asked for again before end.
    void begin();
    // Releases it when held.
    void end();

    DisplayWakeAssertionState state() const { return state_; }

private:
    std::shared_ptr<platform::DisplaySleepInhibitor> inhibitor_;
    DisplayWakeAssertionState state_ = DisplayWakeAssertionState::idle;
    std::optional<std::uint32_t> assertion_;
};

}  // namespace quillbay
