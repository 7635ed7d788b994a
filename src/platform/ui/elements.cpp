// The views of the layer: the nodes View values hold, the elements they resolve into,
// and how each element sizes itself, places its children and draws.

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <numeric>

#include "platform/ui/detail/core.hpp"
#include "platform/ui/detail/digest.hpp"
#include "platform/ui/detail/drawing.hpp"
#include "platform/ui/detail/qt-convert.hpp"
#include "platform/ui/detail/text.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/pasteboard.hpp"
#include "platform/ui/popover.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/text-editing.hpp"
#include "platform/ui/typefaces.hpp"
#include "platform/unicode/unicode.hpp"

namespace platform::ui {

// TextElement, SymbolElement and ModifierElement copy what they need from these keys in their
// constructors, and the component bodies read them through their context. A value written by a
// modifier therefore takes effect when the views under it are resolved, not while an element is
// being measured or drawn.
const EnvironmentKey<ColorScheme> StandardEnvironment::colorScheme{"colorScheme", ColorScheme::light};
const EnvironmentKey<Font> StandardEnvironment::font{"font", Font{}};
const EnvironmentKey<Color> StandardEnvironment::foregroundColor{"foregroundColor", Color::black()};
const EnvironmentKey<std::optional<int>> StandardEnvironment::lineLimit{"lineLimit", std::nullopt};
const EnvironmentKey<TextAlignment> StandardEnvironment::multilineTextAlignment{"multilineTextAlignment",
                                                                               TextAlignment::leading};
const EnvironmentKey<TruncationMode> StandardEnvironment::truncationMode{"truncationMode", TruncationMode::tail};
// None means no underline. View::underline(true) without a colour stores the foreground colour in
// force where the modifier stands, so what reaches the text is a colour or none, and no separate
// flag is needed.
const EnvironmentKey<std::optional<Color>> StandardEnvironment::underline{"underline", std::nullopt};
const EnvironmentKey<bool> StandardEnvironment::reduceMotion{"reduceMotion", false};
const EnvironmentKey<double> StandardEnvironment::lineSpacing{"lineSpacing", 0.0};
// Only View::disabled(true) writes this, and it writes false. disabled(false) writes nothing, so a
// control inside a disabled part cannot switch itself on again with it.
const EnvironmentKey<bool> StandardEnvironment::isEnabled{"isEnabled", true};
// Adwaita's accent blue: 5.6:1 on black and 3.8:1 on white, so a ring shows on either.
const EnvironmentKey<std::optional<Color>> StandardEnvironment::focusRing{"focusRing", Color::rgb255(53, 132, 228)};

namespace detail {

namespace {

// The gap HStack and VStack use when the caller gives none. A caller who wants children to touch
// must pass 0, as TextField does for its caret.
constexpr double standardSpacing = 8;

// These helpers let one body of code serve rows and columns: along is the axis children follow
// each other on, across the other one. For Size{30, 10} a horizontal axis gives along 30 and
// across 10, a vertical one along 10 and across 30.
double along(Axis axis, Size s) { return axis == Axis::horizontal ? s.width : s.height; }
double across(Axis axis, Size s) { return axis == Axis::horizontal ? s.height : s.width; }
std::optional<double> along(Axis axis, ProposedSize p) { return axis == Axis::horizontal ? p.width : p.height; }
std::optional<double> across(Axis axis, ProposedSize p) { return axis == Axis::horizontal ? p.height : p.width; }
// The way back from along and across to a width and a height. A missing value stays missing, which
// a child reads as being offered nothing on that axis, not as being offered 0.
ProposedSize proposal(Axis axis, std::optional<double> main, std::optional<double> cross) {
    ProposedSize p;
    (axis == Axis::horizontal ? p.width : p.height) = main;
    (axis == Axis::horizontal ? p.height : p.width) = cross;
    return p;
}
// Undoes along and across for a plain size: sizeOf(Axis::vertical, 100, 20) is 20 wide and 100
// high.
Size sizeOf(Axis axis, double main, double cross) {
    return axis == Axis::horizontal ? Size{main, cross} : Size{cross, main};
}

// Where the pixels of an outline whose corners bend within reach of its rectangle's corners may
// change when the rectangle goes from before to after (the element's coordinates, which toRoot
// carries upright to the host's): for each side that moved, a strip from inward inside both
// outlines to outward outside both near the corners, and between them a strip across the
// side's two places and its line, each half a point beyond (a redraw takes whole points). False where
// the outline at either size bends otherwise (a rounded corner too large for its sides).
bool outlineBand(const Rect& before, const Rect& after, const AffineTransform& toRoot, double reach, double inward, double outward, DamageList& into) {
    // The strips are upright boxes in the host's coordinates, so a turned, skewed or mirrored
    // element cannot be described by them. Both refusals come before the first strip is added, so
    // a false answer leaves into as it was.
    if (toRoot.b != 0 || toRoot.c != 0 || toRoot.a <= 0 || toRoot.d <= 0) return false;
    // Twice the reach must fit into the shorter side at both sizes, or the bends of two corners
    // would meet and no side would have a straight part to rely on. With a reach of 10, a 30 by 16
    // rectangle is refused, since 20 is more than 16.
    for (const Rect* r : {&before, &after})
        if (!(r->width > 0 && r->height > 0) || 2 * reach > std::min(r->width, r->height)) return false;
    const Rect b = carried(before, toRoot), a = carried(after, toRoot);
    constexpr double pixel = 0.5;
    // Example with a scale of 1, reach and inward 8, outward 0, going from {0, 0, 100, 40} to {0,
    // 0, 140, 40}: inX and inY are 8.5, outX and outY 0.5. Only the right side moved, so the three
    // strips run from x 91.5 to 140.5 at the top (y -0.5 to 8.5), from 99.5 to 140.5 in the middle
    // (8.5 to 31.5) and from 91.5 to 140.5 at the bottom (31.5 to 40.5).
    const double inX = inward * toRoot.a + pixel, outX = outward * toRoot.a + pixel, inY = inward * toRoot.d + pixel, outY = outward * toRoot.d + pixel;
    const double x0 = std::min(b.minX(), a.minX()) - outX, x1 = std::max(b.maxX(), a.maxX()) + outX;
    const double y0 = std::min(b.minY(), a.minY()) - outY, y1 = std::max(b.maxY(), a.maxY()) + outY;
    const auto strip = [&into](double left, double top, double right, double bottom) { into.add({left, top, right - left, bottom - top}); };
    // Beyond reach of the corners of both outlines a side is straight in each: there only the
    // pixels between its two places change, and those its line covers.
    const double lineX = (inward - reach) * toRoot.a + pixel, lineY = (inward - reach) * toRoot.d + pixel;
    // The range in which both outlines run straight: it begins below the lower of the two tops and
    // ends above the higher of the two bottoms, each moved in past the corner bends. Left and
    // right do the same across.
    const double top = std::max(b.minY(), a.minY()) + inY, bottom = std::min(b.maxY(), a.maxY()) - inY;
    const double left = std::max(b.minX(), a.minX()) + inX, right = std::min(b.maxX(), a.maxX()) - inX;
    // Two rectangles may each be large enough and still share no straight stretch, for example
    // when one lies mostly beside the other. The side then gets one strip over the full height or
    // width in place of three.
    const bool straightDown = top < bottom, straightAcross = left < right;
    // Each side is judged by its own position, so a rectangle that only grows to the right adds
    // nothing for its left side. A rectangle that is moved changes two opposite sides and gets
    // strips for both.
    if (b.minX() != a.minX()) {
        if (!straightDown) strip(x0, y0, left, y1);
        else strip(x0, y0, left, top), strip(x0, top, std::max(b.minX(), a.minX()) + lineX, bottom), strip(x0, bottom, left, y1);
    }
    if (b.maxX() != a.maxX()) {
        if (!straightDown) strip(right, y0, x1, y1);
        else strip(right, y0, x1, top), strip(std::min(b.maxX(), a.maxX()) - lineX, top, x1, bottom), strip(right, bottom, x1, y1);
    }
    if (b.minY() != a.minY()) {
        if (!straightAcross) strip(x0, y0, x1, top);
        else strip(x0, y0, left, top), strip(left, y0, right, std::max(b.minY(), a.minY()) + lineY), strip(right, y0, x1, top);
    }
    if (b.maxY() != a.maxY()) {
        if (!straightAcross) strip(x0, bottom, x1, y1);
        else strip(x0, bottom, left, y1), strip(left, std::min(b.maxY(), a.maxY()) - lineY, right, y1), strip(right, bottom, x1, y1);
    }
    // True with nothing added is a valid answer: where no side moved, the outline itself changes
    // no pixel.
    return true;
}

// A look (StraightSides::look) with the numbers that set how one more element draws.
std::uint64_t lookMixed(std::uint64_t look, std::initializer_list<double> values) {
    // The look so far seeds the digest, so the result depends on everything mixed in before as
    // well as on the new numbers. Callers use 0 for a look that is not known and skip this call
    // then, which keeps the 0 as it is.
    detail::Digest digest(look);
    for (const double v : values) digest.add(v);
    return digest.value();
}

// ---- elements --------------------------------------------------------------------

class StackElement : public Element {
public:
    // A row on a baseline stands its children on one line: the first baseline of each (the
    // bottom edge of one without text) at the same height, the line at the top of a taller
    // frame.
    StackElement(std::string path, Axis axis, double alignment, bool baseline, double spacing)
        : Element(axis == Axis::horizontal ? "hstack" : "vstack", std::move(path)), axis_(axis), alignment_(alignment),
          baseline_(baseline && axis == Axis::horizontal), spacing_(spacing) {}
    // Draws nothing of its own: what it draws is its children's.
    bool drawsAlike(const Element&) const override { return true; }

    // Along the axis the sizes and the gaps add up: children of 10, 20 and 30 with a spacing of 8
    // make 76. Across it the largest child counts, except on a baseline. There a child 20 high
    // with its line at 15 and one 30 high with its line at 10 need 15 above and 20 below the line,
    // so 35, more than either is high.
    Size sizeThatFits(ProposedSize p) override {
        auto sizes = distribute(p);
        double main = 0, cross = 0;
        for (const auto& s : sizes) main += along(axis_, s), cross = std::max(cross, across(axis_, s));
        // Gaps lie only between children. The check also keeps size() - 1 from wrapping round to a
        // huge unsigned number in an empty stack.
        if (!sizes.empty()) main += spacing_ * static_cast<double>(sizes.size() - 1);
        if (baseline_) {
            const auto lines = baselines(sizes);
            double above = 0, below = 0;
            for (size_t i = 0; i < sizes.size(); ++i) above = std::max(above, lines[i]), below = std::max(below, sizes[i].height - lines[i]);
            cross = above + below;
        }
        return sizeOf(axis_, main, cross);
    }
    // The first child's with text inside, where the stack puts it.
    std::optional<double> firstBaseline(Size size) override {
        // The children are measured and arranged exactly as place would do it for this size, so
        // the line reported to a surrounding row is the one the text will stand on.
        const auto sizes = distribute(ProposedSize::of(size));
        const auto frames = arrange(size, sizes);
        for (size_t i = 0; i < children.size(); ++i)
            if (auto line = children[i]->firstBaseline(sizes[i])) return frames[i].y + *line;
        return std::nullopt;
    }

protected:
    // The children are distributed anew for the frame the stack was given, which may differ from
    // the size it asked for. The frames from arrange start at the stack's corner, so they are
    // moved by the frame's origin here.
    void place() override {
        const auto frames = arrange(frame.size(), distribute(ProposedSize::of(frame.size())));
        for (size_t i = 0; i < children.size(); ++i) children[i]->placeAt(frames[i].offsetBy(frame.x, frame.y), toRoot);
    }

private:
    // Each child's frame, from the stack's top-left corner, at the sizes distribute gave.
    std::vector<Rect> arrange(Size size, const std::vector<Size>& sizes) {
        // Across the axis, a child's offset is the free room times the alignment: a child 20 high
        // in a row 40 high sits at 10 when centred. A child larger than the stack gets a negative
        // offset and sticks out, on both sides when centred. On a baseline each child is lowered
        // by what its line lacks to the lowest one.
        std::vector<double> crossOffsets(children.size());
        if (baseline_) {
            const auto lines = baselines(sizes);
            // max_element on an empty range returns the end, which must not be read, hence the
            // check.
            const double above = lines.empty() ? 0 : *std::max_element(lines.begin(), lines.end());
            for (size_t i = 0; i < children.size(); ++i) crossOffsets[i] = above - lines[i];
        } else {
            for (size_t i = 0; i < children.size(); ++i) crossOffsets[i] = (across(axis_, size) - across(axis_, sizes[i])) * alignment_;
        }
        std::vector<Rect> frames(children.size());
        double position = 0;
        for (size_t i = 0; i < children.size(); ++i) {
            frames[i] = axis_ == Axis::horizontal ? Rect{position, crossOffsets[i], sizes[i].width, sizes[i].height}
                                                  : Rect{crossOffsets[i], position, sizes[i].width, sizes[i].height};
            position += along(axis_, sizes[i]) + spacing_;
        }
        return frames;
    }
    // Where each child's line is, from its top: its first baseline, else its bottom.
    std::vector<double> baselines(const std::vector<Size>& sizes) {
        // Children without a line stand on their bottom edge, so a symbol or a shape in the row
        // rests on the line of the text. sizeThatFits and arrange both use these numbers, which
        // keeps the measured height and the placing in step.
        std::vector<double> lines(children.size());
        for (size_t i = 0; i < children.size(); ++i) lines[i] = children[i]->firstBaseline(sizes[i]).value_or(sizes[i].height);
        return lines;
    }

    // The children's sizes for a proposal: along the axis, the least flexible child is
    // offered its share first, and what it leaves goes to the others (higher layout
    // priority before lower).
    std::vector<Size> distribute(ProposedSize p) {
        std::vector<Size> sizes(children.size());
        auto main = along(axis_, p);
        auto cross = across(axis_, p);
        // Without a finite length there is nothing to share out. Each child is asked on its own
        // with the same open or infinite length, and the order and the priorities play no part.
        if (!main || !std::isfinite(*main)) {
            for (size_t i = 0; i < children.size(); ++i) sizes[i] = children[i]->fit(proposal(axis_, main, cross));
            return sizes;
        }
        // The gaps are taken off before anything is shared. A stack narrower than its gaps starts
        // below 0 here; the shares are held at 0 or more further down.
        double remaining = *main - spacing_ * static_cast<double>(children.empty() ? 0 : children.size() - 1);
        std::vector<size_t> order(children.size());
        std::iota(order.begin(), order.end(), 0);
        std::vector<double> minimum(children.size()), flexibility(children.size());
        // Each child is asked for its least and its greatest length by offering it 0 and then
        // infinity. The difference is how much it can give way: a child of fixed size has 0, and a
        // shape, which takes what it is offered, has infinity.
        for (size_t i = 0; i < children.size(); ++i) {
            minimum[i] = along(axis_, children[i]->fit(proposal(axis_, 0.0, cross)));
            double maximum = along(axis_, children[i]->fit(proposal(axis_, infinity, cross)));
            flexibility[i] = maximum - minimum[i];
        }
        // Least flexible first, because what such a child does not use of its share then goes to
        // those that can grow. In a row of 200 without gaps, a child fixed at 50 is offered 100
        // and takes 50, and a fill after it is offered 150. In the other order the fill would take
        // 100 and 50 would stay empty. The sort is stable, so equals keep the order they were
        // given in.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            double pa = children[a]->layoutPriority(), pb = children[b]->layoutPriority();
            if (pa != pb) return pa > pb;
            return flexibility[a] < flexibility[b];
        });
        size_t index = 0;
        // Each turn serves one group of equal priority, from index up to end. The sort has put
        // equal priorities side by side, so one run of the order is the whole group.
        while (index < order.size()) {
            double priority = children[order[index]]->layoutPriority();
            size_t end = index;
            while (end < order.size() && children[order[end]]->layoutPriority() == priority) ++end;
            // Spacers take what the others of their priority leave, less only their least length.
            std::stable_partition(order.begin() + static_cast<std::ptrdiff_t>(index), order.begin() + static_cast<std::ptrdiff_t>(end),
                                  [&](size_t i) { return !children[i]->isSpacer(); });
            // What the spacers of this group need at least is kept out of the shares of the
            // others, so that a long text cannot squeeze a spacer below its least length as long
            // as there is room.
            double spacersLeast = 0;
            size_t others = 0;
            for (size_t k = index; k < end; ++k) {
                if (children[order[k]]->isSpacer()) spacersLeast += minimum[order[k]];
                else ++others;
            }
            // Groups still to come keep their least lengths. In a row of 100 without gaps, a
            // greedy child of higher priority is offered 70 when a child of lower priority needs
            // at least 30.
            double reserved = 0;
            for (size_t k = end; k < order.size(); ++k) reserved += minimum[order[k]];
            double available = remaining - reserved;
            for (size_t k = index; k < end; ++k) {
                size_t i = order[k];
                // The spacers stand last in the group, so every other child has been served when
                // the first one is reached and end - k counts only spacers. Example: 100 to share,
                // a spacer of at least 8 and a text 30 wide. The text is offered 92 and takes 30,
                // and the spacer is offered the remaining 70.
                const bool spacer = children[i]->isSpacer();
                double share = spacer ? std::max(0.0, available / static_cast<double>(end - k))
                                      : std::max(0.0, (available - spacersLeast) / static_cast<double>(others--));
                sizes[i] = children[i]->fit(proposal(axis_, share, cross));
                // What the child took is subtracted, not what it was offered. A child that insists
                // on more than its share can push this below 0, and those after it are then
                // offered 0.
                available -= along(axis_, sizes[i]);
                remaining -= along(axis_, sizes[i]);
            }
            index = end;
        }
        // The sizes are stored under the child's own index, so callers can use them in the
        // children's order whatever order they were served in.
        return sizes;
    }

