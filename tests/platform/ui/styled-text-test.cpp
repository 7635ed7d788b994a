// Text of styled runs: pieces per line, backgrounds and decorations behind the glyphs,
// colours per run, and link runs that take clicks and accessibility actions.

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "platform/ui/styled-text.hpp"

namespace platform::ui {
namespace {

const Font styledFont = Font::system(13);

TextRun plainRun(std::string text) { return TextRun{std::move(text), std::nullopt, std::nullopt, std::nullopt, "", false}; }

Rect frameOfStyledText(ViewHost& host) {
    for (const auto& element : host.frames())
        if (element.kind == "styledText") return element.frame;
    ADD_FAILURE() << "no styled text";
    return {};
}

TEST(StyledText, PiecesFollowTheRunsAcrossLinesAndLineBreaks) {
    // Unbounded: one line, the second run starting where the first ends; a line break
    // starts the next line at the leading edge.
    const std::vector<TextRun> runs{plainRun("alpha"), plainRun(" beta"), plainRun("\ngamma")};
    auto pieces = styledTextPieces(runs, styledFont, std::nullopt);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].run, 0u);
    EXPECT_DOUBLE_EQ(pieces[0].bounds.x, 0);
    EXPECT_NEAR(pieces[1].bounds.x, pieces[0].bounds.maxX(), 1e-9);
    EXPECT_EQ(pieces[1].baseline, pieces[0].baseline);
    // The plain text layer, which measures by its own means, finds the same width.
    const double alpha = ViewHost(Text("alpha").font(styledFont), {400, 40}).sizeThatFits({std::nullopt, std::nullopt}).width;
    EXPECT_NEAR(pieces[0].bounds.width, alpha, 1.0);
    const RunPiece& gamma = pieces.back();
    EXPECT_EQ(gamma.run, 2u);
    EXPECT_GT(gamma.baseline, pieces[0].baseline);
    EXPECT_DOUBLE_EQ(gamma.bounds.x, 0);

    // Within a narrow width a long run breaks at its words into one piece per line, each
    // line lower than the last; line spacing moves the later lines down by its points.
    const std::vector<TextRun> long_{plainRun("one two three four five six seven eight")};
    auto wrapped = styledTextPieces(long_, styledFont, 60.0);
    ASSERT_GE(wrapped.size(), 3u);
    for (std::size_t i = 1; i < wrapped.size(); ++i) {
        EXPECT_GT(wrapped[i].baseline, wrapped[i - 1].baseline);
        EXPECT_LE(wrapped[i].bounds.width, 60.5);
    }
    auto spaced = styledTextPieces(long_, styledFont, 60.0, 3);
    ASSERT_EQ(spaced.size(), wrapped.size());
    EXPECT_NEAR(spaced[2].baseline - wrapped[2].baseline, 6, 1e-6);

    // A view's height grows by a line height and the spacing for every line.
    auto height = [&](double spacing) {
        return ViewHost(StyledText(long_).font(styledFont).lineSpacing(spacing), {60, 400}).sizeThatFits({60.0, std::nullopt}).height;
    };
    EXPECT_NEAR(height(3) - height(0), 3.0 * static_cast<double>(wrapped.size() - 1), 1.0);
}

TEST(StyledText, BackgroundsAndDecorationsLieBehindGlyphsInTheirRunsColours) {
    const Color ground = Color::rgb255(0, 0, 0);
    const Color red = Color::rgb255(255, 0, 0), green = Color::rgb255(0, 255, 0);
    TextRun marked = plainRun("MMMM");
    marked.marked = true;
    marked.color = Color::white();
    TextRun shaded = plainRun("WWWW");
    shaded.background = green;
    std::vector<RunPiece> seen;
    StyledTextOptions options;
    options.decoration = [&](GraphicsContext& context, const RunPiece& piece) {
        seen.push_back(piece);
        Path path;
        path.addRect(Rect{piece.bounds.x, piece.bounds.y - 2, piece.bounds.width, 2});  // a bar over the run
        context.fill(path, red);
    };
    ViewHost host(StyledText({marked, shaded}, options).font(styledFont).foregroundColor(Color::srgb(0, 0, 1)), {200, 30});
    const Point o = frameOfStyledText(host).origin();
    Image image = host.render(2, ground);
    ASSERT_EQ(seen.size(), 1u);  // the unmarked run has no decoration
    const Rect bar = seen[0].bounds;
    const Color barPixel = image.at({o.x + bar.midX(), o.y + bar.y - 1});
    EXPECT_NEAR(barPixel.red, 1, 0.02);
    EXPECT_NEAR(barPixel.green, 0, 0.02);

    // The marked run's glyphs are white, the other run's blue over its green background.
    const auto pieces = styledTextPieces({marked, shaded}, styledFont, std::nullopt);
    ASSERT_EQ(pieces.size(), 2u);
    bool white = false, blue = false, greenSeen = false;
    for (double x = pieces[0].bounds.x; x < pieces[0].bounds.maxX(); x += 0.5)
        for (double y = pieces[0].bounds.y; y < pieces[0].bounds.maxY(); y += 0.5) {
            const Color c = image.at({o.x + x, o.y + y});
            white = white || (c.red > 0.9 && c.green > 0.9 && c.blue > 0.9);
        }
    for (double x = pieces[1].bounds.x; x < pieces[1].bounds.maxX(); x += 0.5)
        for (double y = pieces[1].bounds.y; y < pieces[1].bounds.maxY(); y += 0.5) {
            const Color c = image.at({o.x + x, o.y + y});
            blue = blue || (c.blue > 0.9 && c.green < 0.1);
            greenSeen = greenSeen || (c.green > 0.9 && c.blue < 0.1);
        }
    EXPECT_TRUE(white);
    EXPECT_TRUE(blue);
    EXPECT_TRUE(greenSeen);
    // Nothing of the background reaches past its run.
    const Color after = image.at({o.x + pieces[1].bounds.maxX() + 3, o.y + pieces[1].bounds.midY()});
    EXPECT_LT(after.green, 0.05);
}

