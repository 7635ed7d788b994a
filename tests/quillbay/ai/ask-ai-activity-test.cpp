/*
 * Runs Ask-AI requests against a store in a temporary folder and checks the outcome handed to the
 * caller, the feedback kept per scope, and the effects on the pasteboard, the revealed folders and
 * the chooser. AskRig installs its own environment, which the shared AIChoice reads too, so a test
 * begins with fresh defaults. A request that starts work answers through the main queue, so a test
 * must run that queue before it looks at the result. Feedback then expires by the manual clock,
 * which stands still until a test moves it.
 */
#include "quillbay/ai/model/ask-ai-activity.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/pasteboard.hpp"
#include "quillbay/ai/model/ai-choice.hpp"
#include "quillbay/harness/posed-ask-ai.hpp"
#include "support/support.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;
using testsupport::writeFile;
using Reason = AINotReady::Reason;

// The lookup is dereferenced as it comes, so id must be one the catalogue has.
const AIMode& catalogueMode(const std::string& id) { return AIApp::mode(id)->mode; }

// The Ask-AI environment of a test: a store in a temporary folder, an in-process pasteboard
// and defaults, a clock the test moves, and records of what was revealed and presented.
struct AskRig {
    TemporaryFolder folder;
    // Built from folder, so it has to stay declared after it: members are initialised in
    // declaration order.
    fs::path root = folder / "store";
    std::shared_ptr<platform::ui::MemoryPasteboard> pasteboard = std::make_shared<platform::ui::MemoryPasteboard>();
    std::shared_ptr<platform::ManualScheduler> clock = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<platform::UserDefaults> defaults = platform::UserDefaults::volatileDomain();
    std::vector<fs::path> revealed;
    std::vector<AIScope> presented;
    AskAIActivity activity;
    int notifications = 0;

    AskRig() {
        AskAI::Environment environment;
        environment.defaults = defaults;
        environment.pasteboard = pasteboard;
        environment.storeRoot = [this] { return root; };
        environment.reveal = [this](const fs::path& item) { revealed.push_back(item); };
        // value() throws on a missing scope, so the record holds real scopes and nothing else.
        environment.presentUseWithAI = [this](const std::optional<AIScope>& scope) { presented.push_back(scope.value()); };
        environment.scheduler = clock;
        AskAI::setEnvironment(std::move(environment));
        // Must follow setEnvironment: AIChoice is shared between tests, and this makes it drop
        // what an earlier one left and read the rig's empty defaults.
        AIChoice::shared().reload();
        activity.subscribe([this] { ++notifications; });
        // One recording with a transcript, one without.
        writeNote("talk", "[speaker 1] Hello there.\n");
        writeNote("quiet", "");
    }
    // The environment's callbacks hold this rig's address. The destructor body runs before the
    // members are destroyed, so the callbacks are replaced while what they point to still exists.
    ~AskRig() { AskAI::setEnvironment(AskAI::Environment{}); }

    void writeNote(const std::string& id, const std::string& transcript) {
        tarnwick::Note note;
        note.id = id;
        note.type = "memo";
        note.source = "inbox";
        note.captured = tarnwick::NoteTimestamp::fromISO("2024-03-05T10:30:00+01:00");
        note.title = "Talk " + id;
        note.sourceUUID = "uuid-" + id;
        note.engine = "none";
        note.quality = "pending";
        const fs::path home = root / "notes" / id;
        fs::create_directories(home);
        // An empty transcript leaves out both the text file and the note's reference to it, which
        // is how "quiet" becomes a recording without a transcript. The reference is relative to
        // the store root, such as notes/talk/talk.txt.
        if (!transcript.empty()) {
            writeFile(home / (id + ".txt"), transcript);
            note.transcript = "notes/" + id + "/" + id + ".txt";
        }
        writeFile(home / (id + ".md"), note.toMarkdown());
    }
    // Writes to the defaults directly, since AIChoice does not store the mode itself, and then
    // reloads so that the shared choice takes the value up. nullopt removes the key, which is
    // different from storing an empty text.
    void choose(std::optional<std::string> modeID) {
        if (modeID) {
            defaults->setString(AIChoice::modeKey, *modeID);
        } else {
            defaults->remove(AIChoice::modeKey);
        }
        AIChoice::shared().reload();
    }

