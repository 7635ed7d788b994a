// The cache-aware streaming recognisers on ML Program bundles at 560 ms chunks, English and
// multilingual: the encoder ("mel" [1, 128, 65], the previous chunk's last nine mel frames
// ahead of the chunk's 56, a conv by 8 to "encoded" [1, 64, 7] plus the mean of the last four
// frames its channel cache [1, 1, 4, 64] carries, of its time cache [1, 1, 64, 8] and, for
// the multilingual one, the embedding of "prompt_id"; "cache_len" counted), the prediction
// network ("token", "token_length", "h_in", "c_in" [2, 1, 640] to "decoder_out" [1, 640, 1],
// "h_out", "c_out") and the joint ("encoder", "decoder" to "logits" [1, 1, 1, 1025], the
// blank and eleven pieces, and for the multilingual one two language tags), or the two fused
// into "decoder_joint" (or "decoder_joint_argmax", giving "token_id"); random weights, loaded
// and run by StreamingNemotronAsrManager and StreamingNemotronMultilingualAsrManager, their
// load-time probe or warm-up included. numpy recomputes every prediction from what it was
// given; the manager over models answering numpy's outputs gives the same text and token
// timings, and so does the manager fed the audio in uneven pieces.

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "streaming-audio.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace nmtNames = ModelNames::NemotronStreaming;

constexpr int nmtWidth = 64, nmtVocabulary = 1025, nmtPrompts = 4;

// Which recogniser's folder, and the prediction network and joint fused into which bundle.
struct NmtLayout {
    bool multilingual = false;
    std::string fused{};  // "", "decoder_joint" or (multilingual) "decoder_joint_argmax"

    fs::path encoderFile() const { return multilingual ? fs::path("encoder.mlmodelc") : fs::path(nmtNames::encoderInt8File); }
    int pieces() const { return multilingual ? 13 : 11; }  // the last two of the multilingual ones are tags
    std::string name() const { return std::string(multilingual ? "multilingual" : "english") + (fused.empty() ? "" : "-" + fused); }
};

// The joint over "encoder" [1, 64, 1] and the prediction dt [1, 640], as "logits".
void addNmtJoint(miltest::FamilyBundle& bundle, const miltest::NamedWeights& w, const std::string& dt) {
    bundle.program.input("tensor<fp32, [1, 64, 1]>", "encoder").op("tensor<fp32, [1, 64]> et = reshape(x = encoder, shape = tensor<int32, [2]>([1, 64]))");
    miltest::addTransducerJoint(bundle, w, "et", dt, "ab");
    bundle.program.op("tensor<fp32, [1, 1, 1, 1025]> logits = reshape(x = ab, shape = tensor<int32, [4]>([1, 1, 1, 1025]))");
}