TEST(StyledText, ALinkRunTakesAClickThatStartsAndEndsOnItAndAnAccessibilityAction) {
    TextRun link = plainRun("\u2003Speaker 2");
    link.link = "quillbay-live:block/1";
    std::vector<std::string> opened;
    StyledTextOptions options;
    options.onLink = [&](const std::string& url) { opened.push_back(url); };
    const std::vector<TextRun> runs{plainRun("said "), link, plainRun(" then more")};
    ViewHost host(StyledText(runs, options).font(styledFont).padding(10), {300, 40});
    const Rect frame = frameOfStyledText(host);
    const auto pieces = styledTextPieces(runs, styledFont, std::nullopt);
    ASSERT_EQ(pieces.size(), 3u);
    const auto centreOf = [&](const RunPiece& piece) { return Point{frame.x + piece.bounds.midX(), frame.y + piece.bounds.midY()}; };

    struct Case {
        Point press, release;
        std::size_t opened;
    };
    for (const Case& c : {Case{centreOf(pieces[1]), centreOf(pieces[1]), 1}, Case{centreOf(pieces[1]), centreOf(pieces[2]), 1},
                          Case{centreOf(pieces[0]), centreOf(pieces[1]), 1}, Case{centreOf(pieces[2]), centreOf(pieces[2]), 1}}) {
        host.pointerPressed(c.press);
        host.pointerReleased(c.release);
        EXPECT_EQ(opened.size(), c.opened);
    }
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "quillbay-live:block/1");

    // The text reads as one static text whose action, named by the link's words, opens it.
    const AccessibilityNode tree = host.accessibilityTree();
    const AccessibilityNode* text = tree.find("said \u2003Speaker 2 then more");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->role, AccessibilityRole::staticText);
    ASSERT_EQ(text->actions, std::vector<std::string>{"Speaker 2"});
    EXPECT_TRUE(host.performAccessibilityAction(text->id, "Speaker 2"));
    EXPECT_EQ(opened.size(), 2u);

    // Without a link handler a link run is plain text and takes no press.
    int behind = 0;
    ViewHost plain(ZStack({ColorFill(Color::black()).onTapGesture([&] { ++behind; }), StyledText(runs)}), {300, 40});
    plain.update();
    plain.pointerPressed({20, 20});
    plain.pointerReleased({20, 20});
    EXPECT_EQ(behind, 1);
}

TEST(StyledText, ALayoutKeptForReuseAnswersOnlyForTheSameRunsFontWidthAndSpacing) {
    // Variants that differ in one input each, asked in turn and then all again: the second
    // round gives what the first did, and no variant answers for another.
    TextRun bold = plainRun(" three four five six");
    bold.font = Font::system(15, FontWeight::bold);
    TextRun red = plainRun("one two");
    red.color = Color::srgb(1, 0, 0);
    struct Variant {
        const char* name;
        std::vector<TextRun> runs;
        Font font;
        std::optional<double> width;
        double spacing;
    };
    const std::vector<Variant> variants = {
        {"plain", {plainRun("one two"), plainRun(" three four five six")}, styledFont, 80.0, 0},
        {"wider", {plainRun("one two"), plainRun(" three four five six")}, styledFont, 300.0, 0},
        {"spaced", {plainRun("one two"), plainRun(" three four five six")}, styledFont, 80.0, 4},
        {"a bold run", {plainRun("one two"), bold}, styledFont, 80.0, 0},
        {"a larger font", {plainRun("one two"), plainRun(" three four five six")}, Font::system(16), 80.0, 0},
        {"a red run", {red, plainRun(" three four five six")}, styledFont, 80.0, 0},
    };
    std::vector<std::vector<RunPiece>> first;
    for (const auto& v : variants) first.push_back(styledTextPieces(v.runs, v.font, v.width, v.spacing));
    for (std::size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(variants[i].name);
        EXPECT_EQ(styledTextPieces(variants[i].runs, variants[i].font, variants[i].width, variants[i].spacing), first[i]);
        // Only the colour leaves the glyphs where they were.
        if (i == 0 || i == 5) continue;
        EXPECT_NE(first[i], first[0]);
    }
    EXPECT_EQ(first[5], first[0]);
}

}  // namespace
}  // namespace platform::ui
