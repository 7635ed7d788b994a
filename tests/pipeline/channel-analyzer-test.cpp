/*
 * Checks the analyzer's static entry points: the turns of a whole channel computed offline, and
 * the two loaders that turn a failed model load into a sentence for the user. The diarizer tests
 * run over a synthetic model whose options set where it fails and count its calls; the recogniser
 * test runs over scripted models in a temporary folder. Successful results are compared with those
 * of a stream driven directly over the same loader's models, not with turns or words spelled out
 * here.
 */
#include "pipeline/channel-analyzer.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "pipeline-fixtures.hpp"
#include "support/scripted-transducer.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-test-model.hpp"
#include "support/support.hpp"
#include "transcription/model-catalogue.hpp"
#include "transcription/speaker-turn-cleanup.hpp"

namespace pipeline {
namespace {

using sonavel::testing::Nemotron3ModelFixture;
using sonavel::testing::SyntheticNemotron3Options;

std::vector<float> speech(double seconds) { return testing::loudSpeech(seconds, 3, 20, 12); }

class ChannelAnalyzerTest : public Nemotron3ModelFixture {
protected:
    // The models are built here, before any load; the callback hands out copies and keeps them
    // alive through the shared pointer, so the loader can outlive this call.
    DiarizerLoader loaderOf(SyntheticNemotron3Options options = {}) {
        auto models = std::make_shared<sonavel::Nemotron3Models>(localModels(transcription::SpeakerModel::config(), options));
        return DiarizerLoader([models] { return *models; });
    }
};

TEST_F(ChannelAnalyzerTest, OfflineTurnsInPiecesEqualOneWholeStreamPruned) {
    // Kept in a variable because the copies passed on count through the same pointer, which the
    // test reads back.
    SyntheticNemotron3Options options;
    DiarizerLoader loader = loaderOf(options);
    const auto samples = speech(75);
    const auto offline = ChannelAnalyzer::offlineTurns(samples, "mic:", false, {}, loader);
    // Read before the second stream runs, since that one adds to the same counter. The total
    // doubling at the end shows that both ways make equally many model calls.
    const int offlineCalls = *options.calls;

    SpeakerDiarizer whole(*loader.models(), "mic:");
    EXPECT_EQ(whole.append(std::span<const float>(samples).first(100)), std::nullopt);  // less than a chunk
    whole.append(std::span<const float>(samples).subspan(100));
    const auto turns = whole.finish();
    ASSERT_FALSE(turns.empty());
    for (const auto& turn : turns) EXPECT_TRUE(turn.speaker.starts_with("mic:"));
    // The direct stream's turns are still unpruned, so the pruning is applied here before
    // comparing.
    EXPECT_EQ(offline, transcription::SpeakerTurnCleanup::pruningSpuriousSpeakers(turns, 5.0, 0.05, false));
    EXPECT_EQ(*options.calls, 2 * offlineCalls);

    EXPECT_TRUE(ChannelAnalyzer::offlineTurns({}, "sys:", false, {}, loader).empty());
    SpeakerDiarizer fresh(*loader.models(), "sys:");
    EXPECT_TRUE(fresh.finish().empty());
}

TEST_F(ChannelAnalyzerTest, CancellationAndFailures) {
    SyntheticNemotron3Options options;
    options.failAt = 3;
    DiarizerLoader failing = loaderOf(options);
    const auto samples = speech(40);
    EXPECT_ANY_THROW(ChannelAnalyzer::offlineTurns(samples, "mic:", false, {}, failing));

    platform::CancellationSource source;
    source.cancel();
    // The loader is the failing one, so the exact exception type shows that cancellation is
    // reported as itself and not as the model's failure.
    EXPECT_THROW(ChannelAnalyzer::offlineTurns(samples, "mic:", false, source.token(), failing), platform::CancellationError);

    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void and could not serve as the loader's callback.
    DiarizerLoader broken([]() -> sonavel::Nemotron3Models { throw std::runtime_error("no diarizer here"); });
    EXPECT_THROW(ChannelAnalyzer::offlineTurns(samples, "mic:", false, {}, broken), std::runtime_error);
    const auto loaded = ChannelAnalyzer::loadDiarizer("mic:", {}, broken);
    EXPECT_FALSE(loaded.diarizer);
    EXPECT_EQ(loaded.problem, "speaker labels unavailable: no diarizer here");
    // This model fails only when it runs, so loading it reports no problem.
    const auto ready = ChannelAnalyzer::loadDiarizer("mic:", {}, failing);
    EXPECT_TRUE(ready.diarizer);
    EXPECT_TRUE(ready.problem.empty());
}

// Both analyzers of a recording share one recogniser load; each gets its own stream, which
// recognises as a stream over the shared models does.
TEST(ChannelAnalyzerTranscriber, OneSharedLoadAndItsProblemSentence) {
    using Manager = sonavel::StreamingNemotronMultilingualAsrManager;
    testsupport::TemporaryFolder folder;
    testsupport::ScriptedTransducer transducer(
        folder.path(), {.chunkMelFrames = 112, .models = {"decoder", "joint", "decoder_joint"}, .script = {{3, 0}, {9, 1}}});
    int loads = 0;
    NemotronModelLoader loader([&] {
        ++loads;
        return Manager::preloadShared(folder.path(), std::nullopt);
    });
    auto first = ChannelAnalyzer::loadTranscriber({}, loader);
    auto second = ChannelAnalyzer::loadTranscriber({}, loader);
    ASSERT_TRUE(first.transcriber && second.transcriber) << first.problem;
    EXPECT_TRUE(first.problem.empty());
    EXPECT_EQ(loads, 1);
    // Only the models are shared: a common stream would mix the audio of two channels.
    EXPECT_NE(first.transcriber.get(), second.transcriber.get());

    // 40000 samples at 16000 a second give 2.5 s of a 440 Hz tone.
    std::vector<float> audio(40000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(i) / 16000.0));
    Manager direct;
    direct.loadFromShared(*loader.models());
    direct.setLanguage(std::nullopt);
    direct.process(audio);
    first.transcriber->process(audio);
    const std::string text = first.transcriber->finish();
    // Without this, two empty texts would pass as equal.
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text, direct.finish());

    NemotronModelLoader missing([]() -> sonavel::SharedNemotronMultilingualModels { throw std::runtime_error("no recogniser here"); });
    const auto failed = ChannelAnalyzer::loadTranscriber({}, missing);
    EXPECT_FALSE(failed.transcriber);
    EXPECT_EQ(failed.problem, "live words unavailable: no recogniser here");
}

}  // namespace
}  // namespace pipeline