void writeNmtBundles(const fs::path& folder, miltest::NamedWeights& w, const NmtLayout& layout) {
    // Taps of zero sum over time, so that the encoder answers how the spectrum moves, not its level.
    auto& conv = w.add("conv", {nmtWidth, 128, 17}, 0.03f);
    for (std::size_t row = 0; row < conv.values.size(); row += 17) {
        float mean = 0;
        for (std::size_t k = 0; k < 17; ++k) mean += conv.values[row + k] / 17;
        for (std::size_t k = 0; k < 17; ++k) conv.values[row + k] -= mean;
    }
    miltest::FamilyBundle encoder;
    encoder.program.input("tensor<fp32, [1, 128, 65]>", "mel")
        .input("tensor<int32, [1]>", "mel_length")
        .input("tensor<fp32, [1, 1, 4, 64]>", "cache_channel")
        .input("tensor<fp32, [1, 1, 64, 8]>", "cache_time")
        .input("tensor<int32, [1]>", "cache_len")
        .op("tensor<fp32, [1, 64, 7]> c = conv(x = mel, weight = " + encoder.weight(conv) +
            ", bias = " + encoder.weight(w.add("convBias", {nmtWidth}, 0.5f)) +
            ", strides = tensor<int32, [1]>([8]), pad_type = string(\"valid\"), dilations = tensor<int32, [1]>([1]), groups = int32(1))")
        .op("tensor<fp32, [1, 1, 64]> past = reduce_mean(x = cache_channel, axes = tensor<int32, [1]>([2]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 64, 1]> past1 = reshape(x = past, shape = tensor<int32, [3]>([1, 64, 1]))")
        .op("tensor<fp32, []> carried = reduce_mean(x = cache_time, axes = tensor<int32, [4]>([0, 1, 2, 3]), keep_dims = bool(false))")
        .op("tensor<fp32, [1, 64, 7]> c1 = add(x = c, y = past1)")
        .op("tensor<fp32, [1, 64, 7]> c2 = add(x = c1, y = carried)");
    std::string summed = "c2";
    if (layout.multilingual) {
        // The prompts come from a seed of their own: the other weights are the English ones.
        encoder.program.input("tensor<int32, [1]>", "prompt_id")
            .op("tensor<fp32, [1, 64]> p = gather(x = " + encoder.weight(w.arrays["prompt"] = miltest::randomArray({nmtPrompts, nmtWidth}, 900, -0.3f, 0.3f)) +
                ", indices = prompt_id, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
            .op("tensor<fp32, [1, 64, 1]> p1 = expand_dims(x = p, axes = tensor<int32, [1]>([2]))")
            .op("tensor<fp32, [1, 64, 7]> c3 = add(x = c2, y = p1)");
        summed = "c3";
    }
    encoder.program.op("tensor<fp32, [1, 64, 7]> encoded = tanh(x = " + summed + ")")
        .op("tensor<fp32, [1, 7, 64]> frames = transpose(x = encoded, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, 4, 64]> tail = slice_by_index(x = frames, begin = tensor<int32, [3]>([0, 3, 0]), end = tensor<int32, [3]>([1, 7, 64]))")
        .op("tensor<fp32, [1, 1, 4, 64]> cache_channel_out = expand_dims(x = tail, axes = tensor<int32, [1]>([0]))")
        .op("tensor<fp32, []> level = reduce_mean(x = mel, axes = tensor<int32, [3]>([0, 1, 2]), keep_dims = bool(false))")
        .op("tensor<fp32, []> level1 = mul(x = level, y = fp32(0.01))")
        .op("tensor<fp32, [1, 1, 64, 8]> kept = mul(x = cache_time, y = fp32(0.5))")
        .op("tensor<fp32, [1, 1, 64, 8]> cache_time_out = add(x = kept, y = level1)")
        .op("tensor<int32, [1]> cache_len_out = add(x = cache_len, y = int32(7))")
        .output("encoded")
        .output("cache_channel_out")
        .output("cache_time_out")
        .output("cache_len_out");
    encoder.write(folder / layout.encoderFile());

    miltest::addTransducerWeights(w, nmtVocabulary, layout.pieces(), nmtWidth, 5.0f);
    miltest::FamilyBundle decoder;
    miltest::addTransducerPrediction(decoder, w, "token", "token_length");
    decoder.program.op("tensor<fp32, [1, 640, 1]> decoder_out = transpose(x = pd, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("decoder_out")
        .output("h_out")
        .output("c_out");
    decoder.write(folder / nmtNames::decoderFile);

    miltest::FamilyBundle joint;
    joint.program.input("tensor<fp32, [1, 640, 1]>", "decoder")
        .op("tensor<fp32, [1, 640]> dt = reshape(x = decoder, shape = tensor<int32, [2]>([1, 640]))");
    addNmtJoint(joint, w, "dt");
    joint.program.output("logits");
    joint.write(folder / nmtNames::jointFile);

    if (!layout.fused.empty()) {
        miltest::FamilyBundle decoderJoint;
        miltest::addTransducerPrediction(decoderJoint, w, "token", "token_length");
        decoderJoint.program.op("tensor<fp32, [1, 640]> dt = reshape(x = pd, shape = tensor<int32, [2]>([1, 640]))");
        addNmtJoint(decoderJoint, w, "dt");
        if (layout.fused == "decoder_joint_argmax") {
            decoderJoint.program.op("tensor<int32, [1]> token_id = reduce_argmax(x = ab, axis = int32(-1), keep_dims = bool(false))").output("token_id");
        } else {
            decoderJoint.program.output("logits");
        }
        decoderJoint.program.output("h_out").output("c_out");
        decoderJoint.write(folder / (layout.fused + ".mlmodelc"));
    }

    const std::string geometry = R"("chunk_mel_frames": 56, "chunk_ms": 560, "pre_encode_cache": 9, "total_mel_frames": 65, "mel_features": 128,
                                    "blank_idx": 1024, "decoder_hidden": 640, "decoder_layers": 2,
                                    "cache_channel_shape": [1, 1, 4, 64], "cache_time_shape": [1, 1, 64, 8])";
    const std::string pieces = R"("0": "▁hello", "1": "▁world", "2": "s", "3": "▁again", "4": "!", "5": "▁ok", "6": "▁yes", "7": "er",
                                  "8": "▁a", "9": "b", "10": ".")";
    if (layout.multilingual) {
        testsupport::writeFile(folder / nmtNames::metadata, "{" + geometry + R"(, "vocab_size": 1024, "encoder_dim": 64, "num_prompts": 4,
                                "default_prompt_id": 0, "prompt_dictionary": {"auto": 0, "en": 1, "de": 2}, "lang_tag_token_ids": [11, 12]})");
        testsupport::writeFile(folder / nmtNames::tokenizer, "{" + pieces + R"(, "11": "<en>", "12": "<de>"})");
    } else {
        testsupport::writeFile(folder / nmtNames::metadata, "{" + geometry + "}");
        testsupport::writeFile(folder / nmtNames::tokenizer, "{" + pieces + "}");
    }
}

