/*
 * Turns packed indices into 32-bit table entries, and 8-bit integers into scaled floats, by a
 * portable scalar path or an AVX2 one. The public calls ask the processor once which build to use,
 * keep the answer, and go through the matching With function, which also accepts a build named by
 * the caller. The AVX2 paths work on eight elements at a time and hand whatever does not fill a
 * vector to the same scalar loops the baseline uses, so both paths must agree bit for bit on every
 * element.
 */
#include "platform/ml/mil/packed-decode.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::mil {
namespace {

// The index at element i: its bits lie within the byte it starts in and the next.
std::uint32_t indexAt(const std::uint8_t* bytes, std::size_t byteCount, int bits, std::size_t i) {
    // An index of at most 8 bits, starting at most 7 bits into a byte, spans 15 bits at most, so
    // two bytes are enough. With 3-bit indices, element 5 starts at bit 15: byte 1, shift 7, so
    // its lowest bit is the top of byte 1 and the other two come from byte 2.
    const std::size_t bit = i * static_cast<std::size_t>(bits), first = bit >> 3;
    std::uint32_t window = bytes[first];
    // The last byte has no successor to read. In a stream long enough for element i, an index that
    // starts there also ends there, so nothing is lost.
    if (first + 1 < byteCount) window |= static_cast<std::uint32_t>(bytes[first + 1]) << 8;
    return (window >> (bit & 7)) & ((1u << bits) - 1);
}

// Entries copied as bytes: the table and the output may be floats as well as integers.
void put(std::uint32_t* out, const std::uint32_t* table, std::uint32_t index) { std::memcpy(out, table + index, 4); }

// Widths of 8 and 4 bits have loops of their own. The other widths, and a last 4-bit element left
// without a partner, go through indexAt in the closing loop, which carries on from the same k.
void gatherPackedBaseline(const std::uint8_t* bytes, std::size_t byteCount, int bits, std::size_t first, std::size_t count, const std::uint32_t* table,
                          std::uint32_t* out) {
    std::size_t k = 0;
    if (bits == 8) {
        for (; k < count; ++k) put(out + k, table, bytes[first + k]);
        return;
    }
    if (bits == 4) {
        // A byte at a time where the run starts on one.
        if (count > 0 && (first & 1)) {
            // An odd element is the high half of its byte. Taking it alone makes first + k even,
            // which the paired loop relies on.
            put(out, table, bytes[first >> 1] >> 4);
            k = 1;
        }
        for (; k + 2 <= count; k += 2) {
            const std::uint8_t byte = bytes[(first + k) >> 1];
            // The low half is the earlier element: byte 0xA3 gives entry 3, then entry 10.
            put(out + k, table, byte & 15u);
            put(out + k + 1, table, byte >> 4);
        }
    }
    for (; k < count; ++k) put(out + k, table, indexAt(bytes, byteCount, bits, first + k));
}

// Byte 0xFF becomes -1 when signed and 255 when not; either way the conversion to float is exact.
template <bool isSigned>
float byteValue(std::uint8_t byte) {
    return isSigned ? static_cast<float>(static_cast<std::int8_t>(byte)) : static_cast<float>(byte);
}

// begin indexes both bytes and out, so a vector loop that stopped at k passes its original
// pointers and k, not advanced pointers.
template <bool isSigned>
void scaleBytesTail(const std::uint8_t* bytes, std::size_t begin, std::size_t count, float scale, float zero, float* out) {
    for (std::size_t k = begin; k < count; ++k) out[k] = scale * (byteValue<isSigned>(bytes[k]) - zero);
}

template <bool isSigned>
void scaleBytesEachTail(const std::uint8_t* bytes, std::size_t begin, std::size_t count, const float* scale, const float* zero, float* out) {
    for (std::size_t k = begin; k < count; ++k) out[k] = scale[k] * (byteValue<isSigned>(bytes[k]) - zero[k]);
}

void scaleBytesBaseline(const std::uint8_t* bytes, bool isSigned, std::size_t count, float scale, float zero, float* out) {
    isSigned ? scaleBytesTail<true>(bytes, 0, count, scale, zero, out) : scaleBytesTail<false>(bytes, 0, count, scale, zero, out);
}

void scaleBytesEachBaseline(const std::uint8_t* bytes, bool isSigned, std::size_t count, const float* scale, const float* zero, float* out) {
    isSigned ? scaleBytesEachTail<true>(bytes, 0, count, scale, zero, out) : scaleBytesEachTail<false>(bytes, 0, count, scale, zero, out);
}

#if defined(__x86_64__)

// How a vector of eight indices picks its entries: one permute of a table of up to 8, two
// and a blend for 16, a gather for more.
enum class Lookup { permute, permutePair, gather };

// Eight elements starting on a multiple of 8 take exactly bits bytes: each 32-bit lane
// takes the two bytes its index starts in, then shifts them down.
template <Lookup lookup>
__attribute__((target("avx2"))) std::size_t gatherBodyAvx2(const std::uint8_t* bytes, std::size_t byteCount, int bits, std::size_t start, std::size_t count,
                                                            const std::uint32_t* table, std::uint32_t* out) {
    // Shuffle control and shift for each lane, the same for every group of eight. With 5-bit
    // indices, lane 3 starts at bit 15, so it takes bytes 1 and 2 and shifts by 7.
    alignas(32) std::uint8_t order[32];
    alignas(32) std::uint32_t shift[8];
    for (int lane = 0; lane < 8; ++lane) {
        const int bit = lane * bits, low = bit >> 3;
        std::uint8_t* at = order + 4 * lane;
        at[0] = static_cast<std::uint8_t>(low);
        // A control byte of 0x80 makes the shuffle write zero. Only lane 7 at 8 bits has no
        // following byte in the word, and its index is whole in byte 7.
        at[1] = low + 1 < 8 ? static_cast<std::uint8_t>(low + 1) : 0x80;
        at[2] = at[3] = 0x80;
        shift[lane] = static_cast<std::uint32_t>(bit & 7);
    }
    const __m256i shuffle = _mm256_load_si256(reinterpret_cast<const __m256i*>(order));
    const __m256i shifts = _mm256_load_si256(reinterpret_cast<const __m256i*>(shift));
    const __m256i mask = _mm256_set1_epi32((1 << bits) - 1);
    alignas(32) std::uint32_t padded[16] = {};
    // Loading a small table straight into vectors would read past its 2^bits entries. At most 16
    // entries are copied, which fills padded exactly, and masked indices never reach the zeros
    // after a shorter table.
    if constexpr (lookup != Lookup::gather) std::memcpy(padded, table, sizeof(std::uint32_t) << bits);
    const __m256i low = _mm256_load_si256(reinterpret_cast<const __m256i*>(padded));
    const __m256i high = _mm256_load_si256(reinterpret_cast<const __m256i*>(padded + 8));
    std::size_t k = 0;
    // Each step uses only bits bytes but loads 8, so the loop stops while a full load still fits.
    // With 3-bit indices in 12 bytes it runs at bytes 0 and 3, stops at 6, and returns 16; the
    // caller decodes the rest.
    for (std::size_t byte = start / 8 * static_cast<std::size_t>(bits); k + 8 <= count && byte + 8 <= byteCount; k += 8, byte += static_cast<std::size_t>(bits)) {
        std::uint64_t word;
        std::memcpy(&word, bytes + byte, 8);
        // The byte shuffle works within each 128-bit half, so the word is repeated to put all its
        // bytes within reach of every lane. The mask then drops the neighbouring index's bits left
        // above the wanted ones.
        const __m256i index = _mm256_and_si256(_mm256_srlv_epi32(_mm256_shuffle_epi8(_mm256_set1_epi64x(static_cast<long long>(word)), shuffle), shifts), mask);
        __m256i entries;
        if constexpr (lookup == Lookup::permute) {
            // The permute reads only the low 3 bits of each lane. In the pair below, index 11
            // therefore fetches entry 3 of both halves, and its set bit 3 keeps the upper one,
            // table[11].
            entries = _mm256_permutevar8x32_epi32(low, index);
        } else if constexpr (lookup == Lookup::permutePair) {
            // Bit 3 of the index, moved to the sign, picks the upper half of the table.
            entries = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(_mm256_permutevar8x32_epi32(low, index)),
                                                           _mm256_castsi256_ps(_mm256_permutevar8x32_epi32(high, index)),
                                                           _mm256_castsi256_ps(_mm256_slli_epi32(index, 28))));
        } else {
            entries = _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 4);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), entries);
    }
    return k;
}

