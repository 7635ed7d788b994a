#include "platform/ui/detail/text.hpp"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QRawFont>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <tuple>
#include <unordered_map>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/memo.hpp"
#include "platform/ui/detail/painting-thread.hpp"
#include "platform/ui/detail/qt-convert.hpp"
#include "platform/ui/text-metrics.hpp"
#include "platform/ui/typefaces.hpp"

namespace platform::ui::detail {

namespace {

// Images the layer draws into hold this many dots per metre; fonts are sized against it
// so that one point of a font is one unit of the painter.
constexpr int dotsPerMeter = 2835;
constexpr double dotsPerInch = dotsPerMeter * 0.0254;

QFont::Weight weightOfStyle(const std::string& stem) {
    static const std::map<std::string, QFont::Weight> weights = {
        {"Thin", QFont::Thin},     {"ExtraLight", QFont::ExtraLight}, {"Light", QFont::Light},
        {"Regular", QFont::Normal}, {"Medium", QFont::Medium},        {"SemiBold", QFont::DemiBold},
        {"Bold", QFont::Bold},     {"ExtraBold", QFont::ExtraBold},   {"Black", QFont::Black}};
    auto dash = stem.rfind('-');
    if (dash == std::string::npos) return QFont::Normal;
    auto found = weights.find(stem.substr(dash + 1));
    return found == weights.end() ? QFont::Normal : found->second;
}

void configure(QFont& font, double size) {
    font.setPointSizeF(size * 72 / dotsPerInch);
    font.setHintingPreference(QFont::PreferNoHinting);
    // No fallback to other fonts the machine has: a glyph the font lacks draws as the
    // font's own missing glyph on every machine alike.
    font.setStyleStrategy(QFont::StyleStrategy(QFont::NoFontMerging | QFont::PreferOutline));
    font.setKerning(true);
}

bool isDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

double digitCell(const QFontMetricsF& metrics) {
    double widest = 0;
    for (char c = '0'; c <= '9'; ++c) widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(c)));
    return widest;
}

const QFontMetricsF& fallbackMetricsOf(double size);

// Runs of the text: each digit alone (when digits are of equal width), the characters the
// font lacks and the fallback face has, and the text between them, with the x where each
// starts.
struct Run {
    QString text;
    double x;
    double width;
    bool digit;
    bool fallback;
    double inset = 0;  // a digit's offset in its cell, to centre it
};

// The code point at i (a surrogate pair as one) and how many units it takes.
std::pair<char32_t, int> codePointAt(const QString& text, qsizetype i) {
    const QChar c = text[i];
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
        return {QChar::surrogateToUcs4(c, text[i + 1]), 2};
    return {c.unicode(), 1};
}

bool needsFallback(char32_t c, const QFontMetricsF& metrics, double size) {
    return c >= 0x80 && !metrics.inFontUcs4(c) && fallbackMetricsOf(size).inFontUcs4(c);
}

// A character that shows nothing and takes no room (a joiner, a zero-width space, a direction
// mark) and that the font lacks: it is left out, as the fallback face would draw it, without
// opening that face for it. It still ends the run before it, as the fallback's run did.
bool leftOut(char32_t c, const QFontMetricsF& metrics) {
    const bool invisible = (c >= 0x200b && c <= 0x200f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff;
    return invisible && !metrics.inFontUcs4(c);
}

std::vector<Run> runsOf(const QString& text, const Font& font, const QFontMetricsF& metrics) {
    std::vector<Run> runs;
    bool plain = !font.monospacedDigits;
    for (qsizetype i = 0; plain && i < text.size();) {
        const auto [c, units] = codePointAt(text, i);
        plain = !leftOut(c, metrics) && !needsFallback(c, metrics, font.size);
        i += units;
    }
    if (plain) {
        runs.push_back({text, 0, metrics.horizontalAdvance(text), false, false});
        return runs;
    }
    const double cell = font.monospacedDigits ? digitCell(metrics) : 0;
    double x = 0;
    QString pending;
    bool pendingFallback = false;
    auto flush = [&] {
        if (pending.isEmpty()) return;
        const double w = (pendingFallback ? fallbackMetricsOf(font.size) : metrics).horizontalAdvance(pending);
        runs.push_back({pending, x, w, false, pendingFallback});
        x += w;
        pending.clear();
    };
    for (qsizetype i = 0; i < text.size();) {
        const auto [c, units] = codePointAt(text, i);
        if (font.monospacedDigits && isDigit(text[i])) {
            flush();
            const QString digit(text[i]);
            runs.push_back({digit, x, cell, true, false, (cell - metrics.horizontalAdvance(digit)) / 2});
            x += cell;
        } else if (leftOut(c, metrics)) {
            flush();
        } else {
            const bool fallback = needsFallback(c, metrics, font.size);
            if (fallback != pendingFallback) {
                flush();
                pendingFallback = fallback;
            }
            pending += text.mid(i, units);
        }
        i += units;
    }
    flush();
    return runs;
}

}  // namespace

