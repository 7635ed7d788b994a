/*
 * Maps the steps and the screen-recording stages to names and makes the decisions that move the
 * walk-through along. At launch resume picks the opening step from what was stored, next then
 * walks one step at a time, and decide turns three flags into a stage. All of it is computed from
 * the arguments and constant tables, so nothing here remembers an earlier call.
 */
#include "quillbay/onboarding/model/onboarding-step.hpp"

namespace quillbay {

namespace {

// Indexed by the enumerator's value, so the order must match Case. These are also the stored
// names: changing one makes fromStored return none for a value saved under the old spelling.
constexpr std::array<std::string_view, 6> stepNames = {"welcome",     "microphone",  "screenRecording",
                                                       "dictation",   "preferences", "handOff"};
constexpr std::array<std::string_view, 5> stageNames = {"ask", "remedy", "waiting", "confirmed", "granted"};

}  // namespace

const std::array<OnboardingStep, 6>& OnboardingStep::allCases() {
    static constexpr std::array<OnboardingStep, 6> cases = {welcome, microphone, screenRecording,
                                                            dictation, preferences, handOff};
    return cases;
}

std::optional<OnboardingStep> OnboardingStep::fromStored(std::string_view stored) {
    for (const OnboardingStep step : allCases())
        if (step.stored() == stored) return step;
    return std::nullopt;
}

std::optional<OnboardingStep> OnboardingStep::next() const {
    if (value_ == handOff) return std::nullopt;
    // The cast stays in range because handOff, the last case, has already returned: preferences
    // (4) gives handOff (5), and nothing reaches 6.
    return OnboardingStep(static_cast<Case>(value_ + 1));
}

std::string_view OnboardingStep::rawValue() const { return stepNames[value_]; }

namespace OnboardingPlan {

std::optional<OnboardingStep> resume(const std::optional<std::string>& completedVersion, std::string_view,
                                     std::optional<OnboardingStep> storedStep, bool inProgress) {
    // An unfinished walk-through resumes even over a recorded completion (a replay closed part way).
    if (inProgress && storedStep) return storedStep;
    // A completion recorded by any version, even as an empty text, suppresses it for good.
    if (completedVersion) return std::nullopt;
    // Also reached when inProgress is set but no step was stored; the walk-through then opens at
    // welcome.
    return storedStep.value_or(OnboardingStep::welcome);
}

bool awaitsScreenRecording(OnboardingStep at, bool stored) { return at == OnboardingStep::screenRecording && stored; }

}  // namespace OnboardingPlan

const std::array<ScreenRecordingStage, 5>& ScreenRecordingStage::allCases() {
    static constexpr std::array<ScreenRecordingStage, 5> cases = {ask, remedy, waiting, confirmed, granted};
    return cases;
}

ScreenRecordingStage ScreenRecordingStage::decide(bool granted, bool asked, bool awaiting) {
    // The qualified name is needed because the parameter granted hides the enumerator. A grant
    // seen while awaiting is confirmed, which advances by itself; without awaiting it is plain
    // granted.
    if (granted) return awaiting ? confirmed : ScreenRecordingStage::granted;
    if (awaiting) return waiting;
    return asked ? remedy : ask;
}

std::string_view ScreenRecordingStage::rawValue() const { return stageNames[value_]; }

}  // namespace quillbay
