// Paraformer on ML Program bundles: the front end ("waveform" to "features" [1, T, 560]: a
// learned filter bank every 960 samples, log(1 + x²)), the encoder ("speech" [1, B, 560]
// for the enumerated B, "speech_lengths" to "enc_out" [1, B, 512]: linear + tanh), the CIF
// weights ("enc_out" to "alphas" [1, B]: linear, sigmoid) and the decoder ("enc" [1, 512,
// 512], "elen", "ac" [1, 128, 512], "tn" to "logits" [1, 128, V]: the acoustic embeddings
// plus the mean encoder frame, linear + tanh, linear), random weights and a vocabulary,
// loaded by ParaformerModels::load and run by ParaformerManager, whose integrate-and-fire
// runs between the models. numpy recomputes each model's outputs from the inputs it was
// given; the expected transcripts are the same manager over models answering numpy's
// outputs.

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-replay.hpp"
#include "sonavel/asr/paraformer/paraformer-manager.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// The program texts below spell these sizes out as 560, 512, 64 and 40, so a change here has to be
// made there too. The vocabulary of 40 is the three special pieces plus the 37 listed in
// writeParaformerBundles.
constexpr int paraDim = 560, paraEncoder = 512, paraHidden = 64, paraVocabulary = 40;
// The order has to match the array of loaded models in the test, as loops index both with the same
// number. The names also prefix the arrays the numpy script reads and writes, such as
// "encoder_in_speech".
const char* const paraStages[] = {"preprocessor", "encoder", "cifAlphas", "decoder"};

// Any name other than the first three yields the decoder's file.
std::filesystem::path paraStageFile(const std::string& stage) {
    if (stage == "preprocessor") return std::string(ModelNames::ParaformerZh::preprocessorFile);
    if (stage == "encoder") return std::string(ModelNames::ParaformerZh::encoderFile);
    if (stage == "cifAlphas") return std::string(ModelNames::ParaformerZh::cifAlphasFile);
    return std::string(ModelNames::ParaformerZh::decoderFile);
}

