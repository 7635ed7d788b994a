// The body of softmaxRow on Eigen, compiled once per instruction set (softmax-row.cpp for
// the baseline, softmax-row-avx2.cpp for AVX2), each with Eigen in a namespace of its own
// as the product's builds are.

#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>

#include <cstddef>

namespace platform::mil::detail {

void SOFTMAX_KERNEL(const float* in, float* out, std::size_t n) {
    const Eigen::Map<const Eigen::ArrayXf> x(in, static_cast<Eigen::Index>(n));
    Eigen::Map<Eigen::ArrayXf> y(out, static_cast<Eigen::Index>(n));
    y = (x - x.maxCoeff()).exp();
    y *= 1.0f / y.sum();
}

}  // namespace platform::mil::detail