const QImage& measuringDevice() {
    static const QImage device = [] {
        QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
        image.setDotsPerMeterX(dotsPerMeter);
        image.setDotsPerMeterY(dotsPerMeter);
        return image;
    }();
    return device;
}

QFont qtFont(const Font& font) {
    auto file = typefaceFile(font.weight, font.design);
    QFont q(familyOfFile(file));
    q.setWeight(weightOfStyle(file.stem().string()));
    q.setStyle(QFont::StyleNormal);
    configure(q, font.size);
    return q;
}

namespace {

// The measuring metrics of a font, made once per thread and font: text is measured word by
// word and character by character, and making a font and its metrics costs more than that.
struct MeasuringEntry {
    Font font;
    QFontMetricsF metrics;
};

std::deque<MeasuringEntry>& measuringMetrics() {
    thread_local std::deque<MeasuringEntry> made;  // references stay valid as it grows
    return made;
}

const QFontMetricsF& metricsOf(const Font& font) {
    auto& made = measuringMetrics();
    for (const auto& entry : made)
        if (entry.font.size == font.size && entry.font.weight == font.weight && entry.font.design == font.design) return entry.metrics;
    made.push_back({font, QFontMetricsF(qtFont(font), &measuringDevice())});
    return made.back().metrics;
}

}  // namespace

QFont forDevice(QFont font, double size, const QPaintDevice* device) {
    // Point sizes are device points: a window's screen and an image may differ in
    // resolution, but one point of a font is always one unit of the painter.
    font.setPointSizeF(size * 72 / device->logicalDpiY());
    return font;
}

QFont fallbackQtFont(double size) {
    QFont q(familyOfFile(fallbackTypefaceFile()));
    configure(q, size);
    return q;
}

namespace {

// A value made once per font size (or per size and whatever else key holds) and kept on this
// thread; past limit keys (none: 0) the oldest goes.
template <class Key, class Value, class Make>
const Value& keptPerSize(std::deque<std::pair<Key, Value>>& made, const Key& key, std::size_t limit, Make make) {
    for (const auto& [at, value] : made)
        if (at == key) return value;
    if (limit && made.size() >= limit) made.pop_front();
    made.emplace_back(key, make());
    return made.back().second;
}

const QFontMetricsF& fallbackMetricsOf(double size) {
    thread_local std::deque<std::pair<double, QFontMetricsF>> made;
    return keptPerSize(made, size, 0, [&] { return QFontMetricsF(fallbackQtFont(size), &measuringDevice()); });
}

}  // namespace

QFont symbolQtFont(double size) {
    // Made once per size: finding the face builds the names of every typeface file, and a
    // frame draws its symbols at a few sizes.
    thread_local std::deque<std::pair<double, QFont>> made;
    return keptPerSize(made, size, 32, [&] {
        QFont q(familyOfFile(typefaceFiles().back()));
        configure(q, size);
        return q;
    });
}

