// The channel analyzer's queue, worker, readiness wait and flush, over scripted streams
// behind its own seam and a clock the test moves.

#include "pipeline/channel-analyzer.hpp"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "pipeline-fixtures.hpp"
#include "transcription/nemotron-segments.hpp"

namespace pipeline {
namespace {

using namespace std::chrono_literals;
using transcription::Segment;
using Clock = ChannelAnalyzer::Effects::Clock;

using testing::Gate;

// What the scripted streams do and what they saw.
struct Script {
    std::set<int> failingArrays;  // process() throws for these arrays (counted from 0)
    int blockingArray = -1;  // process() of this array waits until cancelled
    bool finishBlocks = false;  // the final call waits until cancelled
    bool finishThrows = false;
    bool diarizerFails = false;  // every append throws
    std::atomic<int> processed{0};
    std::atomic<int> finishCalls{0};
    std::atomic<int> loads{0};
    Gate blocked;  // never opened: where blocked calls wait
    std::unique_ptr<Gate> finishEntered = std::make_unique<Gate>();  // passed (never waited at) by every final call
    std::promise<void> finishCancelled;  // set when a blocked final call saw its cancellation
};

// Each array it is given adds one word "w<n>" (n counting arrays), 0.1 s apart; the flush
// adds "end".
class ScriptedTranscriber final : public ChannelAnalyzer::Transcriber {
public:
    explicit ScriptedTranscriber(Script& script) : script_(script) {}
    void process(std::span<const float>, const platform::CancellationToken& token) override {
        const int n = arrays_++;
        if (n == script_.blockingArray) {
            script_.blocked.pass(token);
            throw platform::CancellationError();
        }
        if (script_.failingArrays.contains(n)) throw std::runtime_error("chunk failed");
        timings_.push_back(word("w" + std::to_string(n), n));
        ++script_.processed;
    }
    std::vector<sonavel::TokenTiming> tokenTimings() override { return timings_; }
    std::vector<sonavel::TokenTiming> finishWithTokenTimings(const platform::CancellationToken& token) override {
        ++script_.finishCalls;
        platform::CancellationSource passing;
        passing.cancel();
        script_.finishEntered->pass(passing.token());
        if (script_.finishBlocks) {
            script_.blocked.pass(token);
            script_.finishCancelled.set_value();
            throw platform::CancellationError();
        }
        if (script_.finishThrows) throw std::runtime_error("flush failed");
        auto all = timings_;
        all.push_back(word("end", arrays_));
        return all;
    }
    static sonavel::TokenTiming word(const std::string& text, int n) {
        return {"\u2581" + text, n, 0.1 * n, 0.1 * n + 0.05, 1.0f};
    }

private:
    Script& script_;
    std::vector<sonavel::TokenTiming> timings_;
    int arrays_ = 0;
};

// One turn per array ("<prefix>0" from n to n + 1 s); the flush adds a turn of slot 1.
class ScriptedDiarizer final : public ChannelAnalyzer::Diarizer {
public:
    ScriptedDiarizer(Script& script, std::string prefix) : script_(script), prefix_(std::move(prefix)) {}
    std::optional<std::vector<transcription::SpeakerTurn>> append(std::span<const float>) override {
        if (script_.diarizerFails) throw std::runtime_error("diarizer failed");
        turns_.push_back({prefix_ + "0", double(turns_.size()), double(turns_.size() + 1)});
        return turns_;
    }
    std::vector<transcription::SpeakerTurn> finish() override {
        auto all = turns_;
        all.push_back({prefix_ + "1", 100, 101});
        return all;
    }

private:
    Script& script_;
    std::string prefix_;
    std::vector<transcription::SpeakerTurn> turns_;
};

// The analyzer's clock: frozen, where its polls take their real interval but its limits are
// never reached, so that real work always ends; or advancing, where each poll moves it by
// the interval at once, so that the limits are reached while the scripted work never ends.
struct FakeClock {
    std::atomic<Clock::rep> ticks{0};
    std::atomic<int> sleeps{0};
    std::function<void()> onFirstSleep;
    bool advancing = false;

    Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks.load())); }
    void sleep(Clock::duration duration) {
        if (sleeps++ == 0 && onFirstSleep) onFirstSleep();
        if (advancing) {
            ticks += duration.count();
        } else {
            std::this_thread::sleep_for(duration);
        }
    }
    double seconds() const { return std::chrono::duration<double>(Clock::duration(ticks.load())).count(); }
};

