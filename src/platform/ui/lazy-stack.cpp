// The lazy column: children made only as they come near what the scroll view around shows,
// placed by their measured heights, and by the mean of those where not yet made.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/ui/detail/core.hpp"

namespace platform::ui {

namespace detail {

namespace {

// The innermost scope alive on this thread; each scope remembers the one it replaced.
thread_local VisibleAreaScope* currentScope = nullptr;

// A child that resolved to nothing: it takes no room.
class EmptyElement : public Element {
public:
    explicit EmptyElement(std::string path) : Element("empty", std::move(path)) {}
    Size sizeThatFits(ProposedSize) override { return {}; }
};

// Both ends are inclusive: a child that just touches the range counts as overlapping it.
bool overlaps(double top, double height, double from, double to) { return top + height >= from && top <= to; }

// Describes the column before layout. Resolving it lists an item per child but makes just those
// children the record remembers from before; the others wait for layout.
class LazyStackNode : public Node {
public:
    LazyStackNode(std::vector<View> children, double alignment, double spacing)
        : children_(std::move(children)), alignment_(alignment), spacing_(spacing) {}
    ElementPtr resolve(ResolveContext& context) const override {
        std::vector<LazyStackElement::Item> items;
        for (auto& [view, segment] : expandChildren(children_)) {
            const std::string* identity = view.node()->identity();
            LazyStackElement::Item item{view, segment, segment, identity ? *identity : std::string(), nullptr};
            // The key is what heights and made children are remembered by: segment 3 with identity
            // row gives 3#row. Another identity at the same segment is thus a different child and
            // does not inherit its height.
            if (identity) item.key += "#" + *identity;
            items.push_back(std::move(item));
        }
        context.host.countElement();
        auto element = std::make_shared<LazyStackElement>(context.path, context.host, context.environment, alignment_, spacing_,
                                                          std::move(items));
        element->makeRemembered();
        return element;
    }

private:
    std::vector<View> children_;
    double alignment_;
    double spacing_;
};

}  // namespace

// All four corners are mapped because a transform may turn or flip the rectangle; the result is
// the upright box around them. A quarter turn makes 10 by 20 into 20 by 10.
Rect carried(const Rect& r, const AffineTransform& transform) {
    const Point corners[] = {{r.minX(), r.minY()}, {r.maxX(), r.minY()}, {r.minX(), r.maxY()}, {r.maxX(), r.maxY()}};
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (const Point c : corners) {
        const Point p = transform.apply(c);
        minX = std::min(minX, p.x), minY = std::min(minY, p.y), maxX = std::max(maxX, p.x), maxY = std::max(maxY, p.y);
    }
    return {minX, minY, maxX - minX, maxY - minY};
}

bool isWithin(const std::string& path, const std::string& ancestor) {
    if (path.size() < ancestor.size() || path.compare(0, ancestor.size(), ancestor) != 0) return false;
    // The match must end at a separator, so that list/12 is not taken to lie within list/1. An
    // empty ancestor holds every path.
    return path.size() == ancestor.size() || path[ancestor.size()] == '/' || path[ancestor.size()] == '#' || ancestor.empty();
}

// Goes down just those branches whose path leads to the one sought, and gives null when none holds
// it.
Element* descendant(Element& from, const std::string& path) {
    if (from.path == path) return &from;
    for (auto& child : from.children)
        if (isWithin(path, child->path))
            if (Element* found = descendant(*child, path)) return found;
    return nullptr;
}

// Rectangles that do not meet give a size of zero, never a negative one.
Rect intersection(const Rect& a, const Rect& b) {
    const double x = std::max(a.minX(), b.minX()), y = std::max(a.minY(), b.minY());
    return {x, y, std::max(0.0, std::min(a.maxX(), b.maxX()) - x), std::max(0.0, std::min(a.maxY(), b.maxY()) - y)};
}

const Rect* visibleArea() { return currentScope ? &currentScope->area() : nullptr; }
VisibleAreaScope* visibleAreaScope() { return currentScope; }

// An inner scope is cut to the outer one, since what the outer hides cannot show inside it. Both
// areas must be in the same coordinates.
VisibleAreaScope::VisibleAreaScope(Rect area) : area_(area), outer_(currentScope) {
    if (outer_) area_ = intersection(area_, outer_->area_);
    currentScope = this;
}

// Scopes must end in the reverse order of their making, or currentScope would point at the wrong
// one.
VisibleAreaScope::~VisibleAreaScope() { currentScope = outer_; }

LazyStackElement::LazyStackElement(std::string path, HostCore& host, EnvironmentValues environment, double alignment, double spacing,
                                   std::vector<Item> items)
    : Element("lazyVStack", std::move(path)), host_(host), environment_(std::move(environment)), alignment_(alignment),
      spacing_(spacing), items_(std::move(items)) {}

// Kept by the host under the column's path, so that a column resolved anew at that path finds the
// heights and made children of the one before.
HostCore::LazyRecord& LazyStackElement::record() { return host_.lazyRecords()[path]; }

void LazyStackElement::makeRemembered() {
    // The set is emptied first and make() fills it again, so keys whose items are gone drop out.
    const std::set<std::string> remembered = std::exchange(record().made, {});
    try {
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (remembered.count(items_[i].key)) make(i);
    } catch (...) {
        // A body threw: the column that stands again made what it remembers.
        record().made = remembered;
        throw;
    }
    collectChildren();
}

// Resolves one child and notes it in the record; true when it now has an element. Callers must run
// collectChildren() afterwards, as children is not touched here.
bool LazyStackElement::make(std::size_t index) {
    Item& item = items_[index];
    ResolveContext context{host_, environment_, path + "/" + item.segment, Axis::vertical};
    try {
        item.made = resolveView(item.view, context);
    } catch (...) {
        // Made as the column is laid out, the child stays unmade, with none of the components
        // its resolve kept, and is made again at the next update; the rest is laid out.
        if (host_.resolvingBodies()) throw;
        host_.forgetComponents(path + "/" + item.key);
        host_.bodyFailed(std::current_exception());
        // Holds the path, not this element, which may have been replaced by the time it runs.
        host_.afterUpdate([host = &host_, at = path] { host->relayout(at); });
        return false;
    }
    // With an element standing in, the item counts as made and is not resolved again on each
    // layout.
    if (!item.made) item.made = std::make_shared<EmptyElement>(context.path);
    record().made.insert(item.key);
    host_.elementsMadeOrDropped();
    return true;
}

// The item must be made. Its height stays in the record, so the room it took is kept and the
// children below do not move.
void LazyStackElement::unmake(std::size_t index) {
    Item& item = items_[index];
    host_.forgetComponents(item.made->path);
    item.made.reset();
    record().made.erase(item.key);
    host_.elementsMadeOrDropped();
}

void LazyStackElement::collectChildren() {
    children.clear();
    for (const Item& item : items_)
        if (item.made) children.push_back(item.made);
}

// A height for each item: measured where made, remembered where not, and otherwise the mean of
// those known. With 20 and 40 known, a third item counts as 30; with none known, as 0.
std::vector<double> LazyStackElement::heights(std::optional<double> width) {
    HostCore::LazyRecord& known = record();
    // Remembered heights hold just for the width the column was last placed at; asked about
    // another width, they are neither read nor overwritten.
    const bool placedWidth = known.width == width;
    std::vector<std::optional<double>> measured(items_.size());
    double sum = 0;
    int count = 0;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].made) {
            measured[i] = items_[i].made->fit({width, std::nullopt}).height;
            if (placedWidth) known.heights[items_[i].key] = *measured[i];
        } else if (placedWidth) {
            if (auto found = known.heights.find(items_[i].key); found != known.heights.end()) measured[i] = found->second;
        }
        if (measured[i]) sum += *measured[i], ++count;
    }
    const double mean = count > 0 ? sum / count : 0;
    std::vector<double> result(items_.size());
    for (std::size_t i = 0; i < items_.size(); ++i) result[i] = measured[i].value_or(mean);
    return result;
}

