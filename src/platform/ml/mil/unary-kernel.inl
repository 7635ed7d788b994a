// The body of applyUnary on Eigen, compiled once per instruction set (elementwise-tail.cpp
// for the baseline, unary-kernel-avx2.cpp and unary-kernel-avx512.cpp for wider vector
// units), each with Eigen in a namespace of its own as the product's builds are. It calls
// nothing inline from the standard library, so that no function built for a wider unit here
// can stand in for the baseline's at link time.

#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>

#include <cstddef>

#include "platform/ml/mil/unary-function.hpp"

namespace platform::mil::detail {


namespace {

using Packet = Eigen::internal::packet_traits<float>::type;
constexpr std::size_t packetWidth = Eigen::internal::packet_traits<float>::size;

// f over every packet of in, the last one padded with zeros: each element is computed the
// same way wherever it lies and however its run was cut, so that a fused tail and an op,
// or two predictions whose buffers are aligned differently, give the same bits. (Eigen's
// own loops do the unaligned head and the tail with scalar code, which differs.)
template <class F>
void eachPacket(const float* in, float* out, std::size_t n, F f) {
    namespace internal = Eigen::internal;
    std::size_t i = 0;
    for (; i + packetWidth <= n; i += packetWidth) internal::pstoreu(out + i, f(internal::ploadu<Packet>(in + i)));
    if (i == n) return;
    alignas(64) float padded[packetWidth] = {};
    for (std::size_t k = 0; i + k < n; ++k) padded[k] = in[i + k];
    internal::pstore(padded, f(internal::pload<Packet>(padded)));
    for (std::size_t k = 0; i + k < n; ++k) out[i + k] = padded[k];
}

}  // namespace

void UNARY_KERNEL(const UnaryStep& step, const float* in, float* out, std::size_t n) {
    namespace internal = Eigen::internal;
    const auto constant = [](float value) { return internal::pset1<Packet>(value); };
    const auto logistic = [](const Packet& p) { return internal::scalar_logistic_op<float>().packetOp(p); };
    const auto tanh = [](const Packet& p) { return internal::scalar_tanh_op<float>().packetOp(p); };
    switch (step.function) {
        case UnaryFunction::relu: eachPacket(in, out, n, [&](const Packet& p) { return internal::pmax(p, constant(0)); }); break;
        case UnaryFunction::relu6: eachPacket(in, out, n, [&](const Packet& p) { return internal::pmin(internal::pmax(p, constant(0)), constant(6)); }); break;
        case UnaryFunction::sigmoid: eachPacket(in, out, n, logistic); break;
        case UnaryFunction::tanh: eachPacket(in, out, n, tanh); break;
        case UnaryFunction::silu: eachPacket(in, out, n, [&](const Packet& p) { return internal::pmul(p, logistic(p)); }); break;
        case UnaryFunction::geluExact:
            for (std::size_t i = 0; i < n; ++i) out[i] = 0.5f * in[i] * (1.0f + __builtin_erff(in[i] * 0.70710678118654752f));
            break;
        case UnaryFunction::geluTanh:
            eachPacket(in, out, n, [&](const Packet& a) {
                const Packet cube = internal::pmul(internal::pmul(a, a), a);
                const Packet inner = internal::pmul(constant(0.7978845608028654f), internal::padd(a, internal::pmul(constant(0.044715f), cube)));
                return internal::pmul(internal::pmul(constant(0.5f), a), internal::padd(constant(1.0f), tanh(inner)));
            });
            break;
        case UnaryFunction::geluSigmoid: eachPacket(in, out, n, [&](const Packet& a) { return internal::pmul(a, logistic(internal::pmul(constant(1.702f), a))); }); break;
        case UnaryFunction::leakyRelu:
            eachPacket(in, out, n, [&](const Packet& a) { return internal::pselect(internal::pcmp_le(constant(0), a), a, internal::pmul(constant(step.alpha), a)); });
            break;
        case UnaryFunction::clip:
            for (std::size_t i = 0; i < n; ++i) {
                const float low = in[i] < step.alpha ? step.alpha : in[i];
                out[i] = __builtin_isnan(in[i]) ? in[i] : (step.beta < low ? step.beta : low);
            }
            break;
        case UnaryFunction::exp: eachPacket(in, out, n, [](const Packet& p) { return internal::scalar_exp_op<float>().packetOp(p); }); break;
        case UnaryFunction::sqrt: eachPacket(in, out, n, [](const Packet& p) { return internal::psqrt(p); }); break;
        case UnaryFunction::rsqrt:
            eachPacket(in, out, n, [&](const Packet& p) { return internal::scalar_rsqrt_op<float>().packetOp(internal::padd(p, constant(step.alpha))); });
            break;
        case UnaryFunction::square:
            for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * in[i];
            break;
    }
}

}  // namespace platform::mil::detail
