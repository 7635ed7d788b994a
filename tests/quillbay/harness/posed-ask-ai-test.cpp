// The Ask-AI controls' fixed sources: a pose's answers stand in for the live ones field by
// field, a pose that fixes every answer follows nothing live, and the emptying question is
// reached by its own button.

#include "quillbay/harness/posed-ask-ai.hpp"

#include <gtest/gtest.h>

#include "quillbay/ai/model/ai-choice.hpp"
#include "quillbay/harness/render-shot.hpp"
#include "quillbay/settings/model/settings-texts.hpp"

namespace quillbay::harness {
namespace {

TEST(PosedAskAI, APosesAnswersStandInFieldByFieldAndTheRestReadLive) {
    const AskAISources& live = AskAISources::live();
    const auto open = askAISourcesIn({});
    EXPECT_EQ(open->feedback(AIScope::library()), live.feedback(AIScope::library()));
    EXPECT_EQ(open->catalogue(), AIApp::catalogue());
    EXPECT_EQ(open->modeID(), AIChoice::shared().modeID());
    EXPECT_EQ(open->includeMedia(), AIChoice::shared().includeMedia());
    EXPECT_EQ(open->follows(), live.follows());

    AskAIPose fixed;
    fixed.feedback = std::map<std::string, AskAIActivity::Feedback>{{AskAIActivity::key(AIScope::aiFolder()), AskAIActivity::Working{}}};
    fixed.catalogue = std::vector<AIApp>(AIApp::catalogue().begin(), AIApp::catalogue().begin() + 1);
    fixed.modeID = std::optional<std::string>("a-mode-no-catalogue-has");
    fixed.includeMedia = !AIChoice::shared().includeMedia();
    fixed.storeRoot = "/nowhere/store";
    const auto sources = askAISourcesIn(fixed);
    EXPECT_EQ(sources->feedback(AIScope::aiFolder()), std::optional(AskAIActivity::Feedback(AskAIActivity::Working{})));
    EXPECT_EQ(sources->feedback(AIScope::library()), std::nullopt) << "a scope the table lacks rests";
    EXPECT_EQ(sources->catalogue(), *fixed.catalogue);
    EXPECT_EQ(sources->modeID(), "a-mode-no-catalogue-has");
    EXPECT_EQ(sources->includeMedia(), *fixed.includeMedia);
    EXPECT_EQ(sources->storeRoot(), "/nowhere/store");
    EXPECT_TRUE(sources->follows().empty());
    // Nothing chosen is an answer too.
    AskAIPose unchosen;
    unchosen.modeID = std::optional<std::string>();
    EXPECT_EQ(askAISourcesIn(unchosen)->modeID(), std::nullopt);
    // The renders' default fixes every answer, so a picture never reads this computer's state.
    EXPECT_TRUE(askAISourcesIn(defaultAskAIPose())->follows().empty());
}

TEST(PosedAskAI, TheEmptyingQuestionIsReachedByItsOwnButtonOnTheSettingsTab) {
    AskAIPose asking;
    asking.confirmingEmpty = true;
    EXPECT_EQ(askAIPresses(asking), std::vector<InputTarget>{settings::texts::emptyTheFolderEllipsis});
    asking.confirmingEmpty = false;
    EXPECT_TRUE(askAIPresses(asking).empty());
    EXPECT_TRUE(askAIPresses({}).empty());

    Shot shot;
    shot.askAIPose.confirmingEmpty = true;
    for (const auto& [mode, pressed] : {std::pair{Presentation::Mode::settings, true}, {Presentation::Mode::library, false}}) {
        shot.mode = mode;
        EXPECT_EQ(shot.presses().empty(), !pressed);
        EXPECT_EQ(shot.drawnInput().presses, shot.presses());
        EXPECT_TRUE(shot.input().presses.empty()) << "the resting input is the pointer's and the focus's alone";
    }
}

}  // namespace
}  // namespace quillbay::harness
