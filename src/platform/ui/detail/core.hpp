#pragma once
// The inside of the view layer: view nodes (what a View holds), the elements they
// resolve into (laid out, drawn and hit-tested), components with their state, and the
// host's core. Only the layer's sources include this.

#include <any>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ui/accessibility.hpp"
#include "platform/ui/animation.hpp"
#include "platform/ui/color.hpp"
#include "platform/ui/environment.hpp"
#include "platform/ui/detail/depth-pool.hpp"
#include "platform/ui/detail/scroll-shift.hpp"
#include "platform/ui/geometry.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/path.hpp"
#include "platform/ui/state.hpp"
#include "platform/ui/view.hpp"

class QPainter;
class QRect;

namespace platform::ui::detail {

class Element;
class HostCore;
class PopoverElement;
using ElementPtr = std::shared_ptr<Element>;

struct ResolveContext {
    HostCore& host;
    EnvironmentValues environment;
    std::string path;
    std::optional<Axis> stackAxis;  // the axis of the stack a spacer sits in
};

struct Node : std::enable_shared_from_this<Node> {
    virtual ~Node() = default;
    virtual ElementPtr resolve(ResolveContext& context) const = 0;
    // Groups expand into their children inside stacks.
    virtual const std::vector<View>* groupChildren() const { return nullptr; }
    // The identity given with View::id, if this is such a node.
    virtual const std::string* identity() const { return nullptr; }
};

// Resolves a view at a path; an empty view resolves to nothing.
ElementPtr resolveView(const View& view, ResolveContext& context);
// The children of a stack with groups expanded, each with its path segment.
std::vector<std::pair<View, std::string>> expandChildren(const std::vector<View>& children);

// Input and accessibility a modifier attaches to the view it wraps.
struct Attachments {
    std::optional<Shape> contentShape;
    bool hitTesting = true;
    std::function<void(bool)> hover;
    std::function<void()> tap;
    std::function<void(bool)> press;
    std::function<void(const DragValue&)> dragChanged, dragEnded;
    // Told of the end of every press that starts on the element, whichever view takes it.
    std::function<void(const DragValue&)> simultaneousDragEnded;
    std::function<void(double, double)> scroll;
    bool focusable = false;
    bool focusOnPress = false;  // a press gives it the keyboard focus, as text fields take it
    bool tabStop = true;  // a focusable element Tab and Shift-Tab stop at
    std::function<void(bool)> focusChanged;
    // A binding of the focus of the first focusable inside: where it should be, and who
    // hears whenever the focus arrives there or leaves.
    std::optional<bool> focusRequest;
    std::function<void(bool)> focusBinding;
    bool defaultButton = false;  // Return presses the first button inside
    std::function<bool(const KeyPress&)> key;
    std::optional<Key> shortcutKey;
    std::function<bool()> shortcut;
    std::optional<std::string> help;
    std::optional<std::vector<MenuItem>> menu;
    bool menuOnClick = false;  // the menu opens on a primary click too
    std::optional<PointerStyle> pointer;
    std::function<void(std::vector<std::string>)> dropFiles;
    std::function<void(bool)> dropTargeted;

    std::optional<AccessibilityChildren> accessibilityChildren;
    std::optional<std::string> accessibilityLabel, accessibilityValue, accessibilityHint, accessibilityIdentifier;
    std::optional<AccessibilityRole> accessibilityRole;
    std::optional<std::pair<std::size_t, std::size_t>> accessibilityTextSelection;  // anchor, caret
    std::set<AccessibilityTrait> accessibilityTraits;
    bool accessibilityHidden = false;
    std::vector<std::pair<std::string, std::function<void()>>> accessibilityActions;
};

// Where a shadow's picture lay when it was last drawn: the device it was drawn on (its scale
// from the host's points, known only where that was a scale alone, its density and size) and a
// digest of what fixes the grid of its blur and the ends of its caster that do not move.
struct ShadowGrid {
    bool drawn = false;  // drawn on its own since it was made
    bool known = false;
    double scale = 0, density = 0;
    int deviceWidth = 0, deviceHeight = 0;
    std::uint64_t digest = 0;
};

class Element {
public:
    Element(std::string kind, std::string path) : kind(std::move(kind)), path(std::move(path)) {}
    virtual ~Element() = default;

