// The CAM++ embedder on ML Program bundles: a tiny filter-bank preprocessor and a
// TDNN-style network (dilated conv, batch norm, squeeze-excitation, mean and deviation
// pooling, a linear layer to 192) with the pair's real feature names, written with random
// weights, loaded through CampPlusModels and run by CampPlusEmbedder against numpy running
// the same network on the same audio; then the same network as registered C++ functions
// on the built-in backend, whose embedding agrees with this backend's.

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/speaker/campplus-embedder.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// The network text below spells out 80, 16, 128 (twice the channels) and 192 as literals, and only
// the channel count is inserted from here. Changing one of these constants means changing that
// text as well.
constexpr int campBins = 80, campChannels = 64, campSqueeze = 16, campEmbedding = 192;

// One set of random weights shared by the bundles, the numpy script and the C++ functions. The
// names are also the keys the numpy script looks up, so renaming one breaks the script.
struct CampWeights {
    miltest::NamedWeights named;
    CampWeights() {
        named.add("filters", {campBins, 1, 400}, 0.002f);
        named.add("conv", {campChannels, campBins, 3}, 0.06f);
        named.add("convBias", {campChannels}, 0.1f);
        named.add("mean", {campChannels}, 0.3f);
        auto& variance = named.add("variance", {campChannels}, 0.5f);
        // Batch norm divides by the square root of the variance, so random values around zero are
        // lifted to around one.
        for (auto& v : variance.values) v += 1.0f;
        named.add("gamma", {campChannels}, 1.0f);
        named.add("beta", {campChannels}, 0.2f);
        named.add("squeeze", {campSqueeze, campChannels}, 0.25f);
        named.add("excite", {campChannels, campSqueeze}, 0.5f);
        named.add("out", {campEmbedding, 2 * campChannels}, 0.1f);
        named.add("outBias", {campEmbedding}, 0.1f);
    }
    // A name that was never added throws here instead of yielding an empty array.
    const miltest::Array& operator[](const std::string& name) const { return named.arrays.at(name); }
};

