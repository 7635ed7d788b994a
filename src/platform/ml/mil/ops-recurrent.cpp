// Recurrent layers: lstm (forward, reverse, bidirectional, peepholes, cell clip), gru (the
// reset gate before or, from ios18, after the recurrent product) and rnn. Time comes
// first; the input projection of every step is one matrix product, then each step is a
// product of the hidden state with the recurrent weights and the gates fused over it.

#include <atomic>
#include <cctype>
#include <cmath>
#include <optional>
#include <vector>

#include "platform/ml/mil/elementwise-tail.hpp"
#include "platform/ml/mil/gemm.hpp"
#include "platform/ml/mil/kernel-support.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

enum class Activation { sigmoid, tanh, relu, linear, hardSigmoid };

Activation activationNamed(const NodeView& context, std::string_view parameter) {
    std::string name = context.constantText(parameter);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "sigmoid") return Activation::sigmoid;
    // scaled_tanh with its standard parameters is tanh.
    if (name == "tanh" || name == "scaled_tanh") return Activation::tanh;
    if (name == "relu") return Activation::relu;
    if (name == "linear") return Activation::linear;
    if (name == "hard_sigmoid" || name == "sigmoid_hard") return Activation::hardSigmoid;
    throw OpError(fmt::format("the activation \"{}\" of {} is not known", context.constantText(parameter), parameter));
}

float activate(Activation f, float v) {
    switch (f) {
        case Activation::sigmoid: return 1.0f / (1.0f + std::exp(-v));
        case Activation::tanh: return std::tanh(v);
        case Activation::relu: return std::max(v, 0.0f);
        case Activation::linear: return v;
        case Activation::hardSigmoid: return std::min(std::max(0.2f * v + 0.5f, 0.0f), 1.0f);
    }
    return v;
}

// The vector kernel's form of an activation, where it has one.
std::optional<UnaryStep> vectorActivation(Activation f) {
    switch (f) {
        case Activation::sigmoid: return UnaryStep{UnaryFunction::sigmoid};
        case Activation::tanh: return UnaryStep{UnaryFunction::tanh};
        case Activation::relu: return UnaryStep{UnaryFunction::relu};
        case Activation::linear:
        case Activation::hardSigmoid: break;
    }
    return std::nullopt;
}

enum class Direction { forward, reverse, bidirectional };

Direction directionOf(const NodeView& context, bool bidirectionalAllowed) {
    const auto name = context.constantText("direction");
    if (name == "forward") return Direction::forward;
    if (name == "reverse") return Direction::reverse;
    if (name == "bidirectional" && bidirectionalAllowed) return Direction::bidirectional;
    throw OpError(fmt::format("the direction \"{}\" is not known", name));
}

// The sizes every recurrent op shares, from x [T, B, I] and weight_hh [gates·H, H].
struct RecurrentShape {
    std::int64_t steps = 0, batch = 0, inputs = 0, hidden = 0;
    int directions = 1;
};

RecurrentShape recurrentShape(const NodeView& context, int gates, int directions) {
    const Dims& x = context.dims("x");
    const Dims& ih = context.dims("weight_ih");
    const Dims& hh = context.dims("weight_hh");
    if (x.rank != 3) throw OpError(fmt::format("x is {}, not [T, B, I]", dimsText(x)));
    RecurrentShape s{x[0], x[1], x[2], hh.rank == 2 ? hh[1] : -1, directions};
    auto expect = [&](std::string_view parameter, const Dims& dims, Dims wanted) {
        if (dims.rank != wanted.rank) throw OpError(fmt::format("{} is {}, not {}", parameter, dimsText(dims), dimsText(wanted)));
        for (int d = 0; d < dims.rank; ++d) {
            if (dims[d] >= 0 && wanted[d] >= 0 && dims[d] != wanted[d]) {
                throw OpError(fmt::format("{} is {}, not {}", parameter, dimsText(dims), dimsText(wanted)));
            }
        }
    };
    expect("weight_hh", hh, {gates * s.hidden, s.hidden});
    expect("weight_ih", ih, {gates * s.hidden, s.inputs});
    const std::int64_t width = directions * s.hidden;
    expect("initial_h", context.dims("initial_h"), {s.batch, width});
    if (context.has("bias")) expect("bias", context.dims("bias"), {gates * s.hidden});
    return s;
}

