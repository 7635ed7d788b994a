#include "platform/ui/detail/drawing.hpp"

#include <QPainter>
#include <QLinearGradient>
#include <QPaintEngine>
#include <QPainterPath>
#include <QRegion>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ui/detail/blur.hpp"
#include "platform/ui/detail/core.hpp"
#include "platform/ui/detail/digest.hpp"
#include "platform/ui/detail/qt-convert.hpp"

namespace platform::ui::detail {

namespace {

// Each thread's own: the painting thread and offscreen drawings on threads of their own
// draw at once, and drawTree hands the transform in force over to the thread it draws on.
std::vector<QTransform>& transformStack() {
    thread_local std::vector<QTransform> stack{QTransform()};
    return stack;
}

QTransform toQtTransform(const AffineTransform& t) { return QTransform(t.a, t.b, t.c, t.d, t.tx, t.ty); }

double deviceScale(const QTransform& t) { return std::sqrt(std::abs(t.determinant())); }

// Pictures drawn in the middle of a frame (layers, small pictures to blur), one per depth of
// nesting, their words kept for the next frame: a fresh picture per frame costs more in page
// faults than the drawing does.
class ScratchPicture {
public:
    explicit ScratchPicture(QSize size) {
        auto& pool = pictures();
        if (depth() == pool.size()) pool.emplace_back();
        words_ = &pool[depth()++];
        const auto count = static_cast<std::size_t>(size.width()) * static_cast<std::size_t>(size.height());
        if (words_->size() < count) words_->resize(count);
        image_ = QImage(reinterpret_cast<uchar*>(words_->data()), size.width(), size.height(), size.width() * 4, QImage::Format_ARGB32_Premultiplied);
        image_.fill(Qt::transparent);
    }
    ~ScratchPicture() { --depth(); }
    ScratchPicture(const ScratchPicture&) = delete;
    ScratchPicture& operator=(const ScratchPicture&) = delete;
    QImage& image() { return image_; }

private:
    static std::vector<ZeroedWords>& pictures() {
        thread_local std::vector<ZeroedWords> pool;
        return pool;
    }
    static std::size_t& depth() {
        thread_local std::size_t level = 0;
        return level;
    }
    ZeroedWords* words_;
    QImage image_;
};

// The device area (in the painter's units) a layer of element covers: its ink, cut to what
// the device shows but for the reach of a blur or shadow from beyond it; a layer that keeps
// no result is cut to what the painter is cut to as well (a window drawing what changed).
// The same on a device of that size (in the painter's units) under base, cut to nothing else.
QRect layerAreaOn(QSize device, const QTransform& base, const Element& element) {
    const double margin = element.inkOverflow();
    const QRectF ink = base.mapRect(toQt(element.inkBounds.insetBy(-margin, -margin)));
    const QRect deviceBounds(QPoint(0, 0), device);
    const int reach = static_cast<int>(margin * deviceScale(base));
    return ink.toAlignedRect().intersected(deviceBounds.adjusted(-reach, -reach, reach, reach));
}

QRect layerArea(const QPainter& painter, const Element& element, bool kept) {
    const QTransform base = DeviceTransformScope::current();
    const double margin = element.inkOverflow();
    const int reach = static_cast<int>(margin * deviceScale(base));
    QRect area = layerAreaOn(QSize(painter.device()->width(), painter.device()->height()), base, element);
    if (!kept && painter.hasClipping())
        area = area.intersected(painter.transform().mapRect(painter.clipBoundingRect()).toAlignedRect().adjusted(-reach, -reach, reach, reach));
    return area;
}

// Bands of equal lines (columns or rows) of a small picture, cut to a few before blurring:
// from each, lines [at, at + removed) are taken out, their neighbours on both sides being
// the same. A shape whose sides are straight blurs to its corners, however large it grows.
struct Cuts {
    static constexpr int most = 4;
    struct Cut {
        int at = 0, removed = 0;
    };
    int count = 0;
    Cut cut[most];

    int removed() const {
        int sum = 0;
        for (int k = 0; k < count; ++k) sum += cut[k].removed;
        return sum;
    }
    // Whether line i of the whole picture is taken out.
    bool takesOut(int i) const {
        for (int k = 0; k < count; ++k)
            if (i >= cut[k].at && i < cut[k].at + cut[k].removed) return true;
        return false;
    }
};

// Where the picture of a caster with straight sides is joined from its two ends along one
// axis (see Stretched): lines of the result before at land before full pixels on, the
// others after, and line at - 1 fills the gap between. At 0, none.
struct Seam {
    int at = 0;
    int before = 0, after = 0;
};

// A blur kept while what it was made from holds: the small picture it was drawn from, how
// it was blurred and drawn back, and the full-size result.
struct KeptBlur {
    ZeroedWords small;
    QSize smallSize, fullSize;
    double density = 1;
    BlurPlan plan;
    QPointF shift;
    std::uint32_t colour = 0;  // a shadow's colour, premultiplied; 0 for a blurred picture
    bool shadow = false;
    ZeroedWords result;
    std::vector<Stretch> stretches;  // what of result holds anything and is drawn
    // The cuts taken out of the small picture before blurring, and the element whose drawing
    // it was made from last, as of which change of it, where on the device.
    Cuts across, down;
    Seam seamX, seamY;
    const Element* caster = nullptr;
    std::uint64_t casterChange = 0;
    QTransform casterBase;
    QRect casterArea;
    // Of a stretched shadow: the look of its caster with its picture's size (lookKeyOf), by
    // which a caster made afresh at another size finds it without being drawn again; 0 else.
    std::uint64_t lookKey = 0;
    // Found again since it was made: a blur worth keeping over one made for a single frame.
    bool reused = false;
    std::uint64_t serial = 0;  // which making of a blur it holds
    // A shadow cast by a shadow and its caster: this one's result with the inner shadow
    // drawn over it, as of the inner shadow's look, so that the two are drawn back as one.
    ZeroedWords stacked;
    std::optional<Element::CastShadow> stackedLook;
    // The look of the inner shadow of a stacked pair, which small leaves out.
    std::optional<Element::CastShadow> innerLook;
    // How the shadows inside were drawn into its picture (withinDigest): of a stacked pair,
    // small shows the caster alone, which does not say how the inner one was drawn.
    std::uint64_t within = 0;