    // The size for a proposal, remembered until the element is replaced.
    Size fit(ProposedSize proposal);
    virtual Size sizeThatFits(ProposedSize proposal) = 0;
    // Places the element in frame (parent coordinates); toRoot maps them to the host's.
    void placeAt(const Rect& frame, const AffineTransform& toRoot);
    virtual void draw(QPainter& painter) const;
    // The sign that the keyboard focus is here, drawn over the whole tree; none by default.
    virtual void drawFocusRing(QPainter&) const {}
    virtual double layoutPriority() const { return children.size() == 1 ? children[0]->layoutPriority() : 0; }
    // How far below the element's top the baseline of the first line of text inside lies
    // when it is laid out at size; none when no text is inside. An element of one child
    // that gives it its whole frame answers for it; others that place children say so.
    virtual std::optional<double> firstBaseline(Size size) {
        return children.size() == 1 ? children[0]->firstBaseline(size) : std::nullopt;
    }
    virtual bool isSpacer() const { return false; }
    // Whether the element draws content of its own (a hit on it counts).
    virtual bool drawsContent() const { return false; }
    // How far drawing reaches beyond the frame (shadows, blur).
    virtual double inkOverflow() const { return 0; }
    // Where what the element draws bends: only within reach of the corners of box (both in
    // the host's points, at devicePixelsPerPoint); elsewhere every line across a side is
    // drawn alike, and nothing lies further out from box than beyond (at most reach). None
    // when not known. look: what is drawn, but for where box lies; subtrees of one look draw
    // alike within reach of box's corners, wherever box lies (0: not known).
    struct StraightSides {
        Rect box;
        double reach = 0;
        double beyond = 0;
        std::uint64_t look = 0;
    };
    virtual std::optional<StraightSides> straightSides(double /*devicePixelsPerPoint*/) const { return std::nullopt; }
    // A rectangle (in the host's points) inside which the element leaves every pixel it
    // covers wholly opaque, whatever lay below: what is drawn there before it is never seen.
    // None when not known.
    virtual std::optional<Rect> opaqueInterior() const { return std::nullopt; }
    // The same, found also among the children of an element that draws them as they are over
    // what lies below (no layer, no clip but a rectangle's), so that a window leaves the ground
    // off what a nested surface paints over. Looks at no more than budget elements.
    virtual std::optional<Rect> opaqueCover(int& budget) const {
        --budget;
        return opaqueInterior();
    }
    // How what the element does itself (beyond what its children draw) varies over pixels a
    // scroll view moves with its content: nowhere (through), not drawn at all (unseen), only
    // across the bends of an outline (outlined: a line along the move crosses its straight
    // runs alike; none: the outlines drawn inside, spread), or anywhere in its ink.
    // coversChildren: the answer holds for everything inside as well.
    struct ShiftBearing {
        enum class Kind { through, unseen, outlined, anywhere } kind = Kind::through;
        std::optional<Path> outline;  // in the host's points
        double spread = 0;            // how far drawing reaches beyond a bend, in points
        bool coversChildren = false;
        bool opaque = false;  // the outline filled with an opaque colour
    };
    virtual ShiftBearing shiftBearing(double devicePixelsPerPoint) const;
    // The shadow the element casts of what is inside it; none for any other element.
    struct CastShadow {
        Color color;
        double radius = 0;
        Point offset;
        bool operator==(const CastShadow&) const = default;
    };
    virtual std::optional<CastShadow> castShadow() const { return std::nullopt; }
    // Whether a change of the frame alone changes what the element shows of its children (a
    // clip cuts them to its outline), though it draws nothing of its own.
    virtual bool cutsChildren() const { return false; }
    // Where anything of the element and its children may show (in the host's points), when it
    // cuts them to less than their ink: a clip shows nothing beyond its outline. None when
    // nothing cuts them.
    virtual std::optional<Rect> shownWithin() const { return std::nullopt; }
    // Whether what the subtree's placements change spreads beyond it (a shadow): what they
    // change is gathered while it is placed, for changedBand.
    virtual bool spreadsChanges() const { return false; }
    // Where what the element draws may change when only its frame did: it was placed at before
    // with ink beforeInk and now lies where it is placed, toRoot and everything else as they
    // were. Into gets a few rectangles in the host's points that hold every pixel that may
    // change, and the answer is true; false when that is not known, and the whole of its old
    // and new ink is drawn again. inside: what the subtree's placements changed meanwhile, when
    // the element spreads changes (all of them known as rectangles, else the answer is false).
    virtual bool changedBand(const Rect& /*before*/, const Rect& /*beforeInk*/, const DamageList& /*inside*/, DamageList& /*into*/) const {
        return false;
    }
    // How a shadow was last drawn, where it keeps that; none for any other element.
    virtual ShadowGrid* drawnGrid() const { return nullptr; }
    // Whether the element, of the same kind as other, draws as other would at the same frame
    // and transform, its children apart (which are compared themselves); false when not known.
    virtual bool drawsAlike(const Element& /*other*/) const { return false; }
    // The text read out for the element when its container combines its children.
    virtual std::string spokenText() const { return {}; }
    virtual AccessibilityRole naturalRole() const { return AccessibilityRole::none; }
    // Sizes and placement are measured afresh: something inside changed.
    void clearCache() {
        cache_.clear();
        placed_ = false;
    }
    // Whether a placement at the same frame and transform, with nothing inside changed, may
    // be kept as it is: not so for what places by more than that (the host's scroll offsets,
    // what a scroll view shows, the host's size).
    virtual bool keepsPlacement() const { return true; }
    // Whether a drawn value moves what is inside it (a scale), not only how it is drawn.
    virtual bool placesByDrawnValue() const { return false; }
    bool isPlaced() const { return placed_; }
    // Places what is inside again where the element stands, for a drawn value that moved it.
    void placeAgain();
    // What the element draws changed while nothing inside was placed anew (a drawn value, or
    // what such a value moved inside it): its ink is taken again from its children's, unless
    // inkToo is false (what is inside reaches as far as before).
    void touch(bool inkToo = true);

