/*
 * Writes a small but runnable LFM3-Audio bundle: config, tokenizer, embedding table, two backbone
 * stages, a scoring head and a streaming encoder, the models as MIL program text. The weights live
 * in one NamedWeights collection under fixed names, and a Python script built here computes the
 * same results from them by a plainer route. The embedding has to be written before the head,
 * which is tuned to its rows. The comparison functions at the end hold recorded predictions
 * against the script's output, within the error that half precision allows.
 */
#include "lfm3audio-program-bundle.hpp"

#include <cmath>
#include <fstream>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lfm3audio-test-models.hpp"
#include "platform/ml/float16.hpp"
#include "platform/ml/mil/support/mil-cases.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "support/support.hpp"

namespace sonavel::testing {
namespace {

namespace fs = std::filesystem;
namespace names = ModelNames::LFM3Audio;
using miltest::intsLiteral;

constexpr int width = 2048, heads = lfm3ProgramHeads, headDim = 8;
// These repeat values of the pack config below: 512 is its cache_len, 4 its fifo_len and 16 its
// largest call. The rolling state has 4 + 16 = 20 slots, enough for the biggest call and the fifo
// before it.
constexpr int cacheSlots = 512, fifo = 4, rollingSlots = fifo + 16;
// The encoder keeps 31 earlier positions for attention, the same number that the oracle script
// passes to its streaming block.
constexpr int encoderWidth = lfm3ProgramEncoderWidth, encoderCached = 31;

miltest::TransformerShape backboneShape() {
    return {.model = width, .heads = heads, .headSize = headDim, .hidden = lfm3ProgramFeedForward, .cache = cacheSlots};
}

// x in fp32 as "xf", and the rotary tables of the layer [1, 1, q, headDim] as "cos4" / "sin4".
void stageInputs(miltest::ProgramBuilder& program, int q, const char* cosName, const char* sinName) {
    // Rows and tables enter in fp16 and are widened straight away, so that the layer's arithmetic
    // runs in fp32.
    program.input(fp16Tensor({1, q, width}), "x").input(fp16Tensor({1, q, headDim}), cosName).input(fp16Tensor({1, q, headDim}), sinName);
    program.op(fmt::format("{} xf = cast(x = x, dtype = string(\"fp32\"))", fp32Tensor({1, q, width})));
    // The added axis of size 1 stands where the heads are, so one table serves all heads by
    // broadcasting.
    for (const auto& [from, to] : {std::pair{cosName, "cos4"}, std::pair{sinName, "sin4"}}) {
        program.op(fmt::format("{} {}3 = cast(x = {}, dtype = string(\"fp32\"))", fp32Tensor({1, q, headDim}), to, from))
            .op(fmt::format("{} {} = expand_dims(x = {}3, axes = {})", fp32Tensor({1, 1, q, headDim}), to, to, intsLiteral({1})));
    }
}

// The layer's output rows in fp16 as "h".
void stageOutput(miltest::ProgramBuilder& program, const std::string& from, int q) {
    // Narrowing to fp16 between the stages is part of the result: the oracle rounds each layer's
    // output with half at the same point.
    program.op(fmt::format("{} h = cast(x = {}, dtype = string(\"fp16\"))", fp16Tensor({1, q, width}), from)).output("h");
}

// Stage A: the global layer. Its key and value caches [1, heads, 512, headDim] are the state;
// a decode step (q = 1) writes its row through the one-hot column, a prefill its rows at
// write_pos; then the first span slots are attended under mask_g.
void stageA(miltest::FamilyBundle& bundle, miltest::TransformerWriter& writer, int q, int span) {
    // Inputs are declared first, then the projections, then the cache update, and attention last,
    // since it reads the cache as updated.
    auto& program = bundle.program;
    const std::string state = fmt::format("state<{}>", fp16Tensor({1, heads, cacheSlots, headDim}));
    program.input(state, "k_g").input(state, "v_g");
    stageInputs(program, q, "cos_g", "sin_g");
    program.input(fp16Tensor({1, 1, q, span}), "mask_g");
    // The two ways of writing differ in their inputs. A single row comes with a one-hot column
    // over the span, reshaped to [1, 1, span, 1] to broadcast over heads and values, and keep is
    // its complement.
    if (q == 1) {
        program.input(fp16Tensor({span}), "onehot")
            .op(fmt::format("{} column = cast(x = onehot, dtype = string(\"fp32\"))", fp32Tensor({span})))
            .op(fmt::format("{} hot = reshape(x = column, shape = {})", fp32Tensor({1, 1, span, 1}), intsLiteral({1, 1, span, 1})))
            .op(fmt::format("{} keep = sub(x = fp32(1), y = hot)", fp32Tensor({1, 1, span, 1})));
    } else {
        // A prefill gets its start slot at run time, so the slice bounds are assembled in the
        // program. With q = 4 and write_pos = 10 they are (0, 0, 10, 0) to (1, heads, 14,
        // headDim), which covers slots 10 to 13.
        program.input("tensor<int32, [1]>", "write_pos")
            .op(fmt::format("tensor<int32, [1]> write_end = add(x = write_pos, y = int32({}))", q))
            .op(fmt::format("tensor<int32, [4]> begin = concat(values = ({}, write_pos, {}), axis = int32(0), interleave = bool(false))",
                            intsLiteral({0, 0}), intsLiteral({0})))
            .op(fmt::format("tensor<int32, [4]> end = concat(values = ({}, write_end, {}), axis = int32(0), interleave = bool(false))",
                            intsLiteral({1, heads}), intsLiteral({headDim})));
    }
    writer.projections("a_", "xf", q);
    // Queries and keys are rotated by position. Values are not, which is why the loop below takes
    // a_vt as projected.
    writer.rotary("a_qt", "a_qr", "cos4", "sin4", q);
    writer.rotary("a_kt", "a_kr", "cos4", "sin4", q);
    const std::string cache = fp16Tensor({1, heads, cacheSlots, headDim}), spanned = fp16Tensor({1, heads, span, headDim});
    // Keys and values take the same path, each from its own rows into its own state.
    for (const auto& [name, rows, stateName] : {std::tuple{"k", "a_kr", "k_g"}, std::tuple{"v", "a_vt", "v_g"}}) {
        const auto p = fmt::format("a_{}", name);
        program.op(fmt::format("{} {}16 = cast(x = {}, dtype = string(\"fp16\"))", fp16Tensor({1, heads, q, headDim}), p, rows))
            .op(fmt::format("{} {}read = read_state(input = {})", cache, p, stateName));
        // Each slot becomes old * keep + new * hot. With the 1 in slot 5, that slot takes the new
        // row and the others keep their content. The work covers the first span slots, and slots
        // beyond them stay as they were.
        if (q == 1) {
            program.op(fmt::format("{} {}old = slice_by_index(x = {}read, begin = {}, end = {})", spanned, p, p, intsLiteral({0, 0, 0, 0}),
                                   intsLiteral({1, heads, span, headDim})))
                .op(fmt::format("{} {}old32 = cast(x = {}old, dtype = string(\"fp32\"))", fp32Tensor({1, heads, span, headDim}), p, p))
                .op(fmt::format("{} {}new32 = cast(x = {}16, dtype = string(\"fp32\"))", fp32Tensor({1, heads, 1, headDim}), p, p))
                .op(fmt::format("{} {}kept = mul(x = {}old32, y = keep)", fp32Tensor({1, heads, span, headDim}), p, p))
                .op(fmt::format("{} {}put = mul(x = {}new32, y = hot)", fp32Tensor({1, heads, span, headDim}), p, p))
                .op(fmt::format("{} {}written32 = add(x = {}kept, y = {}put)", fp32Tensor({1, heads, span, headDim}), p, p, p))
                .op(fmt::format("{} {}written = cast(x = {}written32, dtype = string(\"fp16\"))", spanned, p, p))
                .op(fmt::format("{} {}update = slice_update(x = {}read, update = {}written, begin = {}, end = {})", cache, p, p, p,
                                intsLiteral({0, 0, 0, 0}), intsLiteral({1, heads, span, headDim})));
        } else {
            program.op(fmt::format("{} {}update = slice_update(x = {}read, update = {}16, begin = begin, end = end)", cache, p, p, p));
        }
        // The state is written and then read back, so the call attends its own new rows too, in
        // the fp16 form in which later calls will see them. Slots past the span are cut off, and
        // the attention cost follows the span and not the 512 slots of the cache.
        program.op(fmt::format("write_state(data = {}update, input = {})", p, stateName))
            .op(fmt::format("{} {}stored = read_state(input = {})", cache, p, stateName))
            .op(fmt::format("{} {}span = slice_by_index(x = {}stored, begin = {}, end = {})", spanned, p, p, intsLiteral({0, 0, 0, 0}),
                            intsLiteral({1, heads, span, headDim})))
            .op(fmt::format("{} {}all = cast(x = {}span, dtype = string(\"fp32\"))", fp32Tensor({1, heads, span, headDim}), p, p));
    }
    // A floating-point mask is added to the attention scores, so it needs the same fp32 type as
    // the queries and keys.
    program.op(fmt::format("{} visible = cast(x = mask_g, dtype = string(\"fp32\"))", fp32Tensor({1, 1, q, span})))
        .op(fmt::format("{} a_a = scaled_dot_product_attention(query = a_qr, key = a_kall, value = a_vall, attn_mask = visible)",
                        fp32Tensor({1, heads, q, headDim})));
    writer.attentionOutput("a_", "a_a", "xf", "a_r1", q);
    writer.feedForward("a_", "a_r1", "a_y", q);
    stageOutput(program, "a_y", q);
}

// Stage B: the sliding-window layer. Its state holds the keys and values of the last
// window slots [1, heads, window, headDim] (the most rows a call brings and the fifo before
// them); a call shifts its rows in, and attends, as stored, the fifo slots before its own
// rows and those rows under mask_s.
void stageB(miltest::FamilyBundle& bundle, miltest::TransformerWriter& writer, int q) {
    auto& program = bundle.program;
    const std::string state = fmt::format("state<{}>", fp16Tensor({1, heads, rollingSlots, headDim}));
    program.input(state, "k_s").input(state, "v_s");
    stageInputs(program, q, "cos_s", "sin_s");
    // The mask covers the fifo and the call's own rows: for q = 4 it has 8 columns. Which of those
    // a row may see is left to the caller's mask, including the narrower sliding window.
    program.input(fp16Tensor({1, 1, q, fifo + q}), "mask_s");
    writer.projections("b_", "xf", q);
    writer.rotary("b_qt", "b_qr", "cos4", "sin4", q);
    writer.rotary("b_kt", "b_kr", "cos4", "sin4", q);
    const std::string rolling = fp16Tensor({1, heads, rollingSlots, headDim});
    // New rows are joined at the end and the oldest q slots fall off. For q = 4 the 20 slots grow
    // to 24 and slots 4 to 23 are kept; attention then reads slots 12 to 19 of the result. A call
    // may bring at most 16 rows, where that reading starts at slot 0; a larger one would make the
    // start negative.
    for (const auto& [name, rows, stateName] : {std::tuple{"k", "b_kr", "k_s"}, std::tuple{"v", "b_vt", "v_s"}}) {
        const auto p = fmt::format("b_{}", name);
        program.op(fmt::format("{} {}16 = cast(x = {}, dtype = string(\"fp16\"))", fp16Tensor({1, heads, q, headDim}), p, rows))
            .op(fmt::format("{} {}kept = read_state(input = {})", rolling, p, stateName))
            .op(fmt::format("{} {}joined = concat(values = ({}kept, {}16), axis = int32(2), interleave = bool(false))",
                            fp16Tensor({1, heads, rollingSlots + q, headDim}), p, p, p))
            .op(fmt::format("{} {}shifted = slice_by_index(x = {}joined, begin = {}, end = {})", rolling, p, p, intsLiteral({0, 0, q, 0}),
                            intsLiteral({1, heads, rollingSlots + q, headDim})))
            .op(fmt::format("write_state(data = {}shifted, input = {})", p, stateName))
            .op(fmt::format("{} {}stored = read_state(input = {})", rolling, p, stateName))
            .op(fmt::format("{} {}seen = slice_by_index(x = {}stored, begin = {}, end = {})", fp16Tensor({1, heads, fifo + q, headDim}), p, p,
                            intsLiteral({0, 0, rollingSlots - fifo - q, 0}), intsLiteral({1, heads, rollingSlots, headDim})))
            .op(fmt::format("{} {}all = cast(x = {}seen, dtype = string(\"fp32\"))", fp32Tensor({1, heads, fifo + q, headDim}), p, p));
    }
    program.op(fmt::format("{} visible = cast(x = mask_s, dtype = string(\"fp32\"))", fp32Tensor({1, 1, q, fifo + q})))
        .op(fmt::format("{} b_a = scaled_dot_product_attention(query = b_qr, key = b_kall, value = b_vall, attn_mask = visible)",
                        fp32Tensor({1, heads, q, headDim})));
    writer.attentionOutput("b_", "b_a", "xf", "b_r1", q);
    writer.feedForward("b_", "b_r1", "b_y", q);
    stageOutput(program, "b_y", q);
}

void writeStages(const fs::path& folder, const LFM3AudioPackConfig& config, miltest::NamedWeights& weights) {
    // Layers that add little to the rows they pass on, so that the head reads what was fed.
    for (const char* layer : {"a_", "b_"}) {
        // The scale is divided by the square root of the number of inputs, so that the size of
        // what a layer adds does not grow with its width. With two heads of 8 the output matrix
        // gets 0.3 / 4 = 0.075.
        weights.add(std::string(layer) + "o", {width, heads * headDim}, 0.3f / std::sqrt(float(heads * headDim)));
        weights.add(std::string(layer) + "f2", {width, lfm3ProgramFeedForward}, 0.3f / std::sqrt(float(lfm3ProgramFeedForward)));
    }
    for (std::size_t stage = 0; stage < 2; ++stage) {
        miltest::FamilyBundle bundle;
        miltest::TransformerWriter writer(bundle, weights, backboneShape());
        std::vector<std::string> functions;
        std::map<std::string, LFM3AudioPackConfig::CallPlan> plans;
        // The plans give the function names of each stage in order. The config has no call lists,
        // so both stages get the same names: d64, d512, p4, p13 and p16.
        for (const auto& plan : config.callPlans()) {
            functions.push_back(plan.calls.at(stage));
            plans.emplace(functions.back(), plan);
        }
        // The plan is looked up again by function name, because writeFunctions passes nothing else
        // to the body.
        writeFunctions(bundle, functions, [&](const std::string& name) {
            const auto& plan = plans.at(name);
            if (stage == 0) {
                stageA(bundle, writer, int(plan.q), int(plan.span));
            } else {
                // The second stage takes no span: its state has a fixed size, so d64 and d512 come
                // out alike here.
                stageB(bundle, writer, int(plan.q));
            }
        });
        bundle.write(folder / names::compiledModelFile(names::backboneStages[stage]));
    }
}

// What the head's first layer makes of a row of 2048 halves: tanh(W1 layer_norm(row)).
std::vector<double> headCode(const miltest::Array& project, const std::vector<std::uint16_t>& halves) {
    std::vector<double> row(width);
    double mean = 0, variance = 0;
    for (int i = 0; i < width; ++i) {
        row[std::size_t(i)] = platform::floatFromFloat16(halves[std::size_t(i)]);
        mean += row[std::size_t(i)] / width;
    }
    for (const double value : row) variance += (value - mean) * (value - mean) / width;
    std::vector<double> code(project.shape[0]);
    for (std::size_t j = 0; j < code.size(); ++j) {
        double sum = 0;
        for (int i = 0; i < width; ++i) sum += project.values[j * width + std::size_t(i)] * (row[std::size_t(i)] - mean) / std::sqrt(variance + 1e-5);
        code[j] = std::tanh(sum);
    }
    return code;
}

// The row is rounded to fp16 just as in the embedding file, so the code computed from it matches
// what the program gets. The id has to lie within the random rows, as the zero part of the table
// has no entry in weights.
std::vector<std::uint16_t> embeddingRow(const miltest::Array& embedding, std::int64_t id) {
    std::vector<std::uint16_t> halves(width);
    platform::convertFloatsToFloat16(embedding.values.data() + id * width, halves.data(), halves.size());
    return halves;
}

// Builds a head whose greedy choices can be steered. Scores start as weak noise, biases lift or
// lower groups of tokens, and each link ties an input row to the token that should follow it. The
// program then takes the best k scores of each chunk, as the pack config describes. Needs the
// embedding rows to be in weights already.
void writeHead(const fs::path& folder, const LFM3AudioPackConfig& config, miltest::NamedWeights& weights, const LFM3AudioProgramHead& head) {
    const int vocab = int(config.vocabSize), narrow = 16;
    const int chunks = int(config.topk->chunks), chunkSize = int(config.topk->chunkSize), k = int(config.topk->k);
    // Layer norm gives entries of about unit size, and this scale keeps their weighted sum over
    // 2048 inputs near one, where tanh still tells rows apart.
    const auto& project = weights.add("head_w1", {narrow, width}, 1.0f / std::sqrt(float(width)));
    // Scores and biases are held by reference and changed in place, so that the program and the
    // oracle, which reads head_w2 and head_b, work from the same values.
    auto& score = weights.add("head_w2", {vocab, narrow}, 0.005f);
    auto& bias = weights.add("head_b", {vocab}, 0.0f);
    const std::set<std::int64_t> favoured(head.favoured.begin(), head.favoured.end()), pushed(head.pushed.begin(), head.pushed.end());
    for (std::int64_t id = 0; id < vocab; ++id) {
        const bool near = favoured.contains(id) || pushed.contains(id);
        // A token that is both pushed and favoured counts as pushed. The steps are 0.09 for
        // pushed, 0 for favoured and -0.08 for the rest, whose noise is also cut to 0.4 of its
        // size below.
        bias.values[std::size_t(id)] = pushed.contains(id) ? 0.09f : near ? 0.0f : -0.08f;
        if (near) continue;
        for (int j = 0; j < narrow; ++j) score.values[std::size_t(id) * narrow + std::size_t(j)] *= 0.4f;
    }
    const auto& embedding = weights.arrays.at("embedding_rows");
    auto links = head.rowChain;
    // Token links are turned into row links by looking up the embedding of the first token, and
    // from there both kinds are handled alike.
    for (const auto& [from, to] : head.chain) links.emplace_back(embeddingRow(embedding, from), to);
    for (const auto& [row, to] : links) {
        const auto code = headCode(project, row);
        // Adding a multiple of the row's own code raises the token's score, when that row comes
        // in, by 0.017 times the sum of the squared code entries. With 16 entries below 1 in size
        // this stays under 0.272. Links to the same token add up.
        for (int j = 0; j < narrow; ++j) score.values[std::size_t(to) * narrow + std::size_t(j)] += float(0.017 * code[std::size_t(j)]);
    }
    miltest::FamilyBundle bundle;
    bundle.program = miltest::ProgramBuilder("ios18");
    // The penalty rp is subtracted before the top k is taken, so a penalised token can drop out of
    // its chunk's candidates. With 248 chunks and k = 4 there are 992 candidates. The indices
    // count within a chunk: index 5 of chunk 2 is token 2 * 512 + 5 = 1029.
    bundle.program.input(fp16Tensor({1, 1, width}), "h")
        .input(fp16Tensor({1, 1, vocab}), "rp")
        .op(fmt::format("{} hf = cast(x = h, dtype = string(\"fp32\"))", fp32Tensor({1, 1, width})))
        .op(fmt::format("{} n = layer_norm(x = hf, axes = {}, epsilon = fp32(1e-05))", fp32Tensor({1, 1, width}), intsLiteral({-1})))
        .op(fmt::format("{} p = linear(x = n, weight = {})", fp32Tensor({1, 1, narrow}), bundle.weight(project)))
        .op(fmt::format("{} t = tanh(x = p)", fp32Tensor({1, 1, narrow})))
        .op(fmt::format("{} s = linear(x = t, weight = {}, bias = {})", fp32Tensor({1, 1, vocab}), bundle.weight(score), bundle.weight(bias)))
        .op(fmt::format("{} penalty = cast(x = rp, dtype = string(\"fp32\"))", fp32Tensor({1, 1, vocab})))
        .op(fmt::format("{} scores = sub(x = s, y = penalty)", fp32Tensor({1, 1, vocab})))
        .op(fmt::format("{} chunked = reshape(x = scores, shape = {})", fp32Tensor({1, chunks, chunkSize}), intsLiteral({1, chunks, chunkSize})))
        .op(fmt::format("{} best, tensor<int32, [1, {}, {}]> topk_i = topk(x = chunked, k = int32({}), axis = int32(-1), ascending = bool(false))",
                        fp32Tensor({1, chunks, k}), chunks, k, k))
        .op(fmt::format("{} topk_v = cast(x = best, dtype = string(\"fp16\"))", fp16Tensor({1, chunks, k})))
        .output("topk_v")
        .output("topk_i");
    bundle.write(folder / names::compiledModelFile(names::head));
}

// One encoder function of n rows per call.
void encoderFunction(miltest::FamilyBundle& bundle, miltest::TransformerWriter& writer, miltest::NamedWeights& weights, int n) {
    constexpr int c = encoderWidth;
    auto& program = bundle.program;
    // Eight frames make one row, and one extra row's worth of context comes in front. For n = 12
    // that is 104 frames, which shrink to 52, 26 and 13 rows, and dropping the first leaves 12.
    const int frames = 8 * n + 8;
    program.input(fp16Tensor({1, 128, frames}), "mel").input(fp16Tensor({1, 4 * n + 4}), "m1").input(fp16Tensor({1, 2 * n + 2}), "m2");
    // The three encoder functions ask for weights by name, so n12, n96 and n375 use the same
    // arrays, and the oracle finds them under those names too.
    const auto weight = [&](const std::string& name, std::vector<std::int64_t> shape, float scale) {
        return bundle.weight(weights.shared(name, std::move(shape), scale));
    };
    // The mel input has its 128 bins first. Only after the transpose are two neighbouring frames
    // next to each other in memory, so that the reshape can join them into one row of 256.
    program.op(fmt::format("{} melf = cast(x = mel, dtype = string(\"fp32\"))", fp32Tensor({1, 128, frames})))
        .op(fmt::format("{} framed = transpose(x = melf, perm = {})", fp32Tensor({1, frames, 128}), intsLiteral({0, 2, 1})))
        .op(fmt::format("{} pairs = reshape(x = framed, shape = {})", fp32Tensor({1, 4 * n + 4, 256}), intsLiteral({1, 4 * n + 4, 256})));
    // Three stride-2 stages, the first two masked to the frames that are real input.
    std::string in = "pairs";
    const int rows[] = {4 * n + 4, 2 * n + 2, n + 1};
    for (int stage = 0; stage < 3; ++stage) {
        // The first stage takes two mel frames of 128 values, the later ones two rows of the
        // previous stage.
        const int count = rows[stage], joined = stage == 0 ? 256 : 2 * c;
        const auto s = fmt::format("s{}", stage);
        if (stage > 0) {
            // Halving the row count while doubling the width joins each pair of neighbours without
            // changing the order of the values.
            program.op(fmt::format("{} {}in = reshape(x = {}, shape = {})", fp32Tensor({1, count, joined}), s, in, intsLiteral({1, count, joined})));
            in = s + "in";
        }
        program.op(fmt::format("{} {}l = linear(x = {}, weight = {}, bias = {})", fp32Tensor({1, count, c}), s, in,
                               weight(fmt::format("e_{}w", s), {c, joined}, 1.0f / std::sqrt(float(joined))), weight(fmt::format("e_{}b", s), {c}, 0.2f)));
        // The last stage stays linear: neither relu nor mask follows, and its result goes on to
        // the slice below.
        if (stage == 2) {
            in = s + "l";
            break;
        }
        // The mask multiplies the rows after relu, so padded rows become zero before the next
        // stage mixes them with real ones.
        const auto maskName = stage == 0 ? "m1" : "m2";
        program.op(fmt::format("{} {}r = relu(x = {}l)", fp32Tensor({1, count, c}), s, s))
            .op(fmt::format("{} {}m32 = cast(x = {}, dtype = string(\"fp32\"))", fp32Tensor({1, count}), s, maskName))
            .op(fmt::format("{} {}m = expand_dims(x = {}m32, axes = {})", fp32Tensor({1, count, 1}), s, s, intsLiteral({-1})))
            .op(fmt::format("{} {}o = mul(x = {}r, y = {}m)", fp32Tensor({1, count, c}), s, s, s));
        in = s + "o";
    }
    // The context frames' row goes.
    program.op(fmt::format("{} y = slice_by_index(x = {}, begin = {}, end = {})", fp32Tensor({1, n, c}), in, intsLiteral({0, 1, 0}), intsLiteral({1, n + 1, c})));
    // The block reads its input from the value named y and leaves its result as block, so these
    // names must not change on one side alone.
    writeStreamingBlock(bundle, writer, weights, "e_", n, c, encoderCached);
    program.op(fmt::format("{} rows = linear(x = block, weight = {}, bias = {})", fp32Tensor({1, n, width}), weight("e_outw", {width, c}, 0.5f),
                           weight("e_outb", {width}, 0.2f)))
        .op(fmt::format("{} emb = cast(x = rows, dtype = string(\"fp16\"))", fp16Tensor({1, n, width})))
        .output("conv_out")
        .output("k_out")
        .output("v_out")
        .output("emb");
}

void writeEncoder(const fs::path& folder, miltest::NamedWeights& weights) {
    miltest::FamilyBundle bundle;
    // The head size is the width divided by the number of heads, which has to come out even.
    miltest::TransformerWriter writer(bundle, weights, {.model = encoderWidth, .heads = heads, .headSize = encoderWidth / heads});
    const std::map<std::string, int> functions{{"n12", 12}, {"n96", 96}, {"n375", 375}};
    // The number in a function's name is its row count, and the map turns one into the other. n12
    // comes first and so opens the program.
    writeFunctions(bundle, {"n12", "n96", "n375"}, [&](const std::string& name) { encoderFunction(bundle, writer, weights, functions.at(name)); });
    bundle.write(folder / names::compiledModelFile(names::encoder));
}

// Random rows for the first ids; the rest of the table is a hole of zeros.
void writeEmbedding(const fs::path& folder, const LFM3AudioPackConfig& config, miltest::NamedWeights& weights) {
    const auto& rows = weights.add("embedding_rows", {lfm3ProgramEmbeddedRows, width}, 1.0f);
    std::vector<std::uint16_t> halves(rows.values.size());
    platform::convertFloatsToFloat16(rows.values.data(), halves.data(), halves.size());
    const fs::path file = folder / names::embeddingFile;
    fs::create_directories(file.parent_path());
    {
        // The stream lives in a scope of its own, so it is flushed and closed before the file is
        // resized.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(halves.data()), std::streamsize(halves.size() * 2));
    }
    // Extends the file to its full size, 126976 * 2048 * 2 = 520093696 bytes, without holding or
    // writing the zeros.
    fs::resize_file(file, std::uintmax_t(config.embedding.shape[0] * config.embedding.shape[1] * 2));
}

}  // namespace

// Spells a type as MIL text: sizes 1, 4 and 2048 give tensor<fp16, [1, 4, 2048]>.
std::string fp16Tensor(const std::vector<int>& sizes) {
    std::string text = "tensor<fp16, [";
    for (std::size_t k = 0; k < sizes.size(); ++k) text += fmt::format("{}{}", k ? ", " : "", sizes[k]);
    return text + "]>";
}

std::string fp32Tensor(const std::vector<int>& sizes) { return "tensor<fp32" + fp16Tensor(sizes).substr(std::string("tensor<fp16").size()); }

// The first name starts a new program, replacing whatever the bundle held, and later names open
// further functions in it. The body therefore has to write to bundle.program as it is when called.
// Weights go through the same bundle for all functions.
void writeFunctions(miltest::FamilyBundle& bundle, const std::vector<std::string>& names, const std::function<void(const std::string&)>& body) {
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k == 0) {
            bundle.program = miltest::ProgramBuilder("ios18", names[k]);
        } else {
            bundle.program.function("ios18", names[k]);
        }
        body(names[k]);
    }
}