    Axis axis_;
    double alignment_;  // 0 leading or top, 0.5 centre, 1 trailing or bottom
    // Can be true only for a row: the constructor drops the request for a column.
    bool baseline_;
    double spacing_;
};

// Connects a Layout written by a user of the layer to the element tree. The layout sees its
// children only through Subviews, by index in their order, and a new Subviews is made for each
// measuring and each placing.
class CustomLayoutElement : public Element {
public:
    CustomLayoutElement(std::string kind, std::string path, std::shared_ptr<const Layout> layout)
        : Element(std::move(kind), std::move(path)), layout_(std::move(layout)) {}
    // Draws nothing of its own: what it draws is its children's.
    bool drawsAlike(const Element&) const override { return true; }
    Size sizeThatFits(ProposedSize p) override {
        // Made for measuring, so a place call from the layout's sizeThatFits does nothing and no
        // child moves while sizes are only being asked for.
        Subviews subviews(*this, false);
        return layout_->sizeThatFits(p, subviews);
    }
    // None: where the children go is the layout's own business.
    std::optional<double> firstBaseline(Size) override { return std::nullopt; }

protected:
    // The layout gets the element's frame itself, not one that starts at 0, so the origins it
    // hands to place must include the frame's own origin. A child it did not place is put at the
    // frame's corner with no size; otherwise it would keep whatever frame it had.
    void place() override {
        Subviews subviews(*this, true);
        layout_->placeSubviews(frame, ProposedSize::of(frame.size()), subviews);
        for (std::size_t i = 0; i < children.size(); ++i)
            if (!subviews.placed[i]) children[i]->placeAt({frame.x, frame.y, 0, 0}, toRoot);
    }

private:
    class Subviews : public LayoutSubviews {
    public:
        Subviews(CustomLayoutElement& owner, bool placing) : owner_(owner), placing_(placing), placed(owner.children.size()) {}
        std::size_t count() const override { return owner_.children.size(); }
        // at throws for an index out of range, so a wrong index in a layout ends in an exception
        // and not in a stray read.
        Size sizeThatFits(std::size_t child, ProposedSize proposal) override { return owner_.children.at(child)->fit(proposal); }
        void place(std::size_t child, Point origin, ProposedSize proposal) override {
            if (!placing_) return;
            // The child gets the size it answers to the proposal, not the proposal itself. If a
            // layout places the same child twice, the later call decides its frame.
            const Size size = owner_.children.at(child)->fit(proposal);
            owner_.children[child]->placeAt({origin.x, origin.y, size.width, size.height}, owner_.toRoot);
            placed[child] = true;
        }

    private:
        CustomLayoutElement& owner_;
        bool placing_;

    public:
        // Public because the owner's place reads it once the layout is done, to find the children
        // that were left out.
        std::vector<bool> placed;
    };

    std::shared_ptr<const Layout> layout_;
};

// Children lie on top of each other in their order, the last one uppermost. Both draw and place
// use this: what an opaque child hides need not be drawn, and a change beneath it need not be
// redrawn.
class ZStackElement : public Element {
public:
    ZStackElement(std::string path, Alignment alignment) : Element("zstack", std::move(path)), alignment_(alignment) {}
    std::optional<Rect> opaqueCover(int& budget) const override { return coverAmongChildren(budget); }
    // Draws nothing of its own: what it draws is its children's.
    bool drawsAlike(const Element&) const override { return true; }
    // Every child is offered the whole proposal, and width and height are the largest found, each
    // on its own. Children of 100 by 20 and 30 by 60 make a stack of 100 by 60, which is the size
    // of neither.
    Size sizeThatFits(ProposedSize p) override {
        Size result;
        for (auto& child : children) {
            Size s = child->fit(p);
            result.width = std::max(result.width, s.width);
            result.height = std::max(result.height, s.height);
        }
        return result;
    }
    // The first child's with text inside, where the stack puts it.
    std::optional<double> firstBaseline(Size size) override {
        for (auto& child : children) {
            const Size s = child->fit(ProposedSize::of(size));
            if (auto line = child->firstBaseline(s)) return alignment_.place(s, Rect{{}, size}).y + *line;
        }
        return std::nullopt;
    }

    // What the last child with an opaque interior covers, those before it do not draw: a
    // panel's surface hides most of the shadow and caster beneath it.
    void draw(QPainter& painter) const override {
        // The search runs from the top child down and stops at the first with an opaque interior.
        // The condition i-- > 1 leaves out child 0, which has nothing beneath it, and holds for an
        // empty stack too. With no cover found, all children are drawn in the usual way.
        std::size_t covering = 0;
        std::optional<Rect> cover;
        for (std::size_t i = children.size(); i-- > 1 && !cover;)
            if ((cover = children[i]->opaqueInterior())) covering = i;
        if (!cover) return drawChildren(painter);
        for (std::size_t i = 0; i < children.size(); ++i) {
            // Children below the covering one are drawn only outside the cover. The covering child
            // itself and those above it are drawn whole, since they may be partly clear or reach
            // past the cover.
            if (!mayShow(painter, *children[i])) continue;
            if (i < covering) drawOutside(painter, *children[i], *cover);
            else children[i]->draw(painter);
        }
    }

protected:
    void place() override {
        // What changes under the cover draw picks, where that is opaque both before and after,
        // is never seen: its damage there is left out.
        const auto interiorBefore = [](const Element& e) { return e.predecessor ? e.predecessor->opaqueInterior() : e.opaqueInterior(); };
        // The cover as it was before this layout, taken from the predecessor of a newly made
        // element, or from the element itself when it is placed again. It must be read before the
        // loop below places the children, which changes what opaqueInterior answers.
        std::size_t covering = 0;
        std::optional<Rect> coverBefore;
        for (std::size_t i = children.size(); i-- > 1 && !coverBefore;)
            if ((coverBefore = interiorBefore(*children[i]))) covering = i;
        std::optional<CoveredDamageScope> below;
        if (coverBefore) below.emplace();
        // The scope holds back damage only while the children beneath the covering one are placed.
        // It is stopped right before that child, because its own changes and those above it can be
        // seen.
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (below && i == covering) below->stop();
            auto& child = children[i];
            Size s = child->fit(ProposedSize::of(frame.size()));
            child->placeAt({alignment_.place(s, frame), s}, toRoot);
        }
        if (!below) return;
        // Looked for again after the children are placed, because the interior depends on the new
        // frame and transform.
        std::optional<Rect> coverAfter;
        std::size_t coveringAfter = 0;
        for (std::size_t i = children.size(); i-- > 1 && !coverAfter;)
            if ((coverAfter = children[i]->opaqueInterior())) coveringAfter = i;
        // Its partly covered pixels are drawn again with what lies around.
        const Rect both = coverAfter && coveringAfter == covering ? intersection(*coverBefore, *coverAfter) : Rect{};
        // Damage may be left out only where the same child covered before and still covers, so the
        // two interiors are intersected. If another child covers now, or the two do not meet, none
        // is passed and all that was held back counts.
        below->release(both.isEmpty() ? std::nullopt : std::optional(both));
    }

private:
    Alignment alignment_;
};

// In a row or column it grows along the stack's axis and takes no room across it, so it never
// makes the stack thicker. Resolved outside such a stack it has no axis and grows both ways.
class SpacerElement : public Element {
public:
    SpacerElement(std::string path, double minLength, std::optional<Axis> axis)
        : Element("spacer", std::move(path)), minLength_(minLength), axis_(axis) {}
    // Draws nothing of its own: what it draws is its children's.
    bool drawsAlike(const Element&) const override { return true; }
    // Offered nothing it takes its least length, offered more it takes all of it, and offered less
    // it still asks for the least. With a least length of 8, an offer of 3 gives 8 and an offer of
    // 50 gives 50.
    Size sizeThatFits(ProposedSize p) override {
        auto grow = [&](std::optional<double> offered) { return offered ? std::max(minLength_, *offered) : minLength_; };
        if (!axis_) return {grow(p.width), grow(p.height)};
        return sizeOf(*axis_, grow(along(*axis_, p)), 0);
    }
    // The stack's distribute asks this to serve spacers after the other children of their
    // priority. Wrappers that pass on their content's answer, such as a background or an input
    // modifier, are then treated as spacers too.
    bool isSpacer() const override { return true; }
    double layoutPriority() const override { return 0; }

private:
    double minLength_;
    std::optional<Axis> axis_;
};

// Takes the insets off what it is offered, measures its child with the rest and adds the insets
// back. With 10 on either side and an offer of 100, the child is offered 80; if it takes 60, the
// padding asks for 80.
class PaddingElement : public Element {
public:
    PaddingElement(std::string path, EdgeInsets insets) : Element("padding", std::move(path)), insets_(insets) {}
    std::optional<Rect> opaqueCover(int& budget) const override { return coverAmongChildren(budget); }
    // Draws nothing of its own: what it draws is its children's.
    bool drawsAlike(const Element&) const override { return true; }
    Size sizeThatFits(ProposedSize p) override {
        // An axis offered nothing stays so, which lets the child take its own size there. An offer
        // smaller than the insets becomes 0 and not a negative length; the padding then asks for
        // more than it was offered.
        auto shrink = [](std::optional<double> v, double by) -> std::optional<double> {
            if (!v) return v;
            return std::max(0.0, *v - by);
        };
        Size s = children[0]->fit({shrink(p.width, insets_.horizontal()), shrink(p.height, insets_.vertical())});
        return {s.width + insets_.horizontal(), s.height + insets_.vertical()};
    }
    std::optional<double> firstBaseline(Size size) override {
        const auto line = children[0]->firstBaseline(inside(size));
        return line ? std::optional(insets_.top + *line) : std::nullopt;
    }
    // The room around draws nothing.
    std::optional<StraightSides> straightSides(double devicePixelsPerPoint) const override {
        return children[0]->straightSides(devicePixelsPerPoint);
    }

protected:
    void place() override {
        children[0]->placeAt({{frame.x + insets_.leading, frame.y + insets_.top}, inside(frame.size())}, toRoot);
    }

private:
    // The frame may be smaller than the insets, and the child then gets no size instead of a
    // negative one. place and firstBaseline both go through here, so the line is reported for the
    // size the child is given.
    Size inside(Size size) const {
        return {std::max(0.0, size.width - insets_.horizontal()), std::max(0.0, size.height - insets_.vertical())};
    }
    EdgeInsets insets_;
};

class FixedFrameElement : public Element {
public:
    FixedFrameElement(std::string path, std::optional<double> width, std::optional<double> height, Alignment alignment)
        : Element("frame", std::move(path)), width_(width), height_(height), alignment_(alignment) {}
    std::optional<Rect> opaqueCover(int& budget) const override { return coverAmongChildren(budget); }
    // Draws nothing of its own: what it draws is its children's.
    bool drawsAlike(const Element&) const override { return true; }
    // The frame draws nothing of its own.
    std::optional<StraightSides> straightSides(double devicePixelsPerPoint) const override {
        return children.size() == 1 ? children[0]->straightSides(devicePixelsPerPoint) : std::nullopt;
    }
    Size sizeThatFits(ProposedSize p) override {
        // A fixed axis replaces what was offered, and the other is passed on to the child. The
        // size reported on a fixed axis is the fixed one even if the child is larger; the child
        // then sticks out, as nothing here clips it.
        ProposedSize inner{width_ ? width_ : p.width, height_ ? height_ : p.height};
        Size child = children.empty() ? Size{} : children[0]->fit(inner);
        return {width_ ? *width_ : child.width, height_ ? *height_ : child.height};
    }
    std::optional<double> firstBaseline(Size size) override {
        if (children.empty()) return std::nullopt;
        const Rect at = childFrame(Rect{{}, size});
        const auto line = children[0]->firstBaseline(at.size());
        return line ? std::optional(at.y + *line) : std::nullopt;
    }

protected:
    void place() override {
        if (children.empty()) return;
        children[0]->placeAt(childFrame(frame), toRoot);
    }

private:
    // Used for placing and for the baseline, so that both see the child at the same spot. On an
    // axis without a fixed length the child is offered the length of the frame itself.
    Rect childFrame(const Rect& within) {
        ProposedSize inner{width_ ? width_ : std::optional<double>(within.width), height_ ? height_ : std::optional<double>(within.height)};
        Size child = children[0]->fit(inner);
        return {alignment_.place(child, within), child};
    }
    std::optional<double> width_, height_;
    Alignment alignment_;
};

// A frame with least, ideal and greatest lengths. inner decides what the child is offered and axis
// what the frame itself takes. These are two separate steps: the frame can be larger than its
// child, which is then aligned inside, or smaller.
class FlexibleFrameElement : public Element {
public:
    FlexibleFrameElement(std::string path, FrameSpec spec) : Element("frame", std::move(path)), spec_(spec) {}
    std::optional<Rect> opaqueCover(int& budget) const override { return coverAmongChildren(budget); }
    // Draws nothing of its own: what it draws is its children's.
    bool drawsAlike(const Element&) const override { return true; }
    Size sizeThatFits(ProposedSize p) override {
        Size child = children[0]->fit(inner(p));
        return {axis(p.width, spec_.minWidthValue, spec_.idealWidthValue, spec_.maxWidthValue, child.width),
                axis(p.height, spec_.minHeightValue, spec_.idealHeightValue, spec_.maxHeightValue, child.height)};
    }
    std::optional<double> firstBaseline(Size size) override {
        const Size child = children[0]->fit(inner(ProposedSize::of(size)));
        const auto line = children[0]->firstBaseline(child);
        return line ? std::optional(spec_.alignmentValue.place(child, Rect{{}, size}).y + *line) : std::nullopt;
    }

protected:
    void place() override {
        Size child = children[0]->fit(inner(ProposedSize::of(frame.size())));
        children[0]->placeAt({spec_.alignmentValue.place(child, frame), child}, toRoot);
    }

private:
    // Offered nothing, the child gets the ideal length, which may itself be missing. The upper
    // bound is applied before the lower one, so the lower one wins if the two contradict each
    // other.
    static std::optional<double> clampProposal(std::optional<double> p, std::optional<double> min, std::optional<double> ideal,
                                               std::optional<double> max) {
        if (!p) return ideal;
        double v = *p;
        if (max) v = std::min(v, *max);
        if (min) v = std::max(v, *min);
        return v;
    }
    ProposedSize inner(ProposedSize p) const {
        return {clampProposal(p.width, spec_.minWidthValue, spec_.idealWidthValue, spec_.maxWidthValue),
                clampProposal(p.height, spec_.minHeightValue, spec_.idealHeightValue, spec_.maxHeightValue)};
    }
    static double axis(std::optional<double> p, std::optional<double> min, std::optional<double> ideal,
                       std::optional<double> max, double child) {
        // With an ideal length alone the frame follows its child as soon as anything is offered;
        // the ideal counts only when nothing is.
        if (!min && !max) return (!p && ideal) ? *ideal : child;
        // Examples: a greatest length of infinity, an offer of 300 and a child of 80 give 300, so
        // the frame fills its room. A least length of 50, an offer of 30 and a child of 20 give
        // 50. A least length of 50, an offer of 80 and a child of 100 give 80, so the child sticks
        // out. With both bounds, the upper one is applied last.
        double offered = p ? *p : (ideal ? *ideal : child);
        double result = child;
        if (min) result = std::max(*min, std::min(result, offered));
        if (max) result = std::min(*max, std::max(result, offered));
        return result;
    }
    FrameSpec spec_;
};

// Withholds the offer on the chosen axes, so the child takes its own length there. A text fixed
// across, for example, is measured without a width to wrap at.
class FixedSizeElement : public Element {
public:
    FixedSizeElement(std::string path, bool horizontal, bool vertical)
        : Element("fixedsize", std::move(path)), horizontal_(horizontal), vertical_(vertical) {}
    std::optional<Rect> opaqueCover(int& budget) const override { return coverAmongChildren(budget); }
    // Draws nothing of its own: what it draws is its children's.
    bool drawsAlike(const Element&) const override { return true; }
    Size sizeThatFits(ProposedSize p) override { return children[0]->fit(inner(p)); }
    // The child is measured with the same reduced offer as in place; measured at the plain size, a
    // text could break differently and its line would be reported elsewhere.
    std::optional<double> firstBaseline(Size size) override {
        return children[0]->firstBaseline(children[0]->fit(inner(ProposedSize::of(size))));
    }

protected:
    // The child may be larger than the frame. It is put at the frame's origin and then reaches
    // past the right and lower sides.
    void place() override { children[0]->placeAt({frame.origin(), children[0]->fit(inner(ProposedSize::of(frame.size())))}, toRoot); }

private:
    ProposedSize inner(ProposedSize p) const {
        return {horizontal_ ? std::nullopt : p.width, vertical_ ? std::nullopt : p.height};
    }
    bool horizontal_, vertical_;
};

