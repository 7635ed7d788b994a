// Nemotron 3.5 Transcribe Lite on ML Program bundles: a tiny encoder (8 mel frames joined,
// linear, one transformer layer whose keys stop at "enc_len", a linear to the 1,280 channels)
// over the 4,800-frame mel window, and a CTC head (a low-rank projection to two frames of the
// 23,863 classes per state, their best ids, blank past "enc_len"), with random weights from
// fixed seeds and the real names and shapes, loaded through NemotronTranscribeLiteModels and
// run by the manager over 44 s (two encoder windows, two CTC windows), against numpy doing
// the front end, both networks, the windows and the greedy decoding.

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "sonavel/asr/nemotron-transcribe-lite/nemotron-transcribe-lite-manager.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace ntl = NemotronTranscribeLiteConfig;
// The window sizes must agree: the encoder joins 8 mel frames into one state, so 4,800 mel frames
// give 600 states, and the first reshape fails if ntlMelWindow is not 8 x ntlFrames.
constexpr int ntlBands = int(ntl::nMels), ntlMelWindow = int(ntl::windowMelFrames), ntlFrames = int(ntl::windowEncoderFrames);
// One class more than the vocabulary, for the blank. The width must equal heads x headSize of
// ntlShape (2 x 16 = 32). The oracle repeats 128, 600, 1024, 1280 and the 2 heads as plain
// numbers, so a change here needs the same change there.
constexpr int ntlChannels = int(ntl::encoderChannels), ntlClasses = int(ntl::vocabularySize) + 1, ntlWidth = 32, ntlRank = 16;
constexpr miltest::TransformerShape ntlShape{.model = ntlWidth, .heads = 2, .headSize = 16, .hidden = 64, .cache = 1};

// "key_valid": the frames before enc_len.
void ntlValidFrames(miltest::FamilyBundle& bundle) {
    // Positions 0 to 599 are compared with the one value of enc_len, which broadcasts: enc_len =
    // 100 marks frames 0 to 99 true and the rest false. The caller must already have declared an
    // input of that name, and later operations refer to "key_valid" by name.
    bundle.program.op(fmt::format("tensor<int32, [{0}]> frame_positions = range_1d(end = int32({0}), start = int32(0), step = int32(1))", ntlFrames))
        .op(fmt::format("tensor<bool, [{}]> key_valid = less(x = frame_positions, y = enc_len)", ntlFrames));
}

// Builds the encoder as program text, operation by operation, each reading the names the earlier
// ones defined. The weights go into the shared NamedWeights under the names the oracle reads, so
// that both sides compute with the same numbers; a weight renamed here must be renamed in the
// Python too.
void writeNtlEncoder(const std::filesystem::path& bundlePath, miltest::NamedWeights& weights) {
    miltest::FamilyBundle encoder;
    encoder.program.input(fmt::format("tensor<fp32, [1, {}, {}]>", ntlBands, ntlMelWindow), "mel").input("tensor<int32, [1]>", "enc_len");
    ntlValidFrames(encoder);
    // Splits time into 600 groups of 8, brings the groups to the front and flattens each into a
    // row of 1,024. Mel frame 8t + k of band b lands in row t, column 8b + k: frame 19 of band 5
    // goes to row 2, column 43. The oracle's reshape and transpose use the same order; without the
    // transpose a row would mix frames far apart.
    encoder.program
        .op(fmt::format("tensor<fp32, [1, {}, {}, 8]> r = reshape(x = mel, shape = {})", ntlBands, ntlFrames, miltest::intsLiteral({1, ntlBands, ntlFrames, 8})))
        .op(fmt::format("tensor<fp32, [1, {}, {}, 8]> t = transpose(x = r, perm = {})", ntlFrames, ntlBands, miltest::intsLiteral({0, 2, 1, 3})))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> j = reshape(x = t, shape = {})", ntlFrames, ntlBands * 8, miltest::intsLiteral({1, ntlFrames, ntlBands * 8})))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> x = linear(x = j, weight = {}, bias = {})", ntlFrames, ntlWidth,
                        encoder.weight(weights.add("inWeight", {ntlWidth, ntlBands * 8}, 0.06f)), encoder.weight(weights.add("inBias", {ntlWidth}, 0.1f))));
    // The prefix "e0_" names this layer's weights, and the oracle passes the same prefix to
    // layer_sequence. The mask keeps the padding behind a short window from influencing the valid
    // frames.
    miltest::TransformerWriter writer(encoder, weights, ntlShape);
    writer.sequence("e0_", "x", "y", ntlFrames, "key_valid");
    // Widens each row to the 1,280 channels and puts the channels first, the layout [1, 1280, 600]
    // the CTC head declares for its "states" input.
    encoder.program
        .op(fmt::format("tensor<fp32, [1, {}, {}]> o = linear(x = y, weight = {}, bias = {})", ntlFrames, ntlChannels,
                        encoder.weight(weights.add("outWeight", {ntlChannels, ntlWidth}, 0.2f)), encoder.weight(weights.add("outBias", {ntlChannels}, 0.1f))))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> states = transpose(x = o, perm = {})", ntlChannels, ntlFrames, miltest::intsLiteral({0, 2, 1})))
        .output("states");
    encoder.write(bundlePath);
}