std::vector<ValueType> recurrentOutputs(InferContext& context, const RecurrentShape& s, bool withCell) {
    requireFloating(context, "x");
    const MilDataType type = context.type("x").dataType;
    const std::int64_t width = s.directions * s.hidden;
    const std::int64_t steps = context.constantFlag("output_sequence") ? s.steps : 1;
    std::vector<ValueType> out{ValueType::tensor(type, {steps, s.batch, width}), ValueType::tensor(type, {s.batch, width})};
    if (withCell) out.push_back(ValueType::tensor(type, {s.batch, width}));
    return out;
}

// What one pass over time reads and writes: its weights, its half of the states and
// outputs, and the order it takes the steps in.
struct Pass {
    const float* weightIh = nullptr;  // [gates·H, I]
    const float* weightHh = nullptr;  // [gates·H, H]
    const float* bias = nullptr;      // [gates·H], or null
    const float* peephole = nullptr;  // [3H], or null (lstm)
    bool backward = false;            // takes the steps from the last
    bool alignedOutput = false;       // writes step t of the sequence at t, else in processing order
    std::size_t column = 0;           // of its half in the outputs' last dimension
};

// The sizes of a run, known.
struct Run {
    std::size_t steps, batch, inputs, hidden, width;
    bool sequence;
};

// Buffers of one pass: the gates' input projections of every step [T·B, gates·H], the
// hidden and cell states [B, H] and a step's gates [B, gates·H]. A single step of one
// sequence keeps them in a buffer of its thread, so that a decoder's step per token
// allocates nothing once warm.
struct PassBuffers {
    float* projection;
    float* h;
    float* c;
    float* gates;
    float* scratch;  // [B, H], for gru's reset product

    PassBuffers(RunContext& context, const Run& run, std::size_t gates) {
        const std::size_t g = gates * run.hidden, state = run.batch * run.hidden;
        const std::size_t total = run.steps * run.batch * g + 3 * state + run.batch * g;
        float* base;
        if (run.steps * run.batch == 1) {
            thread_local std::vector<float> single;
            if (single.size() < total) single.resize(total);
            base = single.data();
        } else {
            base = context.scratch().floats(total);
        }
        projection = base;
        h = projection + run.steps * run.batch * g;
        c = h + state;
        scratch = c + state;
        this->gates = scratch + state;
    }
};

// The input projections of every step: x [T·B, I] · weight_ihᵀ, plus the bias.
void projectInputs(RunContext& context, const Run& run, const float* x, const Pass& pass, std::size_t gates, float* projection,
                   const float* inputBias = nullptr) {
    const std::size_t g = gates * run.hidden, rows = run.steps * run.batch;
    for (std::size_t r = 0; r < rows; ++r) {
        float* row = projection + r * g;
        for (std::size_t j = 0; j < g; ++j) row[j] = (pass.bias ? pass.bias[j] : 0.0f) + (inputBias ? inputBias[j] : 0.0f);
    }
    parallelGemm(context.pool(), rows, g, run.inputs, {x, run.inputs}, {pass.weightIh, run.inputs, true}, {projection, g, true});
}

// h [B, H] · the rows [first, first + count) of weight_hh, transposed, into out [B, stride].
void recurrentProduct(RunContext& context, const Run& run, const float* h, const float* weightHh, std::size_t first, std::size_t count,
                      float* out, std::size_t stride, bool accumulate) {
    parallelGemm(context.pool(), run.batch, count, run.hidden, {h, run.hidden}, {weightHh + first * run.hidden, run.hidden, true},
                 {out, stride, accumulate});
}

