// Dadedid 1.2 on ML Program bundles: the text model ("input_ids" [1, n], "voice" to
// "duration" [1, n], "d" [1, 224, n], "asr_tok" [1, 512, n]: token and voice embeddings, a
// conv of three taps, tanh, a duration head of 1 to 3 frames) and the acoustic model ("en",
// "asr" [1, C, F], "noise" [1, 1, 600 F], "voice" to "audio" [1, 600 F]: both tracks mixed
// per frame with the voice, tanh, 600 samples a frame plus a share of the noise), random
// weights, loaded by DadedidManager and spoken from phonemes. numpy recomputes each model's
// outputs from what it was given; the same manager over models answering numpy's outputs
// speaks the same samples.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/dadedid/dadedid-manager.hpp"
#include "../shared/spelling-g2p.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;

// The same widths stand as the literals 32 and 64 in the program texts below, so a change here
// must be made there too. Ids run from 1 to 15, which leaves row 0 and rows 16 to 19 of the
// embedding without a symbol.
constexpr int dddVocabulary = 20, dddHidden = 32, dddMix = 64;
const char* const dddSymbols[] = {"a", "b", "e", "h", "l", "o", "r", "t", "w", " ", ".", "\u0254", "\u0259", "\u027E", "\u025B"};

// Each weight goes into the bundle and is kept in w under its name. The numpy oracle looks the
// arrays up by those names, so renaming one here means renaming it there.
void writeDadedidBundles(const fs::path& folder, miltest::NamedWeights& w) {
    miltest::FamilyBundle text;
    // Token rows plus the voice row, broadcast over all n tokens, are turned to channels first for
    // the convolution. Three taps with one zero of padding on each side keep the length at n. The
    // result is turned back and feeds three heads. The duration is 1 + 2 * sigmoid, strictly
    // between 1 and 3 before rounding, so a token never gets zero frames.
    text.program.input("tensor<int32, [1, ?]>", "input_ids")
        .input("tensor<int32, [1]>", "voice")
        .op("tensor<fp32, [1, ?, 32]> e = gather(x = " + text.weight(w.add("embed", {dddVocabulary, dddHidden}, 1.0f)) +
            ", indices = input_ids, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 32]> v = gather(x = " + text.weight(w.add("voices", {4, dddHidden}, 0.5f)) +
            ", indices = voice, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 1, 32]> v1 = expand_dims(x = v, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [1, ?, 32]> ev = add(x = e, y = v1)")
        .op("tensor<fp32, [1, 32, ?]> et = transpose(x = ev, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 32, ?]> c = conv(x = et, weight = " + text.weight(w.add("conv", {dddHidden, dddHidden, 3}, 0.3f)) +
            ", bias = " + text.weight(w.add("convBias", {dddHidden}, 0.1f)) +
            ", strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), pad = tensor<int32, [2]>([1, 1]), "
            "dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .op("tensor<fp32, [1, 32, ?]> h = tanh(x = c)")
        .op("tensor<fp32, [1, ?, 32]> ht = transpose(x = h, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, ?, 1]> dl = linear(x = ht, weight = " + text.weight(w.add("dur", {1, dddHidden}, 1.0f)) +
            ", bias = " + text.weight(w.add("durBias", {1}, 0.2f)) + ")")
        .op("tensor<fp32, [1, ?, 1]> ds = sigmoid(x = dl)")
        .op("tensor<fp32, [1, ?, 1]> d2 = mul(x = ds, y = fp32(2))")
        .op("tensor<fp32, [1, ?, 1]> d3 = add(x = d2, y = fp32(1))")
        .op("tensor<fp32, [1, ?]> duration = squeeze(x = d3, axes = tensor<int32, [1]>([-1]))")
        .op("tensor<fp32, [1, ?, 224]> d0 = linear(x = ht, weight = " + text.weight(w.add("prosody", {224, dddHidden}, 0.5f)) + ")")
        .op("tensor<fp32, [1, 224, ?]> d = transpose(x = d0, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, ?, 512]> a0 = linear(x = ht, weight = " + text.weight(w.add("asr", {512, dddHidden}, 0.5f)) + ")")
        .op("tensor<fp32, [1, 512, ?]> asr_tok = transpose(x = a0, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("duration")
        .output("d")
        .output("asr_tok");
    // The token count is the open axis and needs a range; "voice" has a fixed shape and so no
    // entry.
    text.write(folder / ModelNames::Dadedid::textFile, {{"input_ids", miltest::rangedLast({1}, 512, platform::MultiArrayDataType::int32)}});

    miltest::FamilyBundle acoustic;
    // The tracks are stacked along the channels, 224 + 512 = 736, and each frame is then handled
    // by itself. The reshape lays the 600 samples of frame 0 before those of frame 1, so 10 frames
    // give 6000 samples; the noise must have just that length for the final sum.
    acoustic.program.input("tensor<fp32, [1, 224, ?]>", "en")
        .input("tensor<fp32, [1, 512, ?]>", "asr")
        .input("tensor<fp32, [1, 1, ?]>", "noise")
        .input("tensor<int32, [1]>", "voice")
        .op("tensor<fp32, [1, 736, ?]> x = concat(values = (en, asr), axis = int32(1), interleave = bool(false))")
        .op("tensor<fp32, [1, ?, 736]> xt = transpose(x = x, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, ?, 64]> m0 = linear(x = xt, weight = " + acoustic.weight(w.add("mix", {dddMix, 736}, 0.05f)) +
            ", bias = " + acoustic.weight(w.add("mixBias", {dddMix}, 0.1f)) + ")")
        .op("tensor<fp32, [1, 64]> v = gather(x = " + acoustic.weight(w.add("mixVoices", {4, dddMix}, 0.5f)) +
            ", indices = voice, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 1, 64]> v1 = expand_dims(x = v, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [1, ?, 64]> m1 = add(x = m0, y = v1)")
        .op("tensor<fp32, [1, ?, 64]> m = tanh(x = m1)")
        .op("tensor<fp32, [1, ?, 600]> f0 = linear(x = m, weight = " + acoustic.weight(w.add("frame", {600, dddMix}, 0.3f)) + ")")
        .op("tensor<fp32, [1, ?, 600]> f1 = tanh(x = f0)")
        .op("tensor<fp32, [1, ?, 600]> f2 = mul(x = f1, y = fp32(0.5))")
        .op("tensor<fp32, [1, ?]> f = reshape(x = f2, shape = tensor<int32, [2]>([1, -1]))")
        .op("tensor<fp32, [1, ?]> n = squeeze(x = noise, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [1, ?]> n1 = mul(x = n, y = fp32(0.05))")
        .op("tensor<fp32, [1, ?]> audio = add(x = f, y = n1)")
        .output("audio");
    // The noise limit is 4000 frames times 600 samples. The 512 tokens allowed above, at 3 frames
    // each at most, need 1536 frames.
    acoustic.write(folder / ModelNames::Dadedid::acousticFile, {{"en", miltest::rangedLast({1, 224}, 4000)},
                                                                 {"asr", miltest::rangedLast({1, 512}, 4000)},
                                                                 {"noise", miltest::rangedLast({1, 1}, 2400000)}});

    std::string json = "{";
    // A symbol's id is its place in the list plus one: "a" is 1 and U+025B is 15. None of them
    // needs escaping in JSON.
    for (std::size_t id = 0; id < std::size(dddSymbols); ++id) json += fmt::format("{}\"{}\": {}", id ? ", " : "", dddSymbols[id], id + 1);
    testsupport::writeFile(folder / ModelNames::Dadedid::vocabFile, json + "}");
}

// Keys join the stage name, the number of the call and the tensor's name, so only call 0 of each
// model is recomputed. The padded rows e[k:k + n] line token i up with its neighbours i - 1, i and
// i + 1 for the taps 0, 1 and 2. The acoustic part starts from the inputs the manager really
// passed, not from the durations above, so each model is judged alone.
constexpr const char* dadedidOracle = R"(
w = inputs
ids = inputs['text_0_in_input_ids'][0].astype(int)
n = ids.size
voice = int(inputs['text_0_in_voice'][0])
e = np.pad(w['embed'][ids] + w['voices'][voice], ((1, 1), (0, 0)))
h = np.tanh(sum(e[k:k + n] @ w['conv'][:, :, k].T for k in range(3)) + w['convBias'])
duration = 1 + 2 / (1 + np.exp(-(h @ w['dur'].T + w['durBias'])))[:, 0]
outputs['text_0_out_duration'] = duration[None]
outputs['text_0_out_d'] = (h @ w['prosody'].T).T[None]
outputs['text_0_out_asr_tok'] = (h @ w['asr'].T).T[None]
# No frame count may sit near a rounding edge.
outputs['margin'] = np.array([np.abs(duration - np.floor(duration) - 0.5).min()])
outputs['spread'] = np.array([np.ptp(np.rint(duration))])
x = np.concatenate([inputs['acoustic_0_in_en'][0], inputs['acoustic_0_in_asr'][0]], 0).T
voice = int(inputs['acoustic_0_in_voice'][0])
m = np.tanh(x @ w['mix'].T + w['mixBias'] + w['mixVoices'][voice])
audio = 0.5 * np.tanh(m @ w['frame'].T).reshape(-1) + 0.05 * inputs['acoustic_0_in_noise'][0, 0]
outputs['acoustic_0_out_audio'] = audio[None]
)";

TEST(DadedidBundleConformance, SpeechEqualsTheManagerOverNumpysOutputs) {
    // Has to come before the first manager loads a bundle of this kind.
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    const fs::path modelFolder = fs::path(folderName(repo(DadedidVariant::int8, DadedidVersion::v12)));
    miltest::NamedWeights weights;
    writeDadedidBundles(folder / "program" / modelFolder, weights);
    testing::writeSpellingG2P(folder / "program" / "kokoro", "dadedid-conformance-");
    testsupport::writeFile(folder / "program" / "kokoro" / "us_lexicon_cache.json", R"({"lower": {"hello": ["h", "ə", "l", "O"]}, "caseSensitive": {"A": ["A"]}})");

    auto effects = DadedidManager::Effects::live();
    // These two lookups answer nothing, so settings of the host machine cannot change the result.
    effects.g2p.environment = [](const std::string&) { return std::optional<std::string>(); };
    effects.englishGrammar = [](std::string_view) { return std::optional<std::string>(); };
    // A new manager for each run, with the same arguments throughout: the runs can differ only by
    // the models folder.
    const auto speak = [&](const fs::path& models) {
        DadedidManager manager(DadedidVersion::v12, DadedidVariant::int8, models, platform::ComputeUnits::cpuOnly, effects);
        manager.initialize();
        return manager.synthesizePhonemes("h\u0259lo w\u025Brld. \u0254bet\u027Ea", DadedidVoice::amPuck, 1.0f, 11);
    };
    const auto spoken = speak(folder / "program");

    miltest::StageCheck check("conformance-dadedid", folder / "program",
                              {{"text", modelFolder / ModelNames::Dadedid::textFile}, {"acoustic", modelFolder / ModelNames::Dadedid::acousticFile}});
    // Recording must not alter the speech, and repeating it must give identical samples, hence the
    // exact comparison. This run also fills the recorded inputs that the oracle needs.
    EXPECT_EQ(speak(check.record(folder / "recorded")), spoken);
    // Both phrases must go through in one call of each model, since the oracle knows no second
    // one.
    ASSERT_EQ(check.predictions("text"), 1u);
    ASSERT_EQ(check.predictions("acoustic"), 1u);
    const auto expected = miltest::runPython(dadedidOracle, check.recordedInputs(weights.arrays));
    // The two computations may differ slightly: 1.50005 against 1.49995 would round to 2 and 1
    // frames and shift the audio by 600 samples. A distance of more than 0.001 from the edge, ten
    // times the tolerance below, rules that out.
    ASSERT_GT(expected.at("margin").values[0], 1e-3f) << "a duration lies near a rounding edge: choose other seeds";
    // With equal durations, frames counted for the wrong token would go unnoticed.
    ASSERT_GT(expected.at("spread").values[0], 0.0f) << "every token should not last alike";
    check.expectOutputsNear(expected, 1e-4);

    // Here the manager works on numpy's outputs, so this compares the whole path from phonemes to
    // samples, including what it does between and after the models.
    miltest::expectSamplesNear(spoken, speak(check.replay(folder / "replayed", expected)), 1e-4);
}

}  // namespace
}  // namespace sonavel
