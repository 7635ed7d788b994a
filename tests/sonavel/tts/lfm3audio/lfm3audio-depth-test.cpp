/*
 * Checks how the depth decoder turns a 2048-value hidden state into twelve codes, together with
 * the random draw, top-k threshold and presence history behind that choice, and the embedding of a
 * finished frame. A test draws a codebook order and noise from a seeded generator, hands them to
 * frame with the history, and compares the codes with those a scripted model must give. frame
 * reads the history but adds nothing to it, so the caller pushes. The synthetic model logs the
 * slots it receives in a recorder shared with the fixture.
 */
#include "sonavel/tts/lfm3audio/lfm3audio-depth.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "../../asr/lfm3audio/lfm3audio-test-models.hpp"
#include "lfm3audio-speech-test-models.hpp"
#include "platform/ml/float16.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testing::failure;

using namespace LFM3AudioCodebook;

// A draw uses a fixed number of outputs, so a seed also settles the frames that follow: 11 for the
// shuffle and 24204 / 2 = 12102 for the noise. Equal end states show that none was skipped or
// added.
TEST(LFM3AudioRandomTest, SplitMix64GivesItsPublishedOutputsAndADrawTakesTwelveThousandOneHundredThirteen) {
    LFM3AudioRandom random{0};
    EXPECT_EQ(random.next(), 0xE220A8397B1DCDAFULL);

    LFM3AudioRandom drawn{42}, counted{42};
    std::vector<float> scratch;
    const auto frame = LFM3AudioDepthFrame::draw(drawn, scratch);
    std::vector<std::uint64_t> outputs;
    for (std::size_t i = 0; i < LFM3AudioDepthFrame::outputsPerFrame; ++i) outputs.push_back(counted.next());
    EXPECT_EQ(drawn.state, counted.state);
    // The shuffle takes the first 11 outputs, from the last position down.
    std::array<int, 12> order{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Position k swaps with an index from 0 to k, so k = 11 takes output 0 modulo 12 and k = 1
    // takes output 10 modulo 2.
    for (std::uint64_t k = 11; k >= 1; --k) std::swap(order[k], order[outputs[11 - k] % (k + 1)]);
    EXPECT_EQ(frame.order, order);
    // Then two 24-bit uniforms per output, each turned into a Gumbel sample.
    const auto gumbel = [](std::uint64_t bits) { return -std::log(-std::log((double(bits) + 0.5) / 16777216.0)); };
    // Output 11 + i makes noise 2i from its top 24 bits and noise 2i + 1 from the next 24; the low
    // 16 are dropped. The 0.5 added to the bits keeps the uniform off 0 and 1, so both logarithms
    // stay finite.
    EXPECT_NEAR(platform::floatFromFloat16(frame.noise[0]), gumbel(outputs[11] >> 40), 2e-3);
    EXPECT_NEAR(platform::floatFromFloat16(frame.noise[1]), gumbel((outputs[11] >> 16) & 0xFFFFFF), 2e-3);
    EXPECT_NEAR(platform::floatFromFloat16(frame.noise[24203]), gumbel((outputs[12112] >> 16) & 0xFFFFFF), 2e-2);
    EXPECT_EQ(scratch.size(), flatSize);
}

TEST(LFM3AudioDepthTest, KthLargestAgreesWithAFullSort) {
    std::mt19937 random(9);
    std::uniform_real_distribution<float> value(-5, 5);
    for (int round = 0; round < 50; ++round) {
        std::vector<float> values(1 + random() % 2017);
        for (auto& v : values) v = float(int(value(random) * 4)) / 4;  // with ties
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        // k runs from -1 to one past the size to exercise the clamp: below 1 it means the largest
        // value, beyond the size the smallest.
        const int k = int(random() % (values.size() + 3)) - 1;
        const std::size_t expected = std::size_t(std::clamp(k, 1, int(values.size()))) - 1;
        ASSERT_EQ(LFM3AudioDepthDecoder::kthLargest(values.data(), values.size(), k), sorted[expected]);
    }
    // An empty range gives minus infinity without reading the pointer.
    EXPECT_EQ(LFM3AudioDepthDecoder::kthLargest(nullptr, 0, 3), -INFINITY);
}

TEST(LFM3AudioDepthTest, HistoriesCountTheLastWindowFramesOnly) {
    const auto frameOf = [](std::int32_t code) {
        LFM3AudioFrame frame;
        frame.fill(code);
        return frame;
    };
    LFM3AudioPresenceHistory one(1);
    one.push(frameOf(5));
    one.push(frameOf(6));
    EXPECT_EQ(one.count(5), 0);
    EXPECT_EQ(one.count(6), 1);
    // Counts are kept by flat index, codebook x 2017 + code, so this is code 6 in the last
    // codebook.
    EXPECT_EQ(one.count(11 * 2017 + 6), 1);

    LFM3AudioPresenceHistory full;
    // One push more than the default window of 4096 drops the only frame of sevens.
    for (int i = 0; i < 4097; ++i) full.push(frameOf(i == 0 ? 7 : 8));
    EXPECT_EQ(full.count(7), 0);
    EXPECT_EQ(full.count(8), 4096);
    const auto mask = full.mask();
    // The mask holds presence and not the count: 4096 sightings still give 1.
    EXPECT_EQ(platform::floatFromFloat16(mask[8]), 1.0f);
    EXPECT_EQ(platform::floatFromFloat16(mask[7]), 0.0f);

    LFM3AudioPresenceHistory off(0);
    off.push(frameOf(3));
    EXPECT_EQ(off.count(3), 0);
    // Codes go up to 2016 here, one more than the codec takes, and the check applies even when the
    // window keeps nothing.
    EXPECT_EQ(failure([&] { off.push(frameOf(2017)); }), "LFM3-Audio processing failed: frame code 2017");
}

// Fixture whose depth model ignores its input: the script fixes the logits, so the expected codes
// follow from the sampling settings, the draw and the history alone.
class LFM3AudioDepthDecoderTest : public ::testing::Test {
protected:
    LFM3AudioDepthDecoderTest() {
        std::vector<std::size_t> codes{2016};
        for (std::size_t c = 0; c < 12; ++c) codes.insert(codes.end(), {100 * c + 7, 100 * c + 8});
        testing::writeDepthTables(folder / "depth_tables.f16.bin", codes);
    }

    // The script is handed to the model here, so a test that changes it has to build another
    // decoder afterwards.
    LFM3AudioDepthDecoder decoder(LFM3AudioSpeechSampling sampling) {
        const auto bundle = folder / "DepthDecoder.mlmodelc";
        registry.write(testing::syntheticDepthModel(script, recorder), bundle);
        return LFM3AudioDepthDecoder(platform::Model::load(bundle, {.functionName = "depth_in"}),
                                     platform::Model::load(bundle, {.functionName = "depth_pass"}),
                                     LFM3AudioTables::mapped(folder / "depth_tables.f16.bin", 49571840), sampling);
    }

    testsupport::TemporaryFolder folder;
    testing::LFM3AudioModelRegistry registry;
    std::shared_ptr<testing::LFM3AudioSpeechRecorder> recorder = std::make_shared<testing::LFM3AudioSpeechRecorder>();
    // Codebook c scores its code 100 c + 7 at 4, the next code at 3.8, the rest 0.
    testing::LFM3AudioDepthScript script = [](const std::vector<float>&) {
        std::vector<float> logits(flatSize, 0.0f);
        for (std::size_t c = 0; c < 12; ++c) {
            logits[c * entries + 100 * c + 7] = 4.0f;
            logits[c * entries + 100 * c + 8] = 3.8f;
        }
        return logits;
    };
};

TEST_F(LFM3AudioDepthDecoderTest, GreedyCodesAreThePenalisedArgmaxAndPassesSeeTheDecidedSlots) {
    // Temperature 0 takes the largest penalised logit, so the draw matters only for its codebook
    // order.
    auto depth = decoder({.temperature = 0, .topK = 128, .penalty = 1.1f, .window = 4096});
    LFM3AudioRandom random{1};
    std::vector<float> scratch;
    const auto draw = LFM3AudioDepthFrame::draw(random, scratch);
    LFM3AudioPresenceHistory history;
    const auto codes = depth.frame(std::vector<std::uint16_t>(2048), draw, history);
    for (std::size_t c = 0; c < 12; ++c) EXPECT_EQ(codes[c], std::int32_t(100 * c + 7)) << c;

    // Pass p sees the slots of the codebooks decided before it: din row c plus table row.
    ASSERT_EQ(recorder->passSlots.size(), 3u);
    // Four codebooks are decided per pass, in the drawn order: pass 0 sees none, pass 1 the first
    // four and pass 2 the first eight. The last four do not reach a pass of this frame.
    for (std::size_t pass = 0; pass < 3; ++pass) {
        for (std::size_t k = 0; k < 12; ++k) {
            const auto c = std::size_t(draw.order[k]);
            const auto& slots = recorder->passSlots[pass];
            EXPECT_EQ(slots[c * 1024], float(c));
            // The second value is the chosen code plus one, so 100 c + 7 shows as 100 c + 8, and 0
            // marks a slot not yet decided.
            EXPECT_EQ(slots[c * 1024 + 1], k < 4 * pass ? float(100 * c + 8) : 0.0f) << pass << " " << c;
        }
    }

    // A code seen in the window shrinks by the penalty: 4 / 1.1 < 3.8.
    LFM3AudioFrame seen;
    // History is kept per codebook, and only codebook 0 has 7 as its best code, so it alone
    // changes its choice.
    seen.fill(7);
    history.push(seen);
    auto penalised = depth.frame(std::vector<std::uint16_t>(2048), draw, history);
    EXPECT_EQ(penalised[0], 8);
    // This also shows that the first frame call left no trace in the history: had it been
    // recorded, 107 would have dropped to 3.64 and lost to 3.8.
    EXPECT_EQ(penalised[1], 107);
    auto unpenalised = decoder({.temperature = 0, .topK = 128, .penalty = 1.0f, .window = 4096});
    EXPECT_EQ(unpenalised.frame(std::vector<std::uint16_t>(2048), draw, history)[0], 7);

    // A negative logit grows in magnitude: -1 x 1.1 falls below -1.05.
    script = [](const std::vector<float>&) {
        std::vector<float> logits(flatSize, -2.0f);
        for (std::size_t c = 0; c < 12; ++c) {
            logits[c * entries + 7] = -1.0f;
            logits[c * entries + 8] = -1.05f;
        }
        return logits;
    };
    auto negative = decoder({.temperature = 0, .topK = 128, .penalty = 1.1f, .window = 4096});
    // Dividing would lift -1 to -0.91 and favour the repeated code; multiplying gives -1.1, so
    // code 8 wins.
    EXPECT_EQ(negative.frame(std::vector<std::uint16_t>(2048), draw, history)[3], 8);
}

TEST_F(LFM3AudioDepthDecoderTest, SamplingIsRepeatableAndTopOneKeepsOnlyTheMaximum) {
    auto depth = decoder({});
    std::vector<float> scratch;
    LFM3AudioPresenceHistory history;
    std::vector<LFM3AudioFrame> runs;
    for (int run = 0; run < 2; ++run) {
        // Reseeding for each run gives both the same order and noise; the history stays empty
        // throughout.
        LFM3AudioRandom random{77};
        runs.push_back(depth.frame(std::vector<std::uint16_t>(2048), LFM3AudioDepthFrame::draw(random, scratch), history));
    }
    EXPECT_EQ(runs[0], runs[1]);
    for (auto code : runs[0]) EXPECT_TRUE(code >= 0 && code <= 2016);

    // Only the logit of 4 survives a top-k of 1, so no noise can move the choice to the code at
    // 3.8.
    auto top1 = decoder({.temperature = 1, .topK = 1, .penalty = 1, .window = 4096});
    for (std::uint64_t seed = 0; seed < 5; ++seed) {
        LFM3AudioRandom random{seed};
        const auto codes = top1.frame(std::vector<std::uint16_t>(2048), LFM3AudioDepthFrame::draw(random, scratch), history);
        for (std::size_t c = 0; c < 12; ++c) ASSERT_EQ(codes[c], std::int32_t(100 * c + 7));
    }
    // draw advances its generator through a reference and so needs an lvalue; the temporary lives
    // until the whole expression ends.
    EXPECT_EQ(failure([&] { depth.frame(std::vector<std::uint16_t>(2047), LFM3AudioDepthFrame::draw(*std::make_unique<LFM3AudioRandom>(), scratch), history); }),
              "LFM3-Audio processing failed: depth decoder hidden size 2047");
}

TEST_F(LFM3AudioDepthDecoderTest, ModelsOfOtherShapesAreRefused) {
    auto wrong = testing::syntheticDepthModel(script, recorder);
    // One value short of 12 x 2017 = 24204.
    wrong.functions["depth_pass"].outputs["logits"] = {
        .multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 24203}, platform::MultiArrayDataType::float16)};
    const auto bundle = folder / "Wrong.mlmodelc";
    registry.write(std::move(wrong), bundle);
    const auto tables = LFM3AudioTables::mapped(folder / "depth_tables.f16.bin", 49571840);
    EXPECT_EQ(failure([&] {
                  LFM3AudioDepthDecoder(platform::Model::load(bundle, {.functionName = "depth_in"}),
                                        platform::Model::load(bundle, {.functionName = "depth_pass"}), tables, {});
              }),
              "Invalid LFM3-Audio model: unexpected depth decoder shapes");
    // Here depth_pass takes the place of depth_in. Its lack of an input h is reported ahead of the
    // logits size, which is wrong in this bundle too.
    EXPECT_EQ(failure([&] {
                  LFM3AudioDepthDecoder(platform::Model::load(bundle, {.functionName = "depth_pass"}),
                                        platform::Model::load(bundle, {.functionName = "depth_pass"}), tables, {});
              }),
              "Invalid LFM3-Audio model: missing tensor h");
}