// Where step k of a pass (in processing order) reads its input and writes its output.
std::size_t inputStep(const Run& run, const Pass& pass, std::size_t k) { return pass.backward ? run.steps - 1 - k : k; }
std::size_t outputStep(const Run& run, const Pass& pass, std::size_t k) { return pass.alignedOutput ? inputStep(run, pass, k) : k; }

// Copies a pass's half of initial_h (and initial_c) into its state buffers, and its final
// states (and the last output, when the sequence is not kept) out of them.
void loadState(const Run& run, const Pass& pass, const float* from, float* to) {
    if (!from) return;
    for (std::size_t b = 0; b < run.batch; ++b) std::copy_n(from + b * run.width + pass.column, run.hidden, to + b * run.hidden);
}

void storeState(const Run& run, const Pass& pass, const float* from, float* to) {
    for (std::size_t b = 0; b < run.batch; ++b) std::copy_n(from + b * run.hidden, run.hidden, to + b * run.width + pass.column);
}

// Writes the new hidden state of step k into the sequence output, or keeps it for the end.
void emit(const Run& run, const Pass& pass, std::size_t k, const float* h, float* sequence) {
    if (run.sequence) storeState(run, pass, h, sequence + outputStep(run, pass, k) * run.batch * run.width);
}

Run runOf(const RunContext& context, const Tensor& x, std::size_t width) {
    return {static_cast<std::size_t>(x.dims[0]), static_cast<std::size_t>(x.dims[1]), static_cast<std::size_t>(x.dims[2]),
            static_cast<std::size_t>(context.input("weight_hh").dims[1]), width, context.constantFlag("output_sequence")};
}

// ---- lstm

struct LstmActivations {
    Activation recurrent, cell, output;
    std::optional<float> clip;
};

// Hidden units a task of an lstm step takes at least. Tasks take multiples of 8, the run of a
// product's columns the vector kernel takes at once: where H is one too, each gate's product
// over a task's units gives the bits of one over all the gates (what is left over after the
// eights the kernel sums another way).
constexpr std::size_t lstmUnitsAtLeast = 16;

// The gates of hidden units [first, first + count) of one step: their four gates' recurrent
// products (and, for a pass of one step, their input products over the bias first), then
// those units' cell and hidden state. The new hidden state goes to next, as other units
// still read h.
void lstmUnits(const Run& run, const Pass& pass, const LstmActivations& f, const float* x, float* gates, const float* h, float* c, float* next,
               std::size_t first, std::size_t count) {
    const std::size_t H = run.hidden, g = 4 * H;
    const float* p = pass.peephole;
    for (std::size_t gate = 0; gate < 4; ++gate) {
        const std::size_t column = gate * H + first;
        if (x) {
            for (std::size_t b = 0; b < run.batch; ++b) {
                float* row = gates + b * g + column;
                for (std::size_t j = 0; j < count; ++j) row[j] = pass.bias ? pass.bias[column + j] : 0.0f;
            }
            gemm(run.batch, count, run.inputs, {x, run.inputs}, {pass.weightIh + column * run.inputs, run.inputs, true}, {gates + column, g, true});
        }
        gemm(run.batch, count, H, {h, H}, {pass.weightHh + column * H, H, true}, {gates + column, g, true});
    }
    // Without peepholes no gate reads the cell before its activation, so each gate's run of
    // units goes through the vector kernel at once (scalar exp and tanh were about 6% of a
    // 640-unit step on one thread).
    const auto recurrent = vectorActivation(f.recurrent), cellActivation = vectorActivation(f.cell), output = vectorActivation(f.output);
    if (!p && recurrent && cellActivation && output) {
        for (std::size_t b = 0; b < run.batch; ++b) {
            float* row = gates + b * g;
            float* cell = c + b * H;
            float* hidden = next + b * H;
            for (std::size_t gate = 0; gate < 3; ++gate) applyUnary(*recurrent, row + gate * H + first, row + gate * H + first, count);
            applyUnary(*cellActivation, row + 3 * H + first, row + 3 * H + first, count);
            for (std::size_t j = first; j < first + count; ++j) {
                float updated = row[H + j] * cell[j] + row[j] * row[3 * H + j];
                if (f.clip) updated = std::min(std::max(updated, -*f.clip), *f.clip);
                cell[j] = updated;
            }
            applyUnary(*output, cell + first, hidden + first, count);
            for (std::size_t j = first; j < first + count; ++j) hidden[j] *= row[2 * H + j];
        }
        return;
    }
    for (std::size_t b = 0; b < run.batch; ++b) {
        const float* row = gates + b * g;
        float* cell = c + b * H;
        float* hidden = next + b * H;
        for (std::size_t j = first; j < first + count; ++j) {
            // Gate blocks: input, forget, output, cell.
            const float i = activate(f.recurrent, row[j] + (p ? p[j] * cell[j] : 0.0f));
            const float forget = activate(f.recurrent, row[H + j] + (p ? p[H + j] * cell[j] : 0.0f));
            const float z = activate(f.cell, row[3 * H + j]);
            float updated = forget * cell[j] + i * z;
            if (f.clip) updated = std::min(std::max(updated, -*f.clip), *f.clip);
            const float o = activate(f.recurrent, row[2 * H + j] + (p ? p[2 * H + j] * updated : 0.0f));
            cell[j] = updated;
            hidden[j] = o * activate(f.output, updated);
        }
    }
}

