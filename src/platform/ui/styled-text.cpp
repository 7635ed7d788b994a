/*
 * Lays the runs out as one text and shares that layout between measuring, placing, drawing and
 * clicking. StyledText wraps the runs in a node, which resolves to an element. The element gets
 * its layouts from laidOut, a per-thread memo, so repeated passes over the same text reuse one
 * layout. Placing must come before drawing: it keeps the layout that draw paints, and writes the
 * link rectangles into a LinkHits shared with the view's drag handler. Range indices, piece
 * indices and run indices are the same numbers throughout.
 */
#include "platform/ui/styled-text.hpp"

#include <QFontMetricsF>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/core.hpp"
#include "platform/ui/detail/drawing.hpp"
#include "platform/ui/detail/memo.hpp"
#include "platform/ui/detail/qt-convert.hpp"
#include "platform/ui/detail/text.hpp"
#include "platform/unicode/unicode.hpp"

namespace platform::ui {

namespace {

// The runs as one laid-out text: each run's place in the UTF-16 string, its font, and the
// lines within a width.
class RunLayout {
public:
    // Joins the runs into one string and breaks it into lines once. Offsets count UTF-16 units, as
    // QTextLayout does, not the bytes of run.text: after a first run "né" (three bytes) the second
    // starts at 2.
    RunLayout(const std::vector<TextRun>& runs, const Font& base, std::optional<double> width, double lineSpacing) {
        ensureApplication();
        QString all;
        QList<QTextLayout::FormatRange> formats;
        for (const auto& run : runs) {
            QString text = QString::fromStdString(run.text);
            // Qt's layout breaks lines at the line separator only.
            text.replace(QLatin1Char('\n'), QChar::LineSeparator);
            const Font font = run.font.value_or(base);
            // An empty run gets a range too, so that ranges_[r] belongs to runs[r]; pieces and
            // drawGlyphs index by it.
            ranges_.push_back({static_cast<int>(all.size()), static_cast<int>(text.size()), font});
            QTextLayout::FormatRange range;
            range.start = static_cast<int>(all.size());
            range.length = static_cast<int>(text.size());
            range.format.setFont(detail::qtFont(font));
            formats.push_back(range);
            all += text;
        }
        layout_ = std::make_unique<QTextLayout>(all, detail::qtFont(base), &detail::measuringDevice());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout_->setTextOption(option);
        layout_->setFormats(formats);
        const bool bounded = width && std::isfinite(*width);
        // Without a finite width the line is made so wide that in practice only line separators
        // break it; a negative width counts as 0.
        const double lineWidth = bounded ? std::max(0.0, *width) : std::numeric_limits<int>::max() / 4.0;
        double y = 0;
        layout_->beginLayout();
        // Qt wants lines made between beginLayout and endLayout, each given its width before the
        // next is created, since the width decides where the next one starts.
        for (QTextLine line = layout_->createLine(); line.isValid(); line = layout_->createLine()) {
            line.setLeadingIncluded(true);
            line.setLineWidth(lineWidth);
            line.setPosition(QPointF(0, y));
            // The spacing moves the next line down but is not counted after the last. With ascent
            // 12, descent 4, no leading and spacing 3, the second line sits at 19 and two lines
            // are 35 high, not 38.
            y += line.height() + lineSpacing;
            size_.width = std::max(size_.width, line.naturalTextWidth());
            size_.height = line.y() + line.ascent() + line.descent();
        }
        layout_->endLayout();
        size_ = {std::ceil(size_.width), std::ceil(size_.height)};
    }

    Size size() const { return size_; }
    std::size_t lineCount() const { return static_cast<std::size_t>(layout_->lineCount()); }
    // From the top of the first line to its baseline; none without a line.
    std::optional<double> firstBaseline() const {
        if (layout_->lineCount() == 0) return std::nullopt;
        const QTextLine line = layout_->lineAt(0);
        return line.y() + line.ascent();
    }

