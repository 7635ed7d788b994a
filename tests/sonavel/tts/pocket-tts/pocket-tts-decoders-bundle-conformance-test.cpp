// Pocket TTS's flow decoder and streaming Mimi decoder on ML Program bundles: the flow decoder
// ("transformer_out" [1, 1024], "latent_init" [1, 32] to "latent_final": the noise plus a tanh
// of the hidden state) and a codec decoder with two state inputs ("conv0_prev" [1, 32, 2], the
// last two latents of a causal conv of three taps, and "attn0_offset" [1], the frame count)
// fed back from outputs of generated names, which the family finds by shape. Frame by frame
// through flowDecode and runMimiDecoder from the pack's initial state, against numpy running
// the decoder once over the whole latent sequence as a plain causal conv. The same two bundles
// also run the way the application runs them: in a cached English pack, loaded by
// PocketTtsManager's model store and spoken by its synthesis.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-manager.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-resource-downloader.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-pack.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-flow.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-mimi.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// The program text below spells this size out as 48 in its shapes and in the reshape, so changing
// the constant alone would leave weights that do not fit the program.
constexpr int pktHidden = 48;

void writePocketStages(const fs::path& folder, miltest::NamedWeights& w) {
    miltest::FamilyBundle flow;
    flow.program.input("tensor<fp32, [1, 1024]>", "transformer_out")
        .input("tensor<fp32, [1, 32]>", "latent_init")
        .op("tensor<fp32, [1, 32]> v0 = linear(x = transformer_out, weight = " + flow.weight(w.add("flow", {32, 1024}, 0.05f)) +
            ", bias = " + flow.weight(w.add("flowBias", {32}, 0.1f)) + ")")
        .op("tensor<fp32, [1, 32]> v = tanh(x = v0)")
        .op("tensor<fp32, [1, 32]> latent_final = add(x = latent_init, y = v)")
        .output("latent_final");
    flow.write(folder / ModelNames::PocketTTS::flowDecoderFusedFile);

    // One step of the codec: the two kept latents and the new one form a window of three, over
    // which the unpadded conv yields a single column. The slice from 1 to 3 drops the oldest
    // latent and becomes the next state, and the offset goes up by 1. Those outputs have the
    // shapes [1, 32, 2] and [1], each matching one state input, while the audio's [1, 1, 1920]
    // matches neither; a second state of equal shape would make the match by shape ambiguous.
    miltest::FamilyBundle mimi;
    mimi.program.input("tensor<fp32, [1, 32]>", "latent")
        .input("tensor<fp32, [1, 32, 2]>", "conv0_prev")
        .input("tensor<fp32, [1]>", "attn0_offset")
        .op("tensor<fp32, [1, 32, 1]> l = expand_dims(x = latent, axes = tensor<int32, [1]>([2]))")
        .op("tensor<fp32, [1, 32, 3]> window = concat(values = (conv0_prev, l), axis = int32(2), interleave = bool(false))")
        .op("tensor<fp32, [1, 48, 1]> c = conv(x = window, weight = " + mimi.weight(w.add("conv", {pktHidden, 32, 3}, 0.2f)) +
            ", bias = " + mimi.weight(w.add("convBias", {pktHidden}, 0.1f)) +
            ", strides = tensor<int32, [1]>([1]), pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .op("tensor<fp32, [1, 48, 1]> c1 = tanh(x = c)")
        .op("tensor<fp32, [1, 48]> h = reshape(x = c1, shape = tensor<int32, [2]>([1, 48]))")
        .op("tensor<fp32, [1, 1920]> a0 = linear(x = h, weight = " + mimi.weight(w.add("wave", {1920, pktHidden}, 0.3f)) +
            ", bias = " + mimi.weight(w.add("waveBias", {1920}, 0.1f)) + ")")
        .op("tensor<fp32, [1]> phase = mul(x = attn0_offset, y = fp32(0.01))")
        .op("tensor<fp32, [1, 1920]> a1 = add(x = a0, y = phase)")
        .op("tensor<fp32, [1, 1920]> a2 = tanh(x = a1)")
        .op("tensor<fp32, [1, 1920]> a3 = mul(x = a2, y = fp32(0.5))")
        .op("tensor<fp32, [1, 1, 1920]> audio_out = reshape(x = a3, shape = tensor<int32, [3]>([1, 1, 1920]))")
        .op("tensor<fp32, [1]> var_7 = add(x = attn0_offset, y = fp32(1))")
        .op("tensor<fp32, [1, 32, 2]> var_12 = slice_by_index(x = window, begin = tensor<int32, [3]>([0, 0, 1]), end = tensor<int32, [3]>([1, 32, 3]))")
        .output("audio_out")
        .output("var_7")
        .output("var_12");
    mimi.write(folder / ModelNames::PocketTTS::mimiDecoderFile);
}

constexpr const char* pocketOracle = R"(
w = inputs
frames = int(inputs['flow_runs'][0])
latents = []
for run in range(frames):
    p = 'flow_%d_in_' % run
    latent = inputs[p + 'latent_init'][0] + np.tanh(inputs[p + 'transformer_out'][0] @ w['flow'].T + w['flowBias'])
    outputs['flow_%d_out_latent_final' % run] = latent[None]
    latents.append(latent)
# The whole stream at once: the pack's two latents ahead, a conv of three taps over time.
x = np.concatenate([w['initial'][0], np.array(latents).T], 1)
h = np.tanh(sum(w['conv'][:, :, k] @ x[:, k:k + frames] for k in range(3)) + w['convBias'][:, None])
audio = 0.5 * np.tanh(h.T @ w['wave'].T + w['waveBias'] + 0.01 * (w['offset'][0] + np.arange(frames))[:, None])
outputs['audio'] = audio.reshape(-1)
)";