// Starts at the frame's top: with y 10, heights 20 and 30 and spacing 8, the tops are 10 and 38.
std::vector<double> LazyStackElement::tops(const std::vector<double>& heights) const {
    std::vector<double> result(heights.size());
    double y = frame.y;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        result[i] = y;
        y += heights[i] + spacing_;
    }
    return result;
}

Size LazyStackElement::sizeThatFits(ProposedSize p) {
    // An absent or infinite width leaves the children to choose their own, and the widest made
    // child then gives the column's width.
    const std::optional<double> width = p.width && std::isfinite(*p.width) ? p.width : std::nullopt;
    if (children.empty() && !items_.empty()) {
        // Something to measure the others by.
        make(0);
        collectChildren();
    }
    const auto h = heights(width);
    double length = std::accumulate(h.begin(), h.end(), 0.0);
    if (!h.empty()) length += spacing_ * static_cast<double>(h.size() - 1);
    double widest = 0;
    for (const auto& child : children) widest = std::max(widest, child->fit({width, std::nullopt}).width);
    // Notes the length answered for this width, which place() later compares with what it
    // measures.
    const auto known = std::find_if(answered_.begin(), answered_.end(), [&](const auto& entry) { return entry.first == width; });
    if (known != answered_.end()) known->second = length;
    else answered_.emplace_back(width, length);
    return {width.value_or(widest), length};
}

