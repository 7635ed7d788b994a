/*
 * Runs the synthesizer on the scripted stage models and compares its durations, samples, errors
 * and stage counts with predicted ones. Chain holds what one run needs: the bundle folder, the
 * script, the loaded models and the stages to report as missing. Tests set the script, call
 * synthesize through lookup(), then read the result or the run counters, which show how far a
 * refused or cancelled run got. Sample checks are exact, since expectedSamples uses the same
 * arithmetic as the stages.
 */
#include "sonavel/tts/kokoro-ane/pipeline/kokoro-ane-synthesizer.hpp"

#include <condition_variable>
#include <future>
#include <thread>

#include <cmath>

#include <gtest/gtest.h>

#include "kokoro-ane-stage-models.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing_kokoro::StageScript;
namespace synthesizer = KokoroAneSynthesizer;

// Member order matters: folder and script are built before models, whose initializer uses both,
// and models are destroyed before the script their run functions refer to.
struct Chain {
    testsupport::TemporaryFolder folder;
    StageScript script;
    std::map<std::string, platform::Model> models;
    std::set<std::string> missing;

    explicit Chain(const std::string& prefix) : models(testing_kokoro::makeStageModels(folder.path(), prefix, script)) {}

    // The returned function keeps this, so it must not outlive the Chain. It reads missing at each
    // call, so a test can take a stage away after the models are loaded.
    synthesizer::StageModels lookup() {
        return [this](KokoroAneStage stage) -> std::optional<platform::Model> {
            const std::string name(rawValue(stage));
            if (missing.contains(name)) return std::nullopt;
            return models.at(name);
        };
    }
    // Takes the full registered name, prefix included. A stage that never ran gets a new counter
    // at zero, so a misspelled name also reads as 0.
    int runs(const std::string& name) { return script.runs[name].load(); }
};

const std::vector<float> style(128, 0.5f);

// Every sample of a run, predicted frame by frame from the durations.
std::vector<float> expectedSamples(const std::vector<std::int32_t>& durations, const std::vector<KokoroAnePauses::Range>& silent = {}) {
    std::vector<float> samples;
    int frame = 0;
    for (std::size_t k = 0; k < durations.size(); ++k) {
        // frame counts across tokens and is not reset, because silent ranges are given in frames
        // of the whole run. With durations {1, 3}, token 1 owns frames 1 to 3.
        for (int d = 0; d < durations[k]; ++d, ++frame) {
            bool silenced = false;
            for (const auto& range : silent) silenced = silenced || (frame >= range.lower && frame < range.upper);
            // Silencing clears only F0; the token index still shapes the sample, as the alignment
            // stage's asr output is unaffected.
            const float f0 = silenced ? 0.0f : 100.0f + static_cast<float>(k);
            for (int j = 0; j < 600; ++j) samples.push_back(StageScript::sample(static_cast<int>(k), f0, j));
        }
    }
    return samples;
}

TEST(KokoroAneSynthesizer, RunsTheSevenStagesEndToEnd) {
    Chain chain("legacy-chain-");
    chain.script.durations = {0.4f, 2.5f, -3.0f, 3.49f, 1.0f};
    const std::vector<std::int32_t> ids = {0, 12, 34, 56, 0};
    const auto result = synthesizer::synthesize(ids, style, style, 1.0f, {}, chain.lookup());
    // 0.4 and -3 are raised to the minimum of one frame, 2.5 rounds up to 3 and 3.49 down to 3.
    // Their sum is the 9 acoustic frames expected below.
    const std::vector<std::int32_t> durations = {1, 3, 1, 3, 1};
    EXPECT_EQ(result.predictedDurations, durations);
    EXPECT_EQ(result.acousticFrames, 9);
    EXPECT_EQ(result.encoderTokens, 5);
    EXPECT_EQ(result.inputIds, ids);
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_FALSE(result.usedFastVocoder);
    EXPECT_EQ(result.samples, expectedSamples(durations));
    // This chain reports no time for these three parts, so the sum is exactly zero.
    EXPECT_EQ(result.timings.nativeSource + result.timings.decoder + result.timings.generator, 0.0);
    EXPECT_GT(result.timings.tail, 0.0);
}

