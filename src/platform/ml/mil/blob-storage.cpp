/*
 * Maps weight blob files of version 2, checks the constants' records in them and decodes the
 * values to floats or 32-bit integers. A weight path from a program is first resolved to a file
 * inside the bundle, then open() gives a storage shared by the users of that file, and view()
 * checks one record against what the program declares. The view points straight into the mapping
 * and takes no hold on the storage, so the storage must outlive it. Problems with paths, files and
 * records are thrown as ModelError of the damagedBundle case.
 */
#include "platform/ml/mil/blob-storage.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/files/file-error.hpp"
#include "platform/ml/float16.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/multi-array.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::mil {
namespace {

namespace fs = std::filesystem;

// Serves both as the size of the file header and as the size of a record, which is why view()
// refuses offsets below it.
constexpr std::size_t recordSize = 64;
constexpr std::uint32_t sentinel = 0xDEADBEEF;

// Copies the bytes, so the address need not be aligned. They are taken in the machine's own byte
// order.
std::uint32_t read32(const std::byte* at) {
    std::uint32_t value;
    std::memcpy(&value, at, 4);
    return value;
}

std::uint64_t read64(const std::byte* at) {
    std::uint64_t value;
    std::memcpy(&value, at, 8);
    return value;
}

// Device and inode name the file itself, so two paths or links to one file share a mapping. The
// defaulted comparison makes it usable as a map key.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileIdentity&) const = default;
};

// Holds weak pointers, so a file stays mapped only as long as someone uses it. The lock guards the
// map.
struct Registry {
    std::mutex lock;
    std::map<FileIdentity, std::weak_ptr<const BlobStorage>> open;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Marked as never returning, so callers can go on after a failed check without a return of their
// own.
[[noreturn]] void damaged(const std::string& subject, const std::string& detail) {
    throw ModelError(ModelError::Case::damagedBundle, subject, detail);
}

// a x b, or none when it overflows.
std::optional<std::uint64_t> multiplied(std::uint64_t a, std::uint64_t b) {
    // The builtin returns true when the product does not fit in 64 bits.
    std::uint64_t product;
    if (__builtin_mul_overflow(a, b, &product)) return std::nullopt;
    return product;
}

#if defined(__x86_64__)
// Compiled for AVX2 whatever the build's target, so it may be called only after hasAvx2() has said
// yes. The load takes exactly 8 bytes, which keeps the vector loop inside the source; up to 7
// leftover elements are converted one by one.
__attribute__((target("avx2"))) void int8sToFloats(const std::int8_t* source, float* destination, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + i));
        _mm256_storeu_ps(destination + i, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)));
    }
    for (; i < count; ++i) destination[i] = source[i];
}

__attribute__((target("avx2"))) void uint8sToFloats(const std::uint8_t* source, float* destination, std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(source + i));
        // Widened with zeros, not with the sign: the byte 200 must become 200 and not -56.
        _mm256_storeu_ps(destination + i, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
    }
    for (; i < count; ++i) destination[i] = source[i];
}

bool hasAvx2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

// Reads each element by memcpy because a blob's data may start at any byte offset. The callback
// gets the index and the value.
template <class T, class Convert>
void decodeEach(const std::byte* data, std::size_t count, Convert convert) {
    for (std::size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, data + i * sizeof(T), sizeof(T));
        convert(i, value);
    }
}

// Element i of a packed stream of b-bit elements, least significant bit first.
std::uint32_t packedElement(const std::uint8_t* bytes, std::size_t byteCount, std::size_t i, int bits) {
    // With 3-bit elements, element 2 starts at bit 6: two of its bits come from byte 0 and one
    // from byte 1. Two bytes are enough for the widths used here, as a shift of at most 7 plus 6
    // bits stays within 16.
    const std::size_t bit = i * static_cast<std::size_t>(bits);
    const std::size_t first = bit >> 3;
    std::uint32_t window = bytes[first];
    // The last byte has no follower, so the window is left with zeros above it.
    if (first + 1 < byteCount) window |= static_cast<std::uint32_t>(bytes[first + 1]) << 8;
    return (window >> (bit & 7)) & ((1u << bits) - 1);
}

}  // namespace

