/*
 * Generates three networks as bundles, a conformer encoder, one step of a stacked LSTM and a
 * residual convolution stack, together with numpy and torch scripts that compute the same
 * function. NetworkWriter emits statements under generated names and draws each weight under the
 * key by which the scripts look it up in w. The network's structure therefore exists three times,
 * and a change to an op, a weight name or a constant must be made in the writer and in both
 * scripts. Each write function emits the statements, writes the bundle, then fills in the inputs,
 * the output name and the scripts, prefixed with a line of sizes.
 */
#include "platform/ml/mil/support/mil-networks.hpp"

#include <cmath>

#include <fmt/format.h>

namespace miltest {
namespace {

// 1e-5, as programs print it.
constexpr const char* epsilonLiteral = "fp32(0x1.4f8b58p-17)";

// Hexadecimal notation prints the float exactly, as 0x1p-1 for 0.5, so no decimal rounding enters
// the program.
std::string floatLiteral(float value) { return fmt::format("fp32({:a})", value); }

// A program written one value at a time, each named v<n>.
class NetworkWriter {
public:
    // Keeps references, so the bundle and the weights must outlive the writer.
    NetworkWriter(FamilyBundle& bundle, NamedWeights& weights) : bundle_(bundle), w_(weights) {}

    // Returns the new value's name, so calls can nest: an inner op runs as an argument, which puts
    // its statement ahead of the one that uses it.
    std::string op(const std::string& type, const std::string& expression) {
        const std::string name = fmt::format("v{}", next_++);
        bundle_.program.op(type + " " + name + " = " + expression);
        return name;
    }
    // Reserves a name without a statement, for ops with several results that are emitted directly
    // on the program. It shares the counter with op, so the names cannot collide.
    std::string fresh() { return fmt::format("v{}", next_++); }
    // The name must be new within the network: a repeated one would replace the array the oracle
    // reads while the earlier blob stays in the program. Where two weights are arguments of one
    // call, the compiler chooses which is drawn first; the comparison holds because both sides use
    // the same arrays by name.
    std::string weight(const std::string& name, std::vector<std::int64_t> shape, float scale) { return bundle_.weight(w_.add(name, std::move(shape), scale)); }
    // A weight of values around 1 (a norm's gamma, a variance).
    std::string aroundOne(const std::string& name, std::int64_t size, float spread) {
        auto& values = w_.add(name, {size}, spread);
        // The shift comes before the blob is stored, so the program and the oracle get the same
        // values. A spread below 1 keeps them positive, as a variance must be: 0.5 gives 0.5 to
        // 1.5.
        for (float& v : values.values) v += 1.0f;
        return bundle_.weight(values);
    }
    FamilyBundle& bundle() { return bundle_; }

private:
    FamilyBundle& bundle_;
    NamedWeights& w_;
    int next_ = 0;
};

// Pads both ends alike with stride 1, so an odd kernel with pad kernel / 2 keeps the length:
// kernel 31 pads 15 on each side, and T + 30 - 31 + 1 is T. An empty bias leaves the argument out.
std::string conv1d(const std::string& x, const std::string& weight, int pad, int groups, const std::string& bias = {}) {
    return fmt::format("conv(x = {}, weight = {}{}, strides = tensor<int32, [1]>([1]), pad_type = string(\"custom\"), pad = tensor<int32, [2]>([{}, {}]), "
                       "dilations = tensor<int32, [1]>([1]), groups = int32({}))",
                       x, weight, bias.empty() ? "" : ", bias = " + bias, pad, pad, groups);
}

// Writes conformer blocks statement by statement. Its methods take the name of an input value and
// a prefix for weight names, and return the name of their result. Values run as [1, frames, width]
// between the parts, and the convolution part turns them to channels first and back.
class ConformerWriter {
public:
    ConformerWriter(NetworkWriter& out, const ConformerSize& size) : out_(out), s_(size) {}