    // Every run's piece on every line it reaches, in line order.
    std::vector<RunPiece> pieces(Point origin) const {
        std::vector<RunPiece> result;
        for (int l = 0; l < layout_->lineCount(); ++l) {
            const QTextLine line = layout_->lineAt(l);
            const int lineStart = line.textStart(), lineEnd = line.textStart() + line.textLength();
            const double baseline = origin.y + line.y() + line.ascent();
            for (std::size_t r = 0; r < ranges_.size(); ++r) {
                const int a = std::max(ranges_[r].start, lineStart), b = std::min(ranges_[r].start + ranges_[r].length, lineEnd);
                if (a >= b) continue;
                // The height comes from the run's own font, not the line's, so a small run beside
                // a large one gets a small box on the shared baseline.
                const QFontMetricsF& metrics = metricsOf(ranges_[r].font);
                const double x0 = line.cursorToX(a), x1 = line.cursorToX(b);
                if (x1 <= x0) continue;  // a line break alone
                result.push_back({r, Rect{origin.x + x0, baseline - metrics.ascent(), x1 - x0, metrics.ascent() + metrics.descent()}, baseline});
            }
        }
        return result;
    }

    // The runs must be those the layout was built from, as their colours are looked up by index.
    // The glyph runs already hold their lines' positions, so origin is added once, for the whole
    // text.
    void drawGlyphs(QPainter& painter, Point origin, const std::vector<TextRun>& runs, const Color& ink) const {
        for (std::size_t r = 0; r < ranges_.size(); ++r) {
            if (ranges_[r].length == 0) continue;
            painter.setPen(detail::toQt(runs[r].color.value_or(ink)));
            for (const QGlyphRun& glyphs : layout_->glyphRuns(ranges_[r].start, ranges_[r].length))
                painter.drawGlyphRun(QPointF(origin.x, origin.y), glyphs);
        }
    }

private:
    struct Range {
        int start = 0;
        int length = 0;
        Font font;
    };

    // One set of metrics per font, kept for the thread: a text asks for the same few fonts.
    static const QFontMetricsF& metricsOf(const Font& font) {
        // The metrics sit behind pointers so that references handed out earlier stay valid when
        // the vector grows and moves its elements.
        thread_local std::vector<std::pair<Font, std::unique_ptr<QFontMetricsF>>> made;
        for (const auto& [known, metrics] : made)
            if (known == font) return *metrics;
        made.emplace_back(font, std::make_unique<QFontMetricsF>(detail::qtFont(font), &detail::measuringDevice()));
        return *made.back().second;
    }

    // One entry per run, in the order of the runs.
    std::vector<Range> ranges_;
    std::unique_ptr<QTextLayout> layout_;
    Size size_;
};

// Everything a layout depends on, held by value so that a kept entry doesn't refer to a caller's
// runs. Comparing whole runs also tells texts apart that differ only in colour or link.
struct LayoutKey {
    std::vector<TextRun> runs;
    Font font;
    std::optional<double> width;
    double lineSpacing = 0;
    bool operator==(const LayoutKey&) const = default;
};
// Colours, backgrounds, links and marks are left out of the hash. Texts that differ only there
// share a hash, and the key's equality separates them; equal keys still hash alike.
struct LayoutKeyHash {
    std::size_t operator()(const LayoutKey& key) const {
        std::size_t h = detail::fontHash(key.font) ^ (std::hash<double>()(key.width.value_or(-1)) * 131) ^
                        (std::hash<double>()(key.lineSpacing) * 7);
        for (const auto& run : key.runs) h = h * 31 ^ std::hash<std::string>()(run.text) ^ (run.font ? detail::fontHash(*run.font) : 0);
        return h;
    }
};

// The runs laid out within width, once per thread for the same runs, font, width and spacing:
// a text is measured at each proposal and laid out again where it is placed, pass after pass.
std::shared_ptr<const RunLayout> laidOut(const std::vector<TextRun>& runs, const Font& font, std::optional<double> width,
                                         double lineSpacing) {
    thread_local detail::Memo<LayoutKey, std::shared_ptr<const RunLayout>, LayoutKeyHash, 1024> layouts;
    return layouts.get(LayoutKey{runs, font, width, lineSpacing},
                       [&] { return std::make_shared<const RunLayout>(runs, font, width, lineSpacing); });
}

// Where the link runs lie as last laid out, for the press that ends on one.
struct LinkHits {
    AffineTransform toRoot;
    std::vector<std::pair<Rect, std::string>> rects;  // in the text's parent's coordinates