// Each state yields two output frames: one linear layer gives 2 x 23,863 scores, which are split
// in two halves, and the best class of each half is taken. State 10 therefore fills ids 20 and 21
// of the 1,200.
void writeNtlCtcHead(const std::filesystem::path& bundlePath, miltest::NamedWeights& weights) {
    miltest::FamilyBundle head;
    head.program.input(fmt::format("tensor<fp32, [1, {}, {}]>", ntlChannels, ntlFrames), "states").input("tensor<int32, [1]>", "enc_len");
    ntlValidFrames(head);
    // The blank a little ahead, so that some frames are blank and others repeat.
    auto& bias = weights.add("ctcBias", {2 * ntlClasses}, 1.0f);
    // The scores of a state's two output frames lie one after the other, so the blank has one bias
    // in each half, the second at ntlClasses + blankId. Raising only one would favour the blank in
    // every other output frame.
    bias.values[std::size_t(ntl::blankId)] += 70.0f;
    bias.values[std::size_t(ntlClasses + ntl::blankId)] += 70.0f;
    // The mask is reshaped to [1, 600, 1] so that one flag covers both output frames of its state.
    // States at or past enc_len become blank here, in the network, and the oracle does the same
    // with ids[n:] = blank.
    head.program.op(fmt::format("tensor<fp32, [1, {}, {}]> t = transpose(x = states, perm = {})", ntlFrames, ntlChannels, miltest::intsLiteral({0, 2, 1})))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> d = linear(x = t, weight = {})", ntlFrames, ntlRank,
                        head.weight(weights.add("ctcDown", {ntlRank, ntlChannels}, 0.05f))))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> h = tanh(x = d)", ntlFrames, ntlRank))
        .op(fmt::format("tensor<fp32, [1, {}, {}]> logits = linear(x = h, weight = {}, bias = {})", ntlFrames, 2 * ntlClasses,
                        head.weight(weights.add("ctcUp", {2 * ntlClasses, ntlRank}, 20.0f)), head.weight(bias)))
        .op(fmt::format("tensor<fp32, [1, {}, 2, {}]> split = reshape(x = logits, shape = {})", ntlFrames, ntlClasses,
                        miltest::intsLiteral({1, ntlFrames, 2, ntlClasses})))
        .op(fmt::format("tensor<int32, [1, {}, 2]> best = reduce_argmax(x = split, axis = int32(-1), keep_dims = bool(false))", ntlFrames))
        .op(fmt::format("tensor<bool, [1, {}, 1]> frame_valid = reshape(x = key_valid, shape = {})", ntlFrames, miltest::intsLiteral({1, ntlFrames, 1})))
        .op(fmt::format("tensor<int32, [1, {}, 2]> kept = select(cond = frame_valid, a = best, b = int32({}))", ntlFrames, ntl::blankId))
        .op(fmt::format("tensor<int32, [1, {}]> token_ids = reshape(x = kept, shape = {})", 2 * ntlFrames, miltest::intsLiteral({1, 2 * ntlFrames})))
        .output("token_ids");
    head.write(bundlePath);
}

