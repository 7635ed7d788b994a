// Text broken into lines and truncated: the shortening found by halving keeps as many
// characters as keeping them one fewer at a time would, and results measured once come
// back the same.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <malloc.h>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/text.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/typefaces.hpp"

namespace platform::ui {
namespace {

using detail::layoutText;
using detail::textAdvance;

// Drops one character at a time from the side the mode names until the rest fits with
// the ellipsis: the plain reading of truncation.
QString truncatedOneByOne(const QString& text, double width, const Font& font, TruncationMode mode) {
    const QString ellipsis = QString(QChar(0x2026));
    if (textAdvance(text, font) <= width) return text;
    for (int keep = static_cast<int>(text.size()) - 1; keep > 0; --keep) {
        QString candidate;
        switch (mode) {
        case TruncationMode::tail: candidate = text.left(keep).trimmed() + ellipsis; break;
        case TruncationMode::head: candidate = ellipsis + text.right(keep).trimmed(); break;
        case TruncationMode::middle: candidate = text.left((keep + 1) / 2).trimmed() + ellipsis + text.right(keep / 2).trimmed(); break;
        }
        if (textAdvance(candidate, font) <= width) return candidate;
    }
    return ellipsis;
}

TEST(TextLayout, TruncationKeepsAsMuchAsDroppingOneCharacterAtATime) {
    ensureApplication();
    const std::vector<std::string> texts = {"Weekly sync 12 — planning, hiring and the roadmap",
                                            "~/Library/Application Support/Quillbay/notes/2024-03-05-1030-planning",
                                            "iiiiiiiiWWWWWWWW mixed widths . , ; ii WW",
                                            "Ünïcödé wörds ând spaces   between them"};
    for (const Font& font : {Font{}, Font::system(11, FontWeight::semibold).withMonospacedDigits()}) {
        for (const std::string& text : texts) {
            const QString q = QString::fromStdString(text);
            for (const TruncationMode mode : {TruncationMode::tail, TruncationMode::head, TruncationMode::middle}) {
                for (const double width : {0.0, 5.0, 23.0, 61.5, 120.0, 199.0, 1000.0}) {
                    SCOPED_TRACE(text + " at " + std::to_string(width) + " mode " + std::to_string(static_cast<int>(mode)));
                    const auto layout = layoutText(text, font, width, 1, mode);
                    ASSERT_EQ(layout.lines.size(), 1u);
                    EXPECT_EQ(layout.lines[0].text.toStdString(), truncatedOneByOne(q, width, font, mode).toStdString());
                }
            }
        }
    }
}

TEST(TextLayout, ALayoutMeasuredAgainIsTheSame) {
    ensureApplication();
    const std::string text = "The quick brown fox jumps over the lazy dog\nand then it sleeps";
    const Font font = Font::system(13);
    const auto first = layoutText(text, font, 90.0, 3, TruncationMode::tail, 2);
    // Other layouts in between, of the same text at other widths and of other texts.
    for (double width = 40; width < 400; width += 7) layoutText(text, font, width, std::nullopt, TruncationMode::tail);
    const auto again = layoutText(text, font, 90.0, 3, TruncationMode::tail, 2);
    ASSERT_EQ(first.lines.size(), again.lines.size());
    for (std::size_t i = 0; i < first.lines.size(); ++i) {
        EXPECT_EQ(first.lines[i].text, again.lines[i].text);
        EXPECT_EQ(first.lines[i].width, again.lines[i].width);
    }
    EXPECT_EQ(first.height, again.height);
    // A different line spacing or font is its own layout.
    EXPECT_GT(layoutText(text, font, 90.0, 3, TruncationMode::tail, 6).height, first.height);
    EXPECT_GT(layoutText(text, Font::system(17), 90.0, 3, TruncationMode::tail, 2).lines[0].width, first.lines[0].width);
}

// How many times this process maps a typeface file.
int mapsOf(const std::filesystem::path& file) {
    std::ifstream maps("/proc/self/maps");
    int found = 0;
    for (std::string line; std::getline(maps, line);) found += line.find(file.string()) != std::string::npos;
    return found;
}

bool fallbackFaceMapped() { return mapsOf(fallbackTypefaceFile()) > 0; }

// 0 when characters that show nothing, which the font (Inter) lacks, take no room and leave the
// fallback face closed, and a character only that face has opens it; else the step that
// went wrong.
int invisibleCharactersLeaveTheFallbackClosed() {
    ensureApplication();
    const Font font = Font::system(13);
    struct Case {
        std::string text;
        std::string without;  // the same text without its invisible characters
    };
    const std::vector<Case> cases = {{"~/\u2060quill", "~/quill"},
                                     {"zero\u200cwidth non\u200djoiner", "zerowidth nonjoiner"},
                                     {"\u200fmarks\u200e and\u2060 joins\u200d", "marks and joins"},
                                     {"\u2060", ""}};
    for (const Case& each : cases) {
        const QString text = QString::fromStdString(each.text), without = QString::fromStdString(each.without);
        // The run before an invisible character ends there, as a run in another face would.
        double parts = 0;
        for (const QString& part : text.split(QRegularExpression("[\u200c-\u200f\u2060]"))) parts += detail::textAdvance(part, font);
        if (detail::textAdvance(text, font) != parts) return 10;
        if (std::abs(detail::textAdvance(text, font) - detail::textAdvance(without, font)) > 0.5) return 20;
        if (layoutText(each.text, font, 40.0, std::nullopt, TruncationMode::tail).lines.empty()) return 30;
    }
    if (fallbackFaceMapped()) return 40;
    // Inter has no "\u22ef"; the fallback face has.
    if (detail::textAdvance(QStringLiteral("a\u22efa"), font) <= detail::textAdvance(QStringLiteral("aa"), font)) return 50;
    if (!fallbackFaceMapped()) return 60;
    return 0;
}

// 0 when texts measured on the GUI thread and drawn there open each face once in the process
// (Qt keeps its faces per thread) and measure as on a thread of their own; else the step that
// went wrong.
int textsMeasuredAndDrawnOpenEachFaceOnce() {
    ensureApplication();
    const Font font = Font::system(15, FontWeight::bold, FontDesign::rounded);
    const std::filesystem::path file = typefaceFile(font.weight, font.design);
    if (mapsOf(file) != 0) return 10;
    const std::string text = "Voice notes from the notch, held by a word ~/\u2060quill";
    const detail::TextLayout layout = layoutText(text, font, 120.0, std::nullopt, TruncationMode::tail);
    const double advance = textAdvance(QStringLiteral("Quill"), font);
    const Image drawn = renderView(Text(text).font(font).frame(120, 200), {120, 200});
    if (drawn.width() != 120) return 20;
    if (mapsOf(file) != 1) return 30;
    detail::TextLayout elsewhere;
    double advanceElsewhere = 0;
    std::thread([&] {
        elsewhere = layoutText(text, font, 120.0, std::nullopt, TruncationMode::tail);
        advanceElsewhere = textAdvance(QStringLiteral("Quill"), font);
    }).join();
    if (advance != advanceElsewhere || layout.height != elsewhere.height || layout.lines.size() != elsewhere.lines.size()) return 40;
    for (std::size_t i = 0; i < layout.lines.size(); ++i)
        if (layout.lines[i].text != elsewhere.lines[i].text || layout.lines[i].width != elsewhere.lines[i].width) return 50;
    return 0;
}

TEST(TextLayout, TextsMeasuredAndDrawnOnTheGuiThreadOpenEachFaceOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(textsMeasuredAndDrawnOpenEachFaceOnce()), ::testing::ExitedWithCode(0), "");
}

struct SymbolCase {
    const char* name;
    double size;
    double scale;
    double shift;  // of the box off whole points
};

// The symbol at box, drawn as drawSymbol draws it or as Qt's own text layout centres its
// character (the way it was drawn before), into a fresh image at scale.
QImage drawnSymbol(const SymbolCase& c, const QRectF& box, bool byQtLayout) {
    QImage image(static_cast<int>(60 * c.scale), static_cast<int>(60 * c.scale), QImage::Format_ARGB32_Premultiplied);
    image.setDotsPerMeterX(detail::measuringDevice().dotsPerMeterX());
    image.setDotsPerMeterY(detail::measuringDevice().dotsPerMeterY());
    image.fill(0);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(c.scale, c.scale);
    painter.setPen(QColor(20, 180, 90));
    const char32_t codePoint = *symbolCodePoint(c.name);
    if (byQtLayout) {
        painter.setFont(detail::forDevice(detail::symbolQtFont(c.size), c.size, painter.device()));
        painter.drawText(box, Qt::AlignCenter, QString::fromUcs4(&codePoint, 1));
    } else {
        detail::drawSymbol(painter, box, codePoint, c.size);
    }
    return image;
}

TEST(TextLayout, SymbolsDrawnByTheirGlyphMatchQtsCentredCharacterPixelForPixel) {
    ensureApplication();
    const SymbolCase cases[] = {
        {"checkmark", 11, 1, 0},     {"checkmark", 13, 2, 0.3},  {"mic.fill", 15, 2, 0.5},  {"mic", 17, 1, 0.77},
        {"gearshape", 20, 1.5, 0.25}, {"xmark", 12.5, 2, 0.6},   {"play.fill", 34, 1, 0.1}, {"play.fill", 34, 2, 0.9},
    };
    for (const SymbolCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.size) + " scale " + std::to_string(c.scale));
        // A box as the views give one: the symbol's square, or a line's height across.
        for (const QRectF& box : {QRectF(4 + c.shift, 6 + c.shift, c.size, c.size), QRectF(5 + c.shift, 3, c.size, c.size * 1.21 + c.shift)}) {
            const QImage byGlyph = drawnSymbol(c, box, false);
            const QImage byLayout = drawnSymbol(c, box, true);
            QImage blank(byLayout.size(), byLayout.format());
            blank.fill(0);
            EXPECT_NE(byLayout, blank) << "no ink drawn";
            EXPECT_EQ(byGlyph, byLayout);
        }
    }
}

