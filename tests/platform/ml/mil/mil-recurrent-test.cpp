// The recurrent layers against torch's nn.LSTM, nn.GRU and nn.RNN (their weights reordered
// into the program's gate order; a reverse layer, which gives its steps in the order it
// takes them, against torch's forward one on the input reversed in time) and against numpy references written from the formulas (peepholes, the
// cell clip, the other activations, the gru whose reset comes before the recurrent
// product). Stacks of two layers are two ops; every case runs as a bundle through Model.

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/mil/support/mil-passes.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

// One row of the table, used twice: its fields become the arguments of the Python run() that
// computes the expected values, and they shape the program text built for the same case. Rows are
// positional aggregates, so a field added in the middle shifts the values of the rows that reach
// past it; add new ones at the end with a default.
struct RecurrentCase {
    std::string op;         // lstm, gru, rnn
    // Picks the branch of run(). The torch branch does not read the peephole, the clip or the
    // recurrent and cell activations, so a torch row has to leave those at their defaults. The
    // numpy branch has formulas for lstm and gru alone, so an rnn row needs torch.
    std::string reference;  // torch or numpy
    std::string direction;
    int layers;
    int steps, batch, inputs, hidden;
    // When false the last layer's y holds a single step, and the script expects it to equal the
    // final h with a leading axis of one.
    bool sequence;  // of the last layer; the others always give theirs to the next
    // For lstm. The script then draws 3 * H weights per direction, H each for the i, f and o gates
    // in that order; the o part multiplies the cell state after its update, the other two the
    // state before it.
    bool peephole = false;
    // The cell state is limited to [-clip, clip] before the o gate and the output read it; zero
    // skips the step in the script and leaves the argument out of the program.
    double clip = 0;  // none
    std::string recurrentActivation = "sigmoid", cellActivation = "tanh", activation = "tanh";
    // Goes with the torch reference: that branch alone writes the separate input bias this form
    // needs, while np_gru applies the reset to the state before the product and so matches the
    // form with this left false.
    bool resetAfter = false;  // gru, ios18

    // The factor on the hidden size in states and outputs: a bidirectional layer puts the forward
    // half in the first H columns and the backward half in the next H.
    int directions() const { return direction == "bidirectional" ? 2 : 1; }
    std::string describe() const {
        return fmt::format("{} ({}) {} x{} T={} B={} I={} H={} sequence {} peephole {} clip {} {}/{}/{} reset after {}", op, reference, direction,
                           layers, steps, batch, inputs, hidden, sequence, peephole, clip, recurrentActivation, cellActivation, activation,
                           resetAfter);
    }
    int gates() const { return op == "lstm" ? 4 : op == "gru" ? 3 : 1; }
};

