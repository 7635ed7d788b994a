// The token-and-duration recogniser on ML Program bundles: a tiny preprocessor, encoder,
// LSTM prediction network and joint with the real feature names and shapes, random weights
// from fixed seeds, written as bundles and loaded through AsrModels, then a whole
// transcription by AsrManager compared with numpy running the same network and the same
// greedy decode. Two versions: v2 (preprocessor and encoder apart, an encoder of 1,024 and a
// two-layer prediction network) and tdtCtc110m (the preprocessor that also encodes, 512 wide,
// one layer, with its CTC head beside it). The joint's duration head always picks one frame
// and its blank wins only where the encoder is silent, so the decode is one decision per
// frame and the tokens are those of separated top logits. Then a bundle using an op the
// backend lacks.

#include <cmath>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Version = AsrModelVersion;

// The program text below spells out the sizes that follow from these: 640, 1025 (blank + 1) and
// 1030 (blank + 1 + durations), and the numpy script repeats 640, 1024 and 1025. Changing
// predictor, blank or durations therefore means changing those strings too. Only melBins is
// substituted throughout, and the script reads it from the filters' shape.
constexpr int melBins = 16, predictor = 640, blank = 1024, durations = 5;

// Preprocessor: a learned filterbank (conv, 320 taps every 160 samples), log(1 + x²).
// Encoder: conv by 8 frames, layer_norm, linear, tanh, to the version's width. Both silent on
// silence. For a version whose preprocessor also encodes, one bundle does both.
void writeFrontEnd(const std::filesystem::path& folder, miltest::NamedWeights& weights, Version version) {
    // The width depends on the version, so it goes into the tensor types as text, and the
    // encoder's output and the joint's encoder_step must both use it.
    const int hidden = encoderHiddenSize(version);
    const auto bins = std::to_string(melBins), width = std::to_string(hidden);
    miltest::FamilyBundle pre;
    pre.program.input("tensor<fp32, [1, ?]>", "audio_signal").input("tensor<int32, [1]>", "audio_length");
    // With 160 zeros on each side, a 320-tap filter moving by 160 gives N / 160 + 1 frames, which
    // is what mel_length computes: 48,000 samples give 301. Adding 1 before the logarithm keeps
    // its argument at 1 or more, so an epsilon of 0 is enough and silence comes out as exactly 0.
    pre.program.op("tensor<fp32, [1, 1, ?]> a = expand_dims(x = audio_signal, axes = tensor<int32, [1]>([1]))")
        .op("tensor<fp32, [1, " + bins + ", ?]> f = conv(x = a, weight = " + pre.weight(weights.add("filters", {melBins, 1, 320}, 0.1f)) +
            ", strides = tensor<int32, [1]>([160]), pad_type = string(\"custom\"), pad = tensor<int32, [2]>([160, 160]), dilations = tensor<int32, [1]>([1]), "
            "groups = int32(1))")
        .op("tensor<fp32, [1, " + bins + ", ?]> f2 = square(x = f)")
        .op("tensor<fp32, [1, " + bins + ", ?]> f3 = add(x = f2, y = fp32(1))")
        .op("tensor<fp32, [1, " + bins + ", ?]> mel = log(x = f3, epsilon = fp32(0))")
        .op("tensor<int32, [1]> frames = floor_div(x = audio_length, y = int32(160))")
        .op("tensor<int32, [1]> mel_length = add(x = frames, y = int32(1))");

    miltest::FamilyBundle split;
    // For a fused version this refers to the preprocessor's own program, so the encoder ops below
    // are appended to it and read mel and mel_length as inner values; split then stays empty and
    // is not written.
    auto& encoder = hasFusedEncoder(version) ? pre : split;
    if (!hasFusedEncoder(version)) {
        // In the split case the two features become outputs and the bundle is written here, before
        // any encoder op is added to the other program.
        pre.program.output("mel").output("mel_length");
        pre.write(folder / std::string(preprocessorFile(version)), {{"audio_signal", miltest::rangedLast({1}, 480000)}});
        // The encoder's inputs carry the names of the preprocessor's outputs, so the ops below
        // read the same in either layout.
        encoder.program.input("tensor<fp32, [1, " + bins + ", ?]>", "mel").input("tensor<int32, [1]>", "mel_length");
    }
    // A kernel and stride of 8 with 7 zeros on the right give one step for each started group of 8
    // mel frames, (F + 7) / 8 rounded down: 301 frames become 38, the same as encoder_length. No
    // op here has a bias, so zero mel stays zero through the normalisation and tanh. The
    // projection's scale grows as the width shrinks (0.06 at 1,024, about 0.085 at 512), which
    // keeps the spread of its sums, and so the saturation of tanh, alike in both versions.
    encoder.program.op("tensor<fp32, [1, " + width + ", ?]> c = conv(x = mel, weight = " + encoder.weight(weights.add("subsample", {hidden, melBins, 8}, 0.2f)) +
                       ", strides = tensor<int32, [1]>([8]), pad_type = string(\"custom\"), pad = tensor<int32, [2]>([0, 7]), dilations = tensor<int32, [1]>([1]), "
                       "groups = int32(1))")
        .op("tensor<fp32, [1, ?, " + width + "]> ct = transpose(x = c, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<fp32, [1, ?, " + width + "]> n = layer_norm(x = ct, axes = tensor<int32, [1]>([-1]), gamma = " + encoder.weight(weights.add("gamma", {hidden}, 1.0f)) +
            ", epsilon = fp32(1e-05))")
        .op("tensor<fp32, [1, ?, " + width + "]> l = linear(x = n, weight = " + encoder.weight(weights.add("projection", {hidden, hidden}, 0.06f * std::sqrt(1024.0f / float(hidden)))) + ")")
        .op("tensor<fp32, [1, ?, " + width + "]> e = tanh(x = l)")
        .op("tensor<fp32, [1, " + width + ", ?]> encoder = transpose(x = e, perm = tensor<int32, [3]>([0, 2, 1]))")
        .op("tensor<int32, [1]> m7 = add(x = mel_length, y = int32(7))")
        .op("tensor<int32, [1]> encoder_length = floor_div(x = m7, y = int32(8))")
        .output("encoder")
        .output("encoder_length");
    // A fused bundle can be written only now, once the encoder ops and outputs are in its program;
    // mel is not among its outputs.
    if (hasFusedEncoder(version)) {
        pre.write(folder / std::string(preprocessorFile(version)), {{"audio_signal", miltest::rangedLast({1}, 480000)}});
    } else {
        // The encoder's file name is dereferenced only on this branch, where the version has a
        // separate encoder.
        split.write(folder / std::string(*encoderFile(version)), {{"mel", miltest::rangedLast({1, std::size_t(melBins)}, 4000)}});
    }
}