// Makes the children near the visible area, drops those far from it, places what remains, and asks
// for another layout if the length differs from the one answered.
void LazyStackElement::place() {
    const double width = frame.width;
    HostCore::LazyRecord& known = record();
    // Heights measured at another width no longer hold. The new width must be set before heights()
    // is called, or it would not use the record.
    if (known.width != width) {
        known.heights.clear();
        known.width = width;
    }
    // What shows of the host, in the column's own coordinates, and half as much again on each
    // side made ahead; a made child is dropped only once it is a whole visible length away.
    const Rect shown = carried(visibleArea() ? *visibleArea() : Rect{0, 0, host_.size.width, host_.size.height}, toRoot.inverted());
    // With 600 showing, children are made within 300 of it and dropped beyond 600. The gap keeps a
    // child near one limit from being made and dropped by turns; the minimum keeps a margin when
    // nothing shows.
    const double margin = std::max(shown.height, 1.0) / 2;
    // During keyboard traversal every child is made and none dropped.
    const bool everything = host_.keyboardTraversal;
    std::vector<double> h, y;
    // A child's measured height replaces its estimate and moves those below it, which may bring
    // more into range. Four passes bound the work.
    for (int pass = 0; pass < 4; ++pass) {
        h = heights(width);
        y = tops(h);
        bool madeMore = false;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (items_[i].made || !(everything || overlaps(y[i], h[i], shown.minY() - margin, shown.maxY() + margin))) continue;
            // make(i) stands first so that it runs even after an earlier child was made.
            madeMore = make(i) || madeMore;
        }
        if (!madeMore) break;
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (!items_[i].made || everything || overlaps(y[i], h[i], shown.minY() - 2 * margin, shown.maxY() + 2 * margin)) continue;
        // What the keyboard or a press is on stays.
        const std::string& at = items_[i].made->path;
        if ((!host_.focused.empty() && isWithin(host_.focused, at)) || (!host_.pressed.empty() && isWithin(host_.pressed, at))) continue;
        // It may have shown until this move (a jump far along the list).
        recordDropped(*items_[i].made);
        unmake(i);
    }
    collectChildren();
    // Taken again because the last pass may have made children after the heights were read.
    h = heights(width);
    y = tops(h);
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (!items_[i].made) continue;
        const Size size = items_[i].made->fit({width, std::nullopt});
        // The alignment is the share of spare width put on the left: a child 100 wide in a column
        // of 300 at 0.5 starts 100 in.
        items_[i].made->placeAt({frame.x + (width - size.width) * alignment_, y[i], size.width, size.height}, toRoot);
    }
    double length = std::accumulate(h.begin(), h.end(), 0.0);
    if (!h.empty()) length += spacing_ * static_cast<double>(h.size() - 1);
    const auto answered = std::find_if(answered_.begin(), answered_.end(), [&](const auto& entry) { return entry.first == width; });
    // Nothing to correct when no length was answered for this width; the tolerance keeps rounding
    // from causing endless layouts.
    if (answered == answered_.end() || std::abs(length - answered->second) < 0.001) return;
    // Measured otherwise than estimated: whoever asked for a length asks again.
    clearCache();
    answered_.clear();
    // Within a scope the path is left for its owner to handle; without one, the host lays the
    // column out again after the update.
    if (VisibleAreaScope* scope = visibleAreaScope()) scope->resized.push_back(path);
    else host_.afterUpdate([host = &host_, at = path] { host->relayout(at); });
}

// The first item with this identity answers. An unmade one gives an estimated frame across the
// whole width, so that it can be located before it exists.
std::optional<Rect> LazyStackElement::frameOfIdentity(const std::string& identity) {
    for (std::size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].identity != identity) continue;
        if (items_[i].made) return items_[i].made->frame;
        const auto h = heights(frame.width);
        return Rect{frame.x, tops(h)[i], frame.width, h[i]};
    }
    return std::nullopt;
}

}  // namespace detail

View LazyVStack(std::vector<View> children, HorizontalAlignment alignment, std::optional<double> spacing) {
    const double unit = alignment == HorizontalAlignment::leading ? 0 : alignment == HorizontalAlignment::center ? 0.5 : 1;
    return View(std::make_shared<detail::LazyStackNode>(std::move(children), unit, spacing.value_or(8)));
}

}  // namespace platform::ui