// Carries a number for the stack around it. A stack asks only its direct children, so the modifier
// has to be the outermost one, apart from a background or an overlay, which pass on the priority
// of their content.
class PriorityElement : public Element {
public:
    PriorityElement(std::string path, double priority) : Element("priority", std::move(path)), priority_(priority) {}
    std::optional<Rect> opaqueCover(int& budget) const override { return coverAmongChildren(budget); }
    // Draws nothing of its own: what it draws is its children's.
    bool drawsAlike(const Element&) const override { return true; }
    Size sizeThatFits(ProposedSize p) override { return children[0]->fit(p); }
    double layoutPriority() const override { return priority_; }

private:
    double priority_;
};

// Background and overlay: the first child sets the size; the second is offered it.
class LayeredElement : public Element {
public:
    LayeredElement(std::string path, bool behind, Alignment alignment)
        : Element(behind ? "background" : "overlay", std::move(path)), behind_(behind), alignment_(alignment) {}
    // The cast needs other to be of this same class, and the other overrides of drawsAlike that
    // read fields rely on the same. Nothing is checked at run time, so only elements of one class
    // may be compared.
    bool drawsAlike(const Element& other) const override { return static_cast<const LayeredElement&>(other).behind_ == behind_; }
    Size sizeThatFits(ProposedSize p) override { return children[0]->fit(p); }
    std::optional<double> firstBaseline(Size size) override { return children[0]->firstBaseline(size); }
    // Both children are known to exist here: LayeredNode returns the primary view alone when the
    // second one resolves to nothing.
    void draw(QPainter& painter) const override {
        if (behind_) children[1]->draw(painter);
        children[0]->draw(painter);
        if (!behind_) children[1]->draw(painter);
    }
    double layoutPriority() const override { return children[0]->layoutPriority(); }
    bool isSpacer() const override { return children[0]->isSpacer(); }
    // Either layer's: both are drawn over what lies below.
    std::optional<Rect> opaqueInterior() const override {
        // One rectangle has to be named, so where both layers are opaque the one with the larger
        // area is taken, the content on a tie.
        auto content = children[0]->opaqueInterior(), layer = children[1]->opaqueInterior();
        if (!content || !layer) return content ? content : layer;
        return content->width * content->height >= layer->width * layer->height ? content : layer;
    }

protected:
    // The content fills the frame, and the second layer is offered that size and aligned within
    // it. The layer has no say in the size, so one that insists on more reaches past the content.
    void place() override {
        children[0]->placeAt(frame, toRoot);
        Size s = children[1]->fit(ProposedSize::of(frame.size()));
        children[1]->placeAt({alignment_.place(s, frame), s}, toRoot);
    }

private:
    bool behind_;
    Alignment alignment_;
};

// Offset, scale and rotation: drawn moved, hit-tested moved, laid out in place.
class TransformElement : public Element {
public:
    enum class Kind { offset, scale, rotation };
    // a and b depend on the kind: the distances in x and y for an offset, the factor in a for a
    // scale, the angle in degrees in a for a rotation. b and the anchor are not used where they do
    // not apply.
    TransformElement(std::string path, Kind kind, double a, double b, Point anchor)
        : Element("transform", std::move(path)), kind_(kind), a_(a), b_(b), anchor_(anchor) {}
    // A scale a drawn value moves.
    TransformElement(std::string path, DrawnValue scale, Point anchor)
        : Element("transform", std::move(path)), kind_(Kind::scale), a_(1), b_(0), anchor_(anchor), drawn_(std::move(scale)) {}
    // How far it moves its children shows in where they are placed; a drawn value's does not, so
    // a transform that has one is never taken for another.
    bool drawsAlike(const Element& other) const override {
        const auto& o = static_cast<const TransformElement&>(other);
        return o.kind_ == kind_ && !drawn_ && !o.drawn_;
    }
    // The size is the child's untouched size, so neighbours in a stack do not move when a view is
    // scaled, turned or shifted.
    Size sizeThatFits(ProposedSize p) override { return children[0]->fit(p); }
    bool placesByDrawnValue() const override { return drawn_.has_value(); }

protected:
    // Scale and rotation keep the anchor in place: it is moved to the origin, the change is
    // applied, and it is moved back. Scaling {0, 0, 100, 40} by 2 around its centre (50, 20) takes
    // the corner (0, 0) to (-50, -20), then to (-100, -40), and back to (-50, -20). The anchor
    // counts in parts of the frame, so {0.5, 0.5} is the centre.
    AffineTransform childTransform() const override {
        if (kind_ == Kind::offset) return AffineTransform::translation(a_, b_);
        // A drawn value is read at each call, so the transform follows it without the view being
        // resolved again.
        const double a = drawn_ ? drawn_->value() : a_;
        double ax = frame.x + frame.width * anchor_.x, ay = frame.y + frame.height * anchor_.y;
        AffineTransform middle = kind_ == Kind::scale ? AffineTransform::scaling(a, a)
                                                      : AffineTransform::rotation(a * 3.14159265358979323846 / 180);
        return AffineTransform::translation(-ax, -ay).then(middle).then(AffineTransform::translation(ax, ay));
    }

private:
    Kind kind_;
    double a_, b_;
    Point anchor_;
    std::optional<DrawnValue> drawn_;
};

// Opacity, clipping, masks, shadow and blur: the children drawn into a layer first.
class LayerElement : public Element {
public:
    enum class Kind { opacity, clip, gradientMask, shadow, blur, hidden, group, destinationOut };
    // Only the kind is set here. The fields below are public and filled in by the modifier that
    // makes the element, before it is placed or drawn; each kind reads only those it needs.
    LayerElement(std::string path, Kind kind) : Element(kindName(kind), std::move(path)), kind_(kind) {}
    bool drawsAlike(const Element& other) const override {
        const auto& o = static_cast<const LayerElement&>(other);
        const bool shapes = shape.has_value() == o.shape.has_value() && (!shape || shape->drawsAs(*o.shape));
        // An opacity moved at draw time is never taken for another: what it drew last is not known here.
        return !drawnValue && !o.drawnValue && o.kind_ == kind_ && o.value == value && o.radius == radius && o.offset == offset &&
               o.color == color && shapes && o.start == start &&
               o.end == end && std::equal(stops.begin(), stops.end(), o.stops.begin(), o.stops.end(), [](const GradientStop& a, const GradientStop& b) {
                   return a.location == b.location && a.opacity == b.opacity;
               });
    }
    Size sizeThatFits(ProposedSize p) override { return children[0]->fit(p); }
    // How far the drawing may reach past the frame. A shadow counts three times its radius plus
    // the larger of the two offsets, on every side alike: a radius of 4 with an offset of (0, 2)
    // gives 14.
    double inkOverflow() const override {
        if (kind_ == Kind::shadow) return radius * 3 + std::max(std::abs(offset.x), std::abs(offset.y));
        if (kind_ == Kind::blur) return radius * 3;
        return 0;
    }
    std::optional<CastShadow> castShadow() const override {
        if (kind_ != Kind::shadow) return std::nullopt;
        return CastShadow{color, radius, offset};
    }
    // A mask's fade runs across its frame: moved or resized, it changes every pixel under it.
    bool cutsChildren() const override { return kind_ == Kind::clip || kind_ == Kind::gradientMask; }
    bool spreadsChanges() const override { return kind_ == Kind::shadow; }
    std::optional<Rect> shownWithin() const override {
        if (kind_ != Kind::clip || !shape) return std::nullopt;
        // A point more for the antialiased edge.
        return shape->path(frame).transformed(toRoot).boundingRect().insetBy(-1, -1);
    }
    ShadowGrid* drawnGrid() const override { return kind_ == Kind::shadow ? &grid_ : nullptr; }
    // At full opacity the children are drawn as they are; inside a clip's straight band too.
    std::optional<Rect> opaqueCover(int& budget) const override {
        // Below full opacity what lies under the element shows through, so its children can cover
        // nothing. The opacity is read now, so with a drawn value the answer holds only until that
        // value changes.
        if (kind_ == Kind::opacity && opacityNow() >= 1) return coverAmongChildren(budget);
        if (kind_ != Kind::clip || !shape || toRoot.b != 0 || toRoot.c != 0 || toRoot.a <= 0 || toRoot.d <= 0) return Element::opaqueCover(budget);
        // Only what is both inside the clip's straight band and covered by the children counts.
        // The band is carried to the host's coordinates by scale and shift alone, which is exact
        // because turned and mirrored transforms were sent away above.
        const auto band = shape->path(frame).uprightBand();
        const auto inside = band ? coverAmongChildren(budget) : std::nullopt;
        if (!inside) return std::nullopt;
        const Rect cut = intersection(*inside, {toRoot.a * band->x + toRoot.tx, toRoot.d * band->y + toRoot.ty, toRoot.a * band->width, toRoot.d * band->height});
        if (cut.isEmpty()) return std::nullopt;
        return cut;
    }
    bool changedBand(const Rect& before, const Rect& beforeInk, const DamageList& inside, DamageList& into) const override {
        // A clip shows its children unchanged inside both outlines and cuts them outside both.
        if (kind_ == Kind::clip) {
            // The outline of a clip has no line of its own, so outward is 0 and inward is just the
            // reach of the corners. Without a known reach the answer is false.
            const auto reach = shape ? shape->cornerReach() : std::nullopt;
            return reach && outlineBand(before, frame, toRoot, *reach, *reach, 0, into);
        }
        if (kind_ != Kind::shadow) return false;
        // The ends of a stretched caster that do not move are placed as they were only while the
        // plan holds.
        if (grid_.drawn && !grid_.known) return false;
        // The plan for the shadow is worked out for the new frame and compared with the one last
        // drawn. If the digests differ, the kept parts of the shadow would no longer match and the
        // short cut is refused.
        const std::optional<ShadowGridNow> now = grid_.drawn ? std::optional(shadowGridNow(*this, grid_, color, radius, offset)) : std::nullopt;
        if (now && now->digest != grid_.digest) return false;
        // The blur's grid lies from the ink's corner, but a stretched picture is drawn from
        // wherever the ink lies, and one not drawn on its own lies as the picture it is drawn
        // into does.
        if ((inkBounds.minX() != beforeInk.minX() || inkBounds.minY() != beforeInk.minY()) && now && !now->stretched) return false;
        // What changed inside, as far as the blur carries it.
        const double perPoint = grid_.known ? grid_.scale * grid_.density : 1;
        // The reach is taken at the resolution the shadow was drawn at and at one pixel per point,
        // and the larger one is used with a point added. Each changed part inside is grown by that
        // on every side, since a changed pixel of the caster alters the shadow all around it.
        const double spread = std::max(shadowReach(radius, offset, perPoint), shadowReach(radius, offset, 1)) + 1;
        for (const Rect& part : inside.rects()) into.add(part.insetBy(-spread, -spread));
        return true;
    }
    std::optional<StraightSides> straightSides(double devicePixelsPerPoint) const override {
        if (kind_ != Kind::shadow || children.size() != 1) return std::nullopt;
        auto sides = children[0]->straightSides(devicePixelsPerPoint);
        // A shadow blurs the corners of its caster, so the straight stretch of each side begins
        // later and the ink reaches further out, both by the spread. The look takes in the
        // shadow's own numbers, so that two shadows are taken for one another only if caster and
        // shadow agree; a look of 0 stays 0.
        if (sides) {
            const double spread = shadowReach(radius, offset, devicePixelsPerPoint);
            sides->reach += spread;
            sides->beyond += spread;
            if (sides->look) sides->look = lookMixed(sides->look, {color.red, color.green, color.blue, color.alpha, radius, offset.x, offset.y});
        }
        return sides;
    }
    void draw(QPainter& painter) const override {
        switch (kind_) {
        case Kind::hidden: return;
        case Kind::opacity: {
            // At 0 nothing is drawn and at 1 the children are drawn directly, without the cost of
            // a layer. In between they are drawn into a layer first and that is faded as a whole;
            // faded one by one, overlapping children would show through each other.
            const double opacity = opacityNow();
            if (opacity <= 0) return;
            if (opacity >= 1) return drawChildren(painter);
            drawInLayer(painter, *this, [opacity](QImage&, QPainter& onto) { onto.setOpacity(opacity); });
            return;
        }
        // Needs shape to be set, which View::clipShape does for each element of this kind.
        case Kind::clip:
            drawClipped(painter, *this, shape->path(frame));
            return;
        case Kind::gradientMask:
            drawInLayer(painter, *this, [this](QImage& layer, QPainter&) { fadeLayer(layer, *this, start, end, stops); });
            return;
        case Kind::blur:
            drawBlurred(painter, *this, radius);
            return;
        case Kind::shadow:
            drawShadowed(painter, *this, color, radius, offset);
            return;
        case Kind::group:
            drawGroup(painter, *this);
            return;
        // The layer's alpha is taken away from what the painter already holds. Put inside a
        // compositingGroup, it cuts only into that group's own picture and not into what was drawn
        // beneath the group.
        case Kind::destinationOut:
            drawInLayer(painter, *this, [](QImage&, QPainter& onto) { onto.setCompositionMode(QPainter::CompositionMode_DestinationOut); });
            return;
        }
    }
    // The kinds that break out of the switch, and a clip that is turned or has no shape, get the
    // answer after it: anywhere. A new kind needs a case of its own only if something narrower can
    // be said about it.
    ShiftBearing shiftBearing(double devicePixelsPerPoint) const override {
        using Bearing = ShiftBearing::Kind;
        switch (kind_) {
        case Kind::hidden: return {Bearing::unseen, std::nullopt, 0, false};
        case Kind::opacity: return {opacityNow() <= 0 ? Bearing::unseen : Bearing::through, std::nullopt, 0, false};
        // Pixel by pixel: what they make follows what they are given.
        case Kind::group:
        case Kind::destinationOut: return {Bearing::through, std::nullopt, 0, false};
        case Kind::clip:
            if (!shape || toRoot.b != 0 || toRoot.c != 0) break;
            return {Bearing::outlined, shape->path(frame).transformed(toRoot), 1 / devicePixelsPerPoint, false};
        // A blur spreads the bends of what casts it as far as it reaches.
        case Kind::shadow: return {Bearing::outlined, std::nullopt, shadowReach(radius, offset, devicePixelsPerPoint), true};
        case Kind::gradientMask:
        case Kind::blur: break;
        }
        return {Bearing::anywhere, std::nullopt, 0, true};
    }
    bool hidesContent() const { return kind_ == Kind::hidden; }
    Kind layerKind() const { return kind_; }
    // The one place that decides between the two sources of opacity: a drawn value wins over the
    // fixed one. Drawing, covering and shifting all ask here, so they agree with each other.
    double opacityNow() const { return drawnValue ? drawnValue->value() : value; }

    double value = 1;
    std::optional<DrawnValue> drawnValue;  // an opacity moved at draw time, in place of value
    double radius = 0;
    Point offset;
    Color color;
    std::optional<Shape> shape;
    Point start, end;
    std::vector<GradientStop> stops;

private:
    // Mutable because drawnGrid hands it out from a const element. It remembers how the shadow was
    // last drawn, and changedBand compares against it.
    mutable ShadowGrid grid_;
    // The names become the element's kind and are matched elsewhere by their text: the focus ring
    // looks for "clip" around a control, and presentedPopover does not look inside "hidden".
    // Renaming one here without those places changes what they find.
    static std::string kindName(Kind kind) {
        switch (kind) {
        case Kind::opacity: return "opacity";
        case Kind::clip: return "clip";
        case Kind::gradientMask: return "gradientMask";
        case Kind::shadow: return "shadow";
        case Kind::blur: return "blur";
        case Kind::hidden: return "hidden";
        case Kind::group: return "compositingGroup";
        case Kind::destinationOut: return "destinationOut";
        }
        return "layer";
    }
    Kind kind_;
};

// Text measured, placed and drawn from one set of values copied out of the environment. The layout
// is worked out anew for each measuring and each drawing, so each call has to pass the same font,
// limits, spacing and indent, or the text would break differently from how it was measured.
class TextElement : public Element {
public:
    TextElement(std::string path, std::string text, const EnvironmentValues& env, std::optional<InlineSymbol> leading = std::nullopt)
        : Element("text", std::move(path)), text_(std::move(text)), leading_(std::move(leading)), font_(env.get(StandardEnvironment::font)),
          color_(env.get(StandardEnvironment::foregroundColor)), lineLimit_(env.get(StandardEnvironment::lineLimit)),
          alignment_(env.get(StandardEnvironment::multilineTextAlignment)),
          truncation_(env.get(StandardEnvironment::truncationMode)), underline_(env.get(StandardEnvironment::underline)),
          lineSpacing_(env.get(StandardEnvironment::lineSpacing)) {}
    Size sizeThatFits(ProposedSize p) override {
        auto layout = layoutText(text_, font_, p.width, lineLimit_, truncation_, lineSpacing_, indent());
        return {layout.width, layout.height};
    }
    // A row adds this to the child's top to line up its texts. It starts from the same top as the
    // drawing, so a single line centred in a taller frame reports its line lower by the same
    // amount.
    std::optional<double> firstBaseline(Size size) override {
        const auto layout = laidOut(size.width);
        return topOf(layout, size.height) + layout.ascent;
    }
    void draw(QPainter& painter) const override { drawLaidOut(painter, laidOut()); }
    // Takes a finished layout, so that selectable text, which needs one for its selection, does
    // not lay its text out a second time.
    void drawLaidOut(QPainter& painter, const TextLayout& layout) const {
        withElementTransform(painter, *this, [&] { drawText(painter, layout, font_, frame, alignment_, color_, underline_, leading_); });
    }
    bool drawsContent() const override { return true; }
    std::string spokenText() const override { return text_; }
    AccessibilityRole naturalRole() const override { return AccessibilityRole::staticText; }
    const std::string& text() const { return text_; }

protected:
    TextLayout laidOut() const { return laidOut(frame.width); }
    // Half a point wider than the frame. The frame's width usually comes from measuring this very
    // text, and the slack keeps a line that just fitted from wrapping because of rounding.
    TextLayout laidOut(double width) const { return layoutText(text_, font_, width + 0.5, lineLimit_, truncation_, lineSpacing_, indent()); }
    // Where the first line's box starts, as drawText places it.
    double topOf(const TextLayout& layout) const { return frame.y + topOf(layout, frame.height); }
    static double topOf(const TextLayout& layout, double height) { return layout.lines.size() > 1 ? 0 : (height - layout.height) / 2; }
    // Each line is aligned on its own, by its own width. The selection and the hit test both use
    // this to find where a line begins.
    double lineX(const TextLine& line) const {
        if (alignment_ == TextAlignment::center) return frame.x + (frame.width - line.width) / 2;
        if (alignment_ == TextAlignment::trailing) return frame.x + frame.width - line.width;
        return frame.x;
    }
    double indent() const { return leading_ ? leadingSymbolIndent(font_) : 0; }