// Prediction network: embedding, the version's LSTM layers of 640 (gate blocks i, f, o, z), the
// projection as [1, 640, 1].
void writePredictionNetwork(const std::filesystem::path& bundle, miltest::NamedWeights& weights, int layers) {
    // The hidden and cell states hold one row for each layer, and inputs and outputs share this
    // type so that one call's result can feed the next.
    const auto state = fmt::format("tensor<fp32, [{}, 1, 640]>", layers);
    miltest::FamilyBundle net;
    net.program.input("tensor<int32, [1, 1]>", "targets").input("tensor<int32, [1]>", "target_length").input(state, "h_in").input(state, "c_in");
    // The table has blank + 1 rows because decoding starts by feeding the blank, id 1024, as the
    // previous token.
    net.program.op("tensor<fp32, [1, 1, 640]> embedded = gather(x = " + net.weight(weights.add("embedding", {blank + 1, predictor}, 0.5f)) +
                   ", indices = targets, axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))");
    // The LSTM op takes the sequence axis first, so batch and sequence change places; both are 1
    // here, so the values keep their order.
    net.program.op("tensor<fp32, [1, 1, 640]> x0 = transpose(x = embedded, perm = tensor<int32, [3]>([1, 0, 2]))");
    // input names the value the next layer reads, while hs and cs collect the names of the layers'
    // final states for the stack ops after the loop.
    std::string input = "x0", hs, cs;
    for (int layer = 0; layer < layers; ++layer) {
        const auto l = std::to_string(layer);
        // Each layer takes its own row of the stacked states, and squeeze_mask drops the layer
        // axis to leave [1, 640]; layer 1 slices from [1, 0, 0] to [2, 1, 640]. The order of the
        // four 640-row blocks in the weights and bias must match the np.split in the numpy script,
        // or the two networks differ.
        net.program.op(fmt::format("tensor<fp32, [1, 640]> h{0}i = slice_by_index(x = h_in, begin = tensor<int32, [3]>([{0}, 0, 0]), end = tensor<int32, [3]>([{1}, 1, 640]), "
                                   "squeeze_mask = tensor<bool, [3]>([true, false, false]))",
                                   layer, layer + 1))
            .op(fmt::format("tensor<fp32, [1, 640]> c{0}i = slice_by_index(x = c_in, begin = tensor<int32, [3]>([{0}, 0, 0]), end = tensor<int32, [3]>([{1}, 1, 640]), "
                            "squeeze_mask = tensor<bool, [3]>([true, false, false]))",
                            layer, layer + 1))
            .op("tensor<fp32, [1, 1, 640]> y" + l + ", tensor<fp32, [1, 640]> h" + l + "o, tensor<fp32, [1, 640]> c" + l + "o = lstm(x = " + input +
                ", initial_h = h" + l + "i, initial_c = c" + l + "i, weight_ih = " + net.weight(weights.add("wih" + l, {4 * predictor, predictor}, 0.05f)) +
                ", weight_hh = " + net.weight(weights.add("whh" + l, {4 * predictor, predictor}, 0.05f)) +
                ", bias = " + net.weight(weights.add("b" + l, {4 * predictor}, 0.2f)) +
                ", direction = string(\"forward\"), output_sequence = bool(true), recurrent_activation = string(\"sigmoid\"), cell_activation = string(\"tanh\"), "
                "activation = string(\"tanh\"))");
        // The next layer reads this layer's output sequence, and after the last layer the
        // projection does.
        input = "y" + l;
        // For two layers hs ends as "h0o, h1o"; the order matters, since row n of the stacked
        // state must return to layer n on the next call.
        hs += (layer ? ", h" : "h") + l + "o";
        cs += (layer ? ", c" : "c") + l + "o";
    }
    // Stacking on axis 0 restores the shape of h_in and c_in. The transpose turns sequence, batch,
    // features into the [1, 640, 1] the joint expects. The identity op changes no value, and the
    // refusal test below relies on finding it in this bundle.
    net.program.op(state + " h_out = stack(values = (" + hs + "), axis = int32(0))")
        .op(state + " c_out = stack(values = (" + cs + "), axis = int32(0))")
        .op("tensor<fp32, [1, 640, 1]> projected = transpose(x = " + input + ", perm = tensor<int32, [3]>([1, 2, 0]))")
        .op("tensor<fp32, [1, 640, 1]> decoder = identity(x = projected)")
        .output("decoder")
        .output("h_out")
        .output("c_out");
    net.write(bundle);
}

