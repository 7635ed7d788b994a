// The random ops: random_normal, random_uniform, random_bernoulli and random_categorical.
// Their draws cannot match the platform a bundle was made for, so the graph refuses them
// unless the model's configuration gives a seed; each node then draws from its own
// generator, seeded from that seed, the op's own seed and the node's place, so that every
// prediction of a model draws the same numbers.

#include <cmath>
#include <random>

#include "platform/ml/mil/kernel-support.hpp"
#include "platform/ml/mil/mil-graph.hpp"

namespace platform::mil {
namespace {

using namespace kernels;

// Shared by the normal, uniform and Bernoulli draws. The output's shape comes from the shape input
// and its element type from one of the op's numeric parameters.
std::vector<ValueType> inferDraw(InferContext& context) {
    requireIndices(context, "shape");
    MilDataType type = MilDataType::fp32;
    // Each of the three ops declares exactly one of these names, and a negative index means the op
    // lacks it, so one loop finds the deciding parameter for all of them.
    for (const char* parameter : {"mean", "low", "prob"}) {
        if (context.op().parameterIndex(parameter) >= 0) type = context.type(parameter).dataType;
    }
    // draw writes through f32, so a type stored any other way is turned away here.
    if (storageOf(type) != Storage::f32) throw OpError(fmt::format("draws of {}", milTypeName(type)));
    return {ValueType::tensor(type, shapeParameter(context, "shape"))};
}

// Builds a fresh generator on each call, so a node that runs again starts from the same state. The
// 64-bit seed is split into two halves because seed_seq keeps only 32 bits of each value it is
// given.
std::mt19937_64 generatorOf(const RunContext& context) {
    std::seed_seq seeds{static_cast<std::uint32_t>(context.node().seed), static_cast<std::uint32_t>(context.node().seed >> 32)};
    return std::mt19937_64(seeds);
}

// Fills the output in order on one thread. Each draw advances the generator, so splitting the loop
// over threads would make the numbers depend on the split. Bernoulli draws are bools and become 1
// or 0.
template <class Distribution>
void draw(RunContext& context, Distribution distribution) {
    auto generator = generatorOf(context);
    Tensor& out = context.output(0);
    for (std::size_t k = 0; k < out.count(); ++k) out.f32()[k] = static_cast<float>(distribution(generator));
}

void runNormal(RunContext& context) {
    const double deviation = context.constantNumber("stddev");
    // Written as a negated comparison so that NaN fails along with negative values.
    if (!(deviation >= 0)) context.fail(fmt::format("stddev is {}", deviation));
    draw(context, std::normal_distribution<double>(context.constantNumber("mean"), deviation));
}

void runUniform(RunContext& context) {
    const double low = context.constantNumber("low"), high = context.constantNumber("high");
    // Equal bounds are refused as well as reversed ones, and a NaN on either side fails the
    // comparison too.
    if (!(low < high)) context.fail(fmt::format("low {} is not below high {}", low, high));
    draw(context, std::uniform_real_distribution<double>(low, high));
}

void runBernoulli(RunContext& context) {
    const double probability = context.constantNumber("prob");
    // The closed range allows 0 and 1, which make every draw false or true; NaN satisfies neither
    // comparison and fails.
    if (!(probability >= 0 && probability <= 1)) context.fail(fmt::format("prob is {}", probability));
    draw(context, std::bernoulli_distribution(probability));
}

// ---- random_categorical: size draws per row of x [..., K], as class indices

std::vector<ValueType> inferCategorical(InferContext& context) {
    requireFloating(context, "x");
    const std::string mode = context.constantText("mode");
    if (mode != "logits" && mode != "probs") throw OpError(fmt::format("the mode {} is neither logits nor probs", mode));
    Dims out = context.dims("x");
    if (out.rank == 0) throw OpError("x is a scalar");
    const std::int64_t size = context.constantInteger("size");
    if (size < 1) throw OpError(fmt::format("size is {}", size));
    // The class axis gives way to the draws: x of [2, 5] with size 3 gives [2, 3]. The indices
    // keep x's floating type.
    out[out.rank - 1] = size;
    return {ValueType::tensor(context.type("x").dataType, out)};
}

void runCategorical(RunContext& context) {
    const Tensor& x = context.input("x");
    Tensor& out = context.output(0);
    const bool logits = context.constantText("mode") == "logits";
    const auto classes = static_cast<std::size_t>(x.dims[x.dims.rank - 1]), size = static_cast<std::size_t>(out.dims[out.dims.rank - 1]);
    // One generator serves all rows, so the draws of a row depend on how many were made before it
    // and the rows must stay in order.
    auto generator = generatorOf(context);
    std::vector<double> weights(classes);
    // With no classes there is nothing to draw; testing that first also avoids dividing by zero
    // and taking the maximum of an empty range.
    for (std::size_t row = 0; classes && row < x.count() / classes; ++row) {
        const float* in = x.f32() + row * classes;
        // Subtracting the largest logit keeps exp from overflowing and leaves the ratios
        // unchanged. Logits 1000 and 999 become weights 1 and about 0.37, where exp(1000) would be
        // infinite.
        const double top = logits ? *std::max_element(in, in + classes) : 0;
        // In probs mode a negative or NaN entry counts as 0.
        for (std::size_t c = 0; c < classes; ++c) weights[c] = logits ? std::exp(in[c] - top) : std::max(0.0f, in[c]);
        // The distribution divides by the sum of the weights itself, so neither mode has to
        // normalise them.
        std::discrete_distribution<std::size_t> distribution(weights.begin(), weights.end());
        for (std::size_t k = 0; k < size; ++k) out.f32()[row * size + k] = static_cast<float>(distribution(generator));
    }
}

}  // namespace

// The seed is declared for all four ops, yet no kernel here reads it as a parameter: they take the
// seed held by the node. The hexadecimal defaults are mean 0 and stddev 1, low 0 and high 1, and
// prob 0.5.
void registerRandomOps(OpRegistry& registry) {
    const ParamSpec seed = optionalConstant("seed", "int32(-1)");
    registry.add({.name = "random_normal",
                  .parameters = {value("shape"), optionalConstant("mean", "fp32(0x0p+0)"), optionalConstant("stddev", "fp32(0x1p+0)"), seed},
                  .infer = inferDraw,
                  .run = runNormal,
                  .hasEffects = true});
    registry.add({.name = "random_uniform",
                  .parameters = {value("shape"), optionalConstant("low", "fp32(0x0p+0)"), optionalConstant("high", "fp32(0x1p+0)"), seed},
                  .infer = inferDraw,
                  .run = runUniform,
                  .hasEffects = true});
    registry.add({.name = "random_bernoulli",
                  .parameters = {value("shape"), optionalConstant("prob", "fp32(0x1p-1)"), seed},
                  .infer = inferDraw,
                  .run = runBernoulli,
                  .hasEffects = true});
    registry.add({.name = "random_categorical",
                  .parameters = {value("x"), optionalConstant("mode", "string(\"logits\")"), optionalConstant("size", "int32(1)"), seed},
                  .infer = inferCategorical,
                  .run = runCategorical,
                  .hasEffects = true});
}

}  // namespace platform::mil
