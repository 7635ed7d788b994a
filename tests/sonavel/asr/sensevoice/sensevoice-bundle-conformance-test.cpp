// SenseVoice on ML Program bundles: the preprocessor ("waveform" [1, 1...] to "features"
// [1, T, 560]: a learned filter bank every 960 samples, log(1 + x²)) and the encoder with
// its CTC head ("speech" [1, B, 560] for the enumerated B, "speech_lengths", "language" and
// "textnorm" to "ctc_logits" [1, B + 4, V]: four prompt rows gathered from the language and
// text-normalisation ids ahead of the frames, linear + tanh, linear, blank winning on
// silence), random weights, a vocabulary with the model's tags, loaded by
// SenseVoiceModels::load and run by SenseVoiceManager. numpy runs both networks on the
// same audio; the expected transcription is the same manager over models answering numpy's
// features and logits.

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-replay.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/sensevoice/sensevoice-manager.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// The program text below spells 560 and 32 out in its tensor types, so a change here has to be
// made there as well.
constexpr int voiceDim = 560, voiceHidden = 32;
// A piece's position is its token id, and the blank has to stay at 0 because its weights and bias
// are set by that index below. Pieces that begin with U+2581 start a new word.
const std::vector<std::string> voicePieces = {
    "<blank>", "<|zh|>",    "<|en|>",      "<|yue|>",     "<|ja|>",  "<|ko|>", "<|nospeech|>", "<|HAPPY|>", "<|SAD|>", "<|NEUTRAL|>", "<|Speech|>",
    "<|BGM|>", "<|withitn|>", "\u2581so",  "\u2581the",  "und",      "er",     "\u2581go",      "ne",        "\u2581a",  "\u2581big",   "ish",
    "\u2581ok", "ay",       "\u2581we",    "ll",          "\u2581no", "w",      "\u2581it",      "s",         "\u2581up", "on"};

// Writes the two model bundles and the vocabulary file into the folder, and leaves the weights in
// w under the names that the numpy script looks up. Renaming a weight here breaks the script.
void writeSenseVoiceBundles(const std::filesystem::path& folder, miltest::NamedWeights& w) {
    const auto vocabulary = std::int64_t(voicePieces.size());
    miltest::FamilyBundle pre;
    // The filters are drawn small because the samples reach them multiplied by 32768.
    miltest::addFilterBankFrontEnd(pre, w.add("filters", {voiceDim, 1, 400}, 1e-5f), 960);
    pre.write(folder / std::string(ModelNames::SenseVoice::preprocessorFile), {{"waveform", miltest::rangedLast({1}, 480000)}});

    // The blank's logit is its bias alone, which wins where the frames are silent.
    auto& out = w.add("out", {vocabulary, voiceHidden}, 1.0f);
    // Weights are stored row by row with one row per token, so the first voiceHidden values are
    // the blank's row.
    for (int j = 0; j < voiceHidden; ++j) out.values[std::size_t(j)] = 0;
    auto& outBias = w.add("outBias", {vocabulary}, 0.1f);
    // A silent frame has features log(1 + 0) = 0, so tanh gives 0 and the logits equal the biases.
    // The blank's 2 then stands above the others, which were drawn at a scale of 0.1.
    outBias.values[0] = 2.0f;
    miltest::FamilyBundle encoder;
    // The prompt indices are the language id, 1, 2 and the text-normalisation id, so language 0
    // with textnorm 15 gathers rows 0, 1, 2 and 15. The table has 16 rows, which makes 15 the
    // highest id that can be asked for. Joining on axis 1 puts these rows ahead of the speech,
    // hence B + 4 rows of logits.
    encoder.program.input("tensor<fp32, [1, ?, 560]>", "speech")
        .input("tensor<int32, [1]>", "speech_lengths")
        .input("tensor<int32, [1]>", "language")
        .input("tensor<int32, [1]>", "textnorm")
        .op("tensor<int32, [4]> prompt = concat(values = (language, tensor<int32, [2]>([1, 2]), textnorm), axis = int32(0), interleave = bool(false))")
        .op("tensor<fp32, [4, 560]> queries = gather(x = " + encoder.weight(w.add("queries", {16, voiceDim}, 0.2f)) +
            ", indices = prompt, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 4, 560]> q = expand_dims(x = queries, axes = tensor<int32, [1]>([0]))")
        .op("tensor<fp32, [1, ?, 560]> x = concat(values = (q, speech), axis = int32(1), interleave = bool(false))")
        .op("tensor<fp32, [1, ?, 32]> h0 = linear(x = x, weight = " + encoder.weight(w.add("hidden", {voiceHidden, voiceDim}, 0.1f)) + ")")
        .op("tensor<fp32, [1, ?, 32]> h = tanh(x = h0)")
        .op("tensor<fp32, [1, ?, " + std::to_string(vocabulary) + "]> ctc_logits = linear(x = h, weight = " + encoder.weight(out) + ", bias = " + encoder.weight(outBias) + ")")
        .output("ctc_logits");
    // The speech input lists exactly these two shapes, and the numpy script chooses between the
    // same 64 and 128; the two lists must agree.
    std::vector<std::vector<std::size_t>> buckets;
    for (const std::size_t b : {64, 128}) buckets.push_back({1, b, std::size_t(voiceDim)});
    encoder.write(folder / std::string(ModelNames::SenseVoice::encoderFile), {{"speech", platform::MultiArrayConstraint::enumerated(buckets)}});

    std::string json = "[";
    // The pieces contain no quotes or backslashes, so they go into the JSON unescaped. Their order
    // in the array carries the ids.
    for (std::size_t i = 0; i < voicePieces.size(); ++i) json += (i ? ", \"" : "\"") + voicePieces[i] + "\"";
    testsupport::writeFile(folder / std::string(ModelNames::SenseVoice::vocabularyFile), json + "]");
}

