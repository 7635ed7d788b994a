// The live panel text: plain runs as words in their pending or settled colour, each label a
// pill with its speaker's colour, title and link, the cut label at the start left out; and
// the pills drawn behind their titles.

#include "quillbay/panel/view/live-panel-text.hpp"

#include <gtest/gtest.h>

#include "platform/ui/host.hpp"
#include "quillbay/design/ink.hpp"
#include "quillbay/design/speaker-palette.hpp"
#include "quillbay/design/type-scale.hpp"
#include "quillbay/panel/model/live-speaker-menu.hpp"
#include "support/rendered-images.hpp"

namespace quillbay {
namespace {

using namespace platform::ui;
using transcription::LiveBlock;
using transcription::LivePanelRun;

LiveBlock blockOf(std::string slot) { return LiveBlock{std::move(slot), {}, 0, 1, true}; }

LivePanelText::Link everyLink() {
    return [](std::int64_t index, const LivePanelRun& run) { return LivePanelLinks::url(index, run); };
}

TEST(LivePanelText, TitlesDropTheBracketsAndCapitaliseOnlyTheirOwnNumber) {
    struct Case {
        std::string label;
        std::int64_t number;
        std::string title;
    };
    for (const Case& c : {Case{"[speaker 3] ", 3, "Speaker 3"}, Case{"[speaker 3] ", 2, "speaker 3"}, Case{"[Ada] ", 1, "Ada"},
                          Case{"[speaker 1]", 1, "speaker 1]"}, Case{"speaker 1] ", 1, "Speaker 1"}, Case{"[] ", 1, ""},
                          Case{"[speaker 12] ", 12, "Speaker 12"}, Case{"[Speaker 2] ", 2, "Speaker 2"}}) {
        EXPECT_EQ(LivePanelText::title(c.label, c.number), c.title) << c.label << " " << c.number;
    }
}

TEST(LivePanelText, RunsBecomeWordsAndPillsWithTheirSpeakersColoursAndLinks) {
    const std::vector<LivePanelRun> runs{
        {"then] ", false, std::nullopt},  // the cut label at the window's start
        {"[speaker 1] ", false, blockOf("mic:0")},
        {"Good morning.", false, std::nullopt},
        {"\n\n", false, std::nullopt},
        {"[Ada] ", true, blockOf("sys:1")},
        {"Shall we", true, std::nullopt},
        {"[speaker 9] ", false, blockOf("user:4")},  // a slot the numbers lack
        {"later] ", false, std::nullopt},  // the same text later on shows as words
    };
    const std::map<std::string, std::int64_t> numbers{{"mic:0", 1}, {"sys:1", 7}};
    std::vector<TextRun> tail{TextRun{" live words", {}, Ink::secondary, Color::white(0.07), {}, false}};
    const auto text = LivePanelText::text(runs, numbers, tail, everyLink());

    const Font pillFont = TypeScale::caption.withWeight(FontWeight::semibold);
    std::vector<std::string> texts;
    for (const auto& run : text) texts.push_back(run.text.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"\u2003\u2002Speaker 1", "\nGood morning.\n\n", "\u2003\u2002Ada", "\n", "Shall we",
                                               "\u2003\u2002speaker 9", "\nlater] ", " live words"}));

    struct Pill {
        std::size_t at;
        Color tint;
        bool pending;
        std::int64_t runIndex;
    };
    // Number 7 takes the second colour ((7 - 1) mod 5); a missing slot counts as speaker 1.
    for (const Pill& p : {Pill{0, Ink::coral, false, 1}, Pill{2, Ink::sky, true, 4}, Pill{5, Ink::coral, false, 6}}) {
        SCOPED_TRACE(p.at);
        const LivePanelTextRun& run = text[p.at];
        ASSERT_TRUE(run.pill);
        EXPECT_EQ(run.pill->tint, p.tint);
        EXPECT_EQ(run.pill->pending, p.pending);
        EXPECT_TRUE(run.text.marked);
        EXPECT_EQ(run.text.font, pillFont);
        EXPECT_EQ(run.text.color, p.pending ? p.tint.opacity(0.55) : p.tint);
        EXPECT_EQ(LivePanelLinks::runIndex(run.text.link), p.runIndex);
    }
    // Words: settled in the primary colour, pending in the tertiary; the tail as given.
    EXPECT_EQ(text[1].text.color, Ink::primary);
    EXPECT_EQ(text[4].text.color, Ink::tertiary);
    EXPECT_EQ(text[7].text, tail[0]);
    for (std::size_t i : {1u, 3u, 4u, 6u, 7u}) {
        EXPECT_FALSE(text[i].pill);
        EXPECT_TRUE(text[i].text.link.empty());
        EXPECT_FALSE(text[i].text.marked);
    }

    // Without links the pills look the same and open nothing; no runs and no tail is nothing.
    const auto unlinked = LivePanelText::text(runs, numbers, {}, [](std::int64_t, const LivePanelRun&) { return std::nullopt; });
    EXPECT_TRUE(unlinked[0].pill);
    EXPECT_TRUE(unlinked[0].text.link.empty());
    EXPECT_TRUE(LivePanelText::text({}, {}, {}, {}).empty());
    // Plain runs only: one stretch of words, split where the colour changes.
    const auto plain = LivePanelText::text({{"One ", false, std::nullopt}, {"two ", false, std::nullopt}, {"three", true, std::nullopt}}, {}, {}, {});
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].text.text, "One two ");
    EXPECT_EQ(plain[1].text.color, Ink::tertiary);
}

