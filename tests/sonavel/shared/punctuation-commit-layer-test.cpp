/*
 * Tests how streamed partial transcripts split into committed text and ghost text that may still
 * change. A partial commits up to its last punctuation mark; the rest waits for a later partial,
 * the debounce timer, an end of utterance or a manual commit. The fixture gives the layer a
 * hand-driven clock and scheduler and records each reported update, so timer tests run without
 * sleeping and can count reports. The last test uses the layer's default effects and real time
 * instead.
 */
#include "sonavel/shared/punctuation-commit-layer.hpp"

#include <cmath>
#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/scheduler.hpp"

namespace sonavel {
namespace {

using namespace std::chrono_literals;

const std::set<std::string> sentenceMarks = {".", "?", "!"};

// A layer on a manual clock, with every reported update kept.
class CommitLayerTest : public ::testing::Test {
protected:
    // The debounce is half a second. The clock and the callback both reach into the fixture, so a
    // layer must not be used after the fixture is gone.
    std::unique_ptr<PunctuationCommitLayer> makeLayer(bool commitOnTimeout, std::set<std::string> marks = sentenceMarks) {
        auto layer = std::make_unique<PunctuationCommitLayer>(
            0.5, std::move(marks), commitOnTimeout,
            PunctuationCommitLayer::Effects{[this] { return wallClock_; }, scheduler_});
        layer->setUpdateCallback([this](const CommitLayerUpdate& update) { reported_.push_back(update); });
        return layer;
    }
    // The wall clock moves before the scheduler, because timers run inside advance and stamp their
    // updates with the wall time they find there.
    void wait(std::chrono::milliseconds duration) {
        wallClock_ += duration;
        scheduler_->advance(duration);
    }

