/*
 * Applies a chain of elementwise steps in place to pieces of an op's output. The TailRun
 * constructor binds the node's tail operands to the output's shape; apply then walks the steps in
 * order over one piece, each step reading what the one before it wrote. Unary steps go to a kernel
 * picked by processor, binary and affine ones to the loops here, with eachAxisRun cutting a piece
 * where an axis operand changes index. A piece's begin must be its true offset in the output,
 * since operand elements are found from it. withTail makes the op definitions that accept such
 * operands.
 */
#include "platform/ml/mil/elementwise-tail.hpp"

// Must be set before the include: unaryKernelOf reaches the kernel built here under this name.
#define UNARY_KERNEL applyUnaryBaseline
#include "platform/ml/mil/unary-kernel.inl"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/op-context.hpp"
#include "platform/ml/mil/processor-features.hpp"

namespace platform::mil {
namespace {

using ArrayMap = Eigen::Map<Eigen::ArrayXf>;
using ConstArrayMap = Eigen::Map<const Eigen::ArrayXf>;

template <BinaryFunction function>
float binaryValue(float x, float y) {
    if constexpr (function == BinaryFunction::add) return x + y;
    if constexpr (function == BinaryFunction::sub) return x - y;
    if constexpr (function == BinaryFunction::mul) return x * y;
    if constexpr (function == BinaryFunction::div) return x / y;
    // A NaN on either side comes through: the isnan test catches x, and a NaN y fails the
    // comparison and is returned. Equal values give y too, so with zeros of opposite sign the
    // operand order decides the result's sign.
    if constexpr (function == BinaryFunction::maximum) return (std::isnan(x) || x > y) ? x : y;
    if constexpr (function == BinaryFunction::minimum) return (std::isnan(x) || x < y) ? x : y;
}

// value[i] = value[i] op other (or other op value[i] when reversed), other stepping by step
// (0 or 1): loops the compiler can vectorise, one per function.
template <BinaryFunction function>
void binaryRunOf(bool reversed, float* value, const float* other, std::size_t step, std::size_t n) {
    if (step == 0) {
        const float y = *other;
        if (reversed) {
            for (std::size_t i = 0; i < n; ++i) value[i] = binaryValue<function>(y, value[i]);
        } else {
            for (std::size_t i = 0; i < n; ++i) value[i] = binaryValue<function>(value[i], y);
        }
        return;
    }
    if (reversed) {
        for (std::size_t i = 0; i < n; ++i) value[i] = binaryValue<function>(other[i], value[i]);
    } else {
        for (std::size_t i = 0; i < n; ++i) value[i] = binaryValue<function>(value[i], other[i]);
    }
}

// Turns the run-time function into a template argument once per run, so that the loops don't
// choose it again for each element.
void binaryRun(BinaryFunction function, bool reversed, float* value, const float* other, std::size_t step, std::size_t n) {
    switch (function) {
        case BinaryFunction::add: binaryRunOf<BinaryFunction::add>(reversed, value, other, step, n); break;
        case BinaryFunction::sub: binaryRunOf<BinaryFunction::sub>(reversed, value, other, step, n); break;
        case BinaryFunction::mul: binaryRunOf<BinaryFunction::mul>(reversed, value, other, step, n); break;
        case BinaryFunction::div: binaryRunOf<BinaryFunction::div>(reversed, value, other, step, n); break;
        case BinaryFunction::maximum: binaryRunOf<BinaryFunction::maximum>(reversed, value, other, step, n); break;
        case BinaryFunction::minimum: binaryRunOf<BinaryFunction::minimum>(reversed, value, other, step, n); break;
    }
}

}  // namespace

namespace detail {
void applyUnaryAvx2(const UnaryStep& step, const float* in, float* out, std::size_t n);
void applyUnaryAvx512(const UnaryStep& step, const float* in, float* out, std::size_t n);
}  // namespace detail

namespace {

using UnaryKernel = void (*)(const UnaryStep&, const float*, float*, std::size_t);

UnaryKernel unaryKernelOf(UnaryBuild build) {
    switch (build) {
        case UnaryBuild::avx512: return detail::applyUnaryAvx512;
        case UnaryBuild::avx2: return detail::applyUnaryAvx2;
        case UnaryBuild::baseline: break;
    }
    return detail::applyUnaryBaseline;
}

}  // namespace

void batchNormScaleShift(std::size_t channels, const float* mean, const float* variance, const float* gamma, const float* beta, float epsilon,
                         float* scale, float* shift) {
    for (std::size_t c = 0; c < channels; ++c) {
        scale[c] = (gamma ? gamma[c] : 1.0f) / std::sqrt(variance[c] + epsilon);
        // The mean is folded in: (x - mean) * scale + beta equals x * scale + (beta - mean *
        // scale). With mean 2, variance 4, epsilon 0, gamma 3 and beta 1, scale is 1.5 and shift
        // -2, so x = 4 gives 4 either way.
        shift[c] = (beta ? beta[c] : 0.0f) - mean[c] * scale[c];
    }
}

void scaleAndShift(const float* in, float* out, float scale, float shift, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * scale + shift;
}

bool unaryBuildRuns(UnaryBuild build) {
    switch (build) {
        case UnaryBuild::avx512: return processorRunsAvx512();
        case UnaryBuild::avx2: return processorRunsAvx2();
        case UnaryBuild::baseline: break;
    }
    return true;
}

// Runs the build asked for without testing the processor; ask unaryBuildRuns first.
void applyUnaryWith(UnaryBuild build, const UnaryStep& step, const float* in, float* out, std::size_t n) { unaryKernelOf(build)(step, in, out, n); }

void applyUnary(const UnaryStep& step, const float* in, float* out, std::size_t n) {
    // Chosen on the first call, widest build first, and kept for the life of the process; the
    // language makes this initialisation safe when several threads arrive together.
    static const UnaryKernel kernel = [] {
        for (auto build : {UnaryBuild::avx512, UnaryBuild::avx2}) {
            if (unaryBuildRuns(build)) return unaryKernelOf(build);
        }
        return unaryKernelOf(UnaryBuild::baseline);
    }();
    kernel(step, in, out, n);
}

TailRun::TailRun(const RunContext& context, const Tensor& out) {
    const auto& tail = context.node().tail;
    if (!tail) return;
    tail_ = tail.get();
    const std::size_t count = context.items("tail");
    operands_.resize(count);
    // Only the pointer is kept, so the operands' data must outlive this TailRun.
    for (std::size_t k = 0; k < count; ++k) operands_[k].data = context.input("tail", k).f32();
    for (const auto& step : tail_->steps) {
        // Scalar and full operands need no more than their data; an affine step must be marked
        // axis to get its sizes here.
        if (step.kind == TailStep::Kind::unary || step.operand != TailStep::Operand::axis) continue;
        std::size_t inner = 1;
        for (int d = step.axis + 1; d < out.dims.rank; ++d) inner *= static_cast<std::size_t>(out.dims[d]);
        // An affine step's shift sits right after its scale among the operands, and both get the
        // same bounds.
        for (std::size_t k = 0; k < (step.kind == TailStep::Kind::affine ? 2u : 1u); ++k) {
            auto& bound = operands_[step.operandIndex + k];
            bound.size = static_cast<std::size_t>(out.dims[step.axis]);
            bound.inner = inner;
        }
    }
}

namespace {

// Calls run(at, index, length, stepping) for each run of the elements [begin, begin + count)
// that read an axis operand alike: from its element index on, one value for the whole run
// (stepping 0) when axes follow its own, else one per element (stepping 1, the last axis).
template <class Run>
void eachAxisRun(std::size_t inner, std::size_t size, std::size_t begin, std::size_t count, Run run) {
    for (std::size_t at = 0; at < count;) {
        const std::size_t position = begin + at;
        const std::size_t index = position / inner % size;
        // A run ends where the index changes or, on the last axis, where it wraps. For dims [2, 3,
        // 4] and axis 1, inner is 4 and size 3: begin 6 and count 8 give index 1 for 2 elements,
        // index 2 for 4, then index 0 for 2.
        const std::size_t length = inner > 1 ? std::min(count - at, inner - position % inner) : std::min(count - at, size - index);
        run(at, index, length, inner > 1 ? 0u : 1u);
        at += length;
    }
}

}  // namespace

void TailRun::apply(float* data, std::size_t begin, std::size_t count) const {
    if (!tail_ || count == 0) return;
    for (const auto& step : tail_->steps) {
        if (step.kind == TailStep::Kind::unary) {
            applyUnary(step.unary, data, data, count);
            continue;
        }
        const Bound& operand = operands_[step.operandIndex];
        if (step.kind == TailStep::Kind::affine) {
            const float* shift = operands_[step.operandIndex + 1].data;
            eachAxisRun(operand.inner, operand.size, begin, count, [&](std::size_t at, std::size_t index, std::size_t length, std::size_t stepping) {
                if (stepping == 0) {
                    scaleAndShift(data + at, data + at, operand.data[index], shift[index], length);
                    return;
                }
                // Scale and shift both change with each element here, so the shared arithmetic is
                // called for one at a time.
                for (std::size_t i = 0; i < length; ++i) scaleAndShift(data + at + i, data + at + i, operand.data[index + i], shift[index + i], 1);
            });
            continue;
        }
        switch (step.operand) {
            case TailStep::Operand::scalar: binaryRun(step.binary, step.reversed, data, operand.data, 0, count); break;
            // A full operand is laid out like the whole output, so it is read from begin on, while
            // data already points at the piece.
            case TailStep::Operand::full: binaryRun(step.binary, step.reversed, data, operand.data + begin, 1, count); break;
            case TailStep::Operand::axis:
                eachAxisRun(operand.inner, operand.size, begin, count, [&](std::size_t at, std::size_t index, std::size_t length, std::size_t stepping) {
                    binaryRun(step.binary, step.reversed, data + at, operand.data + index, stepping, length);
                });
                break;
        }
    }
}

void TailRun::applyBlock(float* out, std::size_t columns, std::size_t rowBegin, std::size_t rowEnd, std::size_t columnBegin,
                         std::size_t columnEnd) const {
    if (!tail_) return;
    if (columnBegin == 0 && columnEnd == columns) {
        // Whole rows lie end to end, so one call covers them: rows 2 to 5 (exclusive) of 10
        // columns are 30 elements from 20 on. Here out is the start of the matrix, not of the
        // block.
        apply(out + rowBegin * columns, rowBegin * columns, (rowEnd - rowBegin) * columns);
        return;
    }
    // A narrower block has gaps between its rows, so each row goes alone with its own offset.
    for (std::size_t row = rowBegin; row < rowEnd; ++row) {
        const std::size_t at = row * columns + columnBegin;
        apply(out + at, at, columnEnd - columnBegin);
    }
}

const OpDefinition& withTail(const OpDefinition& base, bool readsTensors) {
    static std::mutex lock;
    // Definitions are held by pointer and never erased, so the references handed out stay good as
    // the map grows. The key is the base's address, so the base must stay in place as long.
    static std::map<std::pair<const OpDefinition*, bool>, std::unique_ptr<OpDefinition>> made;
    std::lock_guard guard(lock);
    auto& slot = made[{&base, readsTensors}];
    if (!slot) {
        slot = std::make_unique<OpDefinition>(base);
        slot->parameters.push_back({.name = "tail", .form = ParamSpec::Form::tuple, .required = false});
        // Its output written over an input the tail reads would lose that input's elements.
        slot->inPlace = base.inPlace && !readsTensors;
        // withoutTail follows this link back; an op without one is returned as it is.
        slot->base = &base;
    }
    return *slot;
}

const OpDefinition& withoutTail(const OpDefinition& op) { return op.base ? *op.base : op; }

}  // namespace platform::mil