// Pieces "▁w<id>", every seventh a piece continuing a word ("c<id>"), every 101st a control piece.
std::vector<std::string> ntlPieces() {
    std::vector<std::string> pieces(std::size_t(ntl::vocabularySize));
    for (std::size_t id = 0; id < pieces.size(); ++id) {
        // The order of the tests matters: ids divisible by both 101 and 7, such as 0 and 707, are
        // control pieces. Otherwise 14 gives "c14", and 15 gives "w15" behind the word mark. The
        // test later tells the kinds apart by the first character alone, so the three forms must
        // keep different beginnings.
        pieces[id] = id % 101 == 0 ? fmt::format("<x{}>", id) : id % 7 == 0 ? fmt::format("c{}", id) : fmt::format("\u2581w{}", id);
    }
    return pieces;
}

void writeNtlAssets(const std::filesystem::path& assets, const std::vector<float>& window, const std::vector<float>& bank) {
    std::filesystem::create_directories(assets);
    std::string json = "[";
    // The position in the array is the id. Only the opening bracket is there before the first
    // piece, so that one gets no comma. The pieces hold no quotes or backslashes and need no
    // escaping.
    for (const auto& piece : ntlPieces()) json += (json.size() > 1 ? ",\"" : "\"") + piece + "\"";
    testsupport::writeFile(assets / "vocab.json", json + "]");
    // The two tables are bare float values in the machine's byte order, with no header or shape.
    const auto raw = [](const std::vector<float>& values) { return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)); };
    testsupport::writeFile(assets / "mel_window.bin", raw(window));
    testsupport::writeFile(assets / "mel_filterbank.bin", raw(bank));
}

// The front end written from its definition (pre-emphasis, half an FFT of zeros at both
// ends, the window in the middle of each 512-sample frame, power, the bank, log with the
// additive floor, per-band normalisation over the frames audio fills), both networks over
// the windows the recogniser cuts, and greedy CTC decoding.
constexpr const char* ntlOracle = R"(
w = inputs
audio = inputs['audio'].astype(np.float64)
kinds = inputs['kind'].astype(np.int64)   # 0 word start, 1 continuation, 2 control
blank = int(inputs['blank'][0])
M = len(audio) // 160
y = audio.copy(); y[1:] -= 0.97 * audio[:-1]
padded = np.concatenate([np.zeros(256), y, np.zeros(256)])
frames = np.stack([padded[t * 160 + 56:t * 160 + 456] * w['window'] for t in range(M + 1)])
power = np.abs(np.fft.rfft(frames, 512)) ** 2
mel = np.log(power @ w['bank'].astype(np.float64).reshape(128, 257).T + 5.960464477539063e-08).T
mean = mel[:, :M].mean(1, keepdims=True)
dev = mel[:, :M].std(1, ddof=1, keepdims=True)
norm = np.zeros_like(mel)
norm[:, :M] = (mel[:, :M] - mean) / (dev + 1e-5)
def windows(total, core, context):
    return [(s, min(total, s + core), max(0, s - context), min(total, s + core + context)) for s in range(0, total, core)]
def encoder(x, n):
    j = x.reshape(128, 600, 8).transpose(1, 0, 2).reshape(600, 1024)
    h = j @ w['inWeight'].astype(np.float64).T + w['inBias']
    h, _, _ = layer_sequence(w, 'e0_', h, 2, np.arange(600) < n)
    return (h @ w['outWeight'].astype(np.float64).T + w['outBias']).T
def head(x, n):
    logits = np.tanh(x.T @ w['ctcDown'].astype(np.float64).T) @ w['ctcUp'].astype(np.float64).T + w['ctcBias']
    split = logits.reshape(600, 2, -1)
    top = np.sort(split[:n], -1)[..., -2:]
    gaps.append((top[..., 1] - top[..., 0]).min())
    ids = split.argmax(-1)
    ids[n:] = blank
    return ids.reshape(-1)