constexpr const char* nmtOracle = R"(
w = inputs
for run in range(int(inputs['encoder_runs'][0])):
    p, o = 'encoder_%d_in_' % run, 'encoder_%d_out_' % run
    mel = inputs[p + 'mel'][0]
    c = np.stack([np.einsum('ock,ck->o', w['conv'], mel[:, 8 * t:8 * t + 17]) for t in range(7)], 1) + w['convBias'][:, None]
    prompt = w['prompt'][int(inputs[p + 'prompt_id'][0])][:, None] if p + 'prompt_id' in inputs else 0
    encoded = np.tanh(c + inputs[p + 'cache_channel'][0, 0].mean(0)[:, None] + inputs[p + 'cache_time'].mean() + prompt)
    outputs[o + 'encoded'] = encoded[None]
    outputs[o + 'cache_channel_out'] = encoded.T[3:][None, None]
    outputs[o + 'cache_time_out'] = 0.5 * inputs[p + 'cache_time'] + 0.01 * mel.mean()
    outputs[o + 'cache_len_out'] = inputs[p + 'cache_len'] + 7
def predict(p):
    h = np.tanh(w['embed'][int(inputs[p + 'token'][0, 0])] @ w['predict'].T + inputs[p + 'h_in'][1, 0] @ w['recur'].T)
    hs = np.stack([0.5 * h, h])[:, None]
    return h, hs, 0.5 * inputs[p + 'c_in'] + hs
gaps, spoken = [], 0
def joint(e, h):
    global spoken
    logits = w['jointEncoder'] @ e + w['jointBias'] + w['jointDecoder'] @ h
    top = np.sort(logits)
    gaps.append(top[-1] - top[-2])
    spoken += int(logits.argmax()) < 13
    return logits.reshape(1, 1, 1, -1)
for run in range(int(inputs['decoder_runs'][0])):
    p, o = 'decoder_%d_in_' % run, 'decoder_%d_out_' % run
    h, outputs[o + 'h_out'], outputs[o + 'c_out'] = predict(p)
    outputs[o + 'decoder_out'] = h[None, :, None]
for run in range(int(inputs['joint_runs'][0])):
    p = 'joint_%d_in_' % run
    outputs['joint_%d_out_logits' % run] = joint(inputs[p + 'encoder'][0, :, 0], inputs[p + 'decoder'][0, :, 0])
for run in range(int(inputs.get('decoderJoint_runs', np.zeros(1))[0])):
    p, o = 'decoderJoint_%d_in_' % run, 'decoderJoint_%d_out_' % run
    h, outputs[o + 'h_out'], outputs[o + 'c_out'] = predict(p)
    logits = joint(inputs[p + 'encoder'][0, :, 0], h)
    outputs[o + 'logits'] = logits
    outputs[o + 'token_id'] = np.array([logits.argmax()])
outputs['gap'] = np.array([min(gaps)])
outputs['spoken'] = np.array([spoken])
)";

struct NmtRun {
    std::string text;
    std::vector<TokenTiming> timings;
    std::optional<std::string> language{};
    std::vector<std::string> partials{};
};

