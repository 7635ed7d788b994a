// The Use-with-AI window's controller on a test's Ask-AI environment: what each action does
// to the walk-through, the stored choice and the copy, and how presenting and closing
// treat the one window.

#include "quillbay/ai/view/use-with-ai-window.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/window.hpp"
#include "quillbay/ai/model/ai-choice.hpp"
#include "quillbay/ai/model/ask-ai-activity.hpp"
#include "quillbay/ai/model/installed-ai-apps.hpp"
#include "support/support.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using Action = UseWithAIView::Action;
using Step = UseWithAIModel::Step;
using Result = UseWithAIModel::Result;

// A store with one recording that has a transcript, a pasteboard and defaults of the
// test's own, records of what the window asked of the system, and Cursor installed.
struct UseWithAIRig {
    // Declared first, so it is removed last, after the members that refer to paths inside it.
    testsupport::TemporaryFolder folder;
    fs::path root = folder / "store";
    std::shared_ptr<platform::ui::MemoryPasteboard> pasteboard = std::make_shared<platform::ui::MemoryPasteboard>();
    // A volatile domain starts empty, so a test can tell a stored choice from none, and the user's
    // own choice is not involved.
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::vector<fs::path> revealed, opened;
    std::vector<std::pair<fs::path, fs::path>> openedFolders;
    std::vector<std::string> addresses;
    // The look-up finds just this entry, so Cursor counts as installed and Claude does not. Its
    // file path is what the opening actions are expected to hand on.
    InstalledAIApps installed{{.entries = [] {
                                   platform::DesktopEntry cursor;
                                   cursor.file = "/apps/cursor.desktop";
                                   cursor.id = "com.todesktop.230313mzl4w4u92";
                                   cursor.type = "Application";
                                   cursor.name = "Cursor";
                                   return std::vector<platform::DesktopEntry>{cursor};
                               },
                               .icon = [](const platform::DesktopEntry&) { return nullptr; }}};

    // Puts the rig's recorders in place of the system and writes the one note. The closures keep
    // `this` in an environment shared by the whole process, so the rig must not move, and only one
    // may exist at a time.
    UseWithAIRig() {
        AskAI::Environment environment;
        environment.defaults = defaults;
        environment.pasteboard = pasteboard;
        environment.storeRoot = [this] { return root; };
        environment.reveal = [this](const fs::path& item) { revealed.push_back(item); };
        environment.openURL = [this](const std::string& address) { addresses.push_back(address); };
        environment.openApp = [this](const fs::path& app) { opened.push_back(app); };
        environment.openFolder = [this](const fs::path& folder, const fs::path& app) { openedFolders.emplace_back(folder, app); };
        environment.windowActivates = false;
        AskAI::setEnvironment(std::move(environment));
        // The shared choice lives on between tests, so it is reloaded once the environment with
        // the fresh defaults is in place.
        AIChoice::shared().reload();
        UseWithAIWindow::installedApps() = &installed;

        tarnwick::Note note;
        note.id = "talk";
        note.type = "memo";
        note.source = "inbox";
        note.captured = tarnwick::NoteTimestamp::fromISO("2024-03-05T10:30:00+01:00");
        note.title = "Talk";
        note.sourceUUID = "uuid-talk";
        note.engine = "none";
        note.quality = "pending";
        // Relative to the store's root; the transcript written below must sit at exactly this
        // place.
        note.transcript = "notes/talk/talk.txt";
        fs::create_directories(root / "notes" / "talk");
        testsupport::writeFile(root / "notes" / "talk" / "talk.txt", "[speaker 1] Hello there.\n");
        testsupport::writeFile(root / "notes" / "talk" / "talk.md", note.toMarkdown());
    }
    // Order matters: the window is closed and outstanding work is run while the rig's members
    // still exist. Only then are the shared pointer and environment reset, because both refer to
    // this object.
    ~UseWithAIRig() {
        if (auto live = UseWithAIWindow::live(); live && live->window()) live->perform(Action::of(Action::Kind::done));
        settle();
        UseWithAIWindow::installedApps() = nullptr;
        AskAI::setEnvironment(AskAI::Environment{});
    }

    // Waits until the installed apps have been looked up, so that the opening actions find Cursor.
    // The reference belongs to the live window; a test that closes the window must hold the shared
    // pointer to go on using it.
    UseWithAIWindow& present(std::optional<AIScope> scope) {
        UseWithAIWindow::present(std::move(scope));
        EXPECT_TRUE(platform::MainQueue::shared().runUntil([&] { return installed.checked(); }, 20));
        return *UseWithAIWindow::live();
    }
    // Until every copy has landed and the main queue is idle.
    static void settle() {
        // Looks only at the live window's result. A copy made stale by presenting again is not
        // waited for, since the result is then no longer `working`.
        platform::MainQueue::shared().runUntil(
            [] {
                const auto live = UseWithAIWindow::live();
                return !live || live->model().result().kind != Result::Kind::working;
            },
            20);
        // Runs what the finished copy may have left on the queue, so the checks that follow see
        // the final state.
        platform::MainQueue::shared().runPending();
    }
};

