#include "tarnwick/voices/voice-groups.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using VoiceGroups::Voice;

// Unit vectors in the plane of the first two axes, at an angle from the first.
std::vector<float> direction(double degrees) {
    std::vector<float> v(256, 0.0f);
    v[0] = static_cast<float>(std::cos(degrees * M_PI / 180));
    v[1] = static_cast<float>(std::sin(degrees * M_PI / 180));
    return v;
}

TEST(VoiceGroups, GreedyGroupsAcrossNotes) {
    // 1 - cos(50°) is about 0.357: within 0.4 of a middle; 1 - cos(60°) = 0.5: not.
    const std::vector<Voice> voices{
        {{"N2", 1}, direction(0), 5},
        {{"N1", 1}, direction(0), 10},
        {{"N1", 2}, direction(0), 3},    // same note as the seed: never in its group
        {{"N3", 4}, direction(120), 2},
        {{"N4", 1}, std::vector<float>(256, 0.0f), 30},  // invalid: left out
    };
    const auto groups = VoiceGroups::group(voices);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].members, (std::vector<VoiceRef>{{"N1", 1}, {"N2", 1}}));
    EXPECT_EQ(groups[0].notes, (std::vector<std::string>{"N1", "N2"}));
    EXPECT_EQ(groups[0].seconds, 15);
    // Both at distance 0 from the middle: more seconds leads.
    EXPECT_EQ(groups[0].lead, (VoiceRef{"N1", 1}));
    EXPECT_EQ(groups[0].id(), "N1#1");
    // Single-note groups: more seconds first.
    EXPECT_EQ(groups[1].members, (std::vector<VoiceRef>{{"N1", 2}}));
    EXPECT_EQ(groups[2].lead, (VoiceRef{"N3", 4}));
    EXPECT_EQ(groups[2].id(), "N3#4");
    EXPECT_TRUE(VoiceGroups::group({}).empty());
}

TEST(VoiceGroups, AVoiceJoinsTheNearerClusterAndTheOlderOnATie) {
    // Seeds at 35° and -35° (0.66 apart); a voice at 0° is exactly as far from both: the older wins.
    const std::vector<Voice> tie{{{"A", 1}, direction(35), 9}, {{"B", 1}, direction(-35), 8}, {{"C", 1}, direction(0), 1}};
    auto groups = VoiceGroups::group(tie);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].members, (std::vector<VoiceRef>{{"A", 1}, {"C", 1}}));
    const std::vector<Voice> nearer{{{"A", 1}, direction(35), 9}, {{"B", 1}, direction(-35), 8}, {{"C", 1}, direction(-10), 1}};
    groups = VoiceGroups::group(nearer);
    EXPECT_EQ(groups[0].members, (std::vector<VoiceRef>{{"B", 1}, {"C", 1}}));
    // Equal notes and seconds: by id.
    const std::vector<Voice> equal{{{"Z", 1}, direction(0), 4}, {{"M", 2}, direction(90), 4}};
    groups = VoiceGroups::group(equal);
    EXPECT_EQ(groups[0].id(), "M#2");
    EXPECT_EQ((UnknownVoice{{}, {"N7", 12}, {}, 0}).id(), "N7#12");
}

TEST(VoiceClipPicker, PicksTheFirstLongEnoughStretch) {
    using Clip = VoiceClipPicker::Clip;
    struct Case {
        std::map<std::int64_t, std::vector<double>> starts;
        std::optional<Clip> expected;
    };
    const Case cases[] = {
        {{{1, {10}}, {2, {0, 30}}}, Clip{10, 8}},
        {{{1, {10}}, {2, {15}}}, Clip{10, 5}},
        {{{1, {20, 10}}, {2, {12, 23}}}, Clip{20, 3}},
        {{{1, {10, 20}}, {2, {13, 23}}}, Clip{10, 3}},
        {{{1, {5}}}, Clip{5, 8}},
        {{{2, {5}}}, std::nullopt},
        {{{1, {}}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(VoiceClipPicker::pick(c.starts, 1), c.expected);
}

}  // namespace
}  // namespace tarnwick