// A row's position is its k: it seeds the random generator (100 + k), prefixes the array names and
// names the bundle, so a row inserted in the middle changes the data of those after it. A torch
// row in reverse needs a single layer, because reversing the input once stands for one reversed
// pass, while a second reverse op would turn the sequence round again. The numpy branch models
// that turn layer by layer.
std::vector<RecurrentCase> recurrentCases() {
    std::vector<RecurrentCase> cases{
        {"lstm", "torch", "forward", 1, 200, 2, 5, 8, true},
        {"lstm", "torch", "forward", 2, 200, 1, 6, 7, false},
        {"lstm", "torch", "bidirectional", 1, 200, 3, 4, 6, true},
        {"lstm", "torch", "bidirectional", 2, 1, 2, 4, 5, false},
        {"lstm", "torch", "bidirectional", 2, 30, 2, 4, 5, true},
        {"lstm", "torch", "reverse", 1, 200, 2, 5, 6, true},
        {"lstm", "torch", "reverse", 1, 1, 1, 3, 4, false},
        // A transducer's prediction step: one token, one sequence.
        {"lstm", "torch", "forward", 1, 1, 1, 16, 32, false},
        {"lstm", "numpy", "forward", 1, 50, 2, 4, 6, true, true, 0.5},
        {"lstm", "numpy", "bidirectional", 1, 30, 2, 3, 5, true, true, 0.3, "hard_sigmoid", "relu", "linear"},
        {"lstm", "numpy", "reverse", 1, 20, 1, 3, 4, false, false, 0, "SIGMOID", "scaled_tanh", "tanh"},
        // No peepholes, so the gates go through the vector activations: a clip, relu among
        // them, and runs of units that end inside a vector, over a sequence and as one step.
        {"lstm", "numpy", "forward", 1, 20, 2, 5, 19, true, false, 0.3, "tanh", "relu", "sigmoid"},
        {"lstm", "numpy", "forward", 1, 1, 1, 7, 37, false, false, 0.2, "sigmoid", "tanh", "relu"},
        // Sizes whose steps run as one loop over the pool for the whole sequence: both passes
        // of a bidirectional layer, peepholes and the clip.
        {"lstm", "torch", "bidirectional", 2, 40, 2, 48, 96, true},
        {"lstm", "numpy", "bidirectional", 1, 20, 2, 32, 80, true, true, 0.4},
        {"gru", "numpy", "forward", 1, 200, 2, 5, 8, true},
        {"gru", "numpy", "reverse", 2, 40, 2, 4, 6, true},
        {"gru", "numpy", "reverse", 1, 1, 1, 4, 6, false, false, 0, "hard_sigmoid", "tanh", "relu"},
        {"gru", "torch", "forward", 2, 200, 2, 5, 7, true, false, 0, "sigmoid", "tanh", "tanh", true},
        {"gru", "torch", "forward", 1, 1, 1, 5, 7, false, false, 0, "sigmoid", "tanh", "tanh", true},
        {"rnn", "torch", "forward", 2, 200, 2, 5, 8, true},
        {"rnn", "torch", "reverse", 1, 50, 2, 4, 6, false, false, 0, "sigmoid", "tanh", "relu"},
        {"rnn", "torch", "forward", 1, 1, 1, 4, 6, false},
    };
    return cases;
}

// Per case k: the inputs k{k}_x and k{k}_l{l}_h0/_c0 (each layer's initial states, both
// directions side by side), the weights in the program's layout k{k}_l{l}_{wih,whh,b,p}
// (and _back ones, and _ib for gru's input bias), and the expected k{k}_y (the last
// layer's output) and k{k}_l{l}_h/_c.
constexpr const char* recurrentScript = R"(
import torch
def act(name, v):
    name = name.lower()
    if name == 'sigmoid': return 1 / (1 + np.exp(-v))
    if name in ('tanh', 'scaled_tanh'): return np.tanh(v)
    if name == 'relu': return np.maximum(v, 0)
    if name == 'linear': return v
    return np.clip(0.2 * v + 0.5, 0, 1)

def np_lstm(x, h, c, wih, whh, b, p, clip, fa, fc, fo, backward):
    H = whh.shape[1]
    out = []
    for k in range(x.shape[0]):
        t = x.shape[0] - 1 - k if backward else k
        g = x[t] @ wih.T + h @ whh.T + b
        i = act(fa, g[:, :H] + p[:H] * c)
        f = act(fa, g[:, H:2*H] + p[H:2*H] * c)
        z = act(fc, g[:, 3*H:])
        c = f * c + i * z
        if clip: c = np.clip(c, -clip, clip)
        o = act(fa, g[:, 2*H:3*H] + p[2*H:] * c)
        h = o * act(fo, c)
        out.append(h)
    return np.stack(out), h, c

def np_gru(x, h, wih, whh, b, ra, fa, backward):
    H = whh.shape[1]
    out = []
    for k in range(x.shape[0]):
        t = x.shape[0] - 1 - k if backward else k
        g = x[t] @ wih.T + b
        r = act(ra, g[:, :H] + h @ whh[:H].T)
        z = act(ra, g[:, 2*H:] + h @ whh[2*H:].T)
        o = act(fa, g[:, H:2*H] + (r * h) @ whh[H:2*H].T)
        h = (1 - z) * o + z * h
        out.append(h)
    return np.stack(out), h

def blocks(m, order):
    n = m.shape[0] // len(order)
    return np.concatenate([m[i * n:(i + 1) * n] for i in order])

