/*
 * Lays out and renders the dictation pill offscreen and checks its size, colours, spoken text,
 * level bars and long words. Each test wraps a PillState in a PillHost, then reads the result as
 * frames, pixels or an accessibility tree. Time comes from a manual clock, so the bars move only
 * when a test advances it.
 */
#include "quillbay/dictation/view/pill-content.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/offscreen-render.hpp"
#include "quillbay/dictation/model/dictation-texts.hpp"
#include "support/rendered-images.hpp"

namespace quillbay::dictation {
namespace {

using namespace platform::ui;

// The pill in a host of its own ideal size, as the floating window holds it.
struct PillHost {
    // The host starts at a placeholder 1 by 1 and is then given the size it asks for when neither
    // dimension is proposed. Without that second step the pill would be laid out in a single
    // point.
    explicit PillHost(PillState state) : host(PillContent{state}, {1, 1}, &clock) {
        host.environment().set(offscreenRender, true);
        host.setSize(host.sizeThatFits({std::nullopt, std::nullopt}));
    }
    // Widths are compared exactly, which suits fixed widths such as barWidth but would miss one
    // that came out of rounded arithmetic.
    std::vector<Rect> framesOf(const std::string& kind, double width) {
        std::vector<Rect> found;
        for (const auto& frame : host.frames())
            if (frame.kind == kind && frame.frame.width == width) found.push_back(frame.frame);
        return found;
    }
    std::vector<Rect> bars() { return framesOf("shape", PillLevelBars::barWidth); }
    // Declared before host, which is given its address: members are destroyed in reverse order, so
    // the clock outlives the host.
    ManualFrameClock clock;
    ViewHost host;
};

TEST(PillContent, EveryStateIsACapsuleThirtyTwoPointsTall) {
    const std::vector<std::pair<std::string, PillState>> states = {
        {"dictation-pill-listening", PillState::listening(0.6f, "and the last words heard so far")},
        {"dictation-pill-listening-empty", PillState::listening(0, "")},
        {"dictation-pill-typing", PillState::typing()},
        {"dictation-pill-getting-ready", PillState::gettingReady()},
        {"dictation-pill-message", PillState::message(DictationTexts::passwordField)},
    };
    for (const auto& [name, state] : states) {
        SCOPED_TRACE(name);
        PillHost pill(state);
        const Size size = pill.host.size();
        EXPECT_EQ(size.height, 32);
        // At scale 2 a pixel is half a point, so y = 0.25 below falls in the middle of the top
        // pixel row.
        Image image = pill.host.render(2);
        image.savePng(testsupport::renderedImagePath(name));
        // Inside the capsule, clear of the rim and the row: the fill, opaque.
        const Color inside = image.at({size.width / 2, 2.5});
        EXPECT_NEAR(inside.red * 255, 5, 1);
        EXPECT_NEAR(inside.green * 255, 6, 1);
        EXPECT_NEAR(inside.blue * 255, 5, 1);
        EXPECT_NEAR(inside.alpha, 1, 0.01);
        // The round ends leave the corners clear; the rim lightens the edge.
        EXPECT_LT(image.at({0.5, 0.5}).alpha, 0.05);
        EXPECT_GT(image.at({size.width / 2, 0.25}).red, inside.red + 0.05);
    }
    // A live row is its padding, dot, bars and the 206-point words wide.
    EXPECT_EQ(PillHost(PillState::typing()).host.size().width, 12 + 7 + 9 + (5 * 3 + 4 * 2) + 9 + 206 + 14);
}

TEST(PillContent, WordsOrTheirPlaceholderAreReadAloud) {
    struct Case {
        PillState state;
        std::string spoken;
    };
    for (const Case& c : {Case{PillState::listening(0.2f, ""), DictationTexts::listening},
                          Case{PillState::listening(0.2f, "hello there"), "hello there"},
                          Case{PillState::typing(), DictationTexts::typing},
                          Case{PillState::gettingReady(), DictationTexts::gettingReady},
                          Case{PillState::message(DictationTexts::didntCatchThat), DictationTexts::didntCatchThat}}) {
        SCOPED_TRACE(c.spoken);
        PillHost pill(c.state);
        EXPECT_NE(pill.host.accessibilityTree().find(c.spoken), nullptr);
    }
    // Once there are words, the placeholder must be gone from the tree, not merely joined by them.
    EXPECT_EQ(PillHost(PillState::listening(0.2f, "hello")).host.accessibilityTree().find(DictationTexts::listening),
              nullptr);
}

TEST(PillContent, BarsFollowTheClampedLevelAndMoveInSixHundredthsOfASecond) {
    // A bar is 3 points high plus 13 times the clamped level times its own share: 0.55, 0.8, 1,
    // 0.8, 0.55 from left to right. At level 0.5 the outer bar is 3 + 13 * 0.5 * 0.55 = 6.575.
    // Level 2 counts as 1; -0.5 and NaN count as 0.
    const std::vector<std::pair<float, std::vector<double>>> cases = {
        {2.0f, {10.15, 13.4, 16, 13.4, 10.15}},
        {-0.5f, {3, 3, 3, 3, 3}},
        {std::nanf(""), {3, 3, 3, 3, 3}},
        {0.5f, {6.575, 8.2, 9.5, 8.2, 6.575}},
    };
    for (const auto& [level, heights] : cases) {
        SCOPED_TRACE(level);
        PillHost pill(PillState::listening(level, "words"));
        const auto bars = pill.bars();
        ASSERT_EQ(bars.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(bars[i].height, heights[i], 1e-9) << i;
        // Side by side 2 points apart, centred on one line.
        EXPECT_EQ(bars[1].minX() - bars[0].maxX(), 2);
        EXPECT_NEAR(bars[0].midY(), bars[2].midY(), 1e-9);
    }

    PillHost pill(PillState::listening(0, "words"));
    // The same host gets a new root, so the bars travel from level 0 to 1 instead of starting
    // there. After half of the 0.06 seconds the middle bar has gained half of its 13 points and
    // stands at 9.5.
    pill.host.setRoot(PillContent{PillState::listening(1, "words")});
    pill.host.update();
    pill.clock.advance(0.03);
    EXPECT_NEAR(pill.bars()[2].height, 3 + 13 * 0.5, 1e-6);
    pill.clock.advance(0.03);
    EXPECT_NEAR(pill.bars()[2].height, 16, 1e-6);
}

TEST(PillContent, OnlyTheNewestWordsShowAndTheOldestFadeOut) {
    // These 41 words come to 276 characters, far too many for 206 points, yet the pill must stay
    // as wide as in the typing state.
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
    words += "newest";
    PillHost pill(PillState::listening(0, words));
    EXPECT_EQ(pill.host.size().width, PillHost(PillState::typing()).host.size().width);
    Image image = pill.host.render(2);
    image.savePng(testsupport::renderedImagePath("dictation-pill-long-words"));
    // The words' frame ends 14 points before the pill's right edge; its text ends there
    // too, bright, while its start is faded into the fill.
    ASSERT_EQ(pill.framesOf("frame", PillContent::wordsWidth).size(), 1u);
    const Rect wordsFrame = pill.framesOf("frame", PillContent::wordsWidth)[0];
    // Red alone serves as brightness, because the fill's red is only about 5 of 255, or 0.02. The
    // scan covers the 12 points around the middle height of 16, in steps of one pixel.
    auto brightest = [&](double x0, double x1) {
        double most = 0;
        for (double x = x0; x < x1; x += 0.5)
            for (double y = 10; y < 22; y += 0.5) most = std::max(most, image.at({x, y}).red);
        return most;
    };
    EXPECT_GT(brightest(wordsFrame.maxX() - 30, wordsFrame.maxX()), 0.5);
    EXPECT_LT(brightest(wordsFrame.minX(), wordsFrame.minX() + 3), 0.15);
}

}  // namespace
}  // namespace quillbay::dictation