// Emits one streaming layer, a causal convolution followed by attention, whose memory is passed in
// and out as tensors instead of being kept as state. The function must already hold y as fp32 rows
// of the given width. It leaves block, plus conv_out, k_out and v_out for the next call; declaring
// these as outputs is up to the caller.
void writeStreamingBlock(miltest::FamilyBundle& bundle, miltest::TransformerWriter& writer, miltest::NamedWeights& weights, const std::string& p,
                         int rows, int width, int cached) {
    auto& program = bundle.program;
    // The keys and values are split over the same number of heads as in the backbone, so the width
    // must be a multiple of it.
    const int stateDim = width / heads;
    // conv carries the two rows before the call. A kernel of three without padding turns rows + 2
    // inputs into rows outputs, so 14 rows give 12, and no row sees a later one. With as many
    // groups as channels, each channel is filtered by itself.
    program.input(fp16Tensor({1, rows, cached + rows}), "mask")
        .input(fp16Tensor({1, width, 2}), "conv")
        .input(fp16Tensor({1, heads, cached, stateDim}), "k")
        .input(fp16Tensor({1, heads, cached, stateDim}), "v");
    // The prefix goes into the weight name, so that blocks with different prefixes keep separate
    // weights while functions of one model share theirs.
    const auto weight = [&](const std::string& name, std::vector<std::int64_t> shape, float scale) {
        return bundle.weight(weights.shared(p + name, std::move(shape), scale));
    };
    // A causal convolution over the rows in fp16, the two before the call's from the cache.
    program.op(fmt::format("{} yt = transpose(x = y, perm = {})", fp32Tensor({1, width, rows}), intsLiteral({0, 2, 1})))
        .op(fmt::format("{} y16 = cast(x = yt, dtype = string(\"fp16\"))", fp16Tensor({1, width, rows})))
        .op(fmt::format("{} history = concat(values = (conv, y16), axis = int32(2), interleave = bool(false))", fp16Tensor({1, width, rows + 2})))
        .op(fmt::format("{} conv_out = slice_by_index(x = history, begin = {}, end = {})", fp16Tensor({1, width, 2}), intsLiteral({0, 0, rows}),
                        intsLiteral({1, width, rows + 2})))
        .op(fmt::format("{} history32 = cast(x = history, dtype = string(\"fp32\"))", fp32Tensor({1, width, rows + 2})))
        .op(fmt::format("{} convolved = conv(x = history32, weight = {}, bias = {}, strides = {}, pad_type = string(\"valid\"), dilations = {}, groups = int32({}))",
                        fp32Tensor({1, width, rows}), weight("convw", {width, 1, 3}, 0.5f), weight("convb", {width}, 0.1f), intsLiteral({1}), intsLiteral({1}), width))
        .op(fmt::format("{} convolvedt = transpose(x = convolved, perm = {})", fp32Tensor({1, rows, width}), intsLiteral({0, 2, 1})))
        .op(fmt::format("{} z = add(x = y, y = convolvedt)", fp32Tensor({1, rows, width})));
    // Attention over the cached positions and the call's own, keys and values in fp16.
    writer.projections(p, "z", rows);
    // The cache and the call's rows are joined for attention, and the last cached positions become
    // the next cache. With 31 cached and 12 new rows the join has 43 and positions 12 to 42 are
    // kept; a call of 96 rows fills the new cache entirely from its own.
    for (const auto& [name, out] : {std::pair{"k", "k_out"}, std::pair{"v", "v_out"}}) {
        const auto n = p + name;
        program.op(fmt::format("{} {}16 = cast(x = {}t, dtype = string(\"fp16\"))", fp16Tensor({1, heads, rows, stateDim}), n, n))
            .op(fmt::format("{} {}joined = concat(values = ({}, {}16), axis = int32(2), interleave = bool(false))", fp16Tensor({1, heads, cached + rows, stateDim}), n,
                            name, n))
            .op(fmt::format("{} {} = slice_by_index(x = {}joined, begin = {}, end = {})", fp16Tensor({1, heads, cached, stateDim}), out, n, intsLiteral({0, 0, rows, 0}),
                            intsLiteral({1, heads, cached + rows, stateDim})))
            .op(fmt::format("{} {}all = cast(x = {}joined, dtype = string(\"fp32\"))", fp32Tensor({1, heads, cached + rows, stateDim}), n, n));
    }
    program.op(fmt::format("{} mask32 = cast(x = mask, dtype = string(\"fp32\"))", fp32Tensor({1, rows, cached + rows})))
        .op(fmt::format("{} mask4 = expand_dims(x = mask32, axes = {})", fp32Tensor({1, 1, rows, cached + rows}), intsLiteral({1})))
        .op(fmt::format("{} {}a = scaled_dot_product_attention(query = {}qt, key = {}kall, value = {}vall, attn_mask = mask4)",
                        fp32Tensor({1, heads, rows, stateDim}), p, p, p, p));
    // The residual is added to z, the rows after the convolution, which the oracle does as well.
    writer.attentionOutput(p, p + "a", "z", "block", rows);
}

