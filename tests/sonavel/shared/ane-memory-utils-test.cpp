/*
 * Exercises tensor memory whose rows may be padded: aligned allocation, zero-copy views, copies
 * between layouts, float16 conversion, and two ways of recycling buffers, a pool keyed by name and
 * a cache keyed by layout. What runs through it is the difference between logical elements,
 * reached with value and setValue, and raw storage, where a padded row is followed by a gap.
 * Inputs are built dense by `contiguous` or padded by createAlignedArray, then read back
 * logically, raw or both, so a copy that ignores strides shows up as shifted values or overwritten
 * gaps. The tests share no state, since each makes its own arrays, pool or cache.
 */
#include "sonavel/shared/ane-memory-utils.hpp"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/float16.hpp"
#include "sonavel/shared/ane-memory-optimizer.hpp"
#include "sonavel/shared/ml-array-cache.hpp"
#include "sonavel/shared/ml-multi-array-extensions.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;
using ANEMemoryUtils::ANEMemoryError;
using Shape = MultiArray::Shape;

// A contiguous float32 array over a vector, filled with start, start + 1, ...
std::shared_ptr<MultiArray> contiguous(Shape shape, float start = 0) {
    // The fold starts from a std::size_t one, so the product is computed in that type rather than
    // in int.
    std::size_t count = std::accumulate(shape.begin(), shape.end(), std::size_t{1}, std::multiplies<>());
    auto storage = std::make_shared<std::vector<float>>(count);
    std::iota(storage->begin(), storage->end(), start);
    MultiArray::Strides strides(shape.size(), 1);
    // Works from the second-last dimension back to the first, each stride being the next stride
    // times the next extent: {2, 3, 20} gives {60, 20, 1}. The shape needs at least one dimension,
    // because size() - 1 is unsigned and would wrap for an empty one.
    for (std::size_t k = shape.size() - 1; k-- > 0;) strides[k] = strides[k + 1] * shape[k + 1];
    // The array only borrows the vector's memory. The empty callback captures `storage`, so the
    // vector lives as long as the array holds that callback.
    return MultiArray::borrowing(storage->data(), count * sizeof(float), std::move(shape), MultiArrayDataType::float32,
                                 std::move(strides), [storage] {});
}

// Writes by logical index, so in a padded array the values run on from the end of one row to the
// start of the next and the gaps keep their contents.
void fillLogical(MultiArray& array, float start) {
    for (std::size_t i = 0; i < array.count(); ++i) array.setValue(i, start + static_cast<float>(i));
}

// Returns the raw storage in memory order, row gaps included, unlike value(i). The bytes are read
// as float, so it suits float32 arrays only.
std::vector<float> storageOf(const MultiArray& array) {
    const float* data = array.data<float>();
    return {data, data + array.storageByteCount() / sizeof(float)};
}

// Turns a thrown ANEMemoryError into its case so that tests can compare it. Exceptions of other
// types pass through and fail the calling test.
ANEMemoryError::Case errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ANEMemoryError& error) {
        return error.errorCase();
    }
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned. The test fails whatever that value is.
    ADD_FAILURE() << "no ANEMemoryError";
    return ANEMemoryError::Case::allocationFailed;
}

TEST(ANEMemoryUtilsTest, OptimalStridesPadTheInnermostRows) {
    struct Case {
        Shape shape;
        MultiArray::Strides strides;
    };
    // The expected row strides are multiples of 16 elements: 3000 becomes 3008, 20 becomes 32, and
    // 32 stays as it is. Outer strides build on the padded row, so {2, 3, 20} gives 3 * 32 = 96. A
    // one-dimensional shape has no following row to align and keeps stride 1, even for 5 elements.
    const Case cases[] = {
        {{1, 80, 3000}, {80 * 3008, 3008, 1}}, {{1, 20}, {32, 1}}, {{5}, {1}}, {{}, {}}, {{2, 3, 20}, {96, 32, 1}},
        {{4, 32}, {32, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.shape));
        EXPECT_EQ(ANEMemoryUtils::calculateOptimalStrides(c.shape), c.strides);
    }
    auto aligned = ANEMemoryUtils::createAlignedArray({2, 3, 20}, MultiArrayDataType::float32, true);
    // Two planes of three rows, each 32 floats wide after padding: 2 * 3 * 32 * 4 = 768 bytes,
    // where the logical elements alone would take 480.
    EXPECT_EQ(aligned->storageByteCount(), 768u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned->dataPointer()) % ANEMemoryUtils::aneAlignment, 0u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::float16), 2u);
    EXPECT_EQ(ANEMemoryUtils::getElementSize(MultiArrayDataType::float64), 8u);
    // Strides can be calculated for an empty shape, as the table above shows, but allocating an
    // array for it is refused.
    EXPECT_THROW(ANEMemoryUtils::createAlignedArray({}, MultiArrayDataType::float32, true), std::invalid_argument);
    EXPECT_STREQ(ANEMemoryError(ANEMemoryError::Case::invalidArrayBounds).what(),
                 "Array bounds exceeded for zero-copy view.");
}

