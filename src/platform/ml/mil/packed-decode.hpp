#pragma once
// The inner loops of decoding compressed weights, with the widest build this processor
// runs: table entries picked by indices packed a few bits each, and 8-bit integers scaled
// back to floats. Each build gives the same bits.

#include <cstddef>
#include <cstdint>

namespace platform::mil {

// out[k] = table[i] for i the index at element first + k of a stream of bits-bit indices
// (1 to 8) packed least significant bit first into byteCount bytes; the table holds 2^bits
// entries of 32 bits.
void gatherPacked(const std::uint8_t* bytes, std::size_t byteCount, int bits, std::size_t first, std::size_t count, const std::uint32_t* table,
                  std::uint32_t* out);

// out[k] = scale * (float(v[k]) - zero) over count bytes v, int8 when isSigned, else uint8.
void scaleBytes(const std::uint8_t* bytes, bool isSigned, std::size_t count, float scale, float zero, float* out);
// The same with a scale and a zero per element: out[k] = scale[k] * (float(v[k]) - zero[k]).
void scaleBytesEach(const std::uint8_t* bytes, bool isSigned, std::size_t count, const float* scale, const float* zero, float* out);

// The builds, for tests that compare them.
enum class DecodeBuild { baseline, avx2 };
bool decodeBuildRuns(DecodeBuild build);
void gatherPackedWith(DecodeBuild build, const std::uint8_t* bytes, std::size_t byteCount, int bits, std::size_t first, std::size_t count,
                      const std::uint32_t* table, std::uint32_t* out);
void scaleBytesWith(DecodeBuild build, const std::uint8_t* bytes, bool isSigned, std::size_t count, float scale, float zero, float* out);
void scaleBytesEachWith(DecodeBuild build, const std::uint8_t* bytes, bool isSigned, std::size_t count, const float* scale, const float* zero,
                        float* out);

}  // namespace platform::mil
