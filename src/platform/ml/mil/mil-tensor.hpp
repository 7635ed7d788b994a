#pragma once
// The values an ML Program computes with: shapes of at most eight dimensions, whose sizes
// may be symbols while only the program is known, and tensors laid out densely in
// row-major order. Every floating type is held as fp32, every integer type as int32,
// bool as one byte per element; the declared type is kept beside the data.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/mil/blob-storage.hpp"
#include "platform/ml/mil/mil-data-type.hpp"

namespace platform::mil {

class PackedWeight;

constexpr int maximumRank = 8;

// A block for values of bytes, 64-byte aligned (so that kernels read them at their best),
// large ones on 2 MiB pages: for arenas, which are kept from one prediction to the next.
// Freed with std::free; null when there is no memory.
void* allocateValues(std::size_t bytes);

// memcpy, a large copy split over the model runtime's pool (it faults in fresh pages on
// every core).
void copyValues(void* destination, const void* source, std::size_t bytes);

// memcpy for part of a copy too large to stay in the caches (copyPastCachesFrom bytes or
// more in all): the destination's lines are written without being read in first.
void copyPastCaches(void* destination, const void* source, std::size_t bytes);
constexpr std::size_t copyPastCachesFrom = std::size_t{64} << 20;

// A shape. A negative size is a symbol: a size known only when a prediction binds the
// inputs; equal symbols stand for equal sizes.
struct Dims {
    std::array<std::int64_t, maximumRank> sizes{};
    int rank = 0;

    Dims() = default;
    Dims(std::initializer_list<std::int64_t> list);
    static Dims ofVector(std::span<const std::int64_t> sizes);  // throws std::length_error past maximumRank

    std::int64_t operator[](int axis) const { return sizes[static_cast<std::size_t>(axis)]; }
    std::int64_t& operator[](int axis) { return sizes[static_cast<std::size_t>(axis)]; }
    const std::int64_t* begin() const { return sizes.data(); }
    const std::int64_t* end() const { return sizes.data() + rank; }
    void push(std::int64_t size);  // throws std::length_error past maximumRank
    bool known() const;            // no symbol
    // The element count, or none for a symbolic shape or one whose product overflows.
    std::optional<std::size_t> count() const;
    std::vector<std::int64_t> vector() const { return {begin(), end()}; }
    bool operator==(const Dims& other) const;
};

// "[1, 80, ?]".
std::string dimsText(const Dims& dims);

enum class Storage : std::uint8_t { f32, i32, u8, text };
Storage storageOf(MilDataType type);
std::size_t storageBytes(Storage storage);  // per element; 0 for text
// The bytes a tensor of type and shape holds; none while the shape is open or when they
// would pass 2^64.
std::optional<std::size_t> tensorBytes(MilDataType type, const Dims& dims);

// A tensor's elements where a kernel reads or writes them.
struct Tensor {
    MilDataType type = MilDataType::fp32;
    Dims dims{};
    void* data = nullptr;

    std::size_t count() const;
    Storage storage() const { return storageOf(type); }
    float* f32() const { return static_cast<float*>(data); }
    std::int32_t* i32() const { return static_cast<std::int32_t*>(data); }
    std::uint8_t* u8() const { return static_cast<std::uint8_t*>(data); }
};

// A constant's data: what a literal, a blob or a folded op gives. The data lives as long
// as the object (and whatever it keeps, such as a weight file's mapping). A blob is
// decoded when its data is first asked for, once, so that an op consuming packed data
// can read it as it is stored instead.
class ConstantData {
public:
    // Zero-filled, unless the caller writes every element at once.
    static std::shared_ptr<ConstantData> make(MilDataType type, Dims dims, bool zeroed = true);
    // What a value of bytes made by make holds of memory: a large one takes whole 2 MiB pages.
    static std::size_t heldBytes(std::size_t bytes);
    static std::shared_ptr<ConstantData> borrowing(MilDataType type, Dims dims, const void* data, std::shared_ptr<const void> keep);
    static std::shared_ptr<ConstantData> strings(Dims dims, std::vector<std::string> values);
    // fp32 blobs at a 64-byte boundary are used in place; others are decoded on first use.
    static std::shared_ptr<ConstantData> fromBlob(Dims dims, const BlobView& view, std::shared_ptr<const BlobStorage> storage);
    // A compressed weight (fp32 once decoded) that the products read packed; it is decoded
    // whole only when its data is asked for.
    static std::shared_ptr<ConstantData> packed(MilDataType type, Dims dims, std::shared_ptr<const PackedWeight> weight);
    // The same elements in row-major order under another shape of as many (a packed weight
    // stays packed).
    static std::shared_ptr<ConstantData> reshaped(const std::shared_ptr<const ConstantData>& source, Dims dims);

    MilDataType type() const { return type_; }
    const Dims& dims() const { return dims_; }
    std::size_t count() const { return count_; }
    std::size_t byteCount() const { return count_ * storageBytes(storageOf(type_)); }
    // The elements as computed with (decoding a blob the first time).
    const void* data() const;
    void* mutableData() { return mutable_; }  // null for borrowed data
    // Whether grow can extend this value where it lies: one made large enough to be
    // mapped, whose storage nothing else keeps (views of it keep the object itself, which
    // the caller must hold alone).
    bool growable() const;
    // Gives a growable value a shape of as many elements or more, its elements so far kept
    // first and the rest zero, without copying them (its data may move); false, changing
    // nothing, for one not growable.
    bool grow(Dims dims);
    const std::vector<std::string>& texts() const { return strings_; }
    Tensor tensor() const { return {type_, dims_, const_cast<void*>(data())}; }
    // The tensor a kernel is handed: without data for a packed weight not decoded (the
    // kernel reads it through packedWeight()), else tensor().
    Tensor view() const;
    const PackedWeight* packedWeight() const { return packed_.get(); }
    // The blob as stored, for a constant read from one; null otherwise.
    const BlobView* raw() const { return raw_ ? &*raw_ : nullptr; }
    // The bytes this constant allocated to hold its elements (made, or decoded from its
    // blob or packed form); 0 for data read where it is stored or borrowed.
    std::size_t ownedBytes() const { return mutable_ || decodedKeep_ ? byteCount() : 0; }
    // Whether the data has been decoded (or needed no decoding).
    bool decoded() const { return packed_ ? expanded_.load(std::memory_order_acquire) : !raw_ || data_ != nullptr; }
    // For a constant read from a blob: which file, record, type and shape, as a key that
    // stays the same for every load of the same weights; empty otherwise.
    const std::string& source() const { return source_; }

    // Element k as a number (text: 0).
    double number(std::size_t k) const;
    std::int64_t integer(std::size_t k) const;

private:
    MilDataType type_ = MilDataType::fp32;
    Dims dims_{};
    std::size_t count_ = 0;
    mutable const void* data_ = nullptr;
    void* mutable_ = nullptr;
    std::optional<BlobView> raw_;
    std::shared_ptr<const PackedWeight> packed_;
    mutable std::atomic<bool> expanded_{false};  // a packed weight's data decoded, as other threads may ask
    mutable std::once_flag decoding_;
    std::vector<std::string> strings_;
    std::string source_;
    std::shared_ptr<const void> keep_;
    mutable std::shared_ptr<const void> decodedKeep_;
};

}  // namespace platform::mil
