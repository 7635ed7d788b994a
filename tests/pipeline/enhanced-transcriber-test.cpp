// The enhanced transcript of a saved recording's channel over the real recogniser (a
// scripted transducer) and diarizer (a synthetic model), with a scripted boost and the
// time limits on a clock the test moves.

#include "pipeline/enhanced-transcriber.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "pipeline/channel-analyzer.hpp"
#include "platform/concurrency/deadline-race.hpp"
#include "pipeline-fixtures.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-test-model.hpp"
#include "support/audio-tools.hpp"
#include "support/scripted-transducer.hpp"
#include "transcription/diarizer-audio.hpp"
#include "transcription/model-catalogue.hpp"
#include "transcription/nemotron-segments.hpp"

namespace pipeline {
namespace {

using namespace std::chrono_literals;
using Manager = sonavel::StreamingNemotronMultilingualAsrManager;
using transcription::VocabularyRescoring::Replacement;

using testing::Gate;

// Loud speech (beyond full scale, for the synthetic diarizer) on channel 0, silence on 1.
void writeRecording(const std::filesystem::path& file, double seconds) {
    const auto speech = testing::loudSpeech(seconds, 5, 8, 5);
    std::vector<float> interleaved(2 * speech.size(), 0.0f);
    // Frame i fills slot 2i with speech and leaves slot 2i + 1 at zero, which makes channel 1
    // silent.
    for (std::size_t i = 0; i < speech.size(); ++i) interleaved[2 * i] = speech[i];
    const auto raw = file.parent_path() / "recording.f32";
    testsupport::writeFloats(raw, interleaved);
    // The raw file has no header, so its format, rate and channel count must be given. The output
    // is floating point as well, since an integer format would clip the samples beyond full scale.
    testsupport::runTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "f32le", "-ar", "16000", "-ac", "2",
                          "-i", raw.string(), "-c:a", "pcm_f32le", file.string()});
}

// Puts a scripted recogniser, a synthetic diarizer and a hand-moved clock behind the Effects that
// EnhancedTranscriber works with. The counters show which models were loaded and how often, and
// are atomic because loads can run on other threads. The flags make a step fail or wait, and the
// gates hold a step until the test has moved the clock.
class EnhancedTranscriberTest : public sonavel::testing::Nemotron3ModelFixture {
protected:
    void SetUp() override {
        // Both scripted tokens, at encoder frames 3 and 9 (0.24 s and 0.72 s at 80 ms each), fall
        // early in the 12 second recording.
        transducer.emplace(folder / "speech", testsupport::ScriptedTransducerOptions{
                                                  .chunkMelFrames = 224, .models = {"decoder_joint"}, .script = {{3, 0}, {9, 1}}});
        diarizerModels = std::make_shared<sonavel::Nemotron3Models>(localModels(transcription::SpeakerModel::config()));
        writeRecording(recording, 12);
        scheduler = std::make_shared<platform::ManualScheduler>();
    }
    void TearDown() override {
        // The gate is opened before the wait for it to empty, since a load held there could not
        // leave otherwise. boostGate needs no opening: its pass takes the token, and cancellation
        // lets the boost go.
        speechGate.open();
        speechGate.awaitEmpty();
        boostGate.awaitEmpty();
        // Work a time limit left running uses the loaders and the gates of this test.
        platform::awaitRaceOperations();
        Nemotron3ModelFixture::TearDown();
    }

    // The result points at this fixture's loaders instead of owning them, so it must not outlive
    // the test. A test that needs another loader changes the pointer in its own copy.
    EnhancedTranscriber::Effects effects() {
        EnhancedTranscriber::Effects effects;
        effects.speechModels = &speech;
        effects.speakerModels = &speakers;
        effects.warmVocabulary = [this](const platform::CancellationToken&) {
            ++vocabularyWarms;
            if (vocabularyFails) throw std::runtime_error("no vocabulary model");
        };
        effects.boost = [this](std::span<const sonavel::TokenTiming>, std::span<const float>,
                               const std::vector<tarnwick::VocabularyTerm>&, const platform::CancellationToken& token) {
            // The held-back answer would turn "hello" into "Jello", a word the recording does not
            // contain, so a late answer that was applied after all would be seen in the text.
            if (boostWaits) {
                boostGate.pass(token);
                return std::vector<Replacement>{{"hello", "Jello"}};
            }
            return boostAnswer;
        };
        effects.scheduler = scheduler;
        return effects;
    }
    static std::vector<std::string> texts(const transcription::MultilingualTranscription::Result& result) {
        std::vector<std::string> words;
        for (const auto& segment : result.segments) words.push_back(segment.text);
        return words;
    }

