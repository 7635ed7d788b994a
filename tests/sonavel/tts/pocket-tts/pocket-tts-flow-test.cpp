/*
 * Runs the flow decoder, the Mimi decoder and the small input builders against scripted models
 * whose answers can be computed by hand. The flow part turns a hidden state and seeded noise into
 * a latent, and the Mimi part turns a latent into 1920 samples while replacing the tensors in its
 * state. That state must be loaded with the keys discovered from the same decoder before the first
 * frame, then passed to the next call. Failure cases also check what is left in the state after an
 * error.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-flow.hpp"

#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/float16.hpp"
#include "platform/ml/model.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-mimi.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-models.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using namespace PocketTtsSynthesizer;
using platform::MultiArray;
using platform::MultiArrayDataType;

TEST(PocketTtsFlow, DecodesALatentFromTheHiddenStateAndTheNoise) {
    testsupport::TemporaryFolder folder;
    auto hidden = MultiArray::make({1, 1, 1024}, MultiArrayDataType::float32);
    std::vector<float> values(1024);
    // Each value differs from its neighbours and is exact in float, so reading the wrong element
    // of the hidden state would show.
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k) * 0.5f;
    platform::writeFloats(*hidden, values);
    // The second name is not a known one, so the output has to be found without relying on
    // latent_final.
    for (const std::string name : {"latent_final", "var_77"}) {
        SCOPED_TRACE(name);
        const auto decoder = testing::loadedModel(folder.path(), "flow_decoder_" + name, testing::scriptedFlowDecoder(name));
        // Two generators with one seed: the test draws the expected noise from the second, and
        // flowDecode draws its own from the first.
        SeededRNG rng(99), expected(99);
        LatentFrame noise{};
        fillFlowNoise(expected, 0.7f, noise);
        const auto latent = flowDecode(*hidden, 0.7f, decoder, rng);
        // The scripted decoder answers with noise plus hidden state, so a match shows that both
        // inputs arrived, with the noise already scaled by the temperature.
        for (std::size_t k = 0; k < latent.size(); ++k) EXPECT_FLOAT_EQ(latent[k], noise[k] + values[k]);
        // Equal next values mean flowDecode consumed exactly as many random numbers as one noise
        // frame, which keeps later frames reproducible from a seed.
        EXPECT_EQ(rng.next(), expected.next());
    }
    platform::BuiltInModel silent;
    // Returns no outputs at all, which makes the lookup of the latent fail after a prediction that
    // itself succeeded.
    silent.functions["main"] = {.run = [](const platform::FeatureProvider&, platform::ModelState*) { return platform::BuiltInModel::Outputs{}; }};
    const auto empty = testing::loadedModel(folder.path(), "flow_decoder_empty", std::move(silent));
    SeededRNG rng(1);
    try {
        flowDecode(*hidden, 0.0f, empty, rng);
        ADD_FAILURE() << "decoded";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.description(), "Processing failed: Missing fused flow decoder latent_final output");
    }
}

TEST(PocketTtsFlow, EmbeddingsBudgetsAndSequences) {
    PocketTtsConstantsBundle constants{{}, std::vector<float>(3 * 1024), SentencePieceTokenizer(""), std::nullopt};
    // Integer division fills each of the three rows with its own row number, so an embedding value
    // tells which row was read.
    for (std::size_t k = 0; k < constants.textEmbedTable.size(); ++k) constants.textEmbedTable[k] = static_cast<float>(k / 1024);
    // Ids outside the table are clamped to its ends: 3 reads row 2, and -1 reads row 0.
    const std::vector<int> ids = {1, 3, -1, 2};
    const auto rows = embedTokens(ids, constants);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][5], 1.0f);
    EXPECT_EQ(rows[1][5], 2.0f);  // id 3 is past the last row
    EXPECT_EQ(rows[2][5], 0.0f);
    EXPECT_EQ(rows[3][1023], 2.0f);
    // With no ids the empty table is not read, so clamping has no missing row to run into.
    EXPECT_TRUE(embedTokens({}, PocketTtsConstantsBundle{{}, {}, SentencePieceTokenizer(""), std::nullopt}).empty());

    struct Case {
        const char* text;
        std::int64_t frames;
    };
    // The figures agree with (words + 2) * 12.5 rounded down: none gives 25, one gives 37, two
    // give 50 and three give 62. Repeated, leading and trailing spaces add no words, and a tab
    // does not separate them.
    const Case cases[] = {{"", 25}, {"two words", 50}, {"three words here", 62}, {"two  words", 50}, {"tab\tjoined", 37}, {" a ", 37}};
    for (const auto& c : cases) EXPECT_EQ(estimateMaxFrames(c.text), c.frames) << c.text;

    const auto nan = createNaNSequence();
    EXPECT_EQ(nan->shape(), (MultiArray::Shape{1, 1, 32}));
    // Compares the bits, since a NaN never equals itself; this is the quiet float32 NaN, checked
    // at the last element.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(nan->data<float>()[31]), 0x7FC00000u);
    // Longer than a frame on purpose: the builders take the first 32 values and ignore the other
    // eight.
    std::vector<float> latent(40, 2.5f);
    EXPECT_EQ(platform::readFloats(*createSequenceFromLatent(latent)), std::vector<float>(32, 2.5f));
    EXPECT_EQ(createBosEmbedding(latent)->shape(), MultiArray::Shape{32});
}

TEST(PocketTtsMimi, DecodingCarriesTheStateFromFrameToFrame) {
    testsupport::TemporaryFolder folder;
    // Shared with the scripted decoder, so the test can make it withhold the conv0_prev output
    // after the model has been loaded.
    auto dropConv = std::make_shared<bool>(false);
    const auto decoder = testing::loadedModel(folder.path(), "mimi_decoder", testing::countingMimiDecoder(dropConv));
    const auto keys = PocketTtsMimiKeys::discover(decoder);
    ASSERT_EQ(keys.stateMapping.size(), 2u);

    // conv0_prev's initial file holds its six floats; attn0_offset's is one float short.
    const auto states = folder / "pack/constants_bin/mimi_init_state";
    std::filesystem::create_directories(states);
    const std::vector<float> conv = {1, 2, 3, 4, 5, 6};
    // Six float32 values take 24 bytes, which matches the tensor's size, so the file is used.
    testsupport::writeFile(states / "conv0_prev.bin", std::string_view(reinterpret_cast<const char*>(conv.data()), 24));
    testsupport::writeFile(states / "attn0_offset.bin", "");
    auto state = loadMimiInitialState(folder / "pack", keys);
    EXPECT_EQ(platform::readFloats(*state.tensors.at("conv0_prev")), conv);
    // A file of the wrong size is not an error; the tensor stays zero.
    EXPECT_EQ(state.tensors.at("attn0_offset")->value(0), 0.0);

    std::vector<float> latent(32);
    for (std::size_t k = 0; k < 32; ++k) latent[k] = static_cast<float>(k) * 0.01f;
    for (int frame = 0; frame < 3; ++frame) {
        const auto samples = runMimiDecoder(latent, state, decoder, keys);
        ASSERT_EQ(samples.size(), 1920u);
        // Sample 33 corresponds to latent value 1, as 33 is 32 + 1. The added frame number comes
        // from the state, so it would stay 0 if the state were not carried over.
        EXPECT_FLOAT_EQ(samples[33], latent[1] + static_cast<float>(frame));
    }
    // The first value started at 1 in the file and grew by one in each of the three frames.
    EXPECT_EQ(platform::readFloats(*state.tensors.at("conv0_prev"))[0], 4.0f);

    // A missing later state output keeps the earlier replacement and the later tensor.
    *dropConv = true;
    // Keeps the pointer, so the check below can tell an untouched tensor from a replaced one with
    // equal contents.
    const auto convBefore = state.tensors.at("conv0_prev");
    try {
        runMimiDecoder(latent, state, decoder, keys);
        ADD_FAILURE() << "decoded";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "Missing Mimi state output: conv0_prev (for conv0_prev)");
    }
    // The offset was 3 after three frames. It is replaced before conv0_prev is found missing, so a
    // failed call can leave the state partly advanced.
    EXPECT_EQ(state.tensors.at("attn0_offset")->value(0), 4.0);
    EXPECT_EQ(state.tensors.at("conv0_prev"), convBefore);

    state.tensors.erase("conv0_prev");
    try {
        runMimiDecoder(latent, state, decoder, keys);
        ADD_FAILURE() << "decoded";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.payload(), "Mimi state missing tensor 'conv0_prev'");
    }
    // Still 4, because a tensor missing from the input state stops the call before any output is
    // stored.
    EXPECT_EQ(state.tensors.at("attn0_offset")->value(0), 4.0);
}

TEST(PocketTtsMimi, HalfPrecisionAudioAndEmptyStates) {
    testsupport::TemporaryFolder folder;
    const auto decoder = testing::loadedModel(folder.path(), "mimi_half", testing::countingMimiDecoder(nullptr, MultiArrayDataType::float16));
    const auto keys = PocketTtsMimiKeys::discover(decoder);
    // The folder does not exist, so the states start at zero and add nothing to the first sample.
    auto state = loadMimiInitialState(folder / "missing", keys);
    std::vector<float> latent(32, 0.1f);
    const auto samples = runMimiDecoder(latent, state, decoder, keys);
    // The expected value is 0.1 after a trip through float16, which differs from the float32 0.1.
    EXPECT_EQ(samples[0], platform::floatFromFloat16(platform::float16FromFloat(0.1f)));

    // A zero-sized state stays empty even with a file of its name.
    PocketTtsMimiKeys empty;
    // The size is 1 * 0 * 4 = 0 elements, so the four bytes in the file below have nowhere to go.
    empty.stateShapes["convtr0_partial"] = {1, 0, 4};
    std::filesystem::create_directories(folder / "pack/constants_bin/mimi_init_state");
    testsupport::writeFile(folder / "pack/constants_bin/mimi_init_state/convtr0_partial.bin", "abcd");
    EXPECT_EQ(loadMimiInitialState(folder / "pack", empty).tensors.at("convtr0_partial")->count(), 0u);

    // No state mapping: the latent alone, the state untouched.
    PocketTtsMimiKeys audioOnly{"audio_out", {}, {}};
    PocketTtsSynthesizer::MimiState untouched;
    untouched.tensors["attn0_offset"] = MultiArray::make({1}, MultiArrayDataType::float32);
    const auto before = untouched.tensors.at("attn0_offset");
    platform::BuiltInModel bare;
    bare.functions["main"] = {.run = [](const platform::FeatureProvider& inputs, platform::ModelState*) {
        // Checked inside the model, because the caller cannot see which inputs were sent.
        EXPECT_EQ(inputs.featureNames(), std::set<std::string>{"latent"});
        return platform::BuiltInModel::Outputs{{"audio_out", MultiArray::make({1, 1, 1920}, MultiArrayDataType::float32)}};
    }};
    const auto plain = testing::loadedModel(folder.path(), "mimi_plain", std::move(bare));
    EXPECT_EQ(runMimiDecoder(latent, untouched, plain, audioOnly).size(), 1920u);
    // Compares pointers: without a mapping the tensor is neither sent nor replaced.
    EXPECT_EQ(untouched.tensors.at("attn0_offset"), before);
}

}  // namespace
}  // namespace sonavel