    // Takes the point back through the inverse of toRoot, because the rectangles are in the
    // parent's coordinates. The first rectangle that holds it wins; none when it lies beside the
    // links.
    std::optional<std::string> at(Point rootLocation) const {
        const Point local = toRoot.inverted().apply(rootLocation);
        for (const auto& [rect, link] : rects)
            if (rect.contains(local)) return link;
        return std::nullopt;
    }
};

// Takes font, ink and line spacing from the environment when it is made, so later calls need no
// environment. hits is null for a text without clickable links.
class StyledTextElement : public detail::Element {
public:
    StyledTextElement(std::string path, std::vector<TextRun> runs, StyledTextOptions options, const EnvironmentValues& env,
                      std::shared_ptr<LinkHits> hits)
        : Element("styledText", std::move(path)), runs_(std::move(runs)), options_(std::move(options)),
          font_(env.get(StandardEnvironment::font)), ink_(env.get(StandardEnvironment::foregroundColor)),
          lineSpacing_(env.get(StandardEnvironment::lineSpacing)), hits_(std::move(hits)) {}

    Size sizeThatFits(ProposedSize p) override { return laidOut(runs_, font_, p.width, lineSpacing_)->size(); }
    std::optional<double> firstBaseline(Size size) override {
        // Half a point more than the width, exactly as in place, so that both use the same line
        // breaks and the same memo entry.
        const auto laid = laidOut(runs_, font_, size.width + 0.5, lineSpacing_);
        const auto line = laid->firstBaseline();
        if (!line) return std::nullopt;
        // Includes the shift of a centred single line: in a height of 30, a text 20 high with an
        // ascent of 15 has its baseline at 5 + 15 = 20.
        return originOf(*laid, {{}, size}).y + *line;
    }

    void draw(QPainter& painter) const override {
        if (!laid_) return;
        const Point origin = originOf(*laid_, frame);
        detail::withElementTransform(painter, *this, [&] {
            // Pieces relative to the text's own top-left, as the decoration expects them; the
            // backgrounds below add the origin themselves.
            const auto pieces = laid_->pieces({0, 0});
            // Backgrounds, decorations and glyphs are painted in three passes, so that no run's
            // background or decoration covers a neighbour's letters.
            for (const auto& piece : pieces) {
                const TextRun& run = runs_[piece.run];
                Rect at = piece.bounds;
                at.x += origin.x, at.y += origin.y;
                if (run.background) painter.fillRect(detail::toQt(at), detail::toQt(*run.background));
            }
            if (options_.decoration) {
                // The shift to the text's coordinates must be undone before the glyphs are drawn,
                // as drawGlyphs adds the origin itself.
                painter.save();
                painter.translate(origin.x, origin.y);
                detail::drawWithContext(painter, [&](GraphicsContext& context) {
                    for (const auto& piece : pieces)
                        if (runs_[piece.run].marked) options_.decoration(context, piece);
                });
                painter.restore();
            }
            laid_->drawGlyphs(painter, origin, runs_, ink_);
        });
    }
    bool drawsContent() const override { return true; }
    std::string spokenText() const override {
        std::string text;
        for (const auto& run : runs_) text += run.text;
        return text;
    }
    AccessibilityRole naturalRole() const override { return AccessibilityRole::staticText; }

protected:
    // Keeps the layout for draw and renews the link rectangles. They are cleared first, or links
    // would still answer where an earlier placing had them; a link wrapped over two lines adds one
    // rectangle for each.
    void place() override {
        laid_ = laidOut(runs_, font_, frame.width + 0.5, lineSpacing_);
        if (!hits_) return;
        hits_->toRoot = toRoot;
        hits_->rects.clear();
        const Point origin = originOf(*laid_, frame);
        for (const auto& piece : laid_->pieces(origin))
            if (!runs_[piece.run].link.empty()) hits_->rects.emplace_back(piece.bounds, runs_[piece.run].link);
    }

private:
    // The frame's top-left, or the text centred in a taller frame when it is one line.
    static Point originOf(const RunLayout& layout, const Rect& frame) {
        const double top = layout.lineCount() > 1 ? frame.y : frame.y + (frame.height - layout.size().height) / 2;
        return {frame.x, top};
    }

