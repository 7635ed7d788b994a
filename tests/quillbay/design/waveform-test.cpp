// The waveform view: reading the stored text, fitting levels to the bars, and the bars
// themselves at known pixels.

#include "quillbay/design/waveform.hpp"

#include <random>

#include <gtest/gtest.h>

#include "platform/ui/animation.hpp"
#include "platform/ui/host.hpp"
#include "support/rendered-images.hpp"
#include "tarnwick/waveform/waveform.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;

TEST(Waveform, DecodesTwoDigitsPerBarUpToTheFirstForeignCharacter) {
    const struct {
        std::optional<std::string_view> text;
        std::vector<float> levels;
    } cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {"0", {}},
        {"2s", {1.0f}},  // 2 × 36 + 28 = 100
        {"zz", {1.0f}},  // 1295, lowered to 100
        {"00", {0.0f}},
        {"0a0", {0.1f}},  // the odd last character is ignored
        {"0a0B0c", {0.1f}},  // stops at the capital
        {"0a 00a", {0.1f}},
        // A digit with a combining accent is another character: the second pair is foreign.
        {"0aa0\u0301", {0.1f}},
        {"0a\u00e90b", {0.1f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? std::string(*c.text) : "none");
        EXPECT_EQ(Waveform::decode(c.text), c.levels);
    }
    // What the store writes into a note reads back as its 32 percentages.
    std::mt19937 random(7);
    std::vector<int> percentages;
    for (int i = 0; i < 32; ++i) percentages.push_back(static_cast<int>(random() % 101));
    const std::string stored = tarnwick::Waveform::encode(percentages);
    const auto levels = Waveform::decode(stored);
    ASSERT_EQ(levels.size(), 32u);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(levels[std::size_t(i)], static_cast<float>(percentages[std::size_t(i)]) / 100.0f);
}

TEST(Waveform, FitsLevelsToTheBarsKeepingEachStretchsPeak) {
    std::vector<float> thirtyTwo;
    std::mt19937 random(3);
    for (int i = 0; i < 32; ++i) thirtyTwo.push_back(float(random() % 1000) / 1000.0f);
    const auto eight = Waveform::fit(thirtyTwo, 8);
    ASSERT_EQ(eight.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ(eight[i], std::max({thirtyTwo[4 * i], thirtyTwo[4 * i + 1], thirtyTwo[4 * i + 2], thirtyTwo[4 * i + 3]}));
    EXPECT_EQ(Waveform::fit({0.1f, 0.5f, 0.9f}, 6), (std::vector<float>{0.1f, 0.1f, 0.5f, 0.5f, 0.9f, 0.9f}));
    EXPECT_EQ(Waveform::fit({}, 5), std::vector<float>(5, 0.0f));
    EXPECT_EQ(Waveform::fit(thirtyTwo, 32), thirtyTwo);
    EXPECT_TRUE(Waveform::fit(thirtyTwo, 0).empty());
    EXPECT_TRUE(Waveform::fit(thirtyTwo, -3).empty());
    // Shrinking by an uneven ratio still covers every value once: the peaks of the buckets
    // are the whole list's peak, and no bucket is empty.
    const auto seven = Waveform::fit(thirtyTwo, 7);
    EXPECT_EQ(*std::max_element(seven.begin(), seven.end()), *std::max_element(thirtyTwo.begin(), thirtyTwo.end()));
}

// The bar drawn at x (points), read in the middle of its width at the given height.
Color barAt(const Image& image, int bar, double y) { return image.at({Waveform::pitch * bar + 1, y}); }

TEST(Waveform, DrawsCentredBarsFadingFromTheOldestToTheNewest) {
    const Color tint = Color::rgb255(230, 90, 70);
    for (auto style : {Waveform::Style::live, Waveform::Style::lane, Waveform::Style::compact, Waveform::Style::still}) {
        const Size size = ViewHost(Waveform{{0.5f}, style, tint}, {100, 100}).sizeThatFits({100, 100});
        EXPECT_EQ(size.height, Waveform::height(style));
    }

    // 10 points hold three bars, at 0, 4 and 8; a level of 0 is still 2 points tall.
    const View three = Waveform{{1.0f, 0.0f, 0.5f}, Waveform::Style::live, tint};
    const Image image = renderView(three, {10, 28}, 2);
    image.savePng(testsupport::renderedImagePath("waveform-three-bars"));
    EXPECT_EQ(Waveform::barCount(10), 3);
    EXPECT_NEAR(barAt(image, 0, 1).alpha, 0.45, 0.02);  // the whole height, the oldest bar
    EXPECT_NEAR(barAt(image, 1, 14).alpha, 0.725, 0.02);  // 2 points about the middle
    EXPECT_LT(barAt(image, 1, 12.5).alpha, 0.02);
    EXPECT_NEAR(barAt(image, 2, 14).alpha, 1.0, 0.02);  // half the height, the newest bar
    EXPECT_NEAR(barAt(image, 2, 7.5).alpha, 1.0, 0.02);
    EXPECT_LT(barAt(image, 2, 6.5).alpha, 0.02);
    EXPECT_LT(image.at({3, 14}).alpha, 0.02);  // the gap between bars
    EXPECT_NEAR(barAt(image, 2, 14).red * 255, 230, 2);

    // A note's 32 stored bars across 126 points: 32 bars, one per value.
    std::vector<int> loudness;
    for (int i = 0; i < 32; ++i) loudness.push_back(10 + (i * 37) % 91);
    const auto note = Waveform::decode(tarnwick::Waveform::encode(loudness));
    EXPECT_EQ(Waveform::barCount(126), 32);
    renderView(Waveform{note, Waveform::Style::lane, tint}, {126, 40}, 2, {}, Color::rgb255(5, 6, 5))
        .savePng(testsupport::renderedImagePath("waveform-note-lane"));

    // One bar is opaque, as is every bar of the still style.
    EXPECT_NEAR(renderView(Waveform{{1.0f}, Waveform::Style::live, tint}, {1, 28}, 2).at({0.5, 14}).alpha, 1.0, 0.02);
    const Image still = renderView(Waveform{{1.0f, 1.0f, 1.0f}, Waveform::Style::still, tint}, {10, 16}, 2);
    EXPECT_NEAR(barAt(still, 0, 8).alpha, 1.0, 0.02);
}

TEST(Waveform, NewLevelsAreDrawnAtOnceEvenInAnAnimation) {
    ManualFrameClock clock;
    ViewHost host(Waveform{{0.0f}, Waveform::Style::lane, Color::white()}, {2, 40}, &clock);
    EXPECT_LT(host.render(2).at({1, 5}).alpha, 0.02);
    host.withAnimation(Animation::linear(1.0), [&] { host.setRoot(Waveform{{1.0f}, Waveform::Style::lane, Color::white()}); });
    EXPECT_NEAR(host.render(2).at({1, 5}).alpha, 1.0, 0.02);
}

}  // namespace
}  // namespace quillbay
