/*
 * Writes a small random-weight set of speech models to a folder and supplies numpy code for the
 * same networks. Network weights go through a shared NamedWeights, so the arrays placed in the ML
 * Programs are the ones the oracle reads from w under the same names. The two large tables bypass
 * it: they are streamed to disk as fp16 and the oracle maps the files themselves. The programs
 * cast fp16 inputs to fp32 and their results back, while numpy computes in float64 and rounds at
 * the same boundaries, so a change to an op here needs its twin in the Python string.
 */
#include "lfm3audio-speech-program-bundle.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>

#include <fmt/format.h>

#include "../../asr/lfm3audio/lfm3audio-program-bundle.hpp"
#include "platform/ml/float16.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-speech-models.hpp"

namespace sonavel::testing {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::LFM3Audio;
using miltest::intsLiteral;

// The depth scores form one flat row of 12 * 2017 = 24204 values, with code x of codebook c at c *
// 2017 + x. Two heads split the 16 narrow channels into 8 each.
constexpr int codebooks = 12, entries = 2017, slotWidth = 1024, narrow = 16, heads = 2;
constexpr int codecWidth = 16, codecCached = 29, rowsPerFrame = 6, hiddenWidth = 512;

void writeDepthDecoder(const fs::path& folder, miltest::NamedWeights& weights) {
    miltest::FamilyBundle bundle;
    bundle.program = miltest::ProgramBuilder("ios18", "depth_in");
    auto& program = bundle.program;
    // The name is the key under which the oracle's depth_in and depth_pass look the array up, so a
    // rename has to be made in both places.
    const auto weight = [&](const std::string& name, std::vector<std::int64_t> shape, float scale) {
        return bundle.weight(weights.add(name, std::move(shape), scale));
    };
    // A layer-normalised row of 2048 values has a length of about sqrt(2048), so weights scaled by
    // its inverse, about 0.022, keep the projection of order one and tanh out of its flat ends,
    // where different hidden rows would give the same slots.
    program.input(fp16Tensor({1, 2048}), "h")
        .op(fmt::format("{} hf = cast(x = h, dtype = string(\"fp32\"))", fp32Tensor({1, 2048})))
        .op(fmt::format("{} n = layer_norm(x = hf, axes = {}, epsilon = fp32(1e-05))", fp32Tensor({1, 2048}), intsLiteral({-1})))
        .op(fmt::format("{} p = linear(x = n, weight = {})", fp32Tensor({1, narrow}), weight("din_w1", {narrow, 2048}, 1.0f / std::sqrt(2048.0f))))
        .op(fmt::format("{} t = tanh(x = p)", fp32Tensor({1, narrow})))
        .op(fmt::format("{} s = linear(x = t, weight = {}, bias = {})", fp32Tensor({1, codebooks * slotWidth}),
                        weight("din_w2", {codebooks * slotWidth, narrow}, 0.5f), weight("din_b", {codebooks * slotWidth}, 0.5f)))
        .op(fmt::format("{} r = reshape(x = s, shape = {})", fp32Tensor({1, codebooks, slotWidth}), intsLiteral({1, codebooks, slotWidth})))
        .op(fmt::format("{} din = cast(x = r, dtype = string(\"fp16\"))", fp16Tensor({1, codebooks, slotWidth})))
        .output("din");

    // Starts the second function of the same bundle; the inputs, ops and output added from here on
    // belong to depth_pass.
    program.function("ios18", "depth_pass");
    miltest::TransformerWriter writer(bundle, weights, {.model = narrow, .heads = heads, .headSize = narrow / heads, .hidden = 32});
    // Each codebook's scores from its own weights; the end-of-audio code a little above the rest.
    auto& bias = weights.add("dp_b", {codebooks * entries}, 0.0f);
    // The raised entry is the last of each codebook: for c = 1 it is 2017 + 2016 = 4033. It is set
    // before the bias is handed to the bundle further down, so that the program and the oracle's
    // dp_b agree.
    for (int c = 0; c < codebooks; ++c) bias.values[std::size_t(c * entries + entries - 1)] = 0.06f;
    program.input(fp16Tensor({1, codebooks, slotWidth}), "slots")
        .op(fmt::format("{} sf = cast(x = slots, dtype = string(\"fp32\"))", fp32Tensor({1, codebooks, slotWidth})))
        .op(fmt::format("{} x = linear(x = sf, weight = {}, bias = {})", fp32Tensor({1, codebooks, narrow}),
                        weight("dp_in", {narrow, slotWidth}, 1.0f / std::sqrt(float(slotWidth))), weight("dp_inb", {narrow}, 0.3f)));
    // Leaves dp_qt, dp_kt and dp_vt for the attention op below. That op gets no mask, so each slot
    // attends to all 12, which the oracle mirrors with an all-true 12 by 12 mask.
    writer.projections("dp_", "x", codebooks);
    program.op(fmt::format("{} dp_a = scaled_dot_product_attention(query = dp_qt, key = dp_kt, value = dp_vt)",
                           fp32Tensor({1, heads, codebooks, narrow / heads})));
    writer.attentionOutput("dp_", "dp_a", "x", "dp_r1", codebooks);
    writer.feedForward("dp_", "dp_r1", "dp_y", codebooks);
    // Moving the codebooks to the batch axis lets one matmul apply 12 separate matrices: [12, 1,
    // 16] times [12, 16, 2017] gives [12, 1, 2017]. The reshape to a flat row then keeps the
    // codebooks in order, as the bias and the caller's indexing expect.
    program.op(fmt::format("{} yn = layer_norm(x = dp_y, axes = {}, epsilon = fp32(1e-05))", fp32Tensor({1, codebooks, narrow}), intsLiteral({-1})))
        .op(fmt::format("{} yc = reshape(x = yn, shape = {})", fp32Tensor({codebooks, 1, narrow}), intsLiteral({codebooks, 1, narrow})))
        .op(fmt::format("{} scored = matmul(x = yc, y = {}, transpose_x = bool(false), transpose_y = bool(false))", fp32Tensor({codebooks, 1, entries}),
                        weight("dp_out", {codebooks, narrow, entries}, 0.008f)))
        .op(fmt::format("{} flat = reshape(x = scored, shape = {})", fp32Tensor({1, codebooks * entries}), intsLiteral({1, codebooks * entries})))
        .op(fmt::format("{} biased = add(x = flat, y = {})", fp32Tensor({1, codebooks * entries}), bundle.weight(bias)))
        .op(fmt::format("{} logits = cast(x = biased, dtype = string(\"fp16\"))", fp16Tensor({1, codebooks * entries})))
        .output("logits");
    bundle.write(folder / names::compiledModelFile(names::depthDecoder));
}

// One codec function of n frames per call.
void codecFunction(miltest::FamilyBundle& bundle, miltest::TransformerWriter& writer, miltest::NamedWeights& weights, int n) {
    constexpr int c = codecWidth;
    auto& program = bundle.program;
    // Rows are what the block works on, 6 for f1, 24 for f4 and 150 for f25.
    const int rows = rowsPerFrame * n;
    const auto weight = [&](const std::string& name, std::vector<std::int64_t> shape, float scale) {
        // Uses shared rather than add because this runs once per call size with the same names:
        // the three functions must be one network, or the result would depend on how the frames
        // were cut into calls.
        return bundle.weight(weights.shared(name, std::move(shape), scale));
    };
    // Each frame's 48 latents spread to 6 * 16 = 96 values, which the reshape cuts into 6
    // consecutive rows of 16, so row r of the call comes from frame r / 6.
    program.input(fp16Tensor({1, n, 48}), "lat48")
        .op(fmt::format("{} latents = cast(x = lat48, dtype = string(\"fp32\"))", fp32Tensor({1, n, 48})))
        .op(fmt::format("{} spread = linear(x = latents, weight = {}, bias = {})", fp32Tensor({1, n, rowsPerFrame * c}),
                        weight("cd_upw", {rowsPerFrame * c, 48}, 0.4f), weight("cd_upb", {rowsPerFrame * c}, 0.2f)))
        .op(fmt::format("{} y = reshape(x = spread, shape = {})", fp32Tensor({1, rows, c}), intsLiteral({1, rows, c})));
    // Takes y and defines block as well as conv_out, k_out and v_out, which are named as outputs
    // below. Those caches let a later call continue the stream; the oracle runs all frames at once
    // and must still match.
    writeStreamingBlock(bundle, writer, weights, "cd_", rows, c, codecCached);
    program.op(fmt::format("{} out = linear(x = block, weight = {}, bias = {})", fp32Tensor({1, rows, hiddenWidth}),
                           weight("cd_outw", {hiddenWidth, c}, 0.5f), weight("cd_outb", {hiddenWidth}, 0.5f)))
        .op(fmt::format("{} hidden = cast(x = out, dtype = string(\"fp16\"))", fp16Tensor({1, rows, hiddenWidth})))
        .output("conv_out")
        .output("k_out")
        .output("v_out")
        .output("hidden");
}

void writeCodec(const fs::path& folder, miltest::NamedWeights& weights) {
    miltest::FamilyBundle bundle;
    miltest::TransformerWriter writer(bundle, weights, {.model = codecWidth, .heads = heads, .headSize = codecWidth / heads});
    const std::map<std::string, int> functions{{"f1", 1}, {"f4", 4}, {"f25", 25}};
    // The names are listed explicitly because the map would iterate as f1, f25, f4. A name missing
    // from the map makes at() throw.
    writeFunctions(bundle, {"f1", "f4", "f25"}, [&](const std::string& name) { codecFunction(bundle, writer, weights, functions.at(name)); });
    bundle.write(folder / names::compiledModelFile(names::codec));
}

// values uniform in [-scale, scale) from a xorshift stream, as fp16, written straight to file.
void writeRandomHalves(const fs::path& file, std::size_t count, std::uint64_t seed, float scale) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    // Works through 65536 values at a time, so a large table is not held in memory; the last round
    // takes whatever remains.
    std::vector<float> block(1 << 16);
    std::vector<std::uint16_t> halves(block.size());
    // The seed must not be zero: xorshift maps zero to zero, and the whole table would then hold
    // -scale.
    std::uint64_t state = seed;
    for (std::size_t written = 0; written < count;) {
        const std::size_t take = std::min(block.size(), count - written);
        for (std::size_t i = 0; i < take; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            // The top 24 bits fit a float exactly. Dividing by 2^24 gives [0, 1), stretched to
            // [-1, 1): with scale 0.5, bits of 0 give -0.5 and bits of 2^23 give 0.
            block[i] = (float(state >> 40) / 16777216.0f * 2 - 1) * scale;
        }
        platform::convertFloatsToFloat16(block.data(), halves.data(), take);
        out.write(reinterpret_cast<const char*>(halves.data()), std::streamsize(take * 2));
        written += take;
    }
}

