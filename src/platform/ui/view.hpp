#pragma once
// Views as values: a view says what to show, composed from stacks, shapes, text and
// symbols with modifiers. A ViewHost (host.hpp) turns a view into laid-out elements,
// keeps their state, animates, draws and routes input.
//
// Layout follows one rule: a parent proposes a size to each child, the child chooses
// its own size, and the parent places it. Modifiers wrap the view they modify, so the
// order of modifiers matters (padding then background differs from the reverse).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/ui/animation.hpp"
#include "platform/ui/color.hpp"
#include "platform/ui/environment.hpp"
#include "platform/ui/font.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/path.hpp"

namespace platform::ui {

class ViewContext;
class Image;
namespace detail {
struct Node;
struct DrawnChannel;
}

// A value an animation moves that only changes how a part is drawn (ViewContext::drawnAnimated),
// for the drawing modifiers that take one: while it moves, the host advances it at each frame
// itself, without running the body that made it or laying the tree out, and draws again only
// what the modified part covers.
class DrawnValue {
public:
    explicit DrawnValue(std::shared_ptr<const detail::DrawnChannel> channel, std::function<double(double)> through = {});
    // The value as of the host's last update.
    double value() const;
    // The same motion through f: a scale of 0.95 + 0.15 times it, say.
    DrawnValue map(std::function<double(double)> f) const;
    const std::shared_ptr<const detail::DrawnChannel>& channel() const { return channel_; }

private:
    std::shared_ptr<const detail::DrawnChannel> channel_;
    std::function<double(double)> through_;
};

// A flexible frame: bounds and ideal sizes along each axis (none: the child's), built
// by chaining, e.g. FrameSpec().maxWidth(infinity).alignment(Alignment::leading()).
struct FrameSpec {
    std::optional<double> minWidthValue, idealWidthValue, maxWidthValue;
    std::optional<double> minHeightValue, idealHeightValue, maxHeightValue;
    Alignment alignmentValue;

