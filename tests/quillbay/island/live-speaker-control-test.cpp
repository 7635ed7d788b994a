// The island's side of the live speaker card, over a posed recording session: which links
// open the card, the card of an earlier recording never shows and its edits change nothing,
// leaving a typing step gives the keyboard back, and the other notes' speaker names are read
// newest first for the suggestions.

#include "quillbay/island/model/live-speaker-control.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "quillbay/harness/posed-session.hpp"
#include "quillbay/panel/model/presentation.hpp"
#include "quillbay/recording/model/session-model.hpp"
#include "quillbay/recording/model/session.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace quillbay {
namespace {

using transcription::LiveBlock;
using transcription::LivePanelRun;
using Target = transcription::LiveSpeakerOverrides::Target;
using Step = LiveSpeakerEditing::Step;

class LiveSpeakerControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness::SessionPose pose;
        pose.phase = Session::Phase::recording();
        pose.runs = runs;
        SessionEffects effects;
        effects.mainQueue = &queue;
        effects.scheduler = scheduler;
        effects.defaults = platform::UserDefaults::volatileDomain();
        effects.store = QuillStore{folder.path() / "store", false};
        effects.modelsReady = [] { return true; };
        session = std::make_shared<SessionModel>(harness::posedSession(pose, std::move(effects)));
        LiveSpeakerControl::Effects control;
        control.mainQueue = &queue;
        control.storeRoot = [this] { return folder.path() / "store"; };
        control.runInBackground = [this](std::function<void()> work) { scans.push_back(std::move(work)); };
        control.endTyping = [this] { ++typingEnded; };
        speakers = std::make_shared<LiveSpeakerControl>(session, presentation, control);
    }
    // Runs the pending scans and delivers their results.
    void finishScans() {
        for (auto& scan : std::exchange(scans, {})) scan();
        queue.runUntil([] { return false; }, 0.05);
    }
    Session& live() { return session->session(); }
    // An applied edit re-derives the panel text on a thread of its own: wait for it to land.
    void waitForEdits(std::int64_t count) {
        EXPECT_TRUE(queue.runUntil([&] { return live().editsApplied.get() >= count; }, 10));
    }

    const LiveBlock first{"mic:0", {}, 0, 2, true};
    const LiveBlock second{"sys:0", {}, 2, 4, false};
    const std::vector<LivePanelRun> runs{{"[speaker 1] ", false, first}, {"Good morning. ", false, std::nullopt},
                                         {"[speaker 2] ", false, second}, {"Hello.", false, std::nullopt}};
    testsupport::TemporaryFolder folder;
    platform::MainQueue queue;
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<Presentation> presentation = std::make_shared<Presentation>();
    std::shared_ptr<SessionModel> session;
    std::shared_ptr<LiveSpeakerControl> speakers;
    std::vector<std::function<void()>> scans;
    int typingEnded = 0;
};

TEST_F(LiveSpeakerControlTest, OnlyASpeakerLinkOfTheWindowOpensTheCardAndOthersGoToTheSystem) {
    using R = LiveSpeakerControl::LinkResult;
    struct Row {
        const char* url;
        R result;
        bool opens;
    };
    const Row rows[] = {
        {"https://example.org/", R::systemAction, false},
        {"quillbay-live:block/9", R::handled, false},   // beyond the window
        {"quillbay-live:block/-1", R::handled, false},
        {"quillbay-live:block/1", R::handled, false},   // a run without a speaker
        {"quillbay-live:block/2", R::handled, true},
    };
    for (const Row& row : rows) {
        presentation->setLiveSpeakerEditing(std::nullopt);
        EXPECT_EQ(speakers->openSpeakerLink(row.url, runs), row.result) << row.url;
        EXPECT_EQ(presentation->liveSpeakerEditing().has_value(), row.opens) << row.url;
    }
    EXPECT_EQ(presentation->liveSpeakerEditing()->menu.block, second);
    EXPECT_TRUE(presentation->transcriptExpanded());
    // Another line's title replaces the open card.
    speakers->openSpeakerLink("quillbay-live:block/0", runs);
    EXPECT_EQ(presentation->liveSpeakerEditing()->menu.block, first);
    EXPECT_EQ(presentation->liveSpeakerEditing()->step, Step::menu);

    // Not recording: nothing opens.
    presentation->setLiveSpeakerEditing(std::nullopt);
    live().setPhase(Session::Phase::saving());
    speakers->openSpeakerLink("quillbay-live:block/0", runs);
    EXPECT_FALSE(presentation->liveSpeakerEditing().has_value());
}

