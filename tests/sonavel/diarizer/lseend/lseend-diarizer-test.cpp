/*
 * Drives LSEENDDiarizer with a scripted built-in model and checks the whole life of a session:
 * binding, streaming, finalising, failure, enrolment, clean-up, and fetching the bundle from the
 * hub. The main fixture writes one bundle whose model answers through a shared script, so a test
 * can read the features that reached the model, see how many predictions ran, or make a chosen one
 * fail. All models loaded in one such test share that script, so its record and its failing step
 * outlast a single diarizer and have to be cleared between runs. The streaming and rollback tests
 * compare a disturbed stream with an undisturbed one.
 */
#include "sonavel/diarizer/lseend/lseend-diarizer.hpp"

#include <random>

#include <gtest/gtest.h>

#include "../../shared/captured-log.hpp"
#include "../../shared/download/hub-fixture.hpp"
#include "lseend-test-model.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

struct Turn {
    std::int64_t slot, start, end;
    bool operator==(const Turn&) const = default;
};

std::vector<Turn> segmentsOf(DiarizerTimeline& timeline) {
    std::vector<Turn> found;
    for (const auto& [index, speaker] : timeline.speakers()) {
        for (const auto& segment : speaker->finalizedSegments()) found.push_back({index, segment.startFrame, segment.endFrame});
    }
    return found;
}

class LSEENDDiarizerTest : public ::testing::Test {
protected:
    void SetUp() override { testing::writeLSEENDBundle(folder / "ls_eend.mlmodelc", "test-lseend", script); }
    // The registry outlives the fixture, so the name is freed for the next test that registers it.
    void TearDown() override { platform::unregisterBuiltInModel("test-lseend"); }
    // Loads the bundle anew at every call, yet each model answers through the one script.
    std::shared_ptr<LSEENDModel> model() {
        return std::make_shared<LSEENDModel>(folder / "ls_eend.mlmodelc", platform::ComputeUnits::cpuOnly);
    }
    std::unique_ptr<LSEENDDiarizer> ready() { return std::make_unique<LSEENDDiarizer>(model()); }

    std::shared_ptr<testing::LSEENDScript> script = std::make_shared<testing::LSEENDScript>();
    testsupport::TemporaryFolder folder;
    testing::CapturedLog log;
    // Four voices taking turns over 8 s.
    const std::vector<float> audio =
        testing::toneTurns({{0, 0.3, 1.6}, {2, 1.9, 3.4}, {1, 3.6, 5.0}, {3, 5.3, 6.8}, {0, 7.0, 7.7}}, 8.0);
};

TEST_F(LSEENDDiarizerTest, APredictionAdvancesTheStateInPlaceAndDropsTheWarmUp) {
    const auto loaded = model();
    LSEENDInput input(loaded->metadata());
    const auto kv = input.state().encRetKv;
    std::vector<float> mask(10, 1.0f);
    // A warm-up of 10 covers all ten output frames, so nothing is left to return.
    input.loadInputs(std::vector<float>(105 * 23, 0.0f), mask, 10);
    EXPECT_TRUE(loaded->predict(input).empty());  // all warm-up, yet the model ran
    // The pointer taken before the run still matches and its values have changed: the prediction
    // writes into the same arrays rather than putting new ones in their place.
    EXPECT_EQ(input.state().encRetKv, kv);
    EXPECT_EQ(platform::readFloats(*kv), std::vector<float>(kv->count(), 1.0f));

    // Speaker 1's group stands out in output frame 3: rows 2 to 9 come back densely, although
    // the output's rows are padded to 16 values.
    std::vector<float> mel(105 * 23, 0.0f);
    // Output frame 3 is centred on mel row 7 + 10 * 3 = 37, and bands 5 to 9 are the group of
    // speaker 1.
    for (std::size_t b = 5; b < 10; ++b) mel[(7 + 10 * 3) * 23 + b] = 1.0f;
    input.loadInputs(mel, mask, 2);
    // Makes sure that the rows really are padded; with a stride of 4 a plain copy would pass too.
    ASSERT_GT(input.outputProbs()->strides()[1], 4u);
    const auto probs = loaded->predict(input);
    ASSERT_EQ(probs.size(), 8u * 4);
    EXPECT_GT(probs[1 * 4 + 1], 0.9f);  // frame 3 is the second row returned
    EXPECT_LT(probs[0 * 4 + 1], 0.1f);
    // The state went from 1 to 2, so the run that returned nothing counts as a step as well.
    EXPECT_EQ(platform::readFloats(*input.state().decRetScale), std::vector<float>(input.state().decRetScale->count(), 2.0f));
}

