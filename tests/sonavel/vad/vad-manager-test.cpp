/*
 * Checks voice detection against a model whose outputs can be worked out by hand, so expected
 * values follow from plain arithmetic. Most fixture tests get their detector from detector(),
 * which registers a synthetic model, writes its bundle to a temporary folder and loads it;
 * TearDown unregisters it. Single chunks and whole buffers come first, then streaming, where the
 * state a call returns must be handed to the next one. Segmentation is tested largely on
 * ready-made probabilities and needs no model. Sample positions are chunk indices times 4096, at
 * 16,000 samples a second.
 */
#include "sonavel/vad/vad-manager.hpp"

#include <gtest/gtest.h>

#include "../shared/download/hub-fixture.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"
#include "vad-test-model.hpp"

namespace sonavel {
namespace {

// Models are registered through free functions, so a registration outlasts the test object. The
// fixture keeps the names it used and removes each of them in TearDown.
class VadManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        for (const auto& name : registered_) platform::unregisterBuiltInModel(name);
    }
    // Registers the model, writes a bundle that refers to it by name, then loads that bundle. The
    // name takes its number from registered_, so a test can build several detectors without a
    // clash: test-vad-0, then test-vad-1.
    std::unique_ptr<VadManager> detector(testing::SyntheticVadNames names = {}) {
        const std::string name = "test-vad-" + std::to_string(registered_.size());
        platform::registerBuiltInModel(name, testing::syntheticVadModel(names));
        registered_.push_back(name);
        platform::writeBuiltInModelBundle(folder / (name + ".mlmodelc"), name);
        return std::make_unique<VadManager>(VadConfig{}, platform::Model::load(folder / (name + ".mlmodelc")));
    }
    testsupport::TemporaryFolder folder;
    std::vector<std::string> registered_;
};

std::vector<float> constant(std::size_t count, float value) { return std::vector<float>(count, value); }

TEST_F(VadManagerTest, ChunksAreBroughtToExactly4096Samples) {
    auto vad = detector();
    struct Case {
        std::vector<float> chunk;
        float probability;  // the mean of the 4096 samples the model saw
        float lastContext;
    };
    std::vector<float> longer = constant(5000, 0.25f);
    std::fill(longer.begin() + 4096, longer.end(), 1.0f);  // never seen
    std::vector<float> hundred(100, 0.0f);
    hundred.back() = 0.5f;
    const std::vector<Case> cases = {
        {constant(4096, 0.5f), 0.5f, 0.5f},
        {longer, 0.25f, 0.25f},
        {hundred, 0.5f * 3997 / 4096, 0.5f},  // its last sample repeated 3996 times
        {{}, 0.0f, 0.0f},
    };
    // Each call leaves out the state argument, so the cases are independent and the same detector
    // can serve them all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunk.size());
        const auto result = vad->processChunk(c.chunk);
        EXPECT_FLOAT_EQ(result.probability, c.probability);
        // The returned context is the last 64 samples of the chunk after it was cut or filled. For
        // the 100-sample chunk these are all repeats of 0.5, although 99 of its own samples are 0.
        std::array<float, 64> context{};
        context.fill(c.lastContext);
        EXPECT_EQ(result.outputState.context, context);
        // The synthetic model adds 1 to the hidden state on every run, so 1 means that the run
        // began from zeros and not from the previous case.
        EXPECT_EQ(result.outputState.hiddenState[0], 1.0f);  // from the initial state
    }
    // The next chunk sees the context before its own samples.
    const auto first = vad->processChunk(constant(4096, 0.75f));
    // The cell state returned is the first 128 values of the model's input. Indices 0 to 63 are
    // the context left by the first chunk (0.75) and index 64 is the first new sample (0.125), so
    // this pair of checks pins the border between them.
    const auto second = vad->processChunk(constant(4096, 0.125f), first.outputState);
    EXPECT_EQ(second.outputState.cellState[63], 0.75f);
    EXPECT_EQ(second.outputState.cellState[64], 0.125f);
    EXPECT_EQ(second.outputState.hiddenState[127], 2.0f);
    // At the threshold is voice.
    EXPECT_TRUE(vad->processChunk(constant(4096, 0.85f)).isVoiceActive);
    EXPECT_FALSE(vad->processChunk(constant(4096, 0.84f)).isVoiceActive);
}