// The reference calculation in float64. It cuts windows of 400 samples every 960, pads the
// features with zeros to the smallest bucket that holds them, and fixes the prompt rows to 0, 1, 2
// and 15. The margin is the smallest gap between the best and second-best logit over the prompt
// rows and real frames; padding rows are left out.
constexpr const char* senseVoiceOracle = R"(
w = inputs
x = inputs['audio'][0].astype(np.float64) * 32768
frames = (x.size - 400) // 960 + 1
features = np.log1p((np.stack([x[f * 960:f * 960 + 400] for f in range(frames)]) @ w['filters'][:, 0, :].T) ** 2)
bucket = min(b for b in (64, 128) if b >= frames)
speech = np.zeros((bucket, 560))
speech[:frames] = features
rows = np.concatenate([w['queries'][[0, 1, 2, 15]], speech])
logits = np.tanh(rows @ w['hidden'].T) @ w['out'].T + w['outBias']
top = np.sort(logits[:frames + 4], -1)
outputs['features'] = features[None]
outputs['ctc_logits'] = logits[None]
outputs['margin'] = np.array([(top[:, -1] - top[:, -2]).min()])
)";

// Tone-and-noise bursts with silences between them.
std::vector<float> senseVoiceAudio() {
    std::vector<float> audio(16000 * 3, 0.0f);
    const auto noise = miltest::randomValues(audio.size(), 41);
    // Sample ranges of the three bursts. What lies between them stays exactly zero, so the blank
    // wins there and separates the tokens of neighbouring bursts.
    for (const auto& [from, to] : {std::pair{4000, 14000}, std::pair{22000, 30000}, std::pair{36000, 45000}}) {
        for (int i = from; i < to; ++i) {
            const double t = double(i) / 16000;
            // The integer division raises the tone's factor by one every 40 samples, from 300 at
            // sample 4000 to 1324 at 44999, so successive frames differ and do not all score the
            // same token.
            audio[std::size_t(i)] = float(0.3 * std::sin(2 * M_PI * (200 + i / 40) * t) + 0.1 * noise[std::size_t(i)]);
        }
    }
    return audio;
}