TEST_F(LSEENDDiarizerTest, BindingTakesTheModelsGeometry) {
    LSEENDDiarizer diarizer(std::nullopt);
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_EQ(diarizer.timeline().config().numSpeakers, 1);
    EXPECT_FLOAT_EQ(diarizer.timeline().config().frameDurationSeconds, 0.1f);
    // Two speakers and 0.5 s differ from the model's geometry: binding replaces them with 4 and
    // 0.1 s, while the onset threshold of 0.7 is kept.
    auto config = DiarizerTimelineConfig::defaultConfig(2, 0.5f);
    config.onsetThreshold = 0.7f;
    diarizer.initialize(model());
    LSEENDDiarizer configured(model(), config);
    EXPECT_TRUE(configured.isAvailable());
    EXPECT_EQ(configured.numSpeakers(), 4);
    EXPECT_EQ(configured.targetSampleRate(), 8000);
    // With 80 samples a mel frame at 8000 Hz there are 100 mel frames a second, and one output for
    // ten of them makes 10 Hz.
    EXPECT_NEAR(*configured.modelFrameHz(), 10.0, 1e-5);
    EXPECT_EQ(configured.timeline().config().numSpeakers, 4);
    EXPECT_FLOAT_EQ(configured.timeline().config().frameDurationSeconds, 0.1f);
    EXPECT_FLOAT_EQ(configured.timeline().config().onsetThreshold, 0.7f);
}

TEST_F(LSEENDDiarizerTest, ThreeBlocksAddTheirFramesAfterTheWarmUp) {
    auto diarizer = ready();
    // 24048 samples with the 128 leading zeros: three audio chunks, three model blocks.
    const auto update = diarizer->process(std::span(audio).first(24048));
    ASSERT_TRUE(update);
    // The first of three blocks loses its two warm-up frames; framesFedToModel() below counts
    // them, hence 30 against 28.
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 8 + 10 + 10);
    EXPECT_EQ(update->chunkResult.startFrame, 0);
    EXPECT_EQ(update->chunkResult.tentativeFrameCount, 0);
    EXPECT_EQ(diarizer->numFramesProcessed(), 28);
    EXPECT_EQ(diarizer->framesFedToModel(), 30);
    EXPECT_FALSE(diarizer->process());
}

TEST_F(LSEENDDiarizerTest, StreamingInRandomPiecesEqualsTheWholeSignal) {
    auto whole = ready();
    auto& reference = whole->processComplete(audio, std::nullopt, std::nullopt, true);
    const auto expected = reference.finalizedPredictions();
    const auto expectedSegments = segmentsOf(reference);
    ASSERT_FALSE(expectedSegments.empty());
    const auto wholeFeatures = script->features;

    std::mt19937 random(112);
    for (int trial = 0; trial < 2; ++trial) {
        SCOPED_TRACE(trial);
        script->features.clear();
        auto streamed = ready();
        std::size_t at = 0;
        while (at < audio.size()) {
            // Trial 0 uses 1 to 50 samples, less than one 80-sample hop, so many calls complete no
            // block. Trial 1 goes up to 12000, more than a chunk of 8000, so one piece can cross a
            // chunk border or two.
            const std::size_t count = std::min<std::size_t>(trial == 0 ? 1 + random() % 50 : 1 + random() % 12000,
                                                            audio.size() - at);
            streamed->addAudio(std::span(audio).subspan(at, count));
            streamed->process();
            at += count;
        }
        streamed->finalizeSession();
        EXPECT_EQ(streamed->timeline().finalizedPredictions(), expected);
        EXPECT_EQ(segmentsOf(streamed->timeline()), expectedSegments);
        // Stricter than equal predictions: the model must have been fed the very same values in
        // the same order.
        EXPECT_EQ(script->features, wholeFeatures);
        // A second finalisation does nothing.
        const auto frames = streamed->numFramesProcessed();
        EXPECT_FALSE(streamed->finalizeSession());
        EXPECT_EQ(streamed->numFramesProcessed(), frames);
    }
}