// 10,000 samples make chunks of 4096, 4096 and 1808. A hidden state of 3 after the last one shows
// that the state went through all three; had each chunk started afresh it would be 1.
TEST_F(VadManagerTest, WholeBuffersCarryTheStateFromChunkToChunk) {
    auto vad = detector();
    std::vector<float> samples = constant(10'000, 0.5f);
    const auto results = vad->processAudioSamples(samples);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[2].outputState.hiddenState[0], 3.0f);
    EXPECT_FLOAT_EQ(results[2].probability, 0.5f);  // 1808 samples and their last one repeated

    // With no model, an empty buffer still gives an empty result, while a chunk raises the error.
    VadManager unloaded(VadConfig{}, std::nullopt);
    EXPECT_FALSE(unloaded.isAvailable());
    EXPECT_TRUE(unloaded.processAudioSamples({}).empty());
    try {
        unloaded.processChunk(samples);
        ADD_FAILURE() << "no error";
    } catch (const VadError& error) {
        EXPECT_EQ(error.description(), "VAD system not initialized");
    }
}

// Outputs are looked up by a loose match on their names, and one that is absent or too short must
// raise an error that says which.
TEST_F(VadManagerTest, OutputsAreFoundByNameAndMissingOnesAreErrors) {
    const auto chunk = constant(4096, 0.5f);
    // Names that differ in case or carry more around them still match.
    auto renamed = detector({.probability = "VAD_Output_0", .hidden = "lstm_new_hidden_state", .cell = "New_Cell_State"});
    const auto result = renamed->processChunk(chunk);
    EXPECT_FLOAT_EQ(result.probability, 0.5f);
    EXPECT_EQ(result.outputState.hiddenState[0], 1.0f);

    // Each case spoils one setting of the model. A state size of 100 shortens both the hidden and
    // the cell output, and the error expected is the one for the hidden state.
    struct Case {
        testing::SyntheticVadNames names;
        std::string description;
    };
    const std::vector<Case> cases = {
        {{.probability = ""}, "Model processing failed: No VAD output"},
        {{.hidden = ""}, "Model processing failed: No new hidden state output"},
        {{.cell = ""}, "Model processing failed: No new cell state output"},
        {{.stateSize = 100}, "Model processing failed: new_hidden_state output holds 100 values, 128 needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        auto vad = detector(c.names);
        try {
            vad->processChunk(chunk);
            // Without this line a call that raises nothing would let the case pass.
            ADD_FAILURE() << "no error";
        } catch (const VadError& error) {
            EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
            EXPECT_EQ(error.description(), c.description);
        }
    }
}

// Feeds chunks of the given probabilities and sizes from the initial state; gives the
// events as (chunk index, kind, sample index).
struct Event {
    std::size_t chunk;
    VadStreamEvent::Kind kind;
    std::int64_t sampleIndex;
    // Lets EXPECT_EQ compare whole vectors of events.
    bool operator==(const Event&) const = default;
};
constexpr auto start = VadStreamEvent::Kind::speechStart;
constexpr auto end = VadStreamEvent::Kind::speechEnd;

// Chunk i holds probabilities[i] in every sample. Cutting or filling it to 4096 leaves its mean
// alone, so the model reports that probability whatever the chunk's size. The state is taken by
// value and replaced after each call, so the caller's copy stays as it was.
std::vector<Event> stream(VadManager& vad, const std::vector<float>& probabilities, const std::vector<std::size_t>& sizes,
                          VadStreamState state = VadStreamState::initial()) {
    std::vector<Event> events;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        // Sizes are reused in turn when there are fewer of them than probabilities, so sizes must
        // not be empty.
        const std::size_t size = sizes[i % sizes.size()];
        const auto result = vad.processStreamingChunk(constant(size, probabilities[i]), state, {}, false, 1);
        EXPECT_FLOAT_EQ(result.probability, probabilities[i]);
        // The position advances by the samples handed in, not by the 4096 the model saw: a chunk
        // of 6000 moves it by 6000.
        EXPECT_EQ(result.state.processedSamples, state.processedSamples + std::int64_t(size));
        if (result.event) {
            // The false passed above asks for sample positions only, so an event must carry no
            // time.
            EXPECT_FALSE(result.event->time);
            events.push_back({i, result.event->kind, result.event->sampleIndex});
        }
        // Without this every chunk would start from the initial state and no run could ever end.
        state = result.state;
    }
    return events;
}