TEST(KokoroAneSynthesizer, RoundsAndHoldsFrameCounts) {
    // 2000.6 would round to 2001 but is held at 2000, the largest count for one token; -0.5 is
    // raised to 1.
    EXPECT_EQ(synthesizer::predictedDurations({0.4f, 2.5f, -3.0f, 2000.6f, 1.5f, -0.5f}),
              (std::vector<std::int32_t>{1, 3, 1, 2000, 2, 1}));
    // Non-finite values need their own check before the conversion, since casting them to an
    // integer is undefined in C++.
    for (const float bad : {NAN, INFINITY, -INFINITY}) {
        try {
            synthesizer::predictedDurations({1.0f, bad});
            ADD_FAILURE() << "converted";
        } catch (const KokoroAneError& error) {
            EXPECT_EQ(error.errorCase(), KokoroAneError::Case::nonFiniteModelOutput);
            EXPECT_EQ(error.stage(), "postAlbert");
            EXPECT_EQ(error.output(), "duration");
        }
    }
}

TEST(KokoroAneSynthesizer, HoldsTheAcousticFrameCap) {
    Chain chain("legacy-cap-");
    // 1000 + 999 + 1 is exactly the cap and must pass, giving 2000 * 600 = 1,200,000 samples. The
    // next script is one frame longer and must fail.
    chain.script.durations = {1000.0f, 999.0f, 1.0f};
    const auto full = synthesizer::synthesize({0, 5, 0}, style, style, 1.0f, {}, chain.lookup());
    EXPECT_EQ(full.acousticFrames, 2000);
    EXPECT_EQ(full.samples.size(), 1200000u);

    chain.script.durations = {1000.0f, 1000.0f, 1.0f};
    try {
        synthesizer::synthesize({0, 5, 0}, style, style, 1.0f, {}, chain.lookup());
        ADD_FAILURE() << "ran";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::acousticFramesExceedCap);
        EXPECT_EQ(error.have(), 2001);
        EXPECT_EQ(error.cap(), 2000);
    }
    EXPECT_EQ(chain.runs("legacy-cap-alignment"), 1);  // only the first run reached it
    chain.script.durations = {1.0f, NAN, 1.0f};
    EXPECT_THROW(synthesizer::synthesize({0, 5, 0}, style, style, 1.0f, {}, chain.lookup()), KokoroAneError);
    // The NaN is refused after postAlbert and before alignment, so the count stays at one.
    EXPECT_EQ(chain.runs("legacy-cap-alignment"), 1);
}