E = -(-M // 8)
states = np.zeros((1280, E))
for s, e, cs, ce in windows(M, 4000, 400):
    x = np.zeros((128, 4800)); x[:, :ce - cs] = norm[:, cs:ce]
    out = encoder(x, -(-(ce - cs) // 8))
    first, offset = -(-s // 8), (s - cs) // 8
    kept = -(-e // 8) - first
    states[:, first:first + kept] = out[:, offset:offset + kept]
gaps, ids = [], np.full(2 * E, blank)
for s, e, cs, ce in windows(E, 500, 50):
    x = np.zeros((1280, 600)); x[:, :ce - cs] = states[:, cs:ce]
    out = head(x, ce - cs)
    ids[2 * s:2 * e] = out[2 * (s - cs):2 * (s - cs) + 2 * (e - s)]
# Each piece kept, with the word it belongs to: a piece without the word mark continues the
# word before it.
pieces, owners, starts, previous = [], [], [], -1
for i, t in enumerate(ids):
    repeat, previous = t == previous, t
    if repeat or t == blank or kinds[t] == 2: continue
    if kinds[t] == 0 or not starts: starts.append(i * 0.04)
    pieces.append(t)
    owners.append(len(starts) - 1)
outputs['states'] = states.astype(np.float32)
outputs['ids'] = ids.astype(np.float32)
outputs['pieces'] = np.array(pieces, dtype=np.float32)
outputs['owners'] = np.array(owners, dtype=np.float32)
outputs['starts'] = np.array(starts, dtype=np.float32)
outputs['gap'] = np.array([min(gaps)], dtype=np.float32)
)";

// Compares stage by stage, so that a failure points at its cause: first the encoder's states, then
// the ids of the head, then the words of the whole transcription.
TEST(NemotronTranscribeLiteBundleConformance, TranscriptionEqualsTheNumpyFrontEndNetworksAndDecoding) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::NamedWeights weights;
    // Both writers add to the same weights, which are handed to Python further down together with
    // the audio and the tables.
    writeNtlEncoder(folder / std::string(ModelNames::NemotronTranscribeLite::encoderFile), weights);
    writeNtlCtcHead(folder / std::string(ModelNames::NemotronTranscribeLite::ctcHeadFile), weights);
    // A symmetric Hann window and triangles across the bins.
    std::vector<float> window(std::size_t(ntl::melWindowValues)), bank(std::size_t(ntl::melFilterbankValues));
    // The cosine runs over 399 steps, not 400, so the window is zero at both ends and value n
    // equals value 399 - n.
    for (std::size_t n = 0; n < window.size(); ++n) window[n] = float(0.5 - 0.5 * std::cos(2 * M_PI * double(n) / 399));
    for (int band = 0; band < ntlBands; ++band) {
        // The centres run from bin 2.93 for band 0 to bin 248.07 for band 127, and a triangle
        // reaches 3 bins to each side. Band 0 thus has weight in bins 0 to 5, with 0.98 at bin 3,
        // and no band is left empty.
        const double centre = 1 + 249.0 * (band + 1) / 129;
        for (int bin = 0; bin < 257; ++bin) bank[std::size_t(band * 257 + bin)] = float(std::max(0.0, 1 - std::abs(bin - centre) / 3));
    }
    writeNtlAssets(folder / "assets", window, bank);
    NemotronTranscribeLiteManager manager(NemotronTranscribeLiteModels::load(folder.path(), platform::ComputeUnits::cpuOnly));

    // 44 s of a slow tone in noise, swelling and fading.
    std::vector<float> audio(44 * 16000);
    // A fixed seed, so every run sees the same samples. 44 s are 4,400 mel frames and 550 states:
    // the oracle cuts them into cores of 4,000 and 400 frames, then of 500 and 50 states. No
    // window is full, so the padding and enc_len matter in all of them.
    const auto noise = miltest::randomValues(audio.size(), 31);
    for (std::size_t i = 0; i < audio.size(); ++i) {
        const double t = double(i) / 16000;
        audio[i] = float((0.2 * std::sin(2 * M_PI * 180 * t) + 0.05 * noise[i]) * (1.2 + std::sin(0.7 * t)));
    }
    auto inputs = weights.arrays;
    inputs["audio"] = {.shape = {std::int64_t(audio.size())}, .values = audio};
    inputs["window"] = {.shape = {std::int64_t(window.size())}, .values = window};
    inputs["bank"] = {.shape = {std::int64_t(bank.size())}, .values = bank};
    // Holds one kind for each vocabulary id and none for the blank; the oracle tests for the blank
    // before it looks a kind up.
    miltest::Array kinds{.shape = {ntl::vocabularySize}, .values = {}};
    for (const auto& piece : ntlPieces()) kinds.values.push_back(piece.starts_with("<") ? 2.0f : piece.starts_with("c") ? 1.0f : 0.0f);
    inputs["kind"] = kinds;
    inputs["blank"] = {.shape = {1}, .values = {float(ntl::blankId)}};
    // The shared transformer code goes first because ntlOracle calls its layer_sequence.
    const auto expected = miltest::runPython(std::string(miltest::transformerOracle) + ntlOracle, inputs);
    // The ids are compared exactly, while the network and numpy round differently. A frame whose
    // two best scores nearly tie could flip for that reason alone, so the smallest lead over all
    // valid frames has to be clear of rounding.
    ASSERT_GT(expected.at("gap").values[0], 1e-3f) << "two top scores nearly tie: choose other seeds";

    // The stages: the encoder's states of the whole signal, then the CTC head's ids.
    const auto encoded = manager.encode(audio);
    ASSERT_EQ(encoded.frames, expected.at("states").shape[1]);
    EXPECT_LT(miltest::maxDifference(encoded.states, expected.at("states").values), 1e-4);
    // Runs on the states the manager itself computed, so a difference in the encoder can show here
    // as well.
    const auto ids = manager.runCtcHead(encoded.states, encoded.frames);
    const auto& expectedIds = expected.at("ids").values;
    EXPECT_EQ(std::vector<float>(ids.begin(), ids.end()), expectedIds);

    // The words, each the pieces numpy kept for it without their word mark.
    const auto pieces = ntlPieces();
    const auto& kept = expected.at("pieces").values;
    const auto& owners = expected.at("owners").values;
    const auto& starts = expected.at("starts").values;
    std::vector<std::string> texts(starts.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // A starting piece loses its mark and a continuation is appended to its owner's text: the
        // mark with "w15", followed by "c14", gives "w15c14". The length of the mark is taken in
        // bytes, as erase needs it.
        std::string piece = pieces[std::size_t(kept[i])];
        if (piece.starts_with("\u2581")) piece.erase(0, std::string_view("\u2581").size());
        texts[std::size_t(owners[i])] += piece;
    }
    // These two checks guard the test itself: with few words or almost only blanks, the
    // comparisons below would pass without showing much. Of the 1,100 ids, fewer than 990 may be
    // blank.
    ASSERT_GE(texts.size(), 20u) << "too few words to show anything";
    ASSERT_LT(std::count(expectedIds.begin(), expectedIds.end(), float(ntl::blankId)), std::ptrdiff_t(expectedIds.size()) * 9 / 10)
        << "nearly every frame is blank";
    const auto result = manager.transcribe(audio);
    ASSERT_EQ(result.words.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(result.words[i].text, texts[i]) << "word " << i;
        // An id slot lasts 0.04 s, so a word whose first piece is at slot 100 starts at 4.0 s. The
        // expected value went through float32, whose steps near 44 s are about 4e-6, hence the
        // tolerance.
        EXPECT_NEAR(result.words[i].start, starts[i], 1e-5) << "word " << i;
    }
    // Would fail if the first transcription left state in the manager that changes the next one.
    EXPECT_EQ(manager.transcribe(audio).text(), result.text()) << "a second transcription is the same";
}

}  // namespace
}  // namespace sonavel