def run(k, c):
    rng = np.random.default_rng(100 + k)
    dirs = 2 if c['direction'] == 'bidirectional' else 1
    L, T, B, I, H = c['layers'], c['steps'], c['batch'], c['inputs'], c['hidden']
    scale = 1 / np.sqrt(H)
    u = lambda *shape: rng.uniform(-scale, scale, shape)
    x = rng.uniform(-1, 1, (T, B, I))
    h0 = rng.uniform(-1, 1, (L * dirs, B, H))
    c0 = rng.uniform(-1, 1, (L * dirs, B, H))
    name = lambda l, what: f'k{k}_l{l}_{what}'
    outputs[f'k{k}_x'] = x
    for l in range(L):
        outputs[name(l, 'h0')] = np.concatenate([h0[l * dirs + d] for d in range(dirs)], 1)
        outputs[name(l, 'c0')] = np.concatenate([c0[l * dirs + d] for d in range(dirs)], 1)
    op, G = c['op'], {'lstm': 4, 'gru': 3, 'rnn': 1}[c['op']]
    if c['reference'] == 'torch':
        sizes = dict(input_size=I, hidden_size=H, num_layers=L)
        if op == 'lstm': m = torch.nn.LSTM(bidirectional=dirs == 2, **sizes)
        elif op == 'gru': m = torch.nn.GRU(**sizes)
        else: m = torch.nn.RNN(nonlinearity=c['activation'], **sizes)
        m = m.double()
        with torch.no_grad():
            for p in m.parameters(): p.copy_(torch.from_numpy(u(*p.shape)))
            xin = torch.from_numpy((x[::-1] if c['direction'] == 'reverse' else x).copy())
            if op == 'lstm':
                y, (hn, cn) = m(xin, (torch.from_numpy(h0), torch.from_numpy(c0)))
                cn = cn.numpy()
            else:
                y, hn = m(xin, torch.from_numpy(h0))
        y, hn = y.numpy(), hn.numpy()
        # torch's gate blocks i f g o (lstm) and r z n (gru) into i f o z and r o z.
        order = {'lstm': [0, 1, 3, 2], 'gru': [0, 2, 1], 'rnn': [0]}[op]
        for l in range(L):
            for d, tail in enumerate(['', '_reverse'][:dirs]):
                get = lambda what: getattr(m, f'{what}_l{l}{tail}').detach().numpy()
                back = '_back' if d else ''
                outputs[name(l, 'wih' + back)] = blocks(get('weight_ih'), order)
                outputs[name(l, 'whh' + back)] = blocks(get('weight_hh'), order)
                if op == 'gru':
                    outputs[name(l, 'b' + back)] = blocks(get('bias_hh'), order)
                    outputs[name(l, 'ib' + back)] = blocks(get('bias_ih'), order)
                else:
                    outputs[name(l, 'b' + back)] = blocks(get('bias_ih') + get('bias_hh'), order)
            outputs[name(l, 'h')] = np.concatenate([hn[l * dirs + d] for d in range(dirs)], 1)
            if op == 'lstm': outputs[name(l, 'c')] = np.concatenate([cn[l * dirs + d] for d in range(dirs)], 1)
        outputs[f'k{k}_y'] = y if c['sequence'] else outputs[name(L - 1, 'h')][None]
        return
    layer_in = x
    for l in range(L):
        hs, cs, seqs = [], [], []
        for d in range(dirs):
            back = '_back' if d else ''
            wih, whh, b = u(G * H, layer_in.shape[2]), u(G * H, H), u(G * H)
            outputs[name(l, 'wih' + back)], outputs[name(l, 'whh' + back)], outputs[name(l, 'b' + back)] = wih, whh, b
            hi = outputs[name(l, 'h0')][:, d * H:(d + 1) * H]
            backward = d == 1 or c['direction'] == 'reverse'
            if op == 'lstm':
                p = u(3 * H) if c['peephole'] else np.zeros(3 * H)
                if c['peephole']: outputs[name(l, 'p' + back)] = p
                ci = outputs[name(l, 'c0')][:, d * H:(d + 1) * H]
                seq, hl, cl = np_lstm(layer_in, hi, ci, wih, whh, b, p, c['clip'], c['recurrent'], c['cell'], c['activation'], backward)
                cs.append(cl)
            else:
                seq, hl = np_gru(layer_in, hi, wih, whh, b, c['recurrent'], c['activation'], backward)
            # The backward half of a bidirectional layer is aligned to the input's time.
            seqs.append(seq[::-1] if d == 1 else seq)
            hs.append(hl)
        layer_in = np.concatenate(seqs, 2)
        outputs[name(l, 'h')] = np.concatenate(hs, 1)
        if op == 'lstm': outputs[name(l, 'c')] = np.concatenate(cs, 1)
    outputs[f'k{k}_y'] = layer_in if c['sequence'] else outputs[name(L - 1, 'h')][None]
)";