    // The suffixes f, g and on, and those the parts add, are keys the Python blocks build the same
    // way, so b0 leads to names such as b0f1 and b0ong. The order of the parts must match the
    // scripts too.
    std::string block(const std::string& x, const std::string& b) {
        auto y = feedForward(x, b + "f");
        y = attention(y, b);
        y = convolution(y, b);
        y = feedForward(y, b + "g");
        return layerNorm(y, b + "on");
    }

private:
    std::string rows(int width) const { return fmt::format("tensor<fp32, [1, {}, {}]>", s_.frames, width); }
    std::string channels(int count) const { return fmt::format("tensor<fp32, [1, {}, {}]>", count, s_.frames); }

    std::string layerNorm(const std::string& x, const std::string& p) {
        return out_.op(rows(s_.width), fmt::format("layer_norm(x = {}, axes = tensor<int32, [1]>([-1]), gamma = {}, beta = {}, epsilon = {})", x,
                                                   out_.aroundOne(p + "g", s_.width, 0.1f), out_.weight(p + "b", {s_.width}, 0.1f), epsilonLiteral));
    }
    // Weights are [outputs, in], which is why numpy multiplies by the transpose. The scale of 1 /
    // sqrt(in), 0.0625 for 256 inputs, keeps the results from growing with the width.
    std::string linear(const std::string& x, const std::string& p, int in, int outputs) {
        return out_.op(rows(outputs), fmt::format("linear(x = {}, weight = {}, bias = {})", x, out_.weight(p, {outputs, in}, 1.0f / std::sqrt(float(in))),
                                                  out_.weight(p + "b", {outputs}, 0.05f)));
    }
    // Normalizes, widens to inner, applies silu and projects back, then adds half of the result to
    // the unnormalized x. 0x1p-1 is that half.
    std::string feedForward(const std::string& x, const std::string& p) {
        const auto inner = out_.op(rows(s_.inner), fmt::format("silu(x = {})", linear(layerNorm(x, p + "n"), p + "1", s_.width, s_.inner)));
        const auto half = out_.op(rows(s_.width), fmt::format("mul(x = {}, y = fp32(0x1p-1))", linear(inner, p + "2", s_.inner, s_.width)));
        return out_.op(rows(s_.width), fmt::format("add(x = {}, y = {})", x, half));
    }
    std::string attention(const std::string& x, const std::string& b) {
        // The width must be a multiple of heads, or the reshapes below would not hold the same
        // number of elements. Width 256 with 4 heads gives 64 per head and a score scale of 1/8.
        const int head = s_.width / s_.heads;
        const auto y = layerNorm(x, b + "an");
        const std::string heads = fmt::format("tensor<fp32, [1, {}, {}, {}]>", s_.heads, s_.frames, head);
        std::string qkv[3];
        const char* names[] = {"q", "k", "v"};
        for (int i = 0; i < 3; ++i) {
            const auto split = out_.op(fmt::format("tensor<fp32, [1, {}, {}, {}]>", s_.frames, s_.heads, head),
                                       fmt::format("reshape(x = {}, shape = tensor<int32, [4]>([1, {}, {}, {}]))", linear(y, b + names[i], s_.width, s_.width),
                                                   s_.frames, s_.heads, head));
            // Moves the heads ahead of the frames, so that matmul treats them as a batch and
            // multiplies frames by frames within a head.
            qkv[i] = out_.op(heads, fmt::format("transpose(x = {}, perm = tensor<int32, [4]>([0, 2, 1, 3]))", split));
        }
        const std::string scores = fmt::format("tensor<fp32, [1, {}, {}, {}]>", s_.heads, s_.frames, s_.frames);
        const auto product = out_.op(scores, fmt::format("matmul(x = {}, y = {}, transpose_x = bool(false), transpose_y = bool(true))", qkv[0], qkv[1]));
        const auto scaled = out_.op(scores, fmt::format("mul(x = {}, y = {})", product, floatLiteral(1.0f / std::sqrt(float(head)))));
        // The last axis runs over the keys, so the weights of one query frame sum to 1.
        const auto p = out_.op(scores, fmt::format("softmax(x = {}, axis = int32(-1))", scaled));
        const auto a = out_.op(heads, fmt::format("matmul(x = {}, y = {}, transpose_x = bool(false), transpose_y = bool(false))", p, qkv[2]));
        // The heads must return behind the frames before the merge; reshaping directly would mix
        // values of different frames into one row.
        const auto back = out_.op(fmt::format("tensor<fp32, [1, {}, {}, {}]>", s_.frames, s_.heads, head),
                                  fmt::format("transpose(x = {}, perm = tensor<int32, [4]>([0, 2, 1, 3]))", a));
        const auto merged = out_.op(rows(s_.width), fmt::format("reshape(x = {}, shape = tensor<int32, [3]>([1, {}, {}]))", back, s_.frames, s_.width));
        return out_.op(rows(s_.width), fmt::format("add(x = {}, y = {})", x, linear(merged, b + "o", s_.width, s_.width)));
    }
    std::string convolution(const std::string& x, const std::string& b) {
        const int d = s_.width;
        // Convolution expects channels before frames, so the rows are turned here and turned back
        // before the residual add.
        const auto c = out_.op(channels(d), fmt::format("transpose(x = {}, perm = tensor<int32, [3]>([0, 2, 1]))", layerNorm(x, b + "cn")));
        // Twice the channels, because the split below takes one half as values and the other as
        // their gate.
        const auto pw1 = out_.op(channels(2 * d), conv1d(c, out_.weight(b + "pw1", {2 * d, d, 1}, 1.0f / std::sqrt(float(d))), 0, 1,
                                                         out_.weight(b + "pw1b", {2 * d}, 0.05f)));
        const std::string value = out_.fresh(), gate = out_.fresh();
        // A split has two results, which op cannot name, hence the two reserved names. The first
        // half is the value and the second the gate, the order that numpy's slices and F.glu use.
        out_.bundle().program.op(fmt::format("{0} {1}, {0} {2} = split(x = {3}, num_splits = int32(2), axis = int32(1))", channels(d), value, gate, pw1));
        const auto glu = out_.op(channels(d), fmt::format("mul(x = {}, y = {})", value, out_.op(channels(d), fmt::format("sigmoid(x = {})", gate))));
        // Depthwise: d groups with a weight of [d, 1, kernel], so a channel is filtered by itself.
        // The kernel must be odd for the declared length to hold; 4 would pad 2 on each side and
        // give one frame more.
        const auto dw = out_.op(channels(d), conv1d(glu, out_.weight(b + "dw", {d, 1, s_.kernel}, 0.2f), s_.kernel / 2, d, out_.weight(b + "dwb", {d}, 0.05f)));
        // Mean and variance are weights rather than statistics of the input, which the torch
        // script matches by passing False for training.
        const auto norm = out_.op(channels(d), fmt::format("batch_norm(x = {}, mean = {}, variance = {}, gamma = {}, beta = {}, epsilon = {})", dw,
                                                           out_.weight(b + "bnmean", {d}, 0.1f), out_.aroundOne(b + "bnvar", d, 0.5f),
                                                           out_.weight(b + "bng", {d}, 1.0f), out_.weight(b + "bnb", {d}, 0.1f), epsilonLiteral));
        const auto act = out_.op(channels(d), fmt::format("silu(x = {})", norm));
        const auto pw2 = out_.op(channels(d), conv1d(act, out_.weight(b + "pw2", {d, d, 1}, 1.0f / std::sqrt(float(d))), 0, 1,
                                                     out_.weight(b + "pw2b", {d}, 0.05f)));
        const auto back = out_.op(rows(d), fmt::format("transpose(x = {}, perm = tensor<int32, [3]>([0, 2, 1]))", pw2));
        return out_.op(rows(d), fmt::format("add(x = {}, y = {})", x, back));
    }

