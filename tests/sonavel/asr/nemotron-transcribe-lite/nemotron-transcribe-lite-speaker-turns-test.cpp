/*
 * Checks that transcription and diarization run at the same time, that their results are joined
 * into words with speakers, and that an error in either one reaches the caller only after the
 * other has stopped. Synthetic models stand in for the networks, and each calls a hook before it
 * computes; the tests put signals or exceptions there to force one order of events across the
 * threads. The fixture writes the bundles, assets and diarizer cache into a temporary folder, and
 * one shared hooks object carries the scripted ids in and the call counts out.
 */
#include "sonavel/asr/nemotron-transcribe-lite/nemotron-transcribe-lite-manager.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/nemotron-transcribe-lite/nemotron-transcribe-lite-speakers.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-diarizer.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-test-model.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// A one-shot signal between a model's thread and the test's; waits give up after a minute,
// so that a missing overlap fails the test instead of hanging it.
class SpeakerTurnsSignal {
public:
    // The flag stays set, so a thread that arrives after the signal passes at once and later calls
    // of the same model don't block.
    void raise() {
        std::lock_guard guard(lock_);
        raised_ = true;
        changed_.notify_all();
    }
    // Gives true when the signal came and false after a minute without it. The condition is tested
    // under the lock, so neither a spurious wake-up nor a signal raised before the wait can
    // mislead it.
    bool await() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::minutes(1), [this] { return raised_; });
    }
    bool raised() {
        std::lock_guard guard(lock_);
        return raised_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// What the recogniser's and the diarizer's synthetic models do besides computing.
struct SpeakerTurnsHooks {
    // Called on whichever thread runs the model, on each call and before any output exists. A hook
    // may block to hold the model there, or throw to make the call fail.
    std::function<void()> beforeEncoder = [] {};
    std::function<void()> beforeDiarizer = [] {};
    // Atomic because the recogniser and the diarizer count from different threads. The hooks and
    // the ids have no such protection, so tests set them only while no transcription is running.
    std::atomic<int> ctcCalls{0}, diarizerCallsStarted{0}, diarizerCallsEnded{0};
    std::map<std::int64_t, std::int32_t> ids;  // CTC frame to token id; blank elsewhere
};

// One past the last of the 23,862 pieces that SetUp writes to the vocabulary.
constexpr std::int32_t speakerTurnsBlank = 23862;

// The recogniser: an encoder of zero states and a CTC head giving the scripted ids (the
// audio stays within one window of either stage).
void registerSpeakerTurnsRecogniser(const std::shared_ptr<SpeakerTurnsHooks>& hooks) {
    platform::BuiltInModel encoder;
    auto& encode = encoder.functions["main"];
    encode.inputs["mel"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 128, 4800})};
    encode.inputs["enc_len"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)};
    // The model holds the shared hooks object, not a copy of the hook, so a test can replace
    // beforeEncoder after the model was loaded. If the hook throws, no states are returned and the
    // CTC head has nothing to run on.
    encode.run = [hooks](const platform::FeatureProvider&, platform::ModelState*) {
        hooks->beforeEncoder();
        return platform::BuiltInModel::Outputs{{"states", MultiArray::make({1, 1280, 600}, MultiArrayDataType::float32)}};
    };
    platform::registerBuiltInModel("speaker-turns-encoder", std::move(encoder));

    platform::BuiltInModel head;
    auto& decode = head.functions["main"];
    decode.inputs["states"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1280, 600})};
    decode.inputs["enc_len"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)};
    decode.run = [hooks](const platform::FeatureProvider&, platform::ModelState*) {
        // Counted on entry, so a count of 0 proves that the recogniser never got as far as the
        // head.
        ++hooks->ctcCalls;
        std::vector<std::int32_t> ids(1200, speakerTurnsBlank);
        // Keys are output frames of 0.04 s and must lie in 0 to 1199, as the index is not checked.
        // Frame 120 stands for 4.80 s.
        for (const auto& [frame, id] : hooks->ids) ids[std::size_t(frame)] = id;
        auto out = MultiArray::make({1, 1200}, MultiArrayDataType::int32);
        platform::writeInt32s(*out, ids);
        return platform::BuiltInModel::Outputs{{"token_ids", out}};
    };
    platform::registerBuiltInModel("speaker-turns-ctc", std::move(head));
}