    FrameSpec minWidth(double v) const { return with(&FrameSpec::minWidthValue, v); }
    FrameSpec idealWidth(double v) const { return with(&FrameSpec::idealWidthValue, v); }
    FrameSpec maxWidth(double v) const { return with(&FrameSpec::maxWidthValue, v); }
    FrameSpec minHeight(double v) const { return with(&FrameSpec::minHeightValue, v); }
    FrameSpec idealHeight(double v) const { return with(&FrameSpec::idealHeightValue, v); }
    FrameSpec maxHeight(double v) const { return with(&FrameSpec::maxHeightValue, v); }
    FrameSpec alignment(Alignment a) const {
        FrameSpec copy = *this;
        copy.alignmentValue = a;
        return copy;
    }

private:
    FrameSpec with(std::optional<double> FrameSpec::*field, double v) const {
        FrameSpec copy = *this;
        copy.*field = v;
        return copy;
    }
};

enum class TextAlignment { leading, center, trailing };
enum class TruncationMode { head, middle, tail };
enum class Axis { horizontal, vertical };

// scrollArea: the visible part of a scroll view, its frame the clip of what it holds.
// switchControl: an on/off control drawn as a switch (value "1" or "0").
enum class AccessibilityRole { none, group, staticText, button, link, image, checkBox, slider, textField, list, scrollArea, switchControl };
// notEnabled: a control that cannot be used now (a disabled button).
enum class AccessibilityTrait { heading, link, button, selected, image, staticText, notEnabled };
// How an element stands for what it contains: as one element whose label joins the
// labels inside (combine), as a container of separate elements (contain), or alone
// with only its own label (ignore).
enum class AccessibilityChildren { combine, contain, ignore };

enum class PointerStyle { arrow, link, text, grab };

// Who moves a scroll view: nobody (idle), the user (tracking, interacting, decelerating),
// or a scroll the program asked for (animating). The wheel is interacting.
enum class ScrollPhase { idle, tracking, interacting, decelerating, animating };
// "idle", "tracking", "interacting", "decelerating" or "animating".
std::string_view scrollPhaseName(ScrollPhase phase);
// A scroll view's lengths along its axis, in points.
struct ScrollGeometry {
    double offset = 0;  // how far the content is moved back, 0 at its start
    double content = 0;
    double container = 0;
    bool operator==(const ScrollGeometry&) const = default;
};
// Asks a scroll view to bring the child identified by id (View::id, anywhere inside it)
// to a place in its visible area, once per serial: the request is carried out at the
// first layout that sees a new serial, and serial 0 asks nothing. A child not found
// leaves the scroll where it is; scrolling by the user stops a move under way.
struct ScrollRequest {
    // visible: the least move that shows the child whole, its start first when it is longer.
    enum class Placement { center, bottom, visible };
    std::string id;
    Placement placement = Placement::center;
    unsigned long serial = 0;
    std::optional<Animation> animation;  // none: at once
};
struct ScrollViewOptions {
    bool startsAtEnd = false;  // shown first with the content's end in view
    // After a layout in which the geometry changed (once shown, then on every change).
    std::function<void(const ScrollGeometry&)> onGeometry;
    // A user scroll reports its phase before the offset moves and idle after the layout that
    // moved it; a requested scroll reports animating, then idle once it has arrived.
    std::function<void(ScrollPhase)> onPhase;
    ScrollRequest request;
};
// How a view's drawing is put onto what lies below it: over it, or erasing it where the
// view draws (by the view's opacity).
enum class BlendMode { normal, destinationOut };

// A point of a gradient mask: at location (0 to 1 along the gradient) the content shows
// at this opacity.
struct GradientStop {
    double location = 0;
    double opacity = 1;
};

struct DragValue {
    Point startLocation;
    Point location;
    Size translation() const { return {location.x - startLocation.x, location.y - startLocation.y}; }
};

enum class Key { other, tab, enter, space, escape, left, right, up, down, backspace, home, end, deleteForward };
// The edit menu's commands, which reach the focused view as key presses: Ctrl-Z undo,
// Ctrl-Shift-Z redo, Ctrl-X cut, Ctrl-C copy, Ctrl-V paste, Ctrl-Shift-V paste as plain
// text, Ctrl-A select all.
enum class EditCommand { undo, redo, cut, copy, paste, pasteAsPlainText, selectAll };
struct KeyPress {
    Key key = Key::other;
    std::string text;  // the characters typed, UTF-8
    bool shift = false;
    bool control = false;
    bool alt = false;
    std::optional<EditCommand> edit = std::nullopt;  // the edit command these keys give
};
// The edit command of a letter key ('a' to 'z') with its modifiers; none for other keys.
std::optional<EditCommand> editCommandFor(char letter, bool control, bool shift, bool alt);
// Ctrl-Q, which quits from every window.
bool isQuitKey(char letter, bool control, bool shift, bool alt);

struct MenuItem {
    std::string title;
    std::function<void()> action;
    bool enabled = true;
    bool separator = false;
    std::vector<MenuItem> submenu = {};  // not empty: the item opens these instead of acting
    std::string symbol = {};  // drawn before the title, as SymbolImage names it
    std::string help = {};  // the item's tool tip
    static MenuItem divider() { return {"", {}, false, true, {}}; }
    static MenuItem menu(std::string title, std::vector<MenuItem> items, bool enabled = true) {
        return {std::move(title), {}, enabled, false, std::move(items)};
    }
};

// What a button style is given to draw one button.
struct ButtonConfiguration;
using ButtonStyle = std::function<class View(const ButtonConfiguration&, ViewContext&)>;

class View {
public:
    // Shows nothing and takes no room: stacks leave it out altogether.
    View() = default;
    explicit View(std::shared_ptr<const detail::Node> node) : node_(std::move(node)) {}
    bool isEmpty() const { return !node_; }

    // Layout.
    View padding(double amount = 8) const { return padding(EdgeInsets::all(amount)); }
    View padding(EdgeInsets insets) const;
    View frame(std::optional<double> width, std::optional<double> height, Alignment alignment = {}) const;
    View frame(FrameSpec spec) const;
    // Proposes nothing along the fixed axes, so the view takes its ideal size there.
    View fixedSize(bool horizontal = true, bool vertical = true) const;
    View layoutPriority(double priority) const;
    View background(View view, Alignment alignment = {}) const;
    View overlay(View view, Alignment alignment = {}) const;

    // Drawing effects; none of them changes the layout.
    View offset(double x, double y) const;
    View opacity(double opacity) const;
    View opacity(DrawnValue opacity) const;
    View scaleEffect(double scale, Point anchor = {0.5, 0.5}) const;  // anchor in unit coordinates
    View scaleEffect(DrawnValue scale, Point anchor = {0.5, 0.5}) const;
    View rotationEffect(double degrees, Point anchor = {0.5, 0.5}) const;
    View clipShape(Shape shape) const;
    View clipped() const { return clipShape(Shape::rectangle()); }
    View shadow(Color color, double radius, double x = 0, double y = 0) const;
    View blur(double radius) const;
    // Shows the content through a linear gradient of opacities from start to end (unit
    // coordinates of the frame), each side continuing the nearest stop.
    View gradientMask(Point start, Point end, std::vector<GradientStop> stops) const;
    View hidden() const;
    // Draws the content into a layer of its own first, so that a blend mode inside acts on
    // the content alone.
    View compositingGroup() const;
    View blendMode(BlendMode mode) const;

