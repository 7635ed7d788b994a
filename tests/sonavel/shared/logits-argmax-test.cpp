/*
 * Checks picking the best token per frame and copying out leading rows, on a small array whose
 * rows are padded in memory. The helper fills the same logical values for each element type, so
 * one set of expected answers serves them all.
 */
#include "sonavel/shared/logits-argmax.hpp"

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// Three frames of five tokens in a padded layout, so that rows carry padding after them.
std::shared_ptr<MultiArray> logits(MultiArrayDataType type) {
    // Each frame guards a case. Frame 0 ties 0.9 at tokens 1 and 3, and the first wins. Frame 1 is
    // all negative, so a search starting from 0 would miss token 2. Frame 2 has its largest value
    // in the last token.
    const float values[3][5] = {{0.1f, 0.9f, 0.3f, 0.9f, -1}, {-2, -3, -1.5f, -4, -5}, {4, 0, 0, 0, 4.5f}};
    auto array = MultiArray::make({1, 3, 5}, type);
    for (std::size_t frame = 0; frame < 3; ++frame) {
        for (std::size_t token = 0; token < 5; ++token) array->setValue(frame * 5 + token, values[frame][token]);
    }
    // Padding holds large values that must never be read.
    if (type == MultiArrayDataType::float32) {
        for (std::size_t frame = 0; frame < 3; ++frame) {
            // Written through the raw pointer, with the stride as row step, because setValue
            // addresses logical elements and cannot reach the padding.
            for (std::size_t pad = 5; pad < array->strides()[1]; ++pad) array->data<float>()[frame * array->strides()[1] + pad] = 99;
        }
    }
    return array;
}

TEST(LogitsArgmax, PicksTheFirstLargestValuePerFrameInEveryElementType) {
    for (auto type : {MultiArrayDataType::float32, MultiArrayDataType::float16, MultiArrayDataType::float64}) {
        SCOPED_TRACE(static_cast<int>(type));
        auto array = logits(type);
        // Without padding, the checks below would say nothing about skipping it.
        ASSERT_GT(array->strides()[1], 5u);
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 3), (std::vector<int>{1, 2, 4}));
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 2), (std::vector<int>{1, 2}));
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 0), std::vector<int>{});
        EXPECT_EQ(LogitsArgmax::argmaxPerFrame(*array, 7), (std::vector<int>{1, 2, 4}));  // never past the array
    }
}

TEST(LogitsArgmax, LeadingRowsCopyTheVocabularyValues) {
    auto array = logits(MultiArrayDataType::float16);
    EXPECT_TRUE(LogitsArgmax::leadingRows(*array, 0).empty());
    // Asking for 10 rows yields the 3 that exist, each holding 5 values without padding.
    auto rows = LogitsArgmax::leadingRows(*array, 10);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1], (std::vector<float>{-2, -3, -1.5f, -4, -5}));
    EXPECT_FLOAT_EQ(rows[0][0], 0.0999755859375f);  // 0.1 widened from half precision
}

}  // namespace
}  // namespace sonavel