void writeSpeakerTurnsFloats(const fs::path& file, std::size_t count, float value) {
    std::string bytes(count * sizeof(float), '\0');
    for (std::size_t i = 0; i < count; ++i) std::memcpy(bytes.data() + i * sizeof(float), &value, sizeof(float));
    testsupport::writeFile(file, bytes);
}

class NemotronTranscribeLiteSpeakerTurnsTest : public ::testing::Test {
protected:
    // The order matters: models are registered before the bundles that name them are loaded, and
    // the assets are on disk before the recogniser is built from the folder.
    void SetUp() override {
        // The diarizer is found in the cache; offline, a missing file could never reach the hub.
        ModelHub::setOfflineMode(true);
        registerSpeakerTurnsRecogniser(hooks);
        const fs::path lite = folder / "lite";
        fs::create_directories(lite / "coreml");
        fs::create_directories(lite / "assets");
        platform::writeBuiltInModelBundle(lite / "coreml/lite_encoder_w48.mlmodelc", "speaker-turns-encoder");
        platform::writeBuiltInModelBundle(lite / "coreml/lite_ctc_head_w48.mlmodelc", "speaker-turns-ctc");
        std::string vocabulary = "[";
        // Each piece starts a word, so each scripted id that is not blank becomes a word of its
        // own: id 130 gives "w130".
        for (int i = 0; i < 23862; ++i) vocabulary += (i ? ",\"\u2581w" : "\"\u2581w") + std::to_string(i) + "\"";
        testsupport::writeFile(lite / "assets/vocab.json", vocabulary + "]");
        // Constant tables are enough, because the synthetic encoder ignores the mel values it is
        // given.
        writeSpeakerTurnsFloats(lite / "assets/mel_window.bin", 400, 1.0f);
        writeSpeakerTurnsFloats(lite / "assets/mel_filterbank.bin", 128 * 257, 0.01f);
        recogniser.emplace(NemotronTranscribeLiteModels::load(lite, platform::ComputeUnits::cpuOnly));

        // The offline diarizer as the default cache lays it out, run through the hooks.
        auto model = testing::syntheticNemotron3Model(offline);
        // The original function is copied into "inner" before the wrapper takes its place; the
        // wrapper then adds the counts and the hook around it.
        model.functions["main"].run = [hooks = hooks, inner = model.functions["main"].run](
                                          const platform::FeatureProvider& inputs, platform::ModelState* state) {
            ++hooks->diarizerCallsStarted;
            // Counted however the call ends.
            const std::shared_ptr<void> ended(nullptr, [&](void*) { ++hooks->diarizerCallsEnded; });
            // The hook runs after "ended" was created. A shared_ptr made with a deleter calls it
            // even for a null pointer, so the call is counted as ended on a normal return and also
            // when the hook or the model throws.
            hooks->beforeDiarizer();
            return inner(inputs, state);
        };
        platform::registerBuiltInModel("speaker-turns-diarizer", std::move(model));
        const fs::path repository = cache() / "nemotron-3-diarization";
        platform::writeBuiltInModelBundle(repository / "monolithic/v2" / offline.modelFileName, "speaker-turns-diarizer");
        testing::writeFloatFile(repository / "learnable_sil_emb.bin", testing::silenceEmbeddingValues(512));
    }
    // Offline mode and the registered names outlive a test, so they are undone here. The
    // recogniser goes first, since it uses two of the models that are then unregistered.
    void TearDown() override {
        ModelHub::setOfflineMode(false);
        recogniser.reset();
        for (const char* name : {"speaker-turns-encoder", "speaker-turns-ctc", "speaker-turns-diarizer"}) {
            platform::unregisterBuiltInModel(name);
        }
    }
    fs::path cache() const { return folder / "models"; }
    NemotronTranscribeLiteResult transcribeWithSpeakers(std::span<const float> audio) {
        return recogniser->transcribeWithSpeakers(audio, platform::ComputeUnits::cpuOnly, cache());
    }

    const Nemotron3Config offline = Nemotron3Config::offline();
    std::shared_ptr<SpeakerTurnsHooks> hooks = std::make_shared<SpeakerTurnsHooks>();
    testsupport::TemporaryFolder folder;
    // Optional because it can only be built once SetUp has written the files it loads.
    std::optional<NemotronTranscribeLiteManager> recogniser;
};

