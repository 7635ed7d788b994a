// The end-of-utterance recogniser on ML Program bundles at each window size: the streaming
// encoder (at 160 ms "audio_signal" [1, 128, 17] with "pre_cache" [1, 128, 16] ahead of it, a
// conv by 8 to "encoded_output" [1, 64, 4]; at 320 and 1280 ms the sizes of their windows),
// plus the running mean its time cache [17, 1, 512, 8] carries from window to window (the
// channel cache taken and left as it is, the length counted), the prediction network
// ("targets" to "decoder" [1, 640, 1], "h_out", "c_out") and the joint ("encoder_step",
// "decoder_step" to "token_id", the blank, the end of utterance and eight pieces), random
// weights, loaded and run by StreamingEouAsrManager, at 160 ms also with the prediction network
// and joint fused into one bundle. numpy recomputes every prediction from what it was given;
// the manager over models answering numpy's outputs gives the same partial and final texts,
// and so does the manager fed the same audio in uneven pieces.

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-stages.hpp"
#include "sonavel/asr/parakeet/streaming/eou/streaming-eou-asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "streaming-audio.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::ParakeetEOU;

constexpr int eouWidth = 64, eouVocabulary = 1027, eouPieces = 8;

// The prediction network over "targets", "h_in" and "c_in" [1, 1, 640]: "h_out", "c_out".
void addEouPrediction(miltest::FamilyBundle& bundle, miltest::NamedWeights& w) {
    bundle.program.input("tensor<int32, [1, 1]>", "targets")
        .input("tensor<fp32, [1, 1, 640]>", "h_in")
        .input("tensor<fp32, [1, 1, 640]>", "c_in")
        .op("tensor<fp32, [1, 1, 32]> e = gather(x = " + bundle.weight(w.shared("embed", {eouVocabulary, 32}, 1.0f)) +
            ", indices = targets, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 1, 640]> p = linear(x = e, weight = " + bundle.weight(w.shared("predict", {640, 32}, 0.3f)) + ")")
        .op("tensor<fp32, [1, 1, 640]> q = linear(x = h_in, weight = " + bundle.weight(w.shared("recur", {640, 640}, 0.03f)) + ")")
        .op("tensor<fp32, [1, 1, 640]> pq = add(x = p, y = q)")
        .op("tensor<fp32, [1, 1, 640]> h_out = tanh(x = pq)")
        .op("tensor<fp32, [1, 1, 640]> c0 = mul(x = c_in, y = fp32(0.5))")
        .op("tensor<fp32, [1, 1, 640]> c_out = add(x = c0, y = h_out)");
}

// The joint over "encoder_step" [1, 64, 1] and the prediction dt [1, 640]: "token_id". Pieces 0
// to 7, the end of utterance and the blank speak; every other id is held far down.
void addEouJoint(miltest::FamilyBundle& bundle, miltest::NamedWeights& w, const std::string& dt) {
    const bool drawn = w.arrays.contains("jointBias");
    auto& bias = w.shared("jointBias", {eouVocabulary}, 0.5f);
    if (!drawn) {
        for (std::int64_t id = eouPieces; id < eouVocabulary; ++id) {
            if (id != 1024 && id != 1026) bias.values[std::size_t(id)] = -30.0f;
        }
        bias.values[1024] -= 0.5f;
        bias.values[1026] += 0.8f;
    }
    bundle.program.input("tensor<fp32, [1, 64, 1]>", "encoder_step")
        .op("tensor<fp32, [1, 64]> et = reshape(x = encoder_step, shape = tensor<int32, [2]>([1, 64]))")
        .op("tensor<fp32, [1, 1027]> a = linear(x = et, weight = " + bundle.weight(w.shared("jointEncoder", {eouVocabulary, eouWidth}, 0.6f)) +
            ", bias = " + bundle.weight(bias) + ")")
        .op("tensor<fp32, [1, 1027]> b = linear(x = " + dt + ", weight = " + bundle.weight(w.shared("jointDecoder", {eouVocabulary, 640}, 0.05f)) + ")")
        .op("tensor<fp32, [1, 1027]> logits = add(x = a, y = b)")
        .op("tensor<int32, [1]> token_id = reduce_argmax(x = logits, axis = int32(-1), keep_dims = bool(false))");
}

