#include "quillbay/shell/model-warmup.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "pipeline/channel-analyzer.hpp"
#include "pipeline/nemotron-model-loader.hpp"
#include "platform/ml/built-in-models.hpp"
#include "quillbay/recording/model/session.hpp"
#include "quillbay/shell/menu-bar-item.hpp"
#include "fake-status-item.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "support/scripted-transducer.hpp"
#include "support/update-fixtures.hpp"
#include "transcription/model-catalogue.hpp"

namespace quillbay::shell {
namespace {

using namespace std::chrono_literals;

// A loader the test scripts: it waits until released (or cancelled), then succeeds or throws.
class ScriptedLoad {
public:
    enum class Ends { succeed, fail, hang };
    ScriptedLoad(Ends ends, std::string error = {}) : ends_(ends), error_(std::move(error)) {}

    void operator()(const platform::CancellationToken& token) {
        ++calls;
        std::unique_lock guard(lock_);
        std::stop_token stop = token.stopToken();
        released_.wait(guard, stop, [&] { return released; });
        if (!released || ends_ == Ends::hang) throw platform::CancellationError();
        if (ends_ == Ends::fail) throw std::runtime_error(error_);
    }
    void release() {
        std::lock_guard guard(lock_);
        released = true;
        released_.notify_all();
    }
    std::atomic<int> calls{0};

private:
    Ends ends_;
    std::string error_;
    std::mutex lock_;
    std::condition_variable_any released_;
    bool released = false;
};

struct WarmupRig {
    explicit WarmupRig(ScriptedLoad::Ends recogniserEnds = ScriptedLoad::Ends::succeed,
                       ScriptedLoad::Ends diarizerEnds = ScriptedLoad::Ends::succeed, bool liveDownloaded = true,
                       bool labelsDownloaded = true, ScriptedLoad::Ends vocabularyEnds = ScriptedLoad::Ends::succeed)
        : recogniser(recogniserEnds, "the recogniser failed"), diarizer(diarizerEnds, "the diarizer failed"),
          vocabulary(vocabularyEnds, "no CTC model") {
        queue.setWakeHandler([this] { ++posted; });
        ModelWarmupEffects effects;
        effects.loadRecogniser = [this](const platform::CancellationToken& token) { recogniser(token); };
        effects.loadDiarizer = [this](const platform::CancellationToken& token) { diarizer(token); };
        effects.warmVocabulary = [this](const platform::CancellationToken& token) { vocabulary(token); };
        effects.isDownloaded = [this, liveDownloaded, labelsDownloaded](transcription::ModelFeature feature) {
            asked.push_back(feature);
            return feature == transcription::ModelFeature::live ? liveDownloaded : labelsDownloaded;
        };
        effects.mainQueue = &queue;
        effects.scheduler = scheduler;
        effects.trace = [this](const std::function<std::string()>& message) {
            std::lock_guard guard(traceLock);
            traced.push_back(message());
        };
        warmup = std::make_unique<ModelWarmup>(std::move(effects));
        warmup->subscribe([this] { ++notifications; });
    }
    ~WarmupRig() {
        // A load still waiting is cancelled by the warm-up going away.
        warmup.reset();
    }

    // Moves the clock in steps of 0.1 s, running what falls due at each.
    void advance(std::chrono::milliseconds by) {
        for (auto moved = 0ms; moved < by; moved += 100ms) {
            scheduler->advance(std::min<std::chrono::milliseconds>(100ms, by - moved));
            queue.runPending();
        }
    }
    // Releases both loads and runs the main queue until their result was handed in.
    void finishLoads() {
        const int before = posted.load();
        recogniser.release();
        diarizer.release();
        ASSERT_TRUE(queue.runUntil([&] { return posted.load() > before; }, 10.0));
        queue.runPending();
    }
    std::vector<std::string> traceLines() {
        std::lock_guard guard(traceLock);
        return traced;
    }