TEST(ANEMemoryUtilsTest, ViewsShareStorageKeepTheirSourceAliveAndMustFit) {
    ANEMemoryOptimizer optimizer;
    auto source = contiguous({10});
    // Four elements from offset 8 would end at 12, past the 10 available. Offset 6 below ends
    // exactly at 10 and is the last one that fits.
    EXPECT_EQ(errorOf([&] { optimizer.createZeroCopyView(source, {4}, 8); }), ANEMemoryError::Case::invalidArrayBounds);

    // A weak pointer watches the source without owning it. Once `source` is reset the view is the
    // only thing that can keep it alive, so expiry after view.reset() also shows that nothing
    // else, the optimizer included, holds on to it.
    std::weak_ptr<MultiArray> watched = source;
    auto view = optimizer.createZeroCopyView(source, {4}, 6);
    source.reset();
    ASSERT_FALSE(watched.expired());
    EXPECT_EQ(view->value(0), 6);
    // Index 3 of the view is index 9 of the source, as the view starts at 6. Seeing the write
    // there proves that the memory is shared and not copied.
    view->setValue(3, -1);
    EXPECT_EQ(watched.lock()->value(9), -1);
    view.reset();
    EXPECT_TRUE(watched.expired());

    // Given strides are measured by how far they really reach, not by stride(0) x dim(0).
    struct Case {
        MultiArray::Strides strides;
        std::size_t offset;
        bool fits;
    };
    // For shape {2, 3} the last element lies at offset + strides[0] + 2 * strides[1], which must
    // stay below 10. Strides {1, 4} reach 9 and fit, {1, 5} reach 11 and do not; {3, 1} reaches 9
    // from offset 4 but 10 from offset 5. Multiplying only the first stride by its extent would
    // give 2 for {1, 5} and wrongly accept it.
    const Case cases[] = {{{1, 4}, 0, true}, {{1, 5}, 0, false}, {{3, 1}, 4, true}, {{3, 1}, 5, false}};
    auto ten = contiguous({10});
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.strides) + " at " + std::to_string(c.offset));
        if (c.fits) {
            auto strided = ANEMemoryUtils::createZeroCopyView(ten, c.offset, {2, 3}, c.strides);
            // Logical index 5 is position (1, 2), the farthest element. `ten` holds its own
            // indices as values, so the value read is also the storage position that the strides
            // led to.
            EXPECT_EQ(strided->value(5), static_cast<double>(c.offset + c.strides[0] + 2 * c.strides[1]));
        } else {
            // With explicit strides a view that does not fit is reported as invalidShape, whereas
            // the optimizer's own method above reports invalidArrayBounds. Callers that tell the
            // cases apart depend on this.
            EXPECT_EQ(errorOf([&] { ANEMemoryUtils::createZeroCopyView(ten, c.offset, {2, 3}, c.strides); }),
                      ANEMemoryError::Case::invalidShape);
        }
    }
}

TEST(ANEMemoryUtilsTest, StrideAwareCopyMovesRowsAndNeverWritesIntoPadding) {
    auto padded = ANEMemoryUtils::createAlignedArray({2, 20}, MultiArrayDataType::float32, true);
    fillLogical(*padded, 1);
    // The second source row starts at storage index 32 but belongs at index 20 here. The
    // destination starts out at -100 and up, so an element that was not copied cannot pass for a
    // copied one.
    auto dense = contiguous({2, 20}, -100);
    ANEMemoryUtils::strideAwareCopy(*padded, *dense);
    for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(dense->data<float>()[i], static_cast<float>(i + 1)) << i;

    // A destination whose row gaps belong to someone else: the columns 20 to 31 of a wider
    // array, seen through a view with the same strides as the source.
    auto wide = contiguous({2, 32}, 0);
    // The value -7 is not among the copied values 1 to 40, so a write into columns 20 to 31 would
    // be visible.
    std::fill_n(wide->data<float>(), 64, -7.0f);
    auto columns = ANEMemoryUtils::createZeroCopyView(wide, 0, {2, 20}, MultiArray::Strides{32, 1});
    // Equal strides on both sides make one block copy tempting, but that would carry the source's
    // padding into the neighbouring columns. The copy has to go row by row here.
    ANEMemoryUtils::strideAwareCopy(*padded, *columns);
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t column = 0; column < 32; ++column) {
            float expected = column < 20 ? static_cast<float>(row * 20 + column + 1) : -7.0f;
            ASSERT_EQ(wide->data<float>()[row * 32 + column], expected) << row << "," << column;
        }
    }

    // Rows of 21 pad to 32 just like rows of 20, so both arrays have the same strides and storage
    // size. Only the comparison of logical shapes can reject this pair.
    auto other = ANEMemoryUtils::createAlignedArray({2, 21}, MultiArrayDataType::float32, true);
    EXPECT_THROW(ANEMemoryUtils::strideAwareCopy(*padded, *other), std::invalid_argument);
}