// Near silence, then a loud 60 Hz hum from 4 s and a 200 Hz one from 6 s: the synthetic
// diarizer's speakers follow the energy of the lowest mel bands.
std::vector<float> speakerTurnsAudio(std::size_t samples) {
    // The signals of one and two seconds that other tests ask for end before the hum begins and
    // are near silence throughout.
    std::vector<float> audio(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = double(i) / 16000.0;
        const double hum = t >= 4.0 ? 4.0 * std::sin(2 * std::numbers::pi * (t >= 6.0 ? 200.0 : 60.0) * t) : 0.0;
        audio[i] = float(hum + 0.001 * std::sin(double(i) * 1.7));
    }
    return audio;
}

TEST_F(NemotronTranscribeLiteSpeakerTurnsTest, DiarizationRunsBesideTheTranscriptionAndLabelsEveryWord) {
    // Both models wait for each other: the operation only ends when they overlap.
    auto encoderArrived = std::make_shared<SpeakerTurnsSignal>();
    // Each side raises its own signal before it waits for the other's. Run one after the other,
    // the first model would wait out its minute and its flag would stay false.
    auto diarizerArrived = std::make_shared<SpeakerTurnsSignal>();
    bool encoderMet = false, diarizerMet = false;
    hooks->beforeEncoder = [&] {
        encoderArrived->raise();
        encoderMet = diarizerArrived->await();
    };
    hooks->beforeDiarizer = [&] {
        diarizerArrived->raise();
        diarizerMet = encoderArrived->await();
    };
    // Frames 0, 12, 24 up to 192 make 17 words, with blanks between them. The id is 10 + frame, so
    // the word at frame 120 is "w130".
    for (std::int64_t frame = 0; frame < 200; frame += 12) hooks->ids[frame] = std::int32_t(10 + frame);  // a word every 0.48 s

    const auto audio = speakerTurnsAudio(8 * 16000);
    const auto result = transcribeWithSpeakers(audio);
    EXPECT_TRUE(encoderMet);
    EXPECT_TRUE(diarizerMet);

    // The oracle: the same diarizer over the same samples, and the plain transcription.
    hooks->beforeEncoder = hooks->beforeDiarizer = [] {};
    // Loaded from the same cache as in the run under test, and given the whole signal in one call
    // with hooks that do nothing.
    Nemotron3Diarizer diarizer(offline, Nemotron3Models::loadFromHuggingFace(offline, cache(), platform::ComputeUnits::cpuOnly));
    const auto complete = diarizer.processComplete(audio);
    const auto plain = recogniser->transcribe(audio);
    // Rounded up: 128,000 samples are 800 mel frames, and (800 + 7) / 8 gives 100 encoder frames.
    const std::int64_t encoderFrames = (8 * 16000 / 160 + 7) / 8;
    const auto expected =
        NemotronTranscribeLiteSpeakers::speakers(plain.words, complete.probabilities, complete.frameCount, encoderFrames, 8);

    ASSERT_EQ(result.words.size(), plain.words.size());
    ASSERT_EQ(result.words.size(), 17u);
    for (std::size_t i = 0; i < result.words.size(); ++i) {
        EXPECT_EQ(result.words[i].text, plain.words[i].text);
        EXPECT_EQ(result.words[i].start, plain.words[i].start);
        EXPECT_EQ(result.words[i].speaker, expected[i]) << i;
    }
    // Silence keeps speaker 0; the 60 Hz hum is speaker 2, the 200 Hz one speaker 7.
    EXPECT_EQ(result.words[0].speaker, 0);
    // Words are 12 frames of 0.04 s apart, so word 10 starts at 4.80 s, inside the 60 Hz part, and
    // word 15 at 7.20 s, inside the 200 Hz part.
    EXPECT_EQ(result.words[10].speaker, 2);  // 4.80 s
    EXPECT_EQ(result.words[15].speaker, 7);  // 7.20 s
    const auto turns = result.turns();
    // One turn for each stretch of equal speakers: 0, then 2, then 7.
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[1].speaker, 2);
    EXPECT_DOUBLE_EQ(result.durationSeconds, 8.0);
    ASSERT_TRUE(result.timings.diarizerSeconds);
    EXPECT_GT(*result.timings.diarizerSeconds, 0.0);
    EXPECT_GT(result.timings.encoderSeconds, 0.0);
    EXPECT_GE(result.timings.totalSeconds, *result.timings.diarizerSeconds);
    // Encoder and CTC head run one after the other, so their sum fits into the total. The
    // diarizer's time overlaps theirs and is compared on its own; adding all three could exceed
    // the total.
    EXPECT_GE(result.timings.totalSeconds, result.timings.encoderSeconds + result.timings.ctcSeconds);
}