TEST_F(LiveSpeakerControlTest, ACardOfAnEarlierRecordingNeverShowsAndItsNameChangesNothing) {
    speakers->openSpeakerMenu(first);
    ASSERT_TRUE(speakers->shownEditing().has_value());
    const std::int64_t recording = speakers->shownEditing()->menu.recording;
    speakers->step(LiveSpeakerEditing{Step::naming, speakers->shownEditing()->menu});

    // The recording ends and the next begins while the card's state is left standing.
    live().setPhase(Session::Phase::saving());
    EXPECT_FALSE(speakers->shownEditing().has_value());
    live().setPhase(Session::Phase::recording());
    EXPECT_FALSE(speakers->shownEditing().has_value());
    EXPECT_TRUE(presentation->liveSpeakerEditing().has_value());

    speakers->name(recording, "mic:0", "Ana");
    EXPECT_TRUE(live().overrides.get().names.empty());
    EXPECT_FALSE(presentation->liveSpeakerEditing().has_value());  // closed all the same
    EXPECT_EQ(typingEnded, 1);

    // In the running recording the same name goes through.
    speakers->openSpeakerMenu(first);
    speakers->name(speakers->shownEditing()->menu.recording, "mic:0", "Ana");
    EXPECT_EQ(live().overrides.get().names.at("mic:0"), "Ana");
    waitForEdits(1);
}

TEST_F(LiveSpeakerControlTest, OnlyLeavingATypingStepGivesTheKeyboardBack) {
    speakers->openSpeakerMenu(first);
    const LiveSpeakerMenu menu = presentation->liveSpeakerEditing()->menu;
    struct Row {
        std::optional<Step> to;
        int ended;
    };
    const Row rows[] = {
        {Step::moving, 0}, {Step::menu, 0}, {Step::naming, 0}, {Step::newSpeaker, 0},
        {Step::menu, 1},   {Step::naming, 1}, {std::nullopt, 2}, {Step::newSpeaker, 2}, {Step::moving, 3},
    };
    for (const Row& row : rows) {
        speakers->step(row.to ? std::optional<LiveSpeakerEditing>(LiveSpeakerEditing{*row.to, menu}) : std::nullopt);
        EXPECT_EQ(typingEnded, row.ended);
    }
    // A move chosen in the moving step closes the card without asking for the keyboard back;
    // one from the new-speaker step gives it back.
    speakers->move(menu.recording, first, Target::slot("sys:0"));
    EXPECT_FALSE(presentation->liveSpeakerEditing().has_value());
    EXPECT_EQ(typingEnded, 3);
    waitForEdits(1);
    speakers->step(LiveSpeakerEditing{Step::newSpeaker, menu});
    speakers->move(menu.recording, first, Target::newSpeaker("Bea"));
    EXPECT_EQ(typingEnded, 4);
    waitForEdits(2);
}

TEST_F(LiveSpeakerControlTest, SuggestionsAreTheRecordingsNamesThenTheNewestNotesEachOnce) {
    const auto root = folder.path() / "store";
    auto note = [&](const std::string& id, const std::string& captured, tarnwick::SpeakerNames::Map names) {
        tarnwick::Note n = tarnwick::testing::noteOf(id, "src-" + id);
        n.captured = tarnwick::NoteTimestamp::fromISO(captured);
        n.speakers = std::move(names);
        tarnwick::testing::put(root / "notes" / id / (id + ".md"), n);
    };
    note("a-old", "2024-01-01T09:00:00+00:00", {{1, "Carla"}, {2, "ana"}});
    note("b-new", "2024-06-01T09:00:00+00:00", {{1, "Dev"}, {2, "ANA"}});
    note("d-same", "2024-06-01T09:00:00+00:00", {{1, "Eli"}});

    speakers->openSpeakerMenu(first);
    const LiveSpeakerMenu menu = presentation->liveSpeakerEditing()->menu;
    EXPECT_TRUE(speakers->suggestions(menu).empty());  // the scan has not finished
    finishScans();
    EXPECT_EQ(speakers->suggestions(menu), (std::vector<std::string>{"Dev", "ANA", "Eli", "Carla"}));

    // With the recording's own names first, in speaker-number order.
    speakers->name(menu.recording, "mic:0", "Ana");
    waitForEdits(1);
    LiveSpeakerMenu named(first, runs, live().overrides.get().names, menu.recording);
    const std::vector<std::string> suggested = speakers->suggestions(named);
    EXPECT_EQ(suggested, (std::vector<std::string>{"Ana", "Dev", "Eli", "Carla"}));
}

}  // namespace
}  // namespace quillbay