    // A shadow depends on the alpha of what casts it alone.
    static std::uint32_t castBy(std::uint32_t word, bool isShadow) { return isShadow ? word & 0xff000000u : word; }
    bool madeFrom(const QImage& picture, QSize full, double d, const BlurPlan& p, QPointF s, std::uint32_t c, bool isShadow) const {
        if (!(isShadow == shadow && picture.size() == smallSize && full == fullSize && d == density && p.shrink == plan.shrink &&
              p.sigma == plan.sigma && s == shift && c == colour))
            return false;
        const auto* words = reinterpret_cast<const std::uint32_t*>(picture.constBits());
        const std::uint32_t mask = castBy(0xffffffffu, shadow);
        // A row at a time, so that a picture that differs is told early; eight words at a time.
        using Eight = std::uint32_t __attribute__((vector_size(32)));
        const auto w = static_cast<std::size_t>(smallSize.width());
        for (std::size_t start = 0; start < small.size(); start += w) {
            Eight lanes = {};
            std::size_t i = start;
            for (; i + 8 <= start + w; i += 8) {
                Eight a, b;
                std::memcpy(&a, words + i, sizeof a);
                std::memcpy(&b, small.data() + i, sizeof b);
                lanes |= (a & mask) ^ b;
            }
            std::uint32_t differing = 0;
            for (int k = 0; k < 8; ++k) differing |= lanes[k];
            for (; i < start + w; ++i) differing |= (words[i] & mask) ^ small[i];
            if (differing) return false;
        }
        return true;
    }
    // Found by this key, the cuts and seams are used as they were made: whatever a shadow's
    // plan reads beyond it (the ends a quarter shows, the plans of the shadows inside) must
    // join it.
    bool castBySame(const Element& element, const QTransform& base, const QRect& area, double d, const BlurPlan& p, QPointF s, std::uint32_t c,
                    bool isShadow, std::uint64_t inside) const {
        return caster == &element && casterChange == element.changed && casterBase == base && casterArea == area && d == density &&
               p.shrink == plan.shrink && p.sigma == plan.sigma && s == shift && c == colour && isShadow == shadow && inside == within;
    }
    std::size_t bytes() const { return (small.capacity() + result.capacity() + stacked.capacity()) * sizeof(std::uint32_t); }
};

// The blurs of the last frames, the latest first: a shadow whose caster keeps its shape
// and a blur whose picture holds are made once, however often they are drawn. A panel's
// spring finds a few again at every open and close, between runs of frames that each make
// their own.
constexpr std::size_t keptBlurCount = 16;
constexpr std::size_t keptBlurBytes = std::size_t{48} << 20;
std::vector<KeptBlur>& keptBlurs() {
    thread_local std::vector<KeptBlur> kept;
    return kept;
}
// Of those, at most half are kept for having been found again: were there no limit, the
// blurs found once long ago would leave a run of frames that each make their own a single
// storage, each blur of a frame taking the one made before it, none found again the next.
// One found again takes the place of the least recent of them no larger: a spring's small
// blurs do not push out the large ones of its open, which cost more to make again.
constexpr std::size_t keptReusedCount = keptBlurCount / 2;
void markReused(std::vector<KeptBlur>& kept, std::vector<KeptBlur>::iterator found) {
    if (found->reused) return;
    const auto pixels = [](const KeptBlur& k) { return static_cast<std::size_t>(k.fullSize.width()) * static_cast<std::size_t>(k.fullSize.height()); };
    if (static_cast<std::size_t>(std::count_if(kept.begin(), kept.end(), [](const KeptBlur& k) { return k.reused; })) >= keptReusedCount) {
        const auto oldest = std::find_if(kept.rbegin(), kept.rend(), [&](const KeptBlur& k) { return k.reused && pixels(k) <= pixels(*found); });
        if (oldest == kept.rend()) return;
        oldest->reused = false;
    }
    found->reused = true;
}
// Counted over the process: a drawing asked for on one thread may be made on the painting one.
std::atomic<std::size_t> blursMadeInProcess{0};
std::atomic<std::size_t> blurStorageGrownInProcess{0};
std::atomic<std::size_t> blurPicturesDrawnInProcess{0};
thread_local bool shadowsDrawn = true;
// How deep the drawing is inside the pictures blurs are made from: what is drawn there is
// part of the blur around it.
thread_local int insidePictures = 0;
class InsidePictureScope {
public:
    InsidePictureScope() { ++insidePictures; }
    ~InsidePictureScope() { --insidePictures; }
    InsidePictureScope(const InsidePictureScope&) = delete;
    InsidePictureScope& operator=(const InsidePictureScope&) = delete;
};
// The shadow whose blur is drawn without its caster (into a stacked picture), and the one
// drawn without its blur (which the stacked picture holds).
thread_local const Element* casterLeftOut = nullptr;
thread_local const Element* shadowLeftOut = nullptr;
// Pixels of a painter's device that something drawn later paints over opaquely: a shadow
// leaves them out of the pieces it draws back, where a clip would slow every piece.
struct HiddenPixels {
    const QPainter* painter = nullptr;
    QRect pixels;
};
thread_local HiddenPixels hiddenPixels;
class HiddenScope {
public:
    HiddenScope(const QPainter* painter, const QRect& pixels) : before_(std::exchange(hiddenPixels, {painter, pixels})) {}
    ~HiddenScope() { hiddenPixels = before_; }
    HiddenScope(const HiddenScope&) = delete;
    HiddenScope& operator=(const HiddenScope&) = delete;

private:
    HiddenPixels before_;
};

// The picture a painter draws into, when its words can be read back and written.
QImage* drawnPicture(QPainter& painter) {
    QPaintDevice* device = painter.device();
    if (!device || device->devType() != QInternal::Image) return nullptr;
    auto* image = static_cast<QImage*>(device);
    return image->format() == QImage::Format_ARGB32_Premultiplied ? image : nullptr;
}

// Draws what draw draws onto the pixels window of the picture painter draws into, through a
// painter of its own on those pixels alone: Qt rasterises an outline across its whole device,
// whatever the clip, so an outline cut to a strip of a large picture would cost as much as one
// drawn whole. The painter's clip (its device's too), opacity, composition and hints carry
// over; the pixels are those the painter would draw there, word for word. Only for what
// draws no shadow or blur, whose pictures follow the device they are drawn on. False, with
// nothing drawn, where the painter draws into no picture of one pixel per unit.
bool drawOnWindow(QPainter& painter, const QRect& window, const std::function<void(QPainter&)>& draw) {
    QImage* picture = drawnPicture(painter);
    if (!picture || picture->devicePixelRatio() != 1) return false;
    const QRect pixels = window.intersected(picture->rect());
    if (pixels.isEmpty()) return true;
    const QTransform world = painter.transform();
    QRegion clip(pixels);
    if (painter.hasClipping()) {
        painter.resetTransform();
        clip &= painter.clipRegion();
        painter.setTransform(world);
    }
    if (const QPaintEngine* engine = painter.paintEngine(); engine && !engine->systemClip().isEmpty()) clip &= engine->systemClip();
    if (clip.isEmpty()) return true;
    const auto stride = static_cast<std::size_t>(picture->bytesPerLine());
    uchar* corner = picture->bits() + static_cast<std::size_t>(pixels.y()) * stride + static_cast<std::size_t>(pixels.x()) * 4;
    QImage part(corner, pixels.width(), pixels.height(), picture->bytesPerLine(), picture->format());
    const QTransform moved = QTransform::fromTranslate(-pixels.x(), -pixels.y());
    QPainter onto(&part);
    onto.setRenderHints(painter.renderHints());
    onto.setCompositionMode(painter.compositionMode());
    onto.setOpacity(painter.opacity());
    onto.setClipRegion(clip.translated(-pixels.topLeft()));
    onto.setTransform(world * moved);
    DeviceTransformScope scope(DeviceTransformScope::current() * moved);
    draw(onto);
    return true;
}

void drawOutsidePixels(QPainter& painter, const Element& element, const QRect& hidden);
// Draws element, leaving out what a shadow drawing it was asked to leave out.
void drawHiding(QPainter& painter, const Element& element) {
    if (hiddenPixels.painter == &painter) drawOutsidePixels(painter, element, hiddenPixels.pixels);
    else element.draw(painter);
}

// Draws the part source of picture onto target (device pixels, the painter's units) but
// for what lies inside hidden: a part drawn as it is is cut with its source, a line
// stretched across a gap keeps its one line.
void drawPieceOutside(QPainter& painter, const QRect& target, const QImage& picture, const QRect& source, const QRect& hidden) {
    const QRect inside = target.intersected(hidden);
    if (inside.isEmpty()) return painter.drawImage(QRectF(target), picture, QRectF(source));
    QRect parts[4];
    int count = 0;
    if (inside.top() > target.top()) parts[count++] = QRect(QPoint(target.left(), target.top()), QPoint(target.right(), inside.top() - 1));
    if (inside.bottom() < target.bottom()) parts[count++] = QRect(QPoint(target.left(), inside.bottom() + 1), target.bottomRight());
    if (inside.left() > target.left()) parts[count++] = QRect(QPoint(target.left(), inside.top()), QPoint(inside.left() - 1, inside.bottom()));
    if (inside.right() < target.right()) parts[count++] = QRect(QPoint(inside.right() + 1, inside.top()), QPoint(target.right(), inside.bottom()));
    const auto along = [](int at, int length, int from, int lines, int partAt, int partLength) {
        return lines == length ? std::pair{from + partAt - at, partLength} : std::pair{from, lines};
    };
    for (int k = 0; k < count; ++k) {
        const auto [x, width] = along(target.x(), target.width(), source.x(), source.width(), parts[k].x(), parts[k].width());
        const auto [y, height] = along(target.y(), target.height(), source.y(), source.height(), parts[k].y(), parts[k].height());
        painter.drawImage(QRectF(parts[k]), picture, QRectF(x, y, width, height));
    }
}

// Sets count words to word, eight at a time: the compiler leaves std::fill of words one by one.
void fillWords(std::uint32_t* to, std::size_t count, std::uint32_t word) {
    using Eight = std::uint32_t __attribute__((vector_size(32)));
    const Eight lanes = Eight{} + word;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) std::memcpy(to + i, &lanes, sizeof lanes);
    for (; i < count; ++i) to[i] = word;
}

// The part source of picture stretched to size, each of its lines of one pixel across a gap
// repeated: the painter's own stretching fetches and blends pixel by pixel, several times
// slower than a picture drawn one to one. Valid until the next call.
const QImage& repeatedPiece(const QImage& picture, const QRect& source, QSize size) {
    thread_local ZeroedWords words;
    thread_local QImage piece;
    const auto count = static_cast<std::size_t>(size.width()) * static_cast<std::size_t>(size.height());
    if (words.size() < count) words.resize(count);
    const bool across = source.width() == size.width(), down = source.height() == size.height();
    const auto width = static_cast<std::size_t>(size.width());
    for (int y = 0; y < size.height(); ++y) {
        std::uint32_t* to = words.data() + static_cast<std::size_t>(y) * width;
        // A line repeated down is its first row again.
        if (!down && y > 0) {
            std::memcpy(to, words.data(), width * 4);
            continue;
        }
        const auto* from = reinterpret_cast<const std::uint32_t*>(picture.constScanLine(source.y() + (down ? y : 0))) + source.x();
        if (across) std::memcpy(to, from, width * 4);
        else fillWords(to, width, from[0]);
    }
    piece = QImage(reinterpret_cast<uchar*>(words.data()), size.width(), size.height(), size.width() * 4, QImage::Format_ARGB32_Premultiplied);
    return piece;
}

// What a walk of an element's subtree found, kept while nothing inside changed: the walks
// below would otherwise run over the whole tree under a window's clip at every frame.
template <class Value>
class KeptWalks {
public:
    template <class Walk>
    Value of(const Element& element, Walk walk) {
        for (Entry& entry : entries_) {
            if (entry.element != &element) continue;
            if (entry.change != element.changed) entry = {&element, element.changed, walk(element)};
            return entry.value;
        }
        if (entries_.size() >= 16) entries_.erase(entries_.begin());
        entries_.push_back({&element, element.changed, walk(element)});
        return entries_.back().value;
    }

private:
    struct Entry {
        const Element* element;
        std::uint64_t change;
        Value value;
    };
    std::vector<Entry> entries_;
};

bool erasesBelowWalk(const Element& element) {
    for (const auto& child : element.children) {
        // As a view, which compares lengths first: these walks run over a window's tree each frame.
        const std::string_view kind = child->kind;
        if (kind == "destinationOut") return true;
        if (kind != "compositingGroup" && erasesBelowWalk(*child)) return true;
    }
    return false;
}

// Whether something inside erases what lies below it, beyond a compositing group of its own.
bool erasesBelow(const Element& element) {
    thread_local KeptWalks<bool> kept;
    return kept.of(element, erasesBelowWalk);
}

bool blursWithinWalk(const Element& element) {
    for (const auto& child : element.children)
        if (const std::string_view kind = child->kind; kind == "shadow" || kind == "blur" || blursWithinWalk(*child)) return true;
    return false;
}

// Whether a shadow or blur lies anywhere inside.
bool blursWithin(const Element& element) {
    thread_local KeptWalks<bool> kept;
    return kept.of(element, blursWithinWalk);
}

// The shadow that the shadow element casts its own shadow of, when the two can be drawn back
// as one picture: a plain shadow of a caster that casts no other, which nothing erases.
const Element* stackedShadowOf(const Element& element) {
    if (element.children.size() != 1) return nullptr;
    const Element& inner = *element.children[0];
    if (!inner.castShadow() || inner.children.size() != 1 || blursWithin(inner) || erasesBelow(inner)) return nullptr;
    return &inner;
}

// The runs of lines each the same as the one before (same[i] for line i), less margin lines
// kept on each side, the longest first while there is room.
Cuts cutsOf(const std::vector<char>& same, int margin) {
    Cuts cuts;
    for (int i = 0, n = static_cast<int>(same.size()); i < n && cuts.count < Cuts::most;) {
        if (!same[static_cast<std::size_t>(i)]) {
            ++i;
            continue;
        }
        const int start = i - 1;
        while (i < n && same[static_cast<std::size_t>(i)]) ++i;
        // A few lines are not worth the pieces they cost when drawn back.
        if (const int removed = i - start - 2 * margin; removed >= 8) cuts.cut[cuts.count++] = {start + margin, removed};
    }
    return cuts;
}

// Finds the bands of equal columns and rows of picture, as a shadow (alpha only) or a blur
// (every channel) reads it.
void findCuts(const QImage& picture, bool shadow, int margin, Cuts& across, Cuts& down) {
    const int w = picture.width(), h = picture.height();
    thread_local std::vector<char> columnsSame, rowsSame;
    // How each column differs from the one before anywhere down the picture, gathered word
    // by word (so that the loops run eight words at a time) and masked once at the end.
    thread_local std::vector<std::uint32_t> columnDiffers;
    columnDiffers.assign(static_cast<std::size_t>(w), 0);
    rowsSame.assign(static_cast<std::size_t>(h), 1);
    if (h > 0) rowsSame[0] = 0;
    const std::uint32_t mask = shadow ? 0xff000000u : 0xffffffffu;
    std::uint32_t* differs = columnDiffers.data();
    // Eight words at a time, which the compiler does not do for these loops by itself.
    using Eight = std::uint32_t __attribute__((vector_size(32)));
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(picture.constScanLine(y));
        int x = 1;
        for (; x + 8 <= w; x += 8) {
            Eight d, here, before;
            std::memcpy(&d, differs + x, sizeof d);
            std::memcpy(&here, row + x, sizeof here);
            std::memcpy(&before, row + x - 1, sizeof before);
            d |= here ^ before;
            std::memcpy(differs + x, &d, sizeof d);
        }
        for (; x < w; ++x) differs[x] |= row[x] ^ row[x - 1];
        if (y == 0) continue;
        const auto* above = reinterpret_cast<const std::uint32_t*>(picture.constScanLine(y - 1));
        Eight lanes = {};
        x = 0;
        for (; x + 8 <= w; x += 8) {
            Eight here, over;
            std::memcpy(&here, row + x, sizeof here);
            std::memcpy(&over, above + x, sizeof over);
            lanes |= here ^ over;
        }
        std::uint32_t differing = 0;
        for (int k = 0; k < 8; ++k) differing |= lanes[k];
        for (; x < w; ++x) differing |= row[x] ^ above[x];
        rowsSame[static_cast<std::size_t>(y)] = (differing & mask) == 0;
    }
    columnsSame.resize(static_cast<std::size_t>(w));
    for (int x = 0; x < w; ++x) columnsSame[static_cast<std::size_t>(x)] = x > 0 && (differs[x] & mask) == 0;
    across = cutsOf(columnsSame, margin);
    down = cutsOf(rowsSame, margin);
}

// The picture without the lines its cuts take out.
void collapse(const QImage& picture, const Cuts& across, const Cuts& down, QImage& collapsed) {
    int to = 0;
    for (int y = 0; y < picture.height(); ++y) {
        if (down.takesOut(y)) continue;
        const auto* from = reinterpret_cast<const std::uint32_t*>(picture.constScanLine(y));
        auto* into = reinterpret_cast<std::uint32_t*>(collapsed.scanLine(to++));
        int kept = 0;
        for (int k = 0; k <= across.count; ++k) {
            const int start = k == 0 ? 0 : across.cut[k - 1].at + across.cut[k - 1].removed;
            const int end = k == across.count ? picture.width() : across.cut[k].at;
            std::memcpy(into + kept, from + start, static_cast<std::size_t>(end - start) * 4);
            kept += end - start;
        }
    }
}

// One axis of drawing a collapsed result back: each part between cuts moved on by the gaps
// before it, and the line at each cut stretched across its gap.
struct Piece {
    int from, to;  // in the result
    int at, length;  // where and how long on the device, from the area's corner
};
int piecesOf(int from, int to, const Cuts& cuts, int shrink, Piece* pieces) {
    int count = 0, at = from, offset = 0, before = 0;
    for (int k = 0; k < cuts.count; ++k) {
        // Where the cut lies in the collapsed result, and the full pixels it took out.
        const int split = (cuts.cut[k].at - before) * shrink, gap = cuts.cut[k].removed * shrink;
        before += cuts.cut[k].removed;
        if (split < from) {
            offset += gap;
            continue;
        }
        if (split >= to) break;
        if (at < split) pieces[count++] = {at, split, at + offset, split - at};
        pieces[count++] = {split, split + 1, split + offset, gap};
        offset += gap;
        at = split;
    }
    pieces[count++] = {at, to, at + offset, to - at};
    return count;
}

// The pieces of result lines [from, to) across a seam, as piecesOf gives them across cuts.
int seamPiecesOf(int from, int to, const Seam& seam, Piece* pieces) {
    int count = 0;
    if (from < seam.at) pieces[count++] = {from, std::min(to, seam.at), from + seam.before, std::min(to, seam.at) - from};
    if (from < seam.at && to > seam.at && seam.after > seam.before) pieces[count++] = {seam.at - 1, seam.at, seam.at + seam.before, seam.after - seam.before};
    if (to > seam.at) {
        const int start = std::max(from, seam.at);
        pieces[count++] = {start, to, start + seam.after, to - start};
    }
    return count;
}

