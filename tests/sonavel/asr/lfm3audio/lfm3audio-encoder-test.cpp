/*
 * Pins how mel frames become encoder calls and how those calls run. LFM3AudioEncoderPlanner turns
 * pushed frames into calls, each with a padded mel window, the masks m1 and m2 and an attention
 * mask; LFM3AudioCoreMLEncoder feeds them to the model function of the given size and appends the
 * resulting rows. The planner's tests read the inputs directly, while the encoder's tests run
 * synthetic models that record their calls and number their rows. The planner counts the rows so
 * far and the encoder holds the caches, so both must start a stream together.
 */
#include "sonavel/asr/lfm3audio/lfm3audio-encoder.hpp"

#include <gtest/gtest.h>

#include "lfm3audio-test-models.hpp"
#include "platform/ml/float16.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// Turns a refusal into its description, so that it is checked with one string comparison.
// Exceptions of other types pass through and fail the test.
template <class Body>
std::string failure(Body body) {
    try {
        body();
    } catch (const LFM3AudioError& error) {
        return error.description();
    }
    return "no error";
}

// Frames whose band b at frame t holds t + 1 + b / 1000 (t counted over the whole stream).
LFM3AudioMelBuffer frames(std::size_t first, std::size_t count) {
    LFM3AudioMelBuffer mel{std::vector<float>(128 * count), count};
    for (std::size_t b = 0; b < 128; ++b) {
        // Values lie band by band. The + 1 keeps real frames from being 0, so a zero in a planned
        // window is padding.
        for (std::size_t t = 0; t < count; ++t) mel.data[b * count + t] = float(first + t + 1) + float(b) / 1000.0f;
    }
    return mel;
}

std::vector<int> visibleColumns(const std::vector<float>& mask, std::size_t row, std::size_t columns) {
    std::vector<int> visible;
    for (std::size_t c = 0; c < columns; ++c) {
        if (mask[row * columns + c] == 0.0f) visible.push_back(int(c));
    }
    return visible;
}

std::vector<int> range(int first, int last) {
    std::vector<int> values;
    for (int v = first; v <= last; ++v) values.push_back(v);
    return values;
}

// zeros, then count ones, then zeros up to size (default: none after).
std::vector<float> ones(std::size_t zeros, std::size_t count, std::size_t size = 0) {
    std::vector<float> values(zeros, 0.0f);
    values.resize(zeros + count, 1.0f);
    values.resize(std::max(size, values.size()), 0.0f);
    return values;
}

TEST(LFM3AudioEncoderPlannerTest, LiveCallsSeeTheirContextAndAtMostWindowPositions) {
    // A row takes 8 frames, so each chunk of 96 fills one call of 12 rows. The window is 8 context
    // frames + 96 = 104 columns, and m1 and m2 have 104 / 2 = 52 and 104 / 4 = 26 entries.
    LFM3AudioEncoderPlanner planner(12);
    std::vector<LFM3AudioEncoderCall> calls;
    for (std::size_t chunk = 0; chunk < 4; ++chunk) {
        auto ready = planner.push(frames(chunk * 96, 96), false);
        ASSERT_EQ(ready.size(), 1u);
        calls.push_back(std::move(ready[0]));
    }
    // First call: 8 zero frames lead the window and are masked out.
    const auto& first = calls[0];
    EXPECT_EQ(first.outputRows, 12u);
    EXPECT_EQ(first.m1, ones(4, 48));
    EXPECT_EQ(first.m2, ones(2, 24));
    for (std::size_t column = 0; column < 8; ++column) EXPECT_EQ(first.mel[5 * 104 + column], 0.0f);
    EXPECT_FLOAT_EQ(first.mel[5 * 104 + 8], 1.005f);
    EXPECT_FLOAT_EQ(first.mel[5 * 104 + 103], 96.005f);
    // The 43 columns are 31 cached positions and then the call's own 12. Row j sits at column 31 +
    // j and sees itself and earlier rows, but no later ones.
    for (std::size_t j = 0; j < 12; ++j) EXPECT_EQ(visibleColumns(first.mask, j, 43), range(31, 31 + int(j))) << j;
    // Second: the last 8 frames of the first call as context, 12 cached positions.
    const auto& second = calls[1];
    EXPECT_EQ(second.m1, ones(0, 52));
    EXPECT_EQ(second.m2, ones(0, 26));
    EXPECT_FLOAT_EQ(second.mel[0], 89.0f);
    EXPECT_FLOAT_EQ(second.mel[8], 97.0f);
    for (std::size_t j = 0; j < 12; ++j) EXPECT_EQ(visibleColumns(second.mask, j, 43), range(19, 31 + int(j))) << j;
    // From the fourth on, every row sees exactly the window.
    for (std::size_t j = 0; j < 12; ++j) EXPECT_EQ(visibleColumns(calls[3].mask, j, 43), range(int(j), 31 + int(j))) << j;
    EXPECT_EQ(planner.tokens(), 48u);
}