// Joint: relu(W_e·enc + W_d·dec), token logits (the blank's row zero, its bias 1) and
// duration logits (the bias of one frame 6); token_prob is the softmax's top value.
void writeJoint(const std::filesystem::path& bundle, miltest::NamedWeights& weights, int hidden) {
    // Rows 0 to 1023 score the tokens, row 1024 the blank and rows 1025 to 1029 the durations. The
    // edits below go through references into the shared weights, so numpy receives the edited
    // values. Both references are used again after further calls to add, so the store has to keep
    // them valid when it grows.
    auto& out = weights.add("out", {blank + 1 + durations, predictor}, 0.12f);
    auto& outBias = weights.add("outBias", {blank + 1 + durations}, 0.05f);
    // With its row zero the blank's logit is exactly its bias, 1, whatever the inputs; a token is
    // chosen only where its own logit rises above 1.
    for (int k = 0; k < predictor; ++k) out.values[static_cast<std::size_t>(blank * predictor + k)] = 0;
    outBias.values[blank] = 1.0f;
    // Setting bin 1 to 6 and the others to 0, and cutting their weights to a tenth, leaves the
    // random part too small to change the winner. The numpy script asserts this in each frame it
    // decodes.
    for (int d = 0; d < durations; ++d) {
        outBias.values[static_cast<std::size_t>(blank + 1 + d)] = d == 1 ? 6.0f : 0.0f;
        for (int k = 0; k < predictor; ++k) out.values[static_cast<std::size_t>((blank + 1 + d) * predictor + k)] *= 0.1f;
    }
    miltest::FamilyBundle joint;
    joint.program.input(fmt::format("tensor<fp32, [1, {}, 1]>", hidden), "encoder_step").input("tensor<fp32, [1, 640, 1]>", "decoder_step");
    // The softmax runs over the 1,025 token logits alone, after the split, so the duration scores
    // have no part in token_prob; the script normalises its probabilities the same way. The
    // reshapes give all three outputs the shape [1, 1, 1].
    joint.program.op(fmt::format("tensor<fp32, [1, {}]> e = squeeze(x = encoder_step, axes = tensor<int32, [1]>([2]))", hidden))
        .op("tensor<fp32, [1, 640]> d = squeeze(x = decoder_step, axes = tensor<int32, [1]>([2]))")
        .op("tensor<fp32, [1, 640]> pe = linear(x = e, weight = " + joint.weight(weights.add("jointEncoder", {predictor, hidden}, 0.08f * std::sqrt(1024.0f / float(hidden)))) + ")")
        .op("tensor<fp32, [1, 640]> pd = linear(x = d, weight = " + joint.weight(weights.add("jointDecoder", {predictor, predictor}, 0.02f)) + ")")
        .op("tensor<fp32, [1, 640]> s = add(x = pe, y = pd)")
        .op("tensor<fp32, [1, 640]> r = relu(x = s)")
        .op("tensor<fp32, [1, 1030]> logits = linear(x = r, weight = " + joint.weight(out) + ", bias = " + joint.weight(outBias) + ")")
        .op("tensor<fp32, [1, 1025]> tokenLogits, tensor<fp32, [1, 5]> durationLogits = split(x = logits, split_sizes = tensor<int32, [2]>([1025, 5]), axis = int32(-1))")
        .op("tensor<fp32, [1, 1025]> p = softmax(x = tokenLogits, axis = int32(-1))")
        .op("tensor<fp32, [1, 1]> top = reduce_max(x = p, axes = tensor<int32, [1]>([-1]), keep_dims = bool(true))")
        .op("tensor<fp32, [1, 1, 1]> token_prob = expand_dims(x = top, axes = tensor<int32, [1]>([0]))")
        .op("tensor<int32, [1]> best = reduce_argmax(x = tokenLogits, axis = int32(-1), keep_dims = bool(false))")
        .op("tensor<int32, [1, 1, 1]> token_id = reshape(x = best, shape = tensor<int32, [3]>([1, 1, 1]))")
        .op("tensor<int32, [1]> bin = reduce_argmax(x = durationLogits, axis = int32(-1), keep_dims = bool(false))")
        .op("tensor<int32, [1, 1, 1]> duration = reshape(x = bin, shape = tensor<int32, [3]>([1, 1, 1]))")
        .output("token_id")
        .output("token_prob")
        .output("duration");
    joint.write(bundle);
}