// A shadow whose caster bends only near its corners is made from a picture of the caster
// of a fixed size, whatever the caster's own: its two ends along each axis, each moved by
// less than a pixel so that its edge falls where it always does, and drawn back moved by
// the nearest whole pixels, its straight middle stretched across the rest. A caster that
// changes size then finds its shadow kept. Drawn back, the shadow lies up to the largest
// of those fractions (residue) from where it belongs.
struct Stretched {
    struct Axis {
        int low = 0, length = 0;  // full pixels of the picture from the low end, and in all
        double lowShift = 0, highShift = 0;  // full pixels the low and the high end are moved by
        Seam seam;
        // Of the ends that show.
        double residue(bool low, bool high) const {
            return std::max(low ? std::abs(lowShift - std::round(lowShift)) : 0.0, high ? std::abs(highShift - std::round(highShift)) : 0.0);
        }
    };
    Axis x, y;
    std::uint64_t look = 0;  // the caster's (StraightSides::look)

    // Along one axis: the caster's box from lo to hi (full pixels from the area's corner), what
    // is drawn and its blur reaching lowRoom and highRoom further (in full pixels, less than a
    // pixel of the painter more at the area's rounded edges); what is drawn bends within reach
    // of the box's ends, and the blur reads support around each pixel. None when the box is
    // too short.
    static std::optional<Axis> along(double lo, double hi, double lowRoom, double highRoom, double reach, int support, int shrink,
                                     double density) {
        const auto whole = [shrink](double v) { return static_cast<int>(std::ceil(v / shrink)) * shrink; };
        Axis a;
        // Where the box's ends lie in the picture: always at the same pixel, past anything the
        // area's rounding adds, and on whole small pixels, so that a shadow inside meets its
        // caster's edges where it always does too.
        const int lowEdge = whole(lowRoom + density), highEdge = whole(highRoom + density);
        const int straight = whole(std::ceil(reach) + support + 2);
        a.low = lowEdge + straight;
        a.length = a.low + highEdge + straight;
        // The ends' straight parts must not meet, so that the seam is straight and the gap not negative.
        if (hi - lo < a.length - lowEdge - highEdge + 1) return std::nullopt;
        a.lowShift = lowEdge - lo;
        a.highShift = (a.length - highEdge) - hi;
        a.seam = {a.low, -static_cast<int>(std::lround(a.lowShift)), -static_cast<int>(std::lround(a.highShift))};
        return a;
    }
};

// The ends of a caster's box (low and high along each axis) that show where a shadow is
// drawn: a quarter of a stretched picture holds one end of each axis. A shadow inside a
// stretched caster then finds its plan by the ends it shows alone, which lie where they always
// do there; by all four, the far ends' fractions would switch its plan as the caster changes
// size, and with it the picture of the caster a kept blur was found by.
struct EndsShown {
    bool lowX = true, highX = true, lowY = true, highY = true;
};
thread_local EndsShown endsShown;
class EndsShownScope {
public:
    explicit EndsShownScope(EndsShown ends) : before_(std::exchange(endsShown, ends)) {}
    ~EndsShownScope() { endsShown = before_; }
    EndsShownScope(const EndsShownScope&) = delete;
    EndsShownScope& operator=(const EndsShownScope&) = delete;

private:
    EndsShown before_;
};

// The stretched plan of a shadow of element, when its caster has straight sides long enough
// and the device keeps them upright.
std::optional<Stretched> stretchedFor(const Element& element, const QTransform& base, double density, const BlurPlan& plan, int margin) {
    if (element.children.size() != 1 || base.m12() != 0 || base.m21() != 0 || base.m11() <= 0 || base.m22() <= 0) return std::nullopt;
    const double scale = deviceScale(base) * density;
    // The caster is drawn into a picture plan.shrink times smaller.
    const auto sides = element.children[0]->straightSides(scale / plan.shrink);
    if (!sides) return std::nullopt;
    const QRectF ink = base.mapRect(toQt(element.inkBounds)), box = base.mapRect(toQt(sides->box));
    const QRect area = ink.toAlignedRect();
    const double reach = sides->reach * scale;
    const int support = margin * plan.shrink;
    // What is drawn lies no further beyond the box than the shadows inside spread it, and
    // the blur spreads it by its support: room enough at every end, whatever frames around the
    // caster (a padding that draws nothing) add to its ink, so that casters of one outline
    // in frames of other sizes, as a panel's are while it opens and while it closes, share
    // one picture.
    const double room = sides->beyond * scale + support;
    const auto x = Stretched::along((box.left() - area.left()) * density, (box.right() - area.left()) * density, room, room, reach, support,
                                    plan.shrink, density);
    const auto y = Stretched::along((box.top() - area.top()) * density, (box.bottom() - area.top()) * density, room, room, reach, support,
                                    plan.shrink, density);
    if (!x || !y) return std::nullopt;
    return Stretched{*x, *y, sides->look};
}

// Quarter high (1 the high end across, 2 the high end down) of a stretched picture shrink
// times smaller than its full pixels: the ends it shows, and the map from the host's points
// to its small pixels, its corner moved into place.
struct Quarter {
    EndsShown ends;
    QTransform toSmall;
};
Quarter quarterOf(const Stretched& geometry, int high, int shrink, const QTransform& toFull) {
    const bool right = high & 1, below = high & 2;
    const QPointF moved(right ? geometry.x.highShift : geometry.x.lowShift, below ? geometry.y.highShift : geometry.y.lowShift);
    return {{!right, right, !below, below}, toFull * QTransform::fromTranslate(moved.x(), moved.y()) * QTransform::fromScale(1.0 / shrink, 1.0 / shrink)};
}

// Draws into a picture of a stretched geometry, shrink times smaller than its full pixels
// (size), what draw draws, each quarter showing its corner moved into place; toFull maps the
// host's points to the full pixels. Drawn plain (no shadow or blur of its own), each quarter
// is drawn on its own pixels alone (see drawOnWindow).
void drawInQuarters(QPainter& into, const Stretched& geometry, QSize size, int shrink, const QTransform& toFull, bool plain,
                    const std::function<void(QPainter&)>& draw) {
    const int splitX = geometry.x.low / shrink, splitY = geometry.y.low / shrink;
    for (int high = 0; high < 4; ++high) {
        const bool right = high & 1, below = high & 2;
        const QRect part(right ? splitX : 0, below ? splitY : 0, right ? size.width() - splitX : splitX, below ? size.height() - splitY : splitY);
        const Quarter quarter = quarterOf(geometry, high, shrink, toFull);
        EndsShownScope ends(quarter.ends);
        DeviceTransformScope scope(quarter.toSmall);
        if (plain && drawOnWindow(into, part, draw)) continue;
        into.save();
        into.setClipRect(part);
        draw(into);
        into.restore();
    }
}

// Draws the inner shadow of a stacked pair over the outer one's result (words of full
// size) in the outer one's geometry; toFull maps the host's points to the full pixels of the
// outer one's area.
void stackInner(ZeroedWords& words, QSize full, const Element& inner, const Stretched& geometry, const QTransform& toFull) {
    QImage stacked(reinterpret_cast<uchar*>(words.data()), full.width(), full.height(), full.width() * 4, QImage::Format_ARGB32_Premultiplied);
    QPainter onto(&stacked);
    const Element* outside = std::exchange(casterLeftOut, &inner);
    drawInQuarters(onto, geometry, full, 1, toFull, false, [&](QPainter& quarter) {
        if (mayShow(quarter, inner)) inner.draw(quarter);
    });
    casterLeftOut = outside;
}

// Draws the element's children blurred with a Gaussian of sigma points, or their shadow
// (their shape in colour, blurred and moved by offset points) under them.
// How a blur of element's children is made on a device of that size under base: the area it
// covers, its plan, the shadow's move and colour, and the stretched plan where its caster has one.
struct BlurGeometry {
    QRect area;
    double sigma = 0;
    BlurPlan plan;
    QPointF shift;
    std::uint32_t colour = 0;
    int margin = 0;
    std::optional<Stretched> stretched;
    std::uint64_t within = 0;  // the plans of the shadows drawn into its picture (see withinDigest)
};

BlurGeometry blurGeometry(const Element& element, const QTransform& base, double density, QSize device, double sigmaPoints, const Color* shadowColour,
                          Point offset);

// The shadows inside a shadow's caster are drawn into its picture with plans of their own,
// which a change of the caster's size may switch (stretched or not) while the outer plan
// holds: then every pixel of the outer shadow moves by a level or so. Of each, whether it
// is stretched as drawn there: in the picture drawn whole, or in each quarter of a stretched
// one, where a wide inner blur's sides may be too short to stretch while the outer's are not.
std::uint64_t withinDigest(const Element& element, const BlurGeometry& g, const QTransform& base, double density) {
    if (g.area.isEmpty()) return 0;
    const int s = g.plan.shrink;
    const QTransform toFull = base * QTransform::fromTranslate(-g.area.x(), -g.area.y()) * QTransform::fromScale(density, density);
    const QSize full = g.stretched ? QSize(g.stretched->x.length, g.stretched->y.length) : g.area.size() * density;
    const QSize small((full.width() + s - 1) / s, (full.height() + s - 1) / s);
    std::uint64_t h = 0;
    const auto plansUnder = [&](const QTransform& toSmall) {
        // Not kept between calls: the plans found below ask the same of the shadows inside them.
        std::vector<const Element*> open;
        for (const auto& child : element.children) open.push_back(child.get());
        while (!open.empty()) {
            const Element* inner = open.back();
            open.pop_back();
            const std::optional<Element::CastShadow> look = inner->castShadow();
            if (!look) {
                for (const auto& child : inner->children) open.push_back(child.get());
                continue;
            }
            const BlurGeometry there = blurGeometry(*inner, toSmall, 1, small, look->radius / 2, &look->color, look->offset);
            h = (h << 2) | (there.stretched ? 3 : 1);
        }
    };
    if (!g.stretched) {
        EndsShownScope allEnds({});
        plansUnder(toFull * QTransform::fromScale(1.0 / s, 1.0 / s));
        return h;
    }
    // As drawInQuarters draws them.
    for (int high = 0; high < 4; ++high) {
        const Quarter quarter = quarterOf(*g.stretched, high, s, toFull);
        EndsShownScope ends(quarter.ends);
        plansUnder(quarter.toSmall);
    }
    return h;
}

BlurGeometry blurGeometry(const Element& element, const QTransform& base, double density, QSize device, double sigmaPoints, const Color* shadowColour,
                          Point offset) {
    BlurGeometry g;
    g.area = layerAreaOn(device, base, element);
    if (g.area.isEmpty()) return g;
    g.sigma = sigmaPoints * deviceScale(base) * density;
    const bool shadow = shadowColour != nullptr;
    g.plan = shadow ? BlurPlan::forShadow(g.sigma) : BlurPlan::forPicture(g.sigma);
    const int s = g.plan.shrink;
    g.shift = shadow ? (base.map(QPointF(offset.x, offset.y)) - base.map(QPointF(0, 0))) * density : QPointF();
    g.colour = shadow ? qPremultiply(toQt(*shadowColour).rgba()) : 0;
    // What the blur and the drawing back read of the picture beyond a small pixel: its
    // kernel, the bilinear neighbours, the shift, and what hides a block under its caster.
    g.margin = static_cast<int>(std::ceil(g.plan.sigma * 3)) + 3 + static_cast<int>(std::ceil(std::max(std::abs(g.shift.x()), std::abs(g.shift.y())) / s));
    g.stretched = shadow ? stretchedFor(element, base, density, g.plan, g.margin) : std::nullopt;
    // Only where that moves no pixel by a level or more: an opaque edge's shadow falls off by
    // at most alpha × 0.399 / sigma a pixel.
    if (g.stretched) {
        const EndsShown& ends = endsShown;
        const double residue = std::max(g.stretched->x.residue(ends.lowX, ends.highX), g.stretched->y.residue(ends.lowY, ends.highY));
        if (shadowColour->alpha * 255 * 0.399 / g.sigma * residue >= 1) g.stretched.reset();
    }
    // Stretched, the area is the whole ink: the picture is the same wherever the device cuts it.
    if (g.stretched) g.area = base.mapRect(toQt(element.inkBounds)).toAlignedRect();
    if (shadow) g.within = withinDigest(element, g, base, density);
    return g;
}

// What fixes a shadow's pixels but for what lies near the ends of its caster that move: where
// its grid lies and how it is blurred; stretched, where its low ends lie and how they are moved,
// and of where its area lies only the fraction of a pixel, its picture being drawn from there.
std::uint64_t gridDigest(const BlurGeometry& g, double density) {
    Digest h;
    const auto mix = [&h](double v) { h.add(v); };
    const auto fraction = [density](int at) { return at * density - std::floor(at * density); };
    mix(g.area.isEmpty() ? -1 : 1), mix(g.stretched ? fraction(g.area.x()) : g.area.x()), mix(g.stretched ? fraction(g.area.y()) : g.area.y());
    mix(density), mix(g.plan.shrink), mix(g.plan.sigma);
    mix(g.shift.x()), mix(g.shift.y()), mix(g.colour), mix(g.stretched ? 1 : 0);
    h.addBits(g.within);
    if (g.stretched)
        for (const Stretched::Axis* a : {&g.stretched->x, &g.stretched->y}) mix(a->low), mix(a->length), mix(a->lowShift), mix(a->seam.before);
    return h.value();
}