    std::vector<TextRun> runs_;
    StyledTextOptions options_;
    Font font_;
    Color ink_;
    double lineSpacing_;
    std::shared_ptr<LinkHits> hits_;
    std::shared_ptr<const RunLayout> laid_;
};

class StyledTextNode : public detail::Node {
public:
    StyledTextNode(std::vector<TextRun> runs, StyledTextOptions options, std::shared_ptr<LinkHits> hits)
        : runs_(std::move(runs)), options_(std::move(options)), hits_(std::move(hits)) {}
    // Copies the runs and options instead of moving them, so the node can be resolved again. The
    // elements it makes all write to the same LinkHits.
    detail::ElementPtr resolve(detail::ResolveContext& context) const override {
        context.host.countElement();
        return std::make_shared<StyledTextElement>(context.path, runs_, options_, context.environment, hits_);
    }

private:
    std::vector<TextRun> runs_;
    StyledTextOptions options_;
    std::shared_ptr<LinkHits> hits_;
};

}  // namespace

View StyledText(std::vector<TextRun> runs, StyledTextOptions options) {
    const bool clickable =
        options.onLink && std::any_of(runs.begin(), runs.end(), [](const TextRun& run) { return !run.link.empty(); });
    // Null when nothing can be clicked, which makes place skip the rectangles.
    auto hits = clickable ? std::make_shared<LinkHits>() : nullptr;
    // The handler and the link names are taken before runs and options are moved into the node
    // below.
    auto onLink = options.onLink;
    std::vector<std::pair<std::string, std::string>> named;  // action name, link
    // A run " Ada " gives an action named "Ada"; runs with the same link each get their own.
    if (clickable)
        for (const auto& run : runs)
            if (!run.link.empty()) named.emplace_back(platform::trimmingWhitespaceAndNewlines(run.text), run.link);
    View text(std::make_shared<StyledTextNode>(std::move(runs), std::move(options), hits));
    if (!clickable) return text;
    // A click is a press and a release on the same link.
    text = text.onDrag({}, [hits, onLink](const DragValue& drag) {
        // Links are compared, not rectangles: pressing a link on one line and releasing on its
        // continuation on the next counts as a click.
        const auto pressed = hits->at(drag.startLocation);
        if (pressed && pressed == hits->at(drag.location)) onLink(*pressed);
    });
    // Each link is an action of the text for assistive technology, named by its words.
    for (const auto& [name, link] : named) text = text.accessibilityAction(name, [onLink, link] { onLink(link); });
    return text;
}

std::vector<RunPiece> styledTextPieces(const std::vector<TextRun>& runs, const Font& font, std::optional<double> width,
                                       double lineSpacing) {
    // Uses width as given, without the half point the element adds when it is placed.
    return laidOut(runs, font, width, lineSpacing)->pieces({0, 0});
}

}  // namespace platform::ui