TEST(KokoroAneSynthesizer, RefusesBadStylesAndMissingStages) {
    Chain chain("legacy-missing-");
    chain.script.durations = {1.0f, 2.0f, 1.0f};
    // Gives the error text, or "(ran)" when nothing was thrown, so that an unexpected success
    // shows up in the comparison.
    const auto message = [&](const std::vector<float>& s, const std::vector<float>& t) {
        try {
            synthesizer::synthesize({0, 5, 0}, s, t, 1.0f, {}, chain.lookup());
        } catch (const KokoroAneError& error) {
            return error.description();
        }
        return std::string("(ran)");
    };
    EXPECT_EQ(message(std::vector<float>(127), style), "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
    EXPECT_EQ(message(style, std::vector<float>(129)), "KokoroAne voice pack is invalid: style_timbre must be length 128, got 129");
    // Both style lengths are checked before the first stage runs.
    EXPECT_EQ(chain.runs("legacy-missing-albert"), 0);

    // A missing stage is reported only when its turn comes: the five stages before the vocoder
    // have each run once by then, and the tail not at all.
    chain.missing = {"vocoder"};
    EXPECT_EQ(message(style, style), "KokoroAne model 'KokoroVocoder.mlmodelc' not loaded. Call initialize() first.");
    for (const char* stage : {"albert", "postAlbert", "alignment", "prosody", "noise"}) {
        EXPECT_EQ(chain.runs(std::string("legacy-missing-") + stage), 1) << stage;
    }
    EXPECT_EQ(chain.runs("legacy-missing-tail"), 0);
}

TEST(KokoroAneSynthesizer, StretchesPausesAndSilencesThem) {
    Chain chain("legacy-pauses-");
    // "a, b": ids 0 a , space b 0; the comma and the space form one span of 12 frames.
    const KokoroAneVocab vocab({{"a", 43}, {",", 3}, {" ", 16}, {"b", 44}});
    const auto spans = KokoroAnePauses::spans("a, b", vocab, std::nullopt, {{",", 12}});
    ASSERT_EQ(spans.size(), 1u);
    chain.script.durations = {1.0f, 2.0f, 3.0f, 2.0f, 2.0f, 1.0f};
    const auto result = synthesizer::synthesize({0, 43, 3, 16, 44, 0}, style, style, 1.0f, spans, chain.lookup());
    // The comma and the space are scripted as 3 + 2 = 5 frames and must fill 12. The comma takes
    // the whole difference and grows to 10, while the space keeps its 2.
    const std::vector<std::int32_t> durations = {1, 2, 10, 2, 2, 1};
    // The range is half-open: frames 3 and 14 keep their F0, frames 4 to 12 of the comma and frame
    // 13 of the space lose it.
    EXPECT_EQ(result.predictedDurations, durations);
    // The span covers frames 3 to 15; all but its edge frames are silent.
    EXPECT_EQ(result.samples, expectedSamples(durations, {{4, 14}}));
}

TEST(KokoroAneSynthesizer, ACancelledRunEndsWithTheCancellationError) {
    Chain chain("legacy-cancel-");
    chain.script.durations = {1.0f, 2.0f, 1.0f};
    platform::CancellationSource cancel;
    std::promise<void> entered;
    // The stage signals that it has been entered, then blocks until cancellation, so the cancel is
    // sure to arrive while alignment is running. The promise can be set only once, so this hook
    // serves a single run.
    chain.script.duringAlignment = [&, token = cancel.token()] {
        entered.set_value();
        std::mutex lock;
        std::unique_lock hold(lock);
        // The predicate stays false, so only the stop request ends the wait. The mutex is there
        // because the wait needs a lock; it guards no data.
        std::condition_variable_any().wait(hold, token.stopToken(), [] { return false; });
    };
    // An exception leaving a std::thread would terminate the process, so it is stored here and
    // rethrown after the join, which also makes the read of failure well ordered.
    std::exception_ptr failure;
    std::thread run([&] {
        try {
            synthesizer::synthesize({0, 5, 0}, style, style, 1.0f, {}, chain.lookup(), cancel.token());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    entered.get_future().wait();
    cancel.cancel();
    run.join();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), platform::CancellationError);
    // The hook returned normally once stopped, so the synthesizer itself noticed the cancellation
    // before starting the next stage.
    EXPECT_EQ(chain.runs("legacy-cancel-prosody"), 0);

    // A prediction that itself reports cancellation passes it on unwrapped.
    chain.script.duringAlignment = [] { throw platform::CancellationError(); };
    EXPECT_THROW(synthesizer::synthesize({0, 5, 0}, style, style, 1.0f, {}, chain.lookup()), platform::CancellationError);
    // Any other exception from a stage is expected wrapped, with the stage name and the original
    // text kept.
    chain.script.duringAlignment = [] { throw std::runtime_error("stage exploded"); };
    try {
        synthesizer::synthesize({0, 5, 0}, style, style, 1.0f, {}, chain.lookup());
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::predictionFailed);
        EXPECT_EQ(error.stage(), "alignment");
        EXPECT_NE(error.description().find("stage exploded"), std::string::npos);
    }
}

}  // namespace
}  // namespace sonavel