    std::string kind;
    std::string path;
    Rect frame;
    AffineTransform toRoot;
    Rect inkBounds;  // in the host's points: what drawing may touch
    // The change of the tree that last touched what the element draws: its making, a move or
    // new size of it or of anything inside, a child made or gone. While it holds, the element
    // draws as it did.
    std::uint64_t changed = nextChange();
    std::vector<ElementPtr> children;
    Attachments* attachments = nullptr;  // set by modifier elements
    // While a body that ran again is laid out: the element its last run made here, which
    // draws alike, so that only what moved between the two is drawn again.
    Element* predecessor = nullptr;
    // The host's index of paths: whether the element is in it, and the last walk that met it.
    bool indexed = false;
    std::uint64_t indexWalk = 0;

protected:
    // Sets the children's frames; the default gives every child the element's frame.
    virtual void place();
    // The transform from the children's coordinates to the element's (drawing effects).
    virtual AffineTransform childTransform() const { return {}; }
    void drawChildren(QPainter& painter) const;
    // opaqueCover of an element that draws its children as they are: its own, else the last
    // child's that has one.
    std::optional<Rect> coverAmongChildren(int& budget) const;

private:
    static std::uint64_t nextChange();
    Rect inkFromPlacement() const;

    std::vector<std::pair<ProposedSize, Size>> cache_;
    std::size_t childrenPlaced_ = 0;  // how many children the last placement placed
    bool placed_ = false;  // placed since made or since its cache was cleared
    bool placesByMore_ = false;  // it or something inside does not keep its placement
};

// An animated value: where it moves from and to, and how, since when.
struct Motion {
    double from = 0, to = 0, velocity = 0;
    std::optional<Animation> animation;
    double start = 0;
    bool running = false;
};
// Where the motion stands at time at, with its velocity; a motion that finished stops.
double presentedAt(Motion& motion, double at, double& velocity);
// Sends the motion toward target from where it stands now, by animation or else the
// transaction's (at once when there is none or the transaction disables animations).
void retarget(Motion& motion, double target, const std::optional<Animation>& animation, const Transaction& transaction, double now);

// What a DrawnValue reads: a value of a component moved at each frame by the host, and the
// elements that draw with it.
struct DrawnChannel {
    Motion motion;
    double presented = 0;  // as of the last update
    struct Drawer {
        std::weak_ptr<Element> element;
        // The elements it lies in, innermost first, as of the host's tree version.
        std::vector<Element*> above;
        std::uint64_t version = 0;  // none yet
    };
    std::vector<Drawer> drawers;
    bool used = true;     // the body's last run read it: only then does it keep the host moving
    bool listed = false;  // among the host's moving values
};

// A component: a body drawn from props with state, redrawn on its own when its state,
// an observed model or an animation changes.
class ComponentNode : public Node {
public:
    ComponentNode(std::string typeName, std::shared_ptr<const void> props, bool (*equal)(const void*, const void*),
                  std::function<View(const void*, ViewContext&)> body)
        : typeName(std::move(typeName)), props(std::move(props)), equal(equal), body(std::move(body)) {}
    ElementPtr resolve(ResolveContext& context) const override;
    bool sameProps(const ComponentNode& other) const {
        return equal && other.equal == equal && other.typeName == typeName && equal(props.get(), other.props.get());
    }