// How an lstm step is cut into tasks: about 32 runs of hidden units, by the shape alone.
struct LstmTasks {
    std::size_t units, count, cost;  // a task's units, tasks, and a task's work

    LstmTasks(const Run& run, bool withInputs) {
        const std::size_t H = run.hidden;
        units = std::max(lstmUnitsAtLeast, ((H + 31) / 32 + 7) / 8 * 8);
        count = (H + units - 1) / units;
        cost = units * 4 * (H + (withInputs ? run.inputs : 0)) * run.batch;
    }
};

// One step of an lstm pass in one loop over the pool, a run of hidden units a task.
void lstmStep(RunContext& context, const Run& run, const Pass& pass, const LstmActivations& f, const float* x, float* gates, const float* h,
              float* c, float* next) {
    const LstmTasks tasks(run, x != nullptr);
    parallelRange(context, tasks.count, tasks.cost, [&](std::size_t begin, std::size_t end) {
        // One sequence's products are the vector kernel's, whose values do not depend on where
        // a run of eights ends: the tasks of a range, all of them on a thread alone, take one
        // product a gate rather than one a task. A batch's kernel rounds by the block.
        const std::size_t merged = run.batch == 1 ? end - begin : 1;
        for (std::size_t task = begin; task < end; task += merged) {
            const std::size_t first = task * tasks.units;
            lstmUnits(run, pass, f, x, gates, h, c, next, first, std::min(merged * tasks.units, run.hidden - first));
        }
    });
}

// A pass of many steps in one loop over the pool, rather than a loop a step: each thread
// owns a run of every step's tasks, takes single tasks from the runs of threads that are
// late, and waits for the step's last task before it starts the next (which reads the whole
// of h). A thread that comes late, or not at all, only leaves its tasks to the others: they
// take them from the back, one at a time, while the owner works from the front. Against a
// loop a step, it saves the hand-off of every step (4-6% of a 640-unit sequence's time on
// four threads here); the steps stay bound by reading the recurrent weights, more than the
// cores' own caches hold.
class LstmSteps {
public:
    LstmSteps(const Run& run, std::size_t tasks, std::size_t owners) : steps_(run.steps), tasks_(tasks), owners_(owners), runs_(run.steps * owners) {
        for (std::size_t k = 0; k < steps_; ++k) {
            for (std::size_t o = 0; o < owners_; ++o) runs_[k * owners_ + o].set(o * tasks_ / owners_, (o + 1) * tasks_ / owners_);
        }
    }