// The size is checked before the header is read, as a shorter file has no whole header. The
// messages use the members, since the parameters have been moved from by then.
BlobStorage::BlobStorage(fs::path path, MappedFile file, std::string subject, std::string identity)
    : path_(std::move(path)), file_(std::move(file)), subject_(std::move(subject)), identity_(std::move(identity)) {
    const std::string name = path_.filename().string();
    if (file_.size() < recordSize) damaged(subject_, fmt::format("{} is truncated at byte {}", name, file_.size()));
    count_ = read32(file_.data());
    const std::uint32_t version = read32(file_.data() + 4);
    if (version == 1) damaged(subject_, fmt::format("{} is blob storage version 1 (neural-network weights), not 2", name));
    if (version != 2) damaged(subject_, fmt::format("{} has the blob storage version {}, not 2", name, version));
}

std::shared_ptr<const BlobStorage> BlobStorage::open(const fs::path& file, const std::string& subject) {
    struct stat status {};
    // stat follows links, so the identity taken below is that of the target. Folders and devices
    // are refused along with missing files.
    if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        damaged(subject, fmt::format("the weight file {} is missing", file.filename().string()));
    }
    auto& shared = registry();
    // Held until the new mapping is registered, so two threads opening the same file at once end
    // up with one storage.
    std::lock_guard guard(shared.lock);
    const FileIdentity identity{status.st_dev, status.st_ino};
    if (auto found = shared.open.find(identity); found != shared.open.end()) {
        // A mapping of another size than the file has now is not reused. Its holders keep it, and
        // the entry is replaced by the new one below.
        if (auto storage = found->second.lock(); storage && storage->size() == static_cast<std::size_t>(status.st_size)) return storage;
    }
    std::optional<MappedFile> mapped;
    try {
        mapped.emplace(file);
    } catch (const FileError& error) {
        damaged(subject, fmt::format("the weight file {} cannot be mapped: {}", file.filename().string(), error.what()));
    }
    // The identity text joins device, inode, size and modification time. The nanoseconds are not
    // padded, so it serves for comparing and not for reading as a time.
    auto storage = std::make_shared<const BlobStorage>(
        file, std::move(*mapped), subject,
        fmt::format("{}:{}:{}:{}.{}", status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec, status.st_mtim.tv_nsec));
    // Mappings of files that are gone are dropped as new ones come.
    std::erase_if(shared.open, [](const auto& entry) { return entry.second.expired(); });
    shared.open[identity] = storage;
    return storage;
}

