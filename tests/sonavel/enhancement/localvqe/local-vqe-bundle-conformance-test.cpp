// Echo removal on an ML Program bundle: a model of the batch chunk ("mic" and "ref"
// [1, 4096], sixteen frames of 256) with two states: "in_context"/"out_context" [1, 16], a
// running mean of the frames' features that sets each frame's gain, and
// "in_delay"/"out_delay" [1, 256], the last processed frame, which gives the model its
// 256-sample latency. Each frame is the microphone times a sigmoid gain minus a learned
// share of the reference. Random weights, loaded by LocalVqeManager from its folder and run
// whole and streamed in pieces. numpy runs the same network call after call over the clip
// padded with zeros; the enhanced clip equals numpy's processed samples, sample by sample.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "sonavel/enhancement/localvqe/local-vqe-manager.hpp"
#include "sonavel/enhancement/localvqe/local-vqe-stream.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

void writeLocalVqeBundle(const std::filesystem::path& bundle, miltest::NamedWeights& w) {
    miltest::FamilyBundle net;
    net.program.input("tensor<fp32, [1, 4096]>", "mic")
        .input("tensor<fp32, [1, 4096]>", "ref")
        .input("tensor<fp32, [1, 16]>", "in_context")
        .input("tensor<fp32, [1, 256]>", "in_delay")
        .op("tensor<fp32, [1, 16, 256]> m = reshape(x = mic, shape = tensor<int32, [3]>([1, 16, 256]))")
        .op("tensor<fp32, [1, 16, 256]> r = reshape(x = ref, shape = tensor<int32, [3]>([1, 16, 256]))")
        .op("tensor<fp32, [1, 16, 512]> both = concat(values = (m, r), axis = int32(2), interleave = bool(false))")
        .op("tensor<fp32, [1, 16, 16]> f0 = linear(x = both, weight = " + net.weight(w.add("features", {16, 512}, 0.2f)) + ")")
        .op("tensor<fp32, [1, 16, 16]> f = tanh(x = f0)")
        .op("tensor<fp32, [1, 16]> mean = reduce_mean(x = f, axes = tensor<int32, [1]>([1]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 16]> kept = mul(x = in_context, y = fp32(0x1p-1))")
        .op("tensor<fp32, [1, 16]> fresh = mul(x = mean, y = fp32(0x1p-1))")
        .op("tensor<fp32, [1, 16]> out_context = add(x = kept, y = fresh)")
        .op("tensor<fp32, [1, 1, 16]> c = expand_dims(x = in_context, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [1, 16, 16]> g0 = add(x = f, y = c)")
        .op("tensor<fp32, [1, 16, 1]> g1 = linear(x = g0, weight = " + net.weight(w.add("gain", {1, 16}, 1.0f)) + ", bias = " +
            net.weight(w.add("gainBias", {1}, 0.5f)) + ")")
        .op("tensor<fp32, [1, 16, 1]> g = sigmoid(x = g1)")
        .op("tensor<fp32, [1, 16, 256]> kept_mic = mul(x = m, y = g)")
        .op("tensor<fp32, [1, 16, 256]> echo = mul(x = r, y = " + net.weight(w.add("echo", {1, 1, 256}, 0.3f)) + ")")
        .op("tensor<fp32, [1, 16, 256]> processed = sub(x = kept_mic, y = echo)")
        .op("tensor<fp32, [1, 4096]> flat = reshape(x = processed, shape = tensor<int32, [2]>([1, 4096]))")
        .op("tensor<fp32, [1, 3840]> early = slice_by_index(x = flat, begin = tensor<int32, [2]>([0, 0]), end = tensor<int32, [2]>([1, 3840]))")
        .op("tensor<fp32, [1, 256]> out_delay = slice_by_index(x = flat, begin = tensor<int32, [2]>([0, 3840]), end = tensor<int32, [2]>([1, 4096]))")
        .op("tensor<fp32, [1, 4096]> enhanced = concat(values = (in_delay, early), axis = int32(1), interleave = bool(false))")
        .output("enhanced")
        .output("out_context")
        .output("out_delay");
    net.write(bundle);
}

constexpr const char* localVqeOracle = R"(
w = inputs
mic, ref = inputs['mic'][0].astype(np.float64), inputs['ref'][0].astype(np.float64)
calls = -(-(mic.size + 256) // 4096)
pm, pr = np.zeros(calls * 4096), np.zeros(calls * 4096)
pm[:mic.size], pr[:ref.size] = mic, ref
context = np.zeros(16)
processed = []
for c in range(calls):
    m, r = pm[c * 4096:(c + 1) * 4096].reshape(16, 256), pr[c * 4096:(c + 1) * 4096].reshape(16, 256)
    f = np.tanh(np.concatenate([m, r], 1) @ w['features'].T)
    g = 1 / (1 + np.exp(-((f + context) @ w['gain'].T + w['gainBias'])))
    processed.append((m * g - r * w['echo'][0]).ravel())
    context = 0.5 * context + 0.5 * f.mean(0)
outputs['enhanced'] = np.concatenate(processed)[:mic.size]
)";

TEST(LocalVqeBundleConformance, EnhancedAudioEqualsNumpyWholeAndStreamed) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    const LocalVqeConfig config;
    writeLocalVqeBundle(folder / ModelNames::LocalVQE::modelFile(config.variant, config.chunk), weights);
    // Two seconds and a bit: a voice-like tone on the microphone over an echo of the reference.
    const std::size_t length = 16000 * 2 + 777;
    const auto reference = miltest::randomValues(length, 61, -0.4f, 0.4f);
    std::vector<float> mic(length);
    for (std::size_t i = 0; i < length; ++i) mic[i] = float(0.3 * std::sin(2 * M_PI * 220 * double(i) / 16000)) + 0.5f * reference[i];
    const LocalVqeManager manager(config, folder.path());
    const auto enhanced = manager.process(mic, reference);

    auto inputs = weights.arrays;
    inputs["mic"] = {.shape = {1, std::int64_t(length)}, .values = mic};
    inputs["ref"] = {.shape = {1, std::int64_t(length)}, .values = reference};
    const auto expected = miltest::runPython(localVqeOracle, inputs).at("enhanced").values;
    ASSERT_EQ(enhanced.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_NEAR(enhanced[i], expected[i], 1e-4) << i;

    // In uneven pieces through one stream: the same samples.
    std::mt19937 random(158);
    const auto stream = manager.makeStream();
    std::vector<float> streamed;
    for (std::size_t at = 0; at < length;) {
        const std::size_t count = std::min<std::size_t>(1 + random() % 3000, length - at);
        const auto out = stream->enhance(std::span(mic).subspan(at, count), std::span(reference).subspan(at, count));
        streamed.insert(streamed.end(), out.begin(), out.end());
        at += count;
    }
    const auto tail = stream->flush();
    streamed.insert(streamed.end(), tail.begin(), tail.end());
    EXPECT_EQ(streamed, enhanced);
}

}  // namespace
}  // namespace sonavel
