/*
 * Pins the exact wording of ChatterboxError and checks the two helpers that move floats between
 * model arrays and plain memory. floatBuffer is tried on arrays that laidOut builds with chosen
 * strides over buffers owned by the test. seedState is run once with dense and once with padded
 * state buffers, first for the values it writes and then for its refusals. Failures are compared
 * by text, either the whole description or just the payload inside it.
 */
#include "sonavel/tts/chatterbox/chatterbox-ml-support.hpp"

#include <gtest/gtest.h>

#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

TEST(ChatterboxError, Descriptions) {
    EXPECT_EQ(ChatterboxError::textTooLong(250, 220).description(),
              "Text tokenizes to 250 BPE tokens but the usable budget is 220 (the prefill window minus the voice's conditioning); "
              "split the text");
    // The seconds follow from 25 speech tokens a second: 450 / 25 = 18.0.
    EXPECT_EQ(ChatterboxError::generationTooLong(480, 450).description(),
              "Generated 480 speech tokens but the usable budget is 450 \u2248 18.0 s of audio (the flow bucket minus the voice's "
              "prompt tokens); split the text or load ChatterboxNanoOutputCapacity.extended (Nano only)");
    EXPECT_EQ(ChatterboxError::unsupportedLanguage("ja").description(),
              "Chatterbox language 'ja' is not supported by the Chatterbox text frontend yet (needs language-specific text "
              "preprocessing). Supported: ar, da, de, el, en, es, fi, fr, hi, it, ms, nl, no, pl, pt, sv, sw, tr");
    EXPECT_EQ(ChatterboxError::downloadFailed("x").description(), "Chatterbox download failed: x");
    EXPECT_EQ(ChatterboxError::modelNotFound("x").description(), "Chatterbox model not found: x");
    // what() carries the full sentence with its prefix, while payload() below returns just the
    // part that was passed in.
    EXPECT_EQ(ChatterboxError::malformedAsset("x").what(), std::string("Chatterbox asset is malformed: x"));
    EXPECT_EQ(ChatterboxError::processingFailed("x").payload(), "x");
}

// Six values 1 ... 6 laid out with the given strides in a buffer of 16 elements.
std::shared_ptr<MultiArray> laidOut(MultiArrayDataType type, MultiArray::Shape shape, MultiArray::Strides strides,
                                    std::vector<std::uint16_t>& halves, std::vector<float>& floats) {
    // Anything other than float16 is treated as four-byte float32, so the helper serves these two
    // types.
    const std::size_t size = type == MultiArrayDataType::float16 ? 2 : 4;
    void* data = type == MultiArrayDataType::float16 ? static_cast<void*>(halves.data()) : static_cast<void*>(floats.data());
    // The array uses the caller's vector as its storage, so that vector must outlive it. The 16
    // has to match the vector sizes in the test, and the strides must stay within it: shape {2, 3}
    // with strides {8, 1} reaches element 8 + 2 = 10.
    auto array = MultiArray::borrowing(data, 16 * size, shape, type, strides);
    std::vector<float> values;
    for (std::size_t i = 0; i < array->count(); ++i) values.push_back(static_cast<float>(i + 1));
    // The values count up in logical order, whatever the strides, so a correct read gives 1, 2, 3
    // and so on for each layout.
    platform::writeFloats(*array, values);
    return array;
}

TEST(ChatterboxMLSupport, FloatBufferFollowsTheOuterStrides) {
    // A null error means the read must succeed and equal expected; otherwise error is the full
    // description and expected is unused.
    struct Case {
        const char* name;
        MultiArrayDataType type;
        MultiArray::Shape shape;
        MultiArray::Strides strides;
        std::vector<float> expected;
        const char* error;
    };
    // With rows 8 apart the buffer holds 1, 2, 3 at 0 to 2 and 4, 5, 6 at 8 to 10. Reading six
    // values in one run would return the filler -1 after the 3. An innermost stride other than 1
    // is refused, and the message prints the whole stride list. A shape with a zero dimension
    // gives an empty result, not an error.
    const std::vector<Case> cases{
        {"dense float32", MultiArrayDataType::float32, {2, 3}, {3, 1}, {1, 2, 3, 4, 5, 6}, nullptr},
        {"dense float16", MultiArrayDataType::float16, {2, 3}, {3, 1}, {1, 2, 3, 4, 5, 6}, nullptr},
        {"rows 8 apart", MultiArrayDataType::float32, {2, 3}, {8, 1}, {1, 2, 3, 4, 5, 6}, nullptr},
        {"three dimensions", MultiArrayDataType::float16, {2, 1, 2}, {5, 2, 1}, {1, 2, 3, 4}, nullptr},
        {"innermost stride 2", MultiArrayDataType::float32, {2, 3}, {1, 2}, {},
         "Chatterbox synthesis failed: innermost stride [1, 2] unsupported"},
        {"an empty dimension", MultiArrayDataType::float32, {2, 0}, {1, 1}, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint16_t> halves(16, 0);
        // The filler -1 does not occur among the expected values, so reading a gap between rows
        // shows up.
        std::vector<float> floats(16, -1);
        const auto array = laidOut(c.type, c.shape, c.strides, halves, floats);
        if (c.error) {
            // The inner handler checks the text and throws again, so EXPECT_THROW still sees the
            // type and also fails when nothing is thrown.
            EXPECT_THROW(
                {
                    try {
                        ChatterboxMLSupport::floatBuffer(*array);
                    } catch (const ChatterboxError& error) {
                        EXPECT_EQ(error.description(), c.error);
                        throw;
                    }
                },
                ChatterboxError);
        } else {
            EXPECT_EQ(ChatterboxMLSupport::floatBuffer(*array), c.expected);
        }
    }
    // An integer array is refused, not converted, and the message gives the type as its number.
    const auto integers = MultiArray::make({2}, MultiArrayDataType::int32);
    try {
        ChatterboxMLSupport::floatBuffer(*integers);
        ADD_FAILURE();
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.description(), "Chatterbox synthesis failed: unexpected MLMultiArray dataType 131104");
    }
}