void writeCodecHead(const fs::path& file, miltest::NamedWeights& weights) {
    // A 1280-point real spectrum has 641 bins, so the 1282 outputs are 641 log-magnitudes followed
    // by 641 phases.
    auto& linear = weights.add("head_linear", {1282, hiddenWidth}, 0.01f);
    auto& bias = weights.add("head_bias", {1282}, 3.0f);
    // Reduces the scale of the first half from 3.0 to 0.5 around -1, so that after exp the
    // magnitudes lie around 0.37 instead of spreading over orders of magnitude. The phases keep
    // the full 3.0.
    for (std::size_t d = 0; d < 641; ++d) bias.values[d] = bias.values[d] / 6.0f - 1.0f;  // log-magnitudes about -1
    std::vector<float> window(1280);
    // The periodic form of the Hann window, divided by 1280 and not 1279: it is 0 at t = 0 and 1
    // at t = 640, and its squares at hops of 320 add up to a constant 1.5 away from the ends.
    for (std::size_t t = 0; t < window.size(); ++t) window[t] = float(0.5 - 0.5 * std::cos(2 * M_PI * double(t) / 1280));
    weights.arrays["head_window"] = {.shape = {1280}, .values = window};
    // Headerless float32 values in the order matrix, bias, window: 656384 + 1282 + 1280 = 658946
    // of them. Unlike writeRandomHalves this makes no folder, so the folder must already exist.
    std::ofstream out(file, std::ios::binary);
    for (const auto* values : {&linear.values, &bias.values, &window}) {
        out.write(reinterpret_cast<const char*>(values->data()), std::streamsize(values->size() * sizeof(float)));
    }
}

}  // namespace