    NetworkWriter& out_;
    ConformerSize s_;
};

// Needs T, D, H, K and DEPTH, which writeConformer defines in front of it; inner is not among them
// because the weight shapes carry it. The softmax subtracts the row's maximum before
// exponentiating, which leaves the result unchanged and prevents overflow. The depthwise
// convolution is a sum over the K taps, where tap t multiplies the padded input shifted by t
// frames.
constexpr const char* conformerNumpy = R"(
def net(w):
    sig = lambda v: 1 / (1 + np.exp(-v))
    def ln(x, p):
        m = x.mean(-1, keepdims=True)
        v = ((x - m) ** 2).mean(-1, keepdims=True)
        return (x - m) / np.sqrt(v + 1e-5) * w[p + 'g'] + w[p + 'b']
    def lin(x, p):
        return x @ w[p].T + w[p + 'b']
    def ff(x, p):
        h = lin(ln(x, p + 'n'), p + '1')
        return lin(h * sig(h), p + '2')
    def pointwise(c, p):
        return np.einsum('oc,nct->not', w[p][:, :, 0], c) + w[p + 'b'][:, None]
    def block(x, b):
        x = x + 0.5 * ff(x, b + 'f')
        y = ln(x, b + 'an')
        q, k, v = (lin(y, b + n).reshape(1, T, H, D // H).transpose(0, 2, 1, 3) for n in 'qkv')
        s = q @ k.transpose(0, 1, 3, 2) * np.float32(1 / np.sqrt(D // H))
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        x = x + lin((s @ v).transpose(0, 2, 1, 3).reshape(1, T, D), b + 'o')
        c = pointwise(ln(x, b + 'cn').transpose(0, 2, 1), b + 'pw1')
        c = c[:, :D] * sig(c[:, D:])
        cp = np.pad(c, ((0, 0), (0, 0), (K // 2, K // 2)))
        c = sum(w[b + 'dw'][:, 0, t][:, None] * cp[:, :, t:t + T] for t in range(K)) + w[b + 'dwb'][:, None]
        c = (c - w[b + 'bnmean'][:, None]) / np.sqrt(w[b + 'bnvar'][:, None] + 1e-5) * w[b + 'bng'][:, None] + w[b + 'bnb'][:, None]
        x = x + pointwise(c * sig(c), b + 'pw2').transpose(0, 2, 1)
        x = x + 0.5 * ff(x, b + 'g')
        return ln(x, b + 'on')
    x = w['x']
    for b in range(DEPTH):
        x = block(x, 'b' + str(b))
    return x
)";

// The same network through torch's functional ops, reading the same keys of w. The zero passed to
// batch_norm is the momentum, which has no effect outside training, and 1e-5 must equal
// epsilonLiteral in the program.
constexpr const char* conformerTorch = R"(
import torch.nn.functional as F
def torch_net(w):
    def ln(x, p):
        return F.layer_norm(x, (D,), w[p + 'g'], w[p + 'b'], 1e-5)
    def ff(x, p):
        return F.linear(F.silu(F.linear(ln(x, p + 'n'), w[p + '1'], w[p + '1b'])), w[p + '2'], w[p + '2b'])
    def block(x, b):
        x = x + 0.5 * ff(x, b + 'f')
        y = ln(x, b + 'an')
        q, k, v = (F.linear(y, w[b + n], w[b + n + 'b']).reshape(1, T, H, D // H).transpose(1, 2) for n in ('q', 'k', 'v'))
        a = torch.softmax(q @ k.transpose(2, 3) * (1 / (D // H) ** 0.5), -1) @ v
        x = x + F.linear(a.transpose(1, 2).reshape(1, T, D), w[b + 'o'], w[b + 'ob'])
        c = ln(x, b + 'cn').transpose(1, 2)
        c = F.glu(F.conv1d(c, w[b + 'pw1'], w[b + 'pw1b']), 1)
        c = F.conv1d(c, w[b + 'dw'], w[b + 'dwb'], padding=K // 2, groups=D)
        c = F.silu(F.batch_norm(c, w[b + 'bnmean'], w[b + 'bnvar'], w[b + 'bng'], w[b + 'bnb'], False, 0.0, 1e-5))
        x = x + F.conv1d(c, w[b + 'pw2'], w[b + 'pw2b']).transpose(1, 2)
        x = x + 0.5 * ff(x, b + 'g')
        return ln(x, b + 'on')
    x = w['x']
    for b in range(DEPTH):
        x = block(x, 'b' + str(b))
    return x
)";

// The rows of ih, hh and b hold four blocks of W in the order input gate, forget gate, output
// gate, candidate, and np.split relies on that order. The new hidden state of a layer is the next
// layer's x; the new states themselves are not returned. Indexing x with [0] drops the leading
// axis and [None] restores it.
constexpr const char* lstmNumpy = R"(
def net(w):
    sig = lambda v: 1 / (1 + np.exp(-v))
    x = w['x'][0]
    for l in range(L):
        g = x @ w[f'ih{l}'].T + w['h'][l] @ w[f'hh{l}'].T + w[f'b{l}']
        i, f, o, z = np.split(g, 4, axis=-1)
        c = sig(f) * w['c'][l] + sig(i) * np.tanh(z)
        x = sig(o) * np.tanh(c)
    return np.tanh(x @ w['proj'].T + w['projb'])[None]
)";

// torch's own cell takes its gates as i, f, z, o: the rows are reordered once.
constexpr const char* lstmTorch = R"(
cells = {}
def torch_net(w):
    if not cells:
        order = lambda m: torch.cat([m[:2 * W], m[3 * W:], m[2 * W:3 * W]])
        for l in range(L):
            cells[l] = (order(w[f'ih{l}']), order(w[f'hh{l}']), order(w[f'b{l}']), torch.zeros(4 * W))
    x = w['x'][0]
    for l in range(L):
        x, _ = torch.lstm_cell(x, (w['h'][l], w['c'][l]), *cells[l])
    return torch.tanh(torch.nn.functional.linear(x, w['proj'], w['projb']))[None]
)";

// Writes the convolution as a sum over the K taps of shifted slices of the padded input. Layer 0
// has an added bias and no residual; the later ones normalize and add their relu to x. T, K and L
// come from the line writeConvStack puts in front.
constexpr const char* convStackNumpy = R"(
def net(w):
    def conv(x, k):
        x = np.pad(x, ((0, 0), (0, 0), (K // 2, K // 2)))
        return sum(np.einsum('oc,nct->not', k[:, :, t], x[:, :, t:t + T]) for t in range(K))
    x = w['x']
    for l in range(L):
        y = conv(x, w[f'w{l}'])
        if l == 0:
            x = np.maximum(y + w['b0'], 0)
            continue
        y = (y - w[f'm{l}'][:, None]) / np.sqrt(w[f'v{l}'][:, None] + 1e-5) * w[f'g{l}'][:, None] + w[f'be{l}'][:, None]
        x = x + np.maximum(y, 0)
    return x
)";

// Layer 0 stands outside the loop because it alone has the bias b0 and lacks the normalization and
// the residual.
constexpr const char* convStackTorch = R"(
import torch.nn.functional as F
def torch_net(w):
    x = F.relu(F.conv1d(w['x'], w['w0'], padding=K // 2) + w['b0'])
    for l in range(1, L):
        y = F.conv1d(x, w[f'w{l}'], padding=K // 2)
        x = x + F.relu(F.batch_norm(y, w[f'm{l}'], w[f'v{l}'], w[f'g{l}'], w[f'be{l}'], False, 0.0, 1e-5))
    return x
)";

}  // namespace

// Merges weights and inputs into the one dictionary the scripts call w. An input would replace a
// weight of the same name, so the two sets of names must stay apart.
std::map<std::string, Array> Network::oracleInputs() const {
    auto all = weights.arrays;
    for (const auto& [name, array] : inputs) all[name] = array;
    return all;
}

Network writeConformer(const std::filesystem::path& bundle, const ConformerSize& size) {
    Network network;
    network.bundle = bundle;
    FamilyBundle encoder;
    // The weights live in the returned network rather than in the local bundle, so they remain for
    // the oracle after the bundle is written.
    NetworkWriter out(encoder, network.weights);
    encoder.program.input(fmt::format("tensor<fp32, [1, {}, {}]>", size.frames, size.width), "x");
    ConformerWriter writer(out, size);
    std::string y = "x";
    // The prefix b0, b1 and so on must equal 'b' + str(b) in the scripts.
    for (int b = 0; b < size.depth; ++b) y = writer.block(y, "b" + std::to_string(b));
    encoder.program.output(y);
    encoder.write(bundle);
    // Seed 1 lies below the weights' seeds, which start at 101, so the input does not repeat a
    // weight's draw.
    network.inputs["x"] = randomArray({1, size.frames, size.width}, 1);
    // The last value has a generated name that depends on the number of statements, so callers
    // take it from here.
    network.output = y;
    const std::string sizes = fmt::format("T, D, H, K, DEPTH = {}, {}, {}, {}, {}\n", size.frames, size.width, size.heads, size.kernel, size.depth);
    network.numpy = sizes + conformerNumpy;
    network.torch = sizes + conformerTorch;
    return network;
}

// One time step of stacked LSTM layers with the states passed in and out. The stacked h and c are
// split per layer, the layers run in order, and the new states are stacked again in the shape of
// the inputs, so h_out and c_out could serve as the next step's h and c.
Network writeLstmStep(const std::filesystem::path& bundle, const LstmSize& size) {
    Network network;
    network.bundle = bundle;
    FamilyBundle step;
    NetworkWriter out(step, network.weights);
    const int w = size.width, layers = size.layers;
    const std::string row = fmt::format("tensor<fp32, [1, 1, {}]>", w), state = fmt::format("tensor<fp32, [1, {}]>", w);
    const std::string stacked = fmt::format("tensor<fp32, [{}, 1, {}]>", layers, w);
    step.program.input(row, "x").input(stacked, "h").input(stacked, "c");
    std::vector<std::string> hs(static_cast<std::size_t>(layers)), cs(hs.size());
    // Emits one split for h and one for c, with as many results as layers, each [1, 1, width].
    for (auto* parts : {&hs, &cs}) {
        std::string names;
        for (auto& name : *parts) {
            name = out.fresh();
            names += (names.empty() ? "" : ", ") + row + " " + name;
        }
        step.program.op(fmt::format("{} = split(x = {}, num_splits = int32({}), axis = int32(0))", names, parts == &hs ? "h" : "c", layers));
    }
    const float scale = 1.0f / std::sqrt(float(w));
    std::string x = "x", finalH, finalC;
    for (int l = 0; l < layers; ++l) {
        const auto k = static_cast<std::size_t>(l);
        // The split keeps the leading axis of size 1, while the lstm statement takes states of [1,
        // width].
        auto squeezed = [&](const std::string& v) { return out.op(state, fmt::format("squeeze(x = {}, axes = tensor<int32, [1]>([0]))", v)); };
        const std::string h0 = squeezed(hs[k]), c0 = squeezed(cs[k]);
        const std::string y = out.fresh(), hn = out.fresh(), cn = out.fresh();
        // Weights have 4 * width rows, one block per gate and one for the candidate: width 640
        // gives 2560. With output_sequence false, y holds just the last step, here the sole one,
        // and stays [1, 1, width] so the next layer can take it as x.
        step.program.op(fmt::format("{0} {1}, {2} {3}, {2} {4} = lstm(x = {5}, initial_h = {6}, initial_c = {7}, weight_ih = {8}, weight_hh = {9}, bias = {10}, "
                                    "direction = string(\"forward\"), output_sequence = bool(false), recurrent_activation = string(\"sigmoid\"), "
                                    "cell_activation = string(\"tanh\"), activation = string(\"tanh\"))",
                                    row, y, state, hn, cn, x, h0, c0, out.weight(fmt::format("ih{}", l), {4 * w, w}, scale),
                                    out.weight(fmt::format("hh{}", l), {4 * w, w}, scale), out.weight(fmt::format("b{}", l), {4 * w}, scale)));
        x = y;
        // Collected in layer order, which the stacks below turn into the first axis.
        finalH += (finalH.empty() ? "" : ", ") + hn;
        finalC += (finalC.empty() ? "" : ", ") + cn;
    }
    const auto projected = out.op(row, fmt::format("linear(x = {}, weight = {}, bias = {})", x, out.weight("proj", {w, w}, scale), out.weight("projb", {w}, 0.05f)));
    // Emitted directly on the program because the output needs the fixed name y, which op would
    // replace with a generated one.
    step.program.op(fmt::format("{} y = tanh(x = {})", row, projected));
    step.program.op(fmt::format("{} h_out = stack(values = ({}), axis = int32(0))", stacked, finalH));
    step.program.op(fmt::format("{} c_out = stack(values = ({}), axis = int32(0))", stacked, finalC));
    step.program.output("y").output("h_out").output("c_out");
    step.write(bundle);
    network.inputs["x"] = randomArray({1, 1, w}, 1);
    network.inputs["h"] = randomArray({layers, 1, w}, 2, -0.5f, 0.5f);
    network.inputs["c"] = randomArray({layers, 1, w}, 3, -0.5f, 0.5f);
    // The scripts compute y alone, so h_out and c_out have no reference here.
    network.output = "y";
    const std::string sizes = fmt::format("W, L = {}, {}\n", w, layers);
    network.numpy = sizes + lstmNumpy;
    network.torch = sizes + lstmTorch;
    return network;
}

Network writeConvStack(const std::filesystem::path& bundle, const ConvStackSize& size) {
    Network network;
    network.bundle = bundle;
    FamilyBundle stack;
    NetworkWriter out(stack, network.weights);
    const std::string channels = fmt::format("tensor<fp32, [1, {}, {}]>", size.channels, size.frames);
    stack.program.input(fmt::format("tensor<fp32, [1, {}, {}]>", size.features, size.frames), "x");
    std::string x = "x";
    for (int l = 0; l < size.layers; ++l) {
        // The first layer maps features to channels; later ones keep the channel count, which
        // their residual add requires.
        const int in = l == 0 ? size.features : size.channels;
        // The scale falls with the number of inputs to one output: 80 channels and kernel 5 give 1
        // / sqrt(400), or 0.05. The kernel must be odd for the declared frame count to hold.
        const auto y = out.op(channels, conv1d(x, out.weight(fmt::format("w{}", l), {size.channels, in, size.kernel}, 1.0f / std::sqrt(float(in * size.kernel))),
                                               size.kernel / 2, 1));
        if (l == 0) {
            // The bias as the converters sometimes print it: an add after the conv.
            const auto biased = out.op(channels, fmt::format("add(x = {}, y = {})", y, out.weight("b0", {1, size.channels, 1}, 0.1f)));
            x = out.op(channels, fmt::format("relu(x = {})", biased));
            continue;
        }
        // The keys m, v, g and be with the layer number start at layer 1, since layer 0 leaves the
        // loop body before this point.
        const auto norm = out.op(channels, fmt::format("batch_norm(x = {}, mean = {}, variance = {}, gamma = {}, beta = {}, epsilon = {})", y,
                                                       out.weight(fmt::format("m{}", l), {size.channels}, 0.1f),
                                                       out.aroundOne(fmt::format("v{}", l), size.channels, 0.5f),
                                                       out.aroundOne(fmt::format("g{}", l), size.channels, 0.2f),
                                                       out.weight(fmt::format("be{}", l), {size.channels}, 0.1f), epsilonLiteral));
        // The relu is an argument, so its statement comes before the add that joins it to the
        // layer's input x.
        x = out.op(channels, fmt::format("add(x = {}, y = {})", x, out.op(channels, fmt::format("relu(x = {})", norm))));
    }
    stack.program.output(x);
    stack.write(bundle);
    network.inputs["x"] = randomArray({1, size.features, size.frames}, 1);
    network.output = x;
    // Feature and channel counts are left out because the scripts get them from the weight shapes.
    const std::string sizes = fmt::format("T, K, L = {}, {}, {}\n", size.frames, size.kernel, size.layers);
    network.numpy = sizes + convStackNumpy;
    network.torch = sizes + convStackTorch;
    return network;
}

}  // namespace miltest