    std::shared_ptr<platform::ManualScheduler> scheduler_ = std::make_shared<platform::ManualScheduler>();
    std::chrono::system_clock::time_point wallClock_{std::chrono::seconds(1'700'000'000)};
    std::vector<CommitLayerUpdate> reported_;
};

TEST_F(CommitLayerTest, CommitsAPartialUpToItsLastMark) {
    struct Case {
        std::string partial;
        std::string committed, ghost;
        std::optional<std::string> mark;
    };
    // White space after the last mark is committed with it, and when the partial ends at the mark
    // one space is added. "A. B. C" shows that the last mark decides, not the first.
    const Case cases[] = {
        {"Hello world. How are", "Hello world. ", "How are", "."},
        {"A. B. C", "A. B. ", "C", "."},
        {"Hello.", "Hello. ", "", "."},
        {"Hello.   x", "Hello.   ", "x", "."},
        {"Really?\n\tYes", "Really?\n\t", "Yes", "?"},
        {"Hello", "", "Hello", std::nullopt},
        {"e.\xCC\x81 no", "", "e.\xCC\x81 no", std::nullopt},  // a dot with a combining mark is another character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.partial);
        auto layer = makeLayer(false);
        // The record belongs to the fixture and not to the layer, so it has to be emptied for each
        // case.
        reported_.clear();
        auto update = layer->processPartialText(c.partial);
        EXPECT_EQ(update.committedText, c.committed);
        EXPECT_EQ(update.ghostText, c.ghost);
        EXPECT_EQ(update.totalText, c.committed + c.ghost);
        EXPECT_EQ(update.lastCommitReason, c.mark ? std::optional(CommitReason::punctuation(*c.mark)) : std::nullopt);
        EXPECT_EQ(update.timestamp, wallClock_);
        ASSERT_EQ(reported_.size(), 1u);
        EXPECT_EQ(reported_[0].totalText, update.totalText);
    }
}

TEST_F(CommitLayerTest, FullWidthMarksAreCharactersToo) {
    auto layer = makeLayer(false, {"\xE3\x80\x82"});  // 。
    // The mark is three bytes long and has to be matched as a whole character. No white space
    // follows it, so the commit gets an added space just as at the end of a partial.
    auto update = layer->processPartialText("\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82\xE6\x88\x91");  // 你好。我
    EXPECT_EQ(update.committedText, "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82 ");
    EXPECT_EQ(update.ghostText, "\xE6\x88\x91");
}

TEST_F(CommitLayerTest, DebounceCommitsTheGhostTextOnlyWhenAllowed) {
    for (bool commitOnTimeout : {true, false}) {
        SCOPED_TRACE(commitOnTimeout);
        auto layer = makeLayer(commitOnTimeout);
        reported_.clear();
        layer->processPartialText("Hello");
        // The timer is due at exactly 500 ms: nothing beyond the partial's own report at 499, the
        // commit one millisecond later.
        wait(499ms);
        EXPECT_EQ(reported_.size(), 1u);
        wait(1ms);
        if (commitOnTimeout) {
            ASSERT_EQ(reported_.size(), 2u);
            EXPECT_EQ(reported_[1].committedText, "Hello");
            EXPECT_EQ(reported_[1].ghostText, "");
            EXPECT_EQ(reported_[1].lastCommitReason, CommitReason::debounceTimeout());
            EXPECT_EQ(reported_[1].timestamp, wallClock_);
        } else {
            EXPECT_EQ(reported_.size(), 1u);
            EXPECT_EQ(layer->manualCommit().committedText, "Hello");  // still ghost text until then
        }
    }
}

TEST_F(CommitLayerTest, OnlyTheNewestPartialsTimerCommits) {
    auto layer = makeLayer(true);
    layer->processPartialText("Hel");
    wait(300ms);
    // The first timer was due at 500 ms. This partial arrives at 300 and moves the commit to 800,
    // so at 600 there are still just the two partial reports, and the third comes at 800.
    layer->processPartialText("Hello wor");
    wait(300ms);  // the first timer's time has passed
    EXPECT_EQ(reported_.size(), 2u);
    wait(200ms);
    ASSERT_EQ(reported_.size(), 3u);
    EXPECT_EQ(reported_[2].committedText, "Hello wor");

    layer->processPartialText("Done.");  // a punctuated partial starts no timer
    wait(10s);
    EXPECT_EQ(reported_.size(), 4u);
}

TEST_F(CommitLayerTest, EndOfUtteranceCommitsWithOneSpaceBetween) {
    auto layer = makeLayer(false);
    EXPECT_EQ(layer->processPartialText("Hi there").ghostText, "Hi there");
    auto first = layer->processEOU();
    EXPECT_EQ(first.committedText, "Hi there");
    EXPECT_EQ(first.lastCommitReason, CommitReason::endOfUtterance());
    // The total is a plain concatenation of committed and ghost text, hence "Hi therehow". The
    // separating space goes in when the ghost text is committed, as the next line shows.
    EXPECT_EQ(layer->processPartialText("how").totalText, "Hi therehow");
    EXPECT_EQ(layer->processEOU().committedText, "Hi there how");

    reported_.clear();
    auto empty = layer->processEOU();  // nothing to commit still reports
    EXPECT_EQ(empty.committedText, "Hi there how");
    EXPECT_EQ(empty.totalText, "Hi there how");
    EXPECT_EQ(empty.lastCommitReason, CommitReason::endOfUtterance());
    EXPECT_EQ(reported_.size(), 1u);

    // Committing at a mark joins directly to the earlier text, giving "howYes.", while committing
    // ghost text adds a space unless white space is already there.
    layer->processPartialText("Yes.\n");
    layer->processPartialText("next");
    EXPECT_EQ(layer->manualCommit().committedText, "Hi there howYes.\nnext");  // no space after a line break
}

TEST_F(CommitLayerTest, EmptyPartialsAndResetsLeaveTimersNothingToDo) {
    auto layer = makeLayer(true);
    layer->processPartialText("Hello");
    // An empty partial replaces the ghost text, so "Hello" is dropped and not committed.
    auto emptied = layer->processPartialText("");
    EXPECT_EQ(emptied.ghostText, "");
    wait(1s);
    EXPECT_EQ(reported_.size(), 2u);  // the empty partial's timer committed and reported nothing

    layer->processPartialText("Tail");
    layer->reset();
    // Two reports came before, "Tail" is the third and the reset itself the fourth. The timer
    // "Tail" started must add no fifth.
    ASSERT_EQ(reported_.size(), 4u);
    EXPECT_EQ(reported_[3].totalText, "");
    EXPECT_EQ(reported_[3].lastCommitReason, std::nullopt);
    wait(1s);
    EXPECT_EQ(reported_.size(), 4u);
}

TEST_F(CommitLayerTest, ADestroyedLayerNeverCommits) {
    auto layer = makeLayer(true);
    layer->processPartialText("Hello");
    // The scheduler lives on in the fixture and is advanced past the timer's due time, so a timer
    // outliving its layer would show up here as a second report.
    layer.reset();
    wait(1s);
    EXPECT_EQ(reported_.size(), 1u);
}

TEST(PunctuationCommitLayer, RefusesABadDebounceTimeout) {
    // NaN compares false with everything, so a check for negative values alone would let it
    // through. Zero is allowed, as the next test relies on.
    for (double timeout : {-0.1, double(NAN), double(INFINITY)}) {
        EXPECT_THROW(PunctuationCommitLayer(timeout, sentenceMarks, true), std::invalid_argument) << timeout;
    }
}

TEST(PunctuationCommitLayer, LiveTimerCommitsOnTheSharedScheduler) {
    PunctuationCommitLayer layer(0, sentenceMarks, true);
    std::promise<CommitLayerUpdate> committed;
    layer.setUpdateCallback([&](const CommitLayerUpdate& update) {
        // The partial is reported first, without this reason. The filter skips it, since a promise
        // can be set just once.
        if (update.lastCommitReason == CommitReason::debounceTimeout()) committed.set_value(update);
    });
    layer.processPartialText("over the air");
    EXPECT_EQ(committed.get_future().get().committedText, "over the air");
}

}  // namespace
}  // namespace sonavel
