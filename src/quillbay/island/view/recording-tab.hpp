#pragma once
// What hangs beside the housing while the panel is collapsed during a recording: the tab
// with the recording dot, the capture marks, the clock and a small level lane, and the
// "Saving…" tab that replaces it while the recording is filed. The Live… views read the
// session and hand plain values to the others.

#include <memory>
#include <vector>

#include "platform/ui/view.hpp"

namespace quillbay {

class SessionModel;

// The red dot of a live microphone; pulsing, it breathes from 0.4 to full opacity and back,
// 0.7 s each way, whatever the motion setting.
struct RecordingDot {
    bool pulses = false;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const RecordingDot&) const = default;
    static constexpr double side = 8;
    static constexpr double restingOpacity = 0.4;
    static constexpr double halfPeriod = 0.7;
};

// The computer's audio output is recorded too.
platform::ui::View SystemAudioMark();
// The screen is recorded too.
platform::ui::View ScreenCaptureMark();

struct RecordingTab {
    double elapsed = 0;  // seconds
    std::vector<float> levels;  // oldest first
    bool hasSystemChannel = false;
    bool captureScreen = false;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const RecordingTab&) const = default;
};

// The recording tab of the session's recording, redrawn at every meter tick.
platform::ui::View LiveRecordingTab(std::shared_ptr<SessionModel> session);

// The arc turns (or pulses with reduce motion) only while visible.
struct SavingTab {
    bool visible = true;
    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const SavingTab&) const = default;
};

}  // namespace quillbay