    std::string text_;
    std::optional<InlineSymbol> leading_;
    Font font_;
    Color color_;
    std::optional<int> lineLimit_;
    TextAlignment alignment_;
    TruncationMode truncation_;
    std::optional<Color> underline_;
    double lineSpacing_;
};

// Text whose characters the pointer can select, the selection drawn behind them. Offsets
// count UTF-16 units of the text, as Qt's strings do.
class SelectableTextElement : public TextElement {
public:
    SelectableTextElement(std::string path, std::string text, const EnvironmentValues& env, TextSelection selection)
        : TextElement(std::move(path), std::move(text), env), selection_(selection) {}
    void draw(QPainter& painter) const override {
        // The anchor is where the drag began and may lie after the active end, so the two are put
        // in order first. An empty selection draws the plain text.
        const int from = std::min(selection_.anchor, selection_.active), to = std::max(selection_.anchor, selection_.active);
        if (from >= to) {
            TextElement::draw(painter);
            return;
        }
        const auto layout = laidOut();
        const auto starts = lineStarts(layout);
        const double top = topOf(layout);
        withElementTransform(painter, *this, [&] {
            // The selection is cut to each line in turn. With lines of 11 characters starting at 0
            // and 12, a selection from 8 to 15 gives 8 to 11 on the first and 12 to 15 on the
            // second. Both ends are measured from the start of the line, so the box ends where the
            // characters do.
            for (std::size_t i = 0; i < layout.lines.size(); ++i) {
                const int begin = starts[i], end = begin + static_cast<int>(layout.lines[i].text.size());
                const int a = std::max(from, begin), b = std::min(to, end);
                if (a >= b) continue;
                const QString& line = layout.lines[i].text;
                const double x0 = lineX(layout.lines[i]) + textAdvance(line.left(a - begin), font_);
                const double x1 = lineX(layout.lines[i]) + textAdvance(line.left(b - begin), font_);
                painter.fillRect(QRectF(x0, top + static_cast<double>(i) * layout.lineHeight, x1 - x0, layout.lineHeight),
                                 toQt(selectionColor));
            }
        });
        // Drawn after the boxes, so that the characters stand on top of the selection.
        drawLaidOut(painter, layout);
    }
    // The offset of the character boundary nearest to a point in the host's coordinates.
    int offsetAt(Point location) const {
        // The frame is in the element's own coordinates, so the point is carried back through
        // toRoot first; the result then holds for moved and scaled text too.
        const Point local = toRoot.inverted().apply(location);
        const auto layout = laidOut();
        if (layout.lines.empty()) return 0;
        const auto starts = lineStarts(layout);
        // The height is held at 1 or more so that the division is defined. A point above the text
        // counts for the first line and one below it for the last. The clamping is done on the
        // floating number, since converting a negative one to an unsigned index would not be
        // defined.
        const double row = std::floor((local.y - topOf(layout)) / std::max(1.0, layout.lineHeight));
        const std::size_t i = static_cast<std::size_t>(std::clamp(row, 0.0, static_cast<double>(layout.lines.size() - 1)));
        const QString& line = layout.lines[i].text;
        const double x = local.x - lineX(layout.lines[i]);
        // Advances grow with the characters taken: halve to the first boundary at or past x,
        // then take it or the one before, whichever is nearer (the earlier on a tie).
        const auto advance = [&](int k) { return k == 0 ? 0.0 : textAdvance(line.left(k), font_); };
        // past may end at the length of the line when x lies beyond its last character, and both
        // advances below are still defined then.
        int past = 0, end = static_cast<int>(line.size());
        while (past < end) {
            const int middle = past + (end - past) / 2;
            if (advance(middle) < x) past = middle + 1;
            else end = middle;
        }
        // With advances of 0, 10 and 20 and x at 13, the search stops at 2, the first boundary at
        // or past x. Boundary 1 is 3 away and boundary 2 is 7 away, so 1 is taken.
        int best = past;
        if (past > 0 && std::abs(advance(past - 1) - x) <= std::abs(advance(past) - x)) best = past - 1;
        // Never between the halves of a surrogate pair.
        if (best > 0 && best < line.size() && line[best].isLowSurrogate()) --best;
        return starts[i] + best;
    }

    // The alpha lets what lies behind the text show through. The text field has a constant of its
    // own with the same numbers; change both to keep them alike.
    static constexpr Color selectionColor = Color::srgb(0.38, 0.56, 1.0, 0.38);

private:
    // Where each laid-out line starts in the text.
    std::vector<int> lineStarts(const TextLayout& layout) const {
        // Each line is looked for from the end of the one before, which steps over a blank or line
        // break dropped at the wrap: "hello world" broken after "hello" gives starts of 0 and 6. A
        // line whose text does not occur as it stands, as a shortened one may not, is taken to
        // start where the search began.
        const QString all = QString::fromStdString(text_);
        std::vector<int> starts;
        int position = 0;
        for (const auto& line : layout.lines) {
            const auto at = all.indexOf(line.text, position);
            starts.push_back(at < 0 ? position : static_cast<int>(at));
            position = starts.back() + static_cast<int>(line.text.size());
        }
        return starts;
    }
    TextSelection selection_;
};

class SymbolElement : public Element {
public:
    // codePoint_ is looked up from the member name_, not from the argument, which has been moved
    // away by then. That works because name_ is declared before codePoint_ and so is initialised
    // first.
    SymbolElement(std::string path, std::string name, const EnvironmentValues& env)
        : Element("symbol", std::move(path)), name_(std::move(name)), size_(env.get(StandardEnvironment::font).size),
          color_(env.get(StandardEnvironment::foregroundColor)), codePoint_(symbolCodePoint(name_)) {}
    // A symbol takes the square of its font size.
    Size sizeThatFits(ProposedSize) override { return {size_, size_}; }
    void draw(QPainter& painter) const override {
        // A name without a code point draws nothing, yet the element keeps its square, so the
        // layout around it stays the same.
        if (!codePoint_) return;
        withElementTransform(painter, *this, [&] {
            painter.setPen(toQt(color_));
            drawSymbol(painter, toQt(frame), *codePoint_, size_);
        });
    }
    bool drawsContent() const override { return true; }
    AccessibilityRole naturalRole() const override { return AccessibilityRole::image; }
    std::string spokenText() const override { return name_; }
    const std::string& name() const { return name_; }
    const Color& color() const { return color_; }

private:
    std::string name_;
    double size_;
    Color color_;
    std::optional<char32_t> codePoint_;
};

// A bitmap drawn smoothly scaled into whatever frame it is offered.
class BitmapElement : public Element {
public:
    BitmapElement(std::string path, std::shared_ptr<const QImage> image, Size natural)
        : Element("bitmap", std::move(path)), image_(std::move(image)), natural_(natural) {}
    // Offered nothing along an axis, the bitmap takes its own size in points there.
    Size sizeThatFits(ProposedSize p) override { return {p.width.value_or(natural_.width), p.height.value_or(natural_.height)}; }
    void draw(QPainter& painter) const override {
        // A null image keeps its place in the layout but draws nothing, and drawsContent says the
        // same.
        if (image_->isNull()) return;
        withElementTransform(painter, *this, [&] {
            painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
            painter.drawImage(toQt(frame), *image_);
        });
    }
    bool drawsContent() const override { return !image_->isNull(); }
    AccessibilityRole naturalRole() const override { return AccessibilityRole::image; }

private:
    std::shared_ptr<const QImage> image_;
    Size natural_;
};

// One outline drawn in one of three ways: filled, with a line centred on it, or with a line that
// stays inside it. Besides drawing, the class tells the redraw code where its sides are straight
// and where it is opaque, which holds only while it stands upright.
class ShapeElement : public Element {
public:
    // stroke centres its line on the outline, so half the line lies outside the frame.
    // strokeBorder first moves the outline in by half the width: a line of 4 then covers the 4
    // points just inside the frame.
    enum class Mode { fill, stroke, strokeBorder };
    ShapeElement(std::string path, Shape shape, Color color, Mode mode, double lineWidth, LineCap cap = LineCap::butt)
        : Element("shape", std::move(path)), shape_(std::move(shape)), color_(color), mode_(mode), lineWidth_(lineWidth),
          cap_(cap) {}
    bool drawsAlike(const Element& other) const override {
        const auto& o = static_cast<const ShapeElement&>(other);
        return o.color_ == color_ && o.mode_ == mode_ && o.lineWidth_ == lineWidth_ && o.cap_ == cap_ && shape_.drawsAs(o.shape_);
    }
    // A shape takes what it is offered (10 points along an axis offered nothing).
    Size sizeThatFits(ProposedSize p) override { return {p.width.value_or(10), p.height.value_or(10)}; }
    void draw(QPainter& painter) const override {
        if (color_.isClear()) return;
        withElementTransform(painter, *this, [&] {
            painter.setRenderHint(QPainter::Antialiasing, true);
            // A clear colour has already returned above, so each path from here on paints
            // something.
            if (mode_ == Mode::fill) {
                const Path outline = shape_.path(frame);
                drawShape(painter, toQt(outline), toQt(color_), nullptr, &outline);
                return;
            }
            // The same outline, inset or not, is formed again in changedBand and shiftBearing. The
            // three have to agree, or a redraw would miss part of the line.
            Shape outline = mode_ == Mode::strokeBorder ? shape_.inset(lineWidth_ / 2) : shape_;
            QPen pen(toQt(color_), lineWidth_);
            pen.setJoinStyle(Qt::MiterJoin);
            pen.setCapStyle(cap_ == LineCap::round ? Qt::RoundCap : cap_ == LineCap::square ? Qt::SquareCap : Qt::FlatCap);
            drawShape(painter, toQt(outline.path(frame)), toQt(color_), &pen);
        });
    }
    bool drawsContent() const override { return !color_.isClear(); }
    // A rectangle's fill or line, its corners rounded alike at both sizes, changes only across
    // the sides that moved and its corners.
    bool changedBand(const Rect& before, const Rect&, const DamageList&, DamageList& into) const override {
        const Shape outline = mode_ == Mode::strokeBorder ? shape_.inset(lineWidth_ / 2) : shape_;
        // A plain rectangle's is drawn again whole: it is no more than the two.
        const auto reach = outline.cornerReach();
        if (!reach || *reach <= 0) return false;
        // The full line width is allowed on both sides of the outline, although a centred line
        // covers only half of it on each, so the band is a little generous. A fill has no line and
        // passes 0.
        const double line = mode_ == Mode::fill ? 0 : lineWidth_;
        return outlineBand(before, frame, toRoot, *reach, *reach + line, line, into);
    }
    const Shape& shape() const { return shape_; }
    std::optional<StraightSides> straightSides(double devicePixelsPerPoint) const override {
        const auto reach = shape_.cornerReach();
        // Turned or mirrored, the sides are no longer where the box says.
        if (mode_ != Mode::fill || !reach || toRoot.b != 0 || toRoot.c != 0 || toRoot.a <= 0 || toRoot.d <= 0) return std::nullopt;
        // A device pixel more for the antialiased edge.
        const std::uint64_t form = shape_.digest();
        const std::uint64_t look = form ? lookMixed(form, {color_.red, color_.green, color_.blue, color_.alpha, toRoot.a, toRoot.d}) : 0;
        // The reach of the corners is scaled by the larger of the two factors, so it holds for
        // both directions. With a reach of 8, a scale of 1 and two device pixels per point, the
        // sides are straight from 8.5 points on.
        return StraightSides{inkBounds, *reach * std::max(toRoot.a, toRoot.d) + 1 / devicePixelsPerPoint, 1 / devicePixelsPerPoint, look};
    }
    std::optional<Rect> opaqueInterior() const override {
        // Only an opaque fill hides what is beneath it; a line covers too little to count. The
        // band is mapped by scale and shift alone, so a turned or mirrored shape has to be refused
        // first.
        if (mode_ != Mode::fill || color_.alpha < 1 || toRoot.b != 0 || toRoot.c != 0 || toRoot.a <= 0 || toRoot.d <= 0) return std::nullopt;
        const auto band = shape_.path(frame).uprightBand();
        if (!band) return std::nullopt;
        return Rect{toRoot.a * band->x + toRoot.tx, toRoot.d * band->y + toRoot.ty, toRoot.a * band->width, toRoot.d * band->height};
    }
    ShiftBearing shiftBearing(double devicePixelsPerPoint) const override {
        if (color_.isClear()) return {};
        if (toRoot.b != 0 || toRoot.c != 0) return {ShiftBearing::Kind::anywhere, std::nullopt, 0, true};
        const Shape outline = mode_ == Mode::strokeBorder ? shape_.inset(lineWidth_ / 2) : shape_;
        const double line = mode_ == Mode::fill ? 0 : lineWidth_ / 2 * std::max(std::abs(toRoot.a), std::abs(toRoot.d));
        return {ShiftBearing::Kind::outlined, outline.path(frame).transformed(toRoot), line + 1 / devicePixelsPerPoint, true,
                mode_ == Mode::fill && color_.alpha >= 1};
    }

private:
    Shape shape_;
    Color color_;
    Mode mode_;
    double lineWidth_;
    LineCap cap_;
};

// Carries the input and accessibility attachments of a control and draws its keyboard focus ring.
// Measuring passes straight through to the child. The ring is drawn by a separate call after the
// tree, so the usual drawing and covering questions concern only the child.
class ModifierElement : public Element {
public:
    ModifierElement(std::string path, std::unique_ptr<Attachments> own, const HostCore& host, const EnvironmentValues& environment)
        : Element("modifier", std::move(path)), own_(std::move(own)), host_(host) {
        // attachments is a plain pointer into own_, which this element keeps alive. own_ must not
        // be replaced afterwards without setting the pointer again.
        attachments = own_.get();
        // Only something that can take the focus reads the ring colour, so for everything else
        // focusRing_ stays empty and no ring and no extra ink is counted.
        if (attachments->focusable) focusRing_ = environment.get(StandardEnvironment::focusRing);
    }
    // Its focus ring is drawn over the whole tree, after everything below.
    std::optional<Rect> opaqueCover(int& budget) const override { return coverAmongChildren(budget); }
    // Of its own only the focus ring, drawn over the tree when it is shown.
    bool drawsAlike(const Element& other) const override { return static_cast<const ModifierElement&>(other).focusRing_ == focusRing_; }
    bool changedBand(const Rect&, const Rect&, const DamageList&, DamageList&) const override {
        // True with nothing added, since a change of frame alters no pixel of the element's own.
        // It is false exactly while the ring is shown, because the ring moves with the frame.
        return !(focusRing_ && host_.keyboardTraversal && host_.focused == path);
    }
    Size sizeThatFits(ProposedSize p) override { return children[0]->fit(p); }
    bool isSpacer() const override { return children[0]->isSpacer(); }
    // Drawn in the host's points, over the tree, so that no dimmed part around the control
    // and nothing drawn after it weakens the ring. A side that a clip around the element
    // would cut off runs inside the clip instead, so that a row as wide as its list still
    // shows its ring.
    void drawFocusRing(QPainter& painter) const override {
        // A ring needs a colour, the focus on this very path, and a focus being moved by the
        // keyboard, so a click does not bring one up.
        if (!focusRing_ || !host_.keyboardTraversal || host_.focused != path) return;
        const Rect control = rootRect(*this, frame), room = visibleArea();
        // Example: a control at {10, 10, 100, 30} with room all around gives an outer box of {6,
        // 6, 108, 38} and, moved in by half the ring's width, a centre line on {7, 7, 106, 36}.
        // The radius there is the control's 8 plus 4 minus 1, so 11.
        const Rect outer = control.insetBy(-ringOutset, -ringOutset);
        const double minX = std::max(outer.minX(), room.minX()), minY = std::max(outer.minY(), room.minY());
        const double maxX = std::min(outer.maxX(), room.maxX()), maxY = std::min(outer.maxY(), room.maxY());
        // Hardly any of the control shows, or none of it: the visible area may even end before it
        // begins. No ring could be drawn in what is left.
        if (maxX - minX <= ringWidth || maxY - minY <= ringWidth) return;
        const Rect band = Rect{minX, minY, maxX - minX, maxY - minY}.insetBy(ringWidth / 2, ringWidth / 2);
        const double radius = std::min({band.width / 2, band.height / 2,
                                        std::min({control.width / 2, control.height / 2, 8.0}) + ringOutset - ringWidth / 2});
        painter.save();
        // The painter's transform is replaced, not added to, so the ring keeps its width whatever
        // scale the element has. save and restore give the caller its own state back.
        painter.setTransform(DeviceTransformScope::current());
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.strokePath(toQt(Shape::roundedRectangle(radius).path(band)), QPen(toQt(*focusRing_), ringWidth));
        painter.restore();
    }
    // The ring counts as ink whenever the control could have one, not only while it shows, so that
    // the room set aside does not change with the focus.
    double inkOverflow() const override { return focusRing_ ? ringOutset : 0; }
    // The ring is drawn over the whole tree, apart from the element.
    ShiftBearing shiftBearing(double) const override { return {}; }

