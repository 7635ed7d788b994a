#pragma once
// What keeps the onboarding walk away from the user's system, and what it enumerates. The
// walk drives the real first-run window, but every effect that would leave the process (a
// preference written, a permission prompt, a relaunch, a login item, the menu-bar item,
// another application opened) goes through the window's dependencies and the view's
// effects, and the walk fills both with fakes that only record what was asked. Here: those
// fakes, the fixture that shows one posed walk-through view in a window, and the records
// of the states, scenarios and close cases the sections check. Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/defaults-store.hpp"
#include "quillbay/harness/ax-element.hpp"
#include "quillbay/onboarding/view/onboarding-window.hpp"

namespace platform::ui {
class Window;
}

namespace quillbay::harness::OnboardingWalk {

using Access = Permissions::Access;
using ScreenRecordingPreview = OnboardingView::ScreenRecordingPreview;

// The names the walk prints for states: "not-determined", "granted", "denied", "restricted";
// "notAsked", "askedNotGranted", "granted".
std::string printed(Access access);
std::string printed(ScreenRecordingPreview preview);

// A defaults store that holds everything in memory and ends with the object: no real
// domain behind it, so no write path can reach the user's preferences. It counts the
// writes of every key.
class QuillDefaults : public platform::DefaultsStore {
public:
    std::optional<platform::JsonValue> object(std::string_view key) const override;
    // The stored value when it is a boolean; none for anything else.
    std::optional<bool> boolean(std::string_view key) const override;
    std::optional<std::string> string(std::string_view key) const override;
    // Stores the value (null removes the key) and counts one write of key either way.
    void set(std::string_view key, platform::JsonValue value) override;
    // Removes the key; no write is counted.
    void remove(std::string_view key) override;
    void synchronize() override {}

    // How many times key was set; 0 for a key never set.
    int writes(std::string_view key) const;
    const std::map<std::string, int, std::less<>>& writeCounts() const { return writes_; }
    // The keys that hold a value now, in ascending order.
    std::vector<std::string> keys() const;

private:
    std::map<std::string, platform::JsonValue, std::less<>> values_;
    std::map<std::string, int, std::less<>> writes_;
};

// The calls a window and its fakes made, in order. Copies share one list.
class Recorder {
public:
    // Why a fake login item refused its registration.
    static constexpr std::string_view refused = "the walk's login item refuses every registration";

    const std::vector<std::string>& calls() const { return *calls_; }
    void record(std::string call) const { calls_->push_back(std::move(call)); }
    void clear() const { calls_->clear(); }
    // The view's five effects, each of which only records its call; with refusing, turning
    // the login item on fails as the real one does when it is refused.
    OnboardingView::Effects effects(bool refusingLoginRegistration) const;

private:
    std::shared_ptr<std::vector<std::string>> calls_ = std::make_shared<std::vector<std::string>>();
};

// The window's dependencies with fakes throughout: progress in defaults, prompts, the
// relaunch and the effects recorded by recorder; the callbacks run before their call is
// recorded. Screen recording reads as granted exactly when screenRecording is granted.
OnboardingWindow::Dependencies tourDependencies(std::shared_ptr<QuillDefaults> defaults, const Recorder& recorder,
                                                ScreenRecordingPreview screenRecording, bool activates,
                                                std::optional<double> confirmationBeat = std::nullopt,
                                                std::function<void()> onMicrophoneRequest = {},
                                                std::function<void()> onScreenRecordingRequest = {},
                                                std::function<void()> onRelaunch = {});

// One state of one step as the view can show it.
struct Pose {
    OnboardingStep step = OnboardingStep::welcome;
    Access microphone = Access::notDetermined;
    ScreenRecordingPreview screenRecording = ScreenRecordingPreview::notAsked;
    bool loginFailure = false;
    bool hasDudid = true;
    bool awaiting = false;  // waiting for the screen-recording grant in the system's settings

    // Restricted is never posed.
    static const std::vector<Access>& microphoneStates();
    static const std::vector<ScreenRecordingPreview>& screenRecordingStates();
    // Every step × microphone × screen recording × waiting × (login, notch): 432 poses,
    // combinations the tour never reaches included.
    static std::vector<Pose> all();

    // The 67-character row prefix: step, microphone, screen recording, waiting, login, notch.
    std::string description() const;
    // welcome_mic-not-determined_sr-notAsked_not-waiting_login-ok_dudid
    std::string fileName() const;
    // What pressing the primary control records ("advance", "grant microphone", …).
    std::string primaryAction() const;
    // The labels of the controls the state must show, in order.
    std::vector<std::string> expectedControls() const;
    bool operator==(const Pose&) const = default;
};

// One combination of outside answers for a walk from welcome to the end.
struct Scenario {
    Access microphone = Access::notDetermined;
    ScreenRecordingPreview screenRecording = ScreenRecordingPreview::notAsked;
    bool loginRefused = false;
    bool hasDudid = true;

    // 3 microphone × 3 screen-recording states × (login, notch): 36 scenarios.
    static std::vector<Scenario> all();
    // The 45-character row prefix: microphone, screen recording, login, notch.
    std::string description() const;
    // The label of the control that moves a walk on from step.
    std::string advancingControl(OnboardingStep step) const;
    bool operator==(const Scenario&) const = default;
};

// The walk-through's progress as a defaults store holds it.
struct Stored {
    bool inProgress = false;
    std::optional<std::string> step;
    bool awaiting = false;

    explicit Stored(const platform::DefaultsStore& defaults);
    Stored(bool inProgress, std::optional<std::string> step, bool awaiting)
        : inProgress(inProgress), step(std::move(step)), awaiting(awaiting) {}
    // "in progress true, step microphone, waiting false"
    std::string description() const;
    bool operator==(const Stored&) const = default;
};

// One way of closing the window part way.
struct CloseCase {
    std::string name;
    OnboardingStep openAt = OnboardingStep::welcome;
    std::optional<std::string> alreadyCompleted;  // a completed version stored before it opens
    std::vector<std::string> pressThrough;  // control labels pressed before the close
    std::optional<std::string> expectCompleted;  // none: no completion recorded
    std::optional<OnboardingStep> expectResume;  // none: the next launch does not reopen it
};

// A posed walk-through view in a window of the tour's size, centred; what the view's
// callbacks and effects do is recorded, and closing the window is the caller's.
struct PoseWindow {
    std::unique_ptr<platform::ui::Window> window;
    AXElement host;  // the window's content
    Recorder recorder;
};
// present, when given, makes the view the window shows from the pose and the view built.
using PosePresenter = std::function<platform::ui::View(const Pose&, const OnboardingView&)>;
PoseWindow open(const Pose& pose, bool activating, const PosePresenter& present = {});

// Orders the window out and closes it, then lets it go.
void closeWindow(std::unique_ptr<platform::ui::Window>& window);

}  // namespace quillbay::harness::OnboardingWalk