// Writes a JSON array in which a token's position is its id; the blank has no entry. The doubled
// backslash puts the escape itself into the file, for the JSON parser to turn into the word-start
// mark, so each token begins a word.
void writeVocabulary(const std::filesystem::path& file) {
    std::ofstream out(file);
    out << "[";
    for (int id = 0; id < blank; ++id) out << (id ? ", " : "") << "\"\\u2581t" << id << "\"";
    out << "]";
}

// The same network and decode in numpy: one decision per frame below the last usable one,
// a token fed back through the LSTM, a blank moving on.
constexpr const char* tdtOracle = R"(
w = inputs
audio = inputs['audio'][0].astype(np.float64)
usable = int(inputs['usable'][0])
padded = np.concatenate([np.zeros(160), audio, np.zeros(160)])
frames = audio.size // 160 + 1
windows = np.stack([padded[f * 160:f * 160 + 320] for f in range(frames)], 1)
mel = np.log1p((w['filters'][:, 0, :].astype(np.float64) @ windows) ** 2)
melp = np.concatenate([mel, np.zeros((mel.shape[0], 7))], 1)
steps = (frames + 7) // 8
sub = w['subsample'].astype(np.float64)
c = np.stack([np.einsum('hck,ck->h', sub, melp[:, t * 8:t * 8 + 8]) for t in range(steps)], 0)
n = (c - c.mean(-1, keepdims=True)) / np.sqrt(c.var(-1, keepdims=True) + 1e-5) * w['gamma']
enc = np.tanh(n @ w['projection'].astype(np.float64).T)
outputs['encoder'] = enc.T[None]
def sigmoid(x): return 1 / (1 + np.exp(-x))
def predict(token, h, c):
    x = w['embedding'][token].astype(np.float64)
    hs, cs = [], []
    for l in range(layers):
        g = w['wih%d' % l] @ x + w['whh%d' % l] @ h[l] + w['b%d' % l]
        i, f, o, z = np.split(g, 4)
        cn = sigmoid(f) * c[l] + sigmoid(i) * np.tanh(z)
        hn = sigmoid(o) * np.tanh(cn)
        hs.append(hn); cs.append(cn); x = hn
    return x, np.stack(hs), np.stack(cs)