TEST_F(LSEENDDiarizerTest, UnboundAndCleanedUpDiarizersRefuse) {
    LSEENDDiarizer unbound;
    EXPECT_NO_THROW(unbound.addAudio({}));
    const std::vector<float> some(100, 0.1f);
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { unbound.addAudio(some); }, [&] { unbound.process(); }, [&] { unbound.finalizeSession(); },
             [&] { unbound.processComplete(some, std::nullopt, std::nullopt, true); },
             [&] { unbound.enrollSpeaker(some, std::nullopt, "Ada", false); }}) {
        // Caught by hand instead of with EXPECT_THROW so that the error's case can be checked too.
        // ADD_FAILURE does not stop the loop, so the remaining calls still run.
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const LSEENDError& error) {
            EXPECT_EQ(error.errorCase(), LSEENDError::Case::notInitialized);
        }
    }

    auto diarizer = ready();
    diarizer->process(audio);
    const auto frames = diarizer->numFramesProcessed();
    diarizer->cleanup();
    EXPECT_FALSE(diarizer->isAvailable());
    EXPECT_EQ(diarizer->numSpeakers(), std::nullopt);
    EXPECT_THROW(diarizer->process(), LSEENDError);
    EXPECT_EQ(diarizer->numFramesProcessed(), frames);  // the timeline keeps what it held
}

TEST_F(LSEENDDiarizerTest, AWholeInputWithoutFinalisationLeavesTheTailQueued) {
    auto diarizer = ready();
    // The timeline is held by reference, so the frames that finalizeSession() adds show up in the
    // last check.
    auto& timeline = diarizer->processComplete(audio, std::nullopt, std::nullopt, false);
    const auto before = timeline.numFinalizedFrames();
    EXPECT_EQ(before, 7 * 10 - 2);  // 64128 samples with the zeros: seven whole blocks, minus the warm-up
    const auto update = diarizer->finalizeSession();
    ASSERT_TRUE(update);
    EXPECT_GT(timeline.numFinalizedFrames(), before);
}

TEST_F(LSEENDDiarizerTest, AFailedBlockDeliversTheBlocksRunBeforeIt) {
    auto diarizer = ready();
    // Steps count from 0, so blocks 0 and 1 pass and the third throws. The 40048 samples and 128
    // zeros make 5 * 8000 + 176, which is five blocks.
    script->failAtStep = 2;
    EXPECT_THROW(diarizer->process(std::span(audio).first(40048)), std::runtime_error);
    EXPECT_EQ(diarizer->numFramesProcessed(), 18);  // blocks 0 and 1
    script->failAtStep = -1;
    const auto update = diarizer->process();
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.startFrame, 18);  // later frames never shift
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 20);
}

TEST_F(LSEENDDiarizerTest, EnrolmentNamesTheSlotOfTheVoice) {
    auto diarizer = ready();
    // The running mean needs the room before the voice for the voice to stand out.
    const auto voice = testing::toneTurns({{2, 1.0, 2.5}}, 2.5);
    const auto speaker = diarizer->enrollSpeaker(voice, std::nullopt, "Ada", false);
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->index(), 2);
    EXPECT_EQ(speaker->name(), "Ada");
    // The enrolment audio must leave only the speaker behind: segments, frames and the count of
    // frames fed all stand at zero, so the real stream starts at frame 0.
    EXPECT_FALSE(diarizer->timeline().hasSegments());
    EXPECT_EQ(diarizer->timeline().numFinalizedFrames(), 0);
    EXPECT_EQ(diarizer->framesFedToModel(), 0);

    // The next stream treats its first frames as warm-up again.
    const auto update = diarizer->process(std::span(audio).first(24048));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->chunkResult.finalizedFrameCount, 28);

    // The same voice with another name, overwriting refused: the occupied slot is not renamed.
    diarizer->reset();
    ASSERT_TRUE(diarizer->enrollSpeaker(voice, std::nullopt, "Ada", false));
    EXPECT_FALSE(diarizer->enrollSpeaker(voice, std::nullopt, "Bea", false));
    EXPECT_EQ(diarizer->timeline().speakers().at(2)->name(), "Ada");
    // Without a name, overwriting is implied and the name is cleared.
    const auto unnamed = diarizer->enrollSpeaker(voice, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->index(), 2);
    EXPECT_EQ(unnamed->name(), std::nullopt);

    // processComplete right after an enrolment keeps the speakers; a second one clears them.
    ASSERT_TRUE(diarizer->enrollSpeaker(voice, std::nullopt, "Cy", true));
    diarizer->processComplete(audio, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(diarizer->timeline().speakers().contains(2));
    EXPECT_EQ(diarizer->timeline().speakers().at(2)->name(), "Cy");
    diarizer->processComplete(audio, std::nullopt, std::nullopt, true);
    // Speakers may well exist again from the new audio, so the check is on their names and not on
    // an empty list.
    for (const auto& [index, held] : diarizer->timeline().speakers()) EXPECT_EQ(held->name(), std::nullopt);
}

