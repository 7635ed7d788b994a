/*
 * Writes transformer layers as program text into a bundle, and holds the numpy functions that
 * compute the same layers for comparison. Each method appends ops whose results are named from a
 * prefix, and later methods pick them up by those names: projections leave qt, kt and vt,
 * attention leaves a, and attentionOutput and feedForward add the residuals. A prefix may
 * therefore serve only one layer of a program. The masks and slice bounds have fixed names
 * instead, and their ops have to be written before the layers that refer to them. Weight names are
 * shared with the oracle, which looks them up under the same prefix.
 */
#include "platform/ml/mil/support/mil-transformer.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/ml/mil/support/mil-cases.hpp"

namespace miltest {

// Ops and weights go straight into the caller's bundle, so the bundle and the weights must outlive
// the writer.
TransformerWriter::TransformerWriter(FamilyBundle& bundle, NamedWeights& weights, TransformerShape shape)
    : bundle_(bundle), weights_(weights), shape_(shape) {}

// "tensor<type, [batch, sizes...]>".
std::string TransformerWriter::batched(const char* type, const std::vector<int>& sizes) const {
    // With a batch of 2, type fp16 and sizes {8, 64} the text is "tensor<fp16, [2, 8, 64]>".
    std::string text = fmt::format("tensor<{}, [{}", type, shape_.batch);
    for (const int size : sizes) text += fmt::format(", {}", size);
    return text + "]>";
}

// Shared with the family's other programs, as its bundles share the layers' weights.
std::string TransformerWriter::weight(const std::string& name, int rows, int columns) {
    // The name alone decides: a second request returns the text of the first and ignores its rows
    // and columns, so one name must stand for one shape.
    const auto written = written_.find(name);
    if (written != written_.end()) return written->second;
    // Rows are the output width and columns the input width, as linear expects. The last argument
    // shrinks with the input width: 64 columns give 1 / 8 = 0.125.
    return written_[name] = bundle_.weight(weights_.shared(name, {rows, columns}, 1.0f / std::sqrt(float(columns))));
}

// Writes the slice bounds that updateCaches() uses and the mask that step() uses, under fixed
// names, so call it once per program and before either. position names an int32 tensor of shape
// [1]. With position 3, batch 1, 4 heads of size 16 and a cache of 8, begin is [0, 0, 3, 0], end
// is [1, 4, 4, 16], and valid is true for slots 0 to 3 and false for 4 to 7.
void TransformerWriter::stepMask(const std::string& position) {
    const auto& s = shape_;
    bundle_.program.op("tensor<int32, [1]> step_next = add(x = " + position + ", y = int32(1))")
        .op("tensor<int32, [4]> begin = concat(values = (" + intsLiteral({0, 0}) + ", " + position + ", " + intsLiteral({0}) +
            "), axis = int32(0), interleave = bool(false))")
        .op(fmt::format("tensor<int32, [4]> end = concat(values = ({}, step_next, {}), axis = int32(0), interleave = bool(false))",
                        intsLiteral({s.batch, s.heads}), intsLiteral({s.headSize})))
        .op(fmt::format("tensor<int32, [{0}]> cache_positions = range_1d(end = int32({0}), start = int32(0), step = int32(1))", s.cache))
        .op(fmt::format("tensor<bool, [{}]> valid = less_equal(x = cache_positions, y = {})", s.cache, position));
}

// Compares a row of positions with a column of them, which broadcasts to a square: entry [row,
// column] is true where column <= row. For length 3 the middle row is true, true, false. The names
// are fixed, so a program can hold one such mask.
void TransformerWriter::causalMask(int length) {
    bundle_.program.op(fmt::format("tensor<int32, [{0}]> sequence_positions = range_1d(end = int32({0}), start = int32(0), step = int32(1))", length))
        .op(fmt::format("tensor<int32, [{}, 1]> sequence_rows = expand_dims(x = sequence_positions, axes = {})", length, intsLiteral({1})))
        .op(fmt::format("tensor<bool, [{0}, {0}]> causal = less_equal(x = sequence_positions, y = sequence_rows)", length));
}

// Projects and splits in three ops with the suffixes f, s and t. With batch 1, 5 positions and 4
// heads of size 16 the shapes go [1, 5, 64], [1, 5, 4, 16], [1, 4, 5, 16]. The reshape holds only
// if attentionWidth() is heads times headSize. width is the last dimension of in, which for cross
// attention is that of the memory and not of the model.
void TransformerWriter::heads(const std::string& p, const std::string& name, const std::string& in, int length, int width) {
    const auto& s = shape_;
    bundle_.program
        .op(fmt::format("{} {}{}f = linear(x = {}, weight = {})", batched("fp32", {length, attentionWidth()}), p, name, in,
                        weight(p + name, attentionWidth(), width)))
        .op(fmt::format("{} {}{}s = reshape(x = {}{}f, shape = {})", batched("fp32", {length, s.heads, s.headSize}), p, name, p, name,
                        intsLiteral({s.batch, length, s.heads, s.headSize})))
        .op(fmt::format("{} {}{}t = transpose(x = {}{}s, perm = {})", batched("fp32", {s.heads, length, s.headSize}), p, name, p, name,
                        intsLiteral({0, 2, 1, 3})));
}

// Has no learned scale or offset, so it needs no weights. The epsilon is the one that _ln in the
// oracle adds to the variance; change both together.
void TransformerWriter::norm(const std::string& out, const std::string& in, int length) {
    bundle_.program.op(fmt::format("{} {} = layer_norm(x = {}, axes = {}, epsilon = fp32(1e-05))", batched("fp32", {length, shape_.model}), out, in,
                                   intsLiteral({-1})));
}

// Layer norm, then q, k and v split into heads: prefix + "qt", "kt", "vt".
void TransformerWriter::projections(const std::string& p, const std::string& in, int length) {
    norm(p + "h", in, length);
    // All three read the normed tensor, and their weights are named prefix plus q, k or v, which
    // is how the oracle finds them.
    for (const char* name : {"q", "k", "v"}) heads(p, name, p + "h", length, shape_.model);
}

// The heads joined and projected, plus the residual.
void TransformerWriter::attentionOutput(const std::string& p, const std::string& attended, const std::string& in, const std::string& out, int length) {
    const auto& s = shape_;
    const std::string row = batched("fp32", {length, s.model});
    // Swapping axes 1 and 2 again undoes the transpose in heads(), so the reshape joins the heads
    // of one position. The residual adds in as it was before the norm.
    bundle_.program
        .op(fmt::format("{} {}at = transpose(x = {}, perm = {})", batched("fp32", {length, s.heads, s.headSize}), p, attended, intsLiteral({0, 2, 1, 3})))
        .op(fmt::format("{} {}ar = reshape(x = {}at, shape = {})", batched("fp32", {length, attentionWidth()}), p, p,
                        intsLiteral({s.batch, length, attentionWidth()})))
        .op(fmt::format("{} {}ao = linear(x = {}ar, weight = {})", row, p, p, weight(p + "o", s.model, attentionWidth())))
        .op(fmt::format("{} {} = add(x = {}, y = {}ao)", row, out, in, p));
}

// Splits the last axis into halves lo and hi and computes in * cos + [-hi, lo] * sin, as rotary in
// the oracle does. A head [1, 2, 3, 4] is thus paired with [-3, -4, 1, 2]. headSize has to be
// even, and cos and sin must broadcast to the shape of in. The intermediate names derive from out,
// so out has to be unique in the program.
void TransformerWriter::rotary(const std::string& in, const std::string& out, const std::string& cos, const std::string& sin, int length) {
    const auto& s = shape_;
    const int half = s.headSize / 2;
    const std::string halfType = batched("fp32", {s.heads, length, half}), type = batched("fp32", {s.heads, length, s.headSize});
    bundle_.program
        .op(fmt::format("{} {}_lo = slice_by_index(x = {}, begin = {}, end = {})", halfType, out, in, intsLiteral({0, 0, 0, 0}),
                        intsLiteral({s.batch, s.heads, length, half})))
        .op(fmt::format("{} {}_hi = slice_by_index(x = {}, begin = {}, end = {})", halfType, out, in, intsLiteral({0, 0, 0, half}),
                        intsLiteral({s.batch, s.heads, length, s.headSize})))
        .op(fmt::format("{} {}_hn = mul(x = {}_hi, y = fp32(-1))", halfType, out, out))
        .op(fmt::format("{} {}_sw = concat(values = ({}_hn, {}_lo), axis = int32(-1), interleave = bool(false))", type, out, out, out))
        .op(fmt::format("{} {}_c = mul(x = {}, y = {})", type, out, in, cos))
        .op(fmt::format("{} {}_s = mul(x = {}_sw, y = {})", type, out, out, sin))
        .op(fmt::format("{} {} = add(x = {}_c, y = {}_s)", type, out, out, out));
}

// Norms its own input under h2, since h is already taken by the attention of the same prefix. The
// approximate gelu matches the tanh formula of _gelu in the oracle; the exact form would differ
// from it.
void TransformerWriter::feedForward(const std::string& p, const std::string& in, const std::string& out, int length) {
    const auto& s = shape_;
    const std::string row = batched("fp32", {length, s.model}), wide = batched("fp32", {length, s.hidden});
    norm(p + "h2", in, length);
    bundle_.program.op(fmt::format("{} {}f1 = linear(x = {}h2, weight = {})", wide, p, p, weight(p + "f1", s.hidden, s.model)))
        .op(fmt::format("{} {}g = gelu(x = {}f1, mode = string(\"TANH_APPROXIMATION\"))", wide, p, p))
        .op(fmt::format("{} {}f2 = linear(x = {}g, weight = {})", row, p, p, weight(p + "f2", s.model, s.hidden)))
        .op(fmt::format("{} {} = add(x = {}, y = {}f2)", row, out, in, p));
}

// Rounds the new key and value to fp16 and puts them into the one slot between begin and end,
// which stepMask() must have defined. It works on a single position only: the update is 1 long on
// the cache axis, just as end exceeds begin by 1 there. The results are named prefix plus ku and
// vu; the tensors passed in are not changed.
void TransformerWriter::updateCaches(const std::string& p, const std::string& keyCache, const std::string& valueCache) {
    const auto& s = shape_;
    const std::string stored = batched("fp16", {s.heads, s.cache, s.headSize});
    for (const auto& [name, cache] : {std::pair{"k", keyCache}, std::pair{"v", valueCache}}) {
        bundle_.program.op(fmt::format("{} {}{}16 = cast(x = {}{}t, dtype = string(\"fp16\"))", batched("fp16", {s.heads, 1, s.headSize}), p, name, p, name))
            .op(fmt::format("{} {}{}u = slice_update(x = {}, update = {}{}16, begin = begin, end = end)", stored, p, name, cache, p, name));
    }
}

// The caches are fp16 but the query is fp32, so they are cast before attention. The current
// position thereby takes part with its fp16 rounding, which the oracle has to imitate. Results are
// prefix plus kall and vall.
void TransformerWriter::widenCaches(const std::string& p, const std::string& keys, const std::string& values) {
    const auto& s = shape_;
    for (const auto& [name, cache] : {std::pair{"k", keys}, std::pair{"v", values}}) {
        bundle_.program.op(fmt::format("{} {}{}all = cast(x = {}, dtype = string(\"fp32\"))", batched("fp32", {s.heads, s.cache, s.headSize}), p,
                                       name, cache));
    }
}

// One whole layer for a single position, with the caches held in states. stepMask() must come
// first, for begin, end and valid. Each cache goes through the names kr (read), ku (updated),
// kall16 (read again) and kall (fp32), and likewise for v.
void TransformerWriter::step(const std::string& p, const std::string& in, const std::string& out, const std::string& keyState,
                             const std::string& valueState) {
    const auto& s = shape_;
    projections(p, in, 1);
    const std::string stored = batched("fp16", {s.heads, s.cache, s.headSize});
    for (const auto& [name, state] : {std::pair{"k", keyState}, std::pair{"v", valueState}}) {
        bundle_.program.op(fmt::format("{} {}{}r = read_state(input = {})", stored, p, name, state));
    }
    updateCaches(p, p + "kr", p + "vr");
    // Written back, and attended as read from the state again.
    for (const auto& [name, state] : {std::pair{"k", keyState}, std::pair{"v", valueState}}) {
        bundle_.program.op(fmt::format("write_state(data = {}{}u, input = {})", p, name, state))
            .op(fmt::format("{} {}{}all16 = read_state(input = {})", stored, p, name, state));
    }
    widenCaches(p, p + "kall16", p + "vall16");
    // valid hides the slots after the current position, whose contents do not belong to the
    // sequence so far. The query is 1 long while keys and values span the whole cache.
    bundle_.program.op(fmt::format("{} {}a = scaled_dot_product_attention(query = {}qt, key = {}kall, value = {}vall, attn_mask = valid)",
                                   batched("fp32", {s.heads, 1, s.headSize}), p, p, p, p));
    attentionOutput(p, p + "a", in, p + "r1", 1);
    feedForward(p, p + "r1", out, 1);
}

// The counterpart of step() for caches that are passed in and out as plain tensors: no state is
// read or written, and the caller names the mask. It ends after the attention residual, so a
// feed-forward part is for the caller to add. The slice bounds begin and end must exist here as
// well.
void TransformerWriter::stepOverCaches(const std::string& p, const std::string& in, const std::string& out, const std::string& keyCache,
                                       const std::string& valueCache, const std::string& keyOut, const std::string& valueOut,
                                       const std::string& mask) {
    const auto& s = shape_;
    projections(p, in, 1);
    updateCaches(p, keyCache, valueCache);
    widenCaches(p, p + "ku", p + "vu");
    const std::string stored = batched("fp16", {s.heads, s.cache, s.headSize});
    // identity gives the updated caches the names the caller wants, so they can serve as program
    // outputs. They are the fp16 tensors, not the widened ones.
    bundle_.program.op(fmt::format("{} {} = identity(x = {}ku)", stored, keyOut, p))
        .op(fmt::format("{} {} = identity(x = {}vu)", stored, valueOut, p))
        .op(fmt::format("{} {}a = scaled_dot_product_attention(query = {}qt, key = {}kall, value = {}vall, attn_mask = {})",
                        batched("fp32", {s.heads, 1, s.headSize}), p, p, p, p, mask));
    attentionOutput(p, p + "a", in, out, 1);
}

// Attention over a whole sequence, without a cache and without the feed-forward part.
void TransformerWriter::selfAttention(const std::string& p, const std::string& in, const std::string& out, int length, const std::string& mask) {
    const auto& s = shape_;
    projections(p, in, length);
    const std::string perHead = batched("fp32", {s.heads, length, s.headSize});
    // Copies under the names keys and values let a caller output them, for instance to fill a
    // cache; self_attention in the oracle returns the same two.
    bundle_.program.op(fmt::format("{} {}keys = identity(x = {}kt)", perHead, p, p))
        .op(fmt::format("{} {}values = identity(x = {}vt)", perHead, p, p))
        .op(fmt::format("{} {}a = scaled_dot_product_attention(query = {}qt, key = {}kt, value = {}vt, attn_mask = {})", perHead, p, p, p, p, mask));
    attentionOutput(p, p + "a", in, out, length);
}

// selfAttention() leaves its result in r1, and feedForward() takes it both as input and as
// residual.
void TransformerWriter::sequence(const std::string& p, const std::string& in, const std::string& out, int length, const std::string& mask) {
    selfAttention(p, in, p + "r1", length, mask);
    feedForward(p, p + "r1", out, length);
}

// The query comes from the normed input, keys and values from memory just as it is given;
// cross_attention in the oracle skips that norm too. The k and v weights have memoryWidth columns.
// The mask must broadcast to length rows by memoryLength columns.
void TransformerWriter::crossAttention(const std::string& p, const std::string& in, const std::string& out, const std::string& memory, int memoryLength,
                                       int memoryWidth, int length, const std::string& mask) {
    const auto& s = shape_;
    norm(p + "h", in, length);
    heads(p, "q", p + "h", length, s.model);
    heads(p, "k", memory, memoryLength, memoryWidth);
    heads(p, "v", memory, memoryLength, memoryWidth);
    bundle_.program.op(fmt::format("{} {}a = scaled_dot_product_attention(query = {}qt, key = {}kt, value = {}vt, attn_mask = {})",
                                   batched("fp32", {s.heads, length, s.headSize}), p, p, p, p, mask));
    attentionOutput(p, p + "a", in, out, length);
}

// Stacks layers with the weight prefixes l0_, l1_ and so on, and returns the name of the output: 3
// layers give "y2", and 0 layers give "x", the input itself. The input is declared with batch 1,
// so shape.batch has to be 1.
std::string writeSequenceLayers(const std::filesystem::path& path, NamedWeights& weights, const TransformerShape& shape, int layers, int positions) {
    FamilyBundle bundle;
    bundle.program = ProgramBuilder("ios18");
    bundle.program.input(fmt::format("tensor<fp32, [1, {}, {}]>", positions, shape.model), "x");
    TransformerWriter writer(bundle, weights, shape);
    // Written ahead of the loop because all layers share this one mask.
    writer.causalMask(positions);
    std::string in = "x";
    for (int layer = 0; layer < layers; ++layer) {
        writer.sequence(fmt::format("l{}_", layer), in, fmt::format("y{}", layer), positions);
        in = fmt::format("y{}", layer);
    }
    bundle.program.output(in);
    bundle.write(path);
    return in;
}

// Python text to put before a test's own script, which has to import numpy as np. The functions
// have no batch axis: a sequence is [positions, width] and a cache [heads, slots, headSize].
// Weights are transposed because they are stored as outputs by inputs. A boolean mask selects, and
// any other is added to the scores. attention_step changes kc and vc in place; with stored it
// rounds the new entry to fp16 before attending, as updateCaches() does, and otherwise only
// afterwards.
const char* const transformerOracle = R"(
def _ln(x):
    return (x - x.mean(-1, keepdims=True)) / np.sqrt(x.var(-1, keepdims=True) + 1e-5)
def _gelu(x):
    return 0.5 * x * (1 + np.tanh(np.sqrt(2 / np.pi) * (x + 0.044715 * x ** 3)))
def _attend(q, k, v, mask):
    s = q @ k.transpose(0, 2, 1) / np.sqrt(q.shape[-1])
    s = np.where(mask, s, -np.inf) if mask.dtype == bool else s + mask
    p = np.exp(s - s.max(-1, keepdims=True))
    return (p / p.sum(-1, keepdims=True)) @ v
def _heads(w, name, x, heads):
    return (x @ w[name].astype(np.float64).T).reshape(x.shape[0], heads, -1).transpose(1, 0, 2)
def _output(w, p, x, a):
    return x + a.transpose(1, 0, 2).reshape(x.shape[0], -1) @ w[p + 'o'].astype(np.float64).T
def feed_forward(w, p, x):
    return x + _gelu(_ln(x) @ w[p + 'f1'].astype(np.float64).T) @ w[p + 'f2'].astype(np.float64).T
def self_attention(w, p, x, heads, mask):
    h = _ln(x)
    q, k, v = (_heads(w, p + n, h, heads) for n in 'qkv')
    return _output(w, p, x, _attend(q, k, v, mask)), k, v
def cross_attention(w, p, x, memory, heads, mask):
    q = _heads(w, p + 'q', _ln(x), heads)
    k, v = (_heads(w, p + n, memory.astype(np.float64), heads) for n in 'kv')
    return _output(w, p, x, _attend(q, k, v, mask))
def layer_sequence(w, p, x, heads, mask=None):
    T = x.shape[0]
    y, k, v = self_attention(w, p, x, heads, np.arange(T)[None, :] <= np.arange(T)[:, None] if mask is None else mask)
    return feed_forward(w, p, y), k, v
def attention_step(w, p, x, kc, vc, pos, mask, stored=True):
    h = _ln(x[None])
    q, k, v = (_heads(w, p + n, h, kc.shape[0]) for n in 'qkv')
    kc[:, pos] = k[:, 0] if not stored else k[:, 0].astype(np.float16)
    vc[:, pos] = v[:, 0] if not stored else v[:, 0].astype(np.float16)
    y = _output(w, p, x[None], _attend(q, kc, vc, mask))[0]
    kc[:, pos] = kc[:, pos].astype(np.float16)
    vc[:, pos] = vc[:, pos].astype(np.float16)
    return y
def rotary(x, cos, sin):
    h = x.shape[-1] // 2
    return x * cos + np.concatenate([-x[..., h:], x[..., :h]], -1) * sin
def half(x):
    return np.asarray(x).astype(np.float16).astype(np.float64)
def layer_step(w, p, x, kc, vc, pos):
    return feed_forward(w, p, attention_step(w, p, x, kc, vc, pos, np.arange(kc.shape[1]) <= pos)[None])[0]
)";

}  // namespace miltest