    // The ring fills the band from 2 to 4 points outside the element's frame, its corners
    // rounded as a control's are (half its height, at most 8 points) plus the outset.
    static constexpr double ringOutset = 4;
    static constexpr double ringWidth = 2;

private:
    // In the host's points, where the scroll views and clips around the element let it show.
    Rect visibleArea() const {
        // Starts from the whole host and is narrowed by each scroll view and clip on the way up.
        // The elements around are found by cutting the path at its separators: from
        // "w/3/content/m" it tries "w/3/content", then "w/3", then "w". Prefixes that name no
        // element are passed over.
        double minX = 0, minY = 0, maxX = host_.size.width, maxY = host_.size.height;
        for (auto cut = path.find_last_of("/#"); cut != std::string::npos && cut > 0; cut = path.find_last_of("/#", cut - 1)) {
            const Element* around = host_.find(path.substr(0, cut));
            if (!around || (around->kind != "scroll" && around->kind != "clip")) continue;
            const Rect r = rootRect(*around, around->frame);
            minX = std::max(minX, r.minX()), minY = std::max(minY, r.minY());
            maxX = std::min(maxX, r.maxX()), maxY = std::min(maxY, r.maxY());
        }
        // Containers that do not overlap leave an empty area and not one of negative size.
        return {minX, minY, std::max(0.0, maxX - minX), std::max(0.0, maxY - minY)};
    }
    static Rect rootRect(const Element& e, const Rect& r) {
        // Two opposite corners are mapped and then put in order, so a mirrored element still gives
        // a positive width and height.
        const Point a = e.toRoot.apply({r.minX(), r.minY()}), b = e.toRoot.apply({r.maxX(), r.maxY()});
        return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
    }
    std::unique_ptr<Attachments> own_;
    const HostCore& host_;
    std::optional<Color> focusRing_;  // none: no ring of the layer's
};

// Tells its action the size it was placed at, after the layout, whenever that changed.
class SizeReportElement : public Element {
public:
    SizeReportElement(std::string path, HostCore& host, std::function<void(Size)> action)
        : Element("sizeReport", std::move(path)), host_(host), action_(std::move(action)) {}
    std::optional<Rect> opaqueCover(int& budget) const override { return coverAmongChildren(budget); }
    // Draws nothing of its own: what it draws is its children's.
    bool drawsAlike(const Element&) const override { return true; }
    Size sizeThatFits(ProposedSize p) override { return children[0]->fit(p); }
    bool isSpacer() const override { return children[0]->isSpacer(); }

protected:
    void place() override {
        // The children are placed first, then the size is compared with the one on record. The
        // record lives in the host under the path, so it outlasts this element: one made anew at
        // the same size reports nothing, while a path seen for the first time does report.
        Element::place();
        const Size size = frame.size();
        auto [known, fresh] = host_.reportedSizes().try_emplace(path, size);
        if (!fresh && known->second == size) return;
        known->second = size;
        // The action is run after the update, because it may change state while the layout is
        // still under way. It captures copies of the action and the size, so it does not depend on
        // this element still being there.
        if (action_) host_.afterUpdate([action = action_, size] { action(size); });
    }

private:
    HostCore& host_;
    std::function<void(Size)> action_;
};

// Shows a window onto its content. The offset, a running scroll, the last request served and what
// was last reported are kept by the host under the element's path, since the element may be made
// anew at any update. place reads them, moves the content and writes them back.
class ScrollElement : public Element {
public:
    ScrollElement(std::string path, Axis axis, HostCore& host, ScrollViewOptions options)
        : Element("scroll", std::move(path)), axis_(axis), host_(host), options_(std::move(options)) {}
    // None: the content moves under the view.
    std::optional<double> firstBaseline(Size) override { return std::nullopt; }
    // Along its axis the view takes all it is offered, however long the content is; only when
    // offered nothing or infinity does it take the content's length. Across the axis it is as wide
    // as the content.
    Size sizeThatFits(ProposedSize p) override {
        Size content = children[0]->fit(contentProposal(across(axis_, p)));
        auto main = along(axis_, p);
        return sizeOf(axis_, main && std::isfinite(*main) ? *main : along(axis_, content), across(axis_, content));
    }
    void draw(QPainter& painter) const override {
        Path clip;
        clip.addRect(frame);
        drawClipped(painter, *this, clip);
    }
    // Its clip cuts only the pixels along its edges.
    ShiftBearing shiftBearing(double devicePixelsPerPoint) const override {
        if (toRoot.b != 0 || toRoot.c != 0) return {ShiftBearing::Kind::anywhere, std::nullopt, 0, true};
        Path clip;
        clip.addRect(frame);
        return {ShiftBearing::Kind::outlined, clip.transformed(toRoot), 1 / devicePixelsPerPoint, false};
    }
    // The host can change the offset while the frame stays the same, so a layout must not skip
    // this element on the grounds that its frame did not change.
    bool keepsPlacement() const override { return false; }  // the content moves by the host's offsets
    // How far the content reaches beyond the view along the axis.
    double overflow() const { return std::max(0.0, contentLength_ - along(axis_, frame.size())); }
    Axis axis() const { return axis_; }

protected:
    void place() override {
        // The kept pixels of the content can move with it only while the view stands where it
        // stood, unturned and unscaled, and the content is placed once.
        const bool standing = placed_ && frame == placedFrame_ && toRoot == placedToRoot_ && toRoot.a == 1 && toRoot.d == 1 &&
                              toRoot.b == 0 && toRoot.c == 0;
        const Point contentBefore = children[0]->frame.origin();
        // Counts the placements of the content in this layout. If there is more than one, the
        // content did not simply move by one distance, and recordContentMove is told so further
        // down.
        placements_ = 0;
        shiftable_ = standing;
        auto& offsets = host_.scrollOffsets();
        // Has to be asked before the next line, which creates a missing entry. Only a view without
        // a stored offset starts at its end; later layouts keep the place the user scrolled to.
        const bool fresh = offsets.find(path) == offsets.end();
        // A reference into the host's map, so each change of offset from here on is already stored
        // for the next layout.
        double& offset = offsets[path];
        const bool atEnd = fresh && options_.startsAtEnd;
        bool arrived = false;  // a requested scroll reached its place in this layout
        // The offset of a running scroll follows from the time since its start: from 100 to 300 at
        // a fraction of 0.25 it is 150. The sample is taken before the content is placed, so this
        // layout already shows the new position.
        if (auto motion = host_.scrollMotions().find(path); motion != host_.scrollMotions().end()) {
            const auto sample = motion->second.animation.sample(host_.now() - motion->second.start);
            offset = motion->second.from + (motion->second.to - motion->second.from) * sample.fraction;
            if (sample.finished) arrived = true;
        }
        placeContent(offset, atEnd);
        if (auto motion = host_.scrollMotions().find(path); motion != host_.scrollMotions().end()) {
            // The child it goes to may have moved as what was made around it got measured.
            const std::string target = motion->second.target;
            const ScrollRequest::Placement placement = motion->second.placement;
            // The destination is worked out again on each layout, since rows measured on the way
            // can push the child along. When the scroll has arrived, its motion is removed first,
            // and a difference of half a point or more is then made up at once.
            const auto wanted = target.empty() ? std::nullopt : wantedOffset(target, placement, motion->second.from);
            if (wanted) motion->second.to = *wanted;
            if (arrived) {
                host_.scrollMotions().erase(motion);
                if (wanted && std::abs(*wanted - offset) >= 0.5) settleAt(target, placement, offset, *wanted);
            }
        }
        HostCore::ScrollRecord& record = host_.scrollRecords()[path];
        record.onPhase = options_.onPhase;
        // Comes after the running scroll was handled, so a new request starts from where the view
        // is now and replaces the old motion. A request without an animation is done when this
        // returns and counts as arrived.
        const bool started = serveRequest(offset);
        if (started && !host_.scrollMotions().contains(path)) arrived = true;
        // Last of all that move the offset, so a focus moved by the keyboard is shown even if a
        // scroll was asked for in the same layout.
        revealFocus(offset);
        const Point contentNow = children[0]->frame.origin();
        recordContentMove(path, shown_, {contentNow.x - contentBefore.x, contentNow.y - contentBefore.y}, standing && placements_ == 1);
        placed_ = true, placedFrame_ = frame, placedToRoot_ = toRoot;
        // Read and cleared together, so that a scroll by hand is reported as settled once and not
        // again at each later layout.
        const bool byHand = std::exchange(record.byHand, false);
        // A view has settled when something ended in this layout, a requested scroll or one by
        // hand, and no scroll is still running.
        const bool settled = (arrived || byHand) && !host_.scrollMotions().contains(path);
        const ScrollGeometry geometry{offset, contentLength_, along(axis_, frame.size())};
        const bool moved = record.reported != geometry;
        record.reported = geometry;
        // Told after the layout, so that what the callbacks change shows at the next update.
        if (!started && !settled && !moved) return;
        // The order is fixed: the start of a scroll, then the new geometry, then its end. A jump
        // without animation passes through all of them in one go. The captures are copies, so the
        // element may be gone by the time this runs.
        host_.afterUpdate([options = options_, started, settled, geometry, moved] {
            if (started && options.onPhase) options.onPhase(ScrollPhase::animating);
            if (moved && options.onGeometry) options.onGeometry(geometry);
            if (settled && options.onPhase) options.onPhase(ScrollPhase::idle);
        });
    }

private:
    // Measures the content, keeps the offset within it and places it where it shows (pinned
    // to the end when asked). A lazy column inside that measured its children otherwise than
    // it estimated them is measured again, and the content placed again.
    void placeContent(double& offset, bool pinnedToEnd = false) {
        Size content = children[0]->fit(contentProposal(across(axis_, frame.size())));
        // Clamping starts from the offset asked for on each pass, not from the last result. If the
        // first, estimated length was too short and cut the offset, a later pass with the true
        // length can bring it back.
        const double asked = offset;  // kept while the content's length settles
        // At most four passes, so a column whose sizes keep changing cannot hold up the layout.
        // With a content of 1000 in a view of 300, the offset is kept between 0 and 700.
        for (int pass = 0;; ++pass) {
            contentLength_ = along(axis_, content);
            offset = pinnedToEnd ? overflow() : std::clamp(asked, 0.0, overflow());
            // Tells the lazy columns inside which part is visible, in the host's coordinates, and
            // collects those that changed their size. It has to stand while the content is placed,
            // as that is when they read it.
            VisibleAreaScope scope(carried(frame, toRoot));
            const Rect placed = contentFrame(content, offset);
            // The first placement moves what it moves with the kept pixels.
            std::optional<ShiftScope> moving;
            const Point by{placed.x - children[0]->frame.x, placed.y - children[0]->frame.y};
            // Only the first placement can move kept pixels along with the content, and only when
            // the view itself stood still. The distance must be taken before placeAt overwrites
            // the content's frame.
            if (placements_++ == 0) {
                shown_ = scope.area();
                if (shiftable_ && (by.x != 0 || by.y != 0)) moving.emplace(by);
            }
            children[0]->placeAt(placed, toRoot);
            if (scope.resized.empty() || pass == 3) return;
            // The content would answer from its cached size otherwise. Only the caches from the
            // content down to the resized column go; the measures beside that way still hold.
            for (const std::string& resized : scope.resized) clearCachesToward(*children[0], resized);
            content = children[0]->fit(contentProposal(across(axis_, frame.size())));
        }
    }
    // The offset that puts the child of that identity where placement says, within the
    // content; none when no child has it. A child a lazy column has not made yet is found
    // where the column estimates it.
    std::optional<double> wantedOffset(const std::string& identity, ScrollRequest::Placement placement, double current) {
        std::optional<Rect> at;
        // A child that exists is found by its path. One that a lazy column has not made yet has no
        // element, so the column is asked where it would be.
        if (const Element* target = identified(*children[0], "#" + identity)) at = target->frame;
        else at = lazilyPlaced(*children[0], identity);
        if (!at) return std::nullopt;
        // Where the child sits in the content, along the axis.
        const double start = along(axis_, Size{at->x, at->y}) - along(axis_, Size{children[0]->frame.x, children[0]->frame.y});
        const double length = along(axis_, at->size());
        const double visible = along(axis_, frame.size());
        // With a child at 500 of length 40 in a view of 300: at the end the offset is 240, centred
        // it is 370. For visible, a view at 0 moves to 240 and a view at 600 moves back to 500,
        // while a view at 300 stays, since the child already shows. A child longer than the view
        // is shown from its start.
        double wanted = start + length - visible;
        if (placement == ScrollRequest::Placement::center) wanted = start + length / 2 - visible / 2;
        if (placement == ScrollRequest::Placement::visible)
            wanted = start < current || length > visible ? start : std::max(current, start + length - visible);
        return std::clamp(wanted, 0.0, overflow());
    }
    // Moves to wanted at once and places the content there; while what that made moves the
    // child, follows it (a few times at most).
    void settleAt(const std::string& identity, ScrollRequest::Placement placement, double& offset, double wanted) {
        // Placing the content can make new rows and so move the child again. Three tries at most,
        // ending early once the child is within half a point of where it should be or cannot be
        // found any more.
        for (int pass = 0; pass < 3; ++pass) {
            offset = wanted;
            placeContent(offset);
            const auto again = wantedOffset(identity, placement, offset);
            if (!again || std::abs(*again - offset) < 0.5) return;
            wanted = *again;
        }
    }
    // Carries out a request not yet taken: moves there at once, or starts the move. Says
    // whether it began a scroll.
    bool serveRequest(double& offset) {
        const ScrollRequest& request = options_.request;
        // A request is told from the one before by its serial alone, so asking for the same child
        // again needs a new serial. The serial is marked as served before the child is looked for:
        // a request for a child that is not there is dropped, not tried again later.
        auto& served = host_.scrollSerials()[path];
        if (request.serial == served) return false;
        served = request.serial;
        // A serial of 0 stands for no request, which is also what a new entry in the map holds, so
        // a view without a request stops at the line above.
        if (request.serial == 0) return false;
        const auto wanted = wantedOffset(request.id, request.placement, offset);
        if (!wanted) return false;
        if (request.animation) {
            // Nothing moves yet: the motion starts at the present offset, and place carries it on
            // in the layouts that follow. An earlier motion of this view is replaced.
            host_.scrollMotions().insert_or_assign(
                path, HostCore::ScrollMotion{offset, *wanted, host_.now(), *request.animation, request.id, request.placement});
            return true;
        }
        host_.scrollMotions().erase(path);
        settleAt(request.id, request.placement, offset, *wanted);
        return true;
    }
    // After the keyboard moved the focus to something inside, scrolls the least that shows it
    // with room around it for its focus ring and a fade a list may draw at its ends.
    void revealFocus(double& offset) {
        // Only after the keyboard moved the focus, and only if it went to something inside this
        // content. Without the first check a view scrolled away by hand would jump back to its
        // focused control.
        if (!host_.revealFocus || host_.focused.empty() || !isWithin(host_.focused, children[0]->path)) return;
        const Element* focused = descendant(*children[0], host_.focused);
        if (!focused) return;
        constexpr double room = ModifierElement::ringOutset + 8;
        const double visible = along(axis_, frame.size());
        // The margin is 12 points but never more than half of what the control leaves free: with a
        // view of 100 and a control of 90 it is 5, so both edges still show.
        const double margin = std::min(room, std::max(0.0, (visible - along(axis_, focused->frame.size())) / 2));
        const double start = along(axis_, Size{focused->frame.x, focused->frame.y}) - along(axis_, Size{children[0]->frame.x, children[0]->frame.y}) - margin;
        const double length = along(axis_, focused->frame.size()) + 2 * margin;
        // Example: a view of 300 at offset 0 and a control of 40 at 320. With the margin, start is
        // 308 and length 64, which ends at 372, so the offset becomes 72. A control that already
        // shows with its margin leaves the offset alone.
        double wanted = offset;
        if (start < offset || length > visible) wanted = start;
        else if (start + length > offset + visible) wanted = start + length - visible;
        wanted = std::clamp(wanted, 0.0, overflow());
        if (std::abs(wanted - offset) < 0.5) return;
        // A running scroll would overwrite the offset at the next layout and take the control out
        // of sight again.
        host_.scrollMotions().erase(path);
        offset = wanted;
        placeContent(offset);
    }
    Rect contentFrame(Size content, double offset) const {
        // Scrolling on moves the content towards the start, hence the minus: at an offset of 50
        // its top lies 50 above the view's.
        return axis_ == Axis::vertical ? Rect{frame.x, frame.y - offset, content.width, content.height}
                                       : Rect{frame.x - offset, frame.y, content.width, content.height};
    }
    // The outermost element inside given the identity (its path ends with "#id").
    static const Element* identified(const Element& element, const std::string& suffix) {
        // The element itself is tried before its children, so the outermost match wins. The "#"
        // belongs to the suffix: "#a" does not match a path that ends in "#ba".
        const std::string& p = element.path;
        if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) return &element;
        for (const auto& child : element.children)
            if (const Element* found = identified(*child, suffix)) return found;
        return nullptr;
    }
    // Where a lazy column inside places, or would place, its child of that identity.
    static std::optional<Rect> lazilyPlaced(Element& element, const std::string& identity) {
        if (auto* lazy = dynamic_cast<LazyStackElement*>(&element))
            if (auto at = lazy->frameOfIdentity(identity)) return at;
        for (const auto& child : element.children)
            if (auto at = lazilyPlaced(*child, identity)) return at;
        return std::nullopt;
    }
    // The measures cached on the way from element to the one at path go.
    static void clearCachesToward(Element& element, const std::string& path) {
        // Follows only the child whose path leads to the target, and clears the element at each
        // step, since each of them derived its size from the one below.
        element.clearCache();
        for (const auto& child : element.children)
            if (isWithin(path, child->path)) clearCachesToward(*child, path);
    }
    // Nothing along the axis (the content's ideal length), the view's span across it.
    ProposedSize contentProposal(std::optional<double> cross) const {
        // Left open along the axis, so the content takes its full length however small the view
        // is. Both the measuring and the placing use this, so they see the same content.
        ProposedSize p;
        if (axis_ == Axis::vertical) p.width = cross;
        else p.height = cross;
        return p;
    }
    Axis axis_;
    HostCore& host_;
    ScrollViewOptions options_;
    // Where the last layout placed the view, and what of it showed.
    bool placed_ = false;
    // With the transform beside it, compared at the next layout to tell whether the view stands
    // where it did. They matter only once placed_ is true.
    Rect placedFrame_;
    AffineTransform placedToRoot_;
    Rect shown_;
    int placements_ = 0;  // of the content in this layout
    bool shiftable_ = false;
    double contentLength_ = 0;
};

