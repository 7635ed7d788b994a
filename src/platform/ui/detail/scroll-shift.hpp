#pragma once
// Kept pixels moved with a scroll view's content: a host drawing into a picture it keeps
// between frames moves what a scroll moved by whole device pixels, and draws again only what
// came into view and what changed, not the whole list.

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.hpp"

class QImage;
class QRect;

namespace platform::ui::detail {

class Element;
class HostCore;

// Damage as a few rectangles, in the host's points: a strip at each end of a list stays two
// strips, not the list between them.
class DamageList {
public:
    void add(const Rect& rect);
    void add(const DamageList& other);
    void clear() { rects_.clear(); }
    const std::vector<Rect>& rects() const { return rects_; }
    // What lies in area is also where the pixels moved by `by` inside it take it.
    void carryAlong(const Rect& area, Point by);

private:
    std::vector<Rect> rects_;
};

// What a scroll moved since the host last drew.
struct ScrollShift {
    std::string path;  // the scroll view's
    Rect area;         // what of it shows, in the host's points
    Point by;          // how far its content moved
    bool usable = true;  // else the pixels stay and what changed is drawn as it is
    DamageList undrawn;  // what to draw once the pixels moved
};

// What one layout moved and damaged, for a host that may move its kept pixels.
struct LayoutShifts {
    DamageList outside;  // damage where nothing moved with a scroll's content, as it was and is
    DamageList inside;   // damage inside the content that moved, where it now lies
    int moves = 0;       // scroll views that moved their content
    std::string path;    // the last of them, its area and how far its content moved
    Rect area;
    Point by;
    bool broken = false;  // the pixels cannot follow: more than one moved, or not alike

    void clear() {
        outside.clear(), inside.clear();
        moves = 0, path.clear(), area = {}, by = {}, broken = false;
    }
};

// Set while a host lays out; none otherwise.
LayoutShifts* layoutShifts();
class LayoutShiftsScope {
public:
    explicit LayoutShiftsScope(LayoutShifts* shifts);
    ~LayoutShiftsScope();
    LayoutShiftsScope(const LayoutShiftsScope&) = delete;
    LayoutShiftsScope& operator=(const LayoutShiftsScope&) = delete;

private:
    LayoutShifts* outer_;
};

// While a scroll view places the content it moved by `by`: what moves along with it needs
// no drawing.
class ShiftScope {
public:
    explicit ShiftScope(Point by);
    ~ShiftScope();
    ShiftScope(const ShiftScope&) = delete;
    ShiftScope& operator=(const ShiftScope&) = delete;
    Point by;

private:
    const ShiftScope* outer_;
};

// A scroll view moved its content by `by` (nothing when by is none), showing area of it;
// shiftable: what moved with it was placed once, along with it.
void recordContentMove(const std::string& path, const Rect& area, Point by, bool shiftable);
// Whether what is placed now moves with a scroll view's content.
bool placedInMovedContent();
// An element that draws was placed (its ink was `before`, is `now`), inside the visible area
// shown of the scroll views around it, if any.
void recordPlacement(const Rect& before, const Rect& now, const Rect* shown);

// Moves the picture's pixels as the kept shift says and gives the device pixels to draw again
// (whole, from the ground up); false when the pixels cannot be moved (a move by part of a
// pixel, something around the list that does not move alike), and nothing was moved.
bool moveKeptPixels(const HostCore& host, const ScrollShift& shift, double scale, QImage& picture, std::vector<QRect>& toDraw);
// How many times the process has moved kept pixels with a scroll (by at least one pixel).
long keptPixelMoves();

// The device pixels of damage in points, whole points and a little beyond, as a window asks the
// window system for: what antialiasing spills past an element's ink is drawn again with it.
QRect damagedPixels(const Rect& damage, double scale, const QRect& within);

}  // namespace platform::ui::detail