    // Runs the main queue until the request answers.
    static AskAI::Outcome awaited(const std::function<void(AskAIActivity::Done)>& request) {
        // Shared with the callback rather than held on the stack, so an answer that comes after
        // the wait has given up still writes to live memory.
        auto answer = std::make_shared<std::optional<AskAI::Outcome>>();
        request([answer](AskAI::Outcome outcome) { *answer = std::move(outcome); });
        EXPECT_TRUE(platform::MainQueue::shared().runUntil([&] { return answer->has_value(); }, 20));
        // After a timeout the EXPECT has already recorded the failure; Busy merely lets the caller
        // carry on with some outcome.
        return answer->value_or(AskAI::Busy{});
    }
    AskAI::Outcome ask(const AIScope& scope) {
        return awaited([&](AskAIActivity::Done done) { activity.ask(scope, std::move(done)); });
    }
    AskAI::Outcome perform(const AIScope& scope, const std::string& mode, bool revealing) {
        return awaited([&](AskAIActivity::Done done) {
            activity.perform(scope, catalogueMode(mode), revealing, std::move(done));
        });
    }
    // Moves the clock and runs what became due.
    void advance(double seconds) {
        clock->advance(platform::Scheduler::seconds(seconds));
        platform::MainQueue::shared().runPending();
    }
};

TEST(AskAIActivity, ACopyShowsForThreeSecondsAndARefusalForFive) {
    AskRig rig;
    rig.choose("claude-code");
    const AIScope talk = AIScope::recording("talk");
    const fs::path noteFolder = rig.root / "notes" / "talk";

    const AskAI::Outcome copied = rig.ask(talk);
    const AskAI::Copied expected{catalogueMode("claude-code"), AskAI::Copied::Prompt{noteFolder}};
    EXPECT_EQ(copied, AskAI::Outcome(expected));
    ASSERT_TRUE(rig.pasteboard->string());
    EXPECT_TRUE(rig.pasteboard->string()->starts_with("This folder is one recording from Quillbay")) << *rig.pasteboard->string();
    EXPECT_EQ(rig.revealed, std::vector<fs::path>{noteFolder});
    EXPECT_EQ(rig.activity.feedback(talk), AskAIActivity::Feedback(expected));
    // 2.9 and then 0.1 make exactly 3 seconds: the copy still shows just short of the limit and is
    // gone on reaching it. The refusal below is checked the same way, with 4.9 and 0.1 against 5.
    rig.advance(2.9);
    EXPECT_EQ(rig.activity.feedback(talk), AskAIActivity::Feedback(expected));
    rig.advance(0.1);
    EXPECT_EQ(rig.activity.feedback(talk), std::nullopt);

    // A paste-only mode for the library: refused, the pasteboard as it was.
    rig.pasteboard->setString("the user's clipboard");
    const AskAI::Outcome refused = rig.perform(AIScope::library(), "claude-chat", true);
    const AskAI::NotReady reason{AINotReady::of(Reason::needsLocalFolderApp), catalogueMode("claude-chat")};
    EXPECT_EQ(refused, AskAI::Outcome(reason));
    EXPECT_EQ(rig.pasteboard->string(), "the user's clipboard");
    rig.advance(4.9);
    EXPECT_EQ(rig.activity.feedback(AIScope::library()), AskAIActivity::Feedback(reason));
    rig.advance(0.1);
    EXPECT_EQ(rig.activity.feedback(AIScope::library()), std::nullopt);
    // Expired feedback leaves the table altogether, for the recording as well as the library,
    // instead of staying behind as an empty entry.
    EXPECT_EQ(rig.activity.feedbackByKey().size(), 0u);

    // A note without a transcript says why; words for a paste-only mode reveal nothing.
    const AskAI::Outcome quiet = rig.perform(AIScope::recording("quiet"), "claude-code", true);
    EXPECT_EQ(quiet, AskAI::Outcome(AskAI::NotReady{AINotReady::of(Reason::noTranscript), catalogueMode("claude-code")}));
    // The folder revealed by the first ask is still recorded. Without this the emptiness check
    // below would fail even though the paste-only copy, asked to reveal, had revealed nothing.
    rig.revealed.clear();
    const AskAI::Outcome words = rig.perform(talk, "claude-chat", true);
    EXPECT_EQ(words, AskAI::Outcome(AskAI::Copied{catalogueMode("claude-chat"),
                                                   AskAI::Copied::Transcript{rig.root / "notes" / "talk" / "talk.txt"}}));
    EXPECT_TRUE(rig.pasteboard->string()->starts_with("Quillbay recording: Talk talk\n"));
    EXPECT_TRUE(rig.revealed.empty());
}