// What fixes a stretched shadow's picture, its caster drawn with leftOut (a shadow inside
// drawn without its blur) under base: the caster's look, and the picture's size and scale.
// Its ends lie at the same pixels at every size, so a caster made afresh each frame of a
// spring draws the same picture while these hold. 0 when the look is not known.
std::uint64_t lookKeyOf(const Element& element, const Stretched& geometry, const QTransform& base, double density, const Element* leftOut) {
    if (!geometry.look) return 0;
    // Which shadow of the caster's chain is drawn without its blur.
    int leftAt = -1, depth = 0;
    for (const Element* e = &element; e; e = e->children.size() == 1 ? e->children[0].get() : nullptr, ++depth)
        if (e == leftOut) leftAt = depth;
    return Digest(geometry.look)
        .add(geometry.x.low).add(geometry.x.length).add(geometry.y.low).add(geometry.y.length)
        .add(base.m11()).add(base.m22()).add(density).add(leftAt)
        .value();
}

void drawBlurredChildren(QPainter& painter, const Element& element, double sigmaPoints, const Color* shadowColour, Point offset) {
    const QTransform base = DeviceTransformScope::current();
    const double density = painter.device()->devicePixelRatioF();
    const QSize device(painter.device()->width(), painter.device()->height());
    const BlurGeometry g = blurGeometry(element, base, density, device, sigmaPoints, shadowColour, offset);
    // Drawn on its own (not into the picture of a blur around it): what it was drawn as.
    if (ShadowGrid* grid = element.drawnGrid(); grid && shadowColour && insidePictures == 0) {
        const bool upright = base.type() <= QTransform::TxScale && base.dx() == 0 && base.dy() == 0 && base.m11() == base.m22() && base.m11() > 0;
        *grid = {true, upright, upright ? base.m11() : 0, density, device.width(), device.height(), gridDigest(g, density)};
    }
    QRect area = g.area;
    if (area.isEmpty()) return;
    const QSize wholeFull = area.size() * density;
    const bool shadow = shadowColour != nullptr;
    const BlurPlan plan = g.plan;
    const int s = plan.shrink;
    const QSize wholeSmall((wholeFull.width() + s - 1) / s, (wholeFull.height() + s - 1) / s);
    const QPointF shift = g.shift;
    const std::uint32_t colour = g.colour;
    const int margin = g.margin;
    const std::optional<Stretched>& stretched = g.stretched;
    // Read through a plain value: the compiler cannot tell that an empty one is never read.
    const Stretched geometry = stretched.value_or(Stretched{});
    const QSize stretchedFull = stretched ? QSize(geometry.x.length, geometry.y.length) : QSize();

    auto& kept = keptBlurs();
    Cuts across, down;
    Seam seamX, seamY;
    QSize full;
    // The shadow of a stretched pair is found by the picture of the caster alone with the
    // inner shadow's look: the inner shadow's corners follow from the caster's.
    const Element* innerShadow = shadow && stretched ? stackedShadowOf(element) : nullptr;
    const std::optional<Element::CastShadow> innerLook = innerShadow ? innerShadow->castShadow() : std::nullopt;
    const std::uint64_t lookKey = shadow && stretched ? lookKeyOf(element, geometry, base, density, innerShadow ? innerShadow : shadowLeftOut) : 0;
    // A caster that has not changed since its blur was made is not drawn again to be compared.
    auto found = std::find_if(kept.begin(), kept.end(),
                              [&](const KeptBlur& k) { return k.castBySame(element, base, area, density, plan, shift, colour, shadow, g.within); });
    // A caster of a known look, made afresh at another size, is not drawn to be compared either.
    if (found == kept.end() && lookKey)
        found = std::find_if(kept.begin(), kept.end(), [&](const KeptBlur& k) {
            return k.lookKey == lookKey && k.shadow && k.fullSize == stretchedFull && k.density == density && k.plan.shrink == plan.shrink &&
                   k.plan.sigma == plan.sigma && k.shift == shift && k.colour == colour && k.within == g.within && k.innerLook == innerLook;
        });
    if (found != kept.end() && found->lookKey && found->lookKey == lookKey) {
        // Its seams as this size puts them.
        seamX = geometry.x.seam, seamY = geometry.y.seam, full = stretchedFull;
        markReused(kept, found);
        found->caster = &element, found->casterChange = element.changed, found->casterBase = base, found->casterArea = area;
        found->across = across, found->down = down, found->seamX = seamX, found->seamY = seamY;
    } else if (found != kept.end()) {
        across = found->across, down = found->down, seamX = found->seamX, seamY = found->seamY, full = found->fullSize;
        markReused(kept, found);
    } else {
        const QSize drawnSize = stretched ? QSize((stretchedFull.width() + s - 1) / s, (stretchedFull.height() + s - 1) / s) : wholeSmall;
        const QTransform toFull = base * QTransform::fromTranslate(-area.x(), -area.y()) * QTransform::fromScale(density, density);
        const auto drawSmall = [&](QImage& into, const Element* leftOut) {
            InsidePictureScope within;
            QPainter inner(&into);
            // Straight to the small picture's pixels: Qt's own scaling by a ratio below one
            // misplaces what it draws.
            if (!stretched) {
                EndsShownScope allEnds({});
                DeviceTransformScope scope(toFull * QTransform::fromScale(1.0 / s, 1.0 / s));
                for (const auto& child : element.children) child->draw(inner);
                return;
            }
            const Element* outside = std::exchange(shadowLeftOut, leftOut);
            // The shadow left out is drawn without its blur: only its caster is drawn.
            const bool plain = std::all_of(element.children.begin(), element.children.end(), [&](const auto& child) {
                return (child.get() == leftOut || (child->kind != "shadow" && child->kind != "blur")) && !blursWithin(*child);
            });
            drawInQuarters(inner, geometry, drawnSize, s, toFull, plain, [&](QPainter& quarter) {
                for (const auto& child : element.children)
                    if (mayShow(quarter, *child)) child->draw(quarter);
            });
            shadowLeftOut = outside;
        };
        ScratchPicture small(drawnSize);
        drawSmall(small.image(), innerShadow ? innerShadow : shadowLeftOut);
        blurPicturesDrawnInProcess.fetch_add(1, std::memory_order_relaxed);
        if (stretched) seamX = geometry.x.seam, seamY = geometry.y.seam;

        std::optional<ScratchPicture> cut;
        if (!stretched) {
            findCuts(small.image(), shadow, margin, across, down);
            if (across.count || down.count) {
                cut.emplace(QSize(wholeSmall.width() - across.removed(), wholeSmall.height() - down.removed()));
                collapse(small.image(), across, down, cut->image());
            }
        }
        const QImage& picture = cut ? cut->image() : small.image();
        full = stretched ? stretchedFull : wholeFull - QSize(across.removed(), down.removed()) * s;
        const QSize smallSize = picture.size();

        found = std::find_if(kept.begin(), kept.end(),
                             [&](const KeptBlur& k) {
                                 return k.innerLook == innerLook && k.within == g.within && k.madeFrom(picture, full, density, plan, shift, colour, shadow);
                             });
        if (found == kept.end()) {
            // A stacked pair's shadow is made from the caster with the inner shadow, drawn
            // before a kept blur is picked to be replaced: the inner one's drawing moves them.
            std::optional<ScratchPicture> withInner;
            if (innerShadow) {
                withInner.emplace(drawnSize);
                drawSmall(withInner->image(), shadowLeftOut);
            }
            // The least recent gives its storage, so that a blur made every frame allocates
            // nothing; one never found again gives it first, so that a run of frames that each
            // make their own does not push out the blurs found again and again. Of those, the
            // least recent whose storage holds the result: a closing spring's shrinking blurs
            // would otherwise each grow a small one's from the last open by megabytes.
            const auto resultCount = static_cast<std::size_t>(full.width()) * static_cast<std::size_t>(full.height());
            const bool added = kept.size() < keptBlurCount;
            if (added) kept.emplace_back();
            auto unused = added ? kept.rend()
                                : std::find_if(kept.rbegin(), kept.rend(), [&](const KeptBlur& k) { return !k.reused && k.result.size() >= resultCount; });
            if (unused == kept.rend()) unused = std::find_if(kept.rbegin(), kept.rend(), [](const KeptBlur& k) { return !k.reused; });
            found = unused != kept.rend() ? std::prev(unused.base()) : kept.end() - 1;
            KeptBlur& blur = *found;
            blur.reused = false;
            blur.serial = blursMadeInProcess.fetch_add(1, std::memory_order_relaxed) + 1;
            blur.stackedLook.reset();
            const auto smallCount = static_cast<std::size_t>(smallSize.width()) * static_cast<std::size_t>(smallSize.height());
            const auto* words = reinterpret_cast<const std::uint32_t*>(picture.constBits());
            blur.small.resize(smallCount);
            const std::uint32_t castMask = KeptBlur::castBy(0xffffffffu, shadow);
            for (std::size_t i = 0; i < smallCount; ++i) blur.small[i] = words[i] & castMask;
            blur.smallSize = smallSize, blur.fullSize = full, blur.density = density, blur.plan = plan, blur.shift = shift;
            blur.colour = colour, blur.shadow = shadow, blur.innerLook = innerLook, blur.within = g.within;
            thread_local Plane plane;
            thread_local std::vector<char> covered;
            planeFromImage(withInner ? withInner->image() : picture, shadow ? 1 : 4, plane);
            // Where the caster is opaque it hides its own shadow, which is not drawn there.
            thread_local std::vector<char> wanted;
            if (shadow) {
                markCovered(plane, covered);
                // Under an opaque caster nothing of the blur is drawn, so nothing of it is made.
                wantedForScaleUp(covered, plane.width, plane.height, s, shift.x(), shift.y(), wanted);
            }
            gaussianBlur(plane, plan.sigma, shadow ? &wanted : nullptr);
            // Grown, never shrunk: what scaleUp leaves alone is never read, so the words need
            // no clearing when a smaller result had the storage before.
            if (blur.result.size() < resultCount) {
                blurStorageGrownInProcess.fetch_add(1, std::memory_order_relaxed);
                // Nothing of the old words is read again: freed first, not copied. The new
                // ones come zeroed, and only those scaleUp writes are ever touched.
                blur.result = ZeroedWords();
                blur.result.resize(resultCount);
            }
            QImage result(reinterpret_cast<uchar*>(blur.result.data()), full.width(), full.height(), full.width() * 4, QImage::Format_ARGB32_Premultiplied);
            scaleUp(plane, s, shift.x(), shift.y(), colour, shadow ? &covered : nullptr, result, blur.stretches);
        } else {
            markReused(kept, found);
        }
        found->caster = &element, found->casterChange = element.changed, found->casterBase = base, found->casterArea = area;
        found->across = across, found->down = down, found->seamX = seamX, found->seamY = seamY;
        found->lookKey = lookKey;
    }
    std::rotate(kept.begin(), found, found + 1);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        bytes += kept[i].bytes();
        if (i > 0 && bytes > keptBlurBytes) {
            kept.resize(i);
            break;
        }
    }

    const KeptBlur* blur = &kept.front();
    // A stretched shadow of a shadow takes the inner one into its picture once: its straight
    // middle is straight for the inner one too, which is then drawn back with it.
    const Element* inner = shadow && stretched ? stackedShadowOf(element) : nullptr;
    // Its pixels are this one's now.
    if (inner && insidePictures == 0)
        if (ShadowGrid* grid = inner->drawnGrid()) grid->drawn = false;
    ZeroedWords stacked;
    std::vector<Stretch> stackedStretches;
    if (inner && (!blur->stackedLook || blur->stackedLook != inner->castShadow())) {
        const std::uint64_t serial = blur->serial;
        const auto count = static_cast<std::size_t>(full.width()) * static_cast<std::size_t>(full.height());
        stacked.assign(blur->result.begin(), blur->result.begin() + static_cast<long>(count));
        stackedStretches = blur->stretches;
        {
            InsidePictureScope within;
            stackInner(stacked, full, *inner, geometry, base * QTransform::fromTranslate(-area.x(), -area.y()) * QTransform::fromScale(density, density));
        }
        // The inner shadow's drawing moves the kept blurs about, and may have taken this one's room.
        const auto again = std::find_if(kept.begin(), kept.end(), [serial](const KeptBlur& k) { return k.serial == serial; });
        if (again != kept.end()) {
            again->stacked = std::move(stacked);
            again->stackedLook = inner->castShadow();
            std::rotate(kept.begin(), again, again + 1);
            blur = &kept.front();
        }
    }
    const bool stackedKept = inner && stacked.empty();
    const ZeroedWords& words = !inner ? blur->result : stackedKept ? blur->stacked : stacked;
    const std::vector<Stretch>& drawn = !inner || stackedKept ? blur->stretches : stackedStretches;
    QImage result(reinterpret_cast<const uchar*>(words.data()), full.width(), full.height(), full.width() * 4, QImage::Format_ARGB32_Premultiplied);
    result.setDevicePixelRatio(density);
    painter.save();
    painter.resetTransform();
    // Whole pixels onto whole pixels; a line stretched across a cut band is copied, not blended.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    Piece columns[2 * Cuts::most + 1], rows[2 * Cuts::most + 1];
    // Left out only where the painter's units are the pixels (see drawOutside).
    const QRect* leftOut = hiddenPixels.painter == &painter ? &hiddenPixels.pixels : nullptr;
    for (const Stretch& stretch : drawn) {
        const int nx = seamX.at ? seamPiecesOf(stretch.x0, stretch.x1, seamX, columns) : piecesOf(stretch.x0, stretch.x1, across, s, columns);
        const int ny = seamY.at ? seamPiecesOf(stretch.y0, stretch.y1, seamY, rows) : piecesOf(stretch.y0, stretch.y1, down, s, rows);
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                const QRect source(columns[i].from, rows[j].from, columns[i].to - columns[i].from, rows[j].to - rows[j].from);
                const QSize size(columns[i].length, rows[j].length);
                // A line across a gap, where the painter's units are the pixels, is drawn one to one.
                if (density == 1 && source.size() != size) {
                    // Only what the painter is cut to: the piece is alike along the lines it repeats.
                    const QRect whole(QPoint(area.x() + columns[i].at, area.y() + rows[j].at), size);
                    const QRect target = painter.hasClipping() ? whole.intersected(painter.clipBoundingRect().toAlignedRect()) : whole;
                    if (target.isEmpty()) continue;
                    QRect part = source;
                    if (source.width() == size.width()) part = QRect(source.x() + target.x() - whole.x(), part.y(), target.width(), part.height());
                    if (source.height() == size.height()) part = QRect(part.x(), source.y() + target.y() - whole.y(), part.width(), target.height());
                    const QImage& piece = repeatedPiece(result, part, target.size());
                    if (leftOut) drawPieceOutside(painter, target, piece, piece.rect(), *leftOut);
                    else painter.drawImage(QRectF(target), piece, QRectF(piece.rect()));
                } else if (leftOut)
                    drawPieceOutside(painter, QRect(area.x() + columns[i].at, area.y() + rows[j].at, columns[i].length, rows[j].length), result, source, *leftOut);
                else
                    painter.drawImage(QRectF(area.x() + columns[i].at / density, area.y() + rows[j].at / density, columns[i].length / density,
                                             rows[j].length / density),
                                      result, QRectF(source));
            }
    }
    painter.restore();
    if (!shadow || &element == casterLeftOut) return;
    const Element* outside = std::exchange(shadowLeftOut, inner);
    for (const auto& child : element.children) drawHiding(painter, *child);
    shadowLeftOut = outside;
}

}  // namespace

