// The recogniser's chunk-buffer copies, its per-stream state reset and the output
// backings it makes for a model.

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Manager = StreamingNemotronMultilingualAsrManager;
using platform::MultiArray;
using platform::MultiArrayDataType;

// Mel features [1, bands, frames] whose value names its place: band × 1000 + frame + 1.
std::shared_ptr<MultiArray> numberedMel(std::size_t bands, std::size_t frames, std::size_t firstFrame = 0) {
    auto mel = MultiArray::make({1, bands, frames}, MultiArrayDataType::float32);
    for (std::size_t f = 0; f < bands; ++f) {
        // The added 1 keeps every value above zero, so a real element can't be mistaken for zero
        // padding. Values stay distinct across bands while firstFrame + frames is below 1000.
        for (std::size_t j = 0; j < frames; ++j) mel->setValue(f * frames + j, double(f * 1000 + firstFrame + j + 1));
    }
    return mel;
}

// Checks both halves of the hand-over between chunks: the input is nine cache columns followed by
// the chunk, and the chunk's own last frames become the next cache. The chunk starts at column 9
// however many frames the cache holds.
TEST(NemotronChunkBuffers, TheMelCacheGoesInFrontAndTheLastFramesStayForTheNextChunk) {
    // Default geometry: 128 bands, 9 cached frames, 121 columns.
    struct Case {
        std::size_t frames;  // of the chunk
        std::size_t cached;  // frames of the cache in front
        std::size_t nextCache;  // frames of the cache taken from the chunk
    };
    // 112 frames fill the 121 columns exactly after the nine of the cache, and a 113th is cut off.
    // 50 frames leave zeros from column 59 on, and 5 frames can give a next cache of only 5. With
    // no cache columns 0 to 8 are zero; with a cache of 5, columns 5 to 8 are.
    const std::vector<Case> cases = {{112, 0, 9}, {112, 9, 9}, {113, 9, 9}, {50, 9, 9}, {5, 9, 5}, {112, 5, 9}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testing::Message() << testCase.frames << " frames after a cache of " << testCase.cached);
        auto chunk = numberedMel(128, testCase.frames);
        std::shared_ptr<MultiArray> cache;
        // Starting at frame 500 keeps cache values apart from chunk values, whose frames end at
        // 113. Without a cached frame the pointer stays null, which is how a stream's first chunk
        // is passed.
        if (testCase.cached) cache = numberedMel(128, testCase.cached, 500);
        auto input = Manager::prependMelCachePure(cache.get(), *chunk, 121, 128, 9);
        ASSERT_EQ(input->shape(), (MultiArray::Shape{1, 128, 121}));
        for (std::size_t f : {std::size_t{0}, std::size_t{77}, std::size_t{127}}) {
            for (std::size_t column = 0; column < 121; ++column) {
                // For band 77, column 3 of a full cache expects 77504 and column 9, the chunk's
                // first frame, expects 77001. Columns that neither source covers must be zero.
                double expected = 0;
                if (column < testCase.cached) {
                    expected = double(f * 1000 + 500 + column + 1);
                } else if (column >= 9 && column - 9 < testCase.frames) {
                    expected = double(f * 1000 + column - 9 + 1);
                }
                ASSERT_EQ(input->value(f * 121 + column), expected) << "band " << f << " column " << column;
            }
        }
        auto next = Manager::extractMelCachePure(*chunk, 128, 9);
        ASSERT_EQ(next->shape(), (MultiArray::Shape{1, 128, testCase.nextCache}));
        for (std::size_t j = 0; j < testCase.nextCache; ++j) {
            // Band 3 of a 112-frame chunk must give 3104 to 3112, its last nine frames in order;
            // the 5-frame chunk gives 3001 to 3005, all it has.
            EXPECT_EQ(next->value(3 * testCase.nextCache + j), double(3000 + testCase.frames - testCase.nextCache + j + 1));
        }
    }
}

