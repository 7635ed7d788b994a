// The word-spotting CTC pair on ML Program bundles: a tiny mel-spectrogram model (a learned
// filterbank over the fixed 15 s window) and an encoder with its CTC head (conv by 8,
// layer_norm, linear, tanh, the head) with the real feature names and shapes, random
// weights from fixed seeds, loaded through CtcModels and run by CtcKeywordSpotter, whose
// log-probabilities (one window, and two stitched windows) and greedy transcript are
// compared with numpy running the same network, trim and stitch. The head's blank wins
// only where the encoder is silent. Then an encoder using an op the backend lacks.

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model-error.hpp"
#include "sonavel/asr/parakeet/ctc/ctc-decoding.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-keyword-spotter.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

constexpr int ctcMelBins = 80, ctcHidden = 256, ctcBlank = 1024;

// MelSpectrogram: `audio` [1, 240000], `audio_length` -> `melspectrogram_features` [1, 80, 1501]
// (320 taps every 160 samples, log(1 + x²)) and `mel_length`.
void writeCtcMelModel(const std::filesystem::path& folder, miltest::NamedWeights& weights) {
    miltest::FamilyBundle mel;
    mel.program.input("tensor<fp32, [1, 240000]>", "audio").input("tensor<int32, [1]>", "audio_length");
    mel.program.op("tensor<fp32, [1, 1, 240000]> a = expand_dims(x = audio, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [1, 80, 1501]> f = conv(x = a, weight = " + mel.weight(weights.add("filters", {ctcMelBins, 1, 320}, 0.1f)) +
            ", strides = tensor<int32, [1]>([160]), pad_type = string(\"custom\"), pad = tensor<int32, [2]>([160, 160]), dilations = tensor<int32, [1]>([1]), "
            "groups = int32(1))")
        .op("tensor<fp32, [1, 80, 1501]> f2 = square(x = f)")
        .op("tensor<fp32, [1, 80, 1501]> f3 = add(x = f2, y = fp32(1))")
        .op("tensor<fp32, [1, 80, 1501]> melspectrogram_features = log(x = f3, epsilon = fp32(0))")
        .op("tensor<int32, [1]> frames = floor_div(x = audio_length, y = int32(160))")
        .op("tensor<int32, [1]> mel_length = add(x = frames, y = int32(1))")
        .output("melspectrogram_features")
        .output("mel_length");
    mel.write(folder / std::string(ModelNames::CTC::melSpectrogramPath));
}

// AudioEncoder: `melspectrogram_features`, `mel_length` -> `ctc_head_raw_output` [1, 188, 1025].
// The blank's head row is zero with bias 1, so it wins on silence.
void writeCtcEncoder(const std::filesystem::path& folder, miltest::NamedWeights& weights) {
    auto& head = weights.add("head", {ctcBlank + 1, ctcHidden}, 0.2f);
    auto& headBias = weights.add("headBias", {ctcBlank + 1}, 0.05f);
    for (int k = 0; k < ctcHidden; ++k) head.values[static_cast<std::size_t>(ctcBlank * ctcHidden + k)] = 0;
    headBias.values[ctcBlank] = 1.0f;
    miltest::FamilyBundle encoder;
    encoder.program.input("tensor<fp32, [1, 80, 1501]>", "melspectrogram_features").input("tensor<int32, [1]>", "mel_length");
    encoder.program
        .op("tensor<fp32, [1, 256, 188]> c = conv(x = melspectrogram_features, weight = " + encoder.weight(weights.add("subsample", {ctcHidden, ctcMelBins, 8}, 0.1f)) +
            ", strides = tensor<int32, [1]>([8]), pad_type = string(\"custom\"), pad = tensor<int32, [2]>([0, 7]), dilations = tensor<int32, [1]>([1]), "
            "groups = int32(1))")
        .op("tensor<fp32, [1, 188, 256]> ct = transpose(x = c, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 188, 256]> n = layer_norm(x = ct, axes = tensor<int32, [1]>([-1]), gamma = " + encoder.weight(weights.add("gamma", {ctcHidden}, 1.0f)) +
            ", epsilon = fp32(1e-05))")
        .op("tensor<fp32, [1, 188, 256]> l = linear(x = n, weight = " + encoder.weight(weights.add("projection", {ctcHidden, ctcHidden}, 0.1f)) + ")")
        .op("tensor<fp32, [1, 188, 256]> e = tanh(x = l)")
        .op("tensor<fp32, [1, 188, 1025]> logits = linear(x = e, weight = " + encoder.weight(head) + ", bias = " + encoder.weight(headBias) + ")")
        .op("tensor<fp32, [1, 188, 1025]> ctc_head_raw_output = identity(x = logits)")
        .output("ctc_head_raw_output");
    encoder.write(folder / std::string(ModelNames::CTC::audioEncoderPath));
}