// Where an animation bound to a value sits: it takes the room of what it holds.
class AnimationScopeElement : public Element {
public:
    explicit AnimationScopeElement(std::string path) : Element("animation", std::move(path)) {}
    std::optional<Rect> opaqueCover(int& budget) const override { return coverAmongChildren(budget); }
    // Draws nothing of its own: what it draws is its children's.
    bool drawsAlike(const Element&) const override { return true; }
    // Adds nothing to size or drawing. The element exists so that the path of the animation
    // modifier has a place in the tree.
    Size sizeThatFits(ProposedSize p) override { return children[0]->fit(p); }
    bool isSpacer() const override { return children[0]->isSpacer(); }
};

// ---- nodes -------------------------------------------------------------------------

template <class E, class... Args>
std::shared_ptr<E> make(HostCore& host, Args&&... args) {
    // Elements are made through here so that the host's count includes them; an element built
    // directly would be missing from it.
    host.countElement();
    return std::make_shared<E>(std::forward<Args>(args)...);
}

ElementPtr resolveChild(const View& view, ResolveContext& context, const std::string& segment) {
    // The new context has no stack axis, so a spacer used as a background or overlay grows in both
    // directions, whatever stack is around.
    ResolveContext inner{context.host, context.environment, context.path + "/" + segment, std::nullopt};
    return resolveView(view, inner);
}

// One node for rows, columns and depth stacks: with an axis it makes a StackElement, without one a
// ZStackElement. The two alignments are separate because the former uses a single number and the
// latter an alignment in both directions.
class StackNode : public Node {
public:
    StackNode(std::vector<View> children, std::optional<Axis> axis, double alignment, Alignment depthAlignment, double spacing,
              bool baseline = false)
        : children_(std::move(children)), axis_(axis), alignment_(alignment), depthAlignment_(depthAlignment),
          spacing_(spacing), baseline_(baseline) {}
    ElementPtr resolve(ResolveContext& context) const override {
        ElementPtr stack;
        if (axis_) stack = make<StackElement>(context.host, context.path, *axis_, alignment_, baseline_, spacing_);
        else stack = make<ZStackElement>(context.host, context.path, depthAlignment_);
        for (auto& [view, segment] : expandChildren(children_)) {
            // Children get this stack's axis, or none in a depth stack, which is how a spacer
            // learns which way to grow.
            ResolveContext inner{context.host, context.environment, context.path + "/" + segment, axis_};
            // A view that resolves to nothing adds no child, so it leaves no double gap in a row
            // or column.
            if (auto element = resolveView(view, inner)) stack->children.push_back(element);
        }
        return stack;
    }

private:
    std::vector<View> children_;
    std::optional<Axis> axis_;
    double alignment_;
    Alignment depthAlignment_;
    double spacing_;
    bool baseline_;
};

// The children keep their order but not always their number: groups are opened up and empty views
// dropped, so the index a layout uses counts the elements that result.
class CustomLayoutNode : public Node {
public:
    CustomLayoutNode(std::string kind, std::shared_ptr<const Layout> layout, std::vector<View> children)
        : kind_(std::move(kind)), layout_(std::move(layout)), children_(std::move(children)) {}
    ElementPtr resolve(ResolveContext& context) const override {
        auto container = make<CustomLayoutElement>(context.host, kind_, context.path, layout_);
        for (auto& [view, segment] : expandChildren(children_)) {
            ResolveContext inner{context.host, context.environment, context.path + "/" + segment, std::nullopt};
            if (auto element = resolveView(view, inner)) container->children.push_back(element);
        }
        return container;
    }

private:
    std::string kind_;
    std::shared_ptr<const Layout> layout_;
    std::vector<View> children_;
};

// Has two lives. Inside a stack, expandChildren asks for groupChildren and puts them directly
// among the stack's own, so resolve is not called. Anywhere else the group is resolved as a depth
// stack with the default alignment.
class GroupNode : public Node {
public:
    explicit GroupNode(std::vector<View> children) : children_(std::move(children)) {}
    ElementPtr resolve(ResolveContext& context) const override {
        return StackNode(children_, std::nullopt, 0, Alignment{}, 0).resolve(context);
    }
    const std::vector<View>* groupChildren() const override { return &children_; }

private:
    std::vector<View> children_;
};

// Makes no element of its own, but adds "#" and the identity to the path. State kept under that
// path follows the identity, and a scroll request finds the child by the same ending.
class IdNode : public Node {
public:
    IdNode(View child, std::string identity) : child_(std::move(child)), identity_(std::move(identity)) {}
    ElementPtr resolve(ResolveContext& context) const override {
        ResolveContext inner{context.host, context.environment, context.path + "#" + identity_, context.stackAxis};
        return resolveView(child_, inner);
    }
    const std::string* identity() const override { return &identity_; }

private:
    View child_;
    std::string identity_;
};

// A node that makes one element around one child.
class WrapperNode : public Node {
public:
    using Make = std::function<ElementPtr(ResolveContext&)>;
    WrapperNode(View child, std::string segment, Make make)
        : child_(std::move(child)), segment_(std::move(segment)), make_(std::move(make)) {}
    ElementPtr resolve(ResolveContext& context) const override {
        // Only the wrapping element is made from the outer context. The child gets a longer path
        // but the same stack axis, so a spacer with padding in a row still grows along the row.
        auto element = make_(context);
        ResolveContext inner{context.host, context.environment, context.path + "/" + segment_, context.stackAxis};
        auto child = resolveView(child_, inner);
        if (!child) {
            // A modifier of nothing still takes its room (a frame of nothing is a frame).
            child = make<FixedFrameElement>(context.host, inner.path, 0.0, 0.0, Alignment{});
        }
        // There is exactly one child from here on, even for a view that resolved to nothing. The
        // wrapping elements rely on this when they use children[0] without a check.
        element->children.push_back(child);
        return element;
    }

private:
    View child_;
    std::string segment_;
    Make make_;
};

class LayeredNode : public Node {
public:
    LayeredNode(View primary, View secondary, bool behind, Alignment alignment)
        : primary_(std::move(primary)), secondary_(std::move(secondary)), behind_(behind), alignment_(alignment) {}
    ElementPtr resolve(ResolveContext& context) const override {
        ResolveContext inner{context.host, context.environment, context.path + "/content", context.stackAxis};
        auto primary = resolveView(primary_, inner);
        if (!primary) return nullptr;
        auto secondary = resolveChild(secondary_, context, behind_ ? "background" : "overlay");
        // The primary view keeps its "/content" path here too, so its state stays when a
        // background comes or goes.
        if (!secondary) return primary;
        auto element = make<LayeredElement>(context.host, context.path, behind_, alignment_);
        // The order matters: LayeredElement takes the size from the first and draws the second
        // behind or in front of it.
        element->children = {primary, secondary};
        return element;
    }

private:
    View primary_, secondary_;
    bool behind_;
    Alignment alignment_;
};

// The element has one child while closed and two while open, the anchor first. An anchor that
// resolves to nothing takes the popover with it.
class PopoverNode : public Node {
public:
    PopoverNode(View anchor, bool presented, View content, std::function<void()> dismiss)
        : anchor_(std::move(anchor)), presented_(presented), content_(std::move(content)), dismiss_(std::move(dismiss)) {}
    ElementPtr resolve(ResolveContext& context) const override {
        // The anchor keeps its path whether the content shows or not, and so its state.
        ResolveContext inner{context.host, context.environment, context.path + "/content", context.stackAxis};
        auto anchor = resolveView(anchor_, inner);
        if (!anchor) return nullptr;
        auto element = make<PopoverElement>(context.host, context.path, context.host, dismiss_);
        element->children = {anchor};
        if (presented_)
            if (auto content = resolveChild(content_, context, "popover")) element->children.push_back(content);
        return element;
    }

private:
    View anchor_;
    bool presented_;
    View content_;
    std::function<void()> dismiss_;
};

// Applies its animation only to what changes in an update in which the bound value differs from
// the last one seen at this path. Other updates pass through with the transaction already in
// force.
class AnimationNode : public Node {
public:
    AnimationNode(View child, std::optional<Animation> animation, std::shared_ptr<const void> value, bool (*equal)(const void*, const void*))
        : child_(std::move(child)), animation_(std::move(animation)), value_(std::move(value)), equal_(equal) {}
    ElementPtr resolve(ResolveContext& context) const override {
        HostCore::BoundValue& seen = context.host.boundValues()[context.path];
        // The first time there is no earlier value, so nothing counts as changed and a view does
        // not animate as it appears. The comparison functions are compared first: if they differ,
        // the values may be of different types, and handing both to one function would read them
        // wrongly.
        const bool changed = seen.value && !(seen.equal == equal_ && equal_(seen.value.get(), value_.get()));
        seen = {value_, equal_};
        ResolveContext inner{context.host, context.environment, context.path + "/a", context.stackAxis};
        ElementPtr child;
        if (changed) {
            // The transaction has to be in force while the child is resolved, as that is when its
            // new values are taken up. The guard below removes it again on each way out, an
            // exception included.
            context.host.pushTransaction(Transaction{animation_, false});
            struct Pop {
                HostCore& host;
                ~Pop() { host.popTransaction(); }
            } pop{context.host};
            child = resolveView(child_, inner);
        } else {
            child = resolveView(child_, inner);
        }
        if (!child) return nullptr;
        auto element = make<AnimationScopeElement>(context.host, context.path);
        element->children.push_back(child);
        return element;
    }
    const std::string* identity() const override { return child_.node() ? child_.node()->identity() : nullptr; }

private:
    View child_;
    std::optional<Animation> animation_;
    std::shared_ptr<const void> value_;
    bool (*equal_)(const void*, const void*);
};

// Adds neither an element nor a part to the path. Setting a font or a colour around a view
// therefore leaves the state kept beneath it where it was.
class EnvironmentNode : public Node {
public:
    EnvironmentNode(View child, std::function<void(EnvironmentValues&)> write) : child_(std::move(child)), write_(std::move(write)) {}
    ElementPtr resolve(ResolveContext& context) const override {
        ResolveContext inner{context.host, context.environment, context.path, context.stackAxis};
        write_(inner.environment);
        return resolveView(child_, inner);
    }
    const std::string* identity() const override { return child_.node() ? child_.node()->identity() : nullptr; }

private:
    View child_;
    std::function<void(EnvironmentValues&)> write_;
};

class LeafNode : public Node {
public:
    using Make = std::function<ElementPtr(ResolveContext&)>;
    explicit LeafNode(Make make) : make_(std::move(make)) {}
    ElementPtr resolve(ResolveContext& context) const override { return make_(context); }

private:
    Make make_;
};

View wrap(const View& child, std::string segment, WrapperNode::Make make) {
    // A modifier on an empty view yields the empty view itself, so an empty view in a stack stays
    // without room whatever modifiers it carries.
    if (child.isEmpty()) return child;
    return View(std::make_shared<WrapperNode>(child, std::move(segment), std::move(make)));
}

// Input and accessibility modifiers: consecutive ones merge into one element, so that a
// button's press, tap, focus and keys belong to one target.
// Selectable text under a modifier that takes the focus on a press, follows drags with the
// selection and copies it on Ctrl-C.
class SelectableTextNode : public Node {
public:
    SelectableTextNode(std::string text, TextSelection selection, std::function<void(TextSelection)> select,
                       std::shared_ptr<Pasteboard> pasteboard, bool tabStop)
        : text_(std::move(text)),
          selection_(selection),
          select_(std::move(select)),
          pasteboard_(std::move(pasteboard)),
          tabStop_(tabStop) {}
    ElementPtr resolve(ResolveContext& context) const override {
        // Must be the path given to the text element at the end, because the drag handler finds
        // that element by it.
        const std::string textPath = context.path + "/m";
        HostCore* host = &context.host;
        auto attachments = std::make_unique<Attachments>();
        // Looks the element up at each event instead of keeping a pointer, since each change of
        // the selection resolves the view anew and may replace the element. The first end is
        // worked out again from where the drag began, so it holds if the text was laid out anew in
        // between.
        const auto follow = [host, textPath, select = select_](const DragValue& drag) {
            auto* element = dynamic_cast<SelectableTextElement*>(host->find(textPath));
            if (element && select) select({element->offsetAt(drag.startLocation), element->offsetAt(drag.location)});
        };
        attachments->focusable = true;
        attachments->focusOnPress = true;
        attachments->tabStop = tabStop_;
        attachments->dragChanged = follow;
        attachments->dragEnded = follow;
        // Losing the focus empties the selection, so that two texts do not both show one.
        attachments->focusChanged = [select = select_](bool on) {
            if (!on && select) select({});
        };
        attachments->key = [text = text_, selection = selection_, select = select_, pasteboard = pasteboard_](const KeyPress& key) {
            // The length is counted on the converted string, in UTF-16 units like all offsets
            // here; the number of bytes would be too large for text outside ASCII.
            if (key.edit == EditCommand::selectAll) {
                if (select) select({0, static_cast<int>(QString::fromStdString(text).size())});
                return true;
            }
            if (key.edit != EditCommand::copy) return false;
            // Copying is taken as handled even with nothing selected, so the key does not go on to
            // a view around; what is on the pasteboard is then left alone. Other keys are passed
            // on by returning false.
            const int from = std::min(selection.anchor, selection.active), to = std::max(selection.anchor, selection.active);
            if (from < to)
                (pasteboard ? pasteboard : Pasteboard::general())->setString(QString::fromStdString(text).mid(from, to - from).toStdString());
            return true;
        };
        auto element = make<ModifierElement>(context.host, context.path, std::move(attachments), context.host, context.environment);
        element->children.push_back(make<SelectableTextElement>(context.host, textPath, text_, context.environment, selection_));
        return element;
    }

private:
    std::string text_;
    TextSelection selection_;
    std::function<void(TextSelection)> select_;
    std::shared_ptr<Pasteboard> pasteboard_;
    bool tabStop_;
};

// Each resolve copies the attachments into a new ModifierElement, so the node can be resolved many
// times. attach reads child and attachments back to merge a further modifier into this one.
class AttachNode : public Node {
public:
    AttachNode(View child, Attachments attachments) : child_(std::move(child)), attachments_(std::move(attachments)) {}
    ElementPtr resolve(ResolveContext& context) const override {
        auto element = make<ModifierElement>(context.host, context.path, std::make_unique<Attachments>(attachments_), context.host,
                                             context.environment);
        ResolveContext inner{context.host, context.environment, context.path + "/m", context.stackAxis};
        auto child = resolveView(child_, inner);
        if (!child) child = make<FixedFrameElement>(context.host, inner.path, 0.0, 0.0, Alignment{});
        element->children.push_back(child);
        return element;
    }
    const std::string* identity() const override { return child_.node() ? child_.node()->identity() : nullptr; }
    const View& child() const { return child_; }
    const Attachments& attachments() const { return attachments_; }

private:
    View child_;
    Attachments attachments_;
};