    // Runs tasks of every step as owner until all steps are done; task(step, index).
    template <class Task>
    void take(std::size_t owner, Task&& task) {
        for (std::size_t k = 0; k < steps_; ++k) {
            // The step before has ended: its h is whole.
            awaitFinished(k * tasks_);
            std::size_t index = 0;
            while (runs_[k * owners_ + owner].take(true, index)) runOne(k, index, task);
            for (std::size_t other = 1; other < owners_; ++other) {
                Share& late = runs_[k * owners_ + (owner + other) % owners_];
                while (late.take(false, index)) runOne(k, index, task);
            }
        }
        awaitFinished(steps_ * tasks_);
    }

private:
    // Tasks [begin, end) of one owner in one step, both ends in one word.
    struct alignas(64) Share {
        std::atomic<std::uint64_t> span{0};
        void set(std::size_t b, std::size_t e) { span.store(std::uint64_t{e} << 32 | std::uint32_t(b), std::memory_order_relaxed); }
        bool take(bool front, std::size_t& index) {
            std::uint64_t s = span.load(std::memory_order_relaxed);
            for (;;) {
                const std::size_t b = std::uint32_t(s), e = std::size_t(s >> 32);
                if (b >= e) return false;
                const std::uint64_t rest = front ? std::uint64_t{e} << 32 | std::uint32_t(b + 1) : std::uint64_t{e - 1} << 32 | std::uint32_t(b);
                if (span.compare_exchange_weak(s, rest, std::memory_order_relaxed)) {
                    index = front ? b : e - 1;
                    return true;
                }
            }
        }
    };

    void awaitFinished(std::size_t tasks) {
        if (finished_.load(std::memory_order_acquire) >= tasks) return;
        const MilThreadPool::WaitInStep waiting;
        for (unsigned turn = 0; finished_.load(std::memory_order_acquire) < tasks; ++turn) MilThreadPool::relax(turn);
    }

    template <class Task>
    void runOne(std::size_t step, std::size_t index, Task& task) {
        task(step, index);
        finished_.fetch_add(1, std::memory_order_acq_rel);
    }

    std::size_t steps_, tasks_, owners_;
    std::vector<Share> runs_;
    alignas(64) std::atomic<std::size_t> finished_{0};  // tasks done, of all steps
};

void lstmPass(RunContext& context, const Run& run, const Pass& pass, const LstmActivations& f) {
    const Tensor& x = context.input("x");
    Tensor& sequence = context.output(0);
    PassBuffers buffers(context, run, 4);
    const std::size_t g = 4 * run.hidden;
    // A pass of one step forms its input products with the recurrent ones; a longer one
    // forms all its steps' at once, as one product of many rows.
    const bool single = run.steps == 1;
    if (!single) projectInputs(context, run, x.f32(), pass, 4, buffers.projection);
    loadState(run, pass, context.input("initial_h").f32(), buffers.h);
    loadState(run, pass, context.input("initial_c").f32(), buffers.c);
    // The hidden state goes back and forth between h and the buffers' scratch.
    float* h = buffers.h;
    float* next = buffers.scratch;
    const LstmTasks tasks(run, single);
    MilThreadPool& pool = context.pool();
    if (!single && pool.threadCount() > 1 && tasks.count > 1 && tasks.count * tasks.cost >= parallelThreshold) {
        LstmSteps steps(run, tasks.count, pool.threadCount());
        float* states[2] = {h, next};
        pool.parallelFor(pool.threadCount(), 1, [&](std::size_t begin, std::size_t end) {
            for (std::size_t owner = begin; owner < end; ++owner) {
                steps.take(owner, [&](std::size_t k, std::size_t task) {
                    float* gates = buffers.projection + inputStep(run, pass, k) * run.batch * g;
                    const std::size_t first = task * tasks.units, count = std::min(tasks.units, run.hidden - first);
                    float* after = states[(k + 1) % 2];
                    lstmUnits(run, pass, f, nullptr, gates, states[k % 2], buffers.c, after, first, count);
                    if (!run.sequence) return;
                    float* out = sequence.f32() + outputStep(run, pass, k) * run.batch * run.width + pass.column + first;
                    for (std::size_t b = 0; b < run.batch; ++b) std::copy_n(after + b * run.hidden + first, count, out + b * run.width);
                });
            }
        });
        h = states[run.steps % 2];
    } else {
        for (std::size_t k = 0; k < run.steps; ++k) {
            float* gates = buffers.projection + inputStep(run, pass, k) * run.batch * g;
            lstmStep(context, run, pass, f, single ? x.f32() : nullptr, gates, h, buffers.c, next);
            std::swap(h, next);
            emit(run, pass, k, h, sequence.f32());
        }
    }
    if (h != buffers.h) std::copy_n(h, run.batch * run.hidden, buffers.h);
    if (!run.sequence) storeState(run, pass, buffers.h, sequence.f32());
    storeState(run, pass, buffers.h, context.output(1).f32());
    storeState(run, pass, buffers.c, context.output(2).f32());
}