    std::optional<testsupport::ScriptedTransducer> transducer;
    std::shared_ptr<sonavel::Nemotron3Models> diarizerModels;
    std::filesystem::path recording = folder / "recording.wav";
    std::shared_ptr<platform::ManualScheduler> scheduler;

    bool speechFails = false;
    Gate speechGate;
    std::atomic<int> speechLoads{0};
    std::atomic<int> slowLoads{0};
    std::atomic<int> speakerLoads{0};
    std::atomic<int> vocabularyWarms{0};
    bool vocabularyFails = false;
    bool boostWaits = false;
    Gate boostGate;
    std::vector<Replacement> boostAnswer;

    // The loaders are built before SetUp has written any model. That works because the function
    // runs only when the models are first asked for.
    NemotronModelLoader speech{[this] {
        ++speechLoads;
        if (speechFails) throw std::runtime_error("the speech model could not be fetched");
        return Manager::preloadShared(folder / "speech", std::nullopt);
    }};
    // Loads once speechGate opens.
    NemotronModelLoader slow{[this] {
        ++slowLoads;
        speechGate.pass();
        return Manager::preloadShared(folder / "speech", std::nullopt);
    }};
    DiarizerLoader speakers{[this] {
        ++speakerLoads;
        return *diarizerModels;
    }};
};

TEST_F(EnhancedTranscriberTest, WordsSpeakersAndVocabulary) {
    const std::vector<tarnwick::VocabularyTerm> terms = {{"Halo", {"hello"}}};
    boostAnswer = {{"world", "Wörld"}};
    const auto samples = transcription::DiarizerAudio::monoSamples(0, recording, 16000);
    ASSERT_TRUE(samples);
    // The turns are worked out here once from the same samples, as the yardstick for what segments
    // reports in both cases.
    const auto turns = ChannelAnalyzer::offlineTurns(*samples, "", false, {}, speakers);
    ASSERT_FALSE(turns.empty());

    // What one stream of the speech models hears in the channel; the script begins it.
    Manager stream;
    // This is the one load of the speech models in the test; the calls to segments below find them
    // ready, as the count at the end checks.
    stream.loadFromShared(*speech.models());
    stream.setLanguage(std::nullopt);
    stream.process(*samples);
    std::vector<std::string> heard;
    for (const auto& word : transcription::NemotronSegments::segments(stream.finishWithTokenTimings().timings, 0)) {
        heard.push_back(word.text);
    }
    // An assertion that stops the test, because the next lines read the first two words by index.
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[0], "hello");
    EXPECT_EQ(heard[1], "world");
    // The acoustic rule changes the first "world", the alias rule every "hello".
    auto corrected = [&](bool aliases) {
        auto words = heard;
        *std::find(words.begin(), words.end(), "world") = "Wörld";
        if (aliases) std::replace(words.begin(), words.end(), std::string("hello"), std::string("Halo"));
        return words;
    };

    struct Case {
        bool applyAliases;
        std::vector<std::string> words;
        std::vector<std::string> applied;
    };
    // applied lists the boost's spelling before the alias term. Without aliases "Halo" is missing
    // from it, although "hello" was heard.
    const std::vector<Case> cases = {
        {true, corrected(true), {"Wörld", "Halo"}},
        {false, corrected(false), {"Wörld"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.applyAliases);
        const auto result = EnhancedTranscriber::segments(recording, 0, terms, false, c.applyAliases, effects());
        ASSERT_TRUE(result);
        EXPECT_EQ(texts(*result), c.words);
        EXPECT_EQ(result->applied, c.applied);
        EXPECT_EQ(result->dropped, 0);
        EXPECT_EQ(result->turns, turns);
        // speakers runs parallel to segments, one entry for each word, so the sizes must agree
        // before the entries mean anything.
        ASSERT_EQ(result->speakers.size(), result->segments.size());
        for (const auto& speaker : result->speakers) {
            ASSERT_TRUE(speaker);
            EXPECT_EQ(speaker->find(':'), std::string::npos) << *speaker;
        }
    }
    EXPECT_EQ(speechLoads, 1);
}

TEST_F(EnhancedTranscriberTest, UnreadableAndEmptyChannels) {
    // The file has channels 0 and 1, so channel 2 cannot be read. No result stands for a channel
    // that could not be transcribed, while a readable channel with no audio gives an empty result.
    EXPECT_EQ(EnhancedTranscriber::segments(recording, 2, {}, false, true, effects()), std::nullopt);
    EXPECT_EQ(EnhancedTranscriber::segments(folder / "missing.wav", 0, {}, false, true, effects()), std::nullopt);
    const auto empty = folder / "empty.wav";
    // Trimming to zero length leaves a valid stereo file without a single sample.
    testsupport::runTool({"sox", "-n", "-r", "16000", "-c", "2", "-e", "floating-point", "-b", "32", empty.string(),
                          "trim", "0", "0"});
    EXPECT_EQ(EnhancedTranscriber::segments(empty, 0, {}, false, true, effects()),
              transcription::MultilingualTranscription::Result{});
    // None of the three calls so far had audio to decode, so none may have loaded the speech
    // models. This has to be checked before the next call, which does ask for them.
    EXPECT_EQ(speechLoads, 0);

    // A failed load ends as no result; the exception does not reach the caller.
    speechFails = true;
    EXPECT_EQ(EnhancedTranscriber::segments(recording, 0, {}, false, true, effects()), std::nullopt);
}