// The two sets of attachments as one, when no field is set in both.
std::optional<Attachments> merged(const Attachments& inner, const Attachments& outer) {
    Attachments result = inner;
    bool clash = false;
    // The outer value is copied over if it is set, and a field set in both marks a clash. The
    // result is then thrown away, so it does not matter which of the two was kept.
    auto take = [&](auto& into, const auto& from) {
        if (!from) return;
        if (into) clash = true;
        into = from;
    };
    take(result.contentShape, outer.contentShape);
    take(result.hover, outer.hover);
    take(result.tap, outer.tap);
    take(result.press, outer.press);
    take(result.dragChanged, outer.dragChanged);
    take(result.dragEnded, outer.dragEnded);
    take(result.simultaneousDragEnded, outer.simultaneousDragEnded);
    take(result.scroll, outer.scroll);
    take(result.focusChanged, outer.focusChanged);
    take(result.focusRequest, outer.focusRequest);
    take(result.focusBinding, outer.focusBinding);
    take(result.key, outer.key);
    take(result.shortcutKey, outer.shortcutKey);
    take(result.shortcut, outer.shortcut);
    take(result.help, outer.help);
    take(result.menu, outer.menu);
    take(result.pointer, outer.pointer);
    take(result.dropFiles, outer.dropFiles);
    take(result.dropTargeted, outer.dropTargeted);
    take(result.accessibilityChildren, outer.accessibilityChildren);
    take(result.accessibilityLabel, outer.accessibilityLabel);
    take(result.accessibilityValue, outer.accessibilityValue);
    take(result.accessibilityHint, outer.accessibilityHint);
    take(result.accessibilityIdentifier, outer.accessibilityIdentifier);
    take(result.accessibilityRole, outer.accessibilityRole);
    take(result.accessibilityTextSelection, outer.accessibilityTextSelection);
    if (clash) return std::nullopt;
    // Flags that switch something on are joined with "or". Those that are on unless switched off,
    // such as tabStop and hitTesting, are joined with "and", so that one modifier that switches
    // them off is enough. Traits and actions pile up and cannot clash.
    result.focusable = inner.focusable || outer.focusable;
    result.defaultButton = inner.defaultButton || outer.defaultButton;
    result.focusOnPress = inner.focusOnPress || outer.focusOnPress;
    result.tabStop = inner.tabStop && outer.tabStop;
    result.hitTesting = inner.hitTesting && outer.hitTesting;
    result.accessibilityHidden = inner.accessibilityHidden || outer.accessibilityHidden;
    result.accessibilityTraits.insert(outer.accessibilityTraits.begin(), outer.accessibilityTraits.end());
    result.accessibilityActions.insert(result.accessibilityActions.end(), outer.accessibilityActions.begin(),
                                       outer.accessibilityActions.end());
    return result;
}

// fill is called before this returns, so the lambdas of the modifiers below may capture their
// arguments by reference and move out of them.
View attach(const View& child, const std::function<void(Attachments&)>& fill) {
    if (child.isEmpty()) return child;
    Attachments attachments;
    fill(attachments);
    // A tap and a help text on one view become one element, while two taps clash and give two
    // elements, one around the other. When merging works, the new node goes around the inner
    // node's child, so the number of elements and the paths stay the same however many modifiers
    // are chained.
    if (auto inner = dynamic_cast<const AttachNode*>(child.node().get())) {
        if (auto both = merged(inner->attachments(), attachments))
            return View(std::make_shared<AttachNode>(inner->child(), std::move(*both)));
    }
    return View(std::make_shared<AttachNode>(child, std::move(attachments)));
}

// Unlike in attach, fill is kept and called each time the view is resolved, long after the
// modifier returned. It must hold its values by copy.
View layer(const View& child, LayerElement::Kind kind, const std::function<void(LayerElement&)>& fill) {
    return wrap(child, "l", [kind, fill](ResolveContext& context) {
        auto element = make<LayerElement>(context.host, context.path, kind);
        fill(*element);
        return element;
    });
}

}  // namespace

// The key handler captures this, and attachments points at own_, so the element must stay where it
// was made.
PopoverElement::PopoverElement(std::string path, const HostCore& host, std::function<void()> onDismiss)
    : Element("popover", std::move(path)), dismiss(std::move(onDismiss)), host_(host) {
    // Escape from inside the content, when nothing inside took it.
    own_.key = [this](const KeyPress& key) {
        // Returns false while closed or without a dismiss action, so that Escape goes on to
        // whoever is next.
        if (key.key != Key::escape || !content() || !dismiss) return false;
        // Called through a copy, because closing may lead to this element and its own function
        // being replaced while the call is still running.
        auto close = dismiss;
        close();
        return true;
    };
    attachments = &own_;
}

void PopoverElement::place() {
    children[0]->placeAt(frame, toRoot);
    Element* shown = content();
    if (!shown) return;
    // Offered nothing, the content takes its own size; the room of the anchor has no influence on
    // it.
    const Size size = shown->fit(ProposedSize::unspecified());
    const Point below = toRoot.apply({frame.midX(), frame.maxY()});
    const Point above = toRoot.apply({frame.midX(), frame.minY()});
    const Size room = host_.size;
    // Centred under the anchor and then kept inside the host: with a host 400 wide, an anchor
    // centred at 380 and a content of 200, x would be 280 and becomes 200. A content wider than
    // the host starts at 0; the inner max keeps the upper bound of the clamp from falling below
    // the lower.
    const double x = std::clamp(below.x - size.width / 2, 0.0, std::max(0.0, room.width - size.width));
    double y = below.y + gap;
    // Goes above the anchor only if it does not fit below and does fit above. If neither has the
    // room, it stays below and reaches past the edge of the host.
    if (y + size.height > room.height && above.y - gap - size.height >= 0) y = above.y - gap - size.height;
    // In the host's coordinates, wherever the anchor was moved or clipped.
    shown->placeAt({x, y, size.width, size.height}, AffineTransform{});
}

// Searches depth first and returns the first open popover. An open popover inside another one's
// content is not reached while the outer one is open. The cast relies on the kind "popover" being
// used for PopoverElement only.
PopoverElement* presentedPopover(Element& element) {
    if (element.kind == "hidden") return nullptr;
    if (element.kind == "popover")
        if (auto& popover = static_cast<PopoverElement&>(element); popover.content()) return &popover;
    for (auto& child : element.children)
        if (auto* found = presentedPopover(*child)) return found;
    return nullptr;
}

ElementPtr resolveView(const View& view, ResolveContext& context) {
    if (view.isEmpty()) return nullptr;
    return view.node()->resolve(context);
}

// Flattens groups and names each child. A, a group of B and C, an empty view and D give "0",
// "1.0", "1.1" and "3". The empty view keeps its number, so that D keeps its name, and with it its
// state, when the view before it appears or goes.
std::vector<std::pair<View, std::string>> expandChildren(const std::vector<View>& children) {
    std::vector<std::pair<View, std::string>> result;
    for (size_t i = 0; i < children.size(); ++i) {
        const auto& child = children[i];
        if (child.isEmpty()) continue;
        if (auto group = child.node()->groupChildren()) {
            // Groups inside groups are opened by the same call, each level adding its number and a
            // dot in front.
            for (auto& [view, segment] : expandChildren(*group))
                result.emplace_back(view, std::to_string(i) + "." + segment);
            continue;
        }
        // An identified child is named by its identity alone, so that it keeps its state
        // when items before it come or go.
        result.emplace_back(child, child.node()->identity() ? std::string() : std::to_string(i));
    }
    return result;
}

View makeComponent(std::string typeName, std::shared_ptr<const void> props, bool (*equal)(const void*, const void*),
                   std::function<View(const void*, ViewContext&)> body) {
    return View(std::make_shared<ComponentNode>(std::move(typeName), std::move(props), equal, std::move(body)));
}

View makeScrollView(View content, Axis axis, ScrollViewOptions options) {
    if (content.isEmpty()) return content;
    return wrap(content, "content", [axis, options = std::move(options)](ResolveContext& context) {
        return make<ScrollElement>(context.host, context.path, axis, context.host, options);
    });
}

}  // namespace detail

using namespace detail;

// ---- the View API ----------------------------------------------------------------------

View View::padding(EdgeInsets insets) const {
    // The short text is the child's part of the path. State is kept under paths, so a changed
    // text, or a modifier put in only at times, gives the views inside a new path.
    return wrap(*this, "p", [insets](ResolveContext& c) { return make<PaddingElement>(c.host, c.path, insets); });
}

View View::frame(std::optional<double> width, std::optional<double> height, Alignment alignment) const {
    return wrap(*this, "f", [=](ResolveContext& c) { return make<FixedFrameElement>(c.host, c.path, width, height, alignment); });
}

View View::frame(FrameSpec spec) const {
    return wrap(*this, "f", [spec](ResolveContext& c) { return make<FlexibleFrameElement>(c.host, c.path, spec); });
}

View View::fixedSize(bool horizontal, bool vertical) const {
    return wrap(*this, "fs", [=](ResolveContext& c) { return make<FixedSizeElement>(c.host, c.path, horizontal, vertical); });
}

View View::layoutPriority(double priority) const {
    return wrap(*this, "lp", [=](ResolveContext& c) { return make<PriorityElement>(c.host, c.path, priority); });
}

View View::background(View view, Alignment alignment) const {
    // LayeredNode is made directly and not through wrap, because it has two children to resolve;
    // the check for an empty view is therefore repeated here.
    if (isEmpty()) return *this;
    return View(std::make_shared<LayeredNode>(*this, std::move(view), true, alignment));
}

View View::overlay(View view, Alignment alignment) const {
    if (isEmpty()) return *this;
    return View(std::make_shared<LayeredNode>(*this, std::move(view), false, alignment));
}

View View::onSizeChange(std::function<void(Size)> action) const {
    return wrap(*this, "sz", [action = std::move(action)](ResolveContext& c) { return make<SizeReportElement>(c.host, c.path, c.host, action); });
}

View Popover(View anchor, bool isPresented, View content, std::function<void()> onDismiss) {
    if (anchor.isEmpty()) return anchor;
    return View(std::make_shared<PopoverNode>(std::move(anchor), isPresented, std::move(content), std::move(onDismiss)));
}

View View::offset(double x, double y) const {
    return wrap(*this, "t", [=](ResolveContext& c) {
        // An offset needs no anchor, so an empty point is passed and not read.
        return make<TransformElement>(c.host, c.path, TransformElement::Kind::offset, x, y, Point{});
    });
}

View View::scaleEffect(double scale, Point anchor) const {
    return wrap(*this, "t", [=](ResolveContext& c) {
        return make<TransformElement>(c.host, c.path, TransformElement::Kind::scale, scale, 0.0, anchor);
    });
}

View View::scaleEffect(DrawnValue scale, Point anchor) const {
    return wrap(*this, "t", [=](ResolveContext& c) {
        auto element = make<TransformElement>(c.host, c.path, scale, anchor);
        // Each element made for the view is tied to the value anew, since an element from an
        // earlier resolve no longer belongs to the tree.
        HostCore::drawsWith(scale, element);
        return element;
    });
}

View View::rotationEffect(double degrees, Point anchor) const {
    return wrap(*this, "t", [=](ResolveContext& c) {
        return make<TransformElement>(c.host, c.path, TransformElement::Kind::rotation, degrees, 0.0, anchor);
    });
}

View View::opacity(double opacity) const {
    return layer(*this, LayerElement::Kind::opacity, [opacity](LayerElement& e) { e.value = opacity; });
}

View View::opacity(DrawnValue opacity) const {
    // Goes through wrap and not through layer, because drawsWith needs the shared pointer to the
    // element, and layer hands its fill only a reference.
    return wrap(*this, "l", [opacity](ResolveContext& c) {
        auto element = make<LayerElement>(c.host, c.path, LayerElement::Kind::opacity);
        element->drawnValue = opacity;
        HostCore::drawsWith(opacity, element);
        return element;
    });
}

View View::clipShape(Shape shape) const {
    return layer(*this, LayerElement::Kind::clip, [shape](LayerElement& e) { e.shape = shape; });
}

View View::shadow(Color color, double radius, double x, double y) const {
    return layer(*this, LayerElement::Kind::shadow, [=](LayerElement& e) {
        e.color = color;
        e.radius = radius;
        e.offset = {x, y};
    });
}

View View::gradientMask(Point start, Point end, std::vector<GradientStop> stops) const {
    return layer(*this, LayerElement::Kind::gradientMask, [=](LayerElement& e) {
        e.start = start;
        e.end = end;
        e.stops = stops;
    });
}

View View::blur(double radius) const {
    return layer(*this, LayerElement::Kind::blur, [radius](LayerElement& e) { e.radius = radius; });
}

View View::hidden() const {
    // The content is still resolved, measured and placed, so it keeps its room and its state; only
    // the drawing is left out. TextField relies on this for its caret.
    return layer(*this, LayerElement::Kind::hidden, [](LayerElement&) {});
}

View View::compositingGroup() const {
    return layer(*this, LayerElement::Kind::group, [](LayerElement&) {});
}

View View::blendMode(BlendMode mode) const {
    // The normal mode needs no layer at all. Any other mode is drawn as destinationOut, so a new
    // BlendMode value needs a case of its own here.
    if (mode == BlendMode::normal) return *this;
    return layer(*this, LayerElement::Kind::destinationOut, [](LayerElement&) {});
}

View View::environmentWriter(std::function<void(EnvironmentValues&)> write) const {
    if (isEmpty()) return *this;
    return View(std::make_shared<EnvironmentNode>(*this, std::move(write)));
}

View View::font(Font font) const { return environment(StandardEnvironment::font, font); }
View View::foregroundColor(Color color) const { return environment(StandardEnvironment::foregroundColor, color); }
View View::lineLimit(std::optional<int> lines) const { return environment(StandardEnvironment::lineLimit, lines); }
View View::lineSpacing(double points) const { return environment(StandardEnvironment::lineSpacing, points); }
View View::disabled(bool disabled) const {
    if (!disabled) return *this;
    return environmentWriter([](EnvironmentValues& values) { values.set(StandardEnvironment::isEnabled, false); });
}
View View::multilineTextAlignment(TextAlignment alignment) const {
    return environment(StandardEnvironment::multilineTextAlignment, alignment);
}
View View::truncationMode(TruncationMode mode) const { return environment(StandardEnvironment::truncationMode, mode); }
View View::underline(bool active, std::optional<Color> color) const {
    // Writes none instead of leaving the key alone, so a text can take off an underline set
    // further out.
    if (!active) return environment(StandardEnvironment::underline, std::optional<Color>());
    // The foreground colour is read where this modifier stands. A colour set closer to the text
    // changes the text but not its underline.
    return environmentWriter([color](EnvironmentValues& values) {
        values.set(StandardEnvironment::underline,
                   std::optional<Color>(color ? *color : values.get(StandardEnvironment::foregroundColor)));
    });
}

View View::contentShape(Shape shape) const {
    return attach(*this, [&](Attachments& a) { a.contentShape = shape; });
}
View View::allowsHitTesting(bool enabled) const {
    return attach(*this, [&](Attachments& a) { a.hitTesting = enabled; });
}
View View::onHover(std::function<void(bool)> action) const {
    return attach(*this, [&](Attachments& a) { a.hover = std::move(action); });
}
View View::onDropFiles(std::function<void(std::vector<std::string>)> perform, std::function<void(bool)> targeted) const {
    return attach(*this, [&](Attachments& a) {
        // Both are set in one call, so two onDropFiles on the same view clash and end up on two
        // elements.
        a.dropFiles = std::move(perform);
        a.dropTargeted = std::move(targeted);
    });
}
View View::onTapGesture(std::function<void()> action) const {
    return attach(*this, [&](Attachments& a) { a.tap = std::move(action); });
}
View View::onPress(std::function<void(bool)> action) const {
    return attach(*this, [&](Attachments& a) { a.press = std::move(action); });
}
View View::onDrag(std::function<void(const DragValue&)> changed, std::function<void(const DragValue&)> ended) const {
    return attach(*this, [&](Attachments& a) {
        a.dragChanged = std::move(changed);
        a.dragEnded = std::move(ended);
    });
}
View View::simultaneousDrag(std::function<void(const DragValue&)> ended) const {
    return attach(*this, [&](Attachments& a) { a.simultaneousDragEnded = std::move(ended); });
}
View View::onScroll(std::function<void(double, double)> action) const {
    return attach(*this, [&](Attachments& a) { a.scroll = std::move(action); });
}
View View::focusable(std::function<void(bool)> focusChanged) const {
    return attach(*this, [&](Attachments& a) {
        a.focusable = true;
        a.focusChanged = std::move(focusChanged);
    });
}
View View::focused(bool isFocused, std::function<void(bool)> changed) const {
    return attach(*this, [&](Attachments& a) {
        // false is stored as a request as well and is not the same as no request; the overload
        // without a callback stores one only for true.
        a.focusRequest = isFocused;
        a.focusBinding = std::move(changed);
    });
}
View View::defaultButton() const {
    return attach(*this, [&](Attachments& a) { a.defaultButton = true; });
}
View View::focused(bool wanted) const {
    if (!wanted) return *this;
    return attach(*this, [&](Attachments& a) { a.focusRequest = true; });
}
View View::focusEffectDisabled(bool disabled) const {
    // Takes effect on focusable elements resolved under it: they read the ring colour when they
    // are made and find none.
    if (!disabled) return *this;
    return environmentWriter([](EnvironmentValues& values) { values.set(StandardEnvironment::focusRing, std::optional<Color>()); });
}
View View::onKeyPress(std::function<bool(const KeyPress&)> action) const {
    return attach(*this, [&](Attachments& a) { a.key = std::move(action); });
}
View View::keyboardShortcut(Key key, std::function<bool()> action) const {
    return attach(*this, [&](Attachments& a) {
        a.shortcutKey = key;
        a.shortcut = std::move(action);
    });
}
View View::help(std::string text) const {
    return attach(*this, [&](Attachments& a) { a.help = std::move(text); });
}
View View::contextMenu(std::vector<MenuItem> items) const {
    return attach(*this, [&](Attachments& a) { a.menu = std::move(items); });
}
View View::menuOnClick(std::vector<MenuItem> items) const {
    return attach(*this, [&](Attachments& a) {
        a.menu = std::move(items);
        a.menuOnClick = true;
    });
}
View View::pointerStyle(PointerStyle style) const {
    return attach(*this, [&](Attachments& a) { a.pointer = style; });
}
View View::accessibilityElement(AccessibilityChildren children) const {
    return attach(*this, [&](Attachments& a) { a.accessibilityChildren = children; });
}
View View::accessibilityLabel(std::string label) const {
    return attach(*this, [&](Attachments& a) { a.accessibilityLabel = std::move(label); });
}
View View::accessibilityHint(std::string hint) const {
    return attach(*this, [&](Attachments& a) { a.accessibilityHint = std::move(hint); });
}
View View::accessibilityTextSelection(std::size_t anchor, std::size_t caret) const {
    return attach(*this, [&](Attachments& a) { a.accessibilityTextSelection = std::pair(anchor, caret); });
}

