#pragma once
// The unary functions the elementwise kernels and fused tails apply, as plain data.

#include <cstdint>

namespace platform::mil {

enum class UnaryFunction : std::uint8_t { relu, relu6, sigmoid, tanh, silu, geluExact, geluTanh, geluSigmoid, leakyRelu, clip, exp, sqrt, rsqrt, square };

struct UnaryStep {
    UnaryFunction function = UnaryFunction::relu;
    float alpha = 0;  // leaky_relu's slope, clip's low end, rsqrt's epsilon
    float beta = 0;   // clip's high end
};

}  // namespace platform::mil