// Writes the four model bundles and the vocabulary into folder. Each w.add names a random array,
// gives it to the program being built and leaves it in w for the numpy script, so both sides
// compute with the same weights. The script looks the arrays up by these names.
void writeParaformerBundles(const std::filesystem::path& folder, miltest::NamedWeights& w) {
    miltest::FamilyBundle pre;
    // Filters of 400 samples applied every 960: 64000 unpadded samples would give (64000 - 400) /
    // 960 + 1 = 67 frames, rounding the quotient down.
    miltest::addFilterBankFrontEnd(pre, w.add("filters", {paraDim, 1, 400}, 1e-5f), 960);
    pre.write(folder / paraStageFile("preprocessor"), {{"waveform", miltest::rangedLast({1}, 480000)}});

    miltest::FamilyBundle encoder;
    encoder.program.input("tensor<fp32, [1, ?, 560]>", "speech")
        .input("tensor<int32, [1]>", "speech_lengths")
        .op("tensor<fp32, [1, ?, 512]> e0 = linear(x = speech, weight = " + encoder.weight(w.add("encode", {paraEncoder, paraDim}, 0.1f)) +
            ", bias = " + encoder.weight(w.add("encodeBias", {paraEncoder}, 0.1f)) + ")")
        .op("tensor<fp32, [1, ?, 512]> enc_out = tanh(x = e0)")
        .output("enc_out");
    std::vector<std::vector<std::size_t>> buckets;
    // Only these lengths are accepted, so features of another length have to be padded up to one
    // of them; 67 frames need at least 128.
    for (const std::size_t b : {128, 256, 512, 1024, 1800}) buckets.push_back({1, b, std::size_t(paraDim)});
    encoder.write(folder / paraStageFile("encoder"), {{"speech", platform::MultiArrayConstraint::enumerated(buckets)}});

    // One linear unit with a sigmoid gives every encoder frame a weight between 0 and 1. The
    // squeeze drops the last axis of size 1, turning [1, B, 1] into [1, B].
    miltest::FamilyBundle cif;
    cif.program.input("tensor<fp32, [1, ?, 512]>", "enc_out")
        .op("tensor<fp32, [1, ?, 1]> a0 = linear(x = enc_out, weight = " + cif.weight(w.add("alpha", {1, paraEncoder}, 0.05f)) +
            ", bias = " + cif.weight(w.add("alphaBias", {1}, 0.3f)) + ")")
        .op("tensor<fp32, [1, ?, 1]> a1 = sigmoid(x = a0)")
        .op("tensor<fp32, [1, ?]> alphas = squeeze(x = a1, axes = tensor<int32, [1]>([-1]))")
        .output("alphas");
    // The upper bound of 1800 equals the encoder's largest length, so each enumerated encoder
    // output fits.
    cif.write(folder / paraStageFile("cifAlphas"),
              {{"enc_out", platform::MultiArrayConstraint::ranged({{.lowerBound = 1, .upperBound = 1}, {.lowerBound = 1, .upperBound = 1800},
                                                                   {.lowerBound = 512, .upperBound = 512}})}});

    // Shapes are fixed at 512 encoder frames and 128 tokens. The mean runs over all 512 frames,
    // padding included, and keep_dims leaves [1, 1, 512], which the add spreads over the 128 token
    // positions. The script has to average the same frames to agree.
    miltest::FamilyBundle decoder;
    decoder.program.input("tensor<fp32, [1, 512, 512]>", "enc")
        .input("tensor<int32, [1]>", "elen")
        .input("tensor<fp32, [1, 128, 512]>", "ac")
        .input("tensor<int32, [1]>", "tn")
        .op("tensor<fp32, [1, 1, 512]> context = reduce_mean(x = enc, axes = tensor<int32, [1]>([1]), keep_dims = bool(true))")
        .op("tensor<fp32, [1, 128, 512]> joined = add(x = ac, y = context)")
        .op("tensor<fp32, [1, 128, 64]> h0 = linear(x = joined, weight = " + decoder.weight(w.add("decode", {paraHidden, paraEncoder}, 0.15f)) + ")")
        .op("tensor<fp32, [1, 128, 64]> h = tanh(x = h0)")
        .op("tensor<fp32, [1, 128, 40]> logits = linear(x = h, weight = " + decoder.weight(w.add("vocab", {paraVocabulary, paraHidden}, 1.0f)) +
            ", bias = " + decoder.weight(w.add("vocabBias", {paraVocabulary}, 0.1f)) + ")")
        .output("logits");
    decoder.write(folder / paraStageFile("decoder"));

    // A piece's position is its token id: the special pieces take 0 to 2 and the list below starts
    // at 3. The count has to equal the width of the logits, or some ids would have no piece.
    std::string json = "[\"<blank>\", \"<s>\", \"</s>\"";
    const char* pieces[] = {"你", "好", "世", "界", "我", "们", "是", "的", "大", "小", "天", "气", "很", "不", "错", "今", "明", "早",
                            "上", "下", "hel@@", "lo", "wor@@", "ld", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"};
    for (const char* piece : pieces) json += std::string(", \"") + piece + "\"";
    testsupport::writeFile(folder / std::string(ModelNames::ParaformerZh::vocabularyFile), json + "]");
}

// Weights and recorded inputs arrive in one dictionary, which is why w is just another name for
// inputs. Recorded arrays have the prediction number as an extra leading axis, so [0] picks the
// single prediction and [None] puts the axis back. The margin is the smallest lead of the best
// logit over the second best among the tokens that count; positions past tn are ignored.
constexpr const char* paraformerOracle = R"(
w = inputs
x = inputs['preprocessor_in_waveform'][0, 0].astype(np.float64)
frames = (x.size - 400) // 960 + 1
f = np.log1p((np.stack([x[t * 960:t * 960 + 400] for t in range(frames)]) @ w['filters'][:, 0, :].T) ** 2)
outputs['preprocessor_out_features'] = f[None, None]
enc = np.tanh(inputs['encoder_in_speech'][0] @ w['encode'].T + w['encodeBias'])
outputs['encoder_out_enc_out'] = enc[None]
a = 1 / (1 + np.exp(-(inputs['cifAlphas_in_enc_out'][0] @ w['alpha'].T + w['alphaBias'])))
outputs['cifAlphas_out_alphas'] = a[..., 0][None]
d = inputs['decoder_in_enc'][0]
h = np.tanh((inputs['decoder_in_ac'][0] + d.mean(1, keepdims=True)) @ w['decode'].T)
logits = h @ w['vocab'].T + w['vocabBias']
outputs['decoder_out_logits'] = logits[None]
tokens = int(inputs['decoder_in_tn'][0, 0])
top = np.sort(logits[0, :tokens], -1)
outputs['margin'] = np.array([(top[:, -1] - top[:, -2]).min()])
outputs['tokens'] = np.array([tokens])
)";