// A label that carries the blank line before it (as the many-speakers picture poses its
// speakers) breaks the lines before its pill: the pill holds the title alone.
TEST(LivePanelText, LineFeedsALabelStartsWithComeBeforeItsPill) {
    const std::vector<LivePanelRun> runs{
        {"[speaker 1] ", false, blockOf("mic:0")},
        {"Yes.", false, std::nullopt},
        {"\n\n[speaker 4] ", false, blockOf("sys:3")},
        {"Yes.", false, std::nullopt},
        {"\n", true, blockOf("sys:4")},  // nothing but a break
    };
    const std::map<std::string, std::int64_t> numbers{{"mic:0", 1}, {"sys:3", 4}, {"sys:4", 5}};
    const auto text = LivePanelText::text(runs, numbers, {}, everyLink());
    std::vector<std::string> texts;
    for (const auto& run : text) texts.push_back(run.text.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"\u2003\u2002Speaker 1", "\nYes.\n\n", "\u2003\u2002Speaker 4", "\nYes.\n",
                                               "\u2003\u2002", "\n"}));
    ASSERT_TRUE(text[2].pill);
    EXPECT_EQ(text[2].pill->tint, SpeakerPalette::forNumber(4));
    EXPECT_EQ(LivePanelLinks::runIndex(text[2].text.link), 2);
    EXPECT_FALSE(text[1].pill);
    EXPECT_TRUE(text[4].pill);
}

TEST(LivePanelText, EachPillIsACapsuleOfItsColourBehindItsTitleWithTheDotInside) {
    const std::vector<LivePanelRun> runs{{"[speaker 1] ", false, blockOf("mic:0")},
                                         {"Good morning everyone.\n\n", false, std::nullopt},
                                         {"[speaker 2] ", true, blockOf("sys:0")},
                                         {"Morning.", true, std::nullopt}};
    const std::map<std::string, std::int64_t> numbers{{"mic:0", 1}, {"sys:0", 2}};
    const auto text = LivePanelText::text(runs, numbers, {}, {});
    const Font font = Font::system(13);
    ViewHost host(SpeakerPillRenderer::view(text).font(font).lineSpacing(3).padding(8), {260, 110});
    Rect frame;
    for (const auto& element : host.frames())
        if (element.kind == "styledText") frame = element.frame;
    const Image image = host.render(2, Color::black());
    image.savePng(testsupport::renderedImagePath("live-panel-text-two-speakers"));

    std::vector<TextRun> styled;
    for (const auto& run : text) styled.push_back(run.text);
    const auto pieces = styledTextPieces(styled, font, frame.width, 3);
    struct Expect {
        std::size_t run;
        Color tint;
        double capsule, dot;
    };
    for (const Expect& e : {Expect{0, Ink::coral, 0.18, 1.0}, Expect{2, Ink::sky, 0.08, 0.55}}) {
        SCOPED_TRACE(e.run);
        const auto piece = std::find_if(pieces.begin(), pieces.end(), [&](const RunPiece& p) { return p.run == e.run; });
        ASSERT_NE(piece, pieces.end());
        const Rect b = piece->bounds;
        const double midY = frame.y + b.y + b.height / 2;
        // The dot: a 5 pt circle 6 pt in, on the capsule's middle.
        const Color wantWash = e.tint.opacity(e.capsule).over(Color::black());
        const Color dot = image.at({frame.x + b.x + 8.5, midY});
        const Color wantDot = e.tint.opacity(e.dot).over(wantWash);
        EXPECT_NEAR(dot.red, wantDot.red, 0.02);
        EXPECT_NEAR(dot.green, wantDot.green, 0.02);
        EXPECT_NEAR(dot.blue, wantDot.blue, 0.02);
        // The capsule's wash beside the dot, between the two leading spaces, and past the
        // title's end (the capsule is 6 pt wider than the title).
        for (double x : {b.x + 3.5, b.x + 12.5, b.maxX() + 3}) {
            const Color wash = image.at({frame.x + x, midY});
            EXPECT_NEAR(wash.red, wantWash.red, 0.02) << x;
            EXPECT_NEAR(wash.blue, wantWash.blue, 0.02) << x;
        }
        // Outside the capsule the ground shows.
        EXPECT_NEAR(image.at({frame.x + b.maxX() + 8, midY}).red, 0, 0.02);
        // The title is drawn over its capsule in the pill's text colour.
        double brightest = 0;
        for (double x = b.x + 15; x < b.maxX(); x += 0.5)
            for (double y = b.y; y < b.maxY(); y += 0.5) brightest = std::max(brightest, image.at({frame.x + x, frame.y + y}).green);
        const Color titleInk = (e.run == 2 ? e.tint.opacity(0.55) : e.tint).over(wantWash);
        EXPECT_NEAR(brightest, titleInk.green, 0.08);
    }
}

}  // namespace
}  // namespace quillbay