std::vector<ValueType> inferLstm(InferContext& context) {
    const Direction direction = directionOf(context, true);
    const int directions = direction == Direction::bidirectional ? 2 : 1;
    const auto s = recurrentShape(context, 4, directions);
    const Dims& c = context.dims("initial_c");
    if (c != context.dims("initial_h")) throw OpError(fmt::format("initial_c is {}, initial_h {}", dimsText(c), dimsText(context.dims("initial_h"))));
    if (context.has("peephole") && context.dims("peephole") != Dims{3 * s.hidden}) throw OpError("the peephole must hold 3·H values");
    if (direction == Direction::bidirectional) {
        for (const char* parameter : {"weight_ih_back", "weight_hh_back"}) {
            if (!context.has(parameter)) throw OpError(fmt::format("a bidirectional lstm needs {}", parameter));
        }
        if (context.dims("weight_ih_back") != context.dims("weight_ih") || context.dims("weight_hh_back") != context.dims("weight_hh")) {
            throw OpError("the backward weights must have the forward ones' shapes");
        }
        if (context.has("bias_back") && context.dims("bias_back") != Dims{4 * s.hidden}) throw OpError("bias_back must hold 4·H values");
        if (context.has("peephole_back") && context.dims("peephole_back") != Dims{3 * s.hidden}) throw OpError("peephole_back must hold 3·H values");
    }
    activationNamed(context, "recurrent_activation");
    activationNamed(context, "cell_activation");
    activationNamed(context, "activation");
    return recurrentOutputs(context, s, true);
}

const float* optionalFloats(const RunContext& context, std::string_view parameter) {
    const Tensor* t = context.optionalInput(parameter);
    return t ? t->f32() : nullptr;
}

void runLstm(RunContext& context) {
    const Direction direction = directionOf(context, true);
    const Tensor& x = context.input("x");
    const auto hidden = static_cast<std::size_t>(context.input("weight_hh").dims[1]);
    const Run run = runOf(context, x, (direction == Direction::bidirectional ? 2 : 1) * hidden);
    LstmActivations f{activationNamed(context, "recurrent_activation"), activationNamed(context, "cell_activation"),
                      activationNamed(context, "activation"), std::nullopt};
    if (context.has("clip")) f.clip = static_cast<float>(context.constantNumber("clip"));
    Pass forward{context.input("weight_ih").f32(), context.input("weight_hh").f32(), optionalFloats(context, "bias"), optionalFloats(context, "peephole")};
    forward.backward = direction == Direction::reverse;
    lstmPass(context, run, forward, f);
    if (direction == Direction::bidirectional) {
        const Pass back{context.input("weight_ih_back").f32(), context.input("weight_hh_back").f32(), optionalFloats(context, "bias_back"),
                        optionalFloats(context, "peephole_back"), true, true, hidden};
        lstmPass(context, run, back, f);
    }
}

