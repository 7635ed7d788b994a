/*
 * Checks how speaker probabilities, given frame by frame for a fixed number of slots, become timed
 * turns. A run of frames above 0.5 in one slot becomes a turn once it is long enough, and runs
 * carry over from one append to the next. Turns can be read at any point with open runs reported
 * up to the latest frame, and finish closes those runs.
 */
#include "transcription/speaker-segmenter.hpp"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace transcription {
namespace {

// frameCount frames with slot `slot` at probability p and every other slot silent.
std::vector<float> frames(std::int64_t frameCount, std::initializer_list<std::pair<int, float>> active) {
    std::vector<float> out(static_cast<std::size_t>(frameCount) * SpeakerSegmenter::slots, 0.0f);
    for (std::int64_t f = 0; f < frameCount; ++f) {
        // Values lie frame after frame, so slot 3 of frame 2 is at 2 * 8 + 3 = 19. The 8 has to
        // equal SpeakerSegmenter::slots, which sizes the list.
        for (auto [slot, p] : active) out[static_cast<std::size_t>(f) * 8 + slot] = p;
    }
    return out;
}

TEST(SpeakerSegmenter, RunLengthRuleIsSinglePrecisionAsNumpyComputesIt) {
    // The oracle: numpy's float32 arithmetic, for every run length up to two seconds.
    auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import numpy as np\n"
         "print(''.join('1' if np.float32(n) * np.float32(0.01) >= np.float32(0.2) else '0' for n in range(201)))"});
    // The loop reads one character of the output for each run length, so it must not start if
    // Python or numpy failed.
    ASSERT_EQ(result.status, 0) << result.error;
    for (std::int64_t n = 0; n <= 200; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(SpeakerSegmenter::longEnough(n), result.output[static_cast<std::size_t>(n)] == '1');
    }
    // In exact decimals 20 * 0.01 reaches 0.2, but in single precision it falls just short, so 21
    // frames is the shortest run that counts.
    EXPECT_FALSE(SpeakerSegmenter::longEnough(20));
    EXPECT_TRUE(SpeakerSegmenter::longEnough(21));
}

TEST(SpeakerSegmenter, TurnsFromRunsOfActiveFrames) {
    struct Case {
        const char* name;
        std::int64_t activeFrames;
        float after;  // probability of the frame that ends the run
        std::vector<SpeakerTurn> expected;
    };
    // A frame lasts 0.01 s, so 21 frames end at 0.21. Not-a-number is not greater than 0.5 and
    // therefore ends a run like silence does.
    const Case cases[] = {
        {"20 frames are dropped", 20, 0.5f, {}},
        {"21 frames make a turn", 21, 0.5f, {{"mic:3", 0.0, 0.21}}},
        {"exactly 0.5 is inactive, not-a-number too", 30, NAN, {{"mic:3", 0.0, 0.30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpeakerSegmenter segmenter("mic:");
        segmenter.append(frames(c.activeFrames, {{3, 0.9f}}), c.activeFrames);
        segmenter.append(frames(1, {{3, c.after}}), 1);
        EXPECT_EQ(segmenter.turns(), c.expected);
        EXPECT_EQ(segmenter.frames(), c.activeFrames + 1);
    }
}

TEST(SpeakerSegmenter, RunsStraddleCallsAndStayProvisionalUntilFinished) {
    SpeakerSegmenter segmenter("sys:");
    segmenter.append(frames(15, {{1, 0.7f}}), 15);
    EXPECT_TRUE(segmenter.turns().empty());  // 15 frames: not long enough yet
    segmenter.append(frames(10, {{1, 0.7f}, {2, 0.6f}}), 10);
    // Slot 1 has 15 + 10 = 25 frames across two calls; slot 2 has just 10 and is not reported yet.
    EXPECT_EQ(segmenter.turns(), (std::vector<SpeakerTurn>{{"sys:1", 0.0, 0.25}}));
    segmenter.append(frames(25, {{1, 0.7f}, {2, 0.6f}}), 25);
    // Slot 2 started at frame 15; both are still active and reported up to now.
    EXPECT_EQ(segmenter.turns(), (std::vector<SpeakerTurn>{{"sys:1", 0.0, 0.5}, {"sys:2", 0.15, 0.5}}));
    segmenter.finish();
    const auto final = segmenter.turns();
    EXPECT_EQ(final, (std::vector<SpeakerTurn>{{"sys:1", 0.0, 0.5}, {"sys:2", 0.15, 0.5}}));
    // A second finish finds no open run and must not add the turns again.
    segmenter.finish();
    EXPECT_EQ(segmenter.turns(), final);
    segmenter.append(frames(5, {}), 5);
    EXPECT_EQ(segmenter.turns(), final);  // nothing was left open
}

TEST(SpeakerSegmenter, SameStartOrderedByIdAndBadInputRefused) {
    SpeakerSegmenter segmenter("mic:");
    // Both runs start at frame 0, so the id decides the order.
    segmenter.append(frames(30, {{2, 0.8f}, {1, 0.8f}}), 30);
    segmenter.finish();
    auto turns = segmenter.turns();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_EQ(turns[0].speaker, "mic:1");
    EXPECT_EQ(turns[1].speaker, "mic:2");

    // Two frames need 16 values. A refused call must leave the frame count as it was, which the
    // check for 30 shows.
    EXPECT_THROW(segmenter.append(std::vector<float>(15), 2), std::invalid_argument);
    EXPECT_THROW(segmenter.append({}, -1), std::invalid_argument);
    EXPECT_EQ(segmenter.frames(), 30);
    segmenter.append(std::vector<float>(17), 2);  // extra values are ignored
    EXPECT_EQ(segmenter.frames(), 32);
}

}  // namespace
}  // namespace transcription