// The smallest pack that still has the shapes the loader insists on, such as a hidden size of
// 2048. Functions are listed for the last stage alone, since the call plans are drawn from there.
// The vocabulary is 248 chunks of 512, 126976 tokens, and the prefill buckets match the q values
// of the functions. Cache, fifo and call sizes have to agree with the constants at the top.
LFM3AudioPackConfig lfm3ProgramPackConfig() {
    auto config = LFM3AudioPackConfig::fromJson(R"({
        "hidden_size": 2048, "vocab_size": 126976, "head_dim": 8, "cache_len": 512, "fifo_len": 4, "sliding_window": 3,
        "rope": {"full": {"theta": 10000.0, "pairs": 4}, "sliding": {"theta": 100.0, "pairs": 2}},
        "embedding": {"file": "embed_tokens.f16.bin", "shape": [126976, 2048]},
        "stages": [
          {"package": "A.mlpackage", "functions": []},
          {"package": "B.mlpackage", "functions": [
            {"name": "d64", "q": 1, "span": 64, "role": "decode"},
            {"name": "d512", "q": 1, "role": "decode"},
            {"name": "p4", "q": 4, "role": "prefill"},
            {"name": "p13", "q": 13, "role": "prefill"},
            {"name": "p16", "q": 16, "role": "prefill"}]}],
        "prefill": {"buckets": [1, 4, 13, 16], "pad_first": true},
        "topk": {"k": 4, "chunks": 248, "chunk_size": 512},
        "head": {"package": "Head.mlpackage"}})");
    // The package names come from the shared constants, so that the config points at the same
    // names under which the stages and the head are written.
    config.stages.at(0).package = std::string(names::backboneStages[0]) + ".mlpackage";
    config.stages.at(1).package = std::string(names::backboneStages[1]) + ".mlpackage";
    config.head.package = std::string(names::head) + ".mlpackage";
    return config;
}