// Cursor has a single mode, so choosing the app skips the mode step: the choice is stored and the
// copy starts in the same call.
TEST(UseWithAIWindow, ChoosingAnAppWithOneModeStoresItAndCopiesForTheScope) {
    UseWithAIRig rig;
    UseWithAIWindow& window = rig.present(AIScope::recording("talk"));
    ASSERT_TRUE(window.window());
    EXPECT_EQ(window.window()->host().size(), (platform::ui::Size{560, 664}));
    EXPECT_EQ(window.model().step(), Step::chooseApp());

    window.perform(Action::chooseApp("cursor"));
    // The choice has to reach both the defaults and the shared object that the rest of the program
    // reads.
    EXPECT_EQ(rig.defaults->string(AIChoice::modeKey), "cursor");
    EXPECT_EQ(AIChoice::shared().modeID(), "cursor");
    EXPECT_EQ(window.model().step(), Step::steps("cursor"));
    EXPECT_EQ(window.model().result(), Result::working());
    // A second copy waits for the first.
    const auto turn = window.model().turn();
    window.perform(Action::of(Action::Kind::copyAgain));
    // An unchanged turn shows that no new copy began while the first was running.
    EXPECT_EQ(window.model().turn(), turn);
    rig.settle();
    const fs::path noteFolder = rig.root / "notes" / "talk";
    // For a recording the prompt names the note's own folder, notes/talk, and not the store's
    // root.
    EXPECT_EQ(window.model().result(), Result::copied({AIApp::mode("cursor")->mode, AskAI::Copied::Prompt{noteFolder}}));
    ASSERT_TRUE(rig.pasteboard->string());
    EXPECT_TRUE(rig.revealed.empty());  // the window never reveals on its own
    // The panel's controls show the same copy.
    EXPECT_TRUE(AskAIActivity::shared().feedback(AIScope::recording("talk")));

    // Cursor is installed: the folder opens in it; the app opens; the guide has the mode's anchor.
    window.perform(Action::of(Action::Kind::showInFinder));
    window.perform(Action::of(Action::Kind::openInApp));
    window.perform(Action::of(Action::Kind::openApp));
    window.perform(Action::of(Action::Kind::fullGuide));
    EXPECT_EQ(rig.revealed, std::vector<fs::path>{noteFolder});
    // Opening in the app passes the folder along with the app, while plain opening, checked next,
    // passes the app alone.
    EXPECT_EQ(rig.openedFolders, (std::vector<std::pair<fs::path, fs::path>>{{noteFolder, "/apps/cursor.desktop"}}));
    EXPECT_EQ(rig.opened, std::vector<fs::path>{"/apps/cursor.desktop"});
    EXPECT_EQ(rig.addresses, std::vector<std::string>{AskAI::guideURL(AIApp::mode("cursor")->mode)});
}

// Goes through an app with several modes, Claude, and shows that a choice is stored only once a
// mode is picked.
TEST(UseWithAIWindow, AppsWithSeveralModesAskForOneAndUnknownIdsChangeNothing) {
    UseWithAIRig rig;
    UseWithAIWindow& window = rig.present(AIScope::recording("talk"));
    // "zed" is neither an app nor a mode of the catalogue; both actions must leave the step as it
    // was.
    window.perform(Action::chooseApp("zed"));
    window.perform(Action::chooseMode("zed"));
    EXPECT_EQ(window.model().step(), Step::chooseApp());
    // The guide without a mode has no anchor.
    window.perform(Action::of(Action::Kind::fullGuide));
    EXPECT_EQ(rig.addresses, std::vector<std::string>{AskAI::guideURL(std::nullopt)});

    window.perform(Action::chooseApp("claude"));
    EXPECT_EQ(window.model().step(), Step::chooseMode("claude"));
    EXPECT_EQ(window.model().result(), Result::none());
    // Choosing the app alone stores nothing, so going back from here leaves no half-made choice.
    EXPECT_FALSE(rig.defaults->string(AIChoice::modeKey));
    window.perform(Action::of(Action::Kind::back));
    EXPECT_EQ(window.model().step(), Step::chooseApp());
    window.perform(Action::chooseApp("claude"));
    window.perform(Action::chooseMode("claude-chat"));
    EXPECT_EQ(rig.defaults->string(AIChoice::modeKey), "claude-chat");
    rig.settle();
    EXPECT_EQ(window.model().result().kind, Result::Kind::copied);
    // Claude is not installed: neither opening does anything.
    window.perform(Action::of(Action::Kind::openInApp));
    window.perform(Action::of(Action::Kind::openApp));
    EXPECT_TRUE(rig.opened.empty() && rig.openedFolders.empty());
    // "Change app" keeps the result and the turn.
    const auto turn = window.model().turn();
    window.perform(Action::of(Action::Kind::change));
    EXPECT_EQ(window.model().step(), Step::chooseApp());
    EXPECT_EQ(window.model().result().kind, Result::Kind::copied);
    EXPECT_EQ(window.model().turn(), turn);
}