class AnalyzerWaits : public ::testing::Test {
protected:
    // Scripted streams (the recogniser's once loadGate opens, when there is one), and the
    // problem sentences of those left out.
    ChannelAnalyzer::Effects effects(bool withTranscriber = true, bool withDiarizer = true) {
        ChannelAnalyzer::Effects effects;
        effects.loadTranscriber = [this, withTranscriber](const platform::CancellationToken&) {
            ++script.loads;
            if (loadGate) loadGate->pass();
            std::unique_ptr<ChannelAnalyzer::Transcriber> transcriber;
            if (withTranscriber) transcriber = std::make_unique<ScriptedTranscriber>(script);
            return std::make_pair(std::move(transcriber),
                                  std::string(withTranscriber ? "" : "live words unavailable: no recogniser"));
        };
        effects.loadDiarizer = [this, withDiarizer](const std::string& prefix, const platform::CancellationToken&) {
            std::unique_ptr<ChannelAnalyzer::Diarizer> diarizer;
            if (withDiarizer) diarizer = std::make_unique<ScriptedDiarizer>(script, prefix);
            return std::make_pair(std::move(diarizer),
                                  std::string(withDiarizer ? "" : "speaker labels unavailable: no diarizer"));
        };
        effects.modelsOnDisk = [this] { return modelsOnDisk; };
        effects.now = [this] { return clock.now(); };
        effects.sleep = [this](Clock::duration duration) { clock.sleep(duration); };
        return effects;
    }
    static std::vector<float> array() { return std::vector<float>(1600, 0.1f); }
    // Waits through the updates until the worker has taken everything queued.
    static void drain(ChannelAnalyzer& analyzer) {
        while (analyzer.backlogSeconds() > 0) analyzer.waitForUpdate();
    }
    static std::vector<std::string> texts(const std::vector<Segment>& segments) {
        std::vector<std::string> words;
        for (const auto& segment : segments) words.push_back(segment.text);
        return words;
    }

    Script script;
    FakeClock clock;
    std::unique_ptr<Gate> loadGate;  // when set, the recogniser loads once it opens
    bool modelsOnDisk = true;
};

TEST_F(AnalyzerWaits, QueuedSamplesAreRecognisedInOrderAndFlushedOnce) {
    ChannelAnalyzer analyzer("mic:", effects());
    for (int i = 0; i < 3; ++i) analyzer.ingest(array());
    EXPECT_DOUBLE_EQ(analyzer.backlogSeconds(), 0.3);
    const auto readiness = analyzer.prepare();
    EXPECT_EQ(readiness, (ChannelAnalyzer::Readiness{true, true, {}}));
    EXPECT_EQ(analyzer.prepare(), readiness);
    EXPECT_EQ(script.loads, 1);
    drain(analyzer);
    EXPECT_EQ(texts(analyzer.segments()), (std::vector<std::string>{"w0", "w1", "w2"}));
    EXPECT_EQ(analyzer.turns().size(), 3u);
    EXPECT_EQ(analyzer.turns().front().speaker, "mic:0");

    // Two finishing callers share one final phase.
    auto other = std::async(std::launch::async, [&] { return analyzer.finish(); });
    const auto final = analyzer.finish();
    EXPECT_EQ(other.get(), final);
    EXPECT_EQ(script.finishCalls, 1);
    EXPECT_EQ(texts(final.segments), (std::vector<std::string>{"w0", "w1", "w2", "end"}));
    EXPECT_EQ(final.turns.back(), (transcription::SpeakerTurn{"mic:1", 100, 101}));
    EXPECT_EQ(analyzer.segments(), final.segments);
    EXPECT_EQ(analyzer.finish(), final);

    // After the final phase nothing is accepted and the updates have ended.
    analyzer.ingest(array());
    EXPECT_DOUBLE_EQ(analyzer.backlogSeconds(), 0);
    EXPECT_EQ(analyzer.finish(), final);
    while (analyzer.waitForUpdate()) {
    }
    EXPECT_EQ(script.processed, 3);
}