TEST(AskAIActivity, ASecondAskWhileWorkingIsBusyAndChangesNothing) {
    AskRig rig;
    rig.choose("claude-code");
    const AIScope talk = AIScope::recording("talk");
    std::optional<AskAI::Outcome> first, second;
    // The queue is not run here, so the request stays unfinished: Working is set before ask
    // returns, while the answer has to wait for runUntil below.
    rig.activity.ask(talk, [&](AskAI::Outcome outcome) { first = outcome; });
    EXPECT_EQ(rig.activity.feedback(talk), AskAIActivity::Feedback(AskAIActivity::Working{}));
    const int notifiedWhileWorking = rig.notifications;
    rig.activity.ask(talk, [&](AskAI::Outcome outcome) { second = outcome; });
    // Busy is answered inside the call itself, with no turn of the main queue, and the subscribers
    // hear nothing of it.
    EXPECT_EQ(second, AskAI::Outcome(AskAI::Busy{}));
    EXPECT_EQ(rig.notifications, notifiedWhileWorking);
    // Another scope is not held up.
    EXPECT_EQ(rig.activity.feedback(AIScope::library()), std::nullopt);
    ASSERT_TRUE(platform::MainQueue::shared().runUntil([&] { return first.has_value(); }, 20));
    EXPECT_TRUE(std::holds_alternative<AskAI::Copied>(*first));
    // One reveal for two asks shows that the busy one did no work of its own.
    EXPECT_EQ(rig.revealed.size(), 1u);
    // Copied may be asked again at once.
    EXPECT_TRUE(std::holds_alternative<AskAI::Copied>(rig.ask(talk)));
}

TEST(AskAIActivity, NoUsableChoiceOpensTheChooser) {
    // Nothing stored, an id the catalogue does not have, and a known id in the wrong case: ids are
    // matched exactly, so all three count as no choice.
    for (std::optional<std::string> stored : {std::optional<std::string>(), std::optional<std::string>("gone-mode"),
                                              std::optional<std::string>("Claude-code")}) {
        SCOPED_TRACE(stored.value_or("(none)"));
        AskRig rig;
        rig.choose(stored);
        EXPECT_EQ(AIChoice::shared().modeID(), stored) << "the stored text is read unchanged";
        EXPECT_EQ(rig.ask(AIScope::aiFolder()), AskAI::Outcome(AskAI::Choosing{}));
        EXPECT_EQ(rig.presented, std::vector<AIScope>{AIScope::aiFolder()});
        EXPECT_EQ(rig.activity.feedback(AIScope::aiFolder()), std::nullopt);
        // Opening the chooser never passes through Working, so the feedback does not change and
        // nobody is notified.
        EXPECT_EQ(rig.notifications, 0);
        EXPECT_FALSE(rig.pasteboard->string());
    }
}

TEST(AskAIActivity, ANewerRequestKeepsItsFeedbackForItsFullTime) {
    AskRig rig;
    // Gives the AI folder a member, so that there is something to copy.
    tarnwick::AIFolder(tarnwick::Store(rig.root)).add("talk", false);
    const AskAI::Copied copied{catalogueMode("codex"), AskAI::Copied::Prompt{rig.root / "for-ai"}};

    EXPECT_EQ(rig.perform(AIScope::aiFolder(), "codex", false), AskAI::Outcome(copied));
    EXPECT_TRUE(rig.revealed.empty()) << "the Use-with-AI window copies without revealing";
    // The first copy, at 0, is due to clear at 3; the second, at 2, is due at 5. The steps below
    // land on 3, 4.9 and 5, so the first clearing must leave the second copy's feedback standing.
    rig.advance(2);
    EXPECT_EQ(rig.perform(AIScope::aiFolder(), "codex", false), AskAI::Outcome(copied));
    rig.advance(1);  // the first clearing is due
    EXPECT_EQ(rig.activity.feedback(AIScope::aiFolder()), AskAIActivity::Feedback(copied));
    rig.advance(1.9);
    EXPECT_EQ(rig.activity.feedback(AIScope::aiFolder()), AskAIActivity::Feedback(copied));
    rig.advance(0.1);
    EXPECT_EQ(rig.activity.feedback(AIScope::aiFolder()), std::nullopt);

    // A result that lands after a newer request began leaves the newer one's feedback alone.
    std::optional<AskAI::Outcome> older, newer;
    // Unlike ask, perform takes a second request while its scope is still working: the later one
    // gets its copy, not Busy. The captured locals outlive both callbacks because the wait below
    // needs both answers.
    rig.activity.perform(AIScope::aiFolder(), catalogueMode("codex"), false, [&](AskAI::Outcome o) { older = o; });
    rig.activity.perform(AIScope::aiFolder(), catalogueMode("claude-chat"), false, [&](AskAI::Outcome o) { newer = o; });
    ASSERT_TRUE(platform::MainQueue::shared().runUntil([&] { return older && newer; }, 20));
    // A paste-only copy of the AI folder names no transcript file, whereas that of a single
    // recording gives the path of its own.
    const AskAI::Copied words{catalogueMode("claude-chat"), AskAI::Copied::Transcript{std::nullopt}};
    EXPECT_EQ(*newer, AskAI::Outcome(words));
    EXPECT_EQ(rig.activity.feedback(AIScope::aiFolder()), AskAIActivity::Feedback(words));
}