// Each helper picks one time step out of a larger array. The steps are chosen so that reading a
// wrong axis or the wrong step gives other numbers.
TEST(NemotronChunkBuffers, StepsFollowTheSourceStrides) {
    // "encoded" [1, 3, 4] as a transposed view of a [1, 4, 3] block: element (0, i, t) at t × 3 + i.
    auto block = MultiArray::make({1, 4, 3}, MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
    for (std::size_t t = 0; t < 4; ++t) {
        for (std::size_t i = 0; i < 3; ++i) block->setValue(t * 3 + i, double(10 * i + t));
    }
    // Strides {12, 1, 3} step by 1 across channels and by 3 across time. Frame 2 lies at offsets
    // 6, 7 and 8, giving 2, 12, 22; a dense [1, 3, 4] walk would read offsets 2, 6 and 10 and get
    // 20, 2, 13. The captured block keeps the borrowed memory alive.
    auto view = MultiArray::borrowing(block->dataPointer(), block->storageByteCount(), {1, 3, 4},
                                      MultiArrayDataType::float32, {12, 1, 3}, [block] {});
    auto destination = MultiArray::make({1, 3, 1}, MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
    Manager::fillEncoderStep(*destination, *view, 2);
    EXPECT_EQ(platform::readFloats(*destination), (std::vector<float>{2, 12, 22}));
    EXPECT_EQ(platform::readFloats(*Manager::extractEncoderStep(*view, 3)), (std::vector<float>{3, 13, 23}));
    // A destination too small for the frame is refused, never overrun.
    auto small = MultiArray::make({1, 2, 1}, MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
    EXPECT_THROW(Manager::fillEncoderStep(*small, *view, 0), std::invalid_argument);

    auto projected = MultiArray::make({1, 2, 640}, MultiArrayDataType::float16);
    // Here time comes before width, so frame 1 starts at element 640. The values 0 to 6 are exact
    // in float16, and the repeat by 7 explains the 6 and 0 expected below.
    for (std::size_t i = 0; i < 640; ++i) projected->setValue(640 + i, double(i % 7));
    auto step = Manager::extractEncoderProjStep(*projected, 1);
    ASSERT_EQ(step->shape(), (MultiArray::Shape{1, 1, 640}));
    EXPECT_EQ(step->value(6), 6);
    EXPECT_EQ(step->value(7), 0);

    auto decoderOut = MultiArray::make({1, 640, 3}, MultiArrayDataType::float32);
    for (std::size_t i = 0; i < 640; ++i) {
        for (std::size_t t = 0; t < 3; ++t) decoderOut->setValue(i * 3 + t, double(i * 10 + t));
    }
    auto slice = Manager::sliceDecoderOutput(*decoderOut);
    ASSERT_EQ(slice->shape(), (MultiArray::Shape{1, 640, 1}));
    // The slice holds step 0 of the three: channel 5 gives 50, where the last step would give 52.
    for (std::size_t i = 0; i < 640; ++i) ASSERT_EQ(slice->value(i), double(i * 10));
}

TEST(NemotronStreamState, ResetStatesGivesTheStartOfAStream) {
    Manager manager;
    // The second round shows that resetting an already reset manager gives the same start again.
    for (int round = 0; round < 2; ++round) {
        manager.resetStates();
        auto view = manager.inspect();
        // A fatal check, because the lines below dereference these arrays.
        ASSERT_TRUE(view.cacheChannel && view.cacheTime && view.cacheLen && view.hState && view.cState);
        EXPECT_EQ(view.cacheChannel->shape(), (MultiArray::Shape{1, 24, 56, 1024}));
        EXPECT_EQ(view.cacheTime->shape(), (MultiArray::Shape{1, 24, 1024, 8}));
        EXPECT_EQ(view.cacheLen->dataType(), MultiArrayDataType::int32);
        // The length cache starts at 1, not 0, although the channel cache itself is all zeros.
        EXPECT_EQ(view.cacheLen->value(0), 1);
        EXPECT_EQ(view.hState->shape(), (MultiArray::Shape{2, 1, 640}));
        for (float value : platform::readFloats(*view.cacheChannel)) ASSERT_EQ(value, 0.0f);
        for (float value : platform::readFloats(*view.cState)) ASSERT_EQ(value, 0.0f);
        EXPECT_EQ(view.lastToken, 13087);
        EXPECT_FALSE(view.melCache);
        EXPECT_FALSE(view.hasPrefetchedEncoded);
        EXPECT_FALSE(view.encoderState);
        // None of these is expected to be negative, so a zero sum means that each counter is zero.
        EXPECT_EQ(manager.detectedBlankSpanCount() + manager.blankRescueCount() + manager.chunkCount(), 0);
    }
}

// An output gets a preallocated array only if its shape is fixed and it isn't a state carried into
// the next call. When no output qualifies there are no options at all, rather than options with an
// empty map.
TEST(NemotronPredictionOptions, BackEveryFixedOutputThatIsNotFedBack) {
    using platform::BuiltInModel;
    using platform::MultiArrayConstraint;
    auto model = [](platform::FeatureDescriptions outputs) {
        BuiltInModel built;
        // The run function stays empty because the model is loaded for its output descriptions and
        // no prediction is made.
        built.functions["main"] = {.inputs = {}, .outputs = std::move(outputs), .run = {}};
        return built;
    };
    auto fixed = [](MultiArray::Shape shape, MultiArrayDataType type = MultiArrayDataType::float32) {
        return platform::FeatureDescription{.multiArrayConstraint = MultiArrayConstraint::fixed(std::move(shape), type)};
    };
    testsupport::TemporaryFolder folder;
    struct Case {
        std::string name;
        platform::FeatureDescriptions outputs;
        std::set<std::string> backed;
    };
    // The first case has fixed shapes but only fed-back names; the second has a ranged shape and
    // an output without an array constraint. The third mixes both kinds, so h_out must be left out
    // while its two neighbours are backed.
    const std::vector<Case> cases = {
        {"loop-back only", {{"h_out", fixed({1, 1, 3})}, {"c_out", fixed({1, 1, 3})}, {"mel_cache_out", fixed({1, 2})}}, {}},
        {"flexible only",
         {{"logits", {.multiArrayConstraint = MultiArrayConstraint::ranged({{1, 4}, {1, 9}})}}, {"other", {}}},
         {}},
        {"mixed", {{"logits", fixed({1, 1, 1, 9})}, {"token_id", fixed({1}, MultiArrayDataType::int32)}, {"h_out", fixed({1, 1, 3})}},
         {"logits", "token_id"}},
    };
    // A null model is allowed and gives no options.
    EXPECT_FALSE(Manager::makePredictionOptions(nullptr));
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        platform::registerBuiltInModel("prediction-options-" + testCase.name, model(testCase.outputs));
        auto bundle = folder / (testCase.name + ".mlmodelc");
        platform::writeBuiltInModelBundle(bundle, "prediction-options-" + testCase.name);
        auto loaded = platform::Model::load(bundle);
        auto options = Manager::makePredictionOptions(&loaded);
        // Stays empty when there are no options, so the comparison of names below works for every
        // case.
        std::set<std::string> backed;
        if (options) {
            for (const auto& [name, array] : options->outputBackings) backed.insert(name);
        }
        // Needed beside the name check, which alone would accept options that are present but back
        // nothing.
        EXPECT_EQ(options.has_value(), !testCase.backed.empty());
        EXPECT_EQ(backed, testCase.backed);
        // The backing must take the element type the model declares, not a float32 default; only
        // the mixed case gets here.
        if (options && options->outputBackings.contains("token_id")) {
            EXPECT_EQ(options->outputBackings.at("token_id")->dataType(), MultiArrayDataType::int32);
        }
        // The loop uses only non-fatal checks, so a failed one still reaches this line and the
        // name doesn't stay registered.
        platform::unregisterBuiltInModel("prediction-options-" + testCase.name);
    }
}

}  // namespace
}  // namespace sonavel