    // Environment written for everything inside.
    View font(Font font) const;
    View foregroundColor(Color color) const;
    View lineLimit(std::optional<int> lines) const;
    // Points added between one line of text and the next, beyond the font's own.
    View lineSpacing(double points) const;
    View multilineTextAlignment(TextAlignment alignment) const;
    View truncationMode(TruncationMode mode) const;
    View underline(bool active, std::optional<Color> color = std::nullopt) const;
    // Buttons inside take no presses, keys or accessibility presses while disabled, draw
    // their style's disabled look and say they are not enabled; a disabled container
    // keeps everything inside disabled.
    View disabled(bool disabled = true) const;
    template <class T>
    View environment(const EnvironmentKey<T>& key, T value) const {
        return environmentWriter([&key, value](EnvironmentValues& values) { values.set(key, value); });
    }
    View environmentWriter(std::function<void(EnvironmentValues&)> write) const;

    // Input.
    View contentShape(Shape shape) const;
    View allowsHitTesting(bool enabled) const;
    View onHover(std::function<void(bool)> action) const;
    View onTapGesture(std::function<void()> action) const;
    // A target for files dragged from other applications (file paths only, nothing else
    // a drag offers): perform gets the absolute paths of a drop on the view; targeted hears
    // true while a drag of files hovers over the view and false once it left or dropped.
    View onDropFiles(std::function<void(std::vector<std::string> paths)> perform,
                     std::function<void(bool)> targeted = {}) const;
    // Called with true when a press starts on the view and false when it ends.
    View onPress(std::function<void(bool)> action) const;
    View onDrag(std::function<void(const DragValue&)> changed, std::function<void(const DragValue&)> ended = {}) const;
    // Hears the end of every press that starts on the view, a click or a drag, also one a
    // view inside takes for itself (a button, a text selection); ended gets the whole drag.
    View simultaneousDrag(std::function<void(const DragValue&)> ended) const;
    View onScroll(std::function<void(double dx, double dy)> action) const;
    // After a layout in which the view's size changed: once when first laid out, then on
    // every change.
    View onSizeChange(std::function<void(Size)> action) const;
    View focusable(std::function<void(bool)> focusChanged = {}) const;
    // Binds the keyboard focus of the first focusable view inside (this one included) to a
    // value: at each update the focus moves there while isFocused holds and leaves it when it
    // does not. changed hears true or false whenever the focus arrives there or leaves.
    View focused(bool isFocused, std::function<void(bool)> changed) const;
    // The window's default button: Return (without Ctrl or Alt) presses the first button
    // inside wherever the focus is, unless a text field is being edited.
    View defaultButton() const;
    // While wanted, a focusable view takes the keyboard focus after the update that shows it
    // so; unlike the binding above it never takes the focus away. A caller keeps wanted in step
    // with focusChanged.
    View focused(bool wanted) const;
    // The focusable views inside draw their own sign of the keyboard focus: the layer draws
    // no ring around them.
    View focusEffectDisabled(bool disabled = true) const;
    // Keys while the view (or a focusable inside it) has the focus; true when handled.
    View onKeyPress(std::function<bool(const KeyPress&)> action) const;
    // A key pressed without modifiers that nothing focused took: the first view in the tree
    // with a shortcut for it (outside parts that take no hits) runs action, which returns
    // false when it does not take the key now, leaving it to the next.
    View keyboardShortcut(Key key, std::function<bool()> action) const;
    View help(std::string text) const;
    View contextMenu(std::vector<MenuItem> items) const;
    // The same menu, opened by a primary click as well: a menu drawn as a button.
    View menuOnClick(std::vector<MenuItem> items) const;
    View pointerStyle(PointerStyle style) const;

    // Accessibility.
    View accessibilityElement(AccessibilityChildren children) const;
    View accessibilityLabel(std::string label) const;
    View accessibilityValue(std::string value) const;
    View accessibilityHint(std::string hint) const;
    View accessibilityRole(AccessibilityRole role) const;
    View accessibilityAddTraits(AccessibilityTrait trait) const;
    View accessibilityHidden(bool hidden = true) const;
    View accessibilityAction(std::string name, std::function<void()> action) const;
    View accessibilityIdentifier(std::string identifier) const;
    // A text field's selection as assistive technology reads it: where it began and the
    // caret, in bytes of the value.
    View accessibilityTextSelection(std::size_t anchor, std::size_t caret) const;

