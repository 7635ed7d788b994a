// The colour pairings of the Use-with-AI window and of the Ask-AI controls, which the
// contrast audit reads: their number, names and order, and that every gated one passes,
// with the ratios checked against Debian's wcag-contrast-ratio.

#include "quillbay/ai/view/use-with-ai-view.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "quillbay/ai/model/ask-ai.hpp"
#include "quillbay/ai/view/ask-ai-panel-ink.hpp"
#include "quillbay/ai/view/use-with-ai-ink.hpp"
#include "quillbay/design/wcag-contrast.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

using platform::ui::Color;
using Kind = ContrastPairing::Use::Kind;

struct Seen {
    Color foreground, ground;  // opaque, as the eye gets them
};
// The ground layers one over the other on black, then the foreground over them.
Seen seenOf(const ContrastPairing& pairing) {
    Color ground = Color::black();
    for (const Color& layer : pairing.ground) ground = layer.over(ground);
    return {pairing.foreground.over(ground), ground};
}

double ratioOf(const ContrastPairing& pairing) {
    const Seen seen = seenOf(pairing);
    return WCAGContrast::ratio({seen.foreground.red, seen.foreground.green, seen.foreground.blue},
                               {seen.ground.red, seen.ground.green, seen.ground.blue});
}

double requiredOf(const ContrastPairing::Use& use) {
    if (use.kind == Kind::nonText) return 3.0;
    return WCAGContrast::minimum(WCAGContrast::forText(use.pointSize, use.bold));
}

// The ratio of every pairing as python3-wcag-contrast-ratio computes it, one per line.
std::vector<double> oracleRatios(const std::vector<ContrastPairing>& pairings) {
    std::ostringstream input;
    input.precision(17);
    for (const auto& pairing : pairings) {
        const Seen seen = seenOf(pairing);
        input << seen.foreground.red << ' ' << seen.foreground.green << ' ' << seen.foreground.blue << ' ' << seen.ground.red << ' '
              << seen.ground.green << ' ' << seen.ground.blue << '\n';
    }
    const auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import sys, wcag_contrast_ratio as c\n"
         "for line in sys.stdin:\n"
         "    v = [float(x) for x in line.split()]\n"
         "    print(repr(c.rgb(tuple(v[:3]), tuple(v[3:]))))\n"},
        input.str());
    EXPECT_EQ(result.status, 0) << result.error;
    std::vector<double> ratios;
    std::istringstream lines(result.output);
    for (double ratio; lines >> ratio;) ratios.push_back(ratio);
    return ratios;
}

struct Lowest {
    double text = 99, nonText = 99;
    std::set<std::string> textElements, nonTextElements;
};
// Every gated pairing passes, each ratio as the oracle has it; the lowest of each kind.
Lowest audit(const std::vector<ContrastPairing>& pairings) {
    const auto oracle = oracleRatios(pairings);
    EXPECT_EQ(oracle.size(), pairings.size());
    Lowest lowest;
    for (std::size_t i = 0; i < pairings.size() && i < oracle.size(); ++i) {
        const auto& pairing = pairings[i];
        SCOPED_TRACE(pairing.element);
        EXPECT_FALSE(pairing.ground.empty());
        if (pairing.ground.empty()) continue;
        EXPECT_EQ(pairing.ground.front(), Color::black());
        EXPECT_FALSE(pairing.use.bold);
        const double ratio = ratioOf(pairing);
        EXPECT_NEAR(ratio, oracle[i], 1e-9);
        if (pairing.use.kind == Kind::decorative) continue;
        EXPECT_GE(ratio, requiredOf(pairing.use));
        const bool text = pairing.use.kind == Kind::text;
        double& low = text ? lowest.text : lowest.nonText;
        auto& names = text ? lowest.textElements : lowest.nonTextElements;
        if (ratio < low - 0.01) {
            low = ratio;
            names.clear();
        }
        if (ratio < low + 0.01) names.insert(pairing.element);
    }
    return lowest;
}