BlobView BlobStorage::view(std::uint64_t recordOffset, MilDataType declared, std::size_t elementCount, std::string_view constant) const {
    const std::string name = path_.filename().string();
    auto fail = [&](const std::string& what) {
        damaged(subject_, fmt::format("the constant {} at offset {} of {}: {}", constant, recordOffset, name, what));
    };
    const std::uint64_t size = file_.size();
    if (recordOffset < recordSize) fail("its record overlaps the file header");
    // The offset is compared with the size first, so the subtraction cannot wrap below zero.
    if (recordOffset > size || size - recordOffset < recordSize) fail("its record lies past the end of the file");
    const std::byte* record = file_.data() + recordOffset;
    if (read32(record) != sentinel) fail(fmt::format("the record's sentinel is 0x{:08X}, not 0xDEADBEEF", read32(record)));
    const std::uint32_t code = read32(record + 4);
    const auto stored = typeOfBlobCode(code);
    if (!stored) fail(fmt::format("the blob data type code {} is unknown", code));
    if (*stored != declared) fail(fmt::format("the blob holds {}, the program declares {}", milTypeName(*stored), milTypeName(declared)));
    // The record holds the sentinel at byte 0, the type code at 4, the data's length at 8, its
    // offset at 16 and the count of unused bits at 24.
    const std::uint64_t byteCount = read64(record + 8);
    const std::uint64_t dataOffset = read64(record + 16);
    const std::uint64_t padding = read64(record + 24);

    const int bits = milTypeBits(declared);
    // Five int4 elements make 20 bits, so the blob must hold 3 bytes and leaves 4 bits unused.
    const auto totalBits = multiplied(elementCount, static_cast<std::uint64_t>(bits));
    if (!totalBits) fail("its declared element count overflows");
    const std::uint64_t expectedBytes = (*totalBits + 7) / 8;
    if (byteCount != expectedBytes) {
        fail(fmt::format("the blob holds {} bytes, {} elements of {} need {}", byteCount, elementCount, milTypeName(declared), expectedBytes));
    }
    const std::uint64_t unusedBits = expectedBytes * 8 - *totalBits;
    // Byte-sized types may leave the field 0; sub-byte types must give the unused bits.
    if (padding != unusedBits && !(bits % 8 == 0 && padding == 0)) {
        fail(fmt::format("the blob's padding is {} bits, {} elements of {} leave {}", padding, elementCount, milTypeName(declared), unusedBits));
    }
    // The data offset counts from the start of the file, not from the record. The length is
    // compared with what remains after the offset, which avoids a sum that could overflow.
    if (dataOffset < recordSize || dataOffset > size || size - dataOffset < byteCount) fail("its data lies outside the file");
    // A mapping begins on a page boundary, so an offset that is a multiple of 64 gives an address
    // that is one too. decodeFloats() relies on this for fp16.
    return BlobView{.type = declared,
                    .data = file_.data() + dataOffset,
                    .byteCount = static_cast<std::size_t>(byteCount),
                    .elementCount = elementCount,
                    .dataOffset = dataOffset,
                    .aligned = dataOffset % 64 == 0};
}

// Turns a program's weight path into a path in the bundle. It is checked twice, first as text and
// then with links resolved, because either check alone would miss paths that the other refuses.
fs::path resolveWeightPath(const fs::path& bundleRoot, const fs::path& modelFolder, std::string_view path, const std::string& subject) {
    constexpr std::string_view prefix = "@model_path/";
    if (path.substr(0, prefix.size()) != prefix) {
        damaged(subject, fmt::format("the weight path \"{}\" does not start with @model_path/", path));
    }
    const fs::path relative(path.substr(prefix.size()));
    if (relative.is_absolute() || relative.empty()) damaged(subject, fmt::format("the weight path \"{}\" is not relative", path));
    const fs::path root = bundleRoot.lexically_normal();
    // Dots are folded away before the check: @model_path/../shared/w.bin in bundle/a becomes
    // bundle/shared/w.bin, which is allowed, while one more ../ would leave the bundle.
    const fs::path resolved = (modelFolder / relative).lexically_normal();
    auto inside = [](const fs::path& candidate, const fs::path& folder) {
        // The relative path is empty when the two cannot be related, starts with .. when the
        // candidate lies outside, and is a lone dot when it is the folder itself. All three are
        // refused.
        const auto rest = candidate.lexically_relative(folder);
        return !rest.empty() && *rest.begin() != ".." && rest != ".";
    };
    if (!inside(resolved, root)) damaged(subject, fmt::format("the weight path \"{}\" leaves the bundle", path));
    // Links are followed only where they stay inside the bundle.
    std::error_code error;
    const fs::path realRoot = fs::canonical(root, error);
    // The weak form accepts a file that does not exist, so a missing weight file passes here and
    // is reported as missing by open().
    const fs::path realFile = error ? fs::path{} : fs::weakly_canonical(resolved, error);
    if (error || !inside(realFile, realRoot)) damaged(subject, fmt::format("the weight path \"{}\" leaves the bundle", path));
    return resolved;
}

// A bfloat16 is the upper half of a float, so the shift is exact: 0x3F80 becomes 0x3F800000, which
// is 1.0.
float floatFromBfloat16(std::uint16_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits) << 16); }