// With fused, the two together as well, in the bundle the manager takes in their place when asked to.
void writeEouBundles(const fs::path& folder, miltest::NamedWeights& w, StreamingChunkSize size = StreamingChunkSize::ms160, bool fused = false) {
    const auto& g = geometry(size);
    const auto mel = g.melFrames, cached = g.preCacheSize, frames = (mel + cached - 9) / 8 + 1;
    miltest::FamilyBundle encoder;
    encoder.program.input(fmt::format("tensor<fp32, [1, 128, {}]>", mel), "audio_signal")
        .input("tensor<int32, [1]>", "audio_length")
        .input(fmt::format("tensor<fp32, [1, 128, {}]>", cached), "pre_cache")
        .input("tensor<fp32, [17, 1, 70, 512]>", "cache_last_channel")
        .input("tensor<fp32, [17, 1, 512, 8]>", "cache_last_time")
        .input("tensor<int32, [1]>", "cache_last_channel_len")
        .op(fmt::format("tensor<fp32, [1, 128, {}]> x = concat(values = (pre_cache, audio_signal), axis = int32(2), interleave = bool(false))", mel + cached))
        .op(fmt::format("tensor<fp32, [1, 64, {}]> c = conv(x = x, weight = {}, bias = {}, strides = tensor<int32, [1]>([8]), pad_type = string(\"valid\"), "
                        "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
                        frames, encoder.weight(w.add("conv", {eouWidth, 128, 9}, 0.05f)), encoder.weight(w.add("convBias", {eouWidth}, 0.1f))))
        .op("tensor<fp32, []> carried = reduce_mean(x = cache_last_time, axes = tensor<int32, [4]>([0, 1, 2, 3]), keep_dims = bool(false))")
        .op(fmt::format("tensor<fp32, [1, 64, {}]> c1 = add(x = c, y = carried)", frames))
        .op(fmt::format("tensor<fp32, [1, 64, {}]> encoded_output = tanh(x = c1)", frames))
        .op(fmt::format("tensor<fp32, [1, 128, {}]> new_pre_cache = slice_by_index(x = x, begin = tensor<int32, [3]>([0, 0, {}]), end = tensor<int32, [3]>([1, 128, {}]))",
                        cached, mel, mel + cached))
        .op("tensor<fp32, []> level = reduce_mean(x = audio_signal, axes = tensor<int32, [3]>([0, 1, 2]), keep_dims = bool(false))")
        .op("tensor<fp32, []> level1 = mul(x = level, y = fp32(0.1))")
        .op("tensor<fp32, [17, 1, 512, 8]> kept = mul(x = cache_last_time, y = fp32(0.5))")
        .op("tensor<fp32, [17, 1, 512, 8]> new_cache_last_time = add(x = kept, y = level1)")
        .op("tensor<int32, [1]> new_cache_last_channel_len = add(x = cache_last_channel_len, y = int32(1))")
        .output("encoded_output")
        .output("new_pre_cache")
        .output("new_cache_last_time")
        .output("new_cache_last_channel_len");
    encoder.write(folder / names::encoderFile);

    miltest::FamilyBundle decoder;
    addEouPrediction(decoder, w);
    decoder.program.input("tensor<int32, [1]>", "target_length")
        .op("tensor<fp32, [1, 640, 1]> decoder = transpose(x = h_out, perm = tensor<int32, [3]>([0, 2, 1]))")
        .output("decoder")
        .output("h_out")
        .output("c_out");
    decoder.write(folder / names::decoderFile);

    miltest::FamilyBundle joint;
    joint.program.input("tensor<fp32, [1, 640, 1]>", "decoder_step")
        .op("tensor<fp32, [1, 640]> dt = reshape(x = decoder_step, shape = tensor<int32, [2]>([1, 640]))");
    addEouJoint(joint, w, "dt");
    joint.program.output("token_id");
    joint.write(folder / names::jointFile);

    if (fused) {
        miltest::FamilyBundle both;
        addEouPrediction(both, w);
        both.program.op("tensor<fp32, [1, 640]> dt = reshape(x = h_out, shape = tensor<int32, [2]>([1, 640]))");
        addEouJoint(both, w, "dt");
        both.program.output("token_id").output("h_out").output("c_out");
        both.write(folder / std::string(StreamingEouAsrManager::fusedModelFile));
    }

    testsupport::writeFile(folder / names::vocab,
                           R"({"0": "▁hello", "1": "▁world", "2": "s", "3": "▁again", "4": "!", "5": "▁ok", "6": "▁yes", "7": "er"})");
}