namespace {

// The symbol font as a device of some resolution draws it, with the glyph of each code point
// asked for: found in the font's character map, not by shaping, which would copy the font's
// table of ligatures (a name's letters to its glyph) and build HarfBuzz's lookups over it.
struct DeviceSymbols {
    QFont font;
    QRawFont raw;
};

const DeviceSymbols& deviceSymbolsOf(double size, const QPaintDevice* device) {
    thread_local std::deque<std::pair<std::pair<double, int>, DeviceSymbols>> made;
    return keptPerSize(made, std::pair(size, device->logicalDpiY()), 32, [&] {
        QFont font = forDevice(symbolQtFont(size), size, device);
        // Resolved for the device, as a painter on it resolves the font it is given.
        return DeviceSymbols{font, QRawFont::fromFont(QFont(font, device))};
    });
}

}  // namespace

void drawSymbol(QPainter& painter, const QRectF& box, char32_t codePoint, double size) {
    const DeviceSymbols& symbols = deviceSymbolsOf(size, painter.device());
    const QString text = QString::fromUcs4(&codePoint, 1);
    const QList<quint32> glyphs = symbols.raw.glyphIndexesForString(text);
    painter.setFont(symbols.font);
    if (glyphs.size() != 1 || glyphs[0] == 0) {
        // The font lacks it: its missing glyph, as Qt lays it out.
        painter.drawText(box, Qt::AlignCenter, text);
        return;
    }
    // Centred as drawText centres a line: its advance across, its ascent and descent down.
    const double advance = symbols.raw.advancesForGlyphIndexes(glyphs).value(0).x();
    const double height = symbols.raw.ascent() + symbols.raw.descent();
    QGlyphRun run;
    run.setRawFont(symbols.raw);
    run.setGlyphIndexes(glyphs);
    run.setPositions({QPointF(0, 0)});
    painter.drawGlyphRun(QPointF(box.x() + (box.width() - advance) / 2, box.y() + (box.height() - height) / 2 + symbols.raw.ascent()), run);
}

std::size_t fontHash(const Font& font) {
    return std::hash<double>()(font.size) ^ (static_cast<std::size_t>(font.weight) << 1) ^
           (static_cast<std::size_t>(font.design) << 5) ^ (static_cast<std::size_t>(font.monospacedDigits) << 9);
}

namespace {

struct AdvanceKey {
    QString text;
    Font font;
    bool operator==(const AdvanceKey&) const = default;
};
struct AdvanceKeyHash {
    std::size_t operator()(const AdvanceKey& key) const { return qHash(key.text) ^ (fontHash(key.font) * 31); }
};

struct LayoutKey {
    std::string text;
    Font font;
    std::optional<double> width;
    std::optional<int> lineLimit;
    TruncationMode truncation;
    double lineSpacing;
    double firstLineIndent;
    bool operator==(const LayoutKey&) const = default;
};
struct LayoutKeyHash {
    std::size_t operator()(const LayoutKey& key) const {
        std::size_t h = std::hash<std::string>()(key.text) ^ (fontHash(key.font) * 31);
        h ^= std::hash<double>()(key.width.value_or(-1)) * 131;
        h ^= static_cast<std::size_t>(key.lineLimit.value_or(-1) + 7) * 1031;
        h ^= (static_cast<std::size_t>(key.truncation) << 3) ^ (std::hash<double>()(key.lineSpacing) * 7) ^
             (std::hash<double>()(key.firstLineIndent) * 13);
        return h;
    }
};

double measuredAdvance(const QString& text, const Font& font) {
    const QFontMetricsF& metrics = metricsOf(font);
    auto runs = runsOf(text, font, metrics);
    return runs.empty() ? 0 : runs.back().x + runs.back().width;
}

// Qt keeps its fonts per thread: a thread that shapes text holds its own copy of each face
// it shapes in (FreeType's face over the file, HarfBuzz's copies of its layout tables), and
// the GUI thread's windows are drawn on the painting thread. So the GUI thread's texts are
// measured there too, with the faces their drawing opens, into the memos it draws from.
template <class Measure>
auto measuredWhereDrawn(Measure measure) {
    decltype(measure()) result{};
    paint([&] { result = measure(); });
    return result;
}

}  // namespace

double textAdvance(const QString& text, const Font& font) {
    thread_local Memo<AdvanceKey, double, AdvanceKeyHash> advances;
    return advances.get(AdvanceKey{text, font}, [&] {
        if (onPaintingThread()) return measuredAdvance(text, font);
        return measuredWhereDrawn([&] { return onPaintingThread() ? textAdvance(text, font) : measuredAdvance(text, font); });
    });
}