// Speech starts at a probability of 0.85 and is held against a lower silence threshold of 0.85 -
// 0.15 = 0.70. An end needs 0.75 s of silence, which is 12,000 samples.
TEST_F(VadManagerTest, StreamingEventsFollowTheHysteresis) {
    auto vad = detector();
    struct Case {
        std::string name;
        std::vector<float> probabilities;
        std::vector<Event> events;
    };
    // Padding is 0.1 s, or 1600 samples. A start in chunk 1 gives 4096 - 1600 = 2496, and one in
    // chunk 0 is held at 0. Three silent chunks are 12,288 samples, and the end is reported on the
    // fourth, but placed where the silence began: 8192 + 1600 = 9792. The 0.8 lies between 0.70
    // and 0.85, so it does not cancel the silence already under way.
    const std::vector<Case> cases = {
        {"a first loud chunk starts at 0", {0.9f}, {{0, start, 0}}},
        {"a start after 4096 samples is padded back", {0.1f, 0.9f, 0.9f}, {{1, start, 2496}}},
        {"the fourth silent chunk ends the run", {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, {{0, start, 0}, {5, end, 8192 + 1600}}},
        {"a chunk between the thresholds counts as silence", {0.9f, 0.1f, 0.8f, 0.1f, 0.1f}, {{0, start, 0}, {4, end, 4096 + 1600}}},
        {"a loud chunk cancels the silence", {0.9f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f, 0.1f}, {{0, start, 0}}},
        {"silence before any speech is nothing", {0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(stream(*vad, c.probabilities, {4096}), c.events);
    }
    // A chunk of 100 samples counts 100.
    EXPECT_EQ(stream(*vad, {0.1f, 0.9f}, {100}), (std::vector<Event>{{1, start, 0}}));
}

// Three loud chunks are followed by seven silent ones, enough for 12,000 samples of silence with
// each set of sizes. The end depends on the real sizes: 1000 + 3000 + 5000 = 9000 puts it at
// 10,600, and 6000 + 2500 + 6000 = 14,500 puts it at 16,100.
TEST_F(VadManagerTest, ASpeechEndFallsAtTheFirstSilentChunkWhateverTheChunkSizes) {
    auto vad = detector();
    const std::vector<float> probabilities = {0.9f, 0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    for (const auto& sizes : std::vector<std::vector<std::size_t>>{{4096}, {1000, 3000, 5000}, {6000, 2500}}) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        std::int64_t silenceStart = 0;
        for (std::size_t i = 0; i < 3; ++i) silenceStart += std::int64_t(sizes[i % sizes.size()]);
        const auto events = stream(*vad, probabilities, sizes);
        // An assertion that stops the test, because events[1] is read next.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].kind, end);
        EXPECT_EQ(events[1].sampleIndex, silenceStart + 1600);
    }
}

// A loud chunk starts speech at the processed count less 1600 samples of padding. From 5600 that
// is 4000 / 16,000 = 0.25 s, which one decimal turns into 0.3 where rounding half to even would
// give 0.2. From 4096 it is 0.156 s, hence 0.2.
TEST_F(VadManagerTest, EventTimesAreRoundedHalfAwayFromZero) {
    auto vad = detector();
    struct Case {
        std::int64_t processed;
        int resolution;
        double time;
    };
    for (const auto& c : std::vector<Case>{{4096, 1, 0.2}, {5600, 1, 0.3}, {5600, 0, 0.0}, {5600, 3, 0.25}}) {
        SCOPED_TRACE(c.processed);
        VadStreamState state;
        state.processedSamples = c.processed;
        const auto result = vad->processStreamingChunk(constant(4096, 0.9f), state, {}, true, c.resolution);
        ASSERT_TRUE(result.event && result.event->time);
        EXPECT_DOUBLE_EQ(*result.event->time, c.time);
    }
}

// Only the probability is filled in; the other fields keep their defaults.
std::vector<VadResult> resultsOf(const std::vector<float>& probabilities) {
    std::vector<VadResult> results;
    for (const float p : probabilities) {
        VadResult result;
        result.probability = p;
        results.push_back(result);
    }
    return results;
}

// Spells out runs of equal values: {{0.9, 4}, {0.2, 2}} gives four times 0.9, then twice 0.2.
std::vector<float> repeated(std::initializer_list<std::pair<float, int>> runs) {
    std::vector<float> values;
    for (const auto& [value, count] : runs) values.insert(values.end(), std::size_t(count), value);
    return values;
}

// Segmentation works on probabilities alone, so the manager here has no model. Ranges are in
// samples, padded on both sides and kept within the length of the audio.
TEST(VadSegmentationTest, ProbabilitiesBecomePaddedSegments) {
    const VadManager vad(VadConfig{}, std::nullopt);
    // Silence of 0.25 s is 4000 samples, less than one chunk, so two silent chunks end a run.
    // Padding of 0.3 s is 4800 samples a side; a gap of 8192 cannot hold 9600, so the neighbours
    // meet at its middle, 8192 + 4096 = 12,288.
    VadSegmentationConfig shortSilence;
    shortSilence.minSilenceDuration = 0.25;
    shortSilence.speechPadding = 0.3;
    VadSegmentationConfig twoSeconds;
    twoSeconds.maxSpeechDuration = 2.0;
    struct Case {
        std::string name;
        std::vector<float> probabilities;
        std::int64_t length;  // 0: the probabilities' chunks
        VadSegmentationConfig config;
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    };
    // In the case with length 21,480 the loud chunk starts at 20,480 and holds 1000 samples, under
    // the minimum of 0.15 s or 2400, so it is dropped. Two seconds are 32,000 samples: unbroken
    // speech is cut at 7 * 4096 = 28,672, or 30,272 with padding, and resumes at 32,768 - 1600 =
    // 31,168. With a pause to use, the cut falls where the quiet chunks begin: 4 * 4096 + 1600 =
    // 17,984.
    const std::vector<Case> cases = {
        {"three silent chunks do not end a run", {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f}, 0, {}, {{0, 24576}}},
        {"four do", {0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.9f}, 0, {}, {{0, 9792}, {22976, 32768}}},
        {"one speech chunk is long enough", {0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 0, {}, {{2496, 9792}}},
        {"a final run shorter than the minimum", {0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f}, 21480, {}, {}},
        {"close segments share the padding", {0.9f, 0.9f, 0.1f, 0.1f, 0.9f, 0.9f}, 0, shortSilence, {{0, 12288}, {12288, 24576}}},
        {"long speech is cut at the current chunk", repeated({{0.9f, 20}}), 0, twoSeconds,
         {{0, 30272}, {31168, 63040}, {63936, 81920}}},
        {"long speech is cut at its best silence", repeated({{0.9f, 4}, {0.2f, 2}, {0.9f, 6}, {0.5f, 1}, {0.9f, 6}}), 0, twoSeconds,
         {{0, 17984}, {22976, 50752}, {55744, 77824}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::int64_t length = c.length ? c.length : std::int64_t(c.probabilities.size()) * 4096;
        const auto segments = vad.segmentSpeech(resultsOf(c.probabilities), length, c.config);
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        for (const auto& segment : segments) ranges.emplace_back(segment.startSample(16000), segment.endSample(16000));
        EXPECT_EQ(ranges, c.ranges);
    }
    EXPECT_TRUE(vad.segmentSpeech({}, 1000, {}).empty());
    // A length of zero gives no segments even when a result is loud.
    EXPECT_TRUE(vad.segmentSpeech(resultsOf({0.9f}), 0, {}).empty());
}

// Chunk 1 is the loud one, so the segment runs from 2496 to 9792. Its first 1600 samples are
// padding from the quiet chunk before it, and index 1600 is sample 4096, the first loud one.
TEST_F(VadManagerTest, SegmentAudioCopiesTheSamplesOfEachSegment) {
    auto vad = detector();
    std::vector<float> samples = constant(6 * 4096, 0.1f);
    std::fill(samples.begin() + 4096, samples.begin() + 8192, 0.9f);
    const auto pieces = vad->segmentSpeechAudio(samples, {});
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].size(), std::size_t(9792 - 2496));
    EXPECT_EQ(pieces[0][1600], 0.9f);
    EXPECT_EQ(pieces[0][0], 0.1f);
}

class VadLoadingTest : public testing::HubFixture {
protected:
    // The override replaces the base class's TearDown, so that has to be called here by hand.
    void TearDown() override {
        platform::unregisterBuiltInModel("hub-vad");
        HubFixture::TearDown();
    }
};

TEST_F(VadLoadingTest, TheDetectorFetchesAndLoadsItsModel) {
    platform::registerBuiltInModel("hub-vad", testing::syntheticVadModel());
    // The bundle has to be in the repository before the detector is built, since the constructor
    // does the fetching and loading.
    platform::writeBuiltInModelBundle(repository(Repo::vad) / ModelNames::VAD::sileroVadFile, "hub-vad");
    const VadConfig config{.computeUnits = platform::ComputeUnits::cpuOnly};
    VadManager vad(config, folder.path(), {}, context());
    EXPECT_TRUE(vad.isAvailable());
    EXPECT_TRUE(std::filesystem::exists(folder / "Models" / "silero-vad" / ModelNames::VAD::sileroVadFile / "coremldata.bin"));
    EXPECT_FLOAT_EQ(vad.processChunk(constant(4096, 0.3f)).probability, 0.3f);
}

}  // namespace
}  // namespace sonavel