// The layout's manager over the folder's models, fed the audio in pieces of the sizes given in
// turn (all of it at once when none are), then finished. A multilingual one loads the folder on
// its own, or (shared) from the set one preload gives every stream, as the application does.
NmtRun nmtRun(const fs::path& models, const NmtLayout& layout, const std::vector<float>& audio, const std::vector<std::size_t>& pieces = {},
              bool shared = false) {
    const auto feed = [&](const auto& process) {
        std::size_t at = 0;
        for (std::size_t k = 0; at < audio.size(); ++k) {
            const auto count = pieces.empty() ? audio.size() : std::min(pieces[k % pieces.size()], audio.size() - at);
            process(streamingtests::monoBuffer(std::span(audio).subspan(at, count)));
            at += count;
        }
    };
    NmtRun run;
    const auto partial = [&](const std::string& text) { run.partials.push_back(text); };
    if (layout.multilingual) {
        StreamingNemotronMultilingualAsrManager manager(platform::ModelConfiguration{});
        if (shared) {
            manager.loadFromShared(StreamingNemotronMultilingualAsrManager::preloadShared(models, platform::ModelConfiguration{}));
        } else {
            manager.loadModels(models);
        }
        manager.setLanguage("de");
        manager.setPartialCallback(partial);
        feed([&](const platform::AudioBuffer& buffer) { manager.process(buffer); });
        auto finished = manager.finishWithTokenTimings();
        run.text = std::move(finished.text);
        run.timings = std::move(finished.timings);
        run.language = manager.lastDecodeStats().detectedLanguage;
    } else {
        StreamingNemotronAsrManager manager(platform::ModelConfiguration{});
        manager.loadModels(models);
        manager.setPartialCallback(partial);
        feed([&](const platform::AudioBuffer& buffer) { manager.process(buffer); });
        auto finished = manager.finishWithTokenTimings();
        run.text = std::move(finished.text);
        run.timings = std::move(finished.tokenTimings);
    }
    return run;
}

void expectNmtRunsEqual(const NmtRun& actual, const NmtRun& expected) {
    EXPECT_EQ(actual.text, expected.text);
    EXPECT_EQ(actual.timings, expected.timings);
    EXPECT_EQ(actual.language, expected.language);
    EXPECT_EQ(actual.partials, expected.partials);
}

std::vector<miltest::Stage> nmtStages(const NmtLayout& layout) {
    std::vector<miltest::Stage> stages = {{"encoder", layout.encoderFile()}, {"decoder", nmtNames::decoderFile}, {"joint", nmtNames::jointFile}};
    if (!layout.fused.empty()) stages.push_back({"decoderJoint", layout.fused + ".mlmodelc"});
    return stages;
}

// Bursts of a gliding tone over noise, silence between them.
std::vector<float> nmtAudio() {
    std::vector<float> audio(9 * 16000, 0.0f);
    const auto noise = miltest::randomValues(audio.size(), 37);
    for (const auto& [from, to] : {std::pair{0.4, 2.6}, std::pair{3.5, 5.2}, std::pair{6.1, 8.7}}) {
        for (auto i = std::size_t(from * 16000); i < std::size_t(to * 16000); ++i) {
            audio[i] = float(0.4 * std::sin(2 * M_PI * (300 + double(i) / 300) * double(i) / 16000.0) + 0.05 * noise[i]);
        }
    }
    return audio;
}