def joint(e, d):
    r = np.maximum(w['jointEncoder'] @ e + w['jointDecoder'] @ d, 0)
    logits = w['out'] @ r + w['outBias']
    return logits[:1025], logits[1025:]
layers = int(inputs['layers'][0])
h = np.zeros((layers, 640)); cc = np.zeros((layers, 640))
dec, h, cc = predict(1024, h, cc)
tokens, probs, gaps = [], [], []
for t in range(usable - 1):
    logits, dur = joint(enc[t], dec)
    top = np.sort(logits)[-2:]
    gaps.append(top[1] - top[0])
    assert dur.argmax() == 1
    k = int(logits.argmax())
    if k == 1024: continue
    tokens.append(k)
    p = np.exp(logits - logits.max()); probs.append(p[k] / p.sum())
    dec, h, cc = predict(k, h, cc)
outputs['tokens'] = np.array(tokens, dtype=np.float32)
outputs['probs'] = np.array(probs, dtype=np.float32)
outputs['gap'] = np.array([min(gaps)], dtype=np.float32)
)";

// Speech-like bursts (tones under a noise envelope) with silence between and after them.
std::vector<float> tdtAudio() {
    // Three seconds at 16 kHz, zero wherever no burst writes.
    std::vector<float> audio(16000 * 3, 0.0f);
    // The fixed seed makes the audio, and with it the expected tokens, the same on each run.
    const auto noise = miltest::randomValues(audio.size(), 7);
    for (int burst = 0; burst < 4; ++burst) {
        // Bursts start at samples 1600, 11200, 20800 and 30400 and last 6400, which leaves 3200
        // silent samples between them and 11200 after the last, room for frames where the blank
        // wins.
        const int begin = 1600 + burst * 9600, length = 6400;
        for (int i = 0; i < length; ++i) {
            // The half sine starts at 0 and falls back almost to 0, so a burst has no hard edges.
            const double t = double(i) / 16000, envelope = std::sin(M_PI * i / length);
            // The lower tone rises from 180 to 450 Hz over the four bursts and the upper one
            // alternates between 1300 and 2600 Hz, so the bursts give the encoder different
            // frames.
            audio[std::size_t(begin + i)] =
                float(envelope * (0.4 * std::sin(2 * M_PI * (180 + 90 * burst) * t) + 0.2 * std::sin(2 * M_PI * 1300 * t * (1 + burst % 2)) + 0.15 * noise[std::size_t(begin + i)]));
        }
    }
    return audio;
}

