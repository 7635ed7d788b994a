#include "sonavel/asr/nemotron-transcribe-lite/nemotron-transcribe-lite-speakers.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using namespace NemotronTranscribeLiteSpeakers;

TEST(NemotronTranscribeLiteSpeakersTest, DownsampleAlignAndDropShortSpeakers) {
    // 20 frames of one speaker, values 0 … 19: three frames, the last the mean of 16 … 19.
    std::vector<float> ramp(20);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i);
    EXPECT_EQ(downsample(ramp, 20, 1, 8), (std::vector<float>{3.5f, 11.5f, 17.5f}));
    // A list shorter than its frames reads zeros past its end, never beyond it.
    EXPECT_EQ(downsample(std::span(ramp).first(10), 20, 1, 8), (std::vector<float>{3.5f, 2.125f, 0.0f}));

    const std::vector<float> five = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // five frames of two speakers
    EXPECT_EQ(align(five, 2, 8), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 9, 10, 9, 10, 9, 10}));
    EXPECT_EQ(align(five, 2, 3), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(align({}, 2, 2), (std::vector<float>(4, 0.0f)));

    for (const std::int64_t active : {24, 25}) {
        SCOPED_TRACE(active);
        std::vector<float> p(100 * 2, 0.2f);
        for (std::int64_t f = 0; f < active; ++f) p[std::size_t(f * 2 + 1)] = 0.9f;
        const auto kept = dropShortSpeakers(p, 2, 0.5f, 25);
        EXPECT_EQ(kept[1], active == 25 ? 0.9f : 0.0f);
        EXPECT_EQ(kept[3], active == 25 ? 0.9f : 0.0f);
        EXPECT_EQ(kept[0], 0.0f);  // never above the threshold: erased too
    }
}

// Recogniser-frame probabilities are given as diarizer frames of eight equal copies each.
std::vector<float> diarizerFrames(const std::vector<std::vector<float>>& recogniserFrames) {
    std::vector<float> out;
    for (const auto& frame : recogniserFrames) {
        for (int copy = 0; copy < 8; ++copy) out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

TEST(NemotronTranscribeLiteSpeakersTest, EachWordTakesTheNearestClearlyActiveSpeaker) {
    using Word = NemotronTranscribeLiteWord;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 150 frames of 8 speakers: speaker 2 active in frames 0-29, speaker 5 in 35-69, nobody in
    // 70-99, speakers 0 and 1 both at 0.7 in 100-149.
    std::vector<std::vector<float>> frames(150, std::vector<float>(8, 0.1f));
    for (int f = 0; f < 30; ++f) frames[std::size_t(f)][2] = 0.9f;
    for (int f = 35; f < 70; ++f) frames[std::size_t(f)][5] = 0.9f;
    for (int f = 100; f < 150; ++f) frames[std::size_t(f)][0] = frames[std::size_t(f)][1] = 0.7f;
    const auto probabilities = diarizerFrames(frames);
    struct Case {
        const char* name;
        double start;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"its own frame", 0.85, 2},
        {"the earlier frame at equal distance", 32 * 0.08 + 0.01, 2},
        {"the later side when it is nearer", 33 * 0.08 + 0.01, 5},
        {"a start that is not a number keeps the previous speaker", double(nan), 5},
        {"nothing within twelve frames keeps the previous speaker", 85 * 0.08 + 0.01, 5},
        {"equal probabilities go to the lower index", 110 * 0.08 + 0.01, 0},
        {"past the end the last frame", 20.0, 0},
    };
    std::vector<Word> words;
    for (const auto& c : cases) words.push_back({c.name, c.start, std::nullopt});
    const auto labels = speakers(words, probabilities, 1200, 150, 8);
    ASSERT_EQ(labels.size(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(labels[i], cases[i].expected) << cases[i].name;

    // No frames at all, or no recogniser frames: every word gets speaker 0.
    EXPECT_EQ(speakers(words, {}, 0, 13, 8), std::vector<std::int64_t>(words.size(), 0));
    EXPECT_EQ(speakers(words, probabilities, 1200, 0, 8), std::vector<std::int64_t>(words.size(), 0));
    EXPECT_TRUE(speakers({}, probabilities, 1200, 150, 8).empty());
}

}  // namespace
}  // namespace sonavel