// Has to run before any head script that maps the codebook file, as the conformance test's lsxHead
// does. Table sizes are given in bytes and halved into fp16 counts, and the differing seeds keep
// the two tables distinct.
void writeLFM3AudioSpeechProgramBundle(const fs::path& folder, miltest::NamedWeights& weights) {
    writeDepthDecoder(folder, weights);
    writeCodec(folder, weights);
    writeRandomHalves(folder / names::depthTablesFile, LFM3AudioSpeechModels::depthTablesBytes / 2, 0x5eed1, 0.5f);
    writeRandomHalves(folder / names::codebookFile, LFM3AudioSpeechModels::codebookBytes / 2, 0x5eed2, 0.5f);
    writeCodecHead(folder / names::codecHeadFile, weights);
}

// The mapped tables are the very files the runtime loads, so their fp16 rounding is shared. half,
// _ln, self_attention, feed_forward and streaming_block are not defined here and must come from
// the oracle text placed before this one.
std::string lfm3AudioSpeechOracle(const fs::path& folder) {
    // In draw a frame uses 12113 outputs, 11 for the shuffle and 12102 that yield two uniforms
    // each, so frame 2 starts at output 24226. In codec a code splits into digits of base 8, 7, 6
    // and 6: 337 gives 1, 0, 0, 1 and so latents -0.75, -1, -1, -2/3. Overlap-add at hop 320, less
    // 480 samples at each end, leaves 320 per row, or 1920 per frame.
    return "SLOTS = np.memmap(r'" + (folder / names::depthTablesFile).string() + "', dtype=np.float16, mode='r').reshape(-1, 1024)\n" +
           "CODEBOOK = np.memmap(r'" + (folder / names::codebookFile).string() + "', dtype=np.float16, mode='r').reshape(-1, 2048)" + R"(
def slot_rows(rows):
    return SLOTS[np.asarray(rows, dtype=np.int64)]
def codebook_rows(rows):
    return CODEBOOK[np.asarray(rows, dtype=np.int64)]
def depth_in(w, h):
    t = np.tanh(_ln(h[None]) @ w['din_w1'].astype(np.float64).T)
    return half((t @ w['din_w2'].astype(np.float64).T + w['din_b']).reshape(12, 1024))
def depth_pass(w, slots):
    x = slots @ w['dp_in'].astype(np.float64).T + w['dp_inb']
    y, _, _ = self_attention(w, 'dp_', x, 2, np.ones((12, 12), dtype=bool))
    y = _ln(feed_forward(w, 'dp_', y))
    return half(np.einsum('cj,cjx->cx', y, w['dp_out'].astype(np.float64)).reshape(-1) + w['dp_b'])
M64 = (1 << 64) - 1
# The outputs of the seeded SplitMix64 stream from output `start` on.
def splitmix(seed, start, count):
    k = np.arange(start + 1, start + count + 1, dtype=np.uint64)
    with np.errstate(over='ignore'):
        z = np.uint64(seed) + k * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))