TEST_F(AnalyzerWaits, FailuresCostOnlyWhatFailed) {
    script.failingArrays = {1};
    script.finishThrows = true;
    script.diarizerFails = true;
    ChannelAnalyzer analyzer("sys:", effects());
    analyzer.prepare();
    for (int i = 0; i < 3; ++i) analyzer.ingest(array());
    drain(analyzer);
    EXPECT_TRUE(analyzer.turns().empty());
    const auto final = analyzer.finish();
    // The failed array's word is lost and the failed flush leaves the live words; the
    // diarizer's failures left the turns as they were until its final call gave some.
    EXPECT_EQ(texts(final.segments), (std::vector<std::string>{"w0", "w2"}));
    EXPECT_EQ(final.turns, (std::vector<transcription::SpeakerTurn>{{"sys:1", 100, 101}}));
}

TEST_F(AnalyzerWaits, OneStreamAloneStillRuns) {
    struct Case {
        bool transcriber;
        bool diarizer;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {false, true, {"live words unavailable: no recogniser"}},
        {true, false, {"speaker labels unavailable: no diarizer"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.transcriber ? "recogniser only" : "diarizer only");
        ChannelAnalyzer analyzer("mic:", effects(c.transcriber, c.diarizer));
        EXPECT_EQ(analyzer.prepare(), (ChannelAnalyzer::Readiness{c.transcriber, c.diarizer, c.problems}));
        analyzer.ingest(array());
        drain(analyzer);
        const auto final = analyzer.finish();
        EXPECT_EQ(final.segments.empty(), !c.transcriber);
        EXPECT_EQ(final.turns.empty(), !c.diarizer);
    }
}

// The recogniser's problem is heard as soon as its own load ends, while the diarizer's load
// still runs (it may wait minutes for a download); the readiness still says both.
TEST_F(AnalyzerWaits, TheRecognisersProblemIsHeardWhileTheDiarizerStillLoads) {
    auto effects = this->effects(false, true);
    Gate diarizerGate;
    const auto loadDiarizer = effects.loadDiarizer;
    effects.loadDiarizer = [&](const std::string& prefix, const platform::CancellationToken& token) {
        diarizerGate.pass(token);
        return loadDiarizer(prefix, token);
    };
    ChannelAnalyzer analyzer("mic:", effects);
    std::promise<std::string> heard;
    auto preparation = std::async(std::launch::async, [&] {
        return analyzer.prepare({}, [&](const std::string& problem) { heard.set_value(problem); });
    });
    auto problem = heard.get_future();
    ASSERT_EQ(problem.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(problem.get(), "live words unavailable: no recogniser");
    EXPECT_EQ(preparation.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    diarizerGate.open();
    EXPECT_EQ(preparation.get(), (ChannelAnalyzer::Readiness{false, true, {"live words unavailable: no recogniser"}}));
}

TEST_F(AnalyzerWaits, WithNeitherStreamQueuedSamplesAreNoBacklog) {
    ChannelAnalyzer analyzer("mic:", effects(false, false));
    analyzer.ingest(array());
    EXPECT_EQ(analyzer.prepare(), (ChannelAnalyzer::Readiness{false, false,
                                                             {"live words unavailable: no recogniser",
                                                              "speaker labels unavailable: no diarizer"}}));
    EXPECT_DOUBLE_EQ(analyzer.backlogSeconds(), 0);
    analyzer.ingest(array());
    EXPECT_DOUBLE_EQ(analyzer.backlogSeconds(), 0);
    EXPECT_EQ(analyzer.finish(), ChannelAnalyzer::Final{});
    EXPECT_FALSE(analyzer.waitForUpdate());
}

TEST_F(AnalyzerWaits, FinishBeforePrepareEndsAtOnceAndALatePreparationStartsNothing) {
    ChannelAnalyzer analyzer("mic:", effects());
    analyzer.ingest(array());
    EXPECT_EQ(analyzer.finish(), ChannelAnalyzer::Final{});
    EXPECT_FALSE(analyzer.waitForUpdate());
    EXPECT_EQ(clock.sleeps, 0);

    const auto readiness = analyzer.prepare();
    EXPECT_EQ(readiness, (ChannelAnalyzer::Readiness{false, false, {ChannelAnalyzer::lateStartProblem}}));
    EXPECT_EQ(script.loads, 1);
    EXPECT_EQ(script.processed, 0);
    EXPECT_DOUBLE_EQ(analyzer.backlogSeconds(), 0);
}

TEST_F(AnalyzerWaits, ACancelledPreparationGivesUp) {
    ChannelAnalyzer analyzer("mic:", effects());
    analyzer.ingest(array());
    platform::CancellationSource source;
    source.cancel();
    EXPECT_EQ(analyzer.prepare(source.token()),
              (ChannelAnalyzer::Readiness{false, false, {ChannelAnalyzer::lateStartProblem}}));
    EXPECT_DOUBLE_EQ(analyzer.backlogSeconds(), 0);
    EXPECT_EQ(analyzer.finish(), ChannelAnalyzer::Final{});
    EXPECT_EQ(script.processed, 0);
}

// Finish while the models still load: waited for up to 60 s only when they are on disk.
TEST_F(AnalyzerWaits, FinishDuringPreparation) {
    struct Case {
        const char* name;
        bool onDisk;
        bool loadsInTime;
        std::vector<std::string> words;
        int sleeps;  // polls of 20 ms, when the models never come
    };
    const std::vector<Case> cases = {
        {"not on disk", false, false, {}, 0},
        {"on disk, ready in time", true, true, {"w0", "w1", "end"}, 0},
        {"on disk, never ready", true, false, {}, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.loads = 0;
        script.processed = 0;
        clock.ticks = 0;
        clock.sleeps = 0;
        clock.advancing = !c.loadsInTime;
        modelsOnDisk = c.onDisk;
        loadGate = std::make_unique<Gate>();
        ChannelAnalyzer analyzer("mic:", effects());
        analyzer.ingest(array());
        analyzer.ingest(array());
        auto preparation = std::async(std::launch::async, [&] { return analyzer.prepare(); });
        loadGate->awaitArrival();
        clock.onFirstSleep = [&] {
            if (!c.loadsInTime) return;
            loadGate->open();
            preparation.wait();
        };
        const auto final = analyzer.finish();
        EXPECT_EQ(texts(final.segments), c.words);
        if (c.loadsInTime) {
            EXPECT_GE(clock.sleeps, 1);
        } else {
            EXPECT_EQ(clock.sleeps, c.sleeps);
        }
        loadGate->open();
        const auto readiness = preparation.get();
        if (c.loadsInTime) {
            EXPECT_EQ(readiness, (ChannelAnalyzer::Readiness{true, true, {}}));
        } else {
            EXPECT_EQ(readiness, (ChannelAnalyzer::Readiness{false, false, {ChannelAnalyzer::lateStartProblem}}));
            EXPECT_EQ(script.processed, 0);
        }
        EXPECT_DOUBLE_EQ(analyzer.backlogSeconds(), 0);
        clock.onFirstSleep = nullptr;
    }
}

// The flush may run while the backlog shrinks; 6 s without progress cut it, and the live
// results stand.
TEST_F(AnalyzerWaits, AFlushWithoutProgressIsCutAfterSixSeconds) {
    struct Case {
        const char* name;
        int blockingArray;
        bool finishBlocks;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"a worker stuck in the backlog", 1, false, {"w0"}},
        {"a slow final call", -1, true, {"w0", "w1", "w2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.blockingArray = c.blockingArray;
        script.finishBlocks = c.finishBlocks;
        script.finishCancelled = std::promise<void>();
        script.finishEntered = std::make_unique<Gate>();
        script.finishCalls = 0;
        auto finishCancelled = script.finishCancelled.get_future();
        clock.ticks = 0;
        clock.sleeps = 0;
        clock.advancing = true;
        // The limit is measured from where the final call is under way, however late the
        // flush gets to it.
        clock.onFirstSleep = [&] {
            if (c.finishBlocks) script.finishEntered->awaitArrival();
        };
        {
            ChannelAnalyzer analyzer("mic:", effects());
            analyzer.prepare();
            for (int i = 0; i < 3; ++i) analyzer.ingest(array());
            // Every array the worker can take has been taken.
            if (c.blockingArray >= 0) {
                script.blocked.awaitArrival();
            } else {
                drain(analyzer);
            }
            const auto final = analyzer.finish();
            EXPECT_EQ(texts(final.segments), c.words);
            EXPECT_NEAR(clock.seconds(), 6.0, 0.021);
            EXPECT_EQ(final.turns.size(), c.words.size() == 1 ? 1u : 3u);
        }
        // The analyzer is gone, its flush joined: a final call still running was cancelled.
        if (c.finishBlocks) {
            EXPECT_EQ(script.finishCalls, 1);
            EXPECT_EQ(finishCancelled.wait_for(0s), std::future_status::ready);
        }
        clock.onFirstSleep = nullptr;
    }
}

}  // namespace
}  // namespace pipeline