    // Identity: a view whose id changes is a new view (its state starts afresh).
    View id(std::string identity) const;

    // In an update that finds value changed since the last one, the components inside take
    // animation (none: no animation) for what they animate without an animation of their own,
    // as if the update ran inside withAnimation; other updates leave them as they are.
    template <class T>
    View animation(std::optional<Animation> animation, const T& value) const {
        return animationBound(std::move(animation), std::make_shared<const T>(value),
                              [](const void* a, const void* b) { return *static_cast<const T*>(a) == *static_cast<const T*>(b); });
    }
    View animationBound(std::optional<Animation> animation, std::shared_ptr<const void> value,
                        bool (*equal)(const void*, const void*)) const;

    const std::shared_ptr<const detail::Node>& node() const { return node_; }

private:
    std::shared_ptr<const detail::Node> node_;
};

struct ButtonConfiguration {
    View label;
    bool isPressed = false;
    bool isFocused = false;
    bool isEnabled = true;
};

// Stacks. A spacing of none is the standard 8 points. A row aligned on the first text
// baseline puts the baseline of the first line of text in each child (the bottom edge of a
// child without text) at one height; a stack's own first baseline is that of its first
// child with text inside.
View HStack(std::vector<View> children, VerticalAlignment alignment = VerticalAlignment::center,
            std::optional<double> spacing = std::nullopt);
View VStack(std::vector<View> children, HorizontalAlignment alignment = HorizontalAlignment::center,
            std::optional<double> spacing = std::nullopt);
View ZStack(std::vector<View> children, Alignment alignment = {});
// A column whose children are made only as they come near what the scroll view around it
// shows (the host's bounds outside one), so that a long list costs about what is in view.
// It takes the width offered, proposes it to every child and stacks them at their ideal
// heights; a child not made yet counts as tall as the mean of those measured. While the
// keyboard moves the focus, every child is made, so that Tab reaches them all.
View LazyVStack(std::vector<View> children, HorizontalAlignment alignment = HorizontalAlignment::center,
                std::optional<double> spacing = std::nullopt);
// Takes the room a stack has left along its axis, at least minLength points.
View Spacer(double minLength = 0);
// Several views as one item of a stack; outside a stack they are stacked in depth.
View Group(std::vector<View> children);

View Text(std::string text);
// A symbol set at the start of a text's first line, two spaces before the words, at the
// text's size in its own colour; the lines wrap around it and it is not read out.
struct InlineSymbol {
    std::string name;
    Color color;
    bool operator==(const InlineSymbol&) const = default;
};
View Text(std::string text, InlineSymbol leading);
// A named symbol drawn from the symbol font (typefaces.hpp) at the environment's font size.
View SymbolImage(std::string name);
// A bitmap, smoothly scaled to fill the frame it is offered (its own size in points where
// offered nothing); read as an image by assistive technology unless hidden.
View ImageView(const Image& image);
View ColorFill(Color color);  // fills what it is offered

enum class LineCap { butt, round, square };

View Fill(Shape shape, Color color);
// The ends of an open outline take the cap.
View Stroke(Shape shape, Color color, double lineWidth = 1, LineCap cap = LineCap::butt);
// The stroke drawn inside the edge: the outline inset by half the line width.
View StrokeBorder(Shape shape, Color color, double lineWidth = 1);

View Button(std::function<void()> action, View label, ButtonStyle style = {});

class Pasteboard;
struct TextFieldOptions {
    std::function<void()> onSubmit;  // Return
    std::function<void(bool)> onFocusChange;  // the field took or lost the keyboard focus
    bool focused = false;  // asks for the keyboard focus, see View::focused
    std::string accessibilityLabel;
    std::shared_ptr<Pasteboard> pasteboard;  // none: the general one
};
// A single-line text field in the environment's font and colour, the placeholder faded
// while the text is empty. It edits at its caret, at the end of the text until moved: the
// arrows move it by characters, Home and End to the ends, Shift extends the selection
// (drawn behind the text), Ctrl-A selects everything, typing, Backspace, Delete and a
// paste (of the clipboard's first line) replace the selection, copy and cut take it, and
// Return submits (see text-editing.hpp). A press gives it the keyboard focus. The caller
// owns the text.
View TextField(std::string placeholder, std::string text, std::function<void(std::string)> onChange,
               TextFieldOptions options = {});
// A range of selected text: from anchor (where the drag began) to active (where it is),
// in UTF-16 units; equal ends select nothing.
struct TextSelection {
    int anchor = 0;
    int active = 0;
    bool operator==(const TextSelection&) const = default;
};
// Text the user can select with the pointer (a press takes the keyboard focus, a drag
// selects) and copy with Ctrl-C as plain text; Ctrl-A selects it all, and the selection
// goes when the focus leaves. Laid out and read out as Text is. Without tabStop, Tab passes
// it by (many blocks of text in a list).
View SelectableText(std::string text, std::shared_ptr<Pasteboard> pasteboard = nullptr, bool tabStop = true);

// Content larger than the view along axis, moved by scrolling and clipped to the view.
// A scroll view that leaves the tree forgets how far it was scrolled.
View ScrollView(View content, Axis axis = Axis::vertical);
View ScrollView(View content, Axis axis, ScrollViewOptions options);
View ScrollView(View content, Axis axis, ScrollRequest request);

// A container that measures and places its children itself, for arrangements the stacks
// do not make (a row that wraps, say). Every pass asks the children afresh.
class LayoutSubviews {
public:
    virtual ~LayoutSubviews() = default;
    virtual std::size_t count() const = 0;
    // The child's size for a proposal; one of neither width nor height asks its ideal size.
    virtual Size sizeThatFits(std::size_t child, ProposedSize proposal) = 0;
    // While placing: the child's top-left corner goes to origin (in the coordinates of the
    // bounds given to placeSubviews), at its size for the proposal. A child left unplaced
    // takes no room at the bounds' origin.
    virtual void place(std::size_t child, Point origin, ProposedSize proposal) = 0;
};

class Layout {
public:
    virtual ~Layout() = default;
    virtual Size sizeThatFits(ProposedSize proposal, LayoutSubviews& subviews) const = 0;
    virtual void placeSubviews(const Rect& bounds, ProposedSize proposal, LayoutSubviews& subviews) const = 0;
};

// The children laid out by layout; kind names the container in ElementFrame::kind.
View CustomLayout(std::string kind, std::shared_ptr<const Layout> layout, std::vector<View> children);

// One view per item, each identified by its id so that its state follows the item.
template <class Item, class IdOf, class Make>
View ForEach(const std::vector<Item>& items, IdOf idOf, Make make) {
    std::vector<View> views;
    views.reserve(items.size());
    for (const auto& item : items) views.push_back(make(item).id(idOf(item)));
    return Group(std::move(views));
}

// A view of its own: props (the fields the caller gives) and a body drawn from them
// with a context that holds its state. When props compare equal to the last ones and
// nothing the body read changed, the body is not run again.
namespace detail {
View makeComponent(std::string typeName, std::shared_ptr<const void> props,
                   bool (*equal)(const void*, const void*), std::function<View(const void*, ViewContext&)> body);
}

template <class Props>
View Component(std::string typeName, Props props, std::function<View(const Props&, ViewContext&)> body) {
    bool (*equal)(const void*, const void*) = nullptr;
    if constexpr (std::equality_comparable<Props>)
        equal = [](const void* a, const void* b) { return *static_cast<const Props*>(a) == *static_cast<const Props*>(b); };
    return detail::makeComponent(std::move(typeName), std::make_shared<Props>(std::move(props)), equal,
                                 [body = std::move(body)](const void* p, ViewContext& context) {
                                     return body(*static_cast<const Props*>(p), context);
                                 });
}

// A view drawn afresh at every frame of the host's clock while active (content gets the
// frame's time in seconds); inactive, it is drawn like any view, when its inputs change.
View TimelineView(bool active, std::function<View(double now)> content);

// The layer's own environment values, read by the views above.
struct StandardEnvironment {
    static const EnvironmentKey<ColorScheme> colorScheme;
    static const EnvironmentKey<Font> font;
    static const EnvironmentKey<Color> foregroundColor;
    static const EnvironmentKey<std::optional<int>> lineLimit;
    static const EnvironmentKey<TextAlignment> multilineTextAlignment;
    static const EnvironmentKey<TruncationMode> truncationMode;
    static const EnvironmentKey<std::optional<Color>> underline;  // none: no underline
    // The desktop asks for less motion: views that loop stand still. Set by the host's owner.
    static const EnvironmentKey<bool> reduceMotion;
    static const EnvironmentKey<double> lineSpacing;
    static const EnvironmentKey<bool> isEnabled;  // false inside View::disabled
    // The colour of the ring the layer draws around a focusable view while the keyboard
    // moved the focus to it; none inside View::focusEffectDisabled.
    static const EnvironmentKey<std::optional<Color>> focusRing;
};

}  // namespace platform::ui