TEST(LFM3AudioEncoderPlannerTest, TheFinalPushPlansWhatIsLeftInOneCall) {
    LFM3AudioEncoderPlanner planner(13);
    auto calls = planner.push(frames(0, 100), true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outputRows, 13u);
    const std::size_t columns = 8 * 13 + 8;
    for (std::size_t b : {0u, 127u}) {
        EXPECT_FLOAT_EQ(calls[0].mel[b * columns + 107], 100.0f + float(b) / 1000.0f);
        for (std::size_t c = 108; c < columns; ++c) EXPECT_EQ(calls[0].mel[b * columns + c], 0.0f);
    }
    // 100 frames are 12.5 rows, rounded up to 13. Of the 56 entries 4 cover the empty context, 50
    // the frames and 2 the 4 padded columns.
    EXPECT_EQ(calls[0].m1, ones(4, 50, 56));
    EXPECT_EQ(calls[0].m2, ones(2, 25, 28));
    // A final push ends the stream: frames pushed after it make no call.
    EXPECT_TRUE(planner.push(frames(0, 200), true).empty());

    struct Case {
        std::size_t frames;
        std::vector<std::size_t> outputRows;
    };
    // 105 frames spill one frame into a second call of 1 row, 208 fill two calls with no empty
    // third, and a final push of nothing still makes one call of 0 rows.
    for (const Case& c : {Case{104, {13}}, Case{105, {13, 1}}, Case{0, {0}}, Case{208, {13, 13}}}) {
        SCOPED_TRACE(c.frames);
        LFM3AudioEncoderPlanner fresh(13);
        std::vector<std::size_t> rows;
        for (const auto& call : fresh.push(frames(0, c.frames), true)) rows.push_back(call.outputRows);
        EXPECT_EQ(rows, c.outputRows);
    }
    // Frames that fill no row wait; the final push makes the only call.
    LFM3AudioEncoderPlanner waiting(2);
    EXPECT_TRUE(waiting.push(frames(0, 7), false).empty());
    EXPECT_EQ(waiting.push({}, true).size(), 1u);
}

class LFM3AudioEncoderTest : public ::testing::Test {
protected:
    // Each size becomes a function of one bundle, loaded as its own model. embRows, when given,
    // sets the rows the emb output holds, whatever the function's size.
    std::map<int, platform::Model> models(const std::vector<std::size_t>& tokens, std::optional<std::size_t> embRows = {}) {
        const auto bundle = folder / "AudioEncoder.mlmodelc";
        registry.write(testing::syntheticEncoderModel(tokens, recorder, embRows), bundle);
        std::map<int, platform::Model> result;
        for (auto n : tokens) result.emplace(int(n), platform::Model::load(bundle, {.functionName = "n" + std::to_string(n)}));
        return result;
    }

    static std::vector<std::int64_t> ids(const std::vector<std::uint16_t>& rows) {
        std::vector<std::int64_t> result;
        for (std::size_t at = 0; at < rows.size(); at += 2048) result.push_back(testing::idOfRow(rows.data() + at));
        return result;
    }

    testsupport::TemporaryFolder folder;
    testing::LFM3AudioModelRegistry registry;
    std::shared_ptr<testing::LFM3AudioRecorder> recorder = std::make_shared<testing::LFM3AudioRecorder>();
};