namespace {

QString truncated(const QString& text, double width, const Font& font, TruncationMode mode) {
    const QString ellipsis = QString(QChar(0x2026));
    if (textAdvance(text, font) <= width) return text;
    // The most characters kept, from the side the mode names, that fit with the ellipsis.
    const auto candidate = [&](int keep) -> QString {
        switch (mode) {
        case TruncationMode::tail: return text.left(keep).trimmed() + ellipsis;
        case TruncationMode::head: return ellipsis + text.right(keep).trimmed();
        case TruncationMode::middle: return text.left((keep + 1) / 2).trimmed() + ellipsis + text.right(keep / 2).trimmed();
        }
        return ellipsis;
    };
    const auto fits = [&](int keep) { return textAdvance(candidate(keep), font) <= width; };
    // Keeping more never makes it narrower, so the longest fit is found by halving.
    int fitting = 0, tooWide = static_cast<int>(text.size());
    while (tooWide - fitting > 1) {
        const int middle = fitting + (tooWide - fitting) / 2;
        (fits(middle) ? fitting : tooWide) = middle;
    }
    return fitting > 0 ? candidate(fitting) : ellipsis;
}

struct BrokenLine {
    QString text;
    bool inWord = false;  // the next line goes on with the same word: no space between them
};

// Greedy breaking at spaces; a word longer than the width breaks between characters. The
// first line has indent points less.
std::vector<BrokenLine> breakParagraph(const QString& paragraph, double width, const Font& font, double indent = 0) {
    std::vector<BrokenLine> lines;
    QString line;
    const auto room = [&] { return lines.empty() ? std::max(0.0, width - indent) : width; };
    const auto words = paragraph.split(QLatin1Char(' '));
    for (int i = 0; i < words.size(); ++i) {
        QString candidate = line.isEmpty() ? words[i] : line + QLatin1Char(' ') + words[i];
        if (textAdvance(candidate, font) <= room() || (line.isEmpty() && words[i].isEmpty())) {
            line = candidate;
            continue;
        }
        if (!line.isEmpty()) {
            lines.push_back({line, false});
            line.clear();
        }
        QString word = words[i];
        while (textAdvance(word, font) > room() && word.size() > 1) {
            // The longest start of the word that fits, at least one character.
            int fitting = 1, tooWide = static_cast<int>(word.size());
            while (tooWide - fitting > 1) {
                const int middle = fitting + (tooWide - fitting) / 2;
                (textAdvance(word.left(middle), font) <= room() ? fitting : tooWide) = middle;
            }
            lines.push_back({word.left(fitting), true});
            word = word.mid(fitting);
        }
        line = word;
    }
    lines.push_back({line, false});
    return lines;
}

}  // namespace

double leadingSymbolIndent(const Font& font) { return font.size + textAdvance(QStringLiteral("  "), font); }

namespace {

TextLayout laidOutText(const std::string& text, const Font& font, std::optional<double> width, std::optional<int> lineLimit,
                       TruncationMode truncation, double lineSpacing, double firstLineIndent) {
    const QFontMetricsF& metrics = metricsOf(font);
    TextLayout layout;
    layout.ascent = metrics.ascent();
    layout.lineHeight = metrics.lineSpacing() + lineSpacing;
    layout.firstLineIndent = firstLineIndent;
    const QString all = QString::fromStdString(text);
    std::vector<QString> lines;
    std::vector<bool> inWord;  // per line: the next one goes on with its last word
    for (const auto& paragraph : all.split(QLatin1Char('\n'))) {
        if (width && std::isfinite(*width)) {
            const double indent = lines.empty() ? firstLineIndent : 0;
            for (auto& line : breakParagraph(paragraph, std::max(0.0, *width), font, indent)) {
                lines.push_back(std::move(line.text));
                inWord.push_back(line.inWord);
            }
        } else {
            lines.push_back(paragraph);
            inWord.push_back(false);
        }
    }
    if (lineLimit && *lineLimit > 0 && static_cast<int>(lines.size()) > *lineLimit) {
        // The last line shown takes what is left over, and is truncated below: lines a word
        // was broken across join without a space.
        QString rest;
        for (size_t i = static_cast<size_t>(*lineLimit) - 1; i < lines.size(); ++i) {
            const bool spaced = !rest.isEmpty() && !inWord[i - 1];
            rest += (spaced ? QStringLiteral(" ") : QString()) + lines[i];
        }
        lines.resize(static_cast<size_t>(*lineLimit));
        // Within a width the loop below truncates it; without one, the ellipsis says
        // that lines were left out.
        lines.back() = (width && std::isfinite(*width)) ? rest : lines.back() + QChar(0x2026);
    }
    for (auto& line : lines) {
        const double indent = layout.lines.empty() ? firstLineIndent : 0;
        const double room = width && std::isfinite(*width) ? std::max(0.0, *width - indent) : 0;
        if (width && std::isfinite(*width) && textAdvance(line, font) > room) line = truncated(line, room, font, truncation);
        double w = indent + textAdvance(line, font);
        layout.lines.push_back({line, w});
        layout.width = std::max(layout.width, w);
    }
    double lineCount = static_cast<double>(layout.lines.size());
    layout.height = std::ceil((lineCount - 1) * layout.lineHeight + metrics.height());
    layout.width = std::ceil(layout.width);
    return layout;
}

}  // namespace