    std::string typeName;
    std::shared_ptr<const void> props;
    bool (*equal)(const void*, const void*);
    std::function<View(const void*, ViewContext&)> body;
};

class ComponentElement : public Element {
public:
    ComponentElement(std::shared_ptr<const ComponentNode> node, std::string path)
        : Element(node->typeName, std::move(path)), node(std::move(node)) {}
    ~ComponentElement() override;
    Size sizeThatFits(ProposedSize proposal) override;
    bool drawsAlike(const Element& other) const override { return other.kind == kind; }
    std::optional<Rect> opaqueCover(int& budget) const override { return coverAmongChildren(budget); }
    // Runs the body and resolves what it returns.
    void evaluate(HostCore& host);

    std::shared_ptr<const ComponentNode> node;
    EnvironmentValues environment;
    std::map<std::string, std::shared_ptr<std::any>, std::less<>> states;
    using AnimatedValue = Motion;
    std::map<std::string, AnimatedValue, std::less<>> animations;
    std::map<std::string, std::shared_ptr<DrawnChannel>, std::less<>> drawnAnimations;
    struct Subscription {
        ObservableObject* model;
        std::weak_ptr<const void> lifetime;
        long id;
    };
    std::vector<Subscription> subscriptions;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    bool animating = false;
    Transaction transaction;
    // The host's update in which the body last ran.
    std::uint64_t ranInUpdate = 0;
    // The run of a body around it in which a resolve last took it again.
    std::uint64_t takenInRun = 0;

private:
    void dropSubscriptions();
};

class HostCore {
public:
    HostCore(View root, Size size, FrameClock* clock);
    ~HostCore();