// Past its limit, the call returns at once: a slow rescoring leaves the words as heard, a
// slow decoding gives no result.
TEST_F(EnhancedTranscriberTest, TheTimeLimitsEndTheWaitAtOnce) {
    boostWaits = true;
    // The term has no aliases, so only the boost could bring "Jello" into the words.
    const std::vector<tarnwick::VocabularyTerm> terms = {{"Jello", {}}};
    auto rescoring = std::async(std::launch::async,
                                [&] { return EnhancedTranscriber::segments(recording, 0, terms, false, true, effects()); });
    // Once the boost has arrived at its gate, loading and decoding are over, and the advance
    // counts against the vocabulary limit alone.
    boostGate.awaitArrival();
    scheduler->advance(EnhancedTranscriber::vocabularyTimeout);
    const auto unchanged = rescoring.get();
    ASSERT_TRUE(unchanged);
    const auto words = texts(*unchanged);
    EXPECT_FALSE(words.empty());
    EXPECT_EQ(std::count(words.begin(), words.end(), "Jello"), 0);
    EXPECT_TRUE(unchanged->applied.empty());

    // The thread below reads this copy by reference, so it has to live until decoding.get()
    // returns.
    auto effectsOfSlow = effects();
    effectsOfSlow.speechModels = &slow;
    auto decoding = std::async(std::launch::async,
                               [&] { return EnhancedTranscriber::segments(recording, 0, {}, false, true, effectsOfSlow); });
    speechGate.awaitArrival();
    // One second short of the limit the call must still be waiting. wait_for(0s) only asks and
    // does not wait, so the check costs no real time.
    scheduler->advance(EnhancedTranscriber::modelTimeout - 1s);
    EXPECT_EQ(decoding.wait_for(0s), std::future_status::timeout);
    scheduler->advance(1s);
    EXPECT_EQ(decoding.get(), std::nullopt);
    speechGate.open();
    // The load it started goes on and serves the next request.
    EXPECT_TRUE(slow.models());
}

TEST_F(EnhancedTranscriberTest, WarmStopsAtTheFirstModelThatIsNotReady) {
    // No value means everything is ready; otherwise warm returns a sentence that says what is not.
    EXPECT_EQ(EnhancedTranscriber::warm(effects()), std::nullopt);
    EXPECT_EQ(speakerLoads, 1);
    EXPECT_EQ(vocabularyWarms, 1);

    vocabularyFails = true;
    // The text of the exception is passed on as it is.
    EXPECT_EQ(EnhancedTranscriber::warm(effects()), "no vocabulary model");

    NemotronModelLoader failing([]() -> sonavel::SharedNemotronMultilingualModels {
        throw std::runtime_error("the speech model could not be fetched");
    });
    // Shares its counter with the fixture's own speaker loader, so a count still at 1 shows that
    // warm stopped at the speech model and never asked this one.
    DiarizerLoader untouched([this]() -> sonavel::Nemotron3Models {
        ++speakerLoads;
        return *diarizerModels;
    });
    auto broken = effects();
    broken.speechModels = &failing;
    broken.speakerModels = &untouched;
    EXPECT_EQ(EnhancedTranscriber::warm(broken), "the speech model could not be fetched");
    EXPECT_EQ(speakerLoads, 1);

    // A load slower than the limit is reported as such; once it is done, it is ready.
    auto slowly = effects();
    slowly.speechModels = &slow;
    auto warming = std::async(std::launch::async, [&] { return EnhancedTranscriber::warm(slowly); });
    speechGate.awaitArrival();
    // The load is held at the gate, so the clock alone ends the wait, and the answer is the
    // time-out sentence instead of an error from the loader.
    scheduler->advance(EnhancedTranscriber::modelTimeout);
    EXPECT_EQ(warming.get(), "fetching the speech model timed out");
    speechGate.open();
    // Clears the failure set above, or the next warm would end at the vocabulary model.
    vocabularyFails = false;
    // The timed-out load was not thrown away: this call gets its models from it, so slowLoads
    // stays at 1.
    EXPECT_EQ(EnhancedTranscriber::warm(slowly), std::nullopt);
    EXPECT_EQ(slowLoads, 1);
}

}  // namespace
}  // namespace pipeline