// Bundles keep their state buffers padded unless they say otherwise: their rows are written
// through the strides, not as one run of values.
class ChatterboxSeedState : public ::testing::TestWithParam<platform::MultiArrayLayout> {};

TEST_P(ChatterboxSeedState, WritesEachLayerAsHalfFloats) {
    platform::StateDescription description;
    // Two layers with a key and a value buffer each, named by prefix and layer number: kv_k_0,
    // kv_v_0, kv_k_1, kv_v_1. Each holds three half floats.
    for (int layer = 0; layer < 2; ++layer)
        for (const char* prefix : {"kv_k_", "kv_v_"})
            description[prefix + std::to_string(layer)] = {.shape = {3, 1}, .dataType = MultiArrayDataType::float16, .layout = GetParam()};
    platform::ModelState state(description);
    // Dense keys are converted from their own storage, padded half values through a copy.
    auto keys = MultiArray::make({2, 3}, MultiArrayDataType::float32, true, platform::MultiArrayLayout::dense);
    auto values = MultiArray::make({2, 3}, MultiArrayDataType::float16);
    // The first dimension is the layer: 0.1 to 0.3 belong to layer 0 and 1.1 to 1.3 to layer 1.
    platform::writeFloats(*keys, std::vector<float>{0.1f, 0.2f, 0.3f, 1.1f, 1.2f, 1.3f});
    platform::writeFloats(*values, std::vector<float>{-1, -2, -3, -4, -5, -6});
    ChatterboxMLSupport::seedState(state, *keys, *values, 2, 3);
    // 1.1 has no exact half-float form, so the expected values take the same trip to half and
    // back. The small whole numbers checked next are exact and can be compared directly.
    EXPECT_EQ(platform::readFloats(*state.buffer("kv_k_1")),
              (std::vector<float>{platform::floatFromFloat16(platform::float16FromFloat(1.1f)),
                                  platform::floatFromFloat16(platform::float16FromFloat(1.2f)),
                                  platform::floatFromFloat16(platform::float16FromFloat(1.3f))}));
    EXPECT_EQ(platform::readFloats(*state.buffer("kv_v_0")), (std::vector<float>{-1, -2, -3}));

    // Returns the payload of the refusal, or an empty text when the seeding went through.
    const auto failure = [&](std::int64_t layers, std::int64_t elements) -> std::string {
        try {
            ChatterboxMLSupport::seedState(state, *keys, *values, layers, elements);
        } catch (const ChatterboxError& error) {
            return error.payload();
        }
        return "";
    };
    // Clears the values seeded above. The zeros checked after the next failure then prove that all
    // buffers are looked up before the first one is written.
    state.reset();
    EXPECT_EQ(failure(3, 2), "state buffer kv_k_2 missing");
    EXPECT_EQ(platform::readFloats(*state.buffer("kv_k_0")), (std::vector<float>{0, 0, 0}));  // nothing written
    // Two layers of 4 elements need 8 values, but the keys hold 2 x 3 = 6.
    EXPECT_EQ(failure(2, 4), "kv_k holds 6 values, 8 needed");
    // These sources hold the 8 values needed, so the source count passes and the state buffer with
    // room for 3 is what gets refused.
    auto wide = MultiArray::make({2, 4}, MultiArrayDataType::float32);
    auto wideValues = MultiArray::make({2, 4}, MultiArrayDataType::float32);
    try {
        ChatterboxMLSupport::seedState(state, *wide, *wideValues, 2, 4);
        ADD_FAILURE();
    } catch (const ChatterboxError& error) {
        EXPECT_EQ(error.payload(), "state buffer kv_k_0 holds 3 half values, 4 needed");
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ChatterboxSeedState, ::testing::Values(platform::MultiArrayLayout::dense, platform::MultiArrayLayout::padded));

}  // namespace
}  // namespace sonavel