TEST(ANEMemoryUtilsTest, Float16ConversionKeepsEveryValueAtItsLogicalIndex) {
    // The shapes cover padded rows under two outer dimensions, a single unpadded dimension, a row
    // that fills its 16 elements exactly, and one of 33 that spills over into a third group of 16.
    const Shape shapes[] = {{3, 5, 20}, {7}, {2, 16}, {1, 1, 33}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(::testing::PrintToString(shape));
        auto source = ANEMemoryUtils::createAlignedArray(shape, MultiArrayDataType::float32, true);
        for (std::size_t i = 0; i < source->count(); ++i) source->setValue(i, 0.37 * static_cast<double>(i) - 11.1);
        auto half = ANEMemoryUtils::convertToFloat16(*source);
        EXPECT_EQ(half->dataType(), MultiArrayDataType::float16);
        // Strides are counted in elements and computed without the data type, so the float16
        // result has the same strides as a float32 array of that shape, at half the bytes.
        EXPECT_EQ(half->strides(), ANEMemoryUtils::calculateOptimalStrides(shape));
        for (std::size_t i = 0; i < source->count(); ++i) {
            // The expectation goes through the scalar conversion both ways, because most of these
            // values are rounded in float16 and would not equal the source.
            float expected = platform::floatFromFloat16(platform::float16FromFloat(static_cast<float>(source->value(i))));
            ASSERT_EQ(half->value(i), expected) << i;
        }
    }
    auto integers = ANEMemoryUtils::createAlignedArray({4}, MultiArrayDataType::int32, true);
    EXPECT_EQ(errorOf([&] { ANEMemoryUtils::convertToFloat16(*integers); }), ANEMemoryError::Case::unsupportedDataType);
}