TEST(LFM3AudioCodebookEmbeddingTest, AFrameSumsOneTableRowPerCodebook) {
    const testsupport::TemporaryFolder folder;
    std::map<std::size_t, std::vector<float>> rows;
    for (std::size_t c = 0; c < 12; ++c) {
        std::vector<float> row(1 + c + 1, 0.0f);
        // Column 0 is shared by the twelve rows and column 1 + c belongs to codebook c, so the sum
        // shows how many rows were added and that they came from the right codebooks.
        row[0] = 1.0f;
        row[1 + c] = 0.5f;
        rows[c * 2017 + 2016] = row;
        rows[c * 2017 + 3] = {2.0f};
    }
    testing::writeSparseHalfTable(folder / "codebook.bin", 24204, 2048, rows);
    // The byte size is 24204 rows x 2048 values x 2 bytes.
    const LFM3AudioCodebookEmbedding embedding{LFM3AudioTables::mapped(folder / "codebook.bin", 99139584)};
    LFM3AudioFrame ended;
    ended.fill(2016);
    const auto row = embedding.embed(ended);
    ASSERT_EQ(row.size(), 2048u);
    EXPECT_EQ(platform::floatFromFloat16(row[0]), 12.0f);
    for (std::size_t c = 0; c < 12; ++c) EXPECT_EQ(platform::floatFromFloat16(row[1 + c]), 0.5f);
    LFM3AudioFrame mixed;
    mixed.fill(3);
    mixed[4] = 2016;
    // Eleven rows give 2 and one gives 1.
    EXPECT_EQ(platform::floatFromFloat16(embedding.embed(mixed)[0]), 23.0f);
    mixed[4] = 2017;
    // Code 2017 in codebook 4 would address row 0 of codebook 5, so it has to be refused before
    // the lookup.
    EXPECT_EQ(failure([&] { embedding.embed(mixed); }), "LFM3-Audio processing failed: frame code 2017");
}

}  // namespace
}  // namespace sonavel