class MilRecurrent : public ::testing::Test {
protected:
    // Registers the backend before a test body loads a bundle through Model.
    void SetUp() override { registerMilProgramBackend(); }
    // Holds the bundles and array files; googletest builds a new fixture for each test, so the two
    // tests can't meet each other's files.
    testsupport::TemporaryFolder folder;
};

// Writes the type text of a fp32 tensor: {200, 2, 5} gives tensor<fp32, [200, 2, 5]>. The
// separator goes before each size but the first.
std::string recurrentShapeText(std::initializer_list<std::int64_t> sizes) {
    std::string text = "tensor<fp32, [";
    for (auto it = sizes.begin(); it != sizes.end(); ++it) text += (it == sizes.begin() ? "" : ", ") + std::to_string(*it);
    return text + "]>";
}

// Works in two passes: one Python script computes the weights, inputs and expected results of all
// cases, then each case is written as a program with those weights, loaded, run and compared. The
// arrays' names are the contract between the two halves, so a name changed in the script has to
// change here too.
TEST_F(MilRecurrent, LayersAgreeWithTorchAndTheFormulas) {
    // The numpy cases are skipped along with the torch ones, since the script imports torch at its
    // top.
    if (!miltest::hasTorch()) GTEST_SKIP() << "python3-torch is not installed";
    const auto cases = recurrentCases();
    // The definitions come first and one call of run() per case is appended, so a single Python
    // process serves the whole table and torch is imported once.
    std::string script = recurrentScript;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        // Booleans are spelled True and False because the text is Python source. The reset_after
        // flag is not passed on: torch's GRU has that form built in.
        script += fmt::format(
            "run({}, dict(op='{}', reference='{}', direction='{}', layers={}, steps={}, batch={}, inputs={}, hidden={}, sequence={}, peephole={}, "
            "clip={}, recurrent='{}', cell='{}', activation='{}'))\n",
            k, c.op, c.reference, c.direction, c.layers, c.steps, c.batch, c.inputs, c.hidden, c.sequence ? "True" : "False",
            c.peephole ? "True" : "False", c.clip, c.recurrentActivation, c.cellActivation, c.activation);
    }
    const auto arrays = miltest::runPython(script, {}, true);

    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.describe());
        // Finds an array of this case by layer and name, such as k3_l1_whh. A name the script did
        // not write makes at() throw, which fails the test instead of comparing with nothing.
        auto array = [&](int layer, const std::string& what) -> const miltest::Array& { return arrays.at(fmt::format("k{}_l{}_{}", k, layer, what)); };
        miltest::BlobFileWriter blobs;
        // Appends the array to the case's weight file and returns the literal that refers to it.
        // Each literal carries the result of its own addFloats call, so the order in which C++
        // evaluates several blob() calls inside one format call does not matter.
        auto blob = [&](const miltest::Array& a) {
            std::string type = "tensor<fp32, [";
            for (std::size_t d = 0; d < a.shape.size(); ++d) type += (d ? ", " : "") + std::to_string(a.shape[d]);
            type += "]>";
            return miltest::blobLiteral(type, blobs.addFloats(MilDataType::fp32, a.values));
        };
        // Last dimension of the states and of y: 8 for one direction with H=8, 12 for a
        // bidirectional layer with H=6.
        const std::int64_t width = c.directions() * c.hidden;
        miltest::ProgramBuilder program("ios18");
        program.input(recurrentShapeText({c.steps, c.batch, c.inputs}), "x");
        // Name of the value the next layer reads: the program's input at first, then the y of the
        // layer before. After the loop it names the last layer's y.
        std::string previous = "x";
        for (int l = 0; l < c.layers; ++l) {
            const bool last = l == c.layers - 1;
            // For two layers over 200 steps with sequence false, y0 has 200 steps because layer 1
            // consumes them, and y1 has one.
            const std::int64_t steps = !last || c.sequence ? c.steps : 1;
            const std::string state = recurrentShapeText({c.batch, width});
            // Each layer takes its own initial state as a program input rather than a constant;
            // the same names are the keys of the features given to the prediction below.
            program.input(state, fmt::format("h0_{}", l));
            // The results are named by position, y then h, and lstm adds c at the end, so the
            // order of this text matters.
            std::string outputs = fmt::format("{} y{}, {} h{}", recurrentShapeText({steps, c.batch, width}), l, state, l);
            std::string call = fmt::format("x = {}, initial_h = h0_{}, weight_ih = {}, weight_hh = {}, bias = {}, direction = string(\"{}\"), "
                                           "output_sequence = bool({}), activation = string(\"{}\")",
                                           previous, l, blob(array(l, "wih")), blob(array(l, "whh")), blob(array(l, "b")), c.direction,
                                           !last || c.sequence ? "true" : "false", c.activation);
            // The rnn has no gates, so it is given only its output activation.
            if (c.op != "rnn") call += fmt::format(", recurrent_activation = string(\"{}\")", c.recurrentActivation);
            if (c.op == "lstm") {
                program.input(state, fmt::format("c0_{}", l));
                outputs += fmt::format(", {} c{}", state, l);
                call += fmt::format(", initial_c = c0_{}, cell_activation = string(\"{}\")", l, c.cellActivation);
                // Left out when the case has none; the script writes no such array then, and
                // looking it up would throw.
                if (c.peephole) call += ", peephole = " + blob(array(l, "p"));
                // The hexadecimal form spells the float's exact value, so no decimal rounding
                // comes in. The reference clips at the double instead: for 0.3 the two differ by
                // about 1e-8, far below the tolerance.
                if (c.clip > 0) call += fmt::format(", clip = fp32({:a})", static_cast<float>(c.clip));
                // The backward pass has its own weights, bias and peepholes. They are added inside
                // the lstm branch, so a bidirectional row of another op would need this moved out,
                // and a reference that computes it.
                if (c.directions() == 2) {
                    call += fmt::format(", weight_ih_back = {}, weight_hh_back = {}, bias_back = {}", blob(array(l, "wih_back")), blob(array(l, "whh_back")),
                                        blob(array(l, "b_back")));
                    if (c.peephole) call += ", peephole_back = " + blob(array(l, "p_back"));
                }
            }
            // Here the two biases stay apart: bias is torch's bias_hh, which is added to the
            // recurrent product and scaled by the reset gate with it, and input_bias is bias_ih,
            // which the gate does not touch. For the lstm and rnn the script adds the two into
            // one.
            if (c.resetAfter) call += ", reset_after = bool(true), input_bias = " + blob(array(l, "ib"));
            program.op(fmt::format("{} = {}({})[name = string(\"layer{}\")]", outputs, c.op, call, l));
            // The final states of the inner layers are outputs too, so a mismatch can be traced to
            // the first layer that goes wrong.
            program.output(fmt::format("h{}", l));
            if (c.op == "lstm") program.output(fmt::format("c{}", l));
            previous = fmt::format("y{}", l);
        }
        // Only the last layer's y is an output; the earlier ones feed the next op.
        program.output(previous);
        // Comes after the loop because the weight file's bytes are complete only once the last
        // blob() call has been made.
        auto model = miltest::writeAndLoad(folder / fmt::format("Recurrent{}.mlmodelc", k), program, miltest::describeProgram(program.program()),
                                           blobs.bytes());
        DictionaryFeatureProvider::Features features{{"x", miltest::multiArray(arrays.at(fmt::format("k{}_x", k)))}};
        // Supplies the states the program declared: h0 for each layer, and c0 for lstm alone. The
        // script writes a c0 array for the other ops as well, but their programs have no such
        // input.
        for (int l = 0; l < c.layers; ++l) {
            features[fmt::format("h0_{}", l)] = miltest::multiArray(array(l, "h0"));
            if (c.op == "lstm") features[fmt::format("c0_{}", l)] = miltest::multiArray(array(l, "c0"));
        }
        const auto outputs = model.prediction(DictionaryFeatureProvider(features));
        // Compares one output with its reference element by element in flat order. The size check
        // leaves only this lambda when it fails, so the outputs after it are still compared, and
        // it has to come first because the loop indexes both by the same i.
        auto compare = [&](const std::string& output, const miltest::Array& expected) {
            SCOPED_TRACE(output);
            const auto actual = readFloats(*outputs.requiredFeature(output));
            ASSERT_EQ(actual.size(), expected.values.size());
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < actual.size(); ++i) {
                const double e = expected.values[i];
                // The bound is absolute up to a magnitude of 1 and relative above it: 1e-5 for an
                // expected 0.2, 3e-5 for an expected 3. The count rises only for elements past the
                // bound, and the first three are printed so that a broken layer does not flood the
                // log.
                if (std::fabs(actual[i] - e) > 1e-5 * std::max(1.0, std::fabs(e)) && ++wrong <= 3) {
                    ADD_FAILURE() << "element " << i << ": " << actual[i] << " against " << e;
                }
            }
            // Reports the full count, including the mismatches beyond the three printed.
            EXPECT_EQ(wrong, 0u);
        };
        // The script's y already fits both forms: the whole sequence, or the last layer's final h
        // as a single step.
        compare(previous, arrays.at(fmt::format("k{}_y", k)));
        for (int l = 0; l < c.layers; ++l) {
            compare(fmt::format("h{}", l), array(l, "h"));
            if (c.op == "lstm") compare(fmt::format("c{}", l), array(l, "c"));
        }
    }
}