    // Layout and state.
    UpdateStats update();
    void invalidate(const std::string& componentPath);
    double now() const { return clock_->now(); }
    const Transaction& currentTransaction() const { return transaction_; }
    void withTransaction(const Transaction& transaction, const std::function<void()>& body);
    Element* find(const std::string& path) const;
    // Moves the keyboard focus to element (none: nowhere), telling both ends.
    void setFocus(Element* element);
    // What Tab moves through, in tree order, outside hidden parts (also those hidden from
    // assistive technology); as of the last layout.
    const std::vector<Element*>& focusables() const { return focusables_; }
    // The first view marked as the default button, or none.
    Element* defaultButton() const { return defaultButton_; }
    // The popover shown (presentedPopover's answer), as of the last layout.
    PopoverElement* presentedPopover() const { return presented_; }
    // Walks of the whole tree made for the focus (what Tab moves through, the focus hooks, the
    // default button, the popover shown) since the host was made.
    std::uint64_t focusWalks() const { return focusWalks_; }
    // The first element inside (element included) with a press action, or none.
    static Element* firstPressable(Element& element);
    // Components known from the last resolve, reused when a resolve meets them again.
    std::shared_ptr<ComponentElement> takeComponent(const std::string& path);
    void keepComponent(std::shared_ptr<ComponentElement> component);
    bool isDirty(const std::string& path) const;
    void clearDirty(const std::string& path);
    // The transaction a component's body runs in: the one it was changed in, else the
    // one of the component redone around it.
    Transaction transactionFor(const std::string& path) const;
    // Moves the components inside a reused element back among the known ones (while a body
    // runs again, they never left).
    void keepSubtree(Element& element);
    // A component's body is about to make its children anew: the host takes those it had, for
    // the index while a body around it runs again, and for a throw below to give them back.
    void willReplaceChildren(ComponentElement& component);
    void countBody() { ++stats_.bodiesEvaluated; }
    std::uint64_t updateNumber() const { return updates_; }
    // Runs once the update under way has laid everything out.
    void afterUpdate(std::function<void()> action) { afterUpdate_.push_back(std::move(action)); }
    void countElement() { ++stats_.elementsCreated; }
    // A drawn value whose motion runs: the host advances it at each update while it does.
    void keepMoving(const std::shared_ptr<DrawnChannel>& channel);
    // The element draws with value: a frame that moves the value draws it again.
    static void drawsWith(const DrawnValue& value, const ElementPtr& element);
    // A layout whose damage is the whole host: what it changes is more than what moves (the
    // size, the focus ring).
    void requestLayout() { layoutNeeded_ = wholeLayoutDamage_ = true; }
    // A layout whose damage is what it moves (a scroll).
    void requestMovingLayout() { layoutNeeded_ = true; }
    std::map<std::string, double>& scrollOffsets() { return scrollOffsets_; }
    // What each scroll view last reported and whether the user moved it, by path.
    struct ScrollRecord {
        std::optional<ScrollGeometry> reported;
        bool byHand = false;  // a user scroll moved it since the last layout
        std::function<void(ScrollPhase)> onPhase;  // the view's, as of its last layout
    };
    std::map<std::string, ScrollRecord>& scrollRecords() { return scrollRecords_; }
    // A scroll view moving to the place a request asked for. The place follows the child the
    // request named while it moves, as a lazy column inside measures what it makes.
    struct ScrollMotion {
        double from = 0, to = 0, start = 0;
        Animation animation = Animation::linear(0);
        std::string target;  // the identity of the child, empty: a fixed place
        ScrollRequest::Placement placement = ScrollRequest::Placement::center;
    };
    std::map<std::string, ScrollMotion>& scrollMotions() { return scrollMotions_; }
    // The serial of the last request each scroll view took.
    std::map<std::string, unsigned long>& scrollSerials() { return scrollSerials_; }
    // The size each view with a size-change action was last reported at, by path.
    std::map<std::string, Size>& reportedSizes() { return reportedSizes_; }
    // What a lazy column knows of its children across updates, by the column's path: which
    // it made at the last layout (by their paths inside it), and the heights it measured at
    // the width it was last placed at.
    struct LazyRecord {
        std::set<std::string> made;
        std::map<std::string, double> heights;
        std::optional<double> width;
    };
    std::map<std::string, LazyRecord>& lazyRecords() { return lazyRecords_; }
    // The value each animation bound to a value last saw, by the view's path.
    struct BoundValue {
        std::shared_ptr<const void> value;
        bool (*equal)(const void*, const void*) = nullptr;
    };
    std::map<std::string, BoundValue>& boundValues() { return boundValues_; }
    // While an animation bound to a changed value resolves what is inside it: the transaction
    // the components evaluated there run in.
    void pushTransaction(const Transaction& transaction) { transactionOverrides_.push_back(transaction); }
    void popTransaction() { transactionOverrides_.pop_back(); }
    // The components at path and inside it go (a lazy column dropped the child there).
    void forgetComponents(const std::string& path);
    // Elements were made or dropped outside a body's run (a lazy column's children): the
    // index of paths is made afresh at the next layout.
    void elementsMadeOrDropped() { indexStale_ = true, ++treeVersion_; }
    // The element at path measures afresh, and so does everything around it, at the next update.
    void relayout(const std::string& path);
    // Whether a component's body runs in this update's resolve, which is taken back whole
    // when a body below it throws.
    bool resolvingBodies() const { return runAgain_ || rebuildReplaced_; }
    // A body run as the tree is laid out (a lazy column's child) threw: the update goes on,
    // and hands the first such exception to its caller once it is done.
    void bodyFailed(std::exception_ptr failure) {
        if (!failure_) failure_ = std::move(failure);
    }

    View root;
    Size size;
    EnvironmentValues environment;
    // Told when a component becomes due for a redraw while none was.
    std::function<void()> onNeedsUpdate;
    ElementPtr rootElement;
    bool rootDirty = true;
    // What the updates since the host last drew changed, in points.
    Rect undrawn;
    // The same as a few rectangles, which together cover all that must be drawn of it: two
    // changes far apart are drawn as two, not as all between them.
    DamageList undrawnParts;
    // What a scroll moved since then (a path of none: nothing): a host keeping its pixels
    // moves them.
    ScrollShift keptShift;
    // The pixels of the device each piece of the last drawing of changes was painted on.
    std::vector<Rect> piecesPainted;
    // A window's drawing of the tree runs on the painting thread, started ahead of its paint.
    bool drawingAhead = false;