// Bytes the heap holds in use, over all of its arenas.
std::size_t heapInUse() { return mallinfo2().uordblks; }

// 0 when symbols drawn by their glyph make HarfBuzz copy none of the symbol font's tables,
// while its character laid out by Qt does (the font's ligature table alone is 58 KB); else
// the step that went wrong.
int symbolsCopyNoShapingTables() {
    ensureApplication();
    const SymbolCase first{"checkmark", 19, 1, 0};
    drawnSymbol(first, QRectF(4, 4, 19, 19), false);  // the font and its face opened
    const std::size_t opened = heapInUse();
    for (const char* name : {"mic", "gearshape", "xmark"}) drawnSymbol({name, 19, 1, 0}, QRectF(4, 4, 19, 19), false);
    const std::size_t drawnByGlyph = heapInUse();
    if (drawnByGlyph > opened + 16 * 1024) return 10;
    drawnSymbol({"play.fill", 19, 1, 0}, QRectF(4, 4, 19, 19), true);
    if (heapInUse() < drawnByGlyph + 48 * 1024) return 20;  // the measure sees what shaping copies
    return 0;
}

// Run in a fresh copy of this program, where no other test has shaped in the symbol font.
TEST(TextLayout, SymbolsDrawnByTheirGlyphCopyNoShapingTables) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(symbolsCopyNoShapingTables()), ::testing::ExitedWithCode(0), "");
}

// Run in a fresh copy of this program, where no other test has opened the fallback face.
TEST(TextLayout, InvisibleCharactersTheFontLacksTakeNoRoomAndOpenNoOtherFace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(invisibleCharactersLeaveTheFallbackClosed()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::ui