// Writes the preprocessor and the network under the file names CampPlusModels looks for. The
// output of the first, [1, frames, 80], has the shape the second takes as input.
void writeCampBundles(const std::filesystem::path& folder, const CampWeights& w) {
    const std::string c = std::to_string(campChannels);
    miltest::FamilyBundle pre;
    // Each filter is 400 samples wide and moves on by 160 without padding, so n samples give (n -
    // 400) / 160 + 1 frames, rounded down. The feature is log(f * f + 1), which is 0 for silence
    // and never negative, and the transpose puts frames before bins.
    pre.program.input("tensor<fp32, [1, ?]>", "waveform")
        .op("tensor<fp32, [1, 1, ?]> a = expand_dims(x = waveform, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [1, 80, ?]> f = conv(x = a, weight = " + pre.weight(w["filters"]) +
            ", strides = tensor<int32, [1]>([160]), pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .op("tensor<fp32, [1, 80, ?]> f2 = square(x = f)")
        .op("tensor<fp32, [1, 80, ?]> f3 = add(x = f2, y = fp32(1))")
        .op("tensor<fp32, [1, 80, ?]> l = log(x = f3)")
        .op("tensor<fp32, [1, ?, 80]> features = transpose(x = l, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("features");
    // At most 480000 samples, 30 seconds at 16000 a second. That makes 2998 frames, just inside
    // the 3000 the network accepts.
    pre.write(folder / std::string(ModelNames::CampPlus::preprocessorFile), {{"waveform", miltest::rangedLast({1}, 480000)}});

    miltest::FamilyBundle net;
    // The convolution has width 3 and dilation 2, so it spans 5 frames, and padding by 2 on each
    // side keeps the frame count. The time mean of its output goes through the two
    // squeeze-excitation layers to give one gate between 0 and 1 per channel, which scales that
    // channel in all frames. Mean and deviation over time then turn any number of frames into 128
    // values for the last layer. The 1e-05 keeps the root away from zero for a constant channel.
    net.program.input("tensor<fp32, [1, ?, 80]>", "feats")
        .op("tensor<fp32, [1, 80, ?]> x = transpose(x = feats, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, " + c + ", ?]> h = conv(x = x, weight = " + net.weight(w["conv"]) + ", bias = " + net.weight(w["convBias"]) +
            ", strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), pad = tensor<int32, [2]>([2, 2]), dilations = tensor<int32, [1]>([2]), "
            "groups = int32(1))")
        .op("tensor<fp32, [1, " + c + ", ?]> n = batch_norm(x = h, mean = " + net.weight(w["mean"]) + ", variance = " + net.weight(w["variance"]) +
            ", gamma = " + net.weight(w["gamma"]) + ", beta = " + net.weight(w["beta"]) + ", epsilon = fp32(1e-05))")
        .op("tensor<fp32, [1, " + c + ", ?]> r = relu(x = n)")
        .op("tensor<fp32, [1, " + c + "]> s = reduce_mean(x = r, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 16]> q = linear(x = s, weight = " + net.weight(w["squeeze"]) + ")")
        .op("tensor<fp32, [1, 16]> qr = relu(x = q)")
        .op("tensor<fp32, [1, " + c + "]> e = linear(x = qr, weight = " + net.weight(w["excite"]) + ")")
        .op("tensor<fp32, [1, " + c + "]> g = sigmoid(x = e)")
        .op("tensor<fp32, [1, " + c + ", 1]> g3 = expand_dims(x = g, axes = tensor<int32, [1]>([2]))")
        .op("tensor<fp32, [1, " + c + ", ?]> y = mul(x = r, y = g3)")
        .op("tensor<fp32, [1, " + c + ", 1]> mu = reduce_mean(x = y, axes = tensor<int32, [1]>([2]), keep_dims = bool(true))")
        .op("tensor<fp32, [1, " + c + ", ?]> d = sub(x = y, y = mu)")
        .op("tensor<fp32, [1, " + c + ", ?]> d2 = square(x = d)")
        .op("tensor<fp32, [1, " + c + ", 1]> v = reduce_mean(x = d2, axes = tensor<int32, [1]>([2]), keep_dims = bool(true))")
        .op("tensor<fp32, [1, " + c + ", 1]> ve = add(x = v, y = fp32(1e-05))")
        .op("tensor<fp32, [1, " + c + ", 1]> sd = sqrt(x = ve)")
        .op("tensor<fp32, [1, 128, 1]> stats = concat(values = (mu, sd), axis = int32(1), interleave = bool(false))")
        .op("tensor<fp32, [1, 128]> flat = squeeze(x = stats, axes = tensor<int32, [1]>([2]))")
        .op("tensor<fp32, [1, 192]> embedding = linear(x = flat, weight = " + net.weight(w["out"]) + ", bias = " + net.weight(w["outBias"]) + ")")
        .output("embedding");
    net.write(folder / std::string(ModelNames::CampPlus::modelFile), {{"feats", platform::MultiArrayConstraint::ranged({{.lowerBound = 1, .upperBound = 1}, {.lowerBound = 1, .upperBound = 3000}, {.lowerBound = 80, .upperBound = 80}})}});
}

// Speech-like audio: two tones under a noise envelope.
std::vector<float> campAudio() {
    // Two seconds, which give (32000 - 400) / 160 + 1 = 198 frames after rounding down.
    std::vector<float> audio(16000 * 2);
    const auto noise = miltest::randomValues(audio.size(), 3);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = double(i) / 16000;
        // The 220 Hz tone swells between 0.2 and 1.0 of its strength three times a second, while
        // the 1700 Hz tone stays steady. The swelling makes the features change over time, so the
        // deviation half of the pooling is really exercised.
        audio[i] = float(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t)) + 0.2 * std::sin(2 * M_PI * 1700 * t) + 0.05 * noise[i]);
    }
    return audio;
}

// Reference in numpy, with the audio in double precision. Three of its steps are in neither
// bundle: scaling the samples by 32768, taking each bin's mean over time off the features, and
// dividing the result by its length. The embedder itself has to do these for the test to pass. In
// the padded array index 0 stands for frame -2, so t + 2 * k reads frames t - 2, t and t + 2.
constexpr const char* campOracle = R"(
w = inputs
x = inputs['audio'][0].astype(np.float64) * 32768
frames = (x.size - 400) // 160 + 1
windows = np.stack([x[f * 160:f * 160 + 400] for f in range(frames)], 1)
feats = np.log1p((w['filters'][:, 0, :] @ windows) ** 2)
feats = feats - feats.mean(1, keepdims=True)
p = np.pad(feats, ((0, 0), (2, 2)))
h = np.stack([sum(w['conv'][:, :, k] @ p[:, t + 2 * k] for k in range(3)) for t in range(frames)], 1) + w['convBias'][:, None]
n = (h - w['mean'][:, None]) / np.sqrt(w['variance'][:, None] + 1e-5) * w['gamma'][:, None] + w['beta'][:, None]
r = np.maximum(n, 0)
g = 1 / (1 + np.exp(-(w['excite'] @ np.maximum(w['squeeze'] @ r.mean(1), 0))))
y = r * g[:, None]
stats = np.concatenate([y.mean(1), np.sqrt(y.var(1) + 1e-5)])
e = w['out'] @ stats + w['outBias']
outputs['embedding'] = e / np.linalg.norm(e)
)";