    // Input state.
    std::set<std::string> hovered;
    std::string pressed;  // path of the modifier that took the press
    std::vector<std::string> alongside;  // paths of the modifiers that hear the press as well
    bool pressInside = false;
    std::optional<DragValue> drag;
    std::string focused;
    std::string dropTarget;  // path of the drop target a drag of files hovers
    // The keyboard moved the focus last (not the pointer): lazy columns then make every child,
    // so that Tab reaches them all, and the focused element shows its focus ring.
    bool keyboardTraversal = false;
    // The focus moved by keyboard since the last layout: the scroll views around it bring it
    // into view.
    bool revealFocus = false;

    bool needsUpdate() const;
    bool isAnimating() const;

private:
    void reindex();
    // Moves the focus where the views' focus bindings ask it to be.
    void applyFocusRequests();
    // Brings the index up to date below element after its body ran again: before holds what
    // was below it, alive until then. Only the elements made and those gone are hashed.
    void reindexBelow(Element& element, const std::vector<ElementPtr>& before);
    void clearCachesAbove(const std::string& path);
    // The elements path lies inside, in the index, innermost first (the element at path too).
    template <class Visit>
    void forEachAbove(const std::string& path, Visit visit) const;
    // Moves the drawn values that run to the clock's time; those that moved.
    std::vector<std::shared_ptr<DrawnChannel>> advanceDrawnValues();
    // What draws with a value that moved is drawn again, and what a scale moved is placed
    // again, with nothing else laid out.
    void drawMovedValues(const std::vector<std::shared_ptr<DrawnChannel>>& moved);
    // Scroll offsets, moves and requests of scroll views no longer in the tree go, and the
    // sizes reported of views gone.
    void forgetGoneScrollViews();
    // Adds what the last layout moved and damaged to the kept shift (wholeDamage: the update
    // damaged the whole host); undrawnBefore is what was left to draw before it.
    void keepShift(const Rect& undrawnBefore, bool wholeDamage);

    LayoutShifts layoutShifts_;
    FrameClock* clock_;
    SteadyFrameClock steadyClock_;
    Transaction transaction_;
    Transaction updateTransaction_;
    std::map<std::string, std::shared_ptr<ComponentElement>> components_;
    std::map<std::string, std::shared_ptr<ComponentElement>> pool_;
    // Each component whose body made its children anew, with those it had.
    using Replaced = std::vector<std::pair<const Element*, std::vector<ElementPtr>>>;
    // While a component's body runs again, the components inside it stay where they are and
    // a resolve takes each at most once; those no resolve took go when it is done.
    struct RunAgain {
        std::string inside;  // the component's path and a slash
        std::uint64_t run = 0;
        Replaced replaced;  // children bodies inside remade
    };
    std::optional<RunAgain> runAgain_;
    std::uint64_t runsAgain_ = 0;
    // While the whole tree is made again: the children the bodies replaced, for a body that
    // throws to leave the tree as it was.
    std::optional<Replaced> rebuildReplaced_;
    // Drops the components inside the one run again that no resolve took again; before:
    // what was below it, filled in.
    void settleRunAgain(const ComponentElement& component, const std::vector<ElementPtr>& childrenBefore, std::vector<ElementPtr>& before);
    // Takes back a resolve that threw half-way below the elements of top: each component whose
    // body made its children anew has those it had again, the components known inside (keys
    // that begin with inside) are those below top as it stands again, and those whose bodies ran
    // in this update are listed in rerun, to run again at the next one.
    void takeBackResolve(const std::vector<ElementPtr>& top, const Replaced& replaced, const std::string& inside,
                         std::vector<std::pair<std::string, Transaction>>& rerun);
    // The component run again threw: its part stands as it was (childrenBefore below it), to
    // run again at the next update, and the actions its run asked for after the update go.
    void takeBackRunAgain(ComponentElement& component, const std::vector<ElementPtr>& childrenBefore, std::size_t actionsBefore,
                          std::vector<std::pair<std::string, Transaction>>& rerun);
    // The whole tree made again threw: the tree stands as it was, to be made again at the next
    // update.
    void takeBackRebuild(std::size_t actionsBefore);
    // The components whose bodies ran for what was taken back are marked to run again, and the
    // host asks for the update that runs them.
    void markAgain(std::vector<std::pair<std::string, Transaction>>& rerun);
    std::map<std::string, Transaction> dirty_;
    // Every element by path: looked up by the whole path, never in order.
    std::unordered_map<std::string, Element*> index_;
    // Views with a focus binding or request, each with the focusable it speaks for: kept by
    // reindex, so that an update that changes nothing walks nothing for the focus.
    struct FocusHook {
        Element* owner;
        Element* target;
    };
    std::vector<FocusHook> focusHooks_;
    std::vector<Element*> focusables_;
    bool focusedHidden_ = false;  // the focused element lies in a hidden part, as of the last reindex
    Element* defaultButton_ = nullptr;
    PopoverElement* presented_ = nullptr;
    std::map<std::string, double> scrollOffsets_;
    std::map<std::string, ScrollRecord> scrollRecords_;
    std::map<std::string, ScrollMotion> scrollMotions_;
    std::map<std::string, unsigned long> scrollSerials_;
    std::map<std::string, Size> reportedSizes_;
    std::map<std::string, LazyRecord> lazyRecords_;
    std::map<std::string, BoundValue> boundValues_;
    std::vector<Transaction> transactionOverrides_;
    EnvironmentValues resolvedEnvironment_;
    bool layoutNeeded_ = true;
    bool wholeLayoutDamage_ = true;
    bool indexStale_ = true;
    std::uint64_t indexWalks_ = 0;
    // A body run since the last focus walk made or dropped an element the walk takes note of.
    bool focusWalkDue_ = true;
    std::string focusedAtWalk_;     // the focus as of the last focus walk
    std::size_t elementCount_ = 0;  // elements in the tree, kept by reindexBelow between walks
    std::uint64_t focusWalks_ = 0;
    std::uint64_t updates_ = 0;
    UpdateStats stats_;
    std::vector<std::weak_ptr<DrawnChannel>> movingDrawn_;
    // Changes whenever elements are made or dropped anywhere in the tree, so that what was
    // found of it by path holds while it stands.
    std::uint64_t treeVersion_ = 1;
    std::vector<std::function<void()>> afterUpdate_;
    // The first exception a body threw in this update, handed on once the rest is up to date.
    std::exception_ptr failure_;
};

// A view with a popover (popover.hpp): children[0] is the anchor and, while presented,
// children[1] the floating content, placed in the host's coordinates and drawn after the
// whole tree.
class PopoverElement : public Element {
public:
    static constexpr double gap = 4;  // points between the anchor and the content
    PopoverElement(std::string path, const HostCore& host, std::function<void()> dismiss);
    Size sizeThatFits(ProposedSize proposal) override { return children[0]->fit(proposal); }
    std::optional<double> firstBaseline(Size size) override { return children[0]->firstBaseline(size); }
    void draw(QPainter& painter) const override { children[0]->draw(painter); }
    bool keepsPlacement() const override { return false; }  // the content stays within the host's size
    Element* content() const { return children.size() > 1 ? children[1].get() : nullptr; }