ShadowsScope::ShadowsScope(bool drawn) : before_(shadowsDrawn) { shadowsDrawn = drawn; }
ShadowsScope::~ShadowsScope() { shadowsDrawn = before_; }

DeviceTransformScope::DeviceTransformScope(const QTransform& rootToDevice) { transformStack().push_back(rootToDevice); }
DeviceTransformScope::~DeviceTransformScope() { transformStack().pop_back(); }
const QTransform& DeviceTransformScope::current() { return transformStack().back(); }

namespace {
thread_local const QPainter* piecesPainter = nullptr;
thread_local const std::vector<QRect>* piecesCut = nullptr;
}  // namespace

PiecesScope::PiecesScope(const QPainter* painter, const std::vector<QRect>& pieces)
    : painterBefore_(std::exchange(piecesPainter, painter)), piecesBefore_(std::exchange(piecesCut, &pieces)) {}
PiecesScope::~PiecesScope() {
    piecesPainter = painterBefore_;
    piecesCut = piecesBefore_;
}

bool mayShow(const QPainter& painter, const Element& element) {
    const QRectF ink = DeviceTransformScope::current().mapRect(toQt(element.inkBounds));
    // A line's ink has no area; it is drawn wherever it lies.
    if (ink.width() <= 0 || ink.height() <= 0) return true;
    const QPaintDevice* device = painter.device();
    // The device's size in pixels: at least its size in the painter's units.
    if (!ink.intersects(QRectF(0, 0, device->width(), device->height()))) return false;
    if (painter.hasClipping() && !ink.intersects(painter.transform().mapRect(painter.clipBoundingRect()))) return false;
    if (piecesPainter != &painter) return true;
    return std::any_of(piecesCut->begin(), piecesCut->end(), [&](const QRect& piece) { return ink.intersects(QRectF(piece)); });
}

QRect pixelsWhollyInside(const QRectF& area) {
    return {QPoint(static_cast<int>(std::ceil(area.left())), static_cast<int>(std::ceil(area.top()))),
            QPoint(static_cast<int>(std::floor(area.right())) - 1, static_cast<int>(std::floor(area.bottom())) - 1)};
}

void drawOutside(QPainter& painter, const Element& element, const Rect& cover) {
    const QTransform& base = DeviceTransformScope::current();
    // Left out in whole pixels: where the painter's units are the pixels.
    if (painter.device()->devicePixelRatioF() != 1 || base.type() > QTransform::TxScale) return element.draw(painter);
    const QRect hidden = pixelsWhollyInside(base.mapRect(toQt(cover)));
    if (hidden.isEmpty()) return element.draw(painter);
    drawOutsidePixels(painter, element, hidden);
}

namespace {

// What of ink lies outside hidden, when hidden reaches across it on one axis and leaves one
// side of it: a rectangle; else none.
QRect uncoveredPart(const QRect& ink, const QRect& hidden) {
    if (hidden.left() <= ink.left() && hidden.right() >= ink.right()) {
        if (hidden.top() <= ink.top()) return QRect(QPoint(ink.left(), hidden.bottom() + 1), ink.bottomRight());
        if (hidden.bottom() >= ink.bottom()) return QRect(ink.topLeft(), QPoint(ink.right(), hidden.top() - 1));
    }
    if (hidden.top() <= ink.top() && hidden.bottom() >= ink.bottom()) {
        if (hidden.left() <= ink.left()) return QRect(QPoint(hidden.right() + 1, ink.top()), ink.bottomRight());
        if (hidden.right() >= ink.right()) return QRect(ink.topLeft(), QPoint(hidden.left() - 1, ink.bottom()));
    }
    return {};
}

void drawOutsidePixels(QPainter& painter, const Element& element, const QRect& hidden) {
    // A shadow or blur draws its reach beyond its ink.
    const double margin = element.inkOverflow();
    const QRect ink = DeviceTransformScope::current().mapRect(toQt(element.inkBounds.insetBy(-margin, -margin))).toAlignedRect();
    if (!hidden.intersects(ink)) return element.draw(painter);
    if (hidden.contains(ink)) return;
    if (element.castShadow() && !erasesBelow(element)) {
        HiddenScope scope(&painter, hidden);
        element.draw(painter);
        return;
    }
    // Cut to what is left of the ink where that is one rectangle, which the painter clips to
    // by its quick ways; otherwise drawn whole, told what is covered, which the fills and
    // shadows inside leave out themselves.
    const QRect shown = uncoveredPart(ink, hidden);
    if (shown.isEmpty()) {
        HiddenScope scope(&painter, hidden);
        element.draw(painter);
        return;
    }
    HiddenScope none(nullptr, {});
    painter.save();
    const QTransform world = painter.transform();
    painter.resetTransform();
    painter.setClipRect(shown, painter.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
    painter.setTransform(world);
    element.draw(painter);
    painter.restore();
}

}  // namespace

void withElementTransform(QPainter& painter, const Element& element, const std::function<void()>& body) {
    painter.save();
    painter.setTransform(toQtTransform(element.toRoot) * DeviceTransformScope::current());
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    body();
    painter.restore();
}

namespace {

// The layer of drawInLayer, cut to within (in the painter's units).
void drawInLayerWithin(QPainter& painter, const Element& element, const QRect& within, const std::function<void(QImage&, QPainter&)>& effect) {
    const QTransform base = DeviceTransformScope::current();
    const QRect area = layerArea(painter, element, false).intersected(within);
    if (area.isEmpty()) return;
    // On a high-density screen the painter's units are points and Qt scales them; the
    // layer then holds as many pixels as the screen does.
    const double density = painter.device()->devicePixelRatioF();
    ScratchPicture scratch(area.size() * density);
    QImage& layer = scratch.image();
    layer.setDevicePixelRatio(density);
    {
        DeviceTransformScope scope(base * QTransform::fromTranslate(-area.x(), -area.y()));
        QPainter inner(&layer);
        for (const auto& child : element.children) child->draw(inner);
        inner.end();
        painter.save();
        painter.resetTransform();
        effect(layer, painter);
        painter.drawImage(area.topLeft(), layer);
        painter.restore();
    }
}

Rect erasedWithinWalk(const Element& element) {
    Rect erased;
    for (const auto& child : element.children) {
        const std::string_view kind = child->kind;
        if (kind == "destinationOut") erased = erased.united(child->inkBounds);
        else if (kind != "compositingGroup") erased = erased.united(erasedWithinWalk(*child));
    }
    return erased;
}

// What erases inside a group (beyond groups of its own inside), in the host's points.
Rect erasedWithin(const Element& element) {
    thread_local KeptWalks<Rect> kept;
    return kept.of(element, erasedWithinWalk);
}

}  // namespace

void drawInLayer(QPainter& painter, const Element& element, const std::function<void(QImage&, QPainter&)>& effect) {
    const QRect everywhere(QPoint(-(1 << 28), -(1 << 28)), QSize(1 << 29, 1 << 29));
    drawInLayerWithin(painter, element, everywhere, effect);
}

void drawGroup(QPainter& painter, const Element& element) {
    const QRect area = layerArea(painter, element, false);
    if (area.isEmpty()) return;
    // Drawn straight, what lies outside everything that erases inside composites as the group
    // would: only where something erases does the group need a picture of its own.
    const Rect erased = erasedWithin(element);
    const QRect band = erased.isEmpty() ? QRect() : DeviceTransformScope::current().mapRect(toQt(erased)).toAlignedRect().intersected(area);
    if (!band.isEmpty()) drawInLayerWithin(painter, element, band, [](QImage&, QPainter&) {});
    if (band == area) return;
    painter.save();
    const QTransform world = painter.transform();
    painter.resetTransform();
    const Qt::ClipOperation operation = painter.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip;
    // A band across a whole edge (a list's fade) leaves one rectangle: no region to make.
    if (band.isEmpty()) painter.setClipRect(area, operation);
    else if (band.left() == area.left() && band.right() == area.right() && band.bottom() == area.bottom())
        painter.setClipRect(QRect(area.topLeft(), QPoint(area.right(), band.top() - 1)), operation);
    else if (band.left() == area.left() && band.right() == area.right() && band.top() == area.top())
        painter.setClipRect(QRect(QPoint(area.left(), band.bottom() + 1), area.bottomRight()), operation);
    else painter.setClipRegion(QRegion(area).subtracted(QRegion(band)), operation);
    painter.setTransform(world);
    for (const auto& child : element.children)
        if (mayShow(painter, *child)) child->draw(painter);
    painter.restore();
}

namespace {

// Each byte times its opacity a / 255, rounded as the painter's DestinationIn rounds it:
// (v + v / 256 + 128) / 256 of v = byte * a, which stays within 16 bits. Sixteen bytes at a
// time; opacities holds one per byte, or all have the one given.
void scaleBytes(std::uint8_t* bytes, std::size_t count, const std::uint16_t* opacities, std::uint16_t opacity) {
    using Bytes = std::uint8_t __attribute__((vector_size(16)));
    using Wide = std::uint16_t __attribute__((vector_size(32)));
    const Wide all = Wide{} + opacity;
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        Bytes b;
        Wide a = all;
        std::memcpy(&b, bytes + i, sizeof b);
        if (opacities) std::memcpy(&a, opacities + i, sizeof a);
        Wide v = __builtin_convertvector(b, Wide) * a;
        v = (v + (v >> 8) + 128) >> 8;
        b = __builtin_convertvector(v, Bytes);
        std::memcpy(bytes + i, &b, sizeof b);
    }
    for (; i < count; ++i) {
        const std::uint32_t v = std::uint32_t{bytes[i]} * (opacities ? opacities[i] : opacity);
        bytes[i] = static_cast<std::uint8_t>((v + (v >> 8) + 128) >> 8);
    }
}

// A fade straight down (or across) on an upright transform: the painter works out one
// opacity for each row (column) of the layer, the same all along it, so it draws the fade
// into one column (row) of pixels under the same transform, and the layer is scaled from
// that as its DestinationIn scales it. Its gradient fill over the layer costs some 20
// instructions a pixel.
bool fadeLayerAlongAnAxis(QImage& layer, const QTransform& transform, const QLinearGradient& gradient, bool down) {
    if (transform.type() > QTransform::TxScale || layer.format() != QImage::Format_ARGB32_Premultiplied) return false;
    const int width = layer.width(), height = layer.height();
    thread_local std::vector<std::uint32_t> line;
    line.assign(static_cast<std::size_t>(down ? height : width), 0);
    QImage strip(reinterpret_cast<uchar*>(line.data()), down ? 1 : width, down ? height : 1, (down ? 1 : width) * 4,
                 QImage::Format_ARGB32_Premultiplied);
    strip.setDevicePixelRatio(layer.devicePixelRatio());
    {
        QPainter p(&strip);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.setTransform(transform);
        p.fillRect(QRectF(-1e6, -1e6, 2e6, 2e6), gradient);
    }
    // Each row's bytes scaled by the opacity of their pixel.
    const auto rowBytes = static_cast<std::size_t>(width) * 4;
    thread_local std::vector<std::uint16_t> opacities;
    if (!down) {
        opacities.resize(rowBytes);
        for (std::size_t x = 0; x < rowBytes; ++x) opacities[x] = static_cast<std::uint16_t>(line[x / 4] >> 24);
    }
    std::uint8_t* const bytes = layer.bits();
    const auto stride = static_cast<std::size_t>(layer.bytesPerLine());
    for (int y = 0; y < height; ++y) {
        const auto opacity = static_cast<std::uint16_t>(line[down ? static_cast<std::size_t>(y) : 0] >> 24);
        if (down && opacity == 255) continue;
        scaleBytes(bytes + static_cast<std::size_t>(y) * stride, rowBytes, down ? nullptr : opacities.data(), opacity);
    }
    return true;
}

}  // namespace

