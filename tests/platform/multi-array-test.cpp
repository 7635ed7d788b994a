/*
 * Checks how arrays are laid out in memory, how numbers convert on their way in and out, and how
 * half-precision floats are encoded. The array tests compare strides, raw storage and logical
 * reads against literal values, both for arrays that own their memory and for arrays that borrow
 * it. The half-float tests take their expected values from numpy: a Python process prints one
 * number per input, and the test reads them back in the same order, so both sides must walk
 * identical sequences.
 */
#include "platform/ml/multi-array.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/ml/float16.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

using Shape = MultiArray::Shape;
using Strides = MultiArray::Strides;

TEST(MultiArrayTest, OwnedArraysUseThePaddedAlignedLayout) {
    struct Case {
        Shape shape;
        MultiArrayDataType type;
        Strides strides;
        std::size_t storageBytes;
    };
    // With more than one dimension, rows here come out as whole multiples of 64 bytes. Twenty
    // float32 values need 80 bytes and get 128, which is 32 elements; twenty float16 values need
    // 40 and get 64, again 32 elements. The single row of {5} stays at 40 bytes. A zero dimension
    // makes the outer stride and the storage zero, while the inner stride is still the padded 16.
    const Case cases[] = {
        {{2, 3, 20}, MultiArrayDataType::float32, {96, 32, 1}, 192 * 4},
        {{1, 80, 3000}, MultiArrayDataType::float32, {80 * 3008, 3008, 1}, 80 * 3008 * 4},
        {{1, 20}, MultiArrayDataType::float16, {32, 1}, 32 * 2},
        {{5}, MultiArrayDataType::float64, {1}, 5 * 8},
        {{4, 16}, MultiArrayDataType::int32, {16, 1}, 64 * 4},
        {{3, 0, 7}, MultiArrayDataType::float32, {0, 16, 1}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape));
        auto array = MultiArray::make(c.shape, c.type);
        EXPECT_EQ(array->strides(), c.strides);
        EXPECT_EQ(array->storageByteCount(), c.storageBytes);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array->dataPointer()) % MultiArray::storageAlignment, 0u);
        const auto* bytes = static_cast<const unsigned char*>(array->dataPointer());
        // The check runs over the whole storage, so padding has to start as zero too. For the
        // empty array the range is empty and the check holds.
        EXPECT_TRUE(std::all_of(bytes, bytes + c.storageBytes, [](unsigned char b) { return b == 0; }));
    }
    EXPECT_THROW(MultiArray::make({}, MultiArrayDataType::float32), std::invalid_argument);
    // The element count is 2^93. Multiplied in 64 bits it would wrap to 0 and pass for an empty
    // array, so the overflow itself has to be detected.
    EXPECT_THROW(MultiArray::make({1u << 31, 1u << 31, 1u << 31}, MultiArrayDataType::float32), std::invalid_argument);
}

TEST(MultiArrayTest, LogicalIndicesGoThroughTheStridesAndLeavePaddingAlone) {
    auto array = MultiArray::make({2, 3, 20}, MultiArrayDataType::float32);
    for (std::size_t i = 0; i < array->count(); ++i) array->setValue(i, static_cast<double>(i + 1));
    const float* storage = array->data<float>();
    // The two outer dimensions are walked as 2 x 3 = 6 rows of 32 slots. Slots 20 to 31 of a row
    // are padding and must still hold the zero they were made with.
    for (std::size_t row = 0; row < 6; ++row) {
        for (std::size_t column = 0; column < 32; ++column) {
            float expected = column < 20 ? static_cast<float>(row * 20 + column + 1) : 0.0f;
            ASSERT_EQ(storage[row * 32 + column], expected) << "row " << row << " column " << column;
        }
    }
    // Logical index 25 is row 1, column 5, so it lies at 32 + 5 = 37, and it holds 26 because
    // index i was given i + 1.
    EXPECT_EQ(array->offsetOf(25), 37u);
    EXPECT_EQ(array->value(25), 26.0);
    EXPECT_FALSE(array->isContiguous());
    // There are 120 elements, so 120 is the first index past the end, even though the padded
    // storage has 192 slots.
    EXPECT_THROW(array->value(120), std::out_of_range);
    EXPECT_THROW(array->data<double>(), std::logic_error);
}