View View::accessibilityValue(std::string value) const {
    return attach(*this, [&](Attachments& a) { a.accessibilityValue = std::move(value); });
}
View View::accessibilityRole(AccessibilityRole role) const {
    return attach(*this, [&](Attachments& a) { a.accessibilityRole = role; });
}
View View::accessibilityAddTraits(AccessibilityTrait trait) const {
    return attach(*this, [&](Attachments& a) { a.accessibilityTraits.insert(trait); });
}
View View::accessibilityHidden(bool hidden) const {
    return attach(*this, [&](Attachments& a) { a.accessibilityHidden = hidden; });
}
View View::accessibilityAction(std::string name, std::function<void()> action) const {
    // Actions are appended, so a view can offer several, in the order of the modifiers.
    return attach(*this, [&](Attachments& a) { a.accessibilityActions.emplace_back(std::move(name), std::move(action)); });
}
View View::accessibilityIdentifier(std::string identifier) const {
    return attach(*this, [&](Attachments& a) { a.accessibilityIdentifier = std::move(identifier); });
}

View View::animationBound(std::optional<Animation> animation, std::shared_ptr<const void> value,
                          bool (*equal)(const void*, const void*)) const {
    if (isEmpty()) return *this;
    return View(std::make_shared<AnimationNode>(*this, std::move(animation), std::move(value), equal));
}

View View::id(std::string identity) const {
    if (isEmpty()) return *this;
    return View(std::make_shared<IdNode>(*this, std::move(identity)));
}

namespace {
// firstTextBaseline falls to 0 here, like the top. HStack passes it on as a separate flag, and
// StackElement then ignores this number.
double unitOf(VerticalAlignment a) { return a == VerticalAlignment::center ? 0.5 : a == VerticalAlignment::bottom ? 1 : 0; }
double unitOf(HorizontalAlignment a) { return a == HorizontalAlignment::leading ? 0 : a == HorizontalAlignment::center ? 0.5 : 1; }
}  // namespace

View HStack(std::vector<View> children, VerticalAlignment alignment, std::optional<double> spacing) {
    return View(std::make_shared<StackNode>(std::move(children), Axis::horizontal, unitOf(alignment), Alignment{},
                                            spacing.value_or(standardSpacing), alignment == VerticalAlignment::firstTextBaseline));
}

View VStack(std::vector<View> children, HorizontalAlignment alignment, std::optional<double> spacing) {
    return View(std::make_shared<StackNode>(std::move(children), Axis::vertical, unitOf(alignment), Alignment{},
                                            spacing.value_or(standardSpacing)));
}

View ZStack(std::vector<View> children, Alignment alignment) {
    return View(std::make_shared<StackNode>(std::move(children), std::nullopt, 0, alignment, 0));
}

View CustomLayout(std::string kind, std::shared_ptr<const Layout> layout, std::vector<View> children) {
    return View(std::make_shared<CustomLayoutNode>(std::move(kind), std::move(layout), std::move(children)));
}

View Group(std::vector<View> children) { return View(std::make_shared<GroupNode>(std::move(children))); }

View TimelineView(bool active, std::function<View(double now)> content) {
    struct Props {
        bool active = false;
        std::function<View(double)> content;
    };
    // The body is given the time from context.timeline, so the content is built from the moment it
    // is shown at and not from when the view was made.
    return Component<Props>("TimelineView", Props{active, std::move(content)},
                            [](const Props& props, ViewContext& context) { return props.content(context.timeline(props.active)); });
}

View Spacer(double minLength) {
    return View(std::make_shared<LeafNode>([minLength](ResolveContext& c) -> ElementPtr {
        // The axis comes from the context the spacer is resolved in, so the same Spacer value
        // works in a row, in a column and alone.
        return make<SpacerElement>(c.host, c.path, minLength, c.stackAxis);
    }));
}

View Text(std::string text) {
    return View(std::make_shared<LeafNode>([text = std::move(text)](ResolveContext& c) -> ElementPtr {
        return make<TextElement>(c.host, c.path, text, c.environment);
    }));
}

View Text(std::string text, InlineSymbol leading) {
    return View(std::make_shared<LeafNode>([text = std::move(text), leading = std::move(leading)](ResolveContext& c) -> ElementPtr {
        return make<TextElement>(c.host, c.path, text, c.environment, leading);
    }));
}

View SymbolImage(std::string name) {
    return View(std::make_shared<LeafNode>([name = std::move(name)](ResolveContext& c) -> ElementPtr {
        return make<SymbolElement>(c.host, c.path, name, c.environment);
    }));
}

View ImageView(const Image& image) {
    // A copy of its own: the view outlives the image it was made from.
    auto bitmap = std::make_shared<QImage>(detail::toQt(image).copy());
    // The size in points is read from the image now, since the pixels alone do not tell how many
    // points they stand for.
    const Size natural = image.size();
    return View(std::make_shared<LeafNode>([bitmap = std::shared_ptr<const QImage>(bitmap), natural](ResolveContext& c) -> ElementPtr {
        return make<BitmapElement>(c.host, c.path, bitmap, natural);
    }));
}

View ColorFill(Color color) { return Fill(Shape::rectangle(), color); }

View Fill(Shape shape, Color color) {
    return View(std::make_shared<LeafNode>([=](ResolveContext& c) -> ElementPtr {
        return make<ShapeElement>(c.host, c.path, shape, color, ShapeElement::Mode::fill, 0.0);
    }));
}

View Stroke(Shape shape, Color color, double lineWidth, LineCap cap) {
    return View(std::make_shared<LeafNode>([=](ResolveContext& c) -> ElementPtr {
        return make<ShapeElement>(c.host, c.path, shape, color, ShapeElement::Mode::stroke, lineWidth, cap);
    }));
}

View StrokeBorder(Shape shape, Color color, double lineWidth) {
    return View(std::make_shared<LeafNode>([=](ResolveContext& c) -> ElementPtr {
        return make<ShapeElement>(c.host, c.path, shape, color, ShapeElement::Mode::strokeBorder, lineWidth);
    }));
}

View ScrollView(View content, Axis axis) { return detail::makeScrollView(std::move(content), axis, {}); }
View ScrollView(View content, Axis axis, ScrollViewOptions options) {
    return detail::makeScrollView(std::move(content), axis, std::move(options));
}
View ScrollView(View content, Axis axis, ScrollRequest request) {
    // The other options keep their defaults, so this form reports neither phases nor geometry.
    ScrollViewOptions options;
    options.request = std::move(request);
    return detail::makeScrollView(std::move(content), axis, std::move(options));
}

std::string_view scrollPhaseName(ScrollPhase phase) {
    switch (phase) {
    case ScrollPhase::idle: return "idle";
    case ScrollPhase::tracking: return "tracking";
    case ScrollPhase::interacting: return "interacting";
    case ScrollPhase::decelerating: return "decelerating";
    case ScrollPhase::animating: return "animating";
    }
    // Reached only for a number that is none of the enumerators. The switch has no default, so the
    // compiler can warn when a new phase is left out.
    return "idle";
}

namespace {

struct ButtonProps {
    std::function<void()> action;
    View label;
    ButtonStyle style;
};

}  // namespace

// The look comes from the style, the behaviour from the modifiers after it. These set different
// fields, so they merge into one element that takes the press, the focus and the keys together.
View Button(std::function<void()> action, View label, ButtonStyle style) {
    return Component<ButtonProps>(
        "button", ButtonProps{std::move(action), std::move(label), std::move(style)}, [](const ButtonProps& props, ViewContext& context) {
            // Both flags live in the component's state. Setting one in a handler builds the button
            // again with the new configuration, which is how a style shows a press or the focus.
            auto pressed = context.state("pressed", false);
            auto focused = context.state("focused", false);
            // The branch returns before any handler is attached, so a disabled button gets none of
            // press, tap, focus and keys. It keeps its role and name for assistive technology,
            // marked as not enabled.
            if (!context.environment(StandardEnvironment::isEnabled)) {
                // Drawn at rest, and neither pressed, focused nor pressed by assistive technology.
                const ButtonConfiguration configuration{props.label, false, false, false};
                View body = props.style ? props.style(configuration, context) : props.label;
                return body.accessibilityElement(AccessibilityChildren::combine)
                    .accessibilityRole(AccessibilityRole::button)
                    .accessibilityAddTraits(AccessibilityTrait::notEnabled);
            }
            ButtonConfiguration configuration{props.label, pressed.get(), focused.get()};
            View body = props.style ? props.style(configuration, context) : props.label;
            auto action = props.action;
            return body.onPress([pressed](bool down) { pressed.set(down); })
                .onTapGesture(action)
                .focusable([focused](bool on) { focused.set(on); })
                .onKeyPress([action](const KeyPress& key) {
                    // Space and Enter act like a tap. They count as handled even without an
                    // action, so they do not reach a view around, such as one that submits a form
                    // on Enter.
                    if (key.key != Key::space && key.key != Key::enter) return false;
                    if (action) action();
                    return true;
                })
                .accessibilityElement(AccessibilityChildren::combine)
                .accessibilityRole(AccessibilityRole::button)
                .accessibilityAction("press", action);
        });
}

namespace {

struct TextFieldProps {
    std::string placeholder;
    std::string text;
    std::function<void(std::string)> onChange;
    TextFieldOptions options;
};

// Behind a field's selected characters, as behind selectable text's.
constexpr Color fieldSelectionColor = Color::srgb(0.38, 0.56, 1.0, 0.38);

}  // namespace

namespace {

struct SelectableTextProps {
    std::string text;
    std::shared_ptr<Pasteboard> pasteboard;
    bool tabStop = true;
    // Compares the text and the flag by value and the pasteboard by pointer, so two different
    // pasteboards count as different even if they hold the same.
    bool operator==(const SelectableTextProps&) const = default;
};

}  // namespace

View SelectableText(std::string text, std::shared_ptr<Pasteboard> pasteboard, bool tabStop) {
    return Component<SelectableTextProps>(
        "selectableText", SelectableTextProps{std::move(text), std::move(pasteboard), tabStop},
        [](const SelectableTextProps& props, ViewContext& context) {
            // The selection is kept in the component's state and handed to the node as a value.
            // The node's handlers report a new one through set, and the text is then built again
            // with it drawn.
            auto selection = context.state("selection", TextSelection{});
            return View(std::make_shared<SelectableTextNode>(props.text, selection.get(),
                                                             [selection](TextSelection next) { selection.set(next); },
                                                             props.pasteboard, props.tabStop));
        });
}

View TextField(std::string placeholder, std::string text, std::function<void(std::string)> onChange, TextFieldOptions options) {
    return Component<TextFieldProps>(
        "textField", TextFieldProps{std::move(placeholder), std::move(text), std::move(onChange), std::move(options)},
        [](const TextFieldProps& props, ViewContext& context) {
            auto focused = context.state("focused", false);
            // The caret and the selection, with the text they were made for: text changed
            // from outside puts the caret back at its end.
            auto editing = context.state("editing", TextEdit{});
            // Offsets in a TextEdit are used on the std::string here, so they count bytes, unlike
            // those of selectable text. The stored edit is valid only for the text it was made
            // with; if the caller has put in another, the caret goes to the end and no old offset
            // can point past it.
            const auto current = [props, editing] {
                TextEdit edit = editing.get();
                if (edit.text != props.text) edit = TextEdit{props.text, props.text.size(), props.text.size()};
                return edit;
            };
            const TextEdit edit = current();
            const Color ink = context.environment(StandardEnvironment::foregroundColor);
            const Font font = context.environment(StandardEnvironment::font);
            // The caret is one point wide and 1.25 times the font size high, rounded up: 20 for a
            // font of 16.
            View caret = ColorFill(ink).frame(1, std::ceil(font.size * 1.25));
            // Hidden but still there, so the caret keeps its point of room and the text does not
            // shift when the field gains or loses the focus.
            if (!focused.get()) caret = caret.hidden();
            View line;
            // An empty field shows the caret in front of the placeholder, which is the text's
            // colour at 45 percent.
            if (props.text.empty()) {
                line = HStack({caret, Text(props.placeholder).foregroundColor(ink.opacity(0.45))}, VerticalAlignment::center, 0);
            } else if (!focused.get() || (!edit.hasSelection() && edit.active == props.text.size())) {
                line = HStack({Text(props.text), caret}, VerticalAlignment::center, 0);
            } else {
                // The text around the caret, the selection drawn behind its characters.
                std::vector<View> parts;
                // Skips empty stretches, so no text without characters gets into the row.
                const auto piece = [&](std::size_t from, std::size_t to) {
                    if (to > from) parts.push_back(Text(props.text.substr(from, to - from)));
                };
                // With "hello", the anchor at 1 and the active end at 3, the parts are "h", the
                // marked "el", the caret and "lo". With the ends swapped the caret comes before
                // "el". Without a selection, start and end are the same, so the caret is added
                // once by the first check and the block for the selection is passed over.
                piece(0, edit.start());
                if (edit.active == edit.start()) parts.push_back(caret);
                if (edit.hasSelection()) {
                    parts.push_back(Text(edit.selected()).background(ColorFill(fieldSelectionColor)));
                    if (edit.active == edit.end()) parts.push_back(caret);
                }
                piece(edit.end(), props.text.size());
                line = HStack(std::move(parts), VerticalAlignment::center, 0);
            }
            // Keys that only move the caret leave the text the same, and the caller hears nothing
            // of them.
            auto change = [props](std::string next) {
                if (props.onChange && next != props.text) props.onChange(std::move(next));
            };
            // The text is cut at its head, so the end, where typing usually goes on, stays in
            // view. The unbounded width makes the field fill its room, and the rectangular content
            // shape lets a press on the empty part count.
            View field = line.lineLimit(1)
                             .truncationMode(TruncationMode::head)
                             .frame(FrameSpec().maxWidth(INFINITY).alignment(Alignment::leading()))
                             .contentShape(Shape::rectangle());
            // There is no public modifier for focusOnPress, so it is set through attach. The
            // modifiers that follow merge into the same element.
            return attach(field, [](Attachments& a) { a.focusOnPress = true; })
                .focusable([focused, notify = props.options.onFocusChange](bool on) {
                    focused.set(on);
                    if (notify) notify(on);
                })
                .focused(props.options.focused)
                .onKeyPress([props, change, editing, current](const KeyPress& key) {
                    // Enter submits and is handled here, with or without an onSubmit. An Enter
                    // that carries an edit command goes on to applyKey like any other key.
                    if (key.key == Key::enter && !key.edit) {
                        // Ctrl-Return and Alt-Return are left to the views around the field.
                        if (key.control || key.alt) return false;
                        if (props.options.onSubmit) props.options.onSubmit();
                        return true;
                    }
                    auto pasteboard = props.options.pasteboard ? props.options.pasteboard : Pasteboard::general();
                    TextEdit edit = current();
                    // The pasteboard is passed as a function, so it is read only if the key turns
                    // out to need its text. edit is changed in place by the call.
                    const EditOutcome outcome = applyKey(edit, key, [&pasteboard] { return pasteboard->string(); });
                    if (!outcome.handled) return false;
                    if (outcome.copied) pasteboard->setString(*outcome.copied);
                    // The edit is stored before the caller is told. When the caller then hands the
                    // same text back, it matches the stored one and the caret stays where the key
                    // put it. If the caller hands back something else, current puts the caret at
                    // the end.
                    editing.set(edit);
                    change(edit.text);
                    return true;
                })
                .accessibilityElement(AccessibilityChildren::ignore)
                .accessibilityRole(AccessibilityRole::textField)
                .accessibilityLabel(props.options.accessibilityLabel)
                .accessibilityValue(props.text)
                .accessibilityTextSelection(edit.anchor, edit.active);
        });
}

}  // namespace platform::ui
