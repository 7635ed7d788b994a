/*
 * Pins down the flow and vocoder bucket sizes of both capacities and the number of speech tokens a
 * prompt leaves room for.
 */
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-output-capacity.hpp"

#include <gtest/gtest.h>

namespace sonavel {
namespace {

TEST(ChatterboxNanoOutputCapacityTest, BucketsAndTheBudgetTheyLeave) {
    using enum ChatterboxNanoOutputCapacity;
    EXPECT_EQ(allChatterboxNanoOutputCapacities.front(), standard);
    struct Case {
        ChatterboxNanoOutputCapacity capacity;
        int promptTokens;
        int budget;
    };
    // The budget is the token bucket less the prompt and 3 slots for the closing silence, and not
    // below zero: 500 - 150 - 3 = 347, 1000 - 996 - 3 = 1, and 500 - 498 - 3 = -1 gives 0.
    const Case cases[] = {
        {standard, 150, 347}, {extended, 150, 847}, {standard, 0, 497}, {standard, 497, 0},
        {standard, 498, 0},   {standard, 5000, 0},  {extended, 997, 0}, {extended, 996, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << rawValue(c.capacity) << " " << c.promptTokens);
        EXPECT_EQ(generationBudget(c.capacity, c.promptTokens), c.budget);
    }
    for (auto capacity : allChatterboxNanoOutputCapacities) {
        // Two mel frames per token slot; the vocoder's noise is 480 samples a frame.
        EXPECT_EQ(melFrameBucket(capacity), 2 * flowTokenBucket(capacity));
    }
    EXPECT_EQ(flowTokenBucket(standard), 500);
    EXPECT_EQ(flowTokenBucket(extended), 1000);
}

}  // namespace
}  // namespace sonavel