void fadeLayer(QImage& layer, const Element& element, Point start, Point end, const std::vector<GradientStop>& stops) {
    const Rect& frame = element.frame;
    QLinearGradient gradient(frame.x + frame.width * start.x, frame.y + frame.height * start.y,
                             frame.x + frame.width * end.x, frame.y + frame.height * end.y);
    for (const GradientStop& stop : stops)
        gradient.setColorAt(std::clamp(stop.location, 0.0, 1.0), QColor::fromRgbF(0, 0, 0, float(std::clamp(stop.opacity, 0.0, 1.0))));
    gradient.setSpread(QGradient::PadSpread);
    const QTransform transform = toQtTransform(element.toRoot) * DeviceTransformScope::current();
    const bool down = start.x == end.x, across = start.y == end.y;
    if (down != across && fadeLayerAlongAnAxis(layer, transform, gradient, down)) return;
    QPainter p(&layer);
    p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    p.setTransform(transform);
    // Past the ends the nearest stop goes on; the layer holds only the element's ink.
    p.fillRect(QRectF(-1e6, -1e6, 2e6, 2e6), gradient);
}

// The rectangle a path outlines, as Path::addRect makes it; none for any other path.
std::optional<QRectF> outlinedRectangle(const Path& path) {
    const auto& e = path.elements();
    if (e.size() != 5 || e[0].kind != Path::Kind::move || e[4].kind != Path::Kind::close) return std::nullopt;
    for (int i = 1; i < 4; ++i)
        if (e[i].kind != Path::Kind::line) return std::nullopt;
    const Point a = e[0].points[0], b = e[1].points[0], c = e[2].points[0], d = e[3].points[0];
    if (!(a.y == b.y && b.x == c.x && c.y == d.y && d.x == a.x)) return std::nullopt;
    return QRectF(QPointF(a.x, a.y), QPointF(c.x, c.y)).normalized();
}

namespace {

// How a clip covers the pixels it touches: per row, the runs of pixels it touches at all,
// and the pixels it covers only in part with their coverage (0 to 255).
struct ClipCoverage {
    struct Run {
        int y, x0, x1;
    };
    struct Partial {
        int x, y, coverage;
    };
    std::vector<Run> touched;
    std::vector<Partial> partial;
    std::vector<std::uint32_t> before;  // what the partly covered pixels held before the children

    void clear() { touched.clear(), partial.clear(), before.clear(); }
};

// One coverage per depth of clips inside clips, kept for the next frame: the children drawn
// through one may cut themselves again.
using PooledCoverage = DepthPooled<ClipCoverage>;

// The coverage of a rectangle (in pixels) with fractional edges, worked out exactly.
void rectangleCoverage(const QRectF& r, const QRect& within, ClipCoverage& into) {
    const auto share = [](double from, double to, int pixel) { return std::clamp(std::min(to, pixel + 1.0) - std::max(from, double(pixel)), 0.0, 1.0); };
    const int x0 = std::max(within.left(), static_cast<int>(std::floor(r.left())));
    const int x1 = std::min(within.right() + 1, static_cast<int>(std::ceil(r.right())));
    const int y0 = std::max(within.top(), static_cast<int>(std::floor(r.top())));
    const int y1 = std::min(within.bottom() + 1, static_cast<int>(std::ceil(r.bottom())));
    const auto coverage = [](double share) { return static_cast<int>(std::lround(255 * share)); };
    for (int y = y0; y < y1; ++y) {
        into.touched.push_back({y, x0, x1});
        const double down = share(r.top(), r.bottom(), y);
        // The inner pixels of a row are covered alike, as far down as the row is: only its
        // ends are worked out one by one.
        const int inner = coverage(down);
        for (int x = x0; x < x1; ++x) {
            if (x > x0 && x + 1 < x1) {
                if (inner < 255)
                    for (; x + 1 < x1; ++x) into.partial.push_back({x, y, inner});
                else x = x1 - 1;
                if (x >= x1) break;
            }
            const int each = coverage(down * share(r.left(), r.right(), x));
            if (each < 255) into.partial.push_back({x, y, each});
        }
    }
}

// The coverage of any path (in pixels), as the painter's antialiasing draws it. Rows
// [straight.first, straight.second) are crossed by upright sides alone and cover alike: the
// first of them is drawn and stands for the others.
void pathCoverage(const QPainterPath& path, const QRect& within, std::pair<int, int> straight, ClipCoverage& into) {
    // Rows of the mask: those down to the first straight one, then those after the last.
    straight = {std::max(straight.first, within.top()), std::min(straight.second, within.bottom() + 1)};
    if (straight.second - straight.first < 2) straight = {within.bottom() + 1, within.bottom() + 1};
    const int upper = straight.first - within.top() + (straight.first <= within.bottom() ? 1 : 0);
    const int height = upper + within.bottom() + 1 - straight.second;
    thread_local std::vector<uchar> bytes;
    const int stride = (within.width() + 3) & ~3;
    bytes.assign(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), 0);
    QImage mask(bytes.data(), within.width(), height, stride, QImage::Format_Alpha8);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing, true);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        // Moved by whole rows, each row is drawn as it would be in place.
        p.setClipRect(QRect(0, 0, within.width(), upper));
        p.translate(-within.x(), -within.y());
        p.drawPath(path);
        if (height > upper) {
            p.resetTransform();
            p.setClipRect(QRect(0, upper, within.width(), height - upper));
            p.translate(-within.x(), upper - straight.second);
            p.drawPath(path);
        }
    }
    for (int m = 0; m < height; ++m) {
        const int y = m < upper ? within.y() + m : straight.second + m - upper;
        const std::size_t touchedBefore = into.touched.size(), partialBefore = into.partial.size();
        const uchar* row = bytes.data() + static_cast<std::size_t>(m) * static_cast<std::size_t>(stride);
        for (int x = 0; x < within.width();) {
            // Eight at a time across what the path leaves out and what it covers whole.
            while (x + 8 <= within.width()) {
                std::uint64_t eight;
                std::memcpy(&eight, row + x, 8);
                if (eight != 0) break;
                x += 8;
            }
            while (x < within.width() && row[x] == 0) ++x;
            if (x == within.width()) break;
            const int start = x;
            while (x < within.width() && row[x] != 0) {
                if (row[x] != 255) into.partial.push_back({x + within.x(), y, row[x]});
                ++x;
                while (x + 8 <= within.width()) {
                    std::uint64_t eight;
                    std::memcpy(&eight, row + x, 8);
                    if (eight != ~std::uint64_t{0}) break;
                    x += 8;
                }
            }
            into.touched.push_back({y, start + within.x(), x + within.x()});
        }
        if (y != straight.first) continue;
        const std::size_t touchedAfter = into.touched.size(), partialAfter = into.partial.size();
        for (int below = y + 1; below < straight.second; ++below) {
            for (std::size_t k = touchedBefore; k < touchedAfter; ++k) into.touched.push_back({below, into.touched[k].x0, into.touched[k].x1});
            for (std::size_t k = partialBefore; k < partialAfter; ++k) into.partial.push_back({into.partial[k].x, below, into.partial[k].coverage});
        }
    }
}

// The device rows (in pixels) that only upright sides of path cross, as toPixels puts it.
std::pair<int, int> straightRows(const Path& path, const QTransform& toPixels) {
    if (toPixels.type() > QTransform::TxScale || toPixels.m11() <= 0 || toPixels.m22() <= 0) return {0, 0};
    const auto band = path.uprightBand();
    if (!band) return {0, 0};
    const QRectF rows = toPixels.mapRect(toQt(*band));
    return {static_cast<int>(std::ceil(rows.top())), static_cast<int>(std::floor(rows.bottom()))};
}

// The pixels touched, as rectangles of whole pixels handed to add, row by row and along
// each row: rows touched alike join.
template <class Add>
void touchedRectangles(const ClipCoverage& coverage, Add add) {
    const auto& runs = coverage.touched;
    for (std::size_t i = 0; i < runs.size();) {
        // One row's runs, and how many rows below repeat them.
        std::size_t end = i;
        while (end < runs.size() && runs[end].y == runs[i].y) ++end;
        const std::size_t count = end - i;
        int rows = 1;
        for (std::size_t next = end;; next += count, ++rows) {
            if (next + count > runs.size() || runs[next].y != runs[i].y + rows) break;
            bool same = true;
            for (std::size_t k = 0; k < count && same; ++k) same = runs[next + k].x0 == runs[i + k].x0 && runs[next + k].x1 == runs[i + k].x1 && runs[next + k].y == runs[i].y + rows;
            if (!same) break;
        }
        for (std::size_t k = i; k < end; ++k) add(QRect(runs[k].x0, runs[i].y, runs[k].x1 - runs[k].x0, rows));
        i = end + count * static_cast<std::size_t>(rows - 1);
    }
}

// The pixels touched, as rectangles in the painter's units.
QPainterPath touchedArea(const ClipCoverage& coverage, double density) {
    QPainterPath area;
    touchedRectangles(coverage, [&](const QRect& r) { area.addRect(QRectF(r.x() / density, r.y() / density, r.width() / density, r.height() / density)); });
    return area;
}

// The pixels touched, where the painter's units are the pixels: a region of whole pixels
// clips as the path of the same rectangles does, without the path's rasterizing.
QRegion touchedRegion(const ClipCoverage& coverage) {
    thread_local std::vector<QRect> rectangles;
    rectangles.clear();
    touchedRectangles(coverage, [](const QRect& r) { rectangles.push_back(r); });
    QRegion region;
    // Row by row and along each row, each row's runs apart: the bands a region is made of.
    region.setRects(rectangles.data(), static_cast<int>(rectangles.size()));
    return region;
}

// The pixels touched, when they make one rectangle: the same run on each row, rows one after another.
std::optional<QRect> touchedRectangle(const ClipCoverage& coverage) {
    const auto& runs = coverage.touched;
    for (std::size_t i = 1; i < runs.size(); ++i)
        if (runs[i].y != runs[i - 1].y + 1 || runs[i].x0 != runs[0].x0 || runs[i].x1 != runs[0].x1) return std::nullopt;
    return QRect(runs[0].x0, runs[0].y, runs[0].x1 - runs[0].x0, static_cast<int>(runs.size()));
}