    std::function<void()> dismiss;

protected:
    void place() override;

private:
    const HostCore& host_;
    Attachments own_;
};
// The first popover of the tree with its content shown, depth first, or none.
PopoverElement* presentedPopover(Element& root);

// Hit testing: the chain of elements under a point, innermost first; while popover (the
// host's presented one, or none) shows, only inside it.
std::vector<Element*> hitChain(Element& root, PopoverElement* popover, Point location);
// The innermost drop target whose region holds the point, or none.
Element* dropTargetAt(Element& root, Point location);
// The innermost scroll view whose frame holds the point, where the views take the pointer.
Element* scrollViewAt(Element& root, Point location);
// Every element whose hover region holds the point.
void hoverTargets(Element& element, Point location, std::vector<Element*>& into);
bool regionContains(const Element& element, Point location);

// The bounding box of a rectangle carried by a transform.
Rect carried(const Rect& rect, const AffineTransform& transform);
// What two rectangles share: of no area where they do not meet.
Rect intersection(const Rect& a, const Rect& b);
// Whether path is at or inside the element at ancestor (paths grow by "/" and "#" segments).
bool isWithin(const std::string& path, const std::string& ancestor);
// The element at path inside from (from included), reached through the elements on the way;
// none when it is not there.
Element* descendant(Element& from, const std::string& path);

// While a scroll view places its content: what of the host it shows (in the host's points),
// so that a lazy column inside makes only the children near it. None outside scroll views.
const Rect* visibleArea();
// An element dropped while the host lays out: what it drew must be drawn again without it.
void recordDropped(const Element& element);
// From its making until stop, the damage the placements record is held back; release records
// it but for what lies inside cover (in the host's points), which something drawn over it
// paints opaquely, before and after. Nothing is held inside a scroll view's moved content.
class CoveredDamageScope {
public:
    CoveredDamageScope();
    ~CoveredDamageScope();
    void stop();
    void release(const std::optional<Rect>& cover);
    CoveredDamageScope(const CoveredDamageScope&) = delete;
    CoveredDamageScope& operator=(const CoveredDamageScope&) = delete;

private:
    std::vector<Rect>* outer_;
    std::optional<DepthPooled<std::vector<Rect>>> held_;
};
class VisibleAreaScope {
public:
    // The area is cut to the one of a scroll view around, if any.
    explicit VisibleAreaScope(Rect area);
    ~VisibleAreaScope();
    const Rect& area() const { return area_; }
    VisibleAreaScope(const VisibleAreaScope&) = delete;
    VisibleAreaScope& operator=(const VisibleAreaScope&) = delete;
    // The paths of lazy columns whose length changed while placed inside, for the scroll
    // view to measure again.
    std::vector<std::string> resized;

private:
    Rect area_;
    VisibleAreaScope* outer_;
};
// The scope of the scroll view placing its content now, or none.
VisibleAreaScope* visibleAreaScope();

// A column that makes its children only as they come near the visible area.
class LazyStackElement : public Element {
public:
    struct Item {
        View view;
        std::string segment;  // of the child's path inside the column
        std::string key;  // the child's path inside the column: segment and identity
        std::string identity;  // given with View::id, empty when none
        ElementPtr made;
    };
    LazyStackElement(std::string path, HostCore& host, EnvironmentValues environment, double alignment, double spacing,
                     std::vector<Item> items);
    Size sizeThatFits(ProposedSize proposal) override;
    // None: its children are made only as they come into view.
    std::optional<double> firstBaseline(Size) override { return std::nullopt; }
    bool keepsPlacement() const override { return false; }  // what it makes follows what is shown
    // Where the child of that identity is placed, or would be once made (estimated from the
    // heights known); none when no child has it.
    std::optional<Rect> frameOfIdentity(const std::string& identity);
    // Makes the children the last layout made, so that their components keep their state.
    void makeRemembered();

protected:
    void place() override;

private:
    // Whether it made the child: one whose body threw is left to the next layout.
    bool make(std::size_t index);
    void unmake(std::size_t index);
    void collectChildren();
    HostCore::LazyRecord& record();
    // Each child's height (measured, else the mean of those measured) at width.
    std::vector<double> heights(std::optional<double> width);
    std::vector<double> tops(const std::vector<double>& heights) const;