TextLayout layoutText(const std::string& text, const Font& font, std::optional<double> width,
                      std::optional<int> lineLimit, TruncationMode truncation, double lineSpacing, double firstLineIndent) {
    thread_local Memo<LayoutKey, TextLayout, LayoutKeyHash> layouts;
    return layouts.get(LayoutKey{text, font, width, lineLimit, truncation, lineSpacing, firstLineIndent}, [&] {
        const auto here = [&] { return laidOutText(text, font, width, lineLimit, truncation, lineSpacing, firstLineIndent); };
        if (onPaintingThread()) return here();
        return measuredWhereDrawn([&] {
            return onPaintingThread() ? layoutText(text, font, width, lineLimit, truncation, lineSpacing, firstLineIndent) : here();
        });
    });
}

namespace {

struct GlyphKey {
    QString text;
    QString font;  // the device font's key: family, size, weight and the rest
    bool operator==(const GlyphKey&) const = default;
};
struct GlyphKeyHash {
    std::size_t operator()(const GlyphKey& key) const { return qHash(key.text) ^ (qHash(key.font) * 31); }
};
struct Glyphs {
    QList<QGlyphRun> runs;
    double ascent = 0;  // the runs' baseline below their origin
};

// Draws text with its left end on the baseline at at, in the painter's font (whose key is
// fontKey), from glyphs shaped once: drawing a string shapes it again each time, which is
// what a frame costs.
void drawShaped(QPainter& painter, QPointF at, const QString& text, const QString& fontKey) {
    thread_local Memo<GlyphKey, Glyphs, GlyphKeyHash, 4096> shaped;
    const Glyphs& glyphs = shaped.get(GlyphKey{text, fontKey}, [&] {
        QTextLayout layout(text, painter.font(), painter.device());
        layout.beginLayout();
        QTextLine line = layout.createLine();
        layout.endLayout();
        return Glyphs{layout.glyphRuns(), line.isValid() ? line.ascent() : 0};
    });
    for (const QGlyphRun& run : glyphs.runs) painter.drawGlyphRun(QPointF(at.x(), at.y() - glyphs.ascent), run);
}

// A font as a device of some resolution draws it, with its key, made once per thread: a
// frame draws many texts in a few fonts, and making a font and its key is most of what a
// short text's drawing costs beside its pixels.
struct DeviceFont {
    double size;
    FontWeight weight;
    FontDesign design;
    int dpi;
    QFont font;
    QString key;
};

const DeviceFont& deviceFontOf(const Font& font, const QPaintDevice* device) {
    thread_local std::deque<DeviceFont> made;
    const int dpi = device->logicalDpiY();
    for (const DeviceFont& entry : made)
        if (entry.size == font.size && entry.weight == font.weight && entry.design == font.design && entry.dpi == dpi) return entry;
    if (made.size() >= 64) made.pop_front();
    QFont q = forDevice(qtFont(font), font.size, device);
    made.push_back({font.size, font.weight, font.design, dpi, q, q.key()});
    return made.back();
}

}  // namespace