float floatFromFp8e4m3fn(std::uint8_t bits) {
    const bool negative = bits & 0x80;
    const int exponent = (bits >> 3) & 0xf;
    const int mantissa = bits & 7;
    float magnitude;
    // This format has no infinities: only the pattern with all exponent and mantissa bits set is
    // NaN. The rest of exponent 15 is finite, up to 1.75 x 2^8 = 448.
    if (exponent == 15 && mantissa == 7) {
        magnitude = std::numeric_limits<float>::quiet_NaN();
    } else if (exponent == 0) {
        // Subnormals are mantissa/8 x 2^-6, which is mantissa x 2^-9, so the smallest is 1/512.
        magnitude = std::ldexp(static_cast<float>(mantissa), -9);
    } else {
        magnitude = std::ldexp(1.0f + static_cast<float>(mantissa) / 8.0f, exponent - 7);
    }
    return negative ? -magnitude : magnitude;
}

// The sign and five exponent bits lie as in a half, whose top two mantissa bits are the ones given
// here. 0x3C becomes the half 0x3C00, which is 1.0.
float floatFromFp8e5m2(std::uint8_t bits) { return floatFromFloat16(static_cast<std::uint16_t>(bits << 8)); }

// Writes elementCount floats, so out must have room for them all. Integers of 32 bits may round:
// 16777217 becomes 16777216.
void decodeFloats(const BlobView& view, float* out) {
    const std::size_t count = view.elementCount;
    const std::byte* data = view.data;
    switch (view.type) {
        case MilDataType::fp32: std::memcpy(out, data, count * 4); return;
        case MilDataType::fp16: {
            // The fast converter takes a pointer to 16-bit values, which needs an even address.
            // Data not known to be aligned goes through the byte copies instead.
            if (view.aligned) {
                convertFloat16ToFloats(reinterpret_cast<const std::uint16_t*>(data), out, count);
            } else {
                decodeEach<std::uint16_t>(data, count, [&](std::size_t i, std::uint16_t v) { out[i] = floatFromFloat16(v); });
            }
            return;
        }
        case MilDataType::bf16: decodeEach<std::uint16_t>(data, count, [&](std::size_t i, std::uint16_t v) { out[i] = floatFromBfloat16(v); }); return;
        case MilDataType::fp8e4m3fn: decodeEach<std::uint8_t>(data, count, [&](std::size_t i, std::uint8_t v) { out[i] = floatFromFp8e4m3fn(v); }); return;
        case MilDataType::fp8e5m2: decodeEach<std::uint8_t>(data, count, [&](std::size_t i, std::uint8_t v) { out[i] = floatFromFp8e5m2(v); }); return;
        case MilDataType::int8:
#if defined(__x86_64__)
            if (hasAvx2()) return int8sToFloats(reinterpret_cast<const std::int8_t*>(data), out, count);
#endif
            decodeEach<std::int8_t>(data, count, [&](std::size_t i, std::int8_t v) { out[i] = v; });
            return;
        case MilDataType::uint8:
#if defined(__x86_64__)
            if (hasAvx2()) return uint8sToFloats(reinterpret_cast<const std::uint8_t*>(data), out, count);
#endif
            decodeEach<std::uint8_t>(data, count, [&](std::size_t i, std::uint8_t v) { out[i] = v; });
            return;
        case MilDataType::int16: decodeEach<std::int16_t>(data, count, [&](std::size_t i, std::int16_t v) { out[i] = v; }); return;
        case MilDataType::uint16: decodeEach<std::uint16_t>(data, count, [&](std::size_t i, std::uint16_t v) { out[i] = v; }); return;
        case MilDataType::int32: decodeEach<std::int32_t>(data, count, [&](std::size_t i, std::int32_t v) { out[i] = static_cast<float>(v); }); return;
        case MilDataType::uint32: decodeEach<std::uint32_t>(data, count, [&](std::size_t i, std::uint32_t v) { out[i] = static_cast<float>(v); }); return;
        default: break;
    }
    // Sub-byte integers.
    std::vector<std::int32_t> integers(count);
    // The default here calls decodeInt32s(), and the default there calls this function. A type
    // therefore needs its own case in at least one of the two switches.
    decodeInt32s(view, integers.data());
    for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(integers[i]);
}