// With a null scope there is nothing to copy, so choosing an app ends with the stored choice and
// no result.
TEST(UseWithAIWindow, WithoutAScopeAChoiceIsOnlyRecordedAndFinderShowsTheStore) {
    UseWithAIRig rig;
    UseWithAIWindow& window = rig.present(std::nullopt);
    window.perform(Action::of(Action::Kind::showInFinder));
    window.perform(Action::chooseApp("cursor"));
    EXPECT_EQ(rig.defaults->string(AIChoice::modeKey), "cursor");
    EXPECT_EQ(window.model().result(), Result::none());
    // Gives a copy started by mistake time to land before the pasteboard is checked.
    rig.settle();
    EXPECT_FALSE(rig.pasteboard->string());
    window.perform(Action::of(Action::Kind::copyAgain));
    EXPECT_EQ(window.model().result(), Result::none());
    window.perform(Action::of(Action::Kind::showInFinder));
    // One entry from before the choice and one from after it: without a copied item, the store's
    // root is shown both times.
    EXPECT_EQ(rig.revealed, (std::vector<fs::path>{rig.root, rig.root}));
}

TEST(UseWithAIWindow, PresentingAgainRestartsAndDropsALateCopyAndClosingBuildsAFreshWindow) {
    UseWithAIRig rig;
    UseWithAIWindow& window = rig.present(AIScope::recording("talk"));
    // Holding the window keeps `window` valid after closing. It also means a new window cannot get
    // the same address, so the later comparison of pointers is meaningful.
    const auto first = UseWithAIWindow::live();
    window.perform(Action::chooseApp("cursor"));
    ASSERT_EQ(window.model().result(), Result::working());
    // Presented again while the copy runs: back at the apps, the scope kept, the copy stale.
    rig.present(std::nullopt);
    EXPECT_EQ(UseWithAIWindow::live(), first);
    EXPECT_EQ(window.model().step(), Step::chooseApp());
    EXPECT_EQ(window.model().scope(), AIScope::recording("talk"));
    // Waits on the shared activity, because the window already shows no result although the copy
    // still runs. The feedback is dereferenced unchecked, so it must exist from the moment the
    // copy starts.
    platform::MainQueue::shared().runUntil(
        [] { return !std::holds_alternative<AskAIActivity::Working>(*AskAIActivity::shared().feedback(AIScope::recording("talk"))); },
        20);
    // Lets the late copy report back first; otherwise the next check would pass without having
    // tested anything.
    platform::MainQueue::shared().runPending();
    EXPECT_EQ(window.model().result(), Result::none());
    rig.present(AIScope::library());
    // A given scope replaces the kept one, whereas the null scope above left it alone.
    EXPECT_EQ(window.model().scope(), AIScope::library());

    // Closed (by Done, as by the close button) and presented again: a new window at the apps.
    window.perform(Action::chooseApp("claude"));
    first->perform(Action::of(Action::Kind::done));
    // The platform window goes at once, but live() is checked only after the queue has run. It
    // must then be empty even though the test still holds the old object.
    EXPECT_FALSE(first->window());
    platform::MainQueue::shared().runPending();
    EXPECT_FALSE(UseWithAIWindow::live());
    UseWithAIWindow& again = rig.present(std::nullopt);
    EXPECT_NE(&again, first.get());
    EXPECT_EQ(again.model().step(), Step::chooseApp());
    // A fresh window starts without a scope: the library scope of the closed one is not carried
    // over, unlike when an open window is presented again.
    EXPECT_FALSE(again.model().scope());
    // Closed by its close button.
    again.window()->close();
    // The close button takes another way in than Done, and must let go of the live window just the
    // same once the queue has run.
    platform::MainQueue::shared().runPending();
    EXPECT_FALSE(UseWithAIWindow::live());
}

}  // namespace
}  // namespace quillbay
