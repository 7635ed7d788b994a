#pragma once
// Typed n-dimensional arrays for model inputs and outputs: a shape, strides in elements
// and storage that is either the array's own (64-byte aligned, innermost rows padded to
// a multiple of 16 elements) or borrowed from elsewhere with a deallocator.
// Element order is row-major over the shape; every access goes through the strides.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {

// Element types, identified by the codes the speech models use for them.
enum class MultiArrayDataType : std::int32_t {
    float16 = 0x10010,
    float32 = 0x10020,
    float64 = 0x10040,
    int32 = 0x20020,
};

std::size_t elementSize(MultiArrayDataType dataType);
// "float16", "float32", "float64" or "int32".
std::string_view dataTypeName(MultiArrayDataType dataType);

// What an int32 element stores for a number: truncated toward zero and saturated; NaN is 0.
std::int32_t int32FromNumber(double value);

// How an array's own storage is laid out: padded rows for the neural engine, or densely
// packed in row-major order where a reader moves the whole array as one block.
enum class MultiArrayLayout { padded, dense };

class MultiArray {
public:
    using Shape = std::vector<std::size_t>;
    using Strides = std::vector<std::size_t>;

    static constexpr std::size_t storageAlignment = 64;  // bytes; also the rounding unit of owned storage
    static constexpr std::size_t rowTile = 16;  // elements; padded rows are a multiple of this

    // Innermost stride 1, the next one the innermost dimension rounded up to a multiple of
    // rowTile, each further one the product of the stride and dimension inside it.
    static Strides paddedStrides(const Shape& shape);
    // Row-major strides without gaps: innermost 1, each further one the product of the
    // dimensions inside it.
    static Strides denseStrides(const Shape& shape);

    // Elements a layout can address: stride(0) x dim(0), padding included, or more when
    // unusual strides reach further; 0 when a dimension is 0.
    // Throws std::invalid_argument for an empty shape, mismatched strides or overflow.
    static std::size_t extent(const Shape& shape, const Strides& strides);

    // Owned storage in the given layout, aligned to storageAlignment, at least 64 bytes.
    // Throws std::bad_alloc when memory is short, std::invalid_argument for a bad shape.
    static std::shared_ptr<MultiArray> make(Shape shape, MultiArrayDataType dataType, bool zeroFill = true,
                                            MultiArrayLayout layout = MultiArrayLayout::padded);

    // An array over memory owned elsewhere: data must hold availableBytes and stay valid
    // until the deallocator runs (when the array is destroyed). A view keeps its source
    // alive by capturing it in the deallocator. Throws std::invalid_argument when the
    // layout does not fit in availableBytes or does not match the shape.
    static std::shared_ptr<MultiArray> borrowing(void* data, std::size_t availableBytes, Shape shape,
                                                 MultiArrayDataType dataType, Strides strides,
                                                 std::function<void()> deallocator = {});

    ~MultiArray();
    MultiArray(const MultiArray&) = delete;
    MultiArray& operator=(const MultiArray&) = delete;

    const Shape& shape() const { return shape_; }
    const Strides& strides() const { return strides_; }
    MultiArrayDataType dataType() const { return dataType_; }
    std::size_t elementSize() const { return platform::elementSize(dataType_); }
    std::size_t count() const { return count_; }
    void* dataPointer() const { return data_; }
    // Bytes the layout addresses: extent x element size.
    std::size_t storageByteCount() const { return extent_ * elementSize(); }
    // Whether the storage was allocated by make() for this array alone (not borrowed).
    bool ownsStorage() const { return ownsStorage_; }
    // Whether the elements lie in row-major order without gaps from dataPointer(), so that
    // count() elements there can be moved or filled as one block. Trailing padding after
    // the last element (a padded layout of a single row) does not count as a gap.
    bool isContiguous() const { return contiguous_; }

    // Typed storage pointer: float, double, std::int32_t, or std::uint16_t for float16.
    // Throws std::logic_error when T is not the array's element type.
    template <typename T>
    T* data() const;

    // Rows are runs of the innermost dimension; with an innermost stride of 1 each row is
    // contiguous in storage.
    std::size_t rowLength() const { return shape_.back(); }
    std::size_t rowCount() const { return rowLength() == 0 ? 0 : count_ / rowLength(); }
    // Storage offset, in elements, of the first element of a row.
    std::size_t rowOffset(std::size_t row) const;
    // Storage offset, in elements, of the element at a row-major logical index.
    std::size_t offsetOf(std::size_t index) const;

    // Number-typed access by logical index, converting to and from the element type
    // (integers truncate toward zero and saturate).
    double value(std::size_t index) const;
    void setValue(std::size_t index, double value);

private:
    MultiArray(void* data, Shape shape, MultiArrayDataType dataType, Strides strides, std::size_t extent,
               std::function<void()> deallocator);
    void requireType(MultiArrayDataType expected) const;

    void* data_;
    Shape shape_;
    MultiArrayDataType dataType_;
    Strides strides_;
    std::size_t count_;
    std::size_t extent_;
    bool contiguous_;
    bool ownsStorage_ = false;
    std::function<void()> deallocator_;
};

template <>
inline float* MultiArray::data<float>() const {
    requireType(MultiArrayDataType::float32);
    return static_cast<float*>(data_);
}
template <>
inline double* MultiArray::data<double>() const {
    requireType(MultiArrayDataType::float64);
    return static_cast<double*>(data_);
}
template <>
inline std::int32_t* MultiArray::data<std::int32_t>() const {
    requireType(MultiArrayDataType::int32);
    return static_cast<std::int32_t*>(data_);
}
template <>
inline std::uint16_t* MultiArray::data<std::uint16_t>() const {
    requireType(MultiArrayDataType::float16);
    return static_cast<std::uint16_t*>(data_);
}

}  // namespace platform