TEST(ANEMemoryOptimizerTest, OptimizedCopyWritesLogicalElementsAndClampsItsCounts) {
    ANEMemoryOptimizer optimizer;
    const std::vector<float> five = {1, 2, 3, 4, 5};
    std::vector<float> twenty(20);
    std::iota(twenty.begin(), twenty.end(), 100.0f);
    struct Case {
        const char* name;
        const std::vector<float>* source;
        std::size_t offset;
        bool pad;
        std::vector<float> expected;
    };
    // The destination holds ten nines. With 7 places left after offset 3, five values leave two
    // over, which become 0 with padding and stay 9 without; twenty values are cut to the first
    // seven. Elements before the offset are left alone in each case. An offset of 12 must be
    // caught before subtracting, since 10 - 12 wraps around in unsigned arithmetic.
    const Case cases[] = {
        {"padded", &five, 3, true, {9, 9, 9, 1, 2, 3, 4, 5, 0, 0}},
        {"unpadded", &five, 3, false, {9, 9, 9, 1, 2, 3, 4, 5, 9, 9}},
        {"longer source", &twenty, 3, true, {9, 9, 9, 100, 101, 102, 103, 104, 105, 106}},
        {"offset at the end", &five, 10, true, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
        {"offset beyond the end", &five, 12, true, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto destination = contiguous({10});
        std::fill_n(destination->data<float>(), 10, 9.0f);
        optimizer.optimizedCopy(*c.source, *destination, c.offset, c.pad);
        EXPECT_EQ(storageOf(*destination), c.expected);
    }

    auto padded = optimizer.createAlignedArray({2, 20}, MultiArrayDataType::float32);
    // Logical indices 10 to 29 are written, which crosses from the first row into the second at
    // 20. In storage that step goes from 19 to 32, so columns 20 to 31 must remain 0. Element 10
    // receives 100, hence 90 + i below.
    optimizer.optimizedCopy(twenty, *padded, 10, true);
    auto stored = storageOf(*padded);
    for (std::size_t column = 20; column < 32; ++column) ASSERT_EQ(stored[column], 0) << column;
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(padded->value(i), i < 10 ? 0 : i < 30 ? 90.0 + i : 0) << i;

    auto half = optimizer.createAlignedArray({10}, MultiArrayDataType::float16);
    // Floats are not carried over into a float16 destination: it reads as zeros afterwards, and
    // the call does not throw.
    optimizer.optimizedCopy(five, *half, 0, true);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(half->value(i), 0);
}

TEST(ANEMemoryOptimizerTest, PooledBuffersAreKeptPerKeyUntilTheLayoutChanges) {
    ANEMemoryOptimizer optimizer;
    auto first = optimizer.getPooledBuffer("chunk", {1, 80}, MultiArrayDataType::float32);
    first->setValue(0, 5);
    auto again = optimizer.getPooledBuffer("chunk", {1, 80}, MultiArrayDataType::float32);
    // Pointers are compared, so this means the same buffer and not merely an equal one.
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->value(0), 5);  // callers rely on what the last user left
    EXPECT_NE(optimizer.getPooledBuffer("other", {1, 80}, MultiArrayDataType::float32), first);

    auto reshaped = optimizer.getPooledBuffer("chunk", {1, 40}, MultiArrayDataType::float32);
    // `first` is still held by the test, so its address cannot have been reused and a different
    // pointer really means a new buffer. The same holds for the later comparisons with `reshaped`
    // and `initialised`.
    EXPECT_NE(reshaped, first);
    EXPECT_EQ(optimizer.getPooledBuffer("chunk", {1, 40}, MultiArrayDataType::float32), reshaped);
    EXPECT_NE(optimizer.getPooledBuffer("chunk", {1, 40}, MultiArrayDataType::float16), reshaped);

    optimizer.initializePooledBuffer("chunk", {1, 40}, MultiArrayDataType::float32);
    auto initialised = optimizer.getPooledBuffer("chunk", {1, 40}, MultiArrayDataType::float32);
    EXPECT_NE(initialised, reshaped);
    optimizer.clearBufferPool();
    EXPECT_NE(optimizer.getPooledBuffer("chunk", {1, 40}, MultiArrayDataType::float32), initialised);
}

TEST(MLArrayCacheTest, ReusedArraysComeBackClearedInTheRequestedLayout) {
    MLArrayCache cache;
    auto array = cache.getArray({2, 20}, MultiArrayDataType::float32);
    fillLogical(*array, 1);
    cache.returnArray(array);
    EXPECT_EQ(cache.cachedArrayCount({2, 20}, MultiArrayDataType::float32), 1u);
    auto reused = cache.getArray({2, 20}, MultiArrayDataType::float32);
    // The test still holds `array` when the cache hands it out again, so returning an array does
    // not stop the old holder from reaching it. It must not be used after returnArray, as its
    // contents are cleared for the next user.
    EXPECT_EQ(reused, array);
    for (std::size_t i = 0; i < reused->count(); ++i) ASSERT_EQ(reused->value(i), 0) << i;

    // Borrowed arrays would be handed out in another layout, or sharing their source's memory.
    cache.returnArray(contiguous({2, 20}));
    // The one cached array of this layout was taken out again above, so a count of 0 means that
    // the returned one was refused. Its strides are {20, 1}, where the cache hands out {32, 1}.
    EXPECT_EQ(cache.cachedArrayCount({2, 20}, MultiArrayDataType::float32), 0u);
    auto wide = cache.getArray({2, 32}, MultiArrayDataType::float32);
    cache.returnArray(ANEMemoryUtils::createZeroCopyView(wide, 0, {1, 20}));  // aligned and padded, but a view
    EXPECT_EQ(cache.cachedArrayCount({1, 20}, MultiArrayDataType::float32), 0u);
}

TEST(MLArrayCacheTest, TheBudgetIsSharedAmongTheKeys) {
    MLArrayCache cache;
    // With a single key in use, 25 arrays are all accepted. Three more keys then take one each,
    // and the next array of the first key is dropped: 25 is what each of four keys gets from a
    // total of 100.
    for (int i = 0; i < 25; ++i) cache.returnArray(ANEMemoryUtils::createAlignedArray({4}, MultiArrayDataType::float32, true));
    for (std::size_t size : {5, 6, 7}) {
        cache.returnArray(ANEMemoryUtils::createAlignedArray({size}, MultiArrayDataType::float32, true));
    }
    cache.returnArray(ANEMemoryUtils::createAlignedArray({4}, MultiArrayDataType::float32, true));
    EXPECT_EQ(cache.cachedArrayCount({4}, MultiArrayDataType::float32), 25u);
    EXPECT_EQ(cache.cachedArrayCount({5}, MultiArrayDataType::float32), 1u);

    struct Case {
        std::size_t pairs;
        std::size_t each;
    };
    // The counts match 100 divided by the number of pairs in whole numbers, with at most 5 each:
    // one pair gets 5, 30 pairs get 3, and 101 pairs get none.
    for (const auto& c : {Case{1, 5}, Case{30, 3}, Case{101, 0}}) {
        SCOPED_TRACE(c.pairs);
        MLArrayCache warmed;
        std::vector<std::pair<Shape, MultiArrayDataType>> shapes;
        for (std::size_t i = 0; i < c.pairs; ++i) shapes.push_back({{1, i + 1}, MultiArrayDataType::float32});
        warmed.prewarm(shapes);
        EXPECT_EQ(warmed.cachedArrayCount({1, 1}, MultiArrayDataType::float32), c.each);
        EXPECT_EQ(warmed.cachedArrayCount({1, c.pairs}, MultiArrayDataType::float32), c.each);
    }
}

TEST(MultiArrayExtensionsTest, FillsAndCopiesReachEveryElementAndNoPadding) {
    auto half = ANEMemoryUtils::createAlignedArray({3, 5}, MultiArrayDataType::float16, true);
    // Fresh arrays already read as zero, so a value is stored first; otherwise the zero fill could
    // do nothing and still pass.
    resetData(*half, 2.5);
    resetData(*half, 0);
    for (std::size_t i = 0; i < half->count(); ++i) EXPECT_EQ(half->value(i), 0);

    struct Case {
        Shape shape;
        MultiArrayDataType type;
        double value;
        double expected;
    };
    // Filling converts to the element type. For int32, -7.9 is truncated toward zero to -7 rather
    // than rounded to -8, and 0.1 becomes the nearest float16 value. The rows of 16 have no gap,
    // while those of 5 and 3 do.
    const Case fills[] = {
        {{4, 16}, MultiArrayDataType::float32, 1.5, 1.5},
        {{3, 5}, MultiArrayDataType::float32, 1.5, 1.5},
        {{2, 16}, MultiArrayDataType::int32, -7.9, -7},
        {{9}, MultiArrayDataType::float64, 0.25, 0.25},
        {{2, 3}, MultiArrayDataType::float16, 0.1, 0.0999755859375},
    };
    for (const auto& c : fills) {
        SCOPED_TRACE(::testing::PrintToString(c.shape));
        auto array = ANEMemoryUtils::createAlignedArray(c.shape, c.type, true);
        resetData(*array, c.value);
        for (std::size_t i = 0; i < array->count(); ++i) ASSERT_EQ(array->value(i), c.expected) << i;
        // Padding of the rows stays as allocated.
        for (std::size_t row = 0; row < array->rowCount(); ++row) {
            for (std::size_t gap = array->rowLength(); gap < array->strides()[0] && c.shape.size() > 1; ++gap) {
                // Padding has no logical index, so it is reached by bytes: the row's offset plus
                // the column, times the element size. The bound strides()[0] is the distance
                // between rows only because the shapes here have at most two dimensions.
                auto* bytes = static_cast<const unsigned char*>(array->dataPointer()) +
                              (array->rowOffset(row) + gap) * array->elementSize();
                ASSERT_TRUE(std::all_of(bytes, bytes + array->elementSize(), [](unsigned char b) { return b == 0; }));
            }
        }
    }

    auto source = ANEMemoryUtils::createAlignedArray({3, 5}, MultiArrayDataType::float32, true);
    fillLogical(*source, 1);
    auto same = ANEMemoryUtils::createAlignedArray({3, 5}, MultiArrayDataType::float32, true);
    copyData(*same, *source);
    auto dense = contiguous({3, 5}, 0);
    copyData(*dense, *source);
    for (std::size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(same->value(i), i + 1.0);
        EXPECT_EQ(dense->data<float>()[i], i + 1.0f);
    }
    // A shorter source is allowed: four elements are replaced and the rest keep 5 to 15 from the
    // copy before.
    auto shorter = contiguous({4}, 50);
    copyData(*dense, *shorter);
    EXPECT_EQ(storageOf(*dense), (std::vector<float>{50, 51, 52, 53, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

}  // namespace
}  // namespace sonavel
