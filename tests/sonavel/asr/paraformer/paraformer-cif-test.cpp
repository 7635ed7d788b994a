/*
 * Checks two pieces of arithmetic without any model: how per-frame weights gather rows into
 * embeddings, and how a frame count maps to an encoder bucket. The rows a, b and c differ by
 * powers of ten, so a row mixed in with the wrong share shows up clearly in the sum. The bucket
 * cases include negative, exact and oversized counts.
 */
#include "sonavel/asr/paraformer/paraformer-cif.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

TEST(ParaformerCifTest, FiresWhenTheRunningWeightReachesOne) {
    const std::vector<float> a = {1, 2, 4}, b = {10, 20, 40}, c = {100, 200, 400};
    const auto scaled = [](float k, const std::vector<float>& row) {
        std::vector<float> out;
        for (float v : row) out.push_back(k * v);
        return out;
    };
    const auto sum = [](std::vector<float> x, const std::vector<float>& y) {
        for (std::size_t i = 0; i < x.size(); ++i) x[i] += y[i];
        return x;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<float>> rows;
        std::vector<float> alphas;
        std::vector<std::vector<float>> embeds;
        std::vector<std::int64_t> frames;
    };
    // The tail adds enough weight to lift 0.6 to a fire but not 0.2, and its fire gets the index
    // one past the last row. In the split case 0.5 + 0.3 leaves 0.2 to reach 1, so c gives 0.2 and
    // its other 0.1 stays unfired.
    const std::vector<Case> cases = {
        {"no rows: the tail alone never fires", {}, {}, {}, {}},
        {"the tail completes a light frame", {a}, {0.6f}, {scaled(0.6f, a)}, {1}},
        {"a full frame fires once", {a}, {1.0f}, {a}, {0}},
        {"a heavy frame fires inside and in the tail", {a}, {2.5f}, {a, scaled(1.5f, a)}, {0, 1}},
        {"the firing frame is split", {a, b, c}, {0.5f, 0.3f, 0.3f},
         {sum(sum(scaled(0.5f, a), scaled(0.3f, b)), scaled(0.2f, c))}, {2}},
        {"weights past the rows are ignored", {a}, {0.2f, 0.9f}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fired = ParaformerCif::integrateAndFireWithFireFrames(c.rows, c.alphas);
        EXPECT_EQ(fired.fireFrames, c.frames);
        ASSERT_EQ(fired.embeds.size(), c.embeds.size());
        for (std::size_t t = 0; t < c.embeds.size(); ++t) {
            ASSERT_EQ(fired.embeds[t].size(), c.embeds[t].size());
            for (std::size_t d = 0; d < c.embeds[t].size(); ++d) {
                // The tolerance is relative above 1 and absolute below it, so an expected 94
                // allows 0.0094.
                EXPECT_NEAR(fired.embeds[t][d], c.embeds[t][d], 1e-4f * std::max(1.0f, std::fabs(c.embeds[t][d])));
            }
        }
    }
    EXPECT_EQ(ParaformerCif::integrateAndFireWithFireFrames({}, {}).embeds.size(), 0u);
}

TEST(ParaformerCifTest, EncoderBuckets) {
    const std::pair<std::int64_t, std::int64_t> cases[] = {{-4, 128}, {0, 128}, {128, 128}, {129, 256},
                                                           {512, 512}, {1025, 1800}, {5000, 1800}};
    for (const auto& [frames, bucket] : cases) EXPECT_EQ(ParaformerConfig::pickEncoderBucket(frames), bucket) << frames;
}

}  // namespace
}  // namespace sonavel