// The config is made once and drives all parts. The embedding comes before the head because
// writeHead looks up its rows, and the other writers add their arrays to the same weights for the
// oracle to read.
void writeLFM3AudioProgramBundle(const fs::path& folder, miltest::NamedWeights& weights, const LFM3AudioProgramHead& head) {
    const auto config = lfm3ProgramPackConfig();
    fs::create_directories(folder / "assets");
    testsupport::writeFile(folder / names::packConfigFile, config.json());
    testsupport::writeFile(folder / names::tokenizerFile, testTokenizerJson());
    writeEmbedding(folder, config, weights);
    writeStages(folder, config, weights);
    writeHead(folder, config, weights, head);
    writeEncoder(folder, weights);
}

// Returns Python source that recomputes backbone, head, choices and encoder from the same weights.
// The backbone goes one row at a time over growing lists, with no buckets, spans or shifting, so
// agreement shows that the program's cache handling is right. Its second line repeats the sizes
// used here and must change with them. It also records each choice, its lead over the runner-up
// and how many choices the suppression changed. The surrounding script has to supply numpy as np
// and helpers such as half, rotary and _attend.
std::string lfm3AudioOracle(const fs::path& folder) {
    // The table is mapped instead of read, as it takes half a gigabyte and just a few rows are
    // looked up. It is the very file that the runtime loads, so both sides start from identical
    // fp16 rows.
    return "EMBEDDING = np.memmap(r'" + (folder / names::embeddingFile).string() + "', dtype=np.float16, mode='r').reshape(-1, 2048)" + R"(
H, D, FIFO, WINDOW, CHUNKS, CHUNK, K = 2, 8, 4, 3, 248, 512, 4
def embed(ids):
    return EMBEDDING[np.asarray(ids, dtype=np.int64)].astype(np.float64)
# The tables in single precision, as the backbone computes them.
def _rope(theta, pairs, pos):
    inv = np.array([np.float32(1) / np.float32(theta) ** np.float32(2 * i / D) if i < pairs else 0 for i in range(D // 2)], dtype=np.float32)
    a = (inv * np.float32(pos)).astype(np.float64)
    return half(np.concatenate([np.cos(a), np.cos(a)])), half(np.concatenate([np.sin(a), np.sin(a)]))
def _heads1(w, name, x):
    return (x @ w[name].astype(np.float64).T).reshape(H, 1, -1)
class Backbone:
    def __init__(self, w):
        self.w = w
        self.reset()
    def reset(self):
        self.ka, self.va, self.kb, self.vb, self.pos = [], [], [], [], 0
    def _layer(self, p, x, keys, values, theta, pairs, window):
        w = self.w
        cos, sin = _rope(theta, pairs, self.pos)
        h = _ln(x[None])
        q, k, v = (_heads1(w, p + n, h) for n in 'qkv')
        q, k = rotary(q, cos, sin), rotary(k, cos, sin)
        keys.append(half(k[:, 0])); values.append(half(v[:, 0]))
        kc, vc = np.stack(keys[-window:], 1), np.stack(values[-window:], 1)
        a = _attend(q, kc, vc, np.ones((1, kc.shape[1]), dtype=bool))
        return feed_forward(w, p, _output(w, p, x[None], a))[0]
    def row(self, x):
        a = half(self._layer('a_', x, self.ka, self.va, 10000.0, 4, len(self.ka) + 1))
        b = half(self._layer('b_', a, self.kb, self.vb, 100.0, 2, WINDOW))
        self.pos += 1
        return b
    def feed(self, rows):
        for x in rows:
            h = self.row(x)
        return h
def head(w, h):
    t = np.tanh(_ln(h[None]) @ w['head_w1'].astype(np.float64).T)
    s = (t @ w['head_w2'].astype(np.float64).T + w['head_b'])[0].reshape(CHUNKS, CHUNK)
    order = np.argsort(-s, axis=1, kind='stable')[:, :K]
    return half(np.take_along_axis(s, order, 1)), order
def greedy(v, i, suppress):
    best, choice = -np.inf, -1
    for c in range(CHUNKS):
        for j in range(K):
            token = c * CHUNK + int(i[c, j])
            if v[c, j] > best and token not in suppress:
                best, choice = v[c, j], token
    return choice
# How far the choice lies above the next candidate not suppressed.
def margin(v, i, suppress):
    scores = sorted((v[c, j] for c in range(CHUNKS) for j in range(K) if c * CHUNK + int(i[c, j]) not in suppress), reverse=True)
    return scores[0] - scores[1]
_choices = {'scored': [], 'scores': [], 'margins': [], 'ruled': 0}
def choose(w, h, suppress):
    v, i = head(w, h)
    token = greedy(v, i, suppress)
    _choices['scored'].append(h); _choices['scores'].append(v.reshape(-1)); _choices['margins'].append(margin(v, i, suppress))
    _choices['ruled'] += int(token != greedy(v, i, set()))
    return token
def record_choices(outputs):
    outputs['scored'] = np.array(_choices['scored'], dtype=np.float32).reshape(-1, 2048)
    outputs['scores'] = np.array(_choices['scores'], dtype=np.float32).reshape(-1, CHUNKS * K)
    outputs['margin'] = np.array([min(_choices['margins'], default=1.0)], dtype=np.float32)
    outputs['ruled'] = np.array([_choices['ruled']], dtype=np.float32)
def _dense(w, name, x):
    return x @ w[name + 'w'].astype(np.float64).T + w[name + 'b']
# The block over rows y of calls call[r]: a row sees the rows of earlier calls as their
# caches hold them, in fp16, and those of its own call as computed.
def streaming_block(w, p, y, cached, call):
    R = y.shape[0]
    def seen(values, r, rows):
        return np.stack([half(values[..., s, :]) if call[s] < call[r] else values[..., s, :] for s in rows], -2)
    kernel = w[p + 'convw'].astype(np.float64)[:, 0, :]
    def convolved(r):
        total = w[p + 'convb'].astype(np.float64)
        for j, s in enumerate((r - 2, r - 1, r)):
            if s >= 0: total = total + kernel[:, j] * seen(y, r, [s])[0]
        return total
    z = y + np.stack([convolved(r) for r in range(R)])
    q, k, v = (_heads(w, p + n, _ln(z), H) for n in 'qkv')
    before = lambda r: range(max(0, r - cached), r + 1)
    a = np.concatenate([_attend(q[:, r:r + 1], seen(k, r, before(r)), seen(v, r, before(r)), np.ones((1, len(before(r))), dtype=bool)) for r in range(R)], 1)
    return _output(w, p, z, a)
# In calls of n rows.
def encode(w, mel, n):
    frames = mel.shape[1]
    R = -(-frames // 8)
    full = np.zeros((128, 8 * R)); full[:, :frames] = half(mel)
    x = full.T.reshape(4 * R, 256)
    s0 = np.maximum(_dense(w, 'e_s0', x), 0) * (2 * np.arange(4 * R) < frames)[:, None]
    s1 = np.maximum(_dense(w, 'e_s1', s0.reshape(2 * R, -1)), 0) * (4 * np.arange(2 * R) < frames)[:, None]
    y = _dense(w, 'e_s2', s1.reshape(R, -1))
    return half(_dense(w, 'e_out', streaming_block(w, 'e_', y, 31, np.arange(R) // n)))
)";
}

// Allows the given number of fp16 roundings for each value. Half precision has 10 fraction bits,
// so neighbouring values lie at most 1/1024 of their size apart, and the constant covers values
// near zero. For an expected 2.0 and two roundings the limit is 2 * (0.001953 + 0.000125), about
// 0.0042. A NaN fails the comparison.
void expectHalvesNear(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what, int roundings) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_LE(std::fabs(actual[i] - expected[i]), roundings * (std::ldexp(std::fabs(expected[i]), -10) + 1.25e-4)) << what << " value " << i;
    }
}

// Matches the recorded head predictions, in order, with the arrays that the script's
// record_choices fills. The row fed to the head is compared before the scores, so a failure shows
// whether the backbone or the head went astray.
void expectChoicesAsTheOracle(const std::vector<miltest::RecordedPrediction>& scored, const std::map<std::string, miltest::Array>& expected) {
    const auto& rows = expected.at("scored");
    // The counts must agree first, since the loop pairs prediction and oracle row by index.
    ASSERT_EQ(scored.size(), std::size_t(rows.shape[0]));
    for (std::size_t step = 0; step < scored.size(); ++step) {
        SCOPED_TRACE(fmt::format("choice {}", step));
        // A mismatch ends the helper at the first bad value but not this loop, so the scores and
        // later choices are still checked.
        expectHalvesNear(scored[step].inputs.at("h").values, miltest::rowOf(rows, step), "scored row", 2);
        // The scores are small, so a fixed limit serves: near 0.09 neighbouring fp16 values are
        // 2^-14 apart, about 0.00006, which is below the 0.0001 allowed.
        EXPECT_LT(miltest::maxDifference(scored[step].outputs.at("topk_v").values, miltest::rowOf(expected.at("scores"), step)), 1e-4);
    }
}

}  // namespace sonavel::testing