// Four seconds at 16 kHz with three bursts, at about 0.19 to 1.25 s, 1.63 to 2.56 s and 2.94 to
// 3.75 s, and plain zeros between them. The fixed seed keeps the noise the same from run to run,
// which the checks on token count and margin depend on.
std::vector<float> paraformerAudio() {
    std::vector<float> audio(16000 * 4, 0.0f);
    const auto noise = miltest::randomValues(audio.size(), 43);
    for (const auto& [from, to] : {std::pair{3000, 20000}, std::pair{26000, 41000}, std::pair{47000, 60000}}) {
        for (int i = from; i < to; ++i) {
            const double t = double(i) / 16000;
            // i / 50 is an integer division, so the frequency term climbs by 1 every 50 samples:
            // 310 at sample 3000, 1449 at the end of the last burst.
            audio[std::size_t(i)] = float(0.3 * std::sin(2 * M_PI * (250 + i / 50) * t) + 0.1 * noise[std::size_t(i)]);
        }
    }
    return audio;
}

// Transcribes with the real programs, repeats the run through recorders to capture what each model
// received and returned, and lets numpy recompute the outputs from those inputs. A third manager
// then runs on numpy's outputs. Comparing arrays first shows which model differs; comparing
// transcripts then covers the manager's work between them.
TEST(ParaformerBundleConformance, TranscriptsEqualTheManagerOverNumpysOutputs) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writeParaformerBundles(folder / "program", weights);
    const auto audio = paraformerAudio();
    const auto models = ParaformerModels::load(folder / "program", ParaformerPrecision::fp16);
    ParaformerManager manager(models);
    const auto text = manager.transcribe(audio);
    const auto timed = manager.transcribeWithTimestamps(audio);

    // Each model's one prediction, recorded through a manager over recording models.
    const platform::Model* loaded[] = {&models.preprocessor, &models.encoder, &models.cifAlphas, &models.decoder};
    std::vector<std::unique_ptr<miltest::PredictionRecorder>> recorders;
    for (std::size_t s = 0; s < 4; ++s) {
        recorders.push_back(std::make_unique<miltest::PredictionRecorder>(std::string("conformance-paraformer-recorder-") + paraStages[s], *loaded[s]));
        recorders.back()->writeBundle(folder / "recorded" / paraStageFile(paraStages[s]));
    }
    std::filesystem::copy_file(folder / "program" / std::string(ModelNames::ParaformerZh::vocabularyFile),
                               folder / "recorded" / std::string(ModelNames::ParaformerZh::vocabularyFile));
    ParaformerManager recording(ParaformerModels::load(folder / "recorded", ParaformerPrecision::fp16));
    // Also shows that recording leaves the result unchanged. It has to stay the only run on this
    // manager, since each recorder must hold exactly one prediction and the script reads just the
    // first.
    EXPECT_EQ(recording.transcribe(audio), text);
    auto inputs = weights.arrays;
    std::map<std::string, miltest::Array> actual;
    for (std::size_t s = 0; s < 4; ++s) {
        ASSERT_EQ(recorders[s]->predictions().size(), 1u) << paraStages[s];
        // merge keeps an entry already present under the same name, so the stage prefixes are
        // needed to keep recorded inputs apart from the weights and from one another.
        inputs.merge(miltest::stackPredictions(recorders[s]->predictions(), std::string(paraStages[s]) + "_in_", true));
        actual.merge(miltest::stackPredictions(recorders[s]->predictions(), std::string(paraStages[s]) + "_out_", false));
    }
    const auto expected = miltest::runPython(paraformerOracle, inputs);
    // Guards the strength of the comparison: with few or no tokens the transcripts could agree
    // without testing much.
    ASSERT_GT(expected.at("tokens").values[0], 5) << "the weights should fire several tokens";
    // The arrays may differ by 1e-4 per value, which can move the gap between two logits by 2e-4
    // at most. A margin above 1e-3 therefore means the permitted error cannot change the chosen
    // token.
    ASSERT_GT(expected.at("margin").values[0], 1e-3f) << "two tokens score alike: choose other seeds";
    // Goes through the recorded outputs and not the script's, because the script also returns
    // tokens and margin, which no model produces.
    for (const auto& [name, array] : actual) {
        SCOPED_TRACE(name);
        const auto& reference = expected.at(name).values;
        ASSERT_EQ(array.values.size(), reference.size());
        for (std::size_t i = 0; i < reference.size(); ++i) ASSERT_NEAR(array.values[i], reference[i], 1e-4) << i;
    }

    std::vector<std::unique_ptr<miltest::PredictionReplay>> replays;
    for (std::size_t s = 0; s < 4; ++s) {
        // The replay takes over the loaded model's description, so the manager meets the same
        // input and output shapes as with the real program.
        replays.push_back(std::make_unique<miltest::PredictionReplay>(std::string("conformance-paraformer-replay-") + paraStages[s],
                                                                      miltest::unstackPredictions(expected, std::string(paraStages[s]) + "_out_"),
                                                                      loaded[s]->modelDescription()));
        replays.back()->writeBundle(folder / "replayed" / paraStageFile(paraStages[s]));
    }
    std::filesystem::copy_file(folder / "program" / std::string(ModelNames::ParaformerZh::vocabularyFile),
                               folder / "replayed" / std::string(ModelNames::ParaformerZh::vocabularyFile));
    ParaformerManager replayed(ParaformerModels::load(folder / "replayed", ParaformerPrecision::fp16));
    const auto expectedText = replayed.transcribe(audio);
    // Two empty transcripts would be equal and prove nothing.
    EXPECT_FALSE(expectedText.empty());
    EXPECT_EQ(text, expectedText);
    // A second pass over the replays, so they have to give numpy's outputs again.
    EXPECT_EQ(timed, replayed.transcribeWithTimestamps(audio));
}

// A bundle using an operation the backend does not have must make load fail, and its files must
// still be there afterwards.
TEST(ParaformerBundleConformance, APredictorWithAnOpTheBackendLacksIsRefusedAndKept) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writeParaformerBundles(folder.path(), weights);
    const auto predictor = folder.path() / paraStageFile("cifAlphas");
    // Among the four programs only the CIF one uses sigmoid. The other bundles stay as written, so
    // the refusal comes from this one.
    miltest::replaceOpWithLacking(predictor, "sigmoid");
    miltest::expectRefusedAndKept([&] { ParaformerModels::load(folder.path(), ParaformerPrecision::fp16); }, predictor);
}

}  // namespace
}  // namespace sonavel