// Each step of an lstm runs its gates' products and its state update in one loop over the
// pool, a run of hidden units a task: on sizes that spread over the threads (a prediction
// network's step of 640, hidden sizes the tasks do not divide, a batch, a long sequence,
// the reverse direction) the same bits on 1, 3 and 4 threads, and the formulas' values in
// float64 to 1e-5.
TEST_F(MilRecurrent, AnLstmStepOverThePoolGivesTheSameBitsOnAnyNumberOfThreads) {
    // One lstm layer in one direction with the default activations, which leaves the sizes and the
    // direction as all that varies.
    struct Case {
        int steps, batch, inputs, hidden;
        bool sequence;
        std::string direction = "forward";
    };
    // The weights grow with the sizes: for the first case the input and recurrent matrices are
    // both 2560 x 640, four gates of 640 rows each.
    const std::vector<Case> cases{{1, 1, 640, 640, false}, {1, 2, 100, 100, false}, {40, 1, 64, 200, true}, {12, 3, 50, 77, true, "reverse"}};
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(fmt::format("T={} B={} I={} H={} {}", c.steps, c.batch, c.inputs, c.hidden, c.direction));
        // Weights drawn within 1/sqrt(H), about 0.04 for H=640, keep a gate's sum over H products
        // near the same size whatever H is. With larger weights the sigmoids and tanhs would
        // saturate at big H and hide differences in the sums.
        const float scale = 1.0f / std::sqrt(static_cast<float>(c.hidden));
        // The seeds step by ten between arrays and by one between cases, so they stay distinct
        // while there are at most ten cases. The four gates lie along the first axis of the
        // weights in the order i, f, o, z, which the slices in the script below rely on.
        std::map<std::string, miltest::Array> arrays = {{"x", miltest::randomArray({c.steps, c.batch, c.inputs}, 11 + k)},
                                                        {"h0", miltest::randomArray({c.batch, c.hidden}, 21 + k)},
                                                        {"c0", miltest::randomArray({c.batch, c.hidden}, 31 + k)},
                                                        {"wih", miltest::randomArray({4 * c.hidden, c.inputs}, 41 + k, -scale, scale)},
                                                        {"whh", miltest::randomArray({4 * c.hidden, c.hidden}, 51 + k, -scale, scale)},
                                                        {"b", miltest::randomArray({4 * c.hidden}, 61 + k, -scale, scale)}};
        miltest::BlobFileWriter blobs;
        // Stores the named array in the weight file and returns the literal for it, its type text
        // built from the array's own shape.
        const auto literal = [&](const std::string& name) {
            std::string dims;
            for (auto size : arrays.at(name).shape) dims += (dims.empty() ? "" : ", ") + std::to_string(size);
            return miltest::blobLiteral(fmt::format("tensor<fp32, [{}]>", dims), blobs.addFloats(MilDataType::fp32, arrays.at(name).values));
        };
        const std::string state = recurrentShapeText({c.batch, c.hidden});
        miltest::ProgramBuilder program("ios18");
        program.input(recurrentShapeText({c.steps, c.batch, c.inputs}), "x").input(state, "h0").input(state, "c0");
        // With the sequence off, y is declared with one step, which the script matches by
        // expecting h with a leading axis of one.
        program.op(fmt::format("{} y, {} h, {} c = lstm(x = x, initial_h = h0, initial_c = c0, weight_ih = {}, weight_hh = {}, bias = {}, "
                               "direction = string(\"{}\"), output_sequence = bool({}), recurrent_activation = string(\"sigmoid\"), "
                               "cell_activation = string(\"tanh\"), activation = string(\"tanh\"))",
                               recurrentShapeText({c.sequence ? c.steps : 1, c.batch, c.hidden}), state, state, literal("wih"), literal("whh"),
                               literal("b"), c.direction, c.sequence ? "true" : "false"));
        program.output("y").output("h").output("c");
        const auto bundle = folder / fmt::format("Step{}.mlmodelc", k);
        // Called for the bundle it leaves on disk; the model it returns is not used, since the
        // runs below go through the inspector with the folder's path.
        miltest::writeAndLoad(bundle, program, miltest::describeProgram(program.program()), blobs.bytes());
        const auto inputs = folder / fmt::format("inputs{}", k), dumps = folder / fmt::format("dumps{}", k);
        // Must exist before the script below saves into it, as np.save does not create folders.
        std::filesystem::create_directories(inputs);
        // Two formatters share this line: fmt puts the folder in for the braces, and Python's %
        // puts in the array's name, giving x.npy, h0.npy and c0.npy, named after the program's
        // inputs.
        miltest::runPython(fmt::format("for n in ('x', 'h0', 'c0'): np.save('{}/%s.npy' % n, inputs[n])\n", inputs.string()), arrays);
        // Runs the same bundle and inputs once per entry. The comparison reads the dumps from the
        // folders 1on, 3on and 4on, so this list and the names in that script must change
        // together. A failed run ends the test here, before the script looks for files that were
        // not written.
        ASSERT_NO_FATAL_FAILURE(miltest::runInspectorWith(bundle, inputs, {{"1", "on"}, {"3", "on"}, {"4", "on"}}, dumps));
        // Redoes the layer in float64 from the same arrays, then loads the three dumps. The
        // equality check compares raw bytes, so even a last-bit difference counts, while the
        // distance to the formulas is relative above a magnitude of 1. A reverse case appends its
        // steps in the order taken, as the op gives them. Python's own braces are doubled because
        // the text goes through fmt, which fills {0}, {1} and {2}.
        const auto compared = miltest::runPython(fmt::format(R"(
d = {{k: v.astype(np.float64) for k, v in inputs.items()}}
sig = lambda v: 1 / (1 + np.exp(-v))
h, c, H, ys = d['h0'], d['c0'], d['h0'].shape[1], []
steps = range(d['x'].shape[0])
for t in (reversed(steps) if {1} else steps):
    g = d['x'][t] @ d['wih'].T + h @ d['whh'].T + d['b']
    c = sig(g[:, H:2 * H]) * c + sig(g[:, :H]) * np.tanh(g[:, 3 * H:])
    h = sig(g[:, 2 * H:3 * H]) * np.tanh(c)
    ys.append(h)
want = {{'y': np.stack(ys) if {2} else h[None], 'h': h, 'c': c}}
runs = [{{n: np.load('{0}/%s/%s.npy' % (t, n)) for n in want}} for t in ('1on', '3on', '4on')]
outputs['same'] = np.array([float(all(run[n].tobytes() == runs[0][n].tobytes() for n in want)) for run in runs[1:]], dtype=np.float32)
outputs['worst'] = np.array([max(float((np.abs(run[n] - want[n]) / np.maximum(np.abs(want[n]), 1)).max()) for n in want) for run in runs],
                            dtype=np.float32)
)",
                                                             dumps.string(), c.direction == "reverse" ? "True" : "False", c.sequence ? "True" : "False"),
                                                 arrays);
        // Two flags, for 3 and 4 threads, each 1 only if y, h and c all match the single-thread
        // run byte for byte.
        EXPECT_EQ(compared.at("same").values, std::vector<float>(2, 1.0f)) << "3 and 4 threads against 1";
        // One value per run, the largest error over y, h and c. Equal bits alone would also hold
        // if all three runs were wrong in the same way, so each run is held to the formulas too.
        for (float worst : compared.at("worst").values) EXPECT_LT(worst, 1e-5);
    }
}

}  // namespace
}  // namespace platform::mil