__attribute__((target("avx2"))) void gatherPackedAvx2(const std::uint8_t* bytes, std::size_t byteCount, int bits, std::size_t first, std::size_t count,
                                                      const std::uint32_t* table, std::uint32_t* out) {
    // Up to the first element on a multiple of 8, the vector body, then what is left.
    const std::size_t head = std::min(count, (8 - (first & 7)) & 7);
    // The body needs a start on a multiple of 8, where a group begins on a byte boundary. A first
    // of 13 gives a head of 3, up to element 16; a short run is capped at count.
    gatherPackedBaseline(bytes, byteCount, bits, first, head, table, out);
    std::size_t done = head;
    if (count - head >= 8) {
        // Up to 3 bits the table fits one vector and at 4 bits two, which avoids reading memory
        // for each entry.
        const auto body = bits <= 3 ? gatherBodyAvx2<Lookup::permute> : bits == 4 ? gatherBodyAvx2<Lookup::permutePair> : gatherBodyAvx2<Lookup::gather>;
        done += body(bytes, byteCount, bits, first + head, count - head, table, out + head);
    }
    // Picks up at first + done, which covers both a partial last group and groups the body left
    // because its 8-byte load would not fit.
    gatherPackedBaseline(bytes, byteCount, bits, first + done, count - done, table, out + done);
}

