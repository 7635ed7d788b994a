#pragma once
// Immediate drawing for what a view tree does not describe well (a logo, a waveform): a
// graphics context with a transform stack, drawn into by a Canvas view or straight
// into an image.

#include <functional>
#include <vector>

#include "platform/ui/color.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/image.hpp"
#include "platform/ui/path.hpp"
#include "platform/ui/view.hpp"

namespace platform::ui {

class GraphicsContext {
public:
    virtual ~GraphicsContext() = default;
    virtual void save() = 0;
    virtual void restore() = 0;
    virtual void translate(double x, double y) = 0;
    virtual void scale(double sx, double sy) = 0;
    virtual void fill(const Path& path, const Color& color) = 0;
    virtual void stroke(const Path& path, const Color& color, double lineWidth) = 0;
    // The outline in dashes: the pattern's lengths in points, on first, then off.
    virtual void strokeDashed(const Path& path, const Color& color, double lineWidth, const std::vector<double>& pattern) = 0;
    // The image scaled smoothly into the rectangle.
    virtual void draw(const Image& image, const Rect& rect) = 0;

    // The context being drawn into on this thread, if any: set while a Canvas or
    // drawImage runs its drawing.
    static GraphicsContext* current();
};

// Makes context the current one for its lifetime.
class CurrentContextScope {
public:
    explicit CurrentContextScope(GraphicsContext* context);
    ~CurrentContextScope();
    CurrentContextScope(const CurrentContextScope&) = delete;
    CurrentContextScope& operator=(const CurrentContextScope&) = delete;

private:
    GraphicsContext* previous_;
};

// A view that draws with draw(context, size) in its own coordinates; it takes what it
// is offered, like a shape. draw may run on the painting thread while the application's
// thread goes on with its events: it captures the values it draws, and reads no model.
View Canvas(std::function<void(GraphicsContext&, Size)> draw);
// A canvas whose drawing follows from draw's own values and the size alone (never from a
// model read while drawing) and stays within its frame: drawn once into a picture kept with
// the view while its size and where it falls on the pixels hold, as a stored waveform in a
// list is drawn each frame. What it draws beyond its frame is cut. It runs where a Canvas's
// draw does.
View KeptCanvas(std::function<void(GraphicsContext&, Size)> draw);

// Runs draw into a transparent image of size points at scale pixels per point.
Image drawImage(Size size, double scale, const std::function<void(GraphicsContext&)>& draw);

}  // namespace platform::ui
