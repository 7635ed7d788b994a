// The body of softmaxRow on Eigen's packets, compiled once per instruction set
// (softmax-row.cpp for the baseline, softmax-row-avx2.cpp and softmax-row-avx512.cpp for
// wider vector units), each with Eigen in a namespace of its own as the product's builds are. Every element and sum goes through the
// same packet code wherever the row lies (the last packet padded), so that a row gives the
// same bits in the softmax op and in attention, whatever its buffer's alignment.

#define EIGEN_DONT_PARALLELIZE
#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace platform::mil::detail {
namespace {

// exp(x) for the x a softmax takes, x <= 0, -inf or NaN: exp(r) · 2^m with m = x·log2(e)
// rounded, r = x - m·ln 2 and Cephes' polynomial (within 2 ulp). It skips the clamps and
// the wide-range ldexp a general exp needs: m is rounded by adding 1.5·2^23, whose low bits
// then hold m + 127, shifted into 2^m's exponent; below -87.3 (2^m would not be a normal
// float) it gives 0, so a masked -inf weighs nothing, and NaN stays NaN. Inlined by force:
// at -O2 GCC called it, and the call cost what the shorter exp saves.
template <class Packet>
EIGEN_ALWAYS_INLINE Packet expNotAbove0(const Packet& x) {
    namespace internal = Eigen::internal;
    using Integers = typename internal::unpacket_traits<Packet>::integer_packet;
    const auto k = [](float v) { return internal::pset1<Packet>(v); };
    const Packet shifter = k(12582912.0f + 127.0f);
    const Packet t = internal::pmadd(x, k(1.44269504088896341f), shifter);
    const Packet m = internal::psub(t, shifter);
    Packet r = internal::pmadd(m, k(-0.693359375f), x);
    r = internal::pmadd(m, k(2.12194440e-4f), r);
    const Packet r2 = internal::pmul(r, r), r3 = internal::pmul(r2, r);
    Packet y = internal::pmadd(k(1.9875691500e-4f), r, k(1.3981999507e-3f));
    Packet y1 = internal::pmadd(k(4.1665795894e-2f), r, k(1.6666665459e-1f));
    y = internal::pmadd(y, r, k(8.3334519073e-3f));
    y1 = internal::pmadd(y1, r, k(5.0000001201e-1f));
    y = internal::pmadd(y, r3, y1);
    y = internal::pmadd(y, r2, internal::padd(r, k(1.0f)));
    const Packet power = internal::preinterpret<Packet>(internal::plogical_shift_left<23>(internal::preinterpret<Integers>(t)));
    return internal::pandnot(internal::pmul(y, power), internal::pcmp_lt(x, k(-87.3f)));
}

}  // namespace

void SOFTMAX_KERNEL(const float* in, float* out, std::size_t n) {
    namespace internal = Eigen::internal;
    using Packet = internal::packet_traits<float>::type;
    constexpr std::size_t width = internal::packet_traits<float>::size;
    const std::size_t whole = n / width * width;
    alignas(64) float padded[width];
    const auto last = [&](float fill) {
        for (std::size_t k = 0; k < width; ++k) padded[k] = whole + k < n ? in[whole + k] : fill;
        return internal::pload<Packet>(padded);
    };
    Packet top = internal::pset1<Packet>(-__builtin_inff());
    for (std::size_t i = 0; i < whole; i += width) top = internal::pmax(top, internal::ploadu<Packet>(in + i));
    if (whole < n) top = internal::pmax(top, last(-__builtin_inff()));
    const Packet shift = internal::pset1<Packet>(internal::predux_max(top));
    const auto exp = [&](const Packet& x) { return expNotAbove0(internal::psub(x, shift)); };
    Packet total = internal::pset1<Packet>(0.0f);
    for (std::size_t i = 0; i < whole; i += width) {
        const Packet e = exp(internal::ploadu<Packet>(in + i));
        internal::pstoreu(out + i, e);
        total = internal::padd(total, e);
    }
    Packet tail = internal::pset1<Packet>(0.0f);
    if (whole < n) {
        internal::pstore(padded, exp(last(-__builtin_inff())));
        for (std::size_t k = whole; k < n; ++k) out[k] = padded[k - whole];
        for (std::size_t k = n - whole; k < width; ++k) padded[k] = 0.0f;
        tail = internal::pload<Packet>(padded);
    }
    const Packet scale = internal::pset1<Packet>(1.0f / internal::predux(internal::padd(total, tail)));
    for (std::size_t i = 0; i < whole; i += width) internal::pstoreu(out + i, internal::pmul(internal::ploadu<Packet>(out + i), scale));
    for (std::size_t k = whole; k < n; ++k) out[k] *= internal::pfirst(scale);
}

// scale times each score, then -inf where allowed is 0 or the mask added: a product and a
// sum rounded once each, as the separate ops round them, wherever the row lies.
void SCORES_KERNEL(float* row, std::size_t n, float scale, const std::uint8_t* allowed, const float* added) {
    namespace internal = Eigen::internal;
    using Packet = internal::packet_traits<float>::type;
    constexpr std::size_t width = internal::packet_traits<float>::size;
    const std::size_t whole = n / width * width;
    const Packet factor = internal::pset1<Packet>(scale);
    for (std::size_t i = 0; i < whole; i += width) {
        Packet p = internal::pmul(internal::ploadu<Packet>(row + i), factor);
        if (added) p = internal::padd(p, internal::ploadu<Packet>(added + i));
        internal::pstoreu(row + i, p);
    }
    for (std::size_t k = whole; k < n; ++k) {
        row[k] *= scale;
        if (added) row[k] += added[k];
    }
    if (!allowed) return;
    std::size_t j = 0;
#ifdef __AVX2__
    const __m256 masked = _mm256_set1_ps(-__builtin_inff());
    for (; j + 8 <= n; j += 8) {
        const __m256i flags = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(allowed + j)));
        const __m256 off = _mm256_castsi256_ps(_mm256_cmpeq_epi32(flags, _mm256_setzero_si256()));
        _mm256_storeu_ps(row + j, _mm256_blendv_ps(_mm256_loadu_ps(row + j), masked, off));
    }
#endif
    for (; j < n; ++j) {
        if (!allowed[j]) row[j] = -__builtin_inff();
    }
}

}  // namespace platform::mil::detail