// ---- gru

void gruPass(RunContext& context, const Run& run, const Pass& pass, Activation recurrent, Activation activation, bool resetAfter,
             const float* inputBias) {
    const Tensor& x = context.input("x");
    Tensor& sequence = context.output(0);
    PassBuffers buffers(context, run, 3);
    const std::size_t H = run.hidden, g = 3 * H;
    // The bias joins the inputs' side, except for the new gate once the reset comes after
    // the recurrent product: there it is reset with that product.
    Pass inputs = pass;
    if (resetAfter) inputs.bias = nullptr;
    projectInputs(context, run, x.f32(), inputs, 3, buffers.projection, inputBias);
    loadState(run, pass, context.input("initial_h").f32(), buffers.h);
    for (std::size_t k = 0; k < run.steps; ++k) {
        float* gates = buffers.projection + inputStep(run, pass, k) * run.batch * g;
        // Gate blocks: reset, new (o), update (z).
        float* recurrentPart = buffers.gates;
        if (resetAfter) {
            recurrentProduct(context, run, buffers.h, pass.weightHh, 0, g, recurrentPart, g, false);
        } else {
            recurrentProduct(context, run, buffers.h, pass.weightHh, 0, H, gates, g, true);
            recurrentProduct(context, run, buffers.h, pass.weightHh, 2 * H, H, gates + 2 * H, g, true);
        }
        for (std::size_t b = 0; b < run.batch; ++b) {
            float* row = gates + b * g;
            const float* rec = recurrentPart + b * g;
            const float* h = buffers.h + b * H;
            float* reset = buffers.scratch + b * H;
            for (std::size_t j = 0; j < H; ++j) {
                if (resetAfter) {
                    const float* bias = pass.bias;
                    row[j] = activate(recurrent, row[j] + rec[j] + (bias ? bias[j] : 0.0f));
                    row[2 * H + j] = activate(recurrent, row[2 * H + j] + rec[2 * H + j] + (bias ? bias[2 * H + j] : 0.0f));
                    row[H + j] = activate(activation, row[H + j] + row[j] * (rec[H + j] + (bias ? bias[H + j] : 0.0f)));
                } else {
                    row[j] = activate(recurrent, row[j]);
                    row[2 * H + j] = activate(recurrent, row[2 * H + j]);
                    reset[j] = row[j] * h[j];
                }
            }
        }
        if (!resetAfter) {
            // The new gate reads the reset state through its own recurrent weights.
            recurrentProduct(context, run, buffers.scratch, pass.weightHh, H, H, gates + H, g, true);
        }
        for (std::size_t b = 0; b < run.batch; ++b) {
            float* row = gates + b * g;
            float* h = buffers.h + b * H;
            for (std::size_t j = 0; j < H; ++j) {
                const float o = resetAfter ? row[H + j] : activate(activation, row[H + j]);
                const float z = row[2 * H + j];
                h[j] = (1.0f - z) * o + z * h[j];
            }
        }
        emit(run, pass, k, buffers.h, sequence.f32());
    }
    if (!run.sequence) storeState(run, pass, buffers.h, sequence.f32());
    storeState(run, pass, buffers.h, context.output(1).f32());
}

std::vector<ValueType> inferGru(InferContext& context) {
    directionOf(context, false);
    const auto s = recurrentShape(context, 3, 1);
    if (context.has("input_bias") && context.dims("input_bias") != Dims{3 * s.hidden}) throw OpError("input_bias must hold 3·H values");
    activationNamed(context, "recurrent_activation");
    activationNamed(context, "activation");
    return recurrentOutputs(context, s, false);
}