    HostCore& host_;
    EnvironmentValues environment_;
    double alignment_;  // 0 leading, 0.5 centre, 1 trailing
    double spacing_;
    std::vector<Item> items_;
    // The lengths sizeThatFits gave, by the width asked, since they last changed.
    std::vector<std::pair<std::optional<double>, double>> answered_;
};

// Everything that waited to be drawn is drawn: no damage or scroll shift is left pending.
void forgetUndrawn(HostCore& host);

// Drawing of the host's whole tree into an image, the keyboard's focus ring over it.
// Unblended (a window without a compositing manager, cut to what is drawn), shadows are
// left out: they lie where nothing is drawn over what is below.
// Cut to pieces of the device (pixels), an element is drawn only where its ink reaches one.
void drawTree(const HostCore& host, QPainter& painter, bool blended = true, const std::vector<QRect>* pieces = nullptr);
// The whole tree drawn into picture (device pixels, scale of them to a point) over ground;
// nothing is left waiting to be drawn.
void drawWhole(HostCore& host, QImage& picture, double scale, Color ground);
// The device pixels to draw again for what waits (whole, or parts that cover all of it
// that must be drawn), within the picture's: the parts when they leave much of the whole out.
void pixelsToDraw(const DamageList& parts, const Rect& whole, double scale, const QRect& within, std::vector<QRect>& pixels);
// Into picture, which holds the host's last frame, only what changed since: the pixels a
// scroll moved are moved, the rest drawn again over ground. Gives the points drawn or moved.
// pieces: what pixelsToDraw gives for what waits within the picture, when the caller has
// worked it out already (not used while a scroll's move waits).
Rect drawChanges(HostCore& host, QImage& picture, double scale, Color ground, const std::vector<QRect>* pieces = nullptr);

// Accessibility nodes of a subtree.
std::vector<AccessibilityNode> accessibilityNodes(const Element& element, const HostCore& host);

}  // namespace platform::ui::detail