// Decodes a run of elements from first on. Without a wanted count it takes the rest of the blob,
// or nothing when first lies past the end. A count that is given is not checked, so first plus
// wanted must stay within elementCount.
void decodeInt32s(const BlobView& view, std::int32_t* out, std::size_t first, std::optional<std::size_t> wanted) {
    const std::size_t count = wanted.value_or(view.elementCount - std::min(first, view.elementCount));
    const int bits = milTypeBits(view.type);
    // Whole-byte types skip to the first element here. Packed ones may start in the middle of a
    // byte, so their cases go back to view.data and add first to the element index.
    const std::byte* data = view.data + (bits % 8 == 0 ? first * static_cast<std::size_t>(bits / 8) : 0);
    switch (view.type) {
        case MilDataType::int8: decodeEach<std::int8_t>(data, count, [&](std::size_t i, std::int8_t v) { out[i] = v; }); return;
        case MilDataType::uint8: decodeEach<std::uint8_t>(data, count, [&](std::size_t i, std::uint8_t v) { out[i] = v; }); return;
        case MilDataType::int16: decodeEach<std::int16_t>(data, count, [&](std::size_t i, std::int16_t v) { out[i] = v; }); return;
        case MilDataType::uint16: decodeEach<std::uint16_t>(data, count, [&](std::size_t i, std::uint16_t v) { out[i] = v; }); return;
        case MilDataType::int32: std::memcpy(out, data, count * 4); return;
        case MilDataType::uint32:
            decodeEach<std::uint32_t>(data, count, [&](std::size_t i, std::uint32_t v) {
                // Values above the signed range are held at its top: 3000000000 becomes 2147483647
                // instead of a negative number.
                out[i] = static_cast<std::int32_t>(std::min<std::uint32_t>(v, std::numeric_limits<std::int32_t>::max()));
            });
            return;
        case MilDataType::uint4:
        case MilDataType::int4: {
            // Two to a byte, the low half first.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(view.data);
            const bool isSigned = view.type == MilDataType::int4;
            std::size_t i = 0;
            auto nibble = [&](std::size_t k) {
                const std::uint32_t raw = (bytes[k >> 1] >> ((k & 1) * 4)) & 15u;
                // Flipping the sign bit and subtracting 8 extends the sign: 15 gives 7 - 8 = -1,
                // and 7 gives 15 - 8 = 7.
                return isSigned ? static_cast<std::int32_t>(raw ^ 8u) - 8 : static_cast<std::int32_t>(raw);
            };
            // An odd start takes one high half alone so that the loop can read whole bytes. With
            // first 3 and count 4, element 3 comes from here, 4 and 5 from byte 2 in the loop, and
            // 6 from the low half of byte 3 after it.
            if ((first & 1) && count > 0) out[i++] = nibble(first);
            for (; i + 1 < count; i += 2) {
                const std::uint8_t byte = bytes[(first + i) >> 1];
                const std::uint32_t low = byte & 15u, high = byte >> 4;
                out[i] = isSigned ? static_cast<std::int32_t>(low ^ 8u) - 8 : static_cast<std::int32_t>(low);
                out[i + 1] = isSigned ? static_cast<std::int32_t>(high ^ 8u) - 8 : static_cast<std::int32_t>(high);
            }
            if (i < count) out[i] = nibble(first + i);
            return;
        }
        case MilDataType::uint1:
        case MilDataType::uint2:
        case MilDataType::uint3:
        case MilDataType::uint6: {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(view.data);
            for (std::size_t i = 0; i < count; ++i) {
                const std::uint32_t raw = packedElement(bytes, view.byteCount, first + i, bits);
                out[i] = static_cast<std::int32_t>(raw);
            }
            return;
        }
        default: {
            // Floating blobs as integers: truncated toward zero and saturated, as a cast does.
            std::vector<float> floats(view.elementCount);
            // decodeFloats() has no range, so the whole blob is decoded even when only a few
            // elements are wanted.
            decodeFloats(view, floats.data());
            for (std::size_t i = 0; i < count; ++i) out[i] = int32FromNumber(floats[first + i]);
        }
    }
}

}  // namespace platform::mil
