/*
 * Pins the rules that decide where the walk-through starts and what its screen recording step
 * shows. The first test turns a stored name into a step and passes it to OnboardingPlan::resume
 * with the versions and the progress flag. The second fixes the order and spelling of the steps,
 * and the third tries every input of ScreenRecordingStage::decide.
 */
#include "quillbay/onboarding/model/onboarding-step.hpp"

#include <gtest/gtest.h>

namespace quillbay {
namespace {

TEST(OnboardingPlan, ResumesAsTheTableSays) {
    using S = OnboardingStep;
    struct Case {
        const char* name;
        std::optional<std::string> completed;
        std::string current;
        // Kept as text so that each row also goes through fromStored, which is how an unknown name
        // turns into no step.
        std::optional<std::string> storedName;  // as read from the defaults
        bool inProgress;
        // Empty means there is no step to resume.
        std::optional<OnboardingStep> expected;
    };
    // The rows fit one rule: a stored step wins if the flag is set or nothing was completed;
    // otherwise a completed version, even an empty or older one, gives no step, and none at all
    // gives welcome.
    const std::vector<Case> cases = {
        {"first launch", std::nullopt, "1.0", std::nullopt, false, S::welcome},
        {"replay closed part way", "1.0", "1.0", "dictation", true, S::dictation},
        {"completed, step left without the flag", "1.0", "1.0", "dictation", false, std::nullopt},
        {"stored step without the flag", std::nullopt, "1.0", "preferences", false, S::preferences},
        {"empty completed version", "", "1.0", std::nullopt, false, std::nullopt},
        {"in progress without a step, newer version", "1.0", "2.0", std::nullopt, true, std::nullopt},
        {"in progress without a step, never completed", std::nullopt, "2.0", std::nullopt, true, S::welcome},
        {"capitalised name reads as none", std::nullopt, "1.0", "Welcome", true, S::welcome},
        {"unknown name reads as none", "1.0", "1.0", "done", true, std::nullopt},
        {"waiting step resumes", std::nullopt, "1.0", "screenRecording", true, S::screenRecording},
    };
    for (const Case& c : cases) {
        // Stays empty both for a missing name and for one that does not parse, so "Welcome" with a
        // capital resumes like no name.
        std::optional<OnboardingStep> stored;
        if (c.storedName) stored = OnboardingStep::fromStored(*c.storedName);
        EXPECT_EQ(OnboardingPlan::resume(c.completed, c.current, stored, c.inProgress), c.expected) << c.name;
    }
}

TEST(OnboardingPlan, StepsKeepTheirOrderAndStoredNames) {
    // Written out again on purpose: these names are read back from the defaults, so a renamed step
    // would no longer match what is stored.
    const std::vector<std::string> names = {"welcome", "microphone", "screenRecording", "dictation", "preferences", "handOff"};
    const auto& steps = OnboardingStep::allCases();
    // Guards the indexing of names in the loop.
    ASSERT_EQ(steps.size(), names.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].index(), static_cast<int>(i));
        EXPECT_EQ(steps[i].stored(), names[i]);
        EXPECT_EQ(OnboardingStep::fromStored(names[i]), steps[i]);
        EXPECT_EQ(OnboardingStep::fromRawValue(names[i]), steps[i]);
        // The last step has no successor to compare with; its empty next() is checked after the
        // loop.
        if (i + 1 < steps.size()) {
            EXPECT_EQ(steps[i].next(), steps[i + 1]);
        }
    }
    EXPECT_EQ(OnboardingStep(OnboardingStep::handOff).next(), std::nullopt);
    // Matching is exact: case, a leading space and the empty string all count.
    for (const char* other : {"Welcome", "done", "", "handoff", " welcome"})
        EXPECT_EQ(OnboardingStep::fromStored(other), std::nullopt) << other;

    EXPECT_TRUE(OnboardingPlan::awaitsScreenRecording(OnboardingStep::screenRecording, true));
    EXPECT_FALSE(OnboardingPlan::awaitsScreenRecording(OnboardingStep::screenRecording, false));
    EXPECT_FALSE(OnboardingPlan::awaitsScreenRecording(OnboardingStep::dictation, true));
}

TEST(ScreenRecordingStage, DecidesAsTheTableSays) {
    using St = ScreenRecordingStage;
    // Every combination of (granted, awaiting, asked).
    for (const bool granted : {false, true})
        for (const bool awaiting : {false, true})
            for (const bool asked : {false, true}) {
                // Granted is looked at first, then awaiting, then asked. Asked therefore matters
                // only when the other two are false, where it picks remedy over ask.
                const St expected = granted ? (awaiting ? St::confirmed : St::granted)
                                            : (awaiting ? St::waiting : (asked ? St::remedy : St::ask));
                // decide takes asked before awaiting, unlike the loops above. All three are bool,
                // so a swap would still compile.
                const St stage = St::decide(granted, asked, awaiting);
                EXPECT_EQ(stage, expected) << granted << awaiting << asked;
                EXPECT_EQ(stage.advancesOnItsOwn(), stage == St::confirmed);
            }
    std::vector<std::string> names;
    for (const St stage : St::allCases()) names.emplace_back(stage.rawValue());
    EXPECT_EQ(names, (std::vector<std::string>{"ask", "remedy", "waiting", "confirmed", "granted"}));
}

}  // namespace
}  // namespace quillbay