TEST(MultiArrayTest, NumbersConvertToTheElementType) {
    struct Case {
        MultiArrayDataType type;
        double written;
        double read;
    };
    // Integers drop the fraction towards zero and stop at the limits of their range. A float16
    // takes the nearest half, so 0.1 reads back as 1638 / 16384, and 70000 lies beyond the largest
    // finite half, 65504, and becomes infinity. The expected values are what the type really
    // stores, which is why the comparison below can be exact.
    const Case cases[] = {
        {MultiArrayDataType::int32, 2.9, 2},
        {MultiArrayDataType::int32, -2.9, -2},
        {MultiArrayDataType::int32, 1e12, 2147483647},
        {MultiArrayDataType::int32, -1e12, -2147483648.0},
        {MultiArrayDataType::float16, 0.1, 0.0999755859375},
        {MultiArrayDataType::float16, 70000, INFINITY},
        {MultiArrayDataType::float32, 0.1, static_cast<double>(0.1f)},
        {MultiArrayDataType::float64, 0.1, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        auto array = MultiArray::make({1}, c.type);
        array->setValue(0, c.written);
        EXPECT_EQ(array->value(0), c.read);
    }
}

TEST(MultiArrayTest, BorrowedStorageRunsItsDeallocatorOnceAndMustFit) {
    auto storage = std::make_shared<std::vector<float>>(40, 1.5f);
    int released = 0;
    {
        // The deallocator holds its own copy of the shared pointer, so the floats live at least as
        // long as the array may call it. The test's own copy keeps them alive for the checks after
        // the block.
        auto array = MultiArray::borrowing(storage->data(), 40 * sizeof(float), {2, 20}, MultiArrayDataType::float32,
                                           {20, 1}, [&released, storage] { ++released; });
        EXPECT_TRUE(array->isContiguous());
        EXPECT_EQ(array->value(39), 1.5);
        // Index 21 is row 1, column 1, at 20 + 1 in the vector. Finding the 7 there shows that the
        // array writes to the caller's memory and not to a copy.
        array->setValue(21, 7);
        EXPECT_EQ((*storage)[21], 7.0f);
    }
    // The array's last owner went at the closing brace, so by now the count must be exactly one.
    EXPECT_EQ(released, 1);

    struct Case {
        Shape shape;
        Strides strides;
    };
    const Case misfits[] = {
        {{2, 20}, {32, 1}},  // padded rows need 64 elements
        {{2, 3}, {1, 20}},   // the last element lies at 1 + 2 x 20
        {{2, 20}, {20}},     // a stride per dimension
    };
    for (const auto& c : misfits) {
        SCOPED_TRACE(::testing::PrintToString(c.strides));
        EXPECT_THROW(MultiArray::borrowing(storage->data(), 40 * sizeof(float), c.shape, MultiArrayDataType::float32,
                                           c.strides),
                     std::invalid_argument);
    }
}

// numpy's float16 is the independent judge of rounding, subnormals, overflow and NaN.
std::string numpy(const std::string& program, const std::string& input = {}) {
    auto result = testsupport::runCommand({testsupport::systemPython(), "-c", program}, input);
    // ASSERT_EQ cannot be used in a function that returns a value. After a failure the output is
    // still returned, and a caller stops at the first number it cannot extract.
    EXPECT_EQ(result.status, 0) << result.error;
    return result.output;
}

TEST(Float16Test, MatchesNumpyForEdgeValuesAndRandomBitPatterns) {
    std::vector<std::uint32_t> inputs = {
        0x00000000, 0x80000000, 0x3f800000, 0x477fe000, 0x477fefff, 0x477ff000, 0x47800000, 0x7f800000, 0xff800000,
        0x7fc00000, 0x7f800001, 0x33000000, 0x33000001, 0x387fc000, 0x38800000, 0x387ff000, 0x3f801000, 0x3f803000,
        0x3f800fff, 0x00000001, 0xb3800000,
    };
    // The seed is fixed and the standard defines this generator's sequence, so a failing pattern
    // turns up again on the next run.
    std::mt19937 random(20240611);
    for (int i = 0; i < 20000; ++i) inputs.push_back(static_cast<std::uint32_t>(random()));
    std::ostringstream list;
    // Bit patterns travel as decimal integers, so no float is printed or parsed on the way and
    // NaNs and signed zeros arrive intact.
    for (auto bits : inputs) list << bits << " ";
    std::istringstream expected(numpy("import sys\nimport numpy as np\n"
                                      "bits = np.array(sys.stdin.read().split(), dtype=np.uint64).astype(np.uint32)\n"
                                      "halves = bits.view(np.float32).astype(np.float16).view(np.uint16)\n"
                                      "print(' '.join(str(h) for h in halves))\n",
                                      list.str()));
    for (auto bits : inputs) {
        unsigned half = 0;
        ASSERT_TRUE(expected >> half);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        const std::uint16_t actual = float16FromFloat(value);
        if (std::isnan(value)) {
            // NaN payloads are the converter's own business; NaN-ness and sign are not.
            ASSERT_TRUE(std::isnan(floatFromFloat16(actual))) << std::hex << "float bits 0x" << bits;
            ASSERT_EQ(actual & 0x8000, half & 0x8000) << std::hex << "float bits 0x" << bits;
        } else {
            // Comparing bits rather than values also tells a negative zero from a positive one.
            ASSERT_EQ(actual, half) << std::hex << "float bits 0x" << bits;
        }
    }
}

TEST(Float16Test, EveryHalfWidensExactly) {
    std::istringstream expected(numpy("import numpy as np\n"
                                      "wide = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16)"
                                      ".astype(np.float32).view(np.uint32)\n"
                                      "print(' '.join(str(w) for w in wide))\n"));
    // The counter is wider than a half because a 16-bit one would wrap from 65535 to 0 and never
    // end the loop.
    for (std::uint32_t half = 0; half < 65536; ++half) {
        std::uint32_t bits = 0;
        ASSERT_TRUE(expected >> bits);
        float value = floatFromFloat16(static_cast<std::uint16_t>(half));
        std::uint32_t actual;
        std::memcpy(&actual, &value, sizeof actual);
        if (std::isnan(value)) {
            // The mask keeps the sign and the exponent and leaves the NaN payload out. NaNs also
            // skip the return trip below, since their payload need not survive it.
            ASSERT_EQ(actual & 0xff800000u, bits & 0xff800000u) << std::hex << "half 0x" << half;
            continue;
        }
        ASSERT_EQ(actual, bits) << std::hex << "half 0x" << half;
        // Widening loses nothing, so narrowing again must give the same 16 bits, for subnormals,
        // infinities and both zeros as well.
        ASSERT_EQ(float16FromFloat(value), half) << std::hex << "half 0x" << half;
    }
}

}  // namespace
}  // namespace platform