// The pack's initial decoder state, as its constants hold it: two latents and the offset 3.
void writePocketInitialState(const fs::path& constants, miltest::NamedWeights& weights) {
    // The same values go to the oracle through weights and to the pack as raw floats, so both
    // sides start from one state.
    const auto& initial = weights.add("initial", {1, 32, 2}, 1.0f);
    weights.arrays["offset"] = miltest::Array{.shape = {1}, .values = {3.0f}};
    // The file names repeat the decoder's input names, conv0_prev and attn0_offset, which ties
    // each file to the state it fills.
    const fs::path state = constants / "mimi_init_state";
    fs::create_directories(state);
    testsupport::writeFile(state / "conv0_prev.bin",
                           std::string(reinterpret_cast<const char*>(initial.values.data()), initial.values.size() * sizeof(float)));
    // This must equal the offset stored in weights above, or the expected phase differs from the
    // first frame on.
    const float offset = 3.0f;
    testsupport::writeFile(state / "attn0_offset.bin", std::string(reinterpret_cast<const char*>(&offset), sizeof offset));
}

TEST(PocketTtsBundleConformance, StreamedFramesEqualNumpysDecoderOverTheWholeLatentSequence) {
    // The backend has to be registered before the first Model::load, since the bundles are ML
    // Programs that it runs.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writePocketStages(folder / "program", weights);
    const fs::path pack = folder / "pack";
    writePocketInitialState(pack / "constants_bin", weights);

    // Just the flow stage is recorded. The Mimi decoder is loaded from the program folder below
    // and checked by its audio, which depends on each latent and on the state between frames.
    miltest::StageCheck check("conformance-pocket-tts", folder / "program",
                              {{"flow", ModelNames::PocketTTS::flowDecoderFusedFile}});
    const auto flow = platform::Model::load(check.record(folder / "recorded") / ModelNames::PocketTTS::flowDecoderFusedFile);
    const auto mimi = platform::Model::load(folder / "program" / ModelNames::PocketTTS::mimiDecoderFile);
    const auto keys = PocketTtsMimiKeys::discover(mimi);
    ASSERT_EQ(keys.audioOutput, "audio_out");
    ASSERT_EQ(keys.stateMapping.size(), 2u);
    // The state lives outside the loop and is passed to each runMimiDecoder call, which updates
    // it. Loading it again per frame would give each frame the initial latents as its past.
    auto state = PocketTtsSynthesizer::loadMimiInitialState(pack, keys);
    SeededRNG rng(17);
    std::vector<float> audio;
    constexpr std::size_t frames = 6;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        auto hidden = platform::MultiArray::make({1, 1, 1024}, platform::MultiArrayDataType::float32);
        // A seed per frame keeps the hidden states different, so frames that were swapped or
        // repeated would not match the oracle.
        platform::writeFloats(*hidden, miltest::randomValues(1024, std::uint32_t(40 + frame)));
        const auto latent = PocketTtsSynthesizer::flowDecode(*hidden, 0.7f, flow, rng);
        const auto samples = PocketTtsSynthesizer::runMimiDecoder(latent, state, mimi, keys);
        audio.insert(audio.end(), samples.begin(), samples.end());
    }
    // The oracle runs once per recorded prediction, so the count has to be right before the audio
    // can be compared sample by sample.
    ASSERT_EQ(check.predictions("flow"), frames);
    const auto expected = miltest::runPython(pocketOracle, check.recordedInputs(weights.arrays));
    check.expectOutputsNear(expected, 1e-4);
    miltest::expectSamplesNear(audio, expected.at("audio").values, 1e-4);
}

