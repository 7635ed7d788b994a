/*
 * Checks the bulk readers, writers and the copy that move elements between packed vectors and
 * arrays of arbitrary strides. Most of the work runs over one table of four layouts of the same 3
 * x 20 shape, so a function that assumes dense rows fails in at least one of them. Element values
 * follow from the logical index, and slots outside the elements hold a marker, which shows both
 * misplaced reads and stray writes. Smaller tests cover conversion to integers and the refusal of
 * mismatched arrays.
 */
#include "platform/ml/multi-array-values.hpp"

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/float16.hpp"

namespace platform {
namespace {

using Shape = MultiArray::Shape;
using Strides = MultiArray::Strides;
using Type = MultiArrayDataType;

// An array of shape [3, 20] over storage the test lays out itself: element (r, c) at
// r * rowStride + c * columnStride holds r * 20 + c + 0.5, and every other slot 99, so
// that a reader that takes padding or storage order for data shows it.
struct Layout {
    const char* name;
    Strides strides;
    // Counted in slots, not bytes, and large enough for the last element: with strides {40, 2}
    // that one lies at 2 x 40 + 19 x 2 = 118, inside 120.
    std::size_t storage;
};

template <class T>
std::shared_ptr<MultiArray> laidOut(const Layout& layout, Type type, std::vector<T>& storage) {
    // Sizing comes first because the array borrows this buffer. The caller must keep the vector
    // alive and must not resize it while the array is in use. For halves the filler is the bit
    // pattern 99, which matches no element either.
    storage.assign(layout.storage, static_cast<T>(99));
    auto array = MultiArray::borrowing(storage.data(), storage.size() * sizeof(T), {3, 20}, type, layout.strides);
    for (std::size_t r = 0; r < 3; ++r) {
        for (std::size_t c = 0; c < 20; ++c) {
            // Values run from 0.5 to 59.5 and are exact in all three element types, so the tests
            // can compare without a tolerance.
            const auto value = static_cast<float>(r * 20 + c) + 0.5f;
            const std::size_t at = r * layout.strides[0] + c * layout.strides[1];
            // Here a 16-bit integer stands for the bits of a half. A plain cast would store a
            // truncated integer instead of the encoded value.
            if constexpr (std::is_same_v<T, std::uint16_t>) {
                storage[at] = float16FromFloat(value);
            } else {
                storage[at] = static_cast<T>(value);
            }
        }
    }
    return array;
}

const Layout layouts[] = {
    {"dense", {20, 1}, 60},
    {"padded rows", {32, 1}, 96},
    {"column-major", {1, 3}, 60},
    {"every other slot", {40, 2}, 120},
};

std::vector<float> expectedRange(std::size_t first, std::size_t count) {
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(first + i) + 0.5f;
    return values;
}

TEST(MultiArrayValuesTest, ReadsFollowTheStridesInEveryElementType) {
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::vector<float> f32;
        std::vector<std::uint16_t> f16;
        std::vector<double> f64;
        // The three vectors are declared before the arrays that borrow from them, so they are
        // destroyed after them.
        const std::shared_ptr<MultiArray> arrays[] = {
            laidOut(layout, Type::float32, f32), laidOut(layout, Type::float16, f16), laidOut(layout, Type::float64, f64)};
        for (const auto& array : arrays) {
            SCOPED_TRACE(dataTypeName(array->dataType()));
            EXPECT_EQ(readFloats(*array), expectedRange(0, 60));
            // A run that starts inside one row and ends inside another.
            std::vector<float> part(27);
            readFloats(*array, part, 13);
            // Elements 13 to 39 are wanted, so the values run from 13.5 to 39.5 across the end of
            // row 0.
            EXPECT_EQ(part, expectedRange(13, 27));
            EXPECT_EQ(readFloats(*array, 5), expectedRange(0, 5));
            EXPECT_THROW(readFloats(*array, 61), std::out_of_range);
            // The start is inside the array but the end is not: 34 + 27 = 61, one more than the 60
            // elements.
            EXPECT_THROW(readFloats(*array, part, 34), std::out_of_range);
        }
    }
}

TEST(MultiArrayValuesTest, WritesLeaveEverythingOutsideTheElementsAlone) {
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::vector<std::uint16_t> storage(layout.storage, 0x7bff);  // the largest half, as a guard
        auto array = MultiArray::borrowing(storage.data(), storage.size() * 2, {3, 20}, Type::float16, layout.strides);
        const std::vector<float> values = expectedRange(0, 60);
        writeFloats(*array, values);
        EXPECT_EQ(readFloats(*array), values);
        // None of the written values equals the guard, so the guards left are the slots never
        // touched: 36 with padded rows, 60 with every other slot, and none in the two layouts
        // without gaps.
        const std::size_t guards =
            static_cast<std::size_t>(std::count(storage.begin(), storage.end(), std::uint16_t{0x7bff}));
        EXPECT_EQ(guards, layout.storage - 60);

        const std::vector<std::int32_t> ids = {-3, 7, 1 << 14};
        // Starting at 19, the three ids fill the last column of row 0 and the first two of row 1.
        // The largest is a power of two, which a half holds exactly.
        writeInt32s(*array, ids, 19);
        EXPECT_EQ(readInt32s(*array)[19], -3);
        EXPECT_EQ(array->value(21), 1 << 14);
        EXPECT_THROW(writeFloats(*array, values, 1), std::out_of_range);
        // Had the write begun before the range was checked, element 59 would now hold values[58],
        // which is 58.5.
        EXPECT_EQ(array->value(59), 59.5);  // the refused write wrote nothing
    }
}

TEST(MultiArrayValuesTest, IntegersTruncateAndSaturate) {
    auto array = MultiArray::make({5}, Type::float32);
    writeFloats(*array, std::vector<float>{2.9f, -2.9f, 3e9f, -3e9f, NAN});
    // NaN has no integer counterpart and reads as 0. The minimum is written as a subtraction
    // because 2147483648 does not fit an int.
    EXPECT_EQ(readInt32s(*array), (std::vector<std::int32_t>{2, -2, 2147483647, -2147483647 - 1, 0}));
    auto ids = MultiArray::make({2, 3}, Type::int32);
    writeFloats(*ids, std::vector<float>{1, 2, 3, 4.7f, 5, 6});
    // For an int32 array the conversion happens on writing, so 4.7 is already stored as 4.
    EXPECT_EQ(readInt32s(*ids), (std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}));
}

TEST(MultiArrayValuesTest, CopiesMoveElementsBetweenLayoutsOfOneShapeAndType) {
    std::vector<float> from;
    auto source = laidOut(layouts[2], Type::float32, from);
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::vector<float> to(layout.storage, -1);
        auto destination = MultiArray::borrowing(to.data(), to.size() * 4, {3, 20}, Type::float32, layout.strides);
        copyElements(*source, *destination);
        EXPECT_EQ(readFloats(*destination), expectedRange(0, 60));
        // No element is negative, so each -1 left over is a slot the copy did not touch.
        EXPECT_EQ(static_cast<std::size_t>(std::count(to.begin(), to.end(), -1.0f)), layout.storage - 60);
    }
    EXPECT_THROW(copyElements(*source, *MultiArray::make({3, 20}, Type::float16)), std::invalid_argument);
    // Both arrays have 60 elements, but an equal count is not enough: the shapes must match
    // dimension by dimension.
    EXPECT_THROW(copyElements(*source, *MultiArray::make({20, 3}, Type::float32)), std::invalid_argument);
}

}  // namespace
}  // namespace platform