constexpr const char* eouOracle = R"(
w = inputs
for run in range(int(inputs['encoder_runs'][0])):
    p, o = 'encoder_%d_in_' % run, 'encoder_%d_out_' % run
    x = np.concatenate([inputs[p + 'pre_cache'][0], inputs[p + 'audio_signal'][0]], 1)
    time = inputs[p + 'cache_last_time']
    frames = (x.shape[1] - 9) // 8 + 1
    c = np.stack([sum(w['conv'][:, :, k] @ x[:, 8 * t + k] for k in range(9)) for t in range(frames)], 1) + w['convBias'][:, None]
    outputs[o + 'encoded_output'] = np.tanh(c + time.mean())[None]
    outputs[o + 'new_pre_cache'] = x[None, :, inputs[p + 'audio_signal'].shape[2]:]
    outputs[o + 'new_cache_last_time'] = 0.5 * time + 0.1 * inputs[p + 'audio_signal'].mean()
    outputs[o + 'new_cache_last_channel_len'] = inputs[p + 'cache_last_channel_len'] + 1
def predict(p, o):
    h = np.tanh(w['embed'][int(inputs[p + 'targets'][0, 0])] @ w['predict'].T + inputs[p + 'h_in'][0, 0] @ w['recur'].T)
    outputs[o + 'h_out'] = h[None, None]
    outputs[o + 'c_out'] = (0.5 * inputs[p + 'c_in'][0, 0] + h)[None, None]
    return h
gaps, spoken = [], 0
def joint(p, o, h):
    global spoken
    logits = w['jointEncoder'] @ inputs[p + 'encoder_step'][0, :, 0] + w['jointBias'] + w['jointDecoder'] @ h
    top = np.sort(logits)
    gaps.append(top[-1] - top[-2])
    token = int(logits.argmax())
    spoken += token < 8
    outputs[o + 'token_id'] = np.array([token])
for run in range(int(inputs['decoder_runs'][0])):
    p, o = 'decoder_%d_in_' % run, 'decoder_%d_out_' % run
    outputs[o + 'decoder'] = predict(p, o)[None, :, None]
for run in range(int(inputs['joint_runs'][0])):
    p = 'joint_%d_in_' % run
    joint(p, 'joint_%d_out_' % run, inputs[p + 'decoder_step'][0, :, 0])
for run in range(int(inputs.get('fused_runs', np.zeros(1))[0])):
    p, o = 'fused_%d_in_' % run, 'fused_%d_out_' % run
    joint(p, o, predict(p, o))
outputs['gap'] = np.array([min(gaps)])
outputs['spoken'] = np.array([spoken])
)";

struct EouRun {
    std::string text;
    std::vector<std::string> partials, utterances;
    bool operator==(const EouRun&) const = default;
};

// The manager over the folder's models (with fused, asked for the prediction network and joint
// in one bundle), fed the audio in pieces of the sizes given in turn (all of it at once when
// none are).
EouRun eouRun(const fs::path& models, StreamingChunkSize size, bool fused, const std::vector<float>& audio, const std::vector<std::size_t>& pieces = {}) {
    StreamingEouAsrManager manager(platform::ModelConfiguration{}, size, 320, false, [fused](const std::string& name) {
        return fused && name == "SONAVEL_EOU_FUSED" ? std::optional<std::string>("1") : std::nullopt;
    });
    manager.loadModels(models);
    EXPECT_EQ(manager.usesFusedDecoder(), fused);
    EouRun run;
    manager.setPartialCallback([&](const std::string& text) { run.partials.push_back(text); });
    manager.setEouCallback([&](const std::string& text) { run.utterances.push_back(text); });
    if (pieces.empty()) {
        manager.appendAudio(streamingtests::monoBuffer(audio));
        manager.processBufferedAudio();
    } else {
        std::size_t at = 0;
        for (std::size_t k = 0; at < audio.size(); ++k) {
            const auto count = std::min(pieces[k % pieces.size()], audio.size() - at);
            manager.process(streamingtests::monoBuffer(std::span(audio).subspan(at, count)));
            at += count;
        }
    }
    run.text = manager.finish();
    return run;
}