TEST_F(LFM3AudioEncoderTest, OfflineEncodingTakesTheSmallestFunctionThatCoversTheSegment) {
    LFM3AudioCoreMLEncoder encoder(models({12, 2, 5}));
    struct Case {
        std::size_t frames;
        std::size_t tokens;
        std::vector<std::int64_t> ids;
    };
    // 60 frames need 8 rows. The 12-row function would cover them in one call, yet the 5-row one
    // is taken twice, for 5 rows and then 3; liveOnly below shows the 12-row one used when it
    // stands alone.
    const Case cases[] = {
        {30, 5, {1000, 1001, 1002, 1003}},
        {12, 2, {1000, 1001}},
        {60, 5, {1000, 1001, 1002, 1003, 1004, 1064, 1065, 1066}},
        {0, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        recorder->clear();
        // The encoder is shared by the cases without a resetState between them, so ids that begin
        // at 1000 again show that encode resets the caches itself.
        const auto rows = encoder.encode(frames(0, c.frames));
        EXPECT_EQ(ids(rows), c.ids);
        ASSERT_FALSE(recorder->encoderCalls.empty());
        EXPECT_EQ(recorder->encoderCalls[0].tokens, c.tokens);
    }
    // Row 1 of the 60-frame segment's second call begins at frame 48.
    recorder->clear();
    const auto rows = encoder.encode(frames(0, 60));
    // Row 6 overall is 5 + 1; it begins at frame 6 * 8 = 48, whose band 0 holds 48 + 1.
    EXPECT_FLOAT_EQ(platform::floatFromFloat16(rows[6 * 2048 + 2]), 49.0f);

    LFM3AudioCoreMLEncoder liveOnly(models({12}));
    recorder->clear();
    EXPECT_EQ(ids(liveOnly.encode(frames(0, 20))), (std::vector<std::int64_t>{1000, 1001, 1002}));
    EXPECT_EQ(recorder->encoderCalls.at(0).tokens, 12u);
}

TEST_F(LFM3AudioEncoderTest, CachesCarryFromRunToRunUntilReset) {
    LFM3AudioCoreMLEncoder encoder(models({2}));
    LFM3AudioEncoderPlanner planner(2);
    std::vector<std::uint16_t> rows;
    encoder.run(planner.push(frames(0, 32), false), 2, rows);
    encoder.run(planner.push(frames(32, 16), false), 2, rows);
    EXPECT_EQ(ids(rows), (std::vector<std::int64_t>{1000, 1001, 1064, 1065, 1128, 1129}));
    encoder.resetState();
    rows.clear();
    // A fresh planner goes with the reset: the old one has counted 6 rows, and its mask would show
    // cache columns that no longer hold them.
    encoder.run(LFM3AudioEncoderPlanner(2).push(frames(0, 16), true), 2, rows);
    EXPECT_EQ(ids(rows), (std::vector<std::int64_t>{1000, 1001}));
}

TEST_F(LFM3AudioEncoderTest, MissingFunctionsTensorsAndWrongSizesAreRefused) {
    EXPECT_EQ(failure([] { LFM3AudioCoreMLEncoder(std::map<int, platform::Model>{}); }),
              "LFM3-Audio model not found: AudioEncoder functions");
    LFM3AudioCoreMLEncoder encoder(models({2}));
    std::vector<std::uint16_t> rows;
    EXPECT_EQ(failure([&] { encoder.run(LFM3AudioEncoderPlanner(7).push(frames(0, 8), true), 7, rows); }),
              "LFM3-Audio model not found: AudioEncoder function 7");
    // A planner for another size writes more values than the model's inputs hold.
    EXPECT_EQ(failure([&] { encoder.run(LFM3AudioEncoderPlanner(3).push(frames(0, 8), true), 2, rows); }),
              "LFM3-Audio processing failed: encoder input size 4096 != 3072");

    auto noConv = testing::syntheticEncoderModel({2}, recorder);
    noConv.functions["n2"].inputs.erase("conv");
    std::map<int, platform::Model> broken{{2, registry.add(std::move(noConv), folder / "Broken.mlmodelc")}};
    // The constructor itself refuses the model, before a call is run. The braces matter: with
    // parentheses the statement would declare a variable named broken.
    EXPECT_EQ(failure([&] { LFM3AudioCoreMLEncoder{broken}; }), "Invalid LFM3-Audio model: missing tensor conv");

    // An emb output shorter than the call's rows is refused, not read past.
    LFM3AudioCoreMLEncoder shortRows(models({2}, 1));
    EXPECT_EQ(failure([&] { shortRows.encode(frames(0, 16)); }),
              "LFM3-Audio processing failed: encoder output emb holds 2048 values, 4096 needed");
}

}  // namespace
}  // namespace sonavel