    ScriptedLoad recogniser, diarizer, vocabulary;
    platform::MainQueue queue;
    std::atomic<int> posted{0};
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    std::vector<transcription::ModelFeature> asked;
    std::mutex traceLock;
    std::vector<std::string> traced;
    int notifications = 0;
    std::unique_ptr<ModelWarmup> warmup;
};

TEST(ModelWarmup, SettlesOnceWithTheFirstVerdict) {
    using Ends = ScriptedLoad::Ends;
    struct Case {
        const char* name;
        Ends recogniser, diarizer;
        bool liveDownloaded, labelsDownloaded;
        std::chrono::milliseconds loadsTake;
        std::optional<std::string> failure;
        std::string trace;
        std::optional<std::string> later = std::nullopt;  // told once the loads end after the verdict
    };
    const std::string timeOut = "the models did not load within 60s";
    const Case cases[] = {
        {"both load in 4 s", Ends::succeed, Ends::succeed, true, true, 4000ms, std::nullopt, "model warm-up settled after 4.0s"},
        {"speaker labels missing", Ends::succeed, Ends::succeed, true, false, 4000ms,
         "the models are still being downloaded",
         "model warm-up settled after 0.0s, with: the models are still being downloaded"},
        {"live models missing", Ends::succeed, Ends::succeed, false, true, 100ms, "the models are still being downloaded",
         "model warm-up settled after 0.0s, with: the models are still being downloaded"},
        {"the diarizer fails", Ends::succeed, Ends::fail, true, true, 3200ms, "the diarizer failed",
         "model warm-up settled after 3.2s, with: the diarizer failed"},
        {"both fail", Ends::fail, Ends::fail, true, true, 1000ms, "the recogniser failed",
         "model warm-up settled after 1.0s, with: the recogniser failed"},
        {"loads take 65 s", Ends::succeed, Ends::succeed, true, true, 65000ms, timeOut,
         "model warm-up settled after 60.0s, with: " + timeOut},
        {"live models missing, then their load fails", Ends::fail, Ends::succeed, false, true, 2000ms,
         "the models are still being downloaded", "model warm-up settled after 0.0s, with: the models are still being downloaded",
         "the live models failed to load after the warm-up settled: the recogniser failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WarmupRig rig(c.recogniser, c.diarizer, c.liveDownloaded, c.labelsDownloaded);
        rig.warmup->start();
        rig.queue.runPending();
        // Both questions are asked, whatever the first answers.
        EXPECT_EQ(rig.asked, (std::vector{transcription::ModelFeature::live, transcription::ModelFeature::speakerLabels}));
        rig.advance(c.loadsTake);
        rig.finishLoads();
        // The cap long after changes nothing either.
        rig.advance(120s);
        EXPECT_TRUE(rig.warmup->isReady());
        EXPECT_EQ(rig.warmup->failure(), c.failure);
        std::vector<std::string> expected{c.trace};
        if (c.later) expected.push_back(*c.later);
        EXPECT_EQ(rig.traceLines(), expected);
        EXPECT_EQ(rig.recogniser.calls, 1);
        EXPECT_EQ(rig.diarizer.calls, 1);
    }
}

TEST(ModelWarmup, StartsOnceAndTellsObserversOnlyOfChanges) {
    WarmupRig rig;
    EXPECT_FALSE(rig.warmup->isReady());
    rig.warmup->start();
    rig.warmup->start();
    rig.queue.runPending();
    rig.finishLoads();
    rig.warmup->start();
    EXPECT_EQ(rig.recogniser.calls, 1);
    EXPECT_EQ(rig.diarizer.calls, 1);
    EXPECT_TRUE(rig.warmup->isReady());
    // A plain success changes isReady only.
    EXPECT_EQ(rig.notifications, 1);
}

TEST(ModelWarmup, TheVocabularyModelOnlyTraces) {
    WarmupRig rig(ScriptedLoad::Ends::succeed, ScriptedLoad::Ends::succeed, true, true, ScriptedLoad::Ends::fail);
    rig.warmup->start();
    rig.queue.runPending();
    rig.vocabulary.release();
    rig.finishLoads();
    // The vocabulary's line comes from its own thread: wait for it.
    for (int i = 0; i < 1000 && rig.traceLines().size() < 2; ++i) std::this_thread::sleep_for(1ms);
    const auto lines = rig.traceLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "vocabulary boost model failed to load: no CTC model"), lines.end());
    EXPECT_TRUE(rig.warmup->isReady());
    EXPECT_EQ(rig.warmup->failure(), std::nullopt);
}

TEST(ModelWarmup, TellsOnceWhenEveryLoadHasEnded) {
    using Ends = ScriptedLoad::Ends;
    struct Case {
        const char* name;
        Ends recogniser, vocabulary;
        bool vocabularyFirst;  // its load ends before the live models'
    };
    const Case cases[] = {
        {"all load, the vocabulary last", Ends::succeed, Ends::succeed, false},
        {"the recogniser fails, the vocabulary first", Ends::fail, Ends::fail, true},
        {"the vocabulary fails, last", Ends::succeed, Ends::fail, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WarmupRig rig(c.recogniser, Ends::succeed, true, true, c.vocabulary);
        int told = 0;
        rig.warmup->whenLoadsEnded([&] { ++told; });
        rig.warmup->start();
        rig.queue.runPending();
        if (c.vocabularyFirst) {
            rig.vocabulary.release();
            // Its failure's line is the vocabulary thread's last word.
            for (int i = 0; i < 1000 && rig.traceLines().empty(); ++i) std::this_thread::sleep_for(1ms);
            ASSERT_EQ(rig.traceLines().size(), 1u);
            rig.queue.runFor(0.1);
            EXPECT_EQ(told, 0);
            rig.finishLoads();
        } else {
            rig.finishLoads();
            // Settled, while the vocabulary still loads.
            EXPECT_TRUE(rig.warmup->isReady());
            EXPECT_EQ(told, 0);
            rig.vocabulary.release();
            ASSERT_TRUE(rig.queue.runUntil([&] { return told > 0; }, 10.0));
        }
        rig.queue.runFor(0.1);
        EXPECT_EQ(told, 1);
        // Asked once they have ended, it answers at once.
        int later = 0;
        rig.warmup->whenLoadsEnded([&] { ++later; });
        EXPECT_EQ(later, 1);
        EXPECT_EQ(told, 1);
    }
}

TEST(ModelWarmup, ALoadThatHangsNeitherBlocksTheVerdictNorTheWarmupGoingAway) {
    WarmupRig rig(ScriptedLoad::Ends::hang, ScriptedLoad::Ends::hang);
    rig.warmup->start();
    rig.queue.runPending();
    rig.advance(59s);
    EXPECT_FALSE(rig.warmup->isReady());
    rig.advance(1s);
    EXPECT_TRUE(rig.warmup->isReady());
    EXPECT_EQ(rig.warmup->failure(), ModelWarmup::timeOutSentence());
    // The rig's end destroys the warm-up with both loads still waiting.
}

// On a system where no backend runs the live recogniser: its files come whole from the
// loopback hub on a first start, and their load ends in the model layer's sentence. A
// later start finds every file on disk and settles with that sentence as soon as the load
// fails, long before the cap, with the tray offering a recording; neither it nor a
// recording's preparation asks the hub anything, and the files stay as they are.
class WarmupWithoutARunnableRecogniser : public sonavel::testing::HubFixture {
protected:
    // One start of the application: its own loader and warm-up over the shared folders.
    struct Start {
        Start(WarmupWithoutARunnableRecogniser& test)
            : recogniser([&test] { return pipeline::NemotronModelLoader::loadVariant(test.models, pipeline::NemotronModelLoader::liveChunkMs); }) {
            ModelWarmupEffects effects;
            effects.loadRecogniser = [this](const platform::CancellationToken& token) { recogniser.models(token); };
            effects.loadDiarizer = [](const platform::CancellationToken&) {};  // the speaker model runs here
            effects.isDownloaded = [&test](transcription::ModelFeature feature) {
                return feature != transcription::ModelFeature::live ||
                       transcription::SonavelModelProvisioning::isPresent(feature, test.models);
            };
            effects.mainQueue = &queue;
            effects.scheduler = scheduler;
            effects.trace = [this](const std::function<std::string()>& message) {
                std::lock_guard guard(lock);
                traced.push_back(message());
            };
            warmup = std::make_unique<ModelWarmup>(std::move(effects));
        }
        bool traces(const std::string& line) {
            std::lock_guard guard(lock);
            return std::find(traced.begin(), traced.end(), line) != traced.end();
        }

        pipeline::NemotronModelLoader recogniser;
        platform::MainQueue queue;
        std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
        std::mutex lock;
        std::vector<std::string> traced;
        std::unique_ptr<ModelWarmup> warmup;
    };
};

TEST_F(WarmupWithoutARunnableRecogniser, SettlesWithTheModelLayersSentenceAndALaterStartNeedsNoHub) {
    const auto variant = repository(sonavel::Repo::nemotronMultilingual) / "multilingual/1120ms";
    testsupport::ScriptedTransducer transducer(variant, {.chunkMelFrames = 112, .models = {"decoder_joint"}, .script = {{2, 0}}});
    std::filesystem::remove(variant / "encoder.mlmodelc" / platform::builtInModelManifest);
    const std::string sentence = "No model backend on this system can run the model bundle at " +
                                 (models / "nemotron-multilingual/multilingual/1120ms/encoder.mlmodelc").string() + ".";

    {
        // The first start: nothing on disk yet, so the verdict comes at once; the load fetches
        // the files and then tells why they do not run.
        Start first(*this);
        first.warmup->start();
        first.queue.runPending();
        EXPECT_TRUE(first.warmup->isReady());
        EXPECT_EQ(first.warmup->failure(), std::string(ModelWarmup::stillDownloading));
        const std::string told = "the live models failed to load after the warm-up settled: " + sentence;
        EXPECT_TRUE(first.queue.runUntil([&] { return first.traces(told); }, 60.0));
        EXPECT_FALSE(fileRequests().empty());
    }
    ASSERT_TRUE(transcription::SonavelModelProvisioning::isPresent(transcription::ModelFeature::live, models));
    const auto fetched = updatetest::snapshotTree(models);
    hub.reset();

    Start second(*this);
    SessionEffects sessionEffects;
    sessionEffects.mainQueue = &second.queue;
    sessionEffects.scheduler = second.scheduler;
    sessionEffects.defaults = platform::UserDefaults::volatileDomain();
    sessionEffects.modelsReady = [&second] { return second.warmup->isReady(); };
    auto session = Session::make(sessionEffects);
    fakes::FakeTray tray;
    MenuBarItemEffects item;
    item.defaults = sessionEffects.defaults;
    item.main = MainThread::of(second.queue);
    item.makeStatusItem = [&tray] { return std::make_unique<fakes::FakeStatusItem>(tray); };
    item.loginItemStatus = [] { return program::LoginItem::Status::notRegistered; };
    item.warmup = second.warmup.get();
    MenuBarItem menu(session, {}, std::move(item));
    EXPECT_FALSE(tray.entry("tray.record").enabled);

    // The scheduler never moves: only the load's end can settle the warm-up.
    second.warmup->start();
    EXPECT_TRUE(second.queue.runUntil([&] { return second.warmup->isReady(); }, 60.0));
    EXPECT_EQ(second.warmup->failure(), sentence);
    EXPECT_TRUE(second.traces("model warm-up settled after 0.0s, with: " + sentence));
    second.queue.runPending();
    EXPECT_EQ(tray.entry("tray.record").title, "Start recording");
    EXPECT_TRUE(tray.entry("tray.record").enabled);

    // A recording's preparation reaches the same sentence through the same loader.
    const auto prepared = pipeline::ChannelAnalyzer::loadTranscriber({}, second.recogniser);
    EXPECT_EQ(prepared.transcriber, nullptr);
    EXPECT_EQ(prepared.problem, "live words unavailable: " + sentence);
    EXPECT_TRUE(sleeps().empty());
    EXPECT_EQ(updatetest::snapshotTree(models), fetched);
}

}  // namespace
}  // namespace quillbay::shell