// The version's bundles and vocabulary in the folder; for tdtCtc110m with a CTC head beside them
// (frames of the encoder to scores over the vocabulary and the blank).
void writeTdtModels(const std::filesystem::path& folder, miltest::NamedWeights& weights, Version version) {
    // All the networks add to one store, and numpy looks the weights up by name, so a name must
    // not be used twice within a version.
    writeFrontEnd(folder, weights, version);
    writePredictionNetwork(folder / std::string(decoderFile(version)), weights, decoderLayers(version));
    writeJoint(folder / std::string(jointFile(version)), weights, encoderHiddenSize(version));
    writeVocabulary(folder / std::string(vocabularyFile(version)));
    if (version != Version::tdtCtc110m) return;
    const int hidden = encoderHiddenSize(version);
    miltest::FamilyBundle head;
    // Softmax followed by log with an epsilon of 0 turns the linear scores into log probabilities
    // for each encoder frame.
    head.program.input(fmt::format("tensor<fp32, [1, {}, ?]>", hidden), "encoder")
        .op(fmt::format("tensor<fp32, [1, ?, {}]> e = transpose(x = encoder, perm = tensor<int32, [3]>([0, 2, 1]))", hidden))
        .op("tensor<fp32, [1, ?, 1025]> logits = linear(x = e, weight = " + head.weight(weights.add("ctc", {blank + 1, hidden}, 0.05f)) + ")")
        .op("tensor<fp32, [1, ?, 1025]> p = softmax(x = logits, axis = int32(-1))")
        .op("tensor<fp32, [1, ?, 1025]> ctc_logits = log(x = p, epsilon = fp32(0))")
        .output("ctc_logits");
    // The head's file name comes from a constant and not from the version, unlike the other
    // bundles.
    head.write(folder / std::string(ModelNames::ASR::ctcHeadFile), {{"encoder", miltest::rangedLast({1, std::size_t(hidden)}, 4000)}});
}

// The encoder's output for the aligned audio, from the version's preprocessor (and encoder).
std::vector<float> tdtEncoderOutput(const AsrModels& models, const std::vector<float>& aligned) {
    // Calls the loaded models directly, without the manager, so a wrong encoder can be told from a
    // wrong decode.
    auto audio = miltest::multiArray({.shape = {1, std::int64_t(aligned.size())}, .values = aligned});
    auto length = platform::MultiArray::make({1}, platform::MultiArrayDataType::int32);
    length->setValue(0, double(aligned.size()));
    auto outputs = models.preprocessor.prediction(platform::DictionaryFeatureProvider({{"audio_signal", audio}, {"audio_length", length}}));
    // With a separate encoder the first outputs hold only mel and its length, so they are passed
    // on and replaced; a fused preprocessor has already produced the "encoder" feature read below.
    if (models.encoder) {
        outputs = models.encoder->prediction(
            platform::DictionaryFeatureProvider({{"mel", outputs.requiredFeature("mel")}, {"mel_length", outputs.requiredFeature("mel_length")}}));
    }
    // The values come out flat, in the order width by steps, which is why the script transposes
    // its own result before storing it.
    return platform::readFloats(*outputs.requiredFeature("encoder"));
}