// Draws the children straight onto the picture, cut to the pixels the clip touches; where it
// covers a pixel in part, the pixel ends between what it held and what the children made of
// it in proportion, as a layer of them drawn through the clip would leave it.
void drawCutByCoverage(QPainter& painter, QImage& picture, const Element& element, ClipCoverage& coverage) {
    if (coverage.touched.empty()) return;
    auto& before = coverage.before;
    before.resize(coverage.partial.size());
    // The picture's words read and written in place: asking the picture for each row costs
    // more than the mixing.
    auto* const words = reinterpret_cast<std::uint32_t*>(picture.bits());
    const auto stride = static_cast<std::size_t>(picture.bytesPerLine() / 4);
    const auto at = [&](const ClipCoverage::Partial& p) -> std::uint32_t& { return words[static_cast<std::size_t>(p.y) * stride + static_cast<std::size_t>(p.x)]; };
    for (std::size_t i = 0; i < coverage.partial.size(); ++i) before[i] = at(coverage.partial[i]);
    painter.save();
    const QTransform world = painter.transform();
    painter.resetTransform();
    // On whole pixels the clip cuts sharply either way; as the children draw, so that it is
    // not made again for each of them.
    painter.setRenderHint(QPainter::Antialiasing, true);
    // One rectangle of pixels is the painter's plainest clip, which draws pictures and fills
    // by their quick ways.
    const double density = painter.device()->devicePixelRatioF();
    if (const auto rectangle = touchedRectangle(coverage); rectangle && density == 1) painter.setClipRect(*rectangle, Qt::IntersectClip);
    else if (density == 1) painter.setClipRegion(touchedRegion(coverage), Qt::IntersectClip);
    else painter.setClipPath(touchedArea(coverage, density), Qt::IntersectClip);
    painter.setTransform(world);
    for (const auto& child : element.children)
        if (mayShow(painter, *child)) child->draw(painter);
    painter.restore();
    for (std::size_t i = 0; i < coverage.partial.size(); ++i) {
        const auto& p = coverage.partial[i];
        std::uint32_t& word = at(p);
        const std::uint32_t after = word, held = before[i];
        // What the children left alone mixes back to itself.
        if (after == held) continue;
        std::uint32_t mixed = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            const std::uint32_t a = (held >> shift) & 0xff, b = (after >> shift) & 0xff;
            mixed |= ((a * static_cast<std::uint32_t>(255 - p.coverage) + b * static_cast<std::uint32_t>(p.coverage) + 127) / 255) << shift;
        }
        word = mixed;
    }
}

}  // namespace

void drawClipped(QPainter& painter, const Element& element, const Path& path) {
    const QTransform toDevice = toQtTransform(element.toRoot) * DeviceTransformScope::current();
    const double density = painter.device()->devicePixelRatioF();
    const auto rectangle = outlinedRectangle(path);
    const bool straight = rectangle && toDevice.type() <= QTransform::TxScale;
    // A rectangle on whole pixels of the device cuts as the painter's own clip does: no layer.
    if (straight) {
        const QRectF onDevice = toDevice.mapRect(*rectangle);
        const QRectF inPixels(onDevice.topLeft() * density, onDevice.size() * density);
        const auto whole = [](double v) { return std::abs(v - std::round(v)) < 1e-6; };
        if (whole(inPixels.left()) && whole(inPixels.top()) && whole(inPixels.right()) && whole(inPixels.bottom())) {
            painter.save();
            const QTransform world = painter.transform();
            painter.resetTransform();
            painter.setClipRect(onDevice, Qt::IntersectClip);
            painter.setTransform(world);
            for (const auto& child : element.children)
                if (mayShow(painter, *child)) child->draw(painter);
            painter.restore();
            return;
        }
    }
    const QTransform base = DeviceTransformScope::current();
    const QRect area = layerArea(painter, element, false);
    if (area.isEmpty()) return;
    // Drawn straight onto a picture that can be read back: no layer.
    if (QImage* picture = drawnPicture(painter); picture && !erasesBelow(element)) {
        const QRect pixels = QRect(area.topLeft() * density, area.size() * density).intersected(picture->rect());
        if (pixels.isEmpty()) return;
        PooledCoverage pooled;
        ClipCoverage& coverage = *pooled;
        const QTransform toPixels = toDevice * QTransform::fromScale(density, density);
        if (straight) rectangleCoverage(toPixels.mapRect(*rectangle), pixels, coverage);
        else pathCoverage(toPixels.map(toQt(path)), pixels, straightRows(path, toPixels), coverage);
        drawCutByCoverage(painter, *picture, element, coverage);
        return;
    }
    ScratchPicture scratch(area.size() * density);
    QImage& layer = scratch.image();
    {
        // In the layer's own pixels: the brush below maps them to the device.
        DeviceTransformScope scope(base * QTransform::fromTranslate(-area.x(), -area.y()) * QTransform::fromScale(density, density));
        QPainter inner(&layer);
        for (const auto& child : element.children) child->draw(inner);
    }
    // The layer is painted through the path, its edge antialiased: one pass, no mask.
    QBrush texture(layer);
    texture.setTransform(QTransform::fromScale(1 / density, 1 / density) * QTransform::fromTranslate(area.x(), area.y()));
    painter.save();
    painter.resetTransform();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    painter.setBrush(texture);
    painter.drawPath((toQtTransform(element.toRoot) * base).map(toQt(path)));
    painter.restore();
}

void drawBlurred(QPainter& painter, const Element& element, double radius) {
    drawBlurredChildren(painter, element, radius / 2, nullptr, {});
}

void drawShadowed(QPainter& painter, const Element& element, const Color& color, double radius, Point offset) {
    if (!shadowsDrawn || &element == shadowLeftOut) {
        for (const auto& child : element.children) drawHiding(painter, *child);
        return;
    }
    if (!erasesBelow(element)) return drawBlurredChildren(painter, element, radius / 2, &color, offset);
    // Blurred in a layer cut to what the painter is cut to: its grid is not known.
    if (ShadowGrid* grid = element.drawnGrid(); grid && insidePictures == 0) *grid = {true, false, 0, 0, 0, 0, 0};
    // What erases inside stays inside: the shadow goes under the children's own layer.
    drawInLayer(painter, element, [&](QImage& layer, QPainter&) {
        const QTransform t = DeviceTransformScope::current();
        ScratchPicture scratch(layer.size());
        QImage& shadow = scratch.image();
        shadow.setDevicePixelRatio(layer.devicePixelRatio());
        {
            QPainter p(&shadow);
            // The shadow is the content's shape: its alpha, in the shadow's colour.
            const QPointF shift = t.map(QPointF(offset.x, offset.y)) - t.map(QPointF(0, 0));
            p.drawImage(shift, layer);
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(QRectF(QPointF(0, 0), shadow.deviceIndependentSize()), toQt(color));
        }
        thread_local Plane plane;
        planeFromImage(shadow, 4, plane);
        gaussianBlur(plane, radius / 2 * deviceScale(t) * layer.devicePixelRatio());
        thread_local std::vector<Stretch> stretches;
        scaleUp(plane, 1, 0, 0, 0, nullptr, shadow, stretches);
        QPainter p(&shadow);
        p.drawImage(0, 0, layer);
        p.end();
        std::memcpy(layer.bits(), shadow.constBits(), static_cast<std::size_t>(layer.sizeInBytes()));
    });
}

ShadowGridNow shadowGridNow(const Element& element, const ShadowGrid& drawn, const Color& color, double radius, Point offset) {
    const BlurGeometry g = blurGeometry(element, QTransform::fromScale(drawn.scale, drawn.scale), drawn.density, QSize(drawn.deviceWidth, drawn.deviceHeight),
                                        radius / 2, &color, offset);
    return {gridDigest(g, drawn.density), g.stretched.has_value()};
}

double shadowReach(double radius, Point offset, double devicePixelsPerPoint) {
    const BlurPlan plan = BlurPlan::forShadow(radius / 2 * devicePixelsPerPoint);
    // The kernel, the bilinear neighbours and the shrinking's own pixel, as the blur takes them.
    return (std::ceil(plan.sigma * 3) + 3) * plan.shrink / devicePixelsPerPoint + std::max(std::abs(offset.x), std::abs(offset.y));
}