std::set<std::string> uniqueNames(const std::vector<ContrastPairing>& pairings) {
    std::set<std::string> names;
    for (const auto& pairing : pairings) names.insert(pairing.element);
    return names;
}

TEST(UseWithAIPairings, SeventyFiveUniqueRowsInOrderEveryGatedOnePassing) {
    const auto pairings = UseWithAIView::contrastPairings();
    ASSERT_EQ(pairings.size(), 75u);
    EXPECT_EQ(uniqueNames(pairings).size(), 75u);
    // The fixed rows, then six per row state, two per plate tint, five per notice kind.
    const std::vector<std::pair<std::size_t, std::string>> landmarks = {
        {0, "Title"},
        {18, "Header plate, lilac, on the window (hidden from accessibility)"},
        {19, "Row name, at rest"},
        {24, "Paste into a chat tag, at rest"},
        {33, "Row chevron, pressed"},
        {42, "Paste into a chat tag, current"},
        {43, "Plate mark, folder mode"},
        {48, "Plate, claude, against a row"},
        {54, "Plate, other, against a row"},
        {55, "Notice text, copied, on its wash"},
        {60, "Notice text, saved, on its wash"},
        {74, "Badge disc, not ready, in its black ring"},
    };
    for (const auto& [at, name] : landmarks) EXPECT_EQ(pairings[at].element, name) << at;
    EXPECT_EQ(pairings[41].ground, (std::vector<Color>{UseWithAIInk::window, UseWithAIInk::currentFill, Ink::lilac.opacity(0.18)}));

    const Lowest lowest = audit(pairings);
    // The privacy line and the path, white at 0.52 on black, come to about 5.7; the folder
    // tag of a pressed row, lilac on its wash over the pressed fill, lies a little below.
    EXPECT_NEAR(ratioOf(pairings[2]), 5.66, 0.01);
    EXPECT_NEAR(ratioOf(pairings[3]), 5.66, 0.01);
    EXPECT_NEAR(lowest.text, 5.46, 0.01);
    EXPECT_EQ(lowest.textElements, std::set<std::string>{"Opens a folder tag, pressed"});
    EXPECT_NEAR(lowest.nonText, 5.31, 0.01);
    EXPECT_EQ(lowest.nonTextElements, std::set<std::string>{"Row chevron, pressed"});
}

TEST(AskAIPanelPairings, EighteenUniqueRowsInOrderEveryGatedOnePassing) {
    const auto pairings = AskAIPanelInk::contrastPairings();
    ASSERT_EQ(pairings.size(), 18u);
    EXPECT_EQ(uniqueNames(pairings).size(), 18u);
    EXPECT_EQ(pairings[0].element, "Ask AI label, lilac on its wash");
    EXPECT_EQ(pairings[13].element, "AI folder mark, on a row at rest");
    EXPECT_EQ(pairings[15].element, "AI folder mark, on the last-opened row");
    EXPECT_EQ(pairings[16].element, "AI folder mark, on note detail");
    EXPECT_EQ(pairings[17].element, "AI folder words in note detail");
    EXPECT_EQ(pairings[1].ground, (std::vector<Color>{Color::black(), Ink::lilac.opacity(0.18), Color::black(0.16)}));
    audit(pairings);
}

TEST(UseWithAIPairings, TheAppTintsAreThePlatesTheWindowDraws) {
    for (const auto& [name, tint] : UseWithAIInk::appTints) EXPECT_EQ(AskAI::tint(name), tint) << name;
    EXPECT_NEAR(UseWithAIInk::rule.over(Color::black()).red, 0.08, 1e-12);
    EXPECT_EQ(UseWithAIInk::currentEdge, Color::rgb255(199, 168, 255).opacity(0.45));
}

}  // namespace
}  // namespace quillbay
