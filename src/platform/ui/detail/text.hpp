#pragma once
// Text set in the layer's own fonts: measuring, breaking into lines, truncating and
// drawing, with digits of equal width where a font asks for them.

#include <QFont>
#include <QString>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/font.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/view.hpp"

class QImage;
class QPainter;
class QRectF;
class QPaintDevice;

namespace platform::ui::detail {

// The family of one of the layer's typeface files, loading the file on its first use.
QString familyOfFile(const std::filesystem::path& file);
// How many of the layer's typeface files are loaded so far.
std::size_t loadedTypefaceCount();
QFont qtFont(const Font& font);
// A paint device of the layer's resolution, for measuring: one point is one unit.
const QImage& measuringDevice();
QFont symbolQtFont(double size);
// Draws the symbol font's glyph for codePoint at size, centred in box as drawText centres
// it, in the painter's pen; the painter's font is left set to the symbol font.
void drawSymbol(QPainter& painter, const QRectF& box, char32_t codePoint, double size);
// The fallback face at a size, for characters a design's face lacks.
QFont fallbackQtFont(double size);
// The font sized for drawing on device.
QFont forDevice(QFont font, double size, const QPaintDevice* device);

struct TextLine {
    QString text;
    double width = 0;
};

struct TextLayout {
    std::vector<TextLine> lines;  // the first one's width includes firstLineIndent
    double lineHeight = 0;   // from one baseline to the next
    double ascent = 0;
    double height = 0;       // of all lines
    double width = 0;        // of the widest line
    double firstLineIndent = 0;  // room before the first line's text
};

// Lines of text within width (none: only the text's own line breaks), at most lineLimit
// of them, the last one truncated with an ellipsis when text is left over; lineSpacing
// points more than the font's own between one line and the next; the first line starts
// firstLineIndent points in.
TextLayout layoutText(const std::string& text, const Font& font, std::optional<double> width,
                      std::optional<int> lineLimit, TruncationMode truncation, double lineSpacing = 0,
                      double firstLineIndent = 0);
// The room a leading symbol takes before a text's first line: the symbol's square and two
// spaces.
double leadingSymbolIndent(const Font& font);
double textAdvance(const QString& text, const Font& font);
// The font's measuring identity (size, weight, design and equal-width digits), for memos.
std::size_t fontHash(const Font& font);

// A leading symbol is drawn in the first line's indent, centred on its line.
void drawText(QPainter& painter, const TextLayout& layout, const Font& font, const Rect& frame,
              TextAlignment alignment, const Color& color, const std::optional<Color>& underline,
              const std::optional<InlineSymbol>& leading = std::nullopt);

}  // namespace platform::ui::detail
