// The Ask-AI pill, its hint, the status capsule and the AI folder mark: what each shows for
// the feedback of its scope (posed or live) and the host's readiness, how they read to
// assistive technology, and what the hint reads out.

#include "quillbay/ai/view/ask-ai-controls.hpp"

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/pasteboard.hpp"
#include "quillbay/ai/model/ask-ai-words.hpp"
#include "quillbay/ai/view/ai-folder-mark.hpp"
#include "quillbay/ai/view/ask-ai-panel-ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/harness/posed-ask-ai.hpp"
#include "support/recording-announcer.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using ShownKind = AskAIPill::Shown::Kind;
using Readiness = AskAIPill::Readiness;
using RefusalReason = AINotReady::Reason;

// As the lookup is dereferenced directly, an id has to be in the catalogue.
const AIMode& pillMode(const std::string& id) { return AIApp::mode(id)->mode; }

// Pins the order in which the pill decides: feedback, if there is any, settles the form whatever
// the readiness says; without it the readiness does. opensNote then matters just for a missing
// transcript, where it turns the status pill into a button that opens the note.
TEST(AskAIPill, FeedbackComesFirstThenTheReadiness) {
    const AIScope talk = AIScope::recording("talk");
    const AskAI::Copied copied{pillMode("claude-code"), AskAI::Copied::Prompt{"/store/notes/talk"}};
    const AskAI::NotReady refused{AINotReady::of(RefusalReason::noTranscript), pillMode("claude-chat")};
    // Looked up instead of typed in, so the refused row checks that the pill passes this sentence
    // on unchanged, not how it is worded.
    const std::string noTranscriptSentence =
        AskAIWords::sentence(refused.reason, refused.mode, talk, AIApp::catalogue());
    struct Case {
        const char* name;
        std::optional<AskAIActivity::Feedback> feedback;
        Readiness readiness;
        bool opensNote;
        AskAIPill::Shown shown;
    };
    // The rows set feedback against a readiness that would give another form: a copy over a
    // missing transcript, and Working over transcribing. Of these rows, Working is the one whose
    // last flag is false; it keeps the Ask AI words of the ready pill.
    const std::vector<Case> cases = {
        {"copied wins over no transcript", copied, Readiness::noTranscript, true, {ShownKind::copiedBadge, "Copied for AI", "", true}},
        {"refused", refused, Readiness::unknown, false, {ShownKind::statusPill, "No transcript", noTranscriptSentence, true}},
        {"working", AskAIActivity::Working{}, Readiness::transcribing, false, {ShownKind::askButton, "Ask AI", "", false}},
        {"ready", std::nullopt, Readiness::unknown, true, {ShownKind::askButton, "Ask AI", "", true}},
        {"transcribing", std::nullopt, Readiness::transcribing, true,
         {ShownKind::statusPill, "Transcribing\u2026",
          "Enhanced transcript is making this recording's transcript now. Ask AI works once it's done.", true}},
        {"no transcript, the note can open", std::nullopt, Readiness::noTranscript, true,
         {ShownKind::openNote, "No transcript", "This recording has no transcript. Open it in the Library.", true}},
        {"no transcript", std::nullopt, Readiness::noTranscript, false,
         {ShownKind::statusPill, "No transcript",
          "This recording has no transcript, so Ask AI has nothing to copy. Enhanced transcript can make one.", true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AskAIPill::shown(c.feedback, c.readiness, c.opensNote, talk, AIApp::catalogue()), c.shown);
    }
}

// A live refusal for the library: an empty store, a clock that never clears it.
struct RefusedLibrary {
    testsupport::TemporaryFolder folder;
    // Stands still until the destructor moves it, so the refusal cannot expire in the middle of a
    // test.
    std::shared_ptr<platform::ManualScheduler> clock = std::make_shared<platform::ManualScheduler>();
    RefusedLibrary() {
        AskAI::Environment environment;
        environment.defaults = platform::UserDefaults::volatileDomain();
        environment.pasteboard = std::make_shared<MemoryPasteboard>();
        environment.storeRoot = [root = folder.path()] { return root; };
        environment.scheduler = clock;
        AskAI::setEnvironment(std::move(environment));
        bool done = false;
        // Goes to the shared activity, because that is the one a pill reads when its pose has no
        // feedback table. The store is empty, so the library has nothing to copy and is refused.
        AskAIActivity::shared().perform(AIScope::library(), pillMode("claude-code"), false, [&](AskAI::Outcome) { done = true; });
        // Returns with the refusal in place, so a test can read it at once; it also keeps the
        // local flag alive until the callback has written to it.
        EXPECT_TRUE(platform::MainQueue::shared().runUntil([&] { return done; }, 20));
    }
    ~RefusedLibrary() {
        // Let the refusal clear before the next test.
        clock->advance(platform::Scheduler::seconds(AskAIActivity::notReadySeconds));
        platform::MainQueue::shared().runPending();
        // Comes last: the clearing waits on this object's clock, and the shared activity would
        // otherwise carry the library's refusal into later tests.
        AskAI::setEnvironment(AskAI::Environment{});
    }
};

// Hosts the view for the length of the call and returns its top-level nodes. With the default pose
// there is no feedback table, so the pill shows the live activity; a pose with a table, even an
// empty one, shuts the live activity out.
std::vector<AccessibilityNode> pillNodes(View view, const harness::AskAIPose& pose = {}) {
    ViewHost host(view.environment(askAISources, harness::askAISourcesIn(pose)).environment(offscreenRender, true), {300, 60});
    return host.accessibilityTree().children;
}

TEST(AskAIPill, APosedTableHidesLiveFeedbackAndPosedTranscribingOnlyCoversItsRecordings) {
    RefusedLibrary refused;
    ASSERT_TRUE(AskAIActivity::shared().feedback(AIScope::library()));
    const View library = AskAIPill{AIScope::library(), Readiness::unknown, [] {}, {}};
    EXPECT_EQ(pillNodes(library).at(0).label, "Library is empty. Your library is empty. Make a recording first.");
    harness::AskAIPose emptyTable;
    // emplace() makes a table that is present but empty. That differs from no table: the live
    // refusal seen a line earlier disappears and the pill is back at Ask AI.
    emptyTable.feedback.emplace();
    EXPECT_EQ(pillNodes(library, emptyTable).at(0).label, "Ask AI");

    // Starts from the empty table so that live feedback stays out and the posed set of
    // transcribing recordings alone can change the form.
    harness::AskAIPose transcribing = emptyTable;
    transcribing.transcribingNoteIDs = std::set<std::string>{"talk"};
    // The saved card's pill as the pose makes it.
    const auto savedPill = [pill = harness::savedCardAskAI(transcribing).pill](const AIScope& scope, Readiness readiness) {
        // The empty last argument means the note cannot be opened, so a missing transcript gives
        // the status pill with its longer sentence and not the button that opens the Library.
        return pill(scope, readiness, [] {}, {});
    };
    // Both recordings are passed as having no transcript. "talk" is in the posed set and reads as
    // transcribing; "other" is not and keeps the readiness it was given.
    EXPECT_EQ(pillNodes(savedPill(AIScope::recording("talk"), Readiness::noTranscript), transcribing).at(0).label,
              "Transcribing\u2026. Enhanced transcript is making this recording's transcript now. Ask AI works once it's done.");
    EXPECT_EQ(pillNodes(savedPill(AIScope::recording("other"), Readiness::noTranscript), transcribing).at(0).label,
              "No transcript. This recording has no transcript, so Ask AI has nothing to copy. Enhanced transcript can make one.");
    // Another scope is never transcribing.
    EXPECT_EQ(pillNodes(savedPill(AIScope::library(), Readiness::unknown), transcribing).at(0).label, "Ask AI");
}

TEST(AskAIPill, EachFormIsTwentyEightPointsTallReadsItsWordsAndPressesOnlyWhenItShould) {
    int asks = 0, opens = 0;
    harness::AskAIPose rest;
    // An empty table, so nothing an earlier test left in the live activity can show up in these
    // cases.
    rest.feedback.emplace();
    harness::AskAIPose working = rest;
    (*working.feedback)[AskAIActivity::key(AIScope::recording("talk"))] = AskAIActivity::Working{};
    // The closures count into the two locals above. An empty function for opening, rather than one
    // that does nothing, is how the pill learns that the note cannot be opened.
    const auto pill = [&](Readiness readiness, bool opensNote) {
        return View(AskAIPill{AIScope::recording("talk"), readiness, [&] { ++asks; },
                              opensNote ? std::function<void()>([&] { ++opens; }) : std::function<void()>()});
    };
    struct Case {
        const char* name;
        View view;
        harness::AskAIPose pose;
        std::string label, help, hint;
        // How often each action must have run after a single press on the pill.
        int asks, opens;
    };
    // Ready and working read exactly alike to assistive technology; what tells them apart here is
    // the press, which asks once in the first and not at all in the second. The last row is a mere
    // status: pressing it runs neither action.
    const std::vector<Case> cases = {
        {"ready", pill(Readiness::unknown, false), rest, "Ask AI", "Copy this recording for your AI app",
         "Copies this recording for your AI app", 1, 0},
        {"working", pill(Readiness::unknown, false), working, "Ask AI", "Copy this recording for your AI app",
         "Copies this recording for your AI app", 0, 0},
        {"opens the note", pill(Readiness::noTranscript, true), rest, "No transcript. Open the recording in the Library.",
         "This recording has no transcript. Open it in the Library.", "", 0, 1},
        {"no transcript", pill(Readiness::noTranscript, false), rest,
         "No transcript. This recording has no transcript, so Ask AI has nothing to copy. Enhanced transcript can make one.",
         "This recording has no transcript, so Ask AI has nothing to copy. Enhanced transcript can make one.", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All the cases count into the same two variables, so each one has to start from zero.
        asks = opens = 0;
        // fixedSize() lets the pill take its own height; the 28 points checked below are then the
        // pill's and not the 60 of the host.
        ViewHost host(c.view.fixedSize().environment(askAISources, harness::askAISourcesIn(c.pose)).environment(offscreenRender, true), {300, 60});
        const AccessibilityNode node = host.accessibilityTree().children.at(0);
        EXPECT_EQ(node.label, c.label);
        EXPECT_EQ(node.help, c.help);
        EXPECT_EQ(node.hint, c.hint);
        EXPECT_NEAR(node.frame.height, 28, 0.5);
        // Press and release both fall on the middle of the node's frame, which makes one complete
        // press inside the pill.
        host.pointerPressed({node.frame.midX(), node.frame.midY()});
        host.pointerReleased({node.frame.midX(), node.frame.midY()});
        EXPECT_EQ(asks, c.asks);
        EXPECT_EQ(opens, c.opens);
    }
}

TEST(AskAIHint, SaysWhatWasCopiedOrWhyNotAndReadsOutOnlyANewLine) {
    testsupport::AnnouncerScope announcer;
    const AIScope talk = AIScope::recording("talk");
    const AskAI::Copied copied{pillMode("claude-code"), AskAI::Copied::Prompt{"/store/notes/talk"}};
    const AskAI::NotReady refused{AINotReady::of(RefusalReason::noteMissing), pillMode("claude-code")};
    const auto posed = [&](std::optional<AskAIActivity::Feedback> feedback) {
        harness::AskAIPose pose;
        pose.feedback.emplace();
        if (feedback) (*pose.feedback)[AskAIActivity::key(talk)] = *feedback;
        return View(AskAIHint{talk}).frame(300, 60).environment(askAISources, harness::askAISourcesIn(pose));
    };
    ViewHost host(posed(copied), {300, 60});
    host.update();
    EXPECT_EQ(host.accessibilityTree().find("Copied for Claude Code. Paste it there.")->role, AccessibilityRole::staticText);
    // The first line is not read out; a new one is; a line that goes says nothing.
    EXPECT_TRUE(announcer.texts().empty());
    // Swaps the root within the same host, so the hint goes on from the line it had and can tell
    // that this one is new. In a fresh host the refusal would be a first line and would not be
    // read out.
    host.setRoot(posed(refused));
    host.update();
    host.update();
    const Image image = host.render(1, Color::black());
    EXPECT_FALSE(image.boundsDifferingFrom(Color::black(), 0.1).isEmpty());
    // Working has no line of its own, so the refusal disappears. The announcer still holds just
    // the one text afterwards.
    host.setRoot(posed(AskAIActivity::Working{}));
    host.update();
    host.update();
    EXPECT_TRUE(host.accessibilityTree().children.empty());
    EXPECT_EQ(announcer.texts(), std::vector<std::string>{"That recording isn't in your library any more."});
    // Drawn offscreen it says nothing at all.
    ViewHost offscreen(posed(copied).environment(offscreenRender, true), {300, 60});
    offscreen.update();
    // The same step from copy to refusal that was read out above. The count staying at 1 therefore
    // shows that the offscreen setting is what keeps it quiet.
    offscreen.setRoot(posed(refused).environment(offscreenRender, true));
    offscreen.update();
    offscreen.update();
    EXPECT_EQ(announcer.texts().size(), 1u);
}

TEST(AskAIHint, ANewLineCrossFadesWithTheOldOne) {
    const AIScope talk = AIScope::recording("talk");
    const auto posed = [&](AskAIActivity::Feedback feedback) {
        harness::AskAIPose pose;
        pose.feedback.emplace();
        (*pose.feedback)[AskAIActivity::key(talk)] = feedback;
        return View(AskAIHint{talk}).frame(300, 60).environment(askAISources, harness::askAISourcesIn(pose));
    };
    // Pixels of the honey refusal (red well above blue) and of the grey copy line.
    const auto inks = [](const Image& image) {
        // First counts honey, second grey. A pixel with red 0.8 and blue 0.4 is honey, as 0.4 is
        // above 0.12; one with 0.5 and 0.49 is grey. Dark pixels and those whose difference lies
        // from 0.03 up to 0.12 count as neither, which keeps faint edges out of both.
        std::pair<int, int> counts;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const Color c = image.pixel(x, y).over(Color::black());
                if (c.red - c.blue > 0.12) ++counts.first;
                else if (c.red > 0.2 && std::abs(c.red - c.blue) < 0.03) ++counts.second;
            }
        return counts;
    };
    // Time in the host comes from this clock, so the fade can be stopped at a chosen moment.
    ManualFrameClock clock;
    ViewHost host(posed(AskAI::NotReady{AINotReady::of(RefusalReason::noteMissing), pillMode("claude-code")}), {300, 60}, &clock);
    host.update();
    const auto refusal = inks(host.render(2, Color::black()));
    EXPECT_GT(refusal.first, 20);
    EXPECT_EQ(refusal.second, 0);
    host.setRoot(posed(AskAI::Copied{pillMode("claude-code"), AskAI::Copied::Prompt{"/store/notes/talk"}}));
    host.update();
    // At 0.07 seconds both inks must be visible, so the fade is still under way. The further 0.1
    // below brings it to 0.17, when no honey may be left.
    clock.advance(0.07);
    host.update();
    const auto halfway = inks(host.render(2, Color::black()));
    EXPECT_GT(halfway.first, 0);
    EXPECT_GT(halfway.second, 0);
    // The old line is still being drawn at this point, yet assistive technology no longer finds
    // it: the tree drops it before the fade is over.
    EXPECT_EQ(host.accessibilityTree().find("That recording isn't in your library any more."), nullptr);
    clock.advance(0.1);
    host.update();
    host.update();
    const auto done = inks(host.render(2, Color::black()));
    EXPECT_EQ(done.first, 0);
    EXPECT_GT(done.second, 20);
}

TEST(AskAIHint, ARefusalIsHoneyAndACopyIsGrey) {
    const AIScope folder = AIScope::aiFolder();
    // Works out the line without a view. Working and no feedback both give nothing, so a caller
    // has to check the result before using it.
    const auto line = [&](AskAIActivity::Feedback feedback) { return AskAIHint::line(feedback, folder, AIApp::catalogue()); };
    const auto refused = line(AskAI::NotReady{AINotReady::of(RefusalReason::aiFolderEmpty), pillMode("cursor")});
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->refused);
    EXPECT_EQ(refused->text, "The AI folder is empty. Add recordings to it from the Library first.");
    EXPECT_FALSE(line(AskAIActivity::Working{}));
    EXPECT_FALSE(AskAIHint::line(std::nullopt, folder, AIApp::catalogue()));
    // The colours as drawn.
    harness::AskAIPose pose;
    pose.feedback.emplace();
    (*pose.feedback)[AskAIActivity::key(folder)] = AskAI::NotReady{AINotReady::of(RefusalReason::aiFolderEmpty), pillMode("cursor")};
    const Image honey = ViewHost(View(AskAIHint{folder}).frame(400, 40).environment(askAISources, harness::askAISourcesIn(pose)), {400, 40}).render(2, Color::black());
    // The pixel with the most red is the one the text covers most fully, which makes it the best
    // sample of the ink.
    Color brightest = Color::black();
    for (int y = 0; y < honey.height(); ++y)
        for (int x = 0; x < honey.width(); ++x)
            if (const Color c = honey.pixel(x, y).over(Color::black()); c.red > brightest.red) brightest = c;
    // Over black every channel fades alike: the hue is honey's even where the text is thin.
    ASSERT_GT(brightest.red, 0.5);
    // Ratios are compared because coverage cancels out: a colour with red 0.8 and green 0.6, half
    // covered, becomes 0.4 and 0.3, and both give 0.75. The floor on red above keeps the divisor
    // well away from zero.
    EXPECT_NEAR(brightest.green / brightest.red, Ink::honey.green / Ink::honey.red, 0.05);
    EXPECT_NEAR(brightest.blue / brightest.red, Ink::honey.blue / Ink::honey.red, 0.05);
}

TEST(AIFolderMark, IsLilacSparklesWithATooltipAndHiddenFromAccessibility) {
    ViewHost host(View(AIFolderMark{}).frame(20, 20), {20, 20});
    EXPECT_TRUE(host.accessibilityTree().children.empty());
    EXPECT_EQ(host.helpAt({10, 10}), "In the AI folder");
    // Drawn at four times the size, so that the thin shapes contain pixels they cover completely
    // and not just faded edges.
    const Image mark = host.render(4, Color::black());
    bool lilac = false;
    for (int y = 0; y < mark.height(); ++y)
        for (int x = 0; x < mark.width(); ++x) {
            const Color c = mark.pixel(x, y).over(Color::black());
            // One matching pixel is enough. White fails on green, which must stay below 0.7, and a
            // half-covered edge fails on blue, which must be above 0.9.
            lilac = lilac || (c.blue > 0.9 && c.red > 0.7 && c.green < 0.7 && c.green > 0.6);
        }
    EXPECT_TRUE(lilac);
    EXPECT_EQ(AskAIPanelInk::mark, UseWithAIInk::accent);
}

}  // namespace
}  // namespace quillbay