// Each window size; at 160 ms also with the prediction network and joint fused into one bundle.
TEST(EouBundleConformance, TranscriptsEqualTheManagerOverNumpysOutputsAndTheChunkedStream) {
    platform::registerMilProgramBackend();
    // Bursts of a gliding tone over noise, with silence after each.
    std::vector<float> audio(3 * 16000, 0.0f);
    const auto noise = miltest::randomValues(audio.size(), 31);
    for (const auto& [from, to] : {std::pair{1000, 6000}, std::pair{8000, 12500}, std::pair{21000, 30000}, std::pair{36000, 44000}}) {
        for (int i = from; i < to; ++i) {
            audio[std::size_t(i)] = float(0.4 * std::sin(2 * M_PI * (300 + i / 40) * i / 16000.0) + 0.05 * noise[std::size_t(i)]);
        }
    }
    struct Case {
        StreamingChunkSize size;
        bool fused;
    };
    std::map<StreamingChunkSize, EouRun> apart;
    for (const auto& c : {Case{StreamingChunkSize::ms160, false}, Case{StreamingChunkSize::ms160, true}, Case{StreamingChunkSize::ms320, false},
                          Case{StreamingChunkSize::ms1280, false}}) {
        const auto name = std::string(geometry(c.size).modelSubdirectory) + (c.fused ? " fused" : "");
        SCOPED_TRACE(name);
        testsupport::TemporaryFolder folder;
        miltest::NamedWeights weights;
        writeEouBundles(folder / "program", weights, c.size, c.fused);
        const auto run = [&](const fs::path& models, const std::vector<std::size_t>& pieces = {}) { return eouRun(models, c.size, c.fused, audio, pieces); };
        const auto whole = run(folder / "program");

        std::vector<miltest::Stage> stages = {{"encoder", names::encoderFile}, {"decoder", names::decoderFile}, {"joint", names::jointFile}};
        if (c.fused) stages.push_back({"fused", std::string(StreamingEouAsrManager::fusedModelFile)});
        miltest::StageCheck check("conformance-eou-" + name, folder / "program", stages);
        EXPECT_EQ(run(check.record(folder / "recorded")), whole);
        if (c.fused) {
            EXPECT_EQ(check.predictions("joint"), 0u);
        }
        const auto expected = miltest::runPython(eouOracle, check.recordedInputs(weights.arrays, {"cache_last_channel"}));
        ASSERT_GT(expected.at("gap").values[0], 1e-3f) << "two top logits nearly tie: choose other seeds";
        ASSERT_GE(expected.at("spoken").values[0], 3.0f) << "the weights should speak a few pieces";
        check.expectOutputsNear(expected, 1e-4);
        EXPECT_FALSE(whole.text.empty());
        EXPECT_EQ(run(check.replay(folder / "replayed", expected)), whole);

        // The same audio in uneven pieces, some shorter than a window's shift, some longer than a window.
        EXPECT_EQ(run(folder / "program", {700, 1900, 333, 4100, 1280, 23000}), whole);
        if (c.fused) {
            EXPECT_EQ(whole, apart.at(c.size)) << "the fused bundle decodes as the two apart";
        } else {
            apart.emplace(c.size, whole);
        }
    }
}

// The manager passes the backend's refusal on, the bundle stays, and it runs nothing.
TEST(EouBundleConformance, AJointWithAnOpTheBackendLacksIsRefusedAndKept) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writeEouBundles(folder.path(), weights);
    miltest::replaceOpWithLacking(folder / names::jointFile, "reduce_argmax");
    StreamingEouAsrManager manager(platform::ModelConfiguration{}, StreamingChunkSize::ms160, 320, false,
                                   [](const std::string&) { return std::optional<std::string>(); });
    miltest::expectRefusedAndKept([&] { manager.loadModels(folder.path()); }, folder / names::jointFile);
    EXPECT_THROW(manager.process(streamingtests::monoBuffer(std::vector<float>(16000, 0.1f))), ASRError);
}

}  // namespace
}  // namespace sonavel
