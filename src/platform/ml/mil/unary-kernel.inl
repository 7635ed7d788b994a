// The body of applyUnary on Eigen, compiled once per instruction set (elementwise-tail.cpp
// for the baseline, unary-kernel-avx2.cpp for AVX2), each with Eigen in a namespace of its
// own as the product's builds are. It calls nothing inline from the standard library, so
// that no function built for AVX2 here can stand in for the baseline's at link time.

#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>

#include <cstddef>

#include "platform/ml/mil/unary-function.hpp"

namespace platform::mil::detail {

void UNARY_KERNEL(const UnaryStep& step, const float* in, float* out, std::size_t n) {
    const Eigen::Map<const Eigen::ArrayXf> a(in, static_cast<Eigen::Index>(n));
    Eigen::Map<Eigen::ArrayXf> b(out, static_cast<Eigen::Index>(n));
    switch (step.function) {
        case UnaryFunction::relu: b = a.max(0.0f); break;
        case UnaryFunction::relu6: b = a.max(0.0f).min(6.0f); break;
        case UnaryFunction::sigmoid: b = a.logistic(); break;
        case UnaryFunction::tanh: b = a.tanh(); break;
        case UnaryFunction::silu: b = a * a.logistic(); break;
        case UnaryFunction::geluExact:
            for (std::size_t i = 0; i < n; ++i) out[i] = 0.5f * in[i] * (1.0f + __builtin_erff(in[i] * 0.70710678118654752f));
            break;
        case UnaryFunction::geluTanh: b = 0.5f * a * (1.0f + (0.7978845608028654f * (a + 0.044715f * a * a * a)).tanh()); break;
        case UnaryFunction::geluSigmoid: b = a * (1.702f * a).logistic(); break;
        case UnaryFunction::leakyRelu: b = (a >= 0.0f).select(a, step.alpha * a); break;
        case UnaryFunction::clip:
            for (std::size_t i = 0; i < n; ++i) {
                const float low = in[i] < step.alpha ? step.alpha : in[i];
                out[i] = __builtin_isnan(in[i]) ? in[i] : (step.beta < low ? step.beta : low);
            }
            break;
        case UnaryFunction::exp: b = a.exp(); break;
        case UnaryFunction::sqrt: b = a.sqrt(); break;
        case UnaryFunction::rsqrt: b = (a + step.alpha).rsqrt(); break;
        case UnaryFunction::square:
            for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * in[i];
            break;
    }
}

}  // namespace platform::mil::detail
