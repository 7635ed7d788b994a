/*
 * Feeds colour pairings to the contrast audit and compares the lines it prints character by
 * character, so column widths and rounding are fixed along with the verdicts. Single pairings come
 * first, to pin each ratio and the requirement it is held to, with some of the ratios worked out
 * again in Python. Whole windows follow, for the headings, the totals and the returned status.
 * Last, the application's own windows go through the same audit and must pass, so a colour changed
 * there can fail this test.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "quillbay/harness/contrast-audit.hpp"
#include "support/support.hpp"

namespace quillbay::harness {
namespace {

using platform::ui::Color;
using Use = ContrastPairing::Use;

// audit() hands its rows back through a parameter and its counts as the result; this returns the
// rows, so that a case fits in one comparison, and copies the counts out only when given a
// pointer.
std::vector<std::string> auditRows(const std::vector<ContrastPairing>& pairings, AuditCounts* counts = nullptr) {
    std::vector<std::string> rows;
    const AuditCounts c = audit(pairings, rows);
    if (counts) *counts = c;
    return rows;
}

TEST(ContrastAudit, RowsAndRequirements) {
    struct Case {
        ContrastPairing pairing;
        std::string row;
    };
    // Prints as #808080, since 127.5 rounds up, but is measured unrounded: its luminance is about
    // 0.214, so against black it gives 0.264 / 0.05 = 5.28. Measured from 128/255 it would be
    // 5.32.
    const Color grey = Color::srgb(0.5, 0.5, 0.5);
    // Text needs 3.0 from 18 points, or from 14 when bold, and 4.5 below that: 17.9 regular needs
    // 4.5 and 17.9 bold 3.0. Decorative pairings have no requirement, yet one without a ground
    // still fails, as there is nothing to measure against.
    const Case cases[] = {
        {{"Title", Color::white(), {Color::black()}, Use::text(13, false)},
         "PASS  21.00   4.5    #FFFFFF              #000000  Title"},
        // Grey on black is 5.28: body text passes, and so does every large size.
        {{"Body", grey, {Color::black()}, Use::text(17.9, false)}, "PASS  5.28    4.5    #808080              #000000  Body"},
        {{"Bold 14", grey, {Color::black()}, Use::text(14, true)}, "PASS  5.28    3.0    #808080              #000000  Bold 14"},
        {{"Bold 17.9", grey, {Color::black()}, Use::text(17.9, true)}, "PASS  5.28    3.0    #808080              #000000  Bold 17.9"},
        {{"Large", grey, {Color::black()}, Use::text(18, false)}, "PASS  5.28    3.0    #808080              #000000  Large"},
        {{"Ring", grey, {Color::white()}, Use::nonText()}, "PASS  3.98    3.0    #808080              #FFFFFF  Ring"},
        {{"Faint", grey, {Color::white()}, Use::text(13, false)}, "FAIL  3.98    4.5    #808080              #FFFFFF  Faint"},
        {{"Rule", Color::white(), {Color::white()}, Use::decorative()}, "deco  1.00    —      #FFFFFF              #FFFFFF  Rule"},
        // Translucent: composited over the ground before it is measured; 0.9995 counts as opaque.
        {{"Veil", Color::white(0.6), {Color::black()}, Use::nonText()}, "PASS  7.37    3.0    #FFFFFF @ 60%        #000000  Veil"},
        {{"Nearly", Color::white(0.9995), {Color::black()}, Use::nonText()}, "PASS  20.98   3.0    #FFFFFF              #000000  Nearly"},
        // Grounds stack bottom first, the first over black.
        {{"Glass", Color::white(), {Color::white(0.5)}, Use::nonText()}, "PASS  3.98    3.0    #FFFFFF              #808080  Glass"},
        {{"Layers", Color::black(), {Color::white(), Color::black(0.5)}, Use::nonText()},
         "PASS  5.28    3.0    #000000              #808080  Layers"},
        {{"Nothing under", Color::white(), {}, Use::decorative()}, "FAIL  ?              could not resolve a colour: Nothing under"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pairing.element);
        // One pairing must give exactly one row; an extra line would fail as well.
        EXPECT_EQ(auditRows({c.pairing}), std::vector<std::string>{c.row});
    }

    // The same ratios from python, from the WCAG 2.0 formulas.
    const std::string script = R"(
def lin(c): return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
def lum(r, g, b): return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b)
def ratio(a, b): hi, lo = max(lum(*a), lum(*b)), min(lum(*a), lum(*b)); return (hi + 0.05) / (lo + 0.05)
print("%.2f %.2f %.2f" % (ratio((0.5,) * 3, (0,) * 3), ratio((0.5,) * 3, (1,) * 3), ratio((0.6,) * 3, (0,) * 3)))
)";
    // Python shares no code with the audit, so a mistake in the C++ formula cannot hide in both.
    // The third ratio, 0.6 grey on black, is the Veil row's white at 60% over black.
    const auto python = testsupport::runCommand({testsupport::systemPython(), "-c", script});
    ASSERT_EQ(python.status, 0) << python.error;
    EXPECT_EQ(python.output, "5.28 3.98 7.37\n");
}

TEST(ContrastAudit, CountsAndVerdict) {
    const ContrastPairing pass{"Title", Color::white(), {Color::black()}, Use::text(13, false)};
    const ContrastPairing deco{"Rule", Color::white(), {Color::white()}, Use::decorative()};
    const ContrastPairing fail{"Faint", Color::srgb(0.5, 0.5, 0.5), {Color::white()}, Use::text(13, false)};
    const ContrastPairing lost{"Lost", Color::white(), {}, Use::nonText()};

    std::vector<std::string> report;
    // The decorative pairing is printed but left out of both numbers, hence 1/1. A window without
    // pairings keeps its heading and column titles and does not fail the audit.
    EXPECT_EQ(contrastAudit({{"the first window", {pass, deco}}, {"the empty one", {}}}, report), 0);
    EXPECT_EQ(report, (std::vector<std::string>{
                          "Quillbay --contrast-audit: the first window and the empty one against WCAG 2.0 AA",
                          "",
                          "== the first window ==",
                          "      RATIO   NEEDS  FOREGROUND           GROUND   ELEMENT",
                          "PASS  21.00   4.5    #FFFFFF              #000000  Title",
                          "deco  1.00    —      #FFFFFF              #FFFFFF  Rule",
                          "",
                          "== the empty one ==",
                          "      RATIO   NEEDS  FOREGROUND           GROUND   ELEMENT",
                          "",
                          "1/1 required pairings pass; decorative pairings are printed for the record and not gated",
                          "contrast audit passed",
                      }));

    // Removes the first run's lines, so front() below can only be the second run's headline.
    report.clear();
    // A failure in a later window fails the whole audit, although the first window passes.
    EXPECT_EQ(contrastAudit({{"a", {pass}}, {"b", {fail}}, {"c", {lost, deco}}}, report), 1);
    EXPECT_EQ(report.front(), "Quillbay --contrast-audit: a, b and c against WCAG 2.0 AA");
    EXPECT_EQ(report[report.size() - 2], "0/2 required pairings pass; decorative pairings are printed for the record and not gated");
    EXPECT_EQ(report.back(), "contrast audit FAILED");
}

TEST(ContrastAudit, TheApplicationsWindowsPass) {
    std::vector<std::string> report;
    const auto windows = auditedWindows();
    // Guards the two indexes below, and makes anyone who adds or removes an audited window come
    // here.
    ASSERT_EQ(windows.size(), 5u);
    EXPECT_EQ(windows[3].name, "the Use with AI window");
    EXPECT_EQ(windows[4].name, "Ask AI in the panel");
    EXPECT_EQ(contrastAudit(windows, report), 0);
    // rfind with position 0 looks only at the start of the line, where the verdict stands. Each
    // failing row is shown in full, including those whose colour could not be resolved.
    for (const auto& line : report) EXPECT_NE(line.rfind("FAIL", 0), 0u) << line;
    EXPECT_EQ(report.back(), "contrast audit passed");
}

}  // namespace
}  // namespace quillbay::harness