// Around the two bundles, the pack's scripted conditioner and flow step (which never end the
// speech); a loopback hub stands by so that nothing is fetched from outside.
class PocketTtsManagerBundleConformance : public testing::HubFixture {};

TEST_F(PocketTtsManagerBundleConformance, TheManagerSpeaksACachedPackThroughTheDecoderBundles) {
    platform::registerMilProgramBackend();
    const testing::SyntheticPocketPack synthetic;
    const fs::path program = folder / "program";
    // The pack is written where the downloader would place it under this root, so that the manager
    // can find it as already cached.
    const fs::path repository = PocketTtsResourceDownloader::repositoryDirectory(program, platform::FolderEnvironment::live());
    synthetic.write(repository, PocketTtsLanguage::english);
    const fs::path pack = repository / repoSubdirectory(PocketTtsLanguage::english);
    // The synthetic pack brings its own decoders under these names. They are removed with their
    // contents first, so that nothing of them is left inside the bundles written next.
    for (const auto file : {ModelNames::PocketTTS::flowDecoderFusedFile, ModelNames::PocketTTS::mimiDecoderFile}) fs::remove_all(pack / file);
    miltest::NamedWeights weights;
    writePocketStages(pack, weights);
    writePocketInitialState(pack / "constants_bin", weights);

    // The stage is named by its path relative to the root, because here the pack lies several
    // folders down and the manager is given the root.
    miltest::StageCheck check("conformance-pocket-tts-manager", program,
                              {{"flow", (pack / ModelNames::PocketTTS::flowDecoderFusedFile).lexically_relative(program)}});
    // The manager gets the recorded tree as its root, so its flow predictions are captured. The
    // geometry is the synthetic pack's and not the production one, since the caches have to fit
    // that pack's models.
    PocketTtsManager manager("alba", PocketTtsLanguage::english, check.record(folder / "recorded"), PocketTtsPrecision::fp16,
                             PocketTtsModelPlacement::gpu, PocketTtsComputeUnits{}, PocketTtsModelStore::Effects::live(),
                             testing::packGeometry(PocketTtsLanguage::english));
    manager.initialize();
    const auto spoken = manager.synthesizeDetailed("We walked home.", std::nullopt, 0.7f);
    // At least three frames are needed: the first two still have initial latents in their window,
    // and the third is the first to depend wholly on latents the manager fed back itself.
    ASSERT_GT(spoken.frameCount, 2);
    ASSERT_EQ(check.predictions("flow"), static_cast<std::size_t>(spoken.frameCount));
    // Each frame contributes 1920 samples, so the speech comes back with nothing trimmed or added,
    // which the comparison with the oracle's audio relies on.
    EXPECT_EQ(spoken.samples.size(), static_cast<std::size_t>(spoken.frameCount) * 1920);
    const auto expected = miltest::runPython(pocketOracle, check.recordedInputs(weights.arrays));
    check.expectOutputsNear(expected, 1e-4);
    miltest::expectSamplesNear(spoken.samples, expected.at("audio").values, 1e-4);
    EXPECT_TRUE(fileRequests().empty()) << "the cached pack was enough";
}

}  // namespace
}  // namespace sonavel