// Each recogniser with the prediction network and the joint apart, and fused.
TEST(NemotronBundleConformance, TranscriptsEqualTheManagerOverNumpysOutputsAndTheChunkedStream) {
    platform::registerMilProgramBackend();
    const auto audio = nmtAudio();
    std::map<bool, NmtRun> apart;
    for (const auto& layout : std::vector<NmtLayout>{{false, ""}, {false, "decoder_joint"}, {true, ""}, {true, "decoder_joint"}, {true, "decoder_joint_argmax"}}) {
        SCOPED_TRACE(layout.name());
        testsupport::TemporaryFolder folder;
        miltest::NamedWeights weights;
        weights.seed = 500;
        writeNmtBundles(folder / "program", weights, layout);
        const auto whole = nmtRun(folder / "program", layout, audio);

        miltest::StageCheck check("conformance-nemotron-" + layout.name(), folder / "program", nmtStages(layout));
        expectNmtRunsEqual(nmtRun(check.record(folder / "recorded"), layout, audio), whole);
        // One prediction a chunk, the last one padded, after the load's probe or warm-up.
        EXPECT_GE(check.predictions("encoder"), 1 + (audio.size() + 8959) / 8960);
        const auto expected = miltest::runPython(nmtOracle, check.recordedInputs(weights.arrays));
        EXPECT_GT(expected.at("gap").values[0], 1e-3f) << "two top logits nearly tie: choose other seeds";
        EXPECT_GE(expected.at("spoken").values[0], 5.0f) << "the weights should speak a few pieces";
        check.expectOutputsNear(expected, 1e-4);
        EXPECT_FALSE(whole.text.empty());
        EXPECT_GE(whole.partials.size(), 2u);
        expectNmtRunsEqual(nmtRun(check.replay(folder / "replayed", expected), layout, audio), whole);

        // The same audio in uneven pieces, some shorter than a chunk, some longer than two.
        expectNmtRunsEqual(nmtRun(folder / "program", layout, audio, {700, 1900, 333, 20100, 8960}), whole);
        if (layout.multilingual) expectNmtRunsEqual(nmtRun(folder / "program", layout, audio, {}, true), whole);
        if (!layout.fused.empty()) {
            EXPECT_EQ(whole.text, apart.at(layout.multilingual).text) << "the fused bundle decodes as the two apart";
        } else {
            apart.emplace(layout.multilingual, whole);
        }
    }
}

// The managers (and the multilingual one's shared preload) pass the backend's refusal on, the
// bundle stays, and they run nothing.
TEST(NemotronBundleConformance, AnEncoderWithAnOpTheBackendLacksIsRefusedAndKept) {
    platform::registerMilProgramBackend();
    for (const bool multilingual : {false, true}) {
        SCOPED_TRACE(multilingual ? "multilingual" : "english");
        testsupport::TemporaryFolder folder;
        miltest::NamedWeights weights;
        const NmtLayout layout{multilingual, ""};
        writeNmtBundles(folder.path(), weights, layout);
        miltest::replaceOpWithLacking(folder.path() / layout.encoderFile(), "tanh");
        const auto buffer = streamingtests::monoBuffer(nmtAudio());
        const auto expectNotInitialized = [](const auto& run) {
            try {
                run();
                ADD_FAILURE() << "a manager without models ran";
            } catch (const ASRError& error) {
                EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized) << error.what();
            }
        };
        if (multilingual) {
            StreamingNemotronMultilingualAsrManager manager(platform::ModelConfiguration{});
            miltest::expectRefusedAndKept([&] { manager.loadModels(folder.path()); }, folder.path() / layout.encoderFile());
            miltest::expectRefusedAndKept([&] { StreamingNemotronMultilingualAsrManager::preloadShared(folder.path(), std::nullopt); },
                                          folder.path() / layout.encoderFile());
            expectNotInitialized([&] { manager.process(buffer); });
        } else {
            StreamingNemotronAsrManager manager(platform::ModelConfiguration{});
            miltest::expectRefusedAndKept([&] { manager.loadModels(folder.path()); }, folder.path() / layout.encoderFile());
            expectNotInitialized([&] { manager.process(buffer); });
        }
    }
}

class NemotronBundleDownload : public sonavel::testing::HubFixture {};

// Through the recogniser's own download and load: the refused bundle is fetched once, kept in
// the cache, and the next load refuses it again without fetching anything.
TEST_F(NemotronBundleDownload, AnEncoderWithAnOpTheBackendLacksIsFetchedOnceAndKept) {
    platform::registerMilProgramBackend();
    miltest::NamedWeights weights;
    const auto served = repository(Repo::nemotronStreaming560) / "nemotron_coreml_560ms";
    writeNmtBundles(served, weights, {false, "decoder_joint"});
    miltest::replaceOpWithLacking(served / nmtNames::encoderInt8File, "tanh");
    // The repository holds a preprocessor too, which the download fetches and the recogniser never loads.
    serve(Repo::nemotronStreaming560, "nemotron_coreml_560ms/preprocessor.mlmodelc/coremldata.bin", "");
    for (const bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "downloaded");
        hub->clearLog();
        StreamingNemotronAsrManager manager(platform::ModelConfiguration{}, NemotronChunkSize::ms560);
        miltest::expectRefusedAndKept([&] { manager.loadModels(models, std::nullopt, {}); },
                                      models / "nemotron-streaming/560ms" / nmtNames::encoderInt8File);
        EXPECT_EQ(fileRequests().empty(), cached);
    }
}

}  // namespace
}  // namespace sonavel
