/*
 * Checks vector normalisation and log-sum-exp on small inputs with known answers, including the
 * empty, all-zero and very large ones where a direct formula would divide by zero or overflow.
 */
#include "sonavel/shared/vdsp-operations.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

TEST(VDSPOperationsTest, NormalisingAndLogSumExp) {
    EXPECT_TRUE(VDSPOperations::l2Normalize(std::vector<float>{}).empty());
    // A zero vector has no direction and comes back unchanged instead of as NaN.
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>(3, 0.0f)), std::vector<float>(3, 0.0f));
    // The length is 5, so the result is 3/5 and 4/5.
    EXPECT_EQ(VDSPOperations::l2Normalize(std::vector<float>{3, 4}), (std::vector<float>{0.6f, 0.8f}));
    // An empty sum is 0, and its logarithm is minus infinity.
    EXPECT_EQ(VDSPOperations::logSumExp(std::vector<float>{}), -std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{0, 0}), std::log(2.0f));
    // Large values do not overflow: the maximum is taken out first.
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{1000, 1000}), 1000 + std::log(2.0f));
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp(std::vector<float>{-1, 2, 0.5f}),
                    float(std::log(std::exp(-1.0) + std::exp(2.0) + std::exp(0.5))));
}

}  // namespace
}  // namespace sonavel