void drawText(QPainter& painter, const TextLayout& layout, const Font& font, const Rect& frame,
              TextAlignment alignment, const Color& color, const std::optional<Color>& underline,
              const std::optional<InlineSymbol>& leading) {
    const DeviceFont& drawn = deviceFontOf(font, painter.device());
    const QFontMetricsF& metrics = metricsOf(font);
    painter.save();
    painter.setFont(drawn.font);
    painter.setPen(toQt(color));
    double top = frame.y + (frame.height - layout.height) / 2;
    if (layout.lines.size() > 1) top = frame.y;
    for (size_t i = 0; i < layout.lines.size(); ++i) {
        const auto& line = layout.lines[i];
        double x = frame.x;
        if (alignment == TextAlignment::center) x += (frame.width - line.width) / 2;
        if (alignment == TextAlignment::trailing) x += frame.width - line.width;
        double baseline = top + layout.ascent + static_cast<double>(i) * layout.lineHeight;
        if (i == 0 && layout.firstLineIndent > 0) {
            if (leading) {
                if (auto codePoint = symbolCodePoint(leading->name)) {
                    painter.save();
                    painter.setPen(toQt(leading->color));
                    const double lineTop = baseline - layout.ascent;
                    drawSymbol(painter, QRectF(x, lineTop, font.size, metrics.height()), *codePoint, font.size);
                    painter.restore();
                }
            }
            x += layout.firstLineIndent;
        }
        // Measured once per line and font: a frame draws the same lines as the last.
        thread_local Memo<AdvanceKey, std::vector<Run>, AdvanceKeyHash> lineRuns;
        for (const auto& run : lineRuns.get(AdvanceKey{line.text, font}, [&] { return runsOf(line.text, font, metrics); })) {
            const double runX = x + run.x + run.inset;
            if (run.fallback) {
                painter.save();
                painter.setFont(forDevice(fallbackQtFont(font.size), font.size, painter.device()));
                drawShaped(painter, QPointF(runX, baseline), run.text, painter.font().key());
                painter.restore();
            } else {
                drawShaped(painter, QPointF(runX, baseline), run.text, drawn.key);
            }
        }
        if (underline) {
            double y = baseline + metrics.underlinePos();
            double thickness = std::max(1.0, metrics.lineWidth());
            const double indent = i == 0 ? layout.firstLineIndent : 0;
            painter.fillRect(QRectF(x, y, line.width - indent, thickness), toQt(*underline));
        }
    }
    painter.restore();
}

}  // namespace platform::ui::detail

namespace platform::ui {

void prepareFonts(std::vector<Font> fonts, std::function<void()> ready) {
    auto load = [fonts = std::move(fonts)] {
        try {
            // Every face first: Qt drops the engines it made on this thread whenever a face
            // is added, so one added later would have the engines below made again.
            for (const Font& font : fonts) detail::familyOfFile(typefaceFile(font.weight, font.design));
            detail::familyOfFile(typefaceFiles().back());
            for (const Font& font : fonts) (void)detail::metricsOf(font);
            // The fonts measured before are made again too. Qt makes a face's engines on
            // their first use, one for the line's metrics and one for the letters' script,
            // HarfBuzz its plan on the first shaping and FreeType each glyph's advance on its
            // first: the printable ASCII letters are most of what a screen sets.
            QString letters;
            for (char c = ' '; c <= '~'; ++c) letters += QLatin1Char(c);
            for (const auto& entry : detail::measuringMetrics()) {
                (void)entry.metrics.ascent();
                (void)entry.metrics.horizontalAdvance(letters);
            }
            if (const auto names = symbolNames(); !names.empty()) (void)symbolCodePoint(names.front());
        } catch (const TypefaceError&) {
            // A missing face or table is reported where a view uses it.
        }
    };
    auto told = [ready = std::move(ready)](std::exception_ptr) {
        if (ready) ready();
    };
    if (QObject* application = QCoreApplication::instance(); application && detail::paintAhead(application, load, told)) return;
    load();
    told(nullptr);
}

}  // namespace platform::ui