def draw(seed, k):
    z = splitmix(seed, 12113 * k, 12113)
    order = list(range(12))
    for j, n in enumerate(range(11, 0, -1)):
        swap = int(z[j] % np.uint64(n + 1))
        order[n], order[swap] = order[swap], order[n]
    pairs = z[11:]
    u = np.empty(24204, dtype=np.float32)
    u[0::2] = ((pairs >> np.uint64(40)).astype(np.float32) + np.float32(0.5)) * np.float32(2 ** -24)
    u[1::2] = (((pairs >> np.uint64(16)) & np.uint64(0xFFFFFF)).astype(np.float32) + np.float32(0.5)) * np.float32(2 ** -24)
    return order, (-np.log(-np.log(u))).astype(np.float16)
def codec(w, frames):
    j = np.asarray(frames, dtype=np.int64)
    lat = np.stack([((j % 8) - 4) * 0.25, (((j // 8) % 7) - 3) / 3, (((j // 56) % 6) - 3) / 3, ((j // 336) - 3) / 3], -1)
    lat = half(lat.reshape(len(frames), 48))
    y = (lat @ w['cd_upw'].astype(np.float64).T + w['cd_upb']).reshape(-1, 16)
    R = y.shape[0]
    # One call: how the codec task cuts the frames into calls depends on when it wakes.
    block = streaming_block(w, 'cd_', y, 29, np.zeros(R, dtype=np.int64))
    hidden = half(block @ w['cd_outw'].astype(np.float64).T + w['cd_outb'])
    p = hidden @ w['head_linear'].astype(np.float64).T + w['head_bias']
    spectrum = np.exp(p[:, :641]) * np.exp(1j * p[:, 641:])
    window = w['head_window'].astype(np.float64)
    stretches = np.fft.irfft(spectrum, 1280, axis=1) * window
    audio = np.zeros((R - 1) * 320 + 1280); envelope = np.zeros_like(audio)
    for r in range(R):
        audio[320 * r:320 * r + 1280] += stretches[r]
        envelope[320 * r:320 * r + 1280] += window ** 2
    return (audio / envelope)[480:len(audio) - 480]
)";
}

}  // namespace sonavel::testing
