// The Use-with-AI walk-through's state and the texts it derives: the order of the apps, the
// target of a copy, restarts, an app's line and a path line.

#include "quillbay/ai/model/use-with-ai-model.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quillbay/ai/model/ai-choice.hpp"
#include "quillbay/ai/view/use-with-ai-view.hpp"
#include "quillbay/harness/render-ai-fixtures.hpp"

namespace quillbay {
namespace {

using Result = UseWithAIModel::Result;
using Step = UseWithAIModel::Step;

// Comparing ids in order keeps a failure readable: it prints two short lists of names.
std::vector<std::string> idsOf(const std::vector<AIApp>& apps) {
    std::vector<std::string> ids;
    for (const AIApp& app : apps) ids.push_back(app.id);
    return ids;
}

TEST(UseWithAIModel, InstalledAppsComeFirstEachPartInCatalogueOrder) {
    struct Case {
        std::vector<std::string> installed;
        std::vector<std::string> expected;
    };
    // The order in which apps are listed as installed doesn't count: cursor before chatgpt still
    // gives chatgpt, cursor, then the rest. "other" gets no special place either; once it is in
    // the installed map it moves ahead of chatgpt.
    const std::vector<Case> cases = {
        {{}, {"claude", "chatgpt", "cursor", "other"}},
        {{"cursor", "chatgpt"}, {"chatgpt", "cursor", "claude", "other"}},
        {{"other", "claude"}, {"claude", "other", "chatgpt", "cursor"}},
        // An id the catalogue does not hold changes nothing.
        {{"zed"}, {"claude", "chatgpt", "cursor", "other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.installed));
        InstalledAIApps::Apps installed;
        // The ordering goes by the map's key, the app id; the path and the missing icon only fill
        // the entry.
        for (const auto& id : c.installed) installed[id] = InstalledAIApp{"/usr/share/applications/" + id + ".desktop", nullptr};
        const UseWithAIModel model(std::nullopt, harness::fixedSources(AIApp::catalogue(), installed, std::nullopt, {}));
        EXPECT_EQ(idsOf(model.orderedApps()), c.expected);
    }
}

TEST(UseWithAIModel, LiveSourcesAnswerWhatTheirObjectsHoldWhenAsked) {
    // Effects that find nothing keep the machine's own apps out of the test. The object is
    // declared before the model because the live sources are given its address.
    InstalledAIApps apps{{.entries = [] { return std::vector<platform::DesktopEntry>{}; },
                          .icon = [](const platform::DesktopEntry&) { return nullptr; }}};
    const UseWithAIModel model(std::nullopt, UseWithAISources::live(&apps));
    // Addresses are compared, here and in the next check: the model passes on the objects' own
    // data and not a copy taken when it was made.
    EXPECT_EQ(&model.catalogue(), &AIApp::catalogue());
    EXPECT_EQ(&model.installed(), &apps.apps());
    EXPECT_EQ(model.sources().follows(), (std::vector<platform::ui::ObservableObject*>{&apps, &AIChoice::shared()}));
    // The choice is shared by the whole process, so the value found here is put back below for the
    // tests that run later. The model was made before the change and must still report it, which
    // shows that it asks anew each time.
    const std::optional<std::string> before = AIChoice::shared().modeID();
    AIChoice::shared().setModeID("chatgpt-chat");
    EXPECT_EQ(model.currentModeID(), "chatgpt-chat");
    AIChoice::shared().setModeID(before);
    EXPECT_EQ(model.currentModeID(), before);
}

TEST(UseWithAIModel, TheCopiedTargetIsTheFolderOrTheTranscriptFileOfACopyOnly) {
    const AIMode mode = AIApp::mode("claude-code")->mode;
    struct Case {
        const char* name;
        Result result;
        std::optional<std::filesystem::path> target;
    };
    // A prompt points to its notes folder and a transcript to its file, if it has one. The
    // working, not-ready and none results have no target, although nothing else about the model
    // differs.
    const std::vector<Case> cases = {
        {"prompt", Result::copied({mode, AskAI::Copied::Prompt{"/store/notes/a"}}), "/store/notes/a"},
        {"transcript with a file", Result::copied({mode, AskAI::Copied::Transcript{"/store/notes/a/a.txt"}}), "/store/notes/a/a.txt"},
        {"transcript without a file", Result::copied({mode, AskAI::Copied::Transcript{std::nullopt}}), std::nullopt},
        {"working", Result::working(), std::nullopt},
        {"not ready", Result::notReady(AINotReady::of(AINotReady::Reason::noTranscript)), std::nullopt},
        {"none", Result::none(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new model for each case, so that no target can linger from the case before.
        UseWithAIModel model;
        model.setResult(c.result);
        EXPECT_EQ(model.copiedTarget(), c.target);
    }
}

TEST(UseWithAIModel, ARestartGoesBackToTheAppsAndMakesAnEarlierTurnStale) {
    UseWithAIModel model(AIScope::recording("a"));
    int notified = 0;
    model.subscribe([&] { ++notified; });
    // Moves the step, the result and the turn away from their starting values; otherwise the
    // checks after the restart would pass even if it reset nothing.
    model.setStep(Step::steps("cursor"));
    model.setResult(Result::working());
    const auto turn = model.beginTurn();
    EXPECT_EQ(turn, 1);
    // The calls above may have notified, so the count starts again before the one call that must
    // stay silent.
    notified = 0;
    model.setStep(Step::steps("cursor"));  // the same value: nobody hears it
    EXPECT_EQ(notified, 0);

    model.restart(AIScope::library());
    EXPECT_EQ(model.step(), Step::chooseApp());
    EXPECT_EQ(model.result(), Result::none());
    EXPECT_EQ(model.scope(), AIScope::library());
    // Work begun under the old turn can compare its number with the model's and see that it is out
    // of date. Only the inequality matters, not the new number.
    EXPECT_NE(model.turn(), turn);
    const auto next = model.beginTurn();
    // beginTurn returns the number that the model then holds, so a caller can keep it for that
    // comparison.
    EXPECT_EQ(next, model.turn());
}

TEST(UseWithAIView, AnAppsLineIsItsOnlySummaryOrItsModesShortNames) {
    // Id and name are the same and the summary is built from the name, so an expected line shows
    // which of the two was used.
    const auto mode = [](std::string name) { return AIMode{name, name, AIAccess::pasteOnly, "summary of " + name, {}, ""}; };
    struct Case {
        const char* name;
        std::vector<AIMode> modes;
        std::string line;
    };
    // A single mode gives its summary. With more, the app's name and a space are cut from the
    // front of each name, then they are joined by commas with "or" before the last: Alpha Desk,
    // Alpha Web and Notes become "Desk, Web or Notes".
    const std::vector<Case> cases = {
        {"no modes", {}, ""},
        {"one mode", {mode("Alpha Desk")}, "summary of Alpha Desk"},
        {"two modes", {mode("Alpha Desk"), mode("Notes")}, "Desk or Notes"},
        {"three modes", {mode("Alpha Desk"), mode("Alpha Web"), mode("Notes")}, "Desk, Web or Notes"},
        // Only the name followed by a space is taken off, and exactly as written.
        {"named like the app", {mode("Alpha"), mode("alpha Web"), mode("AlphaWeb")}, "Alpha, alpha Web or AlphaWeb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Id and name differ only in case, so "alpha Web" staying whole shows that the name is
        // what gets cut, not the id.
        EXPECT_EQ(UseWithAIView::appLine(AIApp{"alpha", "Alpha", {}, {}, c.modes}), c.line);
    }
    // The catalogue's own: Claude's three modes and Cursor's one.
    EXPECT_EQ(UseWithAIView::appLine(AIApp::catalogue()[0]), "Code, Cowork or Chat");
    EXPECT_EQ(UseWithAIView::appLine(AIApp::catalogue()[2]), AIApp::catalogue()[2].modes[0].summary);
}

TEST(UseWithAIView, APathLineShowsTheHomeFolderAsATildeAndSpeaksTheWholePath) {
    const char* home = std::getenv("HOME");
    // The expected "~" stands for this variable's value, so the test can't go on when it is unset
    // or empty.
    ASSERT_TRUE(home && *home);
    const std::filesystem::path inside = std::filesystem::path(home) / "quill" / "notes";
    const auto line = UseWithAIView::pathLine("Notes folder", inside);
    // The shown line has two spaces and the shortened path, while the spoken one has a colon and
    // the full path, so that no tilde is read out.
    EXPECT_EQ(line.shown, "Notes folder  ~/quill/notes");
    EXPECT_EQ(line.spoken, "Notes folder: " + inside.string());
    // A path outside the home folder is the same in both forms.
    const auto outside = UseWithAIView::pathLine("Folder", "/srv/quill");
    EXPECT_EQ(outside.shown, "Folder  /srv/quill");
    EXPECT_EQ(outside.spoken, "Folder: /srv/quill");
}

}  // namespace
}  // namespace quillbay