TEST(AskAIActivity, GivenSourcesStandInForTheLiveFeedback) {
    AskRig rig;
    rig.choose("claude-code");
    rig.ask(AIScope::recording("talk"));
    harness::AskAIPose pose;
    EXPECT_EQ(harness::askAISourcesIn(pose)->feedback(AIScope::recording("talk")), AskAIActivity::shared().feedback(AIScope::recording("talk")))
        << "not posed: ask the live activity";
    // Once a table is given it stands for all scopes: one that is missing from it reads as at rest
    // and is not looked up in the live activity.
    pose.feedback = std::map<std::string, AskAIActivity::Feedback>{{"library", AskAIActivity::Working{}}};
    const auto sources = harness::askAISourcesIn(pose);
    EXPECT_EQ(sources->feedback(AIScope::recording("talk")), std::nullopt) << "posed at rest though the live activity shows a copy";
    EXPECT_EQ(sources->feedback(AIScope::library()), std::optional(AskAIActivity::Feedback(AskAIActivity::Working{})));
    // The id follows the first colon unescaped, so colons within it are kept.
    EXPECT_EQ(AskAIActivity::key(AIScope::recording("a:b")), "recording:a:b");
    EXPECT_EQ(AskAIActivity::key(AIScope::aiFolder()), "ai-folder");
    EXPECT_EQ(AskAIActivity::key(AIScope::library()), "library");
}

TEST(AIChoice, ReadsBothKeysAndWritesOnlyTheMediaKey) {
    AskRig rig;
    AIChoice& choice = AIChoice::shared();
    EXPECT_EQ(choice.modeID(), std::nullopt);
    EXPECT_FALSE(choice.includeMedia());
    int notified = 0;
    // The callback writes to a local while the choice outlives this test, hence the unsubscribe
    // before the end.
    const long subscription = choice.subscribe([&] { ++notified; });
    choice.reload();
    EXPECT_EQ(notified, 0) << "nothing changed";
    rig.defaults->setString(AIChoice::modeKey, "codex");
    rig.defaults->setBool(AIChoice::includeMediaKey, true);
    choice.reload();
    EXPECT_EQ(choice.modeID(), "codex");
    EXPECT_TRUE(choice.includeMedia());
    // One reload, two notifications: each value that changed reports for itself.
    EXPECT_EQ(notified, 2);
    choice.setIncludeMedia(false);
    EXPECT_EQ(rig.defaults->boolean(AIChoice::includeMediaKey), false);
    choice.setModeID("cursor");
    EXPECT_EQ(rig.defaults->string(AIChoice::modeKey), "codex") << "the window writes the mode key, not the choice";
    // The two setters add one each, 2 + 2 = 4, so setModeID notifies although it leaves the stored
    // key alone.
    EXPECT_EQ(notified, 4);
    choice.unsubscribe(subscription);
    // Brings the shared choice back to nothing stored. By now the subscription is gone, so this
    // last reload no longer reaches the local counter.
    rig.defaults->remove(AIChoice::modeKey);
    rig.defaults->remove(AIChoice::includeMediaKey);
    choice.reload();
}

}  // namespace
}  // namespace quillbay