// The same pair in plain C++, for the built-in backend.
std::vector<float> campFeatures(const std::vector<float>& x, const CampWeights& w, std::size_t& frames) {
    // Same count as the unpadded convolution, by integer division. The input must hold at least
    // 400 samples, since the subtraction is unsigned.
    frames = (x.size() - 400) / 160 + 1;
    std::vector<float> features(frames * campBins);
    for (std::size_t t = 0; t < frames; ++t) {
        for (int b = 0; b < campBins; ++b) {
            double sum = 0;
            // The filter array has shape [80, 1, 400] stored flat, so bin b starts at b * 400.
            // Summing in double keeps rounding well below the tolerance of the test.
            for (int k = 0; k < 400; ++k) sum += double(w["filters"].values[std::size_t(b * 400 + k)]) * x[t * 160 + std::size_t(k)];
            // Stored frame by frame, the layout the preprocessor bundle reaches with its final
            // transpose.
            features[t * campBins + std::size_t(b)] = float(std::log1p(sum * sum));
        }
    }
    return features;
}

// Runs the network on features laid out frame by frame and returns the embedding before it is
// scaled to unit length. The inner values stay in double and are laid out channel by channel.
std::vector<float> campNetwork(const std::vector<float>& feats, std::size_t frames, const CampWeights& w) {
    auto at = [&](const char* name, std::size_t i) { return double(w[name].values[i]); };
    std::vector<double> r(std::size_t(campChannels) * frames);
    for (int c = 0; c < campChannels; ++c) {
        for (std::size_t t = 0; t < frames; ++t) {
            double sum = at("convBias", std::size_t(c));
            for (int k = 0; k < 3; ++k) {
                // Signed on purpose, as the first frames look back before the start: for t = 0 the
                // three taps fall on -2, 0 and 2.
                const auto source = std::int64_t(t) + 2 * k - 2;
                // Skipping a tap outside the audio equals padding with zeros.
                if (source < 0 || source >= std::int64_t(frames)) continue;
                // Weights have shape [64, 80, 3], so the tap index runs fastest, then the bin,
                // then the channel.
                for (int b = 0; b < campBins; ++b) sum += at("conv", std::size_t((c * campBins + b) * 3 + k)) * feats[std::size_t(source) * campBins + std::size_t(b)];
            }
            const auto ci = std::size_t(c);
            // Batch norm with stored statistics and the same 1e-5 as the bundle; a different
            // epsilon would shift the results apart.
            const double n = (sum - at("mean", ci)) / std::sqrt(at("variance", ci) + 1e-5) * at("gamma", ci) + at("beta", ci);
            r[ci * frames + t] = std::max(n, 0.0);
        }
    }
    // These start at zero, which the sums below rely on.
    std::vector<double> mean(campChannels), squeezed(campSqueeze), stats(2 * campChannels);
    for (std::size_t c = 0; c < std::size_t(campChannels); ++c) {
        for (std::size_t t = 0; t < frames; ++t) mean[c] += r[c * frames + t] / double(frames);
    }
    for (std::size_t j = 0; j < std::size_t(campSqueeze); ++j) {
        for (std::size_t c = 0; c < std::size_t(campChannels); ++c) squeezed[j] += at("squeeze", j * campChannels + c) * mean[c];
        // Cut at zero only after the whole sum is in, as the relu follows the linear layer.
        squeezed[j] = std::max(squeezed[j], 0.0);
    }
    for (std::size_t c = 0; c < std::size_t(campChannels); ++c) {
        double e = 0;
        for (std::size_t j = 0; j < std::size_t(campSqueeze); ++j) e += at("excite", c * campSqueeze + j) * squeezed[j];
        const double gate = 1 / (1 + std::exp(-e));
        double m = 0, v = 0;
        for (std::size_t t = 0; t < frames; ++t) m += r[c * frames + t] * gate / double(frames);
        // A second pass, because the deviation needs the finished mean. Dividing by the frame
        // count and not by one less matches numpy's var and the reduce_mean in the bundle.
        for (std::size_t t = 0; t < frames; ++t) v += std::pow(r[c * frames + t] * gate - m, 2) / double(frames);
        stats[c] = m;
        // Means fill the first 64 places and deviations the next 64, the order in which the bundle
        // joins them. Swapping them would pair the last layer's weights with the wrong values.
        stats[c + campChannels] = std::sqrt(v + 1e-5);
    }
    std::vector<float> embedding(campEmbedding);
    for (std::size_t o = 0; o < std::size_t(campEmbedding); ++o) {
        double sum = at("outBias", o);
        for (std::size_t k = 0; k < stats.size(); ++k) sum += at("out", o * stats.size() + k) * stats[k];
        embedding[o] = float(sum);
    }
    return embedding;
}

