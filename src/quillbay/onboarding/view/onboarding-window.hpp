#pragma once
// The first-run walk-through window: whether it opens at launch and at which step, its
// moves from step to step, the trips to the system's prompts, and its progress in the user
// defaults, so that a walk-through cut short by a quit, a crash or the relaunch a
// screen-recording grant needs resumes at the same step. Everything it does to the system
// goes through its Dependencies. Main thread only.
//
// The relaunch lives here too: a screen-recording grant reaches only a process started
// after it, and an installed update only the new copy, so the application quits and a
// small shell script started just before opens it again once the old process has gone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/concurrency/scheduler.hpp"
#include "platform/defaults/defaults-store.hpp"
#include "platform/ui/application.hpp"
#include "quillbay/onboarding/model/onboarding-step.hpp"
#include "quillbay/onboarding/view/onboarding-view.hpp"

namespace platform {
class MainQueueTimer;
}
namespace platform::ui {
class Window;
}

namespace quillbay {

class OnboardingWindow : public std::enable_shared_from_this<OnboardingWindow> {
public:
    static constexpr std::string_view inProgressKey = "com.tarnwick.dudid.onboardingInProgress";
    static constexpr std::string_view stepKey = "com.tarnwick.dudid.onboardingStep";
    static constexpr std::string_view awaitingKey = "com.tarnwick.dudid.onboardingAwaitingScreenRecording";
    static constexpr std::string_view completedVersionKey = "com.tarnwick.dudid.onboardingCompletedVersion";
    static constexpr double contentWidth = 560;
    static constexpr double contentHeight = 488;

    struct Dependencies {
        // Where the progress is kept: the user's defaults, or a harness's store in memory.
        std::shared_ptr<platform::DefaultsStore> defaults;
        std::string currentVersion;
        std::function<bool()> hasDudid;
        // Asks for microphone access; calls answered on the main queue once the user has answered.
        std::function<void(std::function<void()> answered)> requestMicrophone;
        std::function<bool()> screenRecordingGranted;
        // Asks for screen-recording access; answered gets the request's result on the main queue.
        std::function<void(std::function<void(bool)> answered)> requestScreenRecording;
        std::function<void()> requestAccessibility;
        // Whether dictation can hear its keys and type (dictation::Trust); none: it can.
        std::function<bool()> accessibilityTrusted;
        // Quits and reopens the application; returns when the quit did not (or not yet) happen.
        std::function<void()> relaunch;
        // The permissions as the steps show them, read afresh at every rebuild (none:
        // OnboardingView::Readings::live()); accessibilityTrusted, when given, answers for
        // the accessibility grant.
        std::function<OnboardingView::Readings()> readings;
        OnboardingView::Effects effects;
        // Whether showing and fronting may activate the application and focus the window.
        bool activates = true;
        // How long a landed grant's confirmation shows before moving on; none: until Continue.
        std::optional<double> confirmationBeat;
        // The clock of the confirmation's beat.
        std::shared_ptr<platform::Scheduler> scheduler = platform::Scheduler::shared();

        // Built afresh at every call: the version and the screen reader's state of now.
        static Dependencies live();
    };

    // The launch decision; true when a walk-through window is open afterwards.
    static bool presentIfNeeded(Dependencies dependencies, std::function<void()> onFinish);
    // Opens a walk-through at Welcome, or brings the open one forward at its step.
    static void presentFromStart(Dependencies dependencies, std::function<void()> onFinish);
    // The same with the live dependencies, finishing with the launch's finish action.
    static void presentFromStart();
    // Drops the open controller as the end of the process would: nothing written, no onFinish.
    static void simulateTermination();
    // The finish action the launch gave its walk-through, which the menu's replay reuses; and
    // a way to put one back (the harnesses replace it while they drive the window).
    static std::function<void()> launchFinish();
    static void setLaunchFinish(std::function<void()> finish);
    // The open controller, if any.
    static std::shared_ptr<OnboardingWindow> open();

    // The live relaunch: progress on disk, the helper started, then the shell's quit.
    static void relaunchApp();

    OnboardingWindow(OnboardingStep step, bool awaitingScreenRecording, Dependencies dependencies,
                     std::function<void()> onFinish);
    ~OnboardingWindow();
    OnboardingWindow(const OnboardingWindow&) = delete;
    OnboardingWindow& operator=(const OnboardingWindow&) = delete;

    // Builds and shows the window at the controller's step, storing the progress, and fronts it.
    void show();

    OnboardingStep step() const { return step_; }
    bool awaitingScreenRecording() const { return awaitingScreenRecording_; }
    bool isOver() const { return isOver_; }
    bool confirmationScheduled() const { return confirmation_ != nullptr; }
    platform::ui::Window* window() const { return window_.get(); }
    // The view value the window shows now.
    OnboardingView content();
    // What the window does when it is about to close (the user closed it, or close()).
    void windowWillClose();

private:
    void front();
    void rebuild();
    void persistProgress();
    void startObserving();
    void stopObserving();
    void scheduleConfirmationIfLanded();
    void prepareForTermination();
    void restoreAfterQuitDidNotHappen();
    void attachCloseHandler();
    void advance(OnboardingStep from);
    void grantMicrophone();
    void grantScreenRecording();
    void openScreenRecordingSettings();
    void sendToScreenRecording();
    void openMicrophoneSettings();
    void reopen();
    void grantAccessibility();
    void returnedFromPrompt(bool activating);
    void finish();
    void tearDown();
    void cancelConfirmation();

    std::unique_ptr<platform::ui::Window> window_;
    OnboardingStep step_;
    bool awaitingScreenRecording_;
    const Dependencies dependencies_;
    std::optional<bool> accessibilityTrusted_;  // asked once, when first drawn
    const std::function<void()> onFinish_;
    bool isOver_ = false;
    bool sentAway_ = false;
    std::unique_ptr<platform::MainQueueTimer> confirmation_;
    std::vector<platform::ui::ApplicationObservation> observers_;
};

}  // namespace quillbay
