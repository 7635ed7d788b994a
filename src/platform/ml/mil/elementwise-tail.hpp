#pragma once
// Elementwise work an op applies to each block of its output as it finishes it (a bias, an
// activation, a residual add, a scale): the fusion pass folds a chain of such ops into the
// node before them, so that the chain costs one pass over memory instead of one per op.
// The unary functions are the very ones their own ops' kernels compute with, so that a
// fused chain gives what the ops give one by one.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ml/mil/mil-tensor.hpp"
#include "platform/ml/mil/unary-function.hpp"

namespace platform::mil {

class RunContext;
struct OpDefinition;

// out[i] = f(in[i]) for i < n; in and out may be the same. With the widest build this
// processor runs (the transcendental functions are most of the work).
void applyUnary(const UnaryStep& step, const float* in, float* out, std::size_t n);

// The builds, for tests that compare them.
enum class UnaryBuild { baseline, avx2, avx512 };
bool unaryBuildRuns(UnaryBuild build);
void applyUnaryWith(UnaryBuild build, const UnaryStep& step, const float* in, float* out, std::size_t n);

enum class BinaryFunction : std::uint8_t { add, sub, mul, div, maximum, minimum };

// batch_norm's constants folded into one scale and shift per channel, as its kernel and a
// tail standing for it both compute them.
void batchNormScaleShift(std::size_t channels, const float* mean, const float* variance, const float* gamma, const float* beta, float epsilon,
                         float* scale, float* shift);
// out[i] = in[i] * scale + shift for i < n: batch_norm's arithmetic, shared by its kernel and
// a tail standing for it so that the two round alike.
void scaleAndShift(const float* in, float* out, float scale, float shift, std::size_t n);

struct TailStep {
    // affine: the value times one operand plus the next, both along the axis (a batch_norm).
    enum class Kind : std::uint8_t { unary, binary, affine };
    // How a binary step's other operand meets the output: one value, one value per
    // element, or one value per index along one axis.
    enum class Operand : std::uint8_t { scalar, full, axis };
    Kind kind = Kind::unary;
    UnaryStep unary{};
    BinaryFunction binary = BinaryFunction::add;
    Operand operand = Operand::scalar;
    bool reversed = false;    // the running value is the op's y, the operand its x
    int axis = 0;             // an axis operand's axis of the output
    std::size_t operandIndex = 0;  // among the node's tail operands
    std::string op{};              // the op it stands for, as programs name it
};

struct ElementwiseTail {
    std::vector<TailStep> steps;
};

// A node's tail bound to one run: its operands' data and the output's shape. Empty when
// the node has none.
class TailRun {
public:
    TailRun(const RunContext& context, const Tensor& out);

    explicit operator bool() const { return tail_ != nullptr; }
    // Applies the tail in place to the output's elements [begin, begin + count), which
    // data points at.
    void apply(float* data, std::size_t begin, std::size_t count) const;
    // The same for a block of rows of a row-major matrix view of the output: rows
    // [rowBegin, rowEnd) and columns [columnBegin, columnEnd) of rows of width columns.
    void applyBlock(float* out, std::size_t columns, std::size_t rowBegin, std::size_t rowEnd, std::size_t columnBegin, std::size_t columnEnd) const;

private:
    struct Bound {
        const float* data = nullptr;
        std::size_t inner = 1, size = 1;  // an axis operand's: elements after its axis, and along it
    };
    const ElementwiseTail* tail_ = nullptr;
    std::vector<Bound> operands_;
};

// The op as a node with a tail runs it: its parameters and a tuple "tail" of the tail's
// operands. One that reads tensors besides its input never writes over an input.
const OpDefinition& withTail(const OpDefinition& base, bool readsTensors);
// The op a node with a tail was made from.
const OpDefinition& withoutTail(const OpDefinition& op);

}  // namespace platform::mil