void runGru(RunContext& context) {
    const Tensor& x = context.input("x");
    const Run run = runOf(context, x, static_cast<std::size_t>(context.input("weight_hh").dims[1]));
    Pass pass{context.input("weight_ih").f32(), context.input("weight_hh").f32(), optionalFloats(context, "bias")};
    pass.backward = directionOf(context, false) == Direction::reverse;
    const bool resetAfter = context.has("reset_after") && context.constantFlag("reset_after");
    gruPass(context, run, pass, activationNamed(context, "recurrent_activation"), activationNamed(context, "activation"), resetAfter,
            optionalFloats(context, "input_bias"));
}

// ---- rnn

std::vector<ValueType> inferRnn(InferContext& context) {
    directionOf(context, false);
    const auto s = recurrentShape(context, 1, 1);
    activationNamed(context, "activation");
    return recurrentOutputs(context, s, false);
}

void runRnn(RunContext& context) {
    const Tensor& x = context.input("x");
    const Run run = runOf(context, x, static_cast<std::size_t>(context.input("weight_hh").dims[1]));
    Pass pass{context.input("weight_ih").f32(), context.input("weight_hh").f32(), optionalFloats(context, "bias")};
    pass.backward = directionOf(context, false) == Direction::reverse;
    const Activation activation = activationNamed(context, "activation");
    Tensor& sequence = context.output(0);
    PassBuffers buffers(context, run, 1);
    const std::size_t H = run.hidden;
    projectInputs(context, run, x.f32(), pass, 1, buffers.projection);
    loadState(run, pass, context.input("initial_h").f32(), buffers.h);
    for (std::size_t k = 0; k < run.steps; ++k) {
        float* step = buffers.projection + inputStep(run, pass, k) * run.batch * H;
        recurrentProduct(context, run, buffers.h, pass.weightHh, 0, H, step, H, true);
        for (std::size_t i = 0; i < run.batch * H; ++i) buffers.h[i] = activate(activation, step[i]);
        emit(run, pass, k, buffers.h, sequence.f32());
    }
    if (!run.sequence) storeState(run, pass, buffers.h, sequence.f32());
    storeState(run, pass, buffers.h, context.output(1).f32());
}

std::vector<ParamSpec> recurrentParameters(std::vector<ParamSpec> extra, const char* recurrentDefault = "string(\"sigmoid\")") {
    std::vector<ParamSpec> parameters{value("x"), value("initial_h")};
    parameters.insert(parameters.end(), extra.begin(), extra.end());
    parameters.push_back(optionalConstant("direction", "string(\"forward\")"));
    parameters.push_back(optionalConstant("output_sequence", "bool(false)"));
    if (recurrentDefault) parameters.push_back(optionalConstant("recurrent_activation", recurrentDefault));
    parameters.push_back(optionalConstant("activation", "string(\"tanh\")"));
    return parameters;
}

}  // namespace

void registerRecurrentOps(OpRegistry& registry) {
    auto lstm = recurrentParameters({value("initial_c"), constant("weight_ih"), constant("weight_hh"), optionalConstant("bias"),
                                     optionalConstant("peephole"), optionalConstant("weight_ih_back"), optionalConstant("weight_hh_back"),
                                     optionalConstant("bias_back"), optionalConstant("peephole_back")});
    lstm.push_back(optionalConstant("cell_activation", "string(\"tanh\")"));
    lstm.push_back(optionalConstant("clip"));
    registry.add({.name = "lstm", .parameters = std::move(lstm), .infer = inferLstm, .run = runLstm});
    registry.add({.name = "gru",
                  .parameters = recurrentParameters({constant("weight_ih"), constant("weight_hh"), optionalConstant("bias"),
                                                     optionalConstant("reset_after", "bool(false)"), optionalConstant("input_bias")}),
                  .infer = inferGru,
                  .run = runGru});
    registry.add({.name = "rnn",
                  .parameters = recurrentParameters({constant("weight_ih"), constant("weight_hh"), optionalConstant("bias")}, nullptr),
                  .infer = inferRnn,
                  .run = runRnn});
}

}  // namespace platform::mil