// No ids are scripted, so the head answers only blanks. Both models must still have run, and the
// diarizer's time must be set although there is no word to label.
TEST_F(NemotronTranscribeLiteSpeakerTurnsTest, NoWordsStillFillTheTimings) {
    const auto result = transcribeWithSpeakers(speakerTurnsAudio(16000));
    EXPECT_TRUE(result.words.empty());
    EXPECT_TRUE(result.turns().empty());
    EXPECT_TRUE(result.timings.diarizerSeconds);
    EXPECT_GT(result.timings.totalSeconds, 0.0);
    EXPECT_EQ(hooks->ctcCalls, 1);
    EXPECT_GE(hooks->diarizerCallsEnded, 1);
}

TEST_F(NemotronTranscribeLiteSpeakerTurnsTest, ADiarizationErrorIsThrownOnceTheTranscriptionEnded) {
    // The diarizer fails first; the transcription still runs to its end before the error.
    auto diarizerFailed = std::make_shared<SpeakerTurnsSignal>();
    bool encoderSawFailure = false;
    // Raises the signal before it throws, as the encoder is held until then; this fixes the order
    // in which the diarizer fails first.
    hooks->beforeDiarizer = [diarizerFailed] {
        diarizerFailed->raise();
        throw std::runtime_error("diarizer model failure");
    };
    hooks->beforeEncoder = [&] { encoderSawFailure = diarizerFailed->await(); };
    hooks->ids = {{3, 20}};
    try {
        transcribeWithSpeakers(speakerTurnsAudio(2 * 16000));
        ADD_FAILURE() << "no error";
    } catch (const std::exception& error) {
        // Looks for the message inside the text, so the error may arrive with more words around
        // it.
        EXPECT_NE(std::string(error.what()).find("diarizer model failure"), std::string::npos) << error.what();
    }
    EXPECT_TRUE(encoderSawFailure);
    // The head ran, so the transcription went on past the encoder although the diarizer had
    // already failed.
    EXPECT_EQ(hooks->ctcCalls, 1);
}

TEST_F(NemotronTranscribeLiteSpeakerTurnsTest, ATranscriptionErrorWaitsForTheDiarizationToStop) {
    for (const bool diarizerAlsoFails : {false, true}) {
        SCOPED_TRACE(diarizerAlsoFails);
        // Both rounds share one fixture, so the counts start again at zero, and the signals are
        // made anew because a raised one never resets.
        hooks->diarizerCallsStarted = hooks->diarizerCallsEnded = 0;
        auto diarizerRunning = std::make_shared<SpeakerTurnsSignal>();
        auto encoderFailed = std::make_shared<SpeakerTurnsSignal>();
        // The encoder fails while the diarizer is inside its model, which then carries on.
        hooks->beforeDiarizer = [=] {
            diarizerRunning->raise();
            // Keeps the diarizer inside its call until the encoder is about to throw. In the
            // second round it then fails too, which gives two errors of which one must be chosen.
            encoderFailed->await();
            if (diarizerAlsoFails) throw std::runtime_error("diarizer model failure");
        };
        hooks->beforeEncoder = [=] {
            diarizerRunning->await();
            encoderFailed->raise();
            throw std::runtime_error("encoder failure");
        };
        try {
            transcribeWithSpeakers(speakerTurnsAudio(2 * 16000));
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            // The transcription's error is the one reported in both rounds, with its text
            // unchanged.
            EXPECT_STREQ(error.what(), "encoder failure");
        }
        // Without this, the equality below would also hold if the diarizer had never started.
        EXPECT_GE(hooks->diarizerCallsStarted, 1);
        // Nothing of the diarization runs on once the error reached the caller.
        EXPECT_EQ(hooks->diarizerCallsStarted, hooks->diarizerCallsEnded);
        EXPECT_EQ(hooks->ctcCalls, 0);
    }
}

}  // namespace
}  // namespace sonavel