void writeCtcVocabulary(const std::filesystem::path& folder) {
    std::ofstream out(folder / std::string(ModelNames::CTC::vocabularyPath));
    out << "{";
    for (int id = 0; id < ctcBlank; ++id) out << (id ? ", " : "") << "\"" << id << "\": \"\\u2581t" << id << "\"";
    out << "}";
}

// The same pair in numpy over the spotter's windows (15 s, 2 s apart), each trimmed to the
// frames its audio covers, overlapping rows averaged in probability.
constexpr const char* ctcOracle = R"(
w = inputs
audio = inputs['audio'][0].astype(np.float64)
W, O = 240000, 32000
def window(chunk):
    x = np.zeros(W); x[:chunk.size] = chunk
    padded = np.concatenate([np.zeros(160), x, np.zeros(160)])
    frames = W // 160 + 1
    win = padded[np.arange(frames)[:, None] * 160 + np.arange(320)[None, :]]
    mel = np.log1p((win @ w['filters'][:, 0, :].astype(np.float64).T) ** 2).T
    melp = np.concatenate([mel, np.zeros((mel.shape[0], 7))], 1)
    steps = (frames + 7) // 8
    blocks = melp[:, :steps * 8].reshape(mel.shape[0], steps, 8).transpose(1, 0, 2)
    c = np.einsum('hck,tck->th', w['subsample'].astype(np.float64), blocks)
    n = (c - c.mean(-1, keepdims=True)) / np.sqrt(c.var(-1, keepdims=True) + 1e-5) * w['gamma']
    e = np.tanh(n @ w['projection'].astype(np.float64).T)
    logits = e @ w['head'].astype(np.float64).T + w['headBias']
    logp = logits - logits.max(-1, keepdims=True)
    logp -= np.log(np.exp(logp).sum(-1, keepdims=True))
    keep = steps if chunk.size >= W else min(max(int(np.ceil(chunk.size / (W / steps))), 1), steps)
    return logp[:keep], chunk.size / keep / 16000
if audio.size <= W:
    rows, duration = window(audio)
else:
    parts, start = [], 0
    while True:
        parts.append(window(audio[start:min(audio.size, start + W)]))
        if start + W >= audio.size: break
        start += W - O
    duration = parts[0][1]
    overlap = int(O / 16000 / duration)
    rows = parts[0][0]
    for part, _ in parts[1:]:
        shared = min(len(part), len(rows), overlap)
        rows = np.concatenate([rows[:len(rows) - shared], np.logaddexp(rows[len(rows) - shared:], part[:shared]) - np.log(2), part[shared:]])
top = np.sort(rows, -1)[:, -2:]
best = rows.argmax(-1)
tokens = [int(k) for i, k in enumerate(best) if k != 1024 and (i == 0 or best[i - 1] != k)]
outputs['logprobs'] = rows
outputs['duration'] = np.array([duration])
outputs['tokens'] = np.array(tokens, dtype=np.float32)
outputs['gap'] = np.array([(top[:, 1] - top[:, 0]).min()])
)";

