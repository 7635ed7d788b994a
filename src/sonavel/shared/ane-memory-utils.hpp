#pragma once
// Arrays in the layout the neural engine prefers (64-byte aligned storage, innermost rows
// padded to a multiple of 16 elements), views without copies, copies between layouts and
// conversion to half precision.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "platform/ml/multi-array.hpp"

namespace sonavel::ANEMemoryUtils {

inline constexpr std::size_t aneAlignment = platform::MultiArray::storageAlignment;  // bytes
inline constexpr std::size_t aneTileSize = platform::MultiArray::rowTile;  // elements

class ANEMemoryError : public std::exception {
public:
    enum class Case { allocationFailed, invalidShape, unsupportedDataType, invalidArrayBounds };

    explicit ANEMemoryError(Case errorCase) : case_(errorCase) {}
    Case errorCase() const { return case_; }
    const char* description() const;
    const char* what() const noexcept override { return description(); }
    bool operator==(const ANEMemoryError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

// Storage of the padded layout, zero-filled when zeroClear. Throws allocationFailed when
// memory is short; a shape the array layer refuses throws its std::invalid_argument.
std::shared_ptr<platform::MultiArray> createAlignedArray(const platform::MultiArray::Shape& shape,
                                                         platform::MultiArrayDataType dataType, bool zeroClear);

platform::MultiArray::Strides calculateOptimalStrides(const platform::MultiArray::Shape& shape);

std::size_t getElementSize(platform::MultiArrayDataType dataType);

// A view over the source's storage from offset (in elements of the source's storage) with
// the given strides, or the optimal ones of shape. The view keeps the source alive.
// Throws invalidShape when the view reaches beyond the source.
std::shared_ptr<platform::MultiArray> createZeroCopyView(const std::shared_ptr<platform::MultiArray>& source,
                                                         std::size_t offset, const platform::MultiArray::Shape& shape,
                                                         std::optional<platform::MultiArray::Strides> strides = std::nullopt);

// Copies every element of source to the same logical position in destination, row by row
// along each array's strides, so that padding is neither read as data nor written.
// Throws std::invalid_argument unless shapes and data types are equal and both innermost
// strides are 1.
void strideAwareCopy(const platform::MultiArray& source, platform::MultiArray& destination);

// A new aligned float16 array of the source's shape holding each value at its own logical
// position. Throws unsupportedDataType for a source that is not float32.
std::shared_ptr<platform::MultiArray> convertToFloat16(const platform::MultiArray& source);

}  // namespace sonavel::ANEMemoryUtils