// v2, and tdtCtc110m, whose preprocessor also encodes; its CTC head loads beside the others
// (nothing in the recogniser runs it).
TEST(TdtBundleConformance, TranscriptionEqualsTheNumpyNetworkAndDecode) {
    // Each test registers the backend itself so that it can run alone; when both run in one
    // process the call is made twice.
    platform::registerMilProgramBackend();
    const auto audio = tdtAudio();
    for (const auto version : {Version::v2, Version::tdtCtc110m}) {
        SCOPED_TRACE(version == Version::v2 ? "v2" : "tdtCtc110m");
        // A new folder and new weights for each version: the names repeat between versions but the
        // shapes do not.
        testsupport::TemporaryFolder folder;
        miltest::NamedWeights weights;
        writeTdtModels(folder.path(), weights, version);
        auto models = AsrModels::loadLocal(folder.path(), version);
        EXPECT_EQ(models.encoder.has_value(), version == Version::v2);
        EXPECT_EQ(models.ctcHead.has_value(), version == Version::tdtCtc110m);
        AsrManager manager({}, models);
        // The state needs as many layers as the bundle's h_in and c_in, and a new one is made for
        // each version because the numpy decode also starts from zeros.
        TdtDecoderState state(decoderLayers(version));
        const auto result = manager.transcribe(audio, state);
        // The timings are optional and dereferenced further down, so the test stops here if there
        // are none.
        ASSERT_TRUE(result.tokenTimings);

        // The encoder output on the manager's own input: the audio padded to whole frames.
        const auto [aligned, length] = AsrManager::frameAlignedAudio(audio, true);
        // A copy of the weights as they were written to the bundles; the three entries added below
        // must not share a name with a weight.
        auto inputs = weights.arrays;
        inputs["audio"] = {.shape = {1, static_cast<std::int64_t>(aligned.size())}, .values = aligned};
        // Counts the frames of the audio before padding, rounded up. At 1,280 samples a frame (160
        // by 8 in this network), 48,000 samples give 38, and the script decides frames 0 to 36.
        const auto usable = static_cast<float>((audio.size() + AsrManager::samplesPerEncoderFrame - 1) / AsrManager::samplesPerEncoderFrame);
        inputs["usable"] = {.shape = {1}, .values = {usable}};
        inputs["layers"] = {.shape = {1}, .values = {float(decoderLayers(version))}};
        const auto expected = miltest::runPython(tdtOracle, inputs);
        // The backend and numpy round differently, so a near tie between the two best logits could
        // pick another token and change each later step through the LSTM. The smallest gap over
        // all decoded frames must rule that out before tokens are compared.
        ASSERT_GT(expected.at("gap").values[0], 1e-3f) << "two top logits nearly tie: choose other seeds";

        const auto actual = tdtEncoderOutput(models, aligned);
        const auto& reference = expected.at("encoder");
        // Equal sizes are required before the loop indexes both arrays.
        ASSERT_EQ(actual.size(), reference.values.size());
        float worst = 0;
        // The largest absolute difference is a fair measure here because tanh keeps the values
        // between -1 and 1.
        for (std::size_t i = 0; i < actual.size(); ++i) worst = std::max(worst, std::fabs(actual[i] - reference.values[i]));
        EXPECT_LT(worst, 1e-4f);

        // The script returns its tokens as floats, so the ids are converted to match; ids below
        // 1024 are exact in a float.
        std::vector<float> tokens, confidences;
        for (const auto& timing : *result.tokenTimings) {
            tokens.push_back(float(timing.tokenId));
            confidences.push_back(timing.confidence);
        }
        // Without a lower bound, two empty token lists would compare equal and the test would pass
        // without checking a decode.
        ASSERT_GE(expected.at("tokens").values.size(), 4u) << "the network decodes too few tokens to show anything";
        EXPECT_EQ(tokens, expected.at("tokens").values);
        ASSERT_EQ(confidences.size(), expected.at("probs").values.size());
        for (std::size_t k = 0; k < confidences.size(); ++k) EXPECT_NEAR(confidences[k], expected.at("probs").values[k], 1e-4) << k;
    }
}

// Starts from the complete v2 set that the test above loads and alters a single bundle, so that a
// refusal can be put down to the replaced op.
TEST(TdtBundleConformance, ABundleWithAnOpTheBackendLacksIsRefusedAndKept) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    writeTdtModels(folder.path(), weights, Version::v2);
    const auto decoder = folder / std::string(decoderFile(Version::v2));
    // Of the bundles written here only the prediction network contains an identity op, so the path
    // has to be the decoder's.
    miltest::replaceOpWithLacking(decoder, "identity");
    // The load goes in as a callable so that the helper can observe its failure, together with the
    // path of the bundle concerned.
    miltest::expectRefusedAndKept([&] { AsrModels::loadLocal(folder.path(), Version::v2); }, decoder);
}

}  // namespace
}  // namespace sonavel