// Tone-and-noise bursts every 1.2 s with silence between them.
std::vector<float> ctcBursts(double seconds) {
    std::vector<float> audio(static_cast<std::size_t>(16000 * seconds), 0.0f);
    const auto noise = miltest::randomValues(audio.size(), 11);
    for (int burst = 0;; ++burst) {
        const std::size_t begin = 3200 + static_cast<std::size_t>(burst) * 19200, length = 9600;
        if (begin + length > audio.size()) break;
        for (std::size_t i = 0; i < length; ++i) {
            const double t = double(i) / 16000, envelope = std::sin(M_PI * double(i) / double(length));
            audio[begin + i] = float(envelope * (0.4 * std::sin(2 * M_PI * (150 + 70 * (burst % 5)) * t) +
                                                 0.2 * std::sin(2 * M_PI * 1100 * t * (1 + burst % 3)) + 0.15 * noise[begin + i]));
        }
    }
    return audio;
}

class CtcBundleConformance : public ::testing::Test {
protected:
    void SetUp() override {
        platform::registerMilProgramBackend();
        writeCtcMelModel(folder.path(), weights);
        writeCtcEncoder(folder.path(), weights);
        writeCtcVocabulary(folder.path());
    }

    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
};

TEST_F(CtcBundleConformance, LogProbabilitiesAndTranscriptEqualTheNumpyNetwork) {
    CtcKeywordSpotter spotter(CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m), ctcBlank);
    // One window trimmed to the audio it holds; two stitched windows.
    for (const double seconds : {4.0, 20.0}) {
        SCOPED_TRACE(seconds);
        const auto audio = ctcBursts(seconds);
        const auto result = spotter.spotKeywordsWithLogProbs(audio, CustomVocabularyContext{});

        auto inputs = weights.arrays;
        inputs["audio"] = {.shape = {1, static_cast<std::int64_t>(audio.size())}, .values = audio};
        const auto expected = miltest::runPython(ctcOracle, inputs);
        ASSERT_GT(expected.at("gap").values[0], 1e-3f) << "two top log-probabilities nearly tie: choose other seeds";

        const auto& reference = expected.at("logprobs");
        ASSERT_EQ(result.logProbs.size(), static_cast<std::size_t>(reference.shape[0]));
        EXPECT_EQ(result.totalFrames, reference.shape[0]);
        EXPECT_NEAR(result.frameDuration, expected.at("duration").values[0], 1e-7);
        float worst = 0;
        for (std::size_t t = 0; t < result.logProbs.size(); ++t) {
            ASSERT_EQ(result.logProbs[t].size(), static_cast<std::size_t>(ctcBlank + 1));
            for (std::size_t v = 0; v < result.logProbs[t].size(); ++v)
                worst = std::max(worst, std::fabs(result.logProbs[t][v] - reference.values[t * (ctcBlank + 1) + v]));
        }
        EXPECT_LT(worst, 1e-4f);

        std::vector<int> tokens;
        for (const float id : expected.at("tokens").values) tokens.push_back(static_cast<int>(id));
        ASSERT_GE(tokens.size(), 3u) << "the network decodes too few tokens to show anything";
        const auto& vocabulary = spotter.models().vocabulary;
        EXPECT_EQ(ctcGreedyDecode(result.logProbs, vocabulary, ctcBlank), decodeCtcTokenIds(tokens, vocabulary));
    }
}

// The backend names the op; the direct loader, which retries a failed bundle as a package,
// reports the bundle as one no backend runs, and leaves it in place.
TEST_F(CtcBundleConformance, AnEncoderWithAnOpTheBackendLacksIsRefusedAndKept) {
    const auto encoder = folder / std::string(ModelNames::CTC::audioEncoderPath);
    miltest::replaceOpWithLacking(encoder, "identity");
    miltest::expectRefusedAndKept([&] { platform::Model::load(encoder); }, encoder);
    try {
        CtcModels::loadDirect(folder.path(), CtcModelVariant::ctc110m);
        ADD_FAILURE() << "no error";
    } catch (const platform::ModelError& error) {
        EXPECT_EQ(error.errorCase(), platform::ModelError::Case::unsupportedBundle);
        EXPECT_NE(std::string(error.what()).find(encoder.string()), std::string::npos) << error.what();
    }
    EXPECT_TRUE(std::filesystem::exists(encoder / "model.mil")) << "an unsupported bundle is kept";
}

}  // namespace
}  // namespace sonavel