namespace {

// A shape as the painter rasterises it onto a picture of its own: the outline, the ink, and
// where the outline falls on the picture's pixels. Two shapes equal in these give the same
// coverage word for word.
struct ShapeDrawing {
    std::vector<double> numbers;  // the transform onto the picture, the pen, the outline's points
    std::vector<std::uint8_t> kinds;  // the outline's element kinds, then its fill rule, pen and smoothing
    std::uint64_t colour = 0;  // at the colour's own precision, which Qt blends at
    QSize size;
    std::uint64_t digest = 0;
    bool operator==(const ShapeDrawing& o) const {
        return digest == o.digest && colour == o.colour && size == o.size && kinds == o.kinds && numbers == o.numbers;
    }
    void clear() { numbers.clear(), kinds.clear(); }
};

struct KeptShape {
    ShapeDrawing drawing;
    // Grown, never shrunk: a picture made in the place of another takes its words, without
    // the page faults of fresh ones.
    ZeroedWords words;
    QImage picture;
    std::uint64_t lastDrawn = 0;  // the count of shapes drawn when it was drawn last
};

// Pictures of the shapes drawn again frame after frame, the latest first, and the digests of
// shapes drawn lately: a shape is kept only when it comes a third time, so that a shape that
// changes at every frame (a body on a spring) or is drawn again once (a row coming into view by
// parts) costs no picture. Nor does it take the place of pictures drawn since it came last:
// when a frame draws more than the pictures kept can hold (two rows' surfaces cross-fading as
// the pointer moves down a list), the least recent is the one the frame draws next, and each
// would be made again at every frame for one drawing.
constexpr std::size_t keptShapeCount = 32;
constexpr std::size_t keptShapeBytes = std::size_t{4} << 20;
constexpr std::size_t sightingCount = 64;
// Larger shapes are seldom drawn again alike, and their picture would cost more to fill than
// the outline's rasterising saves.
constexpr long keptShapePixels = 512L * 512L;
std::vector<KeptShape>& keptShapes() {
    thread_local std::vector<KeptShape> kept;
    return kept;
}
struct Sightings {
    std::uint64_t digests[sightingCount] = {};
    std::uint64_t when[sightingCount] = {};  // the count of shapes drawn at each sighting
    std::size_t next = 0;
};
thread_local std::uint64_t shapesDrawn = 0;
// Made on a thread's first unkept shape: held in its static storage, every thread of the
// process would write it as it starts.
Sightings& sightings() {
    thread_local std::unique_ptr<Sightings> seen;
    if (!seen) seen = std::make_unique<Sightings>();
    return *seen;
}
std::atomic<std::size_t> shapePicturesMadeInProcess{0};
std::atomic<std::size_t> fillsDrawnByRowsInProcess{0};

std::uint64_t mixed(std::uint64_t digest, std::uint64_t value) {
    digest ^= value + 0x9e3779b97f4a7c15ull + (digest << 6) + (digest >> 2);
    return digest;
}

std::uint64_t bitsOf(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

// How many of kept stay behind a picture of frontBytes put before them: those that fit the
// count and bytes kept, the latest first.
std::size_t keptBehind(std::span<const KeptShape> kept, std::size_t frontBytes) {
    std::size_t bytes = frontBytes, stay = 0;
    for (; stay < kept.size() && stay + 1 < keptShapeCount; ++stay) {
        bytes += kept[stay].words.capacity() * sizeof(std::uint32_t);
        if (bytes > keptShapeBytes) break;
    }
    return stay;
}

void rasterise(QPainter& painter, const QPainterPath& path, const QColor& colour, const QPen* pen) {
    if (pen) painter.strokePath(path, *pen);
    else painter.fillPath(path, colour);
}

void drawPicture(QPainter& painter, const QRect& target, const QImage& picture, const QRect& source, const QRect* hidden) {
    if (hidden) drawPieceOutside(painter, target, picture, source, *hidden);
    else painter.drawImage(target.topLeft(), picture, source);
}

// The word a fill of colour leaves on a transparent pixel it covers whole, as Qt blends it.
// A frame's large fills are mostly of one colour or two: the last is asked of Qt again only
// when the colour changes, not with a painter of its own every fill.
std::uint32_t wholeWord(const QColor& colour) {
    thread_local QRgba64 asked = QRgba64::fromRgba64(0, 0, 0, 0);
    thread_local std::uint32_t word = 0;
    if (colour.rgba64() == asked) return word;  // transparent leaves 0, as at first
    QImage pixel(reinterpret_cast<uchar*>(&word), 1, 1, 4, QImage::Format_ARGB32_Premultiplied);
    word = 0;
    {
        QPainter onto(&pixel);
        onto.fillRect(QRect(0, 0, 1, 1), colour);
    }
    asked = colour.rgba64();
    return word;
}

// Fills path (of control box box, in device pixels) by rows where its outline has an upright
// band: Qt's rasteriser walks every row of a shape, and fills its long rows span by span, while
// the rows across the band are all alike, a run of whole pixels between two edges. What lies
// above and below the band is rasterised by Qt into pictures of those rows alone, the first
// row across the band with it; the others are that row again, its whole run filled as a
// rectangle and its edges copied. Each pixel gets the word Qt's own fill gives it, but on the
// bends, which Qt rounds to its fixed point moved by whole pixels: a level or three on a few.
// False, with nothing drawn, where the band is too short to pay.
bool fillByBand(QPainter& painter, const QPainterPath& path, const QColor& colour, const Path& outline, const QRect& box) {
    const QTransform t = painter.transform();
    const auto band = outline.uprightBand();
    if (!band) return false;
    const QRectF across = t.mapRect(toQt(*band));
    QRect reach = box.intersected(QRect(0, 0, painter.device()->width(), painter.device()->height()));
    if (painter.hasClipping()) reach = reach.intersected(t.mapRect(painter.clipBoundingRect()).toAlignedRect());
    // The rows wholly inside the band that the painter may change.
    const int first = std::max(static_cast<int>(std::ceil(across.top())), reach.top());
    const int end = std::min(static_cast<int>(std::floor(across.bottom())), reach.bottom() + 1);
    if (end - first < 8) return false;
    const auto rasterised = [&](ScratchPicture& into, int top) {
        QPainter onto(&into.image());
        onto.setRenderHints(painter.renderHints());
        onto.setTransform(t * QTransform::fromTranslate(-reach.left(), -top));
        onto.fillPath(path, colour);
    };
    const int w = reach.width();
    ScratchPicture above(QSize(w, first + 1 - reach.top()));
    rasterised(above, reach.top());
    // The first row across the band: its run of whole pixels, and the edges around it.
    const int model = first - reach.top();
    const auto* row = reinterpret_cast<const std::uint32_t*>(above.image().constScanLine(model));
    const std::uint32_t whole = wholeWord(colour);
    int left = 0, right = w;
    while (left < w && row[left] == 0) ++left;
    while (right > left && row[right - 1] == 0) --right;
    int runStart = left, runEnd = right;
    while (runStart < right && row[runStart] != whole) ++runStart;
    while (runEnd > runStart && row[runEnd - 1] != whole) --runEnd;
    for (int x = runStart; x < runEnd; ++x)
        if (row[x] != whole) return false;
    const QRect* hidden = hiddenPixels.painter == &painter ? &hiddenPixels.pixels : nullptr;
    painter.save();
    painter.resetTransform();
    drawPicture(painter, QRect(reach.left(), reach.top(), w, model + 1), above.image(), QRect(0, 0, w, model + 1), hidden);
    const int copies = end - first - 1;
    if (runEnd > runStart) fillOutside(painter, QRect(reach.left() + runStart, first + 1, runEnd - runStart, copies), colour, hidden);
    for (const auto& [from, to] : {std::pair{left, runStart}, std::pair{runEnd, right}}) {
        if (to <= from) continue;
        const QImage& edge = repeatedPiece(above.image(), QRect(from, model, to - from, 1), QSize(to - from, copies));
        drawPicture(painter, QRect(reach.left() + from, first + 1, to - from, copies), edge, edge.rect(), hidden);
    }
    if (end <= reach.bottom()) {
        ScratchPicture below(QSize(w, reach.bottom() + 1 - end));
        rasterised(below, end);
        drawPicture(painter, QRect(reach.left(), end, w, below.image().height()), below.image(), below.image().rect(), hidden);
    }
    painter.restore();
    fillsDrawnByRowsInProcess.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// A fill too large or changing too often for a kept picture: by rows where it can be.
void rasteriseOnce(QPainter& painter, const QPainterPath& path, const QColor& colour, const QPen* pen, const Path* outline, const QRect& box) {
    if (pen || !outline || !fillByBand(painter, path, colour, *outline, box)) rasterise(painter, path, colour, pen);
}

// Calls fill with each piece of target outside hidden: target itself, or the bands above and
// below what lies inside and the strips beside it.
template <class Fill>
void eachPieceOutside(const QRect& target, const QRect* hidden, Fill&& fill) {
    const QRect inside = hidden ? target.intersected(*hidden) : QRect();
    if (inside.isEmpty()) return fill(target);
    if (inside.top() > target.top()) fill(QRect(QPoint(target.left(), target.top()), QPoint(target.right(), inside.top() - 1)));
    if (inside.bottom() < target.bottom()) fill(QRect(QPoint(target.left(), inside.bottom() + 1), target.bottomRight()));
    if (inside.left() > target.left()) fill(QRect(QPoint(target.left(), inside.top()), QPoint(inside.left() - 1, inside.bottom())));
    if (inside.right() < target.right()) fill(QRect(QPoint(inside.right() + 1, inside.top()), QPoint(target.right(), inside.bottom())));
}

}  // namespace

void fillOutside(QPainter& painter, const QRect& target, const QColor& colour, const QRect* hidden) {
    eachPieceOutside(target, hidden, [&](const QRect& piece) { painter.fillRect(piece, colour); });
}

std::uint32_t sourceWord(const QColor& colour) {
    thread_local QRgba64 asked = QRgba64::fromRgba64(0, 0, 0, 0);
    thread_local std::uint32_t word = 0;  // transparent writes 0, as at first
    if (colour.rgba64() == asked) return word;
    QImage pixel(reinterpret_cast<uchar*>(&word), 1, 1, 4, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter onto(&pixel);
        onto.setCompositionMode(QPainter::CompositionMode_Source);
        onto.fillRect(QRect(0, 0, 1, 1), colour);
    }
    asked = colour.rgba64();
    return word;
}

void writeOutside(QImage& picture, const QRect& target, const QColor& colour, const QRect* hidden) {
    const QRect area = target.intersected(picture.rect());
    if (area.isEmpty()) return;
    const std::uint32_t word = sourceWord(colour);
    auto* const words = reinterpret_cast<std::uint32_t*>(picture.bits());
    const auto stride = static_cast<std::size_t>(picture.bytesPerLine() / 4);
    // The library's block writes, not a loop of words: a word of four equal bytes (clear,
    // white) as bytes, any other copied from a row of it kept for the next frame.
    const bool bytes = (word & 0xff) * 0x01010101u == word;
    thread_local std::vector<std::uint32_t> model;
    if (!bytes && (model.size() < static_cast<std::size_t>(area.width()) || model.front() != word)) model.assign(static_cast<std::size_t>(area.width()), word);
    const auto run = [&](std::uint32_t* at, int count) {
        if (count <= 0) return;
        if (bytes) std::memset(at, static_cast<int>(word & 0xff), static_cast<std::size_t>(count) * 4);
        else std::memcpy(at, model.data(), static_cast<std::size_t>(count) * 4);
    };
    eachPieceOutside(area, hidden, [&](const QRect& piece) {
        for (int y = piece.top(); y <= piece.bottom(); ++y) run(words + static_cast<std::size_t>(y) * stride + piece.left(), piece.width());
    });
}

void drawShape(QPainter& painter, const QPainterPath& path, const QColor& colour, const QPen* pen, const Path* outline) {
    // Copied word for word only onto a picture's pixels, at full opacity, over what is below,
    // under a clip of whole pixels (a painter's units larger than pixels clip by a path),
    // where Qt blends a picture's words as it blends the shape's own coverage.
    const QTransform t = painter.transform();
    QPaintDevice* device = painter.device();
    const bool plain = drawnPicture(painter) && device->devicePixelRatioF() == 1 && painter.opacity() == 1 &&
                       painter.compositionMode() == QPainter::CompositionMode_SourceOver && t.type() <= QTransform::TxScale && t.m11() > 0 &&
                       t.m22() > 0;
    const double scale = std::max(t.m11(), t.m22());
    // A line of a pixel or less is drawn by Qt's cosmetic stroker, which cuts lines at the
    // device's edges.
    if (!plain || (pen && pen->widthF() * std::min(t.m11(), t.m22()) <= 1)) return rasterise(painter, path, colour, pen);
    // A pen's miter reaches its width past the outline; a pixel more for the soft edge.
    const double reach = (pen ? pen->widthF() * std::max(1.0, pen->miterLimit()) * scale : 0) + 2;
    QRect box = t.mapRect(path.controlPointRect()).adjusted(-reach, -reach, reach, reach).toAlignedRect();
    if (box.isEmpty()) return rasterise(painter, path, colour, pen);
    if (static_cast<long>(box.width()) * box.height() > keptShapePixels) return rasteriseOnce(painter, path, colour, pen, outline, box);
    // A shape the device shows less than a quarter of is kept as the part shown alone: a
    // caster drawn into one quarter window of a shadow's picture reaches across all four, and
    // pictures of it whole, made again as a spring changes its size, cost more than they save.
    // Cut by whole pixels, the part holds the words the whole would.
    const QRect shown = box.intersected(QRect(0, 0, device->width(), device->height()));
    if (shown.isEmpty()) return rasterise(painter, path, colour, pen);
    if (4 * static_cast<long>(shown.width()) * shown.height() < static_cast<long>(box.width()) * box.height()) box = shown;
    const QTransform onPicture = t * QTransform::fromTranslate(-box.x(), -box.y());

    // The digest first, alone: most shapes drawn are not kept, and then nothing more is asked.
    thread_local ShapeDrawing drawing;
    const auto describe = [&](bool whole) {
        drawing.clear();
        drawing.size = box.size();
        drawing.colour = colour.rgba64();
        std::uint64_t digest = mixed(mixed(box.width(), box.height()), drawing.colour);
        const auto add = [&](double v) {
            if (whole) drawing.numbers.push_back(v);
            digest = mixed(digest, bitsOf(v));
        };
        for (const double v : {onPicture.m11(), onPicture.m22(), onPicture.dx(), onPicture.dy()}) add(v);
        if (pen) {
            for (const double v : {pen->widthF(), pen->miterLimit(), double(pen->capStyle()), double(pen->joinStyle())}) add(v);
        }
        const int count = path.elementCount();
        for (int i = 0; i < count; ++i) {
            const QPainterPath::Element& e = path.elementAt(i);
            if (whole) drawing.kinds.push_back(static_cast<std::uint8_t>(e.type));
            digest = mixed(digest, static_cast<std::uint64_t>(e.type));
            add(e.x);
            add(e.y);
        }
        const auto last = static_cast<std::uint8_t>(static_cast<int>(path.fillRule()) | (pen ? 0x80 : 0) |
                                                    (painter.testRenderHint(QPainter::Antialiasing) ? 0x40 : 0));
        if (whole) drawing.kinds.push_back(last);
        drawing.digest = mixed(digest, last);
    };
    describe(false);

    auto& kept = keptShapes();
    const std::uint64_t now = ++shapesDrawn;
    auto found = std::find_if(kept.begin(), kept.end(), [](const KeptShape& k) { return k.drawing.digest == drawing.digest; });
    if (found != kept.end()) {
        describe(true);
        found = std::find_if(found, kept.end(), [](const KeptShape& k) { return k.drawing == drawing; });
    }
    if (found == kept.end()) {
        auto& seen = sightings();
        long times = 0;
        std::uint64_t lastSeen = 0;
        for (std::size_t i = 0; i < sightingCount; ++i)
            if (seen.digests[i] == drawing.digest) ++times, lastSeen = std::max(lastSeen, seen.when[i]);
        const auto words = static_cast<std::size_t>(box.width()) * static_cast<std::size_t>(box.height());
        // Made, it would give up the pictures behind those that stay: none may have been drawn since.
        const auto givenUp = kept.begin() + static_cast<long>(keptBehind(kept, words * sizeof(std::uint32_t)));
        if (times < 2 || std::any_of(givenUp, kept.end(), [&](const KeptShape& k) { return k.lastDrawn > lastSeen; })) {
            seen.digests[seen.next] = drawing.digest;
            seen.when[seen.next] = now;
            seen.next = (seen.next + 1) % sightingCount;
            return rasteriseOnce(painter, path, colour, pen, outline, box);
        }
        if (drawing.numbers.empty()) describe(true);
        // The least recent gives its place, and its words where they are large enough.
        if (kept.size() < keptShapeCount) kept.emplace_back();
        found = kept.end() - 1;
        KeptShape& shape = *found;
        shape.drawing = drawing;
        if (shape.words.size() < words) shape.words.resize(words);
        std::fill(shape.words.begin(), shape.words.begin() + static_cast<long>(words), 0u);
        shape.picture = QImage(reinterpret_cast<uchar*>(shape.words.data()), box.width(), box.height(), box.width() * 4, QImage::Format_ARGB32_Premultiplied);
        {
            QPainter onto(&shape.picture);
            onto.setRenderHints(painter.renderHints());
            onto.setTransform(onPicture);
            rasterise(onto, path, colour, pen);
        }
        shapePicturesMadeInProcess.fetch_add(1, std::memory_order_relaxed);
    }
    found->lastDrawn = now;
    std::rotate(kept.begin(), found, found + 1);
    kept.resize(1 + keptBehind(std::span(kept).subspan(1), kept.front().words.capacity() * sizeof(std::uint32_t)));
    painter.save();
    painter.resetTransform();
    const QImage& picture = kept.front().picture;
    drawPicture(painter, QRect(box.topLeft(), picture.size()), picture, picture.rect(), hiddenPixels.painter == &painter ? &hiddenPixels.pixels : nullptr);
    painter.restore();
}

std::size_t shapePicturesMade() { return shapePicturesMadeInProcess.load(std::memory_order_relaxed); }
std::size_t fillsDrawnByRows() { return fillsDrawnByRowsInProcess.load(std::memory_order_relaxed); }

std::size_t blursMade() { return blursMadeInProcess.load(std::memory_order_relaxed); }
std::size_t blurStorageGrown() { return blurStorageGrownInProcess.load(std::memory_order_relaxed); }
std::size_t blurPicturesDrawn() { return blurPicturesDrawnInProcess.load(std::memory_order_relaxed); }

}  // namespace platform::ui::detail