template <bool isSigned>
__attribute__((target("avx2"))) __m256 byteValuesAvx2(const std::uint8_t* bytes) {
    // Reads exactly 8 bytes, so a caller's check that 8 elements remain also keeps the load in
    // bounds.
    const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes));
    return _mm256_cvtepi32_ps(isSigned ? _mm256_cvtepi8_epi32(eight) : _mm256_cvtepu8_epi32(eight));
}

template <bool isSigned>
__attribute__((target("avx2"))) void scaleBytesAvx2(const std::uint8_t* bytes, std::size_t count, float scale, float zero, float* out) {
    const __m256 s = _mm256_set1_ps(scale), z = _mm256_set1_ps(zero);
    std::size_t k = 0;
    // Subtracts, then multiplies, in the scalar loop's order, so that each step rounds alike.
    // Multiplying out to scale * value - scale * zero could change the last bits.
    for (; k + 8 <= count; k += 8) _mm256_storeu_ps(out + k, _mm256_mul_ps(s, _mm256_sub_ps(byteValuesAvx2<isSigned>(bytes + k), z)));
    scaleBytesTail<isSigned>(bytes, k, count, scale, zero, out);
}

template <bool isSigned>
__attribute__((target("avx2"))) void scaleBytesEachAvx2(const std::uint8_t* bytes, std::size_t count, const float* scale, const float* zero, float* out) {
    std::size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        const __m256 value = _mm256_sub_ps(byteValuesAvx2<isSigned>(bytes + k), _mm256_loadu_ps(zero + k));
        _mm256_storeu_ps(out + k, _mm256_mul_ps(_mm256_loadu_ps(scale + k), value));
    }
    scaleBytesEachTail<isSigned>(bytes, k, count, scale, zero, out);
}

#endif

bool hasAvx2() {
#if defined(__x86_64__)
    static const bool supported = [] {
        // Must come before the query in case this runs before the program's constructors have set
        // up the processor data.
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    }();
    return supported;
#else
    return false;
#endif
}

DecodeBuild widest() { return hasAvx2() ? DecodeBuild::avx2 : DecodeBuild::baseline; }

}  // namespace

// Baseline runs everywhere. A caller naming the avx2 build on x86-64 should ask here first, since
// the With functions do not check the processor themselves.
bool decodeBuildRuns(DecodeBuild build) { return build == DecodeBuild::baseline || hasAvx2(); }

void gatherPackedWith(DecodeBuild build, const std::uint8_t* bytes, std::size_t byteCount, int bits, std::size_t first, std::size_t count,
                      const std::uint32_t* table, std::uint32_t* out) {
#if defined(__x86_64__)
    // On other architectures this branch is not compiled, and either build value takes the
    // baseline.
    if (build == DecodeBuild::avx2) return gatherPackedAvx2(bytes, byteCount, bits, first, count, table, out);
#endif
    gatherPackedBaseline(bytes, byteCount, bits, first, count, table, out);
}

void scaleBytesWith(DecodeBuild build, const std::uint8_t* bytes, bool isSigned, std::size_t count, float scale, float zero, float* out) {
#if defined(__x86_64__)
    if (build == DecodeBuild::avx2) return isSigned ? scaleBytesAvx2<true>(bytes, count, scale, zero, out) : scaleBytesAvx2<false>(bytes, count, scale, zero, out);
#endif
    scaleBytesBaseline(bytes, isSigned, count, scale, zero, out);
}

void scaleBytesEachWith(DecodeBuild build, const std::uint8_t* bytes, bool isSigned, std::size_t count, const float* scale, const float* zero,
                        float* out) {
#if defined(__x86_64__)
    if (build == DecodeBuild::avx2) {
        return isSigned ? scaleBytesEachAvx2<true>(bytes, count, scale, zero, out) : scaleBytesEachAvx2<false>(bytes, count, scale, zero, out);
    }
#endif
    scaleBytesEachBaseline(bytes, isSigned, count, scale, zero, out);
}

void gatherPacked(const std::uint8_t* bytes, std::size_t byteCount, int bits, std::size_t first, std::size_t count, const std::uint32_t* table,
                  std::uint32_t* out) {
    // Chosen on the first call and kept, so later calls skip the detection; initialising a local
    // static is thread-safe.
    static const DecodeBuild build = widest();
    gatherPackedWith(build, bytes, byteCount, bits, first, count, table, out);
}

void scaleBytes(const std::uint8_t* bytes, bool isSigned, std::size_t count, float scale, float zero, float* out) {
    static const DecodeBuild build = widest();
    scaleBytesWith(build, bytes, isSigned, count, scale, zero, out);
}

void scaleBytesEach(const std::uint8_t* bytes, bool isSigned, std::size_t count, const float* scale, const float* zero, float* out) {
    static const DecodeBuild build = widest();
    scaleBytesEachWith(build, bytes, isSigned, count, scale, zero, out);
}

}  // namespace platform::mil