// A refused enrolment, or one whose prediction fails, leaves session, timeline and frame
// count as before the call: the stream then continues exactly as if it had never happened.
TEST_F(LSEENDDiarizerTest, RefusedOrFailedEnrolmentRollsBack) {
    // With the 128 zeros this is 30128 samples: three blocks run and 6128 samples stay queued,
    // which the enrolment first has to drain.
    const auto head = std::span(audio).first(30000);
    const auto tail = std::span(audio).subspan(30000);
    auto reference = ready();
    reference->process(head);
    reference->process(tail);
    reference->finalizeSession();
    const auto expected = reference->timeline().finalizedPredictions();

    // failAfter counts predictions from the start of the enrolment: 0 hits the first one, made for
    // the queued audio, and 2 hits a later one, made for the clip.
    struct Case {
        const char* name;
        std::vector<float> clip;
        int failAfter;  // predictions into the enrolment that fail; -1 for none
    };
    const Case cases[] = {
        {"a quiet room has no segments", testing::toneTurns({}, 2.0), -1},
        {"the drain of the queued audio fails", testing::toneTurns({{1, 1.0, 2.5}}, 2.5), 0},
        {"the enrolment clip fails", testing::toneTurns({{1, 1.0, 2.5}}, 2.5), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The script is shared between the cases, so a failing step left by the case before could
        // hit this one.
        script->failAtStep = -1;
        auto diarizer = ready();
        diarizer->process(head);
        const auto predictions = diarizer->timeline().finalizedPredictions();
        const auto frames = diarizer->framesFedToModel();
        if (c.failAfter >= 0) {
            // steps runs on over all cases, so the failing prediction is given relative to its
            // present value.
            script->failAtStep = script->steps + c.failAfter;
            EXPECT_THROW(diarizer->enrollSpeaker(c.clip, std::nullopt, "Ada", false), std::runtime_error);
        } else {
            EXPECT_EQ(diarizer->enrollSpeaker(c.clip, std::nullopt, "Ada", false), nullptr);
        }
        EXPECT_EQ(diarizer->timeline().finalizedPredictions(), predictions);
        EXPECT_EQ(diarizer->framesFedToModel(), frames);
        EXPECT_TRUE(diarizer->timeline().speakers().empty() ||
                    !diarizer->timeline().speakers().begin()->second->name().has_value());
        diarizer->process(tail);
        diarizer->finalizeSession();
        // Equal to the run without an enrolment, which also shows that queued audio and model
        // state were restored, not only the timeline.
        EXPECT_EQ(diarizer->timeline().finalizedPredictions(), expected);
    }
}

class LSEENDHubTest : public testing::HubFixture {
protected:
    void TearDown() override {
        platform::unregisterBuiltInModel("test-hub-lseend");
        HubFixture::TearDown();
    }
};

TEST_F(LSEENDHubTest, TheBundleIsFetchedOnceWithProgress) {
    // Puts the bundle in the repository that the hub serves, not in models, so the first load has
    // to fetch it.
    testing::writeLSEENDBundle(repository(Repo::lseendAmi) / "optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc",
                               "test-hub-lseend", std::make_shared<testing::LSEENDScript>());
    std::vector<double> fractions;
    // Guards fractions, so that progress may be reported from any thread.
    std::mutex lock;
    const auto progress = [&](const DownloadProgress& p) {
        std::lock_guard guard(lock);
        fractions.push_back(p.fractionCompleted);
    };
    const auto loaded = LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami,
                                                         ModelNames::LSEEND::StepSize::step100ms, models,
                                                         platform::ComputeUnits::cpuOnly, progress, context());
    EXPECT_EQ(loaded->model().bundle(), models / "ls-eend/ami/optimized/ami/100ms/ls_eend_ami_100ms.mlmodelc");
    EXPECT_EQ(loaded->metadata(), testing::smallMetadata());
    EXPECT_FALSE(fractions.empty());

    // Only the requests of the second load are to be seen below; an empty log shows that the copy
    // in models was used.
    hub->clearLog();
    LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step100ms, models,
                                     platform::ComputeUnits::cpuOnly, {}, context());
    EXPECT_TRUE(hub->requests().empty());

    // A step size the hub does not hold: the hub's error, and nothing is left behind.
    EXPECT_THROW(LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant::ami, ModelNames::LSEEND::StepSize::step200ms,
                                                  models, platform::ComputeUnits::cpuOnly, {}, context()),
                 DownloadError);
    EXPECT_FALSE(std::filesystem::exists(models / "ls-eend/ami/optimized/ami/200ms/ls_eend_ami_200ms.mlmodelc"));
}

}  // namespace
}  // namespace sonavel