// Embeds the same audio three ways: through the written ML Program bundles, in numpy, and through
// built-in models that call the C++ functions above. The first result is compared with each of the
// others.
TEST(CampPlusBundleConformance, EmbeddingEqualsNumpyAndTheBuiltInBackend) {
    // The backend has to be registered before the bundles are loaded.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const CampWeights weights;
    writeCampBundles(folder / "program", weights);
    const auto audio = campAudio();
    CampPlusEmbedder embedder(CampPlusModels::load(folder / "program"));
    const auto embedding = embedder.embed(audio);

    // A copy, so that the audio can join the weights under its own key while the weights stay as
    // they are for the built-in models.
    auto inputs = weights.named.arrays;
    inputs["audio"] = {.shape = {1, static_cast<std::int64_t>(audio.size())}, .values = audio};
    const auto expected = miltest::runPython(campOracle, inputs).at("embedding");
    // Must hold before the loop, which indexes both arrays by the same count.
    ASSERT_EQ(embedding.size(), expected.values.size());
    // The tolerance allows for the bundle working in 32-bit floats where the script uses double.
    for (std::size_t i = 0; i < embedding.size(); ++i) EXPECT_NEAR(embedding[i], expected.values[i], 1e-4) << i;

    // The same network as registered functions: the two backends are interchangeable.
    platform::BuiltInModel preprocessor, network;
    // The weights are captured by reference and not copied, so these functions may run only while
    // the test's weights are alive.
    preprocessor.functions["main"].run = [&weights](const platform::FeatureProvider& in, platform::ModelState*) {
        std::size_t frames = 0;
        const auto features = campFeatures(platform::readFloats(*in.requiredFeature("waveform")), weights, frames);
        // Feature names and shapes must equal those of the bundle, because the same embedder reads
        // them.
        auto array = platform::MultiArray::make({1, frames, std::size_t(campBins)}, platform::MultiArrayDataType::float32);
        platform::writeFloats(*array, features);
        return platform::BuiltInModel::Outputs{{"features", array}};
    };
    network.functions["main"].run = [&weights](const platform::FeatureProvider& in, platform::ModelState*) {
        const auto feats = in.requiredFeature("feats");
        auto array = platform::MultiArray::make({1, std::size_t(campEmbedding)}, platform::MultiArrayDataType::float32);
        // The frame count comes from the shape [1, frames, 80] of the input, since the flat values
        // alone do not carry it.
        platform::writeFloats(*array, campNetwork(platform::readFloats(*feats), feats->shape()[1], weights));
        return platform::BuiltInModel::Outputs{{"embedding", array}};
    };
    platform::registerBuiltInModel("conformance-campplus-preprocessor", std::move(preprocessor));
    platform::registerBuiltInModel("conformance-campplus", std::move(network));
    // The bundle on disk refers to a registered model by name, so the names here must match those
    // registered above. The file names are the usual ones, which lets the same load call open
    // either folder.
    platform::writeBuiltInModelBundle(folder / "built-in" / std::string(ModelNames::CampPlus::preprocessorFile), "conformance-campplus-preprocessor");
    platform::writeBuiltInModelBundle(folder / "built-in" / std::string(ModelNames::CampPlus::modelFile), "conformance-campplus");
    CampPlusEmbedder builtIn(CampPlusModels::load(folder / "built-in"));
    const auto reference = builtIn.embed(audio);
    // Unregistered once the embedding is done and before the assertions. A failing ASSERT leaves
    // the test at once, and the registry would then keep functions that refer to destroyed
    // weights.
    platform::unregisterBuiltInModel("conformance-campplus-preprocessor");
    platform::unregisterBuiltInModel("conformance-campplus");
    ASSERT_EQ(reference.size(), embedding.size());
    for (std::size_t i = 0; i < embedding.size(); ++i) EXPECT_NEAR(embedding[i], reference[i], 1e-4) << i;
}

}  // namespace
}  // namespace sonavel
