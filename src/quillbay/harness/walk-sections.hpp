#pragma once
// The six sections of the onboarding walk, each callable alone: every posed state measured
// and its semantics checked (1), every scenario walked to the end by pressing (2), the
// window closed part way (3), the keyboard on every step (4), the Welcome Tour replay (5),
// and the tour ended without a word and launched again (6). Each prints its own lines and
// returns its tally. Main thread only; every wait is a bounded pump.

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.hpp"
#include "platform/ui/view.hpp"
#include "quillbay/harness/onboarding-walk.hpp"
#include "quillbay/harness/walk-fixtures.hpp"

namespace quillbay::harness::OnboardingWalk {

// What a test changes of what the walk drives, to prove the walk fails where it should;
// empty hooks leave everything as built.
struct Hooks {
    // Runs on every dependency set the walk builds for a tour window, last.
    std::function<void(OnboardingWindow::Dependencies&)> dependencies;
    // The view a posed window shows in place of the walk-through view built for the pose.
    PosePresenter poseView;
};

// A control may stand this far outside the visible area before it counts as cut off.
constexpr double overflowTolerance = 0.5;
// The least contrast a focus ring needs against what it is drawn over.
constexpr double ringMinimum = 3.0;

// A step's raw name, as the walk prints it.
inline std::string raw(OnboardingStep step) { return std::string(step.rawValue()); }

// The six sections with these hooks, in their order.
std::vector<Section> sections(const Hooks& hooks);

// The heading of a step as the window shows it; the welcome title by the notch.
std::string stepTitle(OnboardingStep step, bool hasDudid = true);
// "Step 3 of 6".
std::string stepCounter(OnboardingStep step);

// ---- section 1 -----------------------------------------------------------------------------

struct Measurement {
    int controls = 0;
    std::vector<std::string> failures;
    // From the lowest control's bottom edge up to the visible area's bottom edge.
    double bottomClearance = std::numeric_limits<double>::infinity();
    // From the window's top edge down to the highest element's top edge.
    double topClearance = std::numeric_limits<double>::infinity();
};
// content is where the window shows its content on the screen, window its outer frame.
Measurement measure(const AXElement& root, const platform::ui::Rect& content, const platform::ui::Rect& window, const Pose& pose);
// No image exposed, the title the only heading, the step counter, named buttons, the step's
// status text and, on the preferences step, the two switches with their values.
std::vector<std::string> semantics(const AXElement& root, const Pose& pose);
SectionResult reachability(const std::optional<std::filesystem::path>& out, const Hooks& hooks = {});

// ---- section 2 -----------------------------------------------------------------------------

enum class PressMethod { accessibility, pointer };
std::string printed(PressMethod method);
struct WalkResult {
    std::vector<std::string> failures;
    int resent = 0;  // pointer clicks sent again after another application took the focus
};
WalkResult walk(const Scenario& scenario, PressMethod method, const Hooks& hooks = {});
SectionResult walk(const std::vector<PressMethod>& methods, const Hooks& hooks = {});

// ---- section 3 -----------------------------------------------------------------------------

// The seven cases in their order.
std::vector<CloseCase> closeCases();
std::vector<std::string> close(const CloseCase& closeCase, const Hooks& hooks = {});
SectionResult closing(const Hooks& hooks = {});

// Where the next launch resumes by the stored progress, as the launch decides; none when
// it opens nothing.
std::optional<OnboardingStep> nextLaunch(const platform::DefaultsStore& defaults);

// ---- section 4 -----------------------------------------------------------------------------

SectionResult keyboard(const Hooks& hooks = {});

// ---- the tour drivers and section 5 --------------------------------------------------------

enum class TourMode { firstRun, replay };
std::string printed(TourMode mode);

// The open tour of OnboardingWindow::open(), its window and its content.
struct Tour {
    std::shared_ptr<OnboardingWindow> controller;
    platform::ui::Window* window = nullptr;
    AXElement content;
};
// Opens the tour as the application does: at launch for a first run, from the menu over a
// finished tour for a replay; none when it did not open so.
std::optional<Tour> openTour(TourMode mode, QuillDefaults& defaults, OnboardingWindow::Dependencies dependencies,
                             std::function<void()> onFinish);
// Presses the tour forward to step; none, or what went wrong.
std::optional<std::string> walkForward(const Tour& tour, OnboardingStep to);
struct Resumed {
    Tour tour;
    std::vector<std::string> failures;
};
// The tour a relaunch opened, checked to stand at step with the pose's controls, in front.
std::optional<Resumed> checkResumed(OnboardingStep step, const Pose& expecting);
// The application's visible windows that show the walk-through.
std::vector<platform::ui::Window*> tourWindows();
SectionResult welcomeTour(const Hooks& hooks = {});

// ---- section 6 -----------------------------------------------------------------------------

enum class Ending { silent, grantLanded, nothingLanded };
std::vector<std::string> resume(TourMode mode, OnboardingStep endedAt, Ending ending, const Hooks& hooks = {});
std::vector<std::string> finishedStaysFinished(TourMode mode, const Hooks& hooks = {});
std::vector<std::string> reopenNow(const Hooks& hooks = {});
std::vector<std::string> confirmationWaitsForContinue(const Hooks& hooks = {});
std::vector<std::string> closedWhileWaiting(const Hooks& hooks = {});
std::vector<std::string> microphoneReturn(const Hooks& hooks = {});
SectionResult resumeAfterTermination(const Hooks& hooks = {});

}  // namespace quillbay::harness::OnboardingWalk