TEST(SenseVoiceBundleConformance, TranscriptionEqualsTheManagerOverNumpysLogits) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writeSenseVoiceBundles(folder.path(), weights);
    const auto audio = senseVoiceAudio();
    // Language 0 and text normalisation 15 have to match the prompt rows fixed in the numpy
    // script.
    SenseVoiceManager manager(SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::fp16), 0, 15);
    const auto result = manager.transcribeDetailed(audio);

    auto inputs = weights.arrays;
    inputs["audio"] = {.shape = {1, std::int64_t(audio.size())}, .values = audio};
    const auto expected = miltest::runPython(senseVoiceOracle, inputs);
    // The models and numpy round differently. If two tokens were nearly tied, the winner could
    // change without either side being wrong, so such input is rejected first. The limit is ten
    // times the tolerance on the logits below.
    ASSERT_GT(expected.at("margin").values[0], 1e-3f) << "two tokens of a frame score alike: choose other seeds";

    // The encoder's logits over the bucket the manager picks, value by value.
    const auto& features = expected.at("features");
    const std::size_t frames = std::size_t(features.shape[1]);
    // The 48000 samples give (48000 - 400) / 960 + 1 = 50 frames, so the bucket is 64 and the last
    // 14 rows stay zero. Longer audio that exceeded 64 frames would overrun this buffer in the
    // copy.
    std::vector<float> speech(64 * voiceDim, 0.0f);
    std::copy(features.values.begin(), features.values.end(), speech.begin());
    const auto int32One = [](std::int32_t value) { return miltest::multiArray({.shape = {1}, .values = {float(value)}}, platform::MultiArrayDataType::int32); };
    // The encoder is run directly on numpy's features, so a difference found here comes from the
    // encoder and not from the preprocessor.
    const auto logits = manager.models().encoder.prediction(platform::DictionaryFeatureProvider(
        {{"speech", miltest::multiArray({.shape = {1, 64, voiceDim}, .values = speech})},
         {"speech_lengths", int32One(std::int32_t(frames))},
         {"language", int32One(0)},
         {"textnorm", int32One(15)}}));
    const auto actual = platform::readFloats(*logits.requiredFeature("ctc_logits"));
    const auto& numpyLogits = expected.at("ctc_logits").values;
    ASSERT_EQ(actual.size(), numpyLogits.size());
    for (std::size_t i = 0; i < actual.size(); ++i) ASSERT_NEAR(actual[i], numpyLogits[i], 1e-4) << i;

    // The replays answer with numpy's arrays but carry the descriptions of the loaded models, so
    // the second manager sees the same declared input shapes as the first.
    miltest::PredictionReplay preprocessor("conformance-sensevoice-pre", {{{"features", features}}}, manager.models().preprocessor.modelDescription());
    miltest::PredictionReplay encoder("conformance-sensevoice-encoder", {{{"ctc_logits", expected.at("ctc_logits")}}}, manager.models().encoder.modelDescription());
    preprocessor.writeBundle(folder / "replay" / "Preprocessor.mlmodelc");
    encoder.writeBundle(folder / "replay" / "Encoder.mlmodelc");
    SenseVoiceManager replayed({platform::Model::load(folder / "replay" / "Preprocessor.mlmodelc"), platform::Model::load(folder / "replay" / "Encoder.mlmodelc"),
                                manager.models().vocabulary},
                               0, 15);
    const auto reference = replayed.transcribeDetailed(audio);
    // Two empty transcriptions would agree without proving anything.
    EXPECT_FALSE(reference.text.empty());
    EXPECT_EQ(result.text, reference.text);
    EXPECT_EQ(result.language, reference.language);
    EXPECT_EQ(result.tags, reference.tags);
    for (const auto& [got, want] : {std::pair{&result.scores.language, &reference.scores.language}, std::pair{&result.scores.emotion, &reference.scores.emotion},
                                    std::pair{&result.scores.event, &reference.scores.event}}) {
        ASSERT_EQ(got->size(), want->size());
        for (std::size_t i = 0; i < got->size(); ++i) {
            EXPECT_EQ((*got)[i].tag, (*want)[i].tag);
            // Tags and their order must be identical, while probabilities may differ by what
            // rounding in the logits causes.
            EXPECT_NEAR((*got)[i].probability, (*want)[i].probability, 1e-5);
        }
    }
}

TEST(SenseVoiceBundleConformance, AnEncoderWithAnOpTheBackendLacksIsRefusedAndKept) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writeSenseVoiceBundles(folder.path(), weights);
    const auto encoder = folder / std::string(ModelNames::SenseVoice::encoderFile);
    // The bundle is changed in place, so this has to come after writing and before loading. The
    // preprocessor is left as written.
    miltest::replaceOpWithLacking(encoder, "tanh");
    miltest::expectRefusedAndKept([&] { SenseVoiceModels::load(folder.path(), SenseVoiceEncoderPrecision::fp16); }, encoder);
}

}  // namespace
}  // namespace sonavel
