#include "platform/ui/host.hpp"

#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <string_view>
#include <utility>

#include "platform/ui/application.hpp"
#include "platform/ui/detail/core.hpp"
#include "platform/ui/detail/drawing.hpp"
#include "platform/ui/detail/painting-thread.hpp"
#include "platform/ui/detail/qt-convert.hpp"

namespace platform::ui {

// ---- observable models and state ----------------------------------------------------

ObservableObject::~ObservableObject() = default;

long ObservableObject::subscribe(Observer observer) {
    long id = next_++;
    observers_.emplace(id, std::move(observer));
    return id;
}

void ObservableObject::unsubscribe(long subscription) { observers_.erase(subscription); }

void ObservableObject::notifyChanged() {
    // Observers may unsubscribe while being told.
    auto copy = observers_;
    for (auto& [id, observer] : copy)
        if (observers_.count(id)) observer();
}

const EnvironmentValues& ViewContext::environment() const { return component_.environment; }
const Transaction& ViewContext::transaction() const { return component_.transaction; }

std::shared_ptr<std::any> ViewContext::stateSlot(std::string_view name) {
    auto found = component_.states.find(name);
    if (found != component_.states.end()) return found->second;
    auto slot = std::make_shared<std::any>();
    component_.states.emplace(std::string(name), slot);
    return slot;
}

std::function<void()> ViewContext::invalidator() const {
    std::weak_ptr<bool> alive = component_.alive;
    auto* host = &host_;
    std::string path = component_.path;
    return [alive, host, path] {
        if (alive.lock()) host->invalidate(path);
    };
}

void ViewContext::observe(ObservableObject& model) {
    for (const auto& subscription : component_.subscriptions)
        if (subscription.model == &model && !subscription.lifetime.expired()) return;
    component_.subscriptions.push_back({&model, model.lifetime(), model.subscribe(invalidator())});
}

double ViewContext::animated(std::string_view name, double target, std::optional<Animation> animation) {
    double now = host_.now();
    auto found = component_.animations.find(name);
    if (found == component_.animations.end()) {
        detail::ComponentElement::AnimatedValue settled;
        settled.from = settled.to = target;
        component_.animations.emplace(std::string(name), settled);
        return target;
    }
    auto& value = found->second;
    if (target != value.to) detail::retarget(value, target, animation, component_.transaction, now);
    double velocity = 0;
    double result = detail::presentedAt(value, now, velocity);
    if (value.running) component_.animating = true;
    return result;
}

DrawnValue ViewContext::drawnAnimated(std::string_view name, double target, std::optional<Animation> animation) {
    auto& channel = component_.drawnAnimations[std::string(name)];
    if (!channel) {
        channel = std::make_shared<detail::DrawnChannel>();
        channel->motion.from = channel->motion.to = channel->presented = target;
        return DrawnValue(channel);
    }
    channel->used = true;
    const double now = host_.now();
    if (target != channel->motion.to) detail::retarget(channel->motion, target, animation, component_.transaction, now);
    double velocity = 0;
    channel->presented = detail::presentedAt(channel->motion, now, velocity);
    if (channel->motion.running) host_.keepMoving(channel);
    return DrawnValue(channel);
}

DrawnValue::DrawnValue(std::shared_ptr<const detail::DrawnChannel> channel, std::function<double(double)> through)
    : channel_(std::move(channel)), through_(std::move(through)) {}

double DrawnValue::value() const { return through_ ? through_(channel_->presented) : channel_->presented; }

DrawnValue DrawnValue::map(std::function<double(double)> f) const {
    if (!through_) return DrawnValue(channel_, std::move(f));
    return DrawnValue(channel_, [inner = through_, f = std::move(f)](double v) { return f(inner(v)); });
}

void ViewContext::onAppear(std::function<void()> action) {
    auto shown = stateSlot("\x01appeared");
    if (shown->has_value()) return;
    *shown = true;
    host_.afterUpdate(std::move(action));
}

void ViewContext::afterUpdate(std::function<void()> action) { host_.afterUpdate(std::move(action)); }

double ViewContext::timeline(bool everyFrame) {
    if (everyFrame) component_.animating = true;
    return host_.now();
}

Color ViewContext::animatedColor(std::string_view name, Color target, std::optional<Animation> animation) {
    std::string base(name);
    // A spring overshoots, and one turned back carries its velocity past where it started:
    // a colour's components stay between 0 and 1 all the same.
    const auto component = [&](const char* part, double value) { return std::clamp(animated(base + part, value, animation), 0.0, 1.0); };
    return Color{component(".r", target.red), component(".g", target.green), component(".b", target.blue), component(".a", target.alpha)};
}

namespace detail {

// ---- motion --------------------------------------------------------------------------

double presentedAt(Motion& motion, double at, double& velocity) {
    if (!motion.running) {
        velocity = 0;
        return motion.to;
    }
    double distance = motion.to - motion.from;
    double v0 = distance != 0 ? motion.velocity / distance : 0;
    auto sample = motion.animation->sample(at - motion.start, v0);
    velocity = sample.velocity * distance;
    if (sample.finished) motion.running = false;
    return motion.from + distance * sample.fraction;
}

void retarget(Motion& motion, double target, const std::optional<Animation>& animation, const Transaction& transaction, double now) {
    std::optional<Animation> chosen = animation ? animation : transaction.animation;
    if (transaction.disablesAnimations) chosen.reset();
    double velocity = 0;
    double current = presentedAt(motion, now, velocity);
    motion = {};
    motion.to = target;
    motion.from = chosen ? current : target;
    if (chosen) motion.velocity = velocity, motion.animation = chosen, motion.start = now, motion.running = true;
}

// ---- elements ------------------------------------------------------------------------

Size Element::fit(ProposedSize proposal) {
    for (const auto& [p, s] : cache_)
        if (p == proposal) return s;
    Size s = sizeThatFits(proposal);
    if (cache_.size() > 16) cache_.erase(cache_.begin());
    cache_.emplace_back(proposal, s);
    return s;
}

namespace {
// Set while a host lays out: where moved and resized drawing is recorded, and how many
// elements were placed again.
thread_local Rect* layoutDamage = nullptr;
thread_local int* layoutPlacements = nullptr;

// What the placements inside an element that spreads changes (a shadow) changed: as
// rectangles, or not known (whole). One per depth of such elements, kept for the next layout.
struct InsideChanges {
    DamageList parts;
    bool whole = false;
    void clear() { parts.clear(), whole = false; }
};
thread_local InsideChanges* insideChanges = nullptr;
class InsideChangesScope {
public:
    InsideChangesScope() : outer_(std::exchange(insideChanges, own_.get())) {}
    ~InsideChangesScope() { insideChanges = outer_; }
    InsideChangesScope(const InsideChangesScope&) = delete;
    InsideChangesScope& operator=(const InsideChangesScope&) = delete;
    const InsideChanges& changes() const { return *own_; }

private:
    DepthPooled<InsideChanges> own_;
    InsideChanges* outer_;
};

// The rectangles a placement changed, kept for the next layout: a frame allocates none.
DamageList& bandParts() {
    thread_local DamageList parts;
    return parts;
}

// While what lies under an opaque cover is placed: the damage it records, held back.
thread_local std::vector<Rect>* covered = nullptr;

// Damage where nothing moves with a scroll's content: held back under a cover, else recorded.
void addDamage(const Rect& damage) {
    if (covered) return covered->push_back(damage);
    *layoutDamage = layoutDamage->united(damage);
    if (LayoutShifts* shifts = layoutShifts()) shifts->outside.add(damage);
}
}  // namespace

CoveredDamageScope::CoveredDamageScope() : outer_(covered) {
    if (!layoutDamage || placedInMovedContent()) return;
    held_.emplace();
    covered = held_->get();
}

void CoveredDamageScope::stop() {
    if (held_ && covered == held_->get()) covered = outer_;
}

void CoveredDamageScope::release(const std::optional<Rect>& cover) {
    if (!held_) return;
    stop();
    for (const Rect& damage : **held_) {
        const Rect inside = cover ? intersection(damage, *cover) : Rect{};
        if (inside.isEmpty()) {
            addDamage(damage);
            continue;
        }
        // What lies around the cover, in up to four pieces.
        if (inside.minY() > damage.minY()) addDamage({damage.x, damage.y, damage.width, inside.minY() - damage.minY()});
        if (inside.maxY() < damage.maxY()) addDamage({damage.x, inside.maxY(), damage.width, damage.maxY() - inside.maxY()});
        if (inside.minX() > damage.minX()) addDamage({damage.x, inside.y, inside.minX() - damage.minX(), inside.height});
        if (inside.maxX() < damage.maxX()) addDamage({inside.maxX(), inside.y, damage.maxX() - inside.maxX(), inside.height});
    }
    held_.reset();
}

CoveredDamageScope::~CoveredDamageScope() { release(std::nullopt); }

std::uint64_t Element::nextChange() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

void Element::placeAt(const Rect& newFrame, const AffineTransform& parentToRoot) {
    const Rect previous = inkBounds;
    const bool moved = !(frame == newFrame) || !(toRoot == parentToRoot);
    // Where what is drawn here was: at the element's last placement, or at the one of the
    // element a body's last run made here, which drew alike.
    const Element* const before = std::exchange(predecessor, nullptr);
    const Rect drawnInk = before ? before->inkBounds : previous;
    const Rect drawnFrame = before ? before->frame : frame;
    const bool turned = !((before ? before->toRoot : toRoot) == parentToRoot);
    // Kept, it stands where another stood (a reordered row): what that changes around it is
    // not known as rectangles.
    if (insideChanges && before && placed_) insideChanges->whole = true;
    // Nothing inside changed since it was placed here: every frame inside stands.
    if (placed_ && !moved && !placesByMore_) return;
    if (layoutPlacements) ++*layoutPlacements;
    // Where the children showed, for a clip whose content reaches beyond its outline.
    const std::optional<Rect> shownBefore = layoutDamage && !drawnInk.isEmpty() ? (before ? before : this)->shownWithin() : std::nullopt;
    frame = newFrame;
    toRoot = parentToRoot;
    // Made since the last layout, or holding other children: what a shadow around casts is
    // not known as rectangles.
    if (insideChanges && (drawnInk.isEmpty() || (!before && children.size() != childrenPlaced_))) insideChanges->whole = true;
    std::optional<InsideChangesScope> gathered;
    if (layoutDamage && spreadsChanges()) gathered.emplace();
    place();
    placed_ = true;
    placesByMore_ = !keepsPlacement();
    for (const auto& child : children) placesByMore_ = placesByMore_ || child->placesByMore_;
    inkBounds = inkFromPlacement();
    const double overflow = inkOverflow();
    if (moved || !(previous == inkBounds) || children.size() != childrenPlaced_) changed = nextChange();
    childrenPlaced_ = children.size();
    for (const auto& child : children) changed = std::max(changed, child->changed);
    // What draws itself and moved or changed size must be drawn again where it was and
    // where it is (containers only draw what their children draw), or only where its pixels
    // may change, when it knows that of a new frame. A clip that moved changes what it shows
    // of its children.
    const bool inkChanged = !(drawnInk == inkBounds);
    const bool cuts = cutsChildren() && (turned || !(drawnFrame == frame));
    if (insideChanges && placedInMovedContent()) insideChanges->whole = true;
    if (layoutDamage && (drawsContent() || overflow > 0 || cuts)) {
        // Inside a scroll view what moves beyond its frame is cut away when drawn, but for what
        // antialiasing spills in past the frame's edge from just outside.
        const Rect* shown = visibleArea();
        DamageList& parts = bandParts();
        parts.clear();
        const bool spreads = gathered.has_value();
        // Made again where it was, drawing alike, it changes only where its band from one
        // placement to the same one says (a rounded outline: nowhere; a shadow: what changed
        // inside, spread), where it knows that.
        const bool inPlace = before && !inkChanged && !cuts && !turned && drawnFrame == frame;
        const bool banded = (inkChanged || cuts || inPlace) && !turned && !drawnInk.isEmpty() && !placedInMovedContent() &&
                            !(spreads && gathered->changes().whole) &&
                            changedBand(drawnFrame, drawnInk, spreads ? gathered->changes().parts : parts, parts);
        gathered.reset();
        if (banded) {
            for (const Rect& part : parts.rects()) {
                const Rect cut = shown ? intersection(part.insetBy(-1, -1), *shown) : part;
                addDamage(cut);
                if (insideChanges) insideChanges->parts.add(cut);
            }
            return;
        }
        // Made again where it was, it is drawn again whole, as what a body makes anew is.
        if (inkChanged || cuts || before) {
            Rect moved = drawnInk.united(inkBounds);
            // Beyond the outline it had and has, nothing of what it cuts ever showed.
            if (shownBefore)
                if (const std::optional<Rect> shownNow = shownWithin()) moved = intersection(moved, shownBefore->united(*shownNow));
            const Rect cut = shown ? intersection(moved.insetBy(-1, -1), *shown) : moved;
            if (insideChanges) insideChanges->whole = true;
            // Where nothing moves with a scroll, what recordPlacement would record is this.
            if (covered) return addDamage(cut);
            *layoutDamage = layoutDamage->united(cut);
            if (!inkChanged)
                if (LayoutShifts* shifts = layoutShifts()) shifts->outside.add(cut);
        }
        recordPlacement(drawnInk, inkBounds, shown);
    }
}

Rect Element::inkFromPlacement() const {
    // Drawing reaches the frame (through the transform to the host) and whatever the
    // children reach.
    const Point corners[] = {{frame.minX(), frame.minY()}, {frame.maxX(), frame.minY()}, {frame.minX(), frame.maxY()}, {frame.maxX(), frame.maxY()}};
    double minX = INFINITY, minY = INFINITY, maxX = -INFINITY, maxY = -INFINITY;
    for (auto c : corners) {
        Point p = toRoot.apply(c);
        minX = std::min(minX, p.x), minY = std::min(minY, p.y), maxX = std::max(maxX, p.x), maxY = std::max(maxY, p.y);
    }
    Rect bounds{minX, minY, maxX - minX, maxY - minY};
    for (const auto& child : children) bounds = bounds.united(child->inkBounds);
    const double overflow = inkOverflow();
    return overflow > 0 ? bounds.insetBy(-overflow, -overflow) : bounds;
}

void Element::placeAgain() {
    placed_ = false;
    placeAt(frame, toRoot);
}

void Element::touch(bool inkToo) {
    if (inkToo) inkBounds = inkFromPlacement();
    changed = nextChange();
}

void recordDropped(const Element& element) {
    if (insideChanges) insideChanges->whole = true;
    if (!layoutDamage || element.inkBounds.isEmpty()) return;
    const Rect* shown = visibleArea();
    *layoutDamage = layoutDamage->united(shown ? intersection(element.inkBounds.insetBy(-1, -1), *shown) : element.inkBounds);
    recordPlacement(element.inkBounds, {}, shown);
}

void Element::place() {
    AffineTransform inner = childTransform().then(toRoot);
    for (auto& child : children) child->placeAt(frame, inner);
}

void Element::draw(QPainter& painter) const { drawChildren(painter); }

void Element::drawChildren(QPainter& painter) const {
    for (const auto& child : children)
        if (mayShow(painter, *child)) child->draw(painter);
}

std::optional<Rect> Element::coverAmongChildren(int& budget) const {
    if (auto own = Element::opaqueCover(budget)) return own;
    for (auto child = children.rbegin(); child != children.rend() && budget > 0; ++child)
        if (auto cover = (*child)->opaqueCover(budget)) return cover;
    return std::nullopt;
}

// ---- components ----------------------------------------------------------------------

ElementPtr ComponentNode::resolve(ResolveContext& context) const {
    auto self = std::static_pointer_cast<const ComponentNode>(shared_from_this());
    auto previous = context.host.takeComponent(context.path);
    if (previous && previous->node->typeName == typeName) {
        bool reusable = !context.host.isDirty(previous->path) && previous->node->sameProps(*this) &&
                        previous->environment == context.environment;
        previous->node = self;
        previous->environment = context.environment;
        if (!reusable) previous->evaluate(context.host);
        else context.host.keepSubtree(*previous);
        context.host.keepComponent(previous);
        return previous;
    }
    context.host.countElement();
    auto component = std::make_shared<ComponentElement>(self, context.path);
    component->environment = context.environment;
    component->evaluate(context.host);
    context.host.keepComponent(component);
    return component;
}

ComponentElement::~ComponentElement() {
    *alive = false;
    dropSubscriptions();
}

void ComponentElement::dropSubscriptions() {
    for (const Subscription& subscription : subscriptions)
        if (!subscription.lifetime.expired()) subscription.model->unsubscribe(subscription.id);
    subscriptions.clear();
}

Size ComponentElement::sizeThatFits(ProposedSize proposal) {
    return children.empty() ? Size{} : children[0]->fit(proposal);
}

void ComponentElement::evaluate(HostCore& host) {
    host.countBody();
    ranInUpdate = host.updateNumber();
    transaction = host.transactionFor(path);
    host.clearDirty(path);
    animating = false;
    // Models are observed afresh by each run of the body.
    dropSubscriptions();
    // A drawn value the body no longer reads keeps its motion but moves the host no more.
    for (auto& [name, channel] : drawnAnimations) channel->used = false;
    ViewContext context(*this, host);
    View body = node->body(node->props.get(), context);
    ResolveContext inner{host, environment, path + "/" + node->typeName, std::nullopt};
    host.willReplaceChildren(*this);
    children.clear();
    if (auto element = resolveView(body, inner)) children.push_back(element);
    clearCache();
}

// ---- the host ------------------------------------------------------------------------

HostCore::HostCore(View root, Size size, FrameClock* clock) : root(std::move(root)), size(size), clock_(clock ? clock : &steadyClock_) {
    ensureApplication();
}

HostCore::~HostCore() {
    rootElement.reset();
    components_.clear();
    pool_.clear();
}

void HostCore::invalidate(const std::string& componentPath) {
    const bool first = dirty_.empty();
    dirty_[componentPath] = transaction_;
    if (first && onNeedsUpdate) onNeedsUpdate();
}

bool HostCore::isDirty(const std::string& path) const { return dirty_.count(path) > 0; }
void HostCore::clearDirty(const std::string& path) { dirty_.erase(path); }
Transaction HostCore::transactionFor(const std::string& path) const {
    if (!transactionOverrides_.empty()) return transactionOverrides_.back();
    auto found = dirty_.find(path);
    return found == dirty_.end() ? updateTransaction_ : found->second;
}

void HostCore::withTransaction(const Transaction& transaction, const std::function<void()>& body) {
    Transaction saved = transaction_;
    transaction_ = transaction;
    body();
    transaction_ = saved;
}

std::shared_ptr<ComponentElement> HostCore::takeComponent(const std::string& path) {
    if (runAgain_) {
        if (path.compare(0, runAgain_->inside.size(), runAgain_->inside) != 0) return nullptr;
        auto found = components_.find(path);
        if (found == components_.end() || found->second->takenInRun == runAgain_->run) return nullptr;
        found->second->takenInRun = runAgain_->run;
        return found->second;
    }
    auto found = pool_.find(path);
    if (found == pool_.end()) return nullptr;
    auto component = found->second;
    pool_.erase(found);
    return component;
}

void HostCore::keepComponent(std::shared_ptr<ComponentElement> component) {
    if (runAgain_) component->takenInRun = runAgain_->run;
    components_[component->path] = std::move(component);
}

void HostCore::keepSubtree(Element& element) {
    if (runAgain_) {
        for (auto& child : element.children) {
            if (auto* component = dynamic_cast<ComponentElement*>(child.get())) component->takenInRun = runAgain_->run;
            keepSubtree(*child);
        }
        return;
    }
    for (auto& child : element.children) {
        if (auto component = std::dynamic_pointer_cast<ComponentElement>(child)) {
            pool_.erase(component->path);
            components_[component->path] = component;
            ++stats_.componentsMoved;
        }
        keepSubtree(*child);
    }
}

void HostCore::willReplaceChildren(ComponentElement& component) {
    // Its children are cleared next: the record takes them, one that had none included, as a
    // throw below gives each what it had.
    if (runAgain_) runAgain_->replaced.emplace_back(&component, std::move(component.children));
    else if (rebuildReplaced_) rebuildReplaced_->emplace_back(&component, std::move(component.children));
}

[[gnu::cold]] void HostCore::takeBackResolve(const std::vector<ElementPtr>& top, const Replaced& replaced, const std::string& inside,
                                             std::vector<std::pair<std::string, Transaction>>& rerun) {
    // The first record of each is what it had before the resolve. Elements the resolve made are
    // never reached from top, and their keys never stand for one that is.
    std::map<const Element*, const std::vector<ElementPtr>*> earlier;
    for (const auto& [element, children] : replaced) earlier.emplace(element, &children);
    // Those the resolve made go; those it had are held by the tree taken back.
    for (auto it = components_.lower_bound(inside); it != components_.end() && it->first.compare(0, inside.size(), inside) == 0;)
        it = components_.erase(it);
    const std::function<void(const ElementPtr&)> restore = [&](const ElementPtr& element) {
        if (const auto found = earlier.find(element.get()); found != earlier.end()) element->children = *found->second;
        if (auto component = std::dynamic_pointer_cast<ComponentElement>(element)) {
            // Its body ran (its models observed anew, its dirt cleared) for what is gone.
            if (component->ranInUpdate == updates_) rerun.emplace_back(component->path, component->transaction);
            components_[component->path] = std::move(component);
        }
        for (const ElementPtr& child : element->children) restore(child);
    };
    for (const ElementPtr& element : top) restore(element);
}

[[gnu::cold]] void HostCore::takeBackRunAgain(ComponentElement& component, const std::vector<ElementPtr>& childrenBefore,
                                              std::size_t actionsBefore, std::vector<std::pair<std::string, Transaction>>& rerun) {
    component.children = childrenBefore;
    rerun.emplace_back(component.path, component.transaction);
    takeBackResolve(component.children, runAgain_->replaced, runAgain_->inside, rerun);
    runAgain_.reset();
    updateTransaction_ = {};
    afterUpdate_.resize(actionsBefore);
}

[[gnu::cold]] void HostCore::takeBackRebuild(std::size_t actionsBefore) {
    std::vector<std::pair<std::string, Transaction>> rerun;
    takeBackResolve(rootElement ? std::vector<ElementPtr>{rootElement} : std::vector<ElementPtr>{}, *rebuildReplaced_, "", rerun);
    rebuildReplaced_.reset();
    pool_.clear();
    markAgain(rerun);
    afterUpdate_.resize(actionsBefore);
    failure_ = nullptr;
}

[[gnu::cold]] void HostCore::markAgain(std::vector<std::pair<std::string, Transaction>>& rerun) {
    for (auto& [path, transaction] : rerun) dirty_.insert_or_assign(std::move(path), transaction);
    // The update that asked is over, and a model changed from now on finds marks standing and
    // asks for none.
    if (!dirty_.empty() && onNeedsUpdate) onNeedsUpdate();
}

void HostCore::settleRunAgain(const ComponentElement& component, const std::vector<ElementPtr>& childrenBefore,
                              std::vector<ElementPtr>& before) {
    // What was below: the children it had, and below each what it had then (a body run inside
    // made its children anew).
    std::unordered_map<const Element*, const std::vector<ElementPtr>*> earlier;
    for (const auto& [element, children] : runAgain_->replaced) earlier.emplace(element, &children);
    const std::function<void(const std::vector<ElementPtr>&)> collect = [&](const std::vector<ElementPtr>& children) {
        for (const ElementPtr& child : children) {
            before.push_back(child);
            ++stats_.elementsWalked;
            const auto found = earlier.find(child.get());
            collect(found == earlier.end() ? child->children : *found->second);
        }
    };
    collect(childrenBefore);
    // What is below now keeps its components; the rest inside go.
    const std::uint64_t run = runAgain_->run;
    const std::function<void(const Element&)> mark = [&](const Element& e) {
        for (const ElementPtr& child : e.children) {
            if (auto* inner = dynamic_cast<ComponentElement*>(child.get())) inner->takenInRun = run;
            mark(*child);
        }
    };
    mark(component);
    const std::string& inside = runAgain_->inside;
    for (auto it = components_.lower_bound(inside); it != components_.end() && it->first.compare(0, inside.size(), inside) == 0;) {
        if (it->second->takenInRun == run) ++it;
        else it = components_.erase(it);
    }
}

bool HostCore::needsUpdate() const {
    return rootDirty || !dirty_.empty() || layoutNeeded_ || isAnimating() || !(environment == resolvedEnvironment_);
}

bool HostCore::isAnimating() const {
    return !scrollMotions_.empty() ||
           std::any_of(components_.begin(), components_.end(), [](const auto& entry) { return entry.second->animating; }) ||
           std::any_of(movingDrawn_.begin(), movingDrawn_.end(), [](const auto& weak) {
               auto channel = weak.lock();
               return channel && channel->used && channel->motion.running;
           });
}

void HostCore::keepMoving(const std::shared_ptr<DrawnChannel>& channel) {
    if (std::exchange(channel->listed, true)) return;
    movingDrawn_.push_back(channel);
    if (onNeedsUpdate) onNeedsUpdate();
}

void HostCore::drawsWith(const DrawnValue& value, const ElementPtr& element) {
    auto& drawers = std::const_pointer_cast<DrawnChannel>(value.channel())->drawers;
    std::erase_if(drawers, [](const auto& drawer) { return drawer.element.expired(); });
    drawers.push_back({element, {}, 0});
}

std::vector<std::shared_ptr<DrawnChannel>> HostCore::advanceDrawnValues() {
    std::vector<std::shared_ptr<DrawnChannel>> moved;
    if (movingDrawn_.empty()) return moved;
    const double at = now();
    std::erase_if(movingDrawn_, [&](const auto& weak) {
        auto channel = weak.lock();
        if (!channel) return true;
        double velocity = 0;
        const double value = presentedAt(channel->motion, at, velocity);
        if (value != channel->presented) {
            channel->presented = value;
            moved.push_back(channel);
        }
        channel->listed = channel->used && channel->motion.running;
        return !channel->listed;
    });
    return moved;
}

void HostCore::drawMovedValues(const std::vector<std::shared_ptr<DrawnChannel>>& moved) {
    for (const auto& channel : moved) {
        for (auto& drawer : channel->drawers) {
            auto element = drawer.element.lock();
            if (!element) continue;
            if (drawer.version != treeVersion_) {
                // One gone from the tree, or made by this update's bodies and not placed yet, waits
                // for nothing: the layout draws it.
                if (find(element->path) != element.get() || !element->isPlaced()) continue;
                drawer.above.clear();
                forEachAbove(element->path, [&](Element& e) {
                    if (&e != element.get()) drawer.above.push_back(&e);
                });
                drawer.version = treeVersion_;
            }
            const Rect before = element->inkBounds;
            if (element->placesByDrawnValue()) {
                Rect moving;
                layoutDamage = &moving;
                layoutPlacements = &stats_.elementsPlaced;
                {
                    LayoutShiftsScope shifts(&layoutShifts_);
                    element->placeAgain();
                }
                layoutDamage = nullptr;
                layoutPlacements = nullptr;
                stats_.damage = stats_.damage.united(moving);
            }
            // What holds it draws differently too, and reaches as far as it now does; a shadow or
            // blur around it spreads the change as far as it reaches.
            element->touch();
            Rect drawn = before.united(element->inkBounds);
            // Once one reaches as far as before, so does everything around it.
            bool reachMoves = !(element->inkBounds == before);
            for (Element* e : drawer.above) {
                const bool spreads = e->inkOverflow() > 0;
                const Rect was = e->inkBounds;
                e->touch(reachMoves);
                reachMoves = reachMoves && !(e->inkBounds == was);
                if (spreads) drawn = drawn.united(was).united(e->inkBounds);
            }
            stats_.damage = stats_.damage.united(drawn);
            layoutShifts_.outside.add(drawn);
        }
    }
}

Element* HostCore::find(const std::string& path) const {
    auto found = index_.find(path);
    return found == index_.end() ? nullptr : found->second;
}

namespace {

// The first element of the subtree, in tree order, that matches; hidden parts are passed by.
Element* findFirst(Element& e, const std::function<bool(const Element&)>& matches) {
    if (e.kind == "hidden") return nullptr;
    if (matches(e)) return &e;
    for (auto& child : e.children)
        if (auto* found = findFirst(*child, matches)) return found;
    return nullptr;
}

Element* firstFocusable(Element& e) {
    return findFirst(e, [](const Element& each) { return each.attachments && each.attachments->focusable; });
}

}  // namespace

namespace {

// Whether the focus walk takes note of the element, or of what lies inside it.
bool mattersToFocus(const Element& e, const std::string& focused) {
    // A part hidden (from sight or from assistive technology) matters only for what it holds,
    // which is met on its own: a focusable, a hook, the focused element.
    if (std::string_view(e.kind) == "popover") return true;
    if (!focused.empty() && e.path == focused) return true;
    if (!e.attachments) return false;
    const Attachments& a = *e.attachments;
    return a.focusable || a.focusRequest || a.focusBinding || a.defaultButton;
}

}  // namespace

void HostCore::reindex() {
    // Bodies that made and dropped nothing the walk notes (a pulse, a meter) leave what it
    // found as it was: the elements outside them are the same, and so is their order.
    if (!indexStale_ && !focusWalkDue_ && focused == focusedAtWalk_ && index_.size() == elementCount_) return;
    ++focusWalks_;
    focusWalkDue_ = false;
    focusedAtWalk_ = focused;
    focusables_.clear();
    focusHooks_.clear();
    defaultButton_ = nullptr;
    focusedHidden_ = false;
    // One walk: every element by path, and, outside hidden parts, what focus and Return use.
    // A part hidden from assistive technology is out of the keyboard's reach as well: what
    // cannot be read must not take keys.
    presented_ = nullptr;
    // The same walk finds the popover shown, as presentedPopover does, for drawing.
    // The index is kept by the bodies run (reindexBelow): it is made afresh only when
    // elements came or went otherwise (a new root, a lazy column's children), so that a
    // layout that only moves things hashes no path.
    std::size_t indexed = 0;
    std::function<void(Element&, bool, bool)> walk = [&](Element& e, bool hidden, bool drawn) {
        ++indexed;
        // As a view, which compares lengths first: most kinds are neither.
        const std::string_view kind = e.kind;
        drawn = drawn && kind != "hidden";
        if (drawn && !presented_ && kind == "popover" && static_cast<PopoverElement&>(e).content())
            presented_ = static_cast<PopoverElement*>(&e);
        hidden = hidden || kind == "hidden" || (e.attachments && e.attachments->accessibilityHidden);
        if (hidden && e.path == focused) focusedHidden_ = true;
        if (!hidden && e.attachments) {
            const Attachments& a = *e.attachments;
            if (a.focusable && a.tabStop) focusables_.push_back(&e);
            if (a.focusRequest || a.focusBinding)
                if (auto* target = firstFocusable(e)) focusHooks_.push_back({&e, target});
            if (a.defaultButton && !defaultButton_) defaultButton_ = &e;
        }
        for (auto& child : e.children) walk(*child, hidden, drawn);
    };
    if (rootElement) walk(*rootElement, false, true);
    elementCount_ = indexed;
    if (std::exchange(indexStale_, false) || index_.size() != indexed) {
        index_.clear();
        std::function<void(Element&)> add = [&](Element& e) {
            index_.insert_or_assign(e.path, &e);
            e.indexed = true;
            for (auto& child : e.children) add(*child);
        };
        if (rootElement) add(*rootElement);
    }
}

Element* HostCore::firstPressable(Element& element) {
    Element* found = findFirst(element, [](const Element& e) {
        if (!e.attachments) return false;
        for (const auto& [name, action] : e.attachments->accessibilityActions)
            if (name == "press" && action) return true;
        return false;
    });
    return found;
}

void HostCore::setFocus(Element* element) {
    auto* old = find(focused);
    if (old == element && (element || focused.empty())) return;
    focused = element ? element->path : std::string();
    // The bindings of both ends hear of it after both elements did.
    std::vector<std::function<void()>> told;
    for (const auto& [owner, target] : focusHooks_) {
        const auto& binding = owner->attachments->focusBinding;
        if (!binding) continue;
        if (element && target == element) told.push_back([binding] { binding(true); });
        else if (old && target == old) told.push_back([binding] { binding(false); });
    }
    if (old && old->attachments && old->attachments->focusChanged) old->attachments->focusChanged(false);
    if (element && element->attachments->focusChanged) element->attachments->focusChanged(true);
    for (auto& tell : told) tell();
}

void HostCore::applyFocusRequests() {
    for (const auto& [owner, target] : focusHooks_)
        if (owner->attachments->focusRequest.value_or(false) && focused != target->path) return setFocus(target);
    for (const auto& [owner, target] : focusHooks_)
        if (owner->attachments->focusRequest == false && focused == target->path) return setFocus(nullptr);
}

void HostCore::reindexBelow(Element& element, const std::vector<ElementPtr>& before) {
    const std::uint64_t walk = ++indexWalks_;
    // What is below now: a component kept stands at its path with all it holds.
    std::size_t marked = 0;
    bool focusMatters = false;
    std::function<void(Element&)> mark = [&](Element& e) {
        e.indexWalk = walk;
        ++marked;
        focusMatters = focusMatters || mattersToFocus(e, focused);
        if (!e.indexed) index_[e.path] = &e, e.indexed = true;
        for (auto& child : e.children) mark(*child);
    };
    mark(element);
    // The element itself was counted before too.
    elementCount_ = elementCount_ + (marked - 1) - before.size();
    for (const ElementPtr& e : before) {
        focusMatters = focusMatters || mattersToFocus(*e, focused);
        if (e->indexWalk == walk) continue;
        e->indexed = false;
        // Another element may have come to its path.
        if (auto found = index_.find(e->path); found != index_.end() && found->second == e.get()) index_.erase(found);
    }
    if (focusMatters) focusWalkDue_ = true;
}

namespace {

// Whether the elements a body made again (now) stand each for the one at its place among those
// its last run made (before), of the same kind and drawing alike, and so all the way down but
// for what both share (a component kept). Each that does is told which it follows on (and what
// a shadow's was drawn as) and listed in marked. A component kept whose own body ran again in
// this update (update) made its elements anew with nothing left to follow on: it is listed in
// redone, to be drawn again whole.
bool followOn(const std::vector<ElementPtr>& before, const std::vector<ElementPtr>& now, std::vector<Element*>& marked,
              std::vector<ElementPtr>& redone, std::uint64_t update) {
    if (before.size() != now.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (before[i] == now[i]) {
            if (const auto* kept = dynamic_cast<const ComponentElement*>(now[i].get()); kept && kept->ranInUpdate == update) redone.push_back(now[i]);
            continue;
        }
        Element& was = *before[i];
        Element& is = *now[i];
        if (is.kind != was.kind || is.predecessor || !is.drawsAlike(was)) return false;
        is.predecessor = &was;
        marked.push_back(&is);
        if (ShadowGrid* grid = is.drawnGrid())
            if (const ShadowGrid* drawn = was.drawnGrid()) *grid = *drawn;
        if (!followOn(was.children, is.children, marked, redone, update)) return false;
    }
    return true;
}

}  // namespace

UpdateStats HostCore::update() {
    stats_ = {};
    ++updates_;
    for (auto& [path, component] : components_)
        if (component->animating) dirty_.emplace(path, Transaction{});
    if (!scrollMotions_.empty()) requestMovingLayout();
    std::vector<std::pair<Element*, Rect>> before;
    // The elements made again that follow on the last run's, and those, alive until laid out.
    std::vector<Element*> succeeded;
    std::vector<std::vector<ElementPtr>> heldBefore;
    const Rect undrawnBefore = undrawn;
    layoutShifts_.clear();
    const bool rebuilt = rootDirty || !(environment == resolvedEnvironment_);
    // A tree made afresh for a new environment alone is laid out as much as one made for a new root.
    const bool changed = rebuilt || !dirty_.empty();
    if (rebuilt) {
        Rect old = rootElement ? rootElement->inkBounds : Rect{};
        pool_ = std::move(components_);
        components_.clear();
        ResolveContext context{*this, environment, "", std::nullopt};
        const std::size_t actionsBefore = afterUpdate_.size();
        rebuildReplaced_.emplace();
        ElementPtr made;
        try {
            made = resolveView(root, context);
        } catch (...) {
            takeBackRebuild(actionsBefore);
            throw;
        }
        rebuildReplaced_.reset();
        rootElement = std::move(made);
        indexStale_ = true;
        ++treeVersion_;
        pool_.clear();
        resolvedEnvironment_ = environment;
        rootDirty = false;
        stats_.damage = old.united(rootElement ? rootElement->inkBounds : Rect{});
        stats_.damage = stats_.damage.united({0, 0, size.width, size.height});
    } else {
        // Only the components that changed run again, outermost first; a component
        // redone inside one redone before is already up to date.
        std::vector<std::pair<std::string, Transaction>> rerun;
        while (!dirty_.empty()) {
            std::string path = dirty_.begin()->first;
            for (auto& [p, tx] : dirty_)
                if (p.size() < path.size()) path = p;
            auto found = components_.find(path);
            if (found == components_.end()) {
                dirty_.erase(path);
                continue;
            }
            auto component = found->second;
            const Rect inkBefore = component->inkBounds;
            const std::vector<ElementPtr> childrenBefore = component->children;
            const int bodiesBefore = stats_.bodiesEvaluated;
            // The components inside it (keys that begin with its path and a slash) stay known
            // while its body runs, for its resolves to take again.
            runAgain_ = RunAgain{path + "/", ++runsAgain_, {}};
            updateTransaction_ = dirty_[path];
            const std::size_t actionsBefore = afterUpdate_.size();
            try {
                component->evaluate(*this);
            } catch (...) {
                // The rest of the host goes on, and the caller hears of it once it is up to date.
                takeBackRunAgain(*component, childrenBefore, actionsBefore, rerun);
                bodyFailed(std::current_exception());
                continue;
            }
            updateTransaction_ = {};
            // A body that ran again only to hand back what it held (a follower of a model whose
            // slice stayed the same) changes no pixel, no size and nothing below it: all inside
            // stays as it was. Where the body made the same elements again, each drawing alike,
            // they are laid out as moved from where the last run's were, held until then.
            const bool handedBack = stats_.bodiesEvaluated - bodiesBefore == 1 && component->children == childrenBefore;
            if (handedBack) {
                runAgain_.reset();
                continue;
            }
            // What was below it, which its body may have left behind: held until the index knows.
            std::vector<ElementPtr> below;
            settleRunAgain(*component, childrenBefore, below);
            runAgain_.reset();
            const std::size_t marked = succeeded.size();
            // Held either way: what an earlier body's elements follow on may be among them.
            heldBefore.push_back(childrenBefore);
            std::vector<ElementPtr> redone;
            if (!followOn(childrenBefore, component->children, succeeded, redone, updates_)) {
                for (std::size_t i = marked; i < succeeded.size(); ++i) succeeded[i]->predecessor = nullptr;
                succeeded.resize(marked);
                before.emplace_back(component.get(), inkBefore);
            }
            // Their ink is still where they were last laid out.
            for (const ElementPtr& kept : redone) before.emplace_back(kept.get(), kept->inkBounds);
            heldBefore.push_back(std::move(redone));
            ++treeVersion_;
            // Its old elements are gone: a component redone later inside it must not reach
            // them through the index.
            reindexBelow(*component, below);
            // The sizes of everything around it may change with it.
            clearCachesAbove(component->path);
        }
        if (!rerun.empty()) markAgain(rerun);
    }
    const auto moved = advanceDrawnValues();
    // What holds a drawn value is found through the index: where elements came or went outside
    // a body (a new root, a new environment), only once the tree is laid out and indexed again.
    const bool movedAfterIndex = indexStale_;
    if (!movedAfterIndex) drawMovedValues(moved);
    if (changed || layoutNeeded_) {
        stats_.laidOut = true;
        if (rootElement) {
            // The root takes the size it chooses for the host's size, centred in it.
            Rect bounds{0, 0, size.width, size.height};
            Size chosen = rootElement->fit(ProposedSize::of(size));
            Rect moved;
            layoutDamage = &moved;
            layoutPlacements = &stats_.elementsPlaced;
            {
                LayoutShiftsScope shifts(&layoutShifts_);
                rootElement->placeAt({Alignment::center().place(chosen, bounds), chosen}, AffineTransform{});
            }
            layoutDamage = nullptr;
            layoutPlacements = nullptr;
            stats_.damage = stats_.damage.united(moved);
        }

        layoutNeeded_ = false;
        const bool wholeDamage = std::exchange(wholeLayoutDamage_, false);
        revealFocus = false;
        reindex();
        if (movedAfterIndex) drawMovedValues(moved);
        // The focus leaves a control that was hidden, so that no key reaches what is not seen.
        if (focusedHidden_) setFocus(nullptr);
        forgetGoneScrollViews();
        for (auto& [element, old] : before) {
            stats_.damage = stats_.damage.united(old).united(element->inkBounds);
            layoutShifts_.outside.add(old);
            layoutShifts_.outside.add(element->inkBounds);
        }
        // A focus ring shown moves with what it surrounds, beyond its ink.
        const bool ringShown = keyboardTraversal && !focused.empty();
        if (!changed && (wholeDamage || ringShown)) stats_.damage = {0, 0, size.width, size.height};
        keepShift(undrawnBefore, rebuilt || (!changed && (wholeDamage || ringShown)));
    } else {
        if (movedAfterIndex) {
            reindex();
            drawMovedValues(moved);
        }
        if (!keptShift.path.empty()) keptShift.undrawn.add(stats_.damage);
    }
    // What was not placed (a part of a lazy column not shown) follows on nothing after, and
    // what its predecessor drew is drawn again.
    for (Element* element : succeeded)
        if (const Element* was = std::exchange(element->predecessor, nullptr)) {
            stats_.damage = stats_.damage.united(was->inkBounds).united(element->inkBounds);
            layoutShifts_.outside.add(was->inkBounds);
            layoutShifts_.outside.add(element->inkBounds);
        }
    heldBefore.clear();
    // Where nothing moved with a scroll, what the layout recorded is all it damaged, in
    // pieces; where one scroll view moved its content, the part of it shown stands for all
    // inside it (a new line of a transcript redraws the transcript, not what lies between it
    // and a meter); else the damage is kept whole.
    const Rect bounds{0, 0, size.width, size.height};
    const bool whole = rebuilt || stats_.damage == bounds;
    if (!whole && layoutShifts_.moves == 0 && layoutShifts_.inside.rects().empty()) {
        undrawnParts.add(layoutShifts_.outside);
        for (const Rect& part : layoutShifts_.outside.rects()) stats_.damagedArea += part.width * part.height;
    } else if (!whole && layoutShifts_.moves == 1) {
        undrawnParts.add(layoutShifts_.outside);
        const Rect shown = intersection(layoutShifts_.area, bounds);
        undrawnParts.add(shown);
        for (const Rect& part : layoutShifts_.outside.rects()) stats_.damagedArea += part.width * part.height;
        stats_.damagedArea += shown.width * shown.height;
    } else {
        undrawnParts.add(stats_.damage);
        stats_.damagedArea = stats_.damage.width * stats_.damage.height;
    }
    undrawn = undrawn.united(stats_.damage);
    applyFocusRequests();
    // What these actions change shows at the next update.
    for (auto& action : std::exchange(afterUpdate_, {})) action();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return stats_;
}

void HostCore::keepShift(const Rect& undrawnBefore, bool wholeDamage) {
    LayoutShifts& layout = layoutShifts_;
    if (layout.moves == 0) {
        if (!keptShift.path.empty()) keptShift.undrawn.add(stats_.damage);
        return;
    }
    if (keptShift.path.empty()) {
        keptShift.path = layout.path, keptShift.area = layout.area, keptShift.by = {}, keptShift.usable = true;
        keptShift.undrawn.clear();
        keptShift.undrawn.add(undrawnBefore);
    } else {
        // A second move before the pixels followed the first: what the first brought into view
        // was never drawn, and the two are not followed as one.
        keptShift.usable = false;
    }
    if (layout.broken || wholeDamage) keptShift.usable = false;
    // Unusable, the undrawn whole is drawn instead.
    if (!keptShift.usable) return;
    // What waited to be drawn and what this layout left where it was move with the pixels too.
    keptShift.undrawn.carryAlong(layout.area, layout.by);
    layout.outside.carryAlong(layout.area, layout.by);
    keptShift.undrawn.add(layout.outside);
    keptShift.undrawn.add(layout.inside);
    keptShift.by = {keptShift.by.x + layout.by.x, keptShift.by.y + layout.by.y};
}

void HostCore::forgetGoneScrollViews() {
    const auto gone = [this](const std::string& path) {
        const Element* element = find(path);
        return !element || element->kind != "scroll";
    };
    std::erase_if(scrollOffsets_, [&](const auto& entry) { return gone(entry.first); });
    std::erase_if(scrollMotions_, [&](const auto& entry) { return gone(entry.first); });
    std::erase_if(scrollSerials_, [&](const auto& entry) { return gone(entry.first); });
    std::erase_if(scrollRecords_, [&](const auto& entry) { return gone(entry.first); });
    std::erase_if(reportedSizes_, [this](const auto& entry) {
        const Element* element = find(entry.first);
        return !element || element->kind != "sizeReport";
    });
    std::erase_if(lazyRecords_, [this](const auto& entry) {
        const Element* element = find(entry.first);
        return !element || element->kind != "lazyVStack";
    });
    std::erase_if(boundValues_, [this](const auto& entry) {
        const Element* element = find(entry.first);
        return !element || element->kind != "animation";
    });
}

void HostCore::forgetComponents(const std::string& path) {
    std::erase_if(components_, [&](const auto& entry) { return isWithin(entry.first, path); });
}

void HostCore::relayout(const std::string& path) {
    clearCachesAbove(path);
    requestMovingLayout();
    if (onNeedsUpdate) onNeedsUpdate();
}

template <class Visit>
void HostCore::forEachAbove(const std::string& path, Visit visit) const {
    // The element at path and those it lies inside, whose paths end where one of its
    // segments begins.
    std::string along;
    along.reserve(path.size());
    for (std::size_t end = path.size() + 1; end-- > 0;) {
        if (end == path.size() || path[end] == '/' || path[end] == '#') {
            along.assign(path, 0, end);
            if (auto found = index_.find(along); found != index_.end()) visit(*found->second);
        }
    }
}

void HostCore::clearCachesAbove(const std::string& path) {
    forEachAbove(path, [](Element& e) { e.clearCache(); });
}

// ---- hit testing -----------------------------------------------------------------------

bool regionContains(const Element& element, Point location) {
    Point local = element.toRoot.inverted().apply(location);
    if (element.attachments && element.attachments->contentShape)
        return element.attachments->contentShape->path(element.frame).contains(local);
    return element.frame.contains(local);
}

namespace {

// The k-th child in the reverse of the drawing order, in which a background comes first.
// Indexed rather than listed: hit testing runs on every pointer move.
Element* topmostFirst(const Element& element, std::size_t k) {
    const std::size_t n = element.children.size();
    const bool backgroundFirst = element.kind == "background" && n == 2;
    return element.children[backgroundFirst ? k : n - 1 - k].get();
}

bool hitsIn(Element& element, Point location, std::vector<Element*>& chain) {
    if (auto* a = element.attachments; a && !a->hitTesting) return false;
    if (element.kind == "hidden") return false;
    // A popover's content is hit before the tree, not where it hangs in it.
    if (element.kind == "popover") {
        if (!hitsIn(*element.children[0], location, chain)) return false;
        chain.push_back(&element);
        return true;
    }
    bool inRegion = regionContains(element, location);
    // A content shape or a clip bounds the hits of everything inside.
    if ((element.attachments && element.attachments->contentShape) || element.kind == "clip" || element.kind == "scroll")
        if (!inRegion) return false;
    for (std::size_t k = 0; k < element.children.size(); ++k) {
        if (hitsIn(*topmostFirst(element, k), location, chain)) {
            chain.push_back(&element);
            return true;
        }
    }
    bool ownHit = inRegion && (element.drawsContent() || (element.attachments && element.attachments->contentShape));
    if (ownHit) chain.push_back(&element);
    return ownHit;
}

}  // namespace

std::vector<Element*> hitChain(Element& root, PopoverElement* popover, Point location) {
    std::vector<Element*> chain;
    // While a popover shows, nothing outside it takes the pointer.
    if (popover) {
        if (hitsIn(*popover->content(), location, chain)) chain.push_back(popover);
        return chain;
    }
    hitsIn(root, location, chain);
    return chain;
}

Element* scrollViewAt(Element& element, Point location) {
    if (auto* a = element.attachments; a && !a->hitTesting) return nullptr;
    if (element.kind == "hidden") return nullptr;
    const bool bounds = element.kind == "scroll" || element.kind == "clip" || (element.attachments && element.attachments->contentShape);
    if (bounds && !regionContains(element, location)) return nullptr;
    for (std::size_t k = 0; k < element.children.size(); ++k)
        if (Element* inner = scrollViewAt(*topmostFirst(element, k), location)) return inner;
    return element.kind == "scroll" ? &element : nullptr;
}

void hoverTargets(Element& element, Point location, std::vector<Element*>& into) {
    if (auto* a = element.attachments; a && !a->hitTesting) return;
    if (element.kind == "hidden") return;
    if (element.attachments && element.attachments->hover && regionContains(element, location)) into.push_back(&element);
    for (auto& child : element.children) hoverTargets(*child, location, into);
}

Element* dropTargetAt(Element& element, Point location) {
    if (auto* a = element.attachments; a && !a->hitTesting) return nullptr;
    if (element.kind == "hidden") return nullptr;
    for (std::size_t k = 0; k < element.children.size(); ++k)
        if (auto* inner = dropTargetAt(*topmostFirst(element, k), location)) return inner;
    if (element.attachments && element.attachments->dropFiles && regionContains(element, location)) return &element;
    return nullptr;
}

namespace {

void drawTreeHere(const HostCore& host, QPainter& painter) {
    host.rootElement->draw(painter);
    // Over everything, outside every clip of the tree; the focus ring over the part it is in.
    const Element* focused = host.focused.empty() ? nullptr : host.find(host.focused);
    PopoverElement* popover = host.presentedPopover();
    const bool inPopover = focused && popover && isWithin(host.focused, popover->content()->path);
    if (focused && !inPopover) focused->drawFocusRing(painter);
    if (popover) popover->content()->draw(painter);
    if (inPopover) focused->drawFocusRing(painter);
}

}  // namespace

void drawTree(const HostCore& host, QPainter& painter, bool blended, const std::vector<QRect>* pieces) {
    // The device transform in force where the drawing is asked for.
    const QTransform toDevice = DeviceTransformScope::current();
    paint([&] {
        DeviceTransformScope scope(toDevice);
        ShadowsScope shadows(blended);
        static const std::vector<QRect> whole;
        PiecesScope cut(pieces ? &painter : nullptr, pieces ? *pieces : whole);
        drawTreeHere(host, painter);
    });
}

// ---- accessibility ----------------------------------------------------------------------

namespace {

Rect rootFrame(const Element& e) {
    Point a = e.toRoot.apply({e.frame.minX(), e.frame.minY()}), b = e.toRoot.apply({e.frame.maxX(), e.frame.maxY()});
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y)};
}

void spokenTexts(const Element& e, std::vector<std::string>& into) {
    if (e.kind == "hidden") return;
    if (e.attachments && e.attachments->accessibilityHidden) return;
    if (e.attachments && e.attachments->accessibilityLabel) {
        into.push_back(*e.attachments->accessibilityLabel);
        return;
    }
    auto own = e.spokenText();
    if (!own.empty() && e.naturalRole() == AccessibilityRole::staticText) into.push_back(own);
    for (const auto& child : e.children) spokenTexts(*child, into);
}

std::string joined(const std::vector<std::string>& parts) {
    std::string result;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!result.empty()) result += ", ";
        result += part;
    }
    return result;
}

}  // namespace

namespace {

// Whether a focusable lies inside (outside hidden parts), and whether it has the focus.
void addFocus(const Element& e, const HostCore& host, AccessibilityNode& node) {
    if (e.kind == "hidden" || (e.attachments && e.attachments->accessibilityHidden)) return;
    if (e.attachments && e.attachments->focusable) {
        node.focusable = true;
        node.focused = node.focused || host.focused == e.path;
    }
    for (const auto& child : e.children) addFocus(*child, host, node);
}

void addActions(const Element& e, std::vector<std::string>& into) {
    if (e.attachments)
        for (const auto& [name, action] : e.attachments->accessibilityActions)
            if (std::find(into.begin(), into.end(), name) == into.end()) into.push_back(name);
    for (const auto& child : e.children) addActions(*child, into);
}

// What a modifier says of the one element it modifies.
void applyOverrides(AccessibilityNode& node, const Attachments& a, const Element& e, const HostCore& host) {
    if (a.accessibilityRole) node.role = *a.accessibilityRole;
    if (a.accessibilityLabel) node.label = *a.accessibilityLabel;
    if (a.accessibilityValue) node.value = *a.accessibilityValue;
    if (a.accessibilityTextSelection) std::tie(node.selectionAnchor, node.caret) = *a.accessibilityTextSelection;
    if (a.accessibilityHint) node.hint = *a.accessibilityHint;
    if (a.accessibilityIdentifier) node.identifier = *a.accessibilityIdentifier;
    if (a.help) node.help = *a.help;
    node.traits.insert(a.accessibilityTraits.begin(), a.accessibilityTraits.end());
    for (const auto& [name, action] : a.accessibilityActions)
        if (std::find(node.actions.begin(), node.actions.end(), name) == node.actions.end()) node.actions.push_back(name);
    if (a.focusable) {
        node.focusable = true;
        node.focused = host.focused == e.path;
    }
    if (node.traits.count(AccessibilityTrait::link)) node.role = AccessibilityRole::link;
}

}  // namespace

std::vector<AccessibilityNode> accessibilityNodes(const Element& e, const HostCore& host) {
    if (e.kind == "hidden") return {};
    const Attachments* a = e.attachments;
    if (a && a->accessibilityHidden) return {};
    auto childNodes = [&] {
        std::vector<AccessibilityNode> nodes;
        for (const auto& child : e.children) {
            auto inner = accessibilityNodes(*child, host);
            nodes.insert(nodes.end(), std::make_move_iterator(inner.begin()), std::make_move_iterator(inner.end()));
        }
        return nodes;
    };
    auto newNode = [&](AccessibilityRole role) {
        AccessibilityNode node;
        node.id = e.path;
        node.frame = rootFrame(e);
        node.role = role;
        return node;
    };
    // A scroll view stands for the part of its content it shows: its frame clips the nodes inside.
    if (e.kind == "scroll") {
        auto node = newNode(AccessibilityRole::scrollArea);
        node.children = childNodes();
        if (a) applyOverrides(node, *a, e, host);
        return {node};
    }
    if (e.naturalRole() != AccessibilityRole::none) {
        auto node = newNode(e.naturalRole());
        node.label = e.spokenText();
        return {node};
    }
    if (!a) return childNodes();
    if (a->accessibilityChildren) {
        auto node = newNode(AccessibilityRole::group);
        // A node that stands for its content alone is focused when a control inside is.
        if (*a->accessibilityChildren != AccessibilityChildren::contain)
            for (const auto& child : e.children) addFocus(*child, host, node);
        if (*a->accessibilityChildren == AccessibilityChildren::combine) {
            std::vector<std::string> texts;
            for (const auto& child : e.children) spokenTexts(*child, texts);
            node.label = joined(texts);
            addActions(e, node.actions);
        } else if (*a->accessibilityChildren == AccessibilityChildren::contain) {
            node.children = childNodes();
        }
        applyOverrides(node, *a, e, host);
        return {node};
    }
    bool declares = a->accessibilityLabel || a->accessibilityRole || a->accessibilityValue || a->accessibilityHint || a->accessibilityIdentifier ||
                    a->help || a->focusable || !a->accessibilityTraits.empty() || !a->accessibilityActions.empty();
    auto nodes = childNodes();
    if (!declares) return nodes;
    // A modifier of one element changes that element; of none or several it makes one.
    if (nodes.size() == 1) {
        applyOverrides(nodes.front(), *a, e, host);
        return nodes;
    }
    if (nodes.empty() && !a->accessibilityLabel && !a->accessibilityRole) return nodes;
    auto node = newNode(AccessibilityRole::group);
    node.children = std::move(nodes);
    applyOverrides(node, *a, e, host);
    return {node};
}

}  // namespace detail

const AccessibilityNode* AccessibilityNode::find(const std::string& wanted) const {
    if (label == wanted) return this;
    for (const auto& child : children)
        if (auto found = child.find(wanted)) return found;
    return nullptr;
}

// ---- ViewHost -------------------------------------------------------------------------

using detail::Element;

ViewHost::ViewHost(View root, Size size, FrameClock* clock) : core_(std::make_unique<detail::HostCore>(std::move(root), size, clock)) {}
ViewHost::~ViewHost() { settle(); }

void ViewHost::settle() const {
    if (!core_->drawingAhead) return;
    detail::finishPainting();
    core_->drawingAhead = false;
}

void ViewHost::setRoot(View root) {
    settle();
    core_->root = std::move(root);
    core_->rootDirty = true;
}

void ViewHost::setSize(Size size) {
    settle();
    if (core_->size == size) return;
    core_->size = size;
    core_->requestLayout();
}

Size ViewHost::size() const { return core_->size; }
EnvironmentValues& ViewHost::environment() {
    settle();
    return core_->environment;
}

std::optional<EditCommand> editCommandFor(char letter, bool control, bool shift, bool alt) {
    if (!control || alt) return std::nullopt;
    switch (letter) {
    case 'z': return shift ? EditCommand::redo : EditCommand::undo;
    case 'v': return shift ? EditCommand::pasteAsPlainText : EditCommand::paste;
    case 'x': return shift ? std::nullopt : std::optional(EditCommand::cut);
    case 'c': return shift ? std::nullopt : std::optional(EditCommand::copy);
    case 'a': return shift ? std::nullopt : std::optional(EditCommand::selectAll);
    default: return std::nullopt;
    }
}

bool isQuitKey(char letter, bool control, bool shift, bool alt) { return letter == 'q' && control && !shift && !alt; }

void ViewHost::withTransaction(const Transaction& transaction, const std::function<void()>& body) {
    settle();
    core_->withTransaction(transaction, body);
}

UpdateStats ViewHost::update() {
    settle();
    return core_->update();
}
bool ViewHost::needsUpdate() const { return core_->needsUpdate(); }
bool ViewHost::isAnimating() const { return core_->isAnimating(); }
void ViewHost::setOnNeedsUpdate(std::function<void()> callback) { core_->onNeedsUpdate = std::move(callback); }

Image ViewHost::render(double scale, Color ground) {
    Image image;
    render(image, scale, ground);
    return image;
}

void ViewHost::render(Image& image, double scale, Color ground) {
    update();
    const Size s = core_->size;
    const int width = std::max(1, static_cast<int>(std::ceil(s.width * scale)));
    const int height = std::max(1, static_cast<int>(std::ceil(s.height * scale)));
    if (image.width() != width || image.height() != height || image.scale() != scale) image = Image(width, height, scale);
    // Drawn straight into the image's own words: a fresh 5.7 MB buffer per frame costs more
    // in page faults than the drawing does.
    QImage target = detail::toQt(image);
    detail::drawWhole(*core_, target, scale, ground);
}

Rect ViewHost::renderChanges(Image& image, double scale, Color ground) {
    update();
    const Size s = core_->size;
    const int width = std::max(1, static_cast<int>(std::ceil(s.width * scale)));
    const int height = std::max(1, static_cast<int>(std::ceil(s.height * scale)));
    if (image.width() != width || image.height() != height || image.scale() != scale) {
        render(image, scale, ground);
        return {0, 0, s.width, s.height};
    }
    QImage target = detail::toQt(image);
    return detail::drawChanges(*core_, target, scale, ground);
}

namespace detail {

void forgetUndrawn(HostCore& core) {
    core.undrawn = {};
    core.undrawnParts.clear();
    core.keptShift.path.clear();
    core.keptShift.undrawn.clear();
}

void pixelsToDraw(const DamageList& parts, const Rect& whole, double scale, const QRect& within, std::vector<QRect>& pixels) {
    const QRect all = damagedPixels(whole, scale, within);
    const std::size_t first = pixels.size();
    long apart = 0;
    for (const Rect& part : parts.rects()) {
        const QRect each = damagedPixels(part, scale, within);
        if (each.isEmpty()) continue;
        pixels.push_back(each);
        apart += static_cast<long>(each.width()) * each.height();
    }
    // Each piece walks the tree again: worth it only when the pieces leave much of the whole out.
    if (pixels.size() - first <= 1 || apart * 4 > static_cast<long>(all.width()) * all.height() * 3) {
        pixels.resize(first);
        pixels.push_back(all);
    }
}

void drawWhole(HostCore& core, QImage& picture, double scale, Color ground) {
    picture.setDotsPerMeterX(2835);
    picture.setDotsPerMeterY(2835);
    // The ground a mended frame writes, word for word, translucent too.
    if (picture.format() == QImage::Format_ARGB32_Premultiplied) picture.fill(sourceWord(toQt(ground)));
    else picture.fill(toQt(ground));
    forgetUndrawn(core);
    core.piecesPainted.assign(1, {0, 0, static_cast<double>(picture.width()), static_cast<double>(picture.height())});
    if (core.rootElement) {
        DeviceTransformScope scope(QTransform::fromScale(scale, scale));
        QPainter painter(&picture);
        drawTree(core, painter);
    }
}

Rect drawChanges(HostCore& core, QImage& picture, double scale, Color ground, const std::vector<QRect>* pieces) {
    core.piecesPainted.clear();
    const Size s = core.size;
    const Rect changed = std::exchange(core.undrawn, {});
    ScrollShift& shift = core.keptShift;
    const bool shifted = !shift.path.empty();
    if (changed.isEmpty() && !shifted) {
        core.undrawnParts.clear();
        return {};
    }
    picture.setDotsPerMeterX(2835);
    picture.setDotsPerMeterY(2835);
    const QRect bounds = picture.rect();
    // Reused: a frame allocates no list of its own.
    thread_local std::vector<QRect> toDraw;
    toDraw.clear();
    if (!shifted || !moveKeptPixels(core, shift, scale, picture, toDraw)) {
        toDraw.clear();
        if (!changed.isEmpty() && pieces && !shifted) toDraw.assign(pieces->begin(), pieces->end());
        else if (!changed.isEmpty()) pixelsToDraw(core.undrawnParts, changed, scale, bounds, toDraw);
    }
    core.undrawnParts.clear();
    if (shifted) {
        shift.path.clear();
        shift.undrawn.clear();
    }
    Rect drawn = shifted ? intersection(shift.area, {0, 0, s.width, s.height}) : Rect{};
    std::erase_if(toDraw, [](const QRect& pixels) { return pixels.isEmpty(); });
    if (toDraw.empty()) return drawn;
    // One walk draws all the pieces, each element once, on a device cut to their bounds: Qt
    // rasterises an outline across the whole device, whatever the clip.
    thread_local QRegion cut;
    cut = QRegion();
    for (const QRect& pixels : toDraw) {
        drawn = drawn.united({pixels.x() / scale, pixels.y() / scale, pixels.width() / scale, pixels.height() / scale});
        cut += pixels;
    }
    // Not under what an opaque surface inside paints over anyway: a panel's body would
    // have most of its pixels written twice.
    int budget = 64;
    const std::optional<Rect> cover = core.rootElement ? core.rootElement->opaqueCover(budget) : std::nullopt;
    const QRect hidden = cover ? pixelsWhollyInside(QRectF(cover->x * scale, cover->y * scale, cover->width * scale, cover->height * scale)) : QRect();
    // The ground written word for word where the picture allows (its own words, of pixels):
    // through a clip of many pieces Qt cuts every span of every fill against each piece.
    const bool written = picture.format() == QImage::Format_ARGB32_Premultiplied && picture.devicePixelRatio() == 1 && picture.isDetached();
    if (written)
        for (const QRect& pixels : toDraw) writeOutside(picture, pixels, toQt(ground), hidden.isEmpty() ? nullptr : &hidden);
    QPaintEngine* engine = picture.paintEngine();
    engine->setSystemClip(cut);
    {
        QPainter painter(&picture);
        const QRect device = engine->systemClip().boundingRect();
        core.piecesPainted.push_back({static_cast<double>(device.x()), static_cast<double>(device.y()), static_cast<double>(device.width()),
                                      static_cast<double>(device.height())});
        if (toDraw.size() == 1) painter.setClipRect(toDraw.front());
        else painter.setClipRegion(cut);
        if (!written) {
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            for (const QRect& pixels : toDraw) fillOutside(painter, pixels, toQt(ground), hidden.isEmpty() ? nullptr : &hidden);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        }
        if (core.rootElement) {
            DeviceTransformScope scope(QTransform::fromScale(scale, scale));
            drawTree(core, painter, true, toDraw.size() > 1 ? &toDraw : nullptr);
        }
    }
    engine->setSystemClip(QRegion());
    return drawn;
}

}  // namespace detail

std::vector<ElementFrame> ViewHost::frames() {
    update();
    std::vector<ElementFrame> result;
    std::function<void(const Element&, int)> walk = [&](const Element& e, int depth) {
        result.push_back({e.path, e.kind, e.frame, depth});
        for (const auto& child : e.children) walk(*child, depth + 1);
    };
    if (core_->rootElement) walk(*core_->rootElement, 0);
    return result;
}

Size ViewHost::sizeThatFits(ProposedSize proposal) {
    update();
    return core_->rootElement ? core_->rootElement->fit(proposal) : Size{};
}

namespace {

Element* firstWith(const std::vector<Element*>& chain, const std::function<bool(const detail::Attachments&)>& has) {
    for (auto* e : chain)
        if (e->attachments && has(*e->attachments)) return e;
    return nullptr;
}

bool hasGesture(const detail::Attachments& a) { return a.press || a.tap || a.dragChanged || a.dragEnded; }

}  // namespace

void ViewHost::pointerMoved(Point location) {
    update();
    auto& core = *core_;
    if (!core.rootElement) return;
    std::vector<Element*> targets;
    detail::hoverTargets(*core.rootElement, location, targets);
    std::set<std::string> now;
    for (auto* e : targets) now.insert(e->path);
    for (const auto& path : core.hovered)
        if (!now.count(path))
            if (auto* e = core.find(path); e && e->attachments && e->attachments->hover) e->attachments->hover(false);
    for (auto* e : targets)
        if (!core.hovered.count(e->path)) e->attachments->hover(true);
    core.hovered = now;
    if (core.drag) core.drag->location = location;
    if (!core.pressed.empty()) {
        auto* e = core.find(core.pressed);
        if (!e || !e->attachments) return;
        bool inside = detail::regionContains(*e, location);
        if (inside != core.pressInside && e->attachments->press) e->attachments->press(inside);
        core.pressInside = inside;
        if (core.drag && e->attachments->dragChanged) e->attachments->dragChanged(*core.drag);
    }
}

void ViewHost::pointerExited() {
    settle();
    auto& core = *core_;
    for (const auto& path : core.hovered)
        if (auto* e = core.find(path); e && e->attachments && e->attachments->hover) e->attachments->hover(false);
    core.hovered.clear();
}

void ViewHost::pointerPressed(Point location, PointerButton button) {
    update();
    auto& core = *core_;
    // The pointer takes over: the focus ring goes.
    if (std::exchange(core.keyboardTraversal, false) && !core.focused.empty()) core.requestLayout();
    if (!core.rootElement || button != PointerButton::primary) return;
    // A press outside a popover shown only closes it.
    if (auto* popover = core.presentedPopover(); popover && !detail::regionContains(*popover->content(), location)) {
        if (auto close = popover->dismiss) close();
        return;
    }
    auto chain = detail::hitChain(*core.rootElement, core.presentedPopover(), location);
    // A press leaves the keyboard focus where it is, as buttons do on the desktop, except
    // on a text field, which takes it.
    if (auto* field = firstWith(chain, [](const detail::Attachments& a) { return a.focusOnPress && a.focusable; }))
        core.setFocus(field);
    core.alongside.clear();
    for (auto* e : chain)
        if (e->attachments && e->attachments->simultaneousDragEnded) core.alongside.push_back(e->path);
    auto* target = firstWith(chain, hasGesture);
    if (target || !core.alongside.empty()) core.drag = DragValue{location, location};
    if (!target) return;
    core.pressed = target->path;
    core.pressInside = true;
    if (target->attachments->press) target->attachments->press(true);
}

void ViewHost::pointerReleased(Point location, PointerButton button) {
    update();
    auto& core = *core_;
    if (button != PointerButton::primary || !core.drag) return;
    auto* e = core.pressed.empty() ? nullptr : core.find(core.pressed);
    core.pressed.clear();
    auto drag = core.drag;
    core.drag.reset();
    drag->location = location;
    // Copies: a handler may change state that replaces the elements.
    std::vector<std::function<void(const DragValue&)>> listeners;
    for (const auto& path : std::exchange(core.alongside, {}))
        if (auto* listener = core.find(path); listener && listener->attachments && listener->attachments->simultaneousDragEnded)
            listeners.push_back(listener->attachments->simultaneousDragEnded);
    if (e && e->attachments) {
        auto attachments = *e->attachments;
        bool inside = detail::regionContains(*e, location);
        if (attachments.press && core.pressInside) attachments.press(false);
        if (attachments.dragEnded) attachments.dragEnded(*drag);
        if (inside && attachments.tap) attachments.tap();
    }
    for (const auto& listener : listeners) listener(*drag);
}

void ViewHost::scrolled(Point location, double dx, double dy) {
    update();
    auto& core = *core_;
    if (!core.rootElement) return;
    auto chain = detail::hitChain(*core.rootElement, core.presentedPopover(), location);
    if (auto* e = firstWith(chain, [](const detail::Attachments& a) { return bool(a.scroll); })) {
        e->attachments->scroll(dx, dy);
        return;
    }
    // Over a gap between its rows a scroll view still takes the wheel.
    if (std::none_of(chain.begin(), chain.end(), [](const Element* e) { return e->kind == "scroll"; }))
        if (Element* scroll = detail::scrollViewAt(*core.rootElement, location)) chain = {scroll};
    for (auto* e : chain) {
        if (e->kind != "scroll") continue;
        // The wheel is the user's hand: said before the offset moves, idle after its layout.
        auto& record = core.scrollRecords()[e->path];
        if (auto onPhase = record.onPhase) onPhase(ScrollPhase::interacting);
        record.byHand = true;
        auto& offset = core.scrollOffsets()[e->path];
        offset += dy != 0 ? dy : dx;
        core.scrollMotions().erase(e->path);
        core.requestMovingLayout();
        return;
    }
}

bool ViewHost::moveFocus(bool forward) {
    settle();
    auto& core = *core_;
    // Lazy columns make every child for the keyboard's walk.
    if (!std::exchange(core.keyboardTraversal, true)) core.requestLayout();
    update();
    // A presented popover keeps Tab among its own controls, as it keeps the pointer: the
    // keyboard never wanders behind what floats over it.
    std::vector<Element*> focusables = core.focusables();
    if (auto* popover = core.presentedPopover()) {
        const std::string inside = popover->content()->path;
        std::vector<Element*> own;
        for (Element* e : focusables)
            if (detail::isWithin(e->path, inside)) own.push_back(e);
        if (!own.empty()) focusables = std::move(own);
    }
    if (focusables.empty()) return false;
    auto current = std::find_if(focusables.begin(), focusables.end(), [&](Element* e) { return e->path == core.focused; });
    Element* next;
    if (current == focusables.end()) next = forward ? focusables.front() : focusables.back();
    else if (forward) next = (current + 1 == focusables.end()) ? focusables.front() : *(current + 1);
    else next = current == focusables.begin() ? focusables.back() : *(current - 1);
    core.setFocus(next);
    core.revealFocus = true;
    core.requestLayout();
    return true;
}

std::string ViewHost::focusedPath() const { return core_->focused; }

bool ViewHost::editingText() const {
    settle();
    if (core_->focused.empty()) return false;
    const auto* e = core_->find(core_->focused);
    return e && e->attachments && e->attachments->accessibilityRole == AccessibilityRole::textField;
}

bool ViewHost::dragFilesMoved(Point location) {
    update();
    auto& core = *core_;
    auto* target = core.rootElement ? detail::dropTargetAt(*core.rootElement, location) : nullptr;
    const std::string path = target ? target->path : std::string();
    if (path != core.dropTarget) {
        if (auto* old = core.find(core.dropTarget); old && old->attachments && old->attachments->dropTargeted)
            old->attachments->dropTargeted(false);
        core.dropTarget = path;
        if (target && target->attachments->dropTargeted) target->attachments->dropTargeted(true);
    }
    return target != nullptr;
}

void ViewHost::dragFilesExited() {
    settle();
    auto& core = *core_;
    if (core.dropTarget.empty()) return;
    auto* old = core.find(core.dropTarget);
    core.dropTarget.clear();
    if (old && old->attachments && old->attachments->dropTargeted) old->attachments->dropTargeted(false);
}

bool ViewHost::dropFiles(Point location, std::vector<std::string> paths) {
    update();
    auto& core = *core_;
    auto* target = core.rootElement ? detail::dropTargetAt(*core.rootElement, location) : nullptr;
    // The target's callbacks outlive a redraw the drop may cause.
    auto perform = target ? target->attachments->dropFiles : nullptr;
    dragFilesExited();
    if (!perform) return false;
    if (!paths.empty()) perform(std::move(paths));
    return true;
}

namespace {

// Depth first, in tree order; a part that takes no hits takes no shortcut either.
bool runShortcut(const detail::Element& element, Key key) {
    if (auto* a = element.attachments) {
        if (!a->hitTesting) return false;
        if (a->shortcut && a->shortcutKey == key && a->shortcut()) return true;
    }
    for (const auto& child : element.children)
        if (runShortcut(*child, key)) return true;
    return false;
}

}  // namespace

bool ViewHost::keyPressed(const KeyPress& key) {
    update();
    auto& core = *core_;
    if (key.key == Key::tab) return moveFocus(!key.shift);
    if (key.key == Key::enter && !key.control && !key.alt && !editingText())
        if (Element* button = core.defaultButton())
            if (Element* pressable = core.firstPressable(*button)) {
                // Its actions outlive a redraw the press may cause.
                std::function<void()> press;
                for (const auto& [name, action] : pressable->attachments->accessibilityActions)
                    if (name == "press" && action && !press) press = action;
                press();
                return true;
            }
    // The focused view first, then the views around it, then the root: a key nothing
    // focused takes is the window's (Return for its default button, Escape to close).
    std::vector<const Element*> asked;
    for (auto* e = core.find(core.focused); e;) {
        asked.push_back(e);
        if (e->attachments && e->attachments->key) {
            auto handler = e->attachments->key;
            if (handler(key)) return true;
        }
        // Walk up by path: the longest indexed prefix.
        std::string path = e->path;
        e = nullptr;
        while (!path.empty() && !e) {
            auto cut = path.find_last_of("/#");
            if (cut == std::string::npos) break;
            path = path.substr(0, cut);
            e = core.find(path);
        }
    }
    if (!key.shift && !key.control && !key.alt && core.rootElement && runShortcut(*core.rootElement, key.key)) return true;
    for (Element* e = core.rootElement.get(); e; e = e->children.size() == 1 ? e->children.front().get() : nullptr) {
        if (!e->attachments || !e->attachments->key) continue;
        if (std::find(asked.begin(), asked.end(), e) != asked.end()) return false;
        auto handler = e->attachments->key;
        return handler(key);
    }
    return false;
}

std::optional<std::string> ViewHost::helpAt(Point location) {
    update();
    if (!core_->rootElement) return std::nullopt;
    auto chain = detail::hitChain(*core_->rootElement, core_->presentedPopover(), location);
    if (auto* e = firstWith(chain, [](const detail::Attachments& a) { return a.help.has_value(); })) return e->attachments->help;
    return std::nullopt;
}

std::vector<MenuItem> ViewHost::contextMenuAt(Point location) {
    update();
    if (!core_->rootElement) return {};
    auto chain = detail::hitChain(*core_->rootElement, core_->presentedPopover(), location);
    if (auto* e = firstWith(chain, [](const detail::Attachments& a) { return a.menu.has_value(); })) return *e->attachments->menu;
    return {};
}

std::vector<MenuItem> ViewHost::clickMenuAt(Point location) {
    update();
    if (!core_->rootElement) return {};
    auto chain = detail::hitChain(*core_->rootElement, core_->presentedPopover(), location);
    if (auto* e = firstWith(chain, [](const detail::Attachments& a) { return a.menu.has_value(); }); e && e->attachments->menuOnClick)
        return *e->attachments->menu;
    return {};
}

PointerStyle ViewHost::pointerStyleAt(Point location) {
    update();
    if (!core_->rootElement) return PointerStyle::arrow;
    auto chain = detail::hitChain(*core_->rootElement, core_->presentedPopover(), location);
    if (auto* e = firstWith(chain, [](const detail::Attachments& a) { return a.pointer.has_value(); })) return *e->attachments->pointer;
    return PointerStyle::arrow;
}

AccessibilityNode ViewHost::accessibilityTree() {
    update();
    AccessibilityNode root;
    root.id = "";
    root.role = AccessibilityRole::group;
    root.frame = {0, 0, core_->size.width, core_->size.height};
    if (core_->rootElement) root.children = detail::accessibilityNodes(*core_->rootElement, *core_);
    return root;
}

bool ViewHost::performAccessibilityAction(const std::string& nodeId, const std::string& action) {
    update();
    auto* e = core_->find(nodeId);
    if (!e) return false;
    // The node's own element, or the element inside it that a combined node speaks for.
    std::function<std::function<void()>(const Element&)> search = [&](const Element& at) -> std::function<void()> {
        if (at.attachments)
            for (const auto& [name, run] : at.attachments->accessibilityActions)
                if (name == action) return run ? run : [] {};
        for (const auto& child : at.children)
            if (auto found = search(*child)) return found;
        return {};
    };
    auto run = search(*e);
    // A modifier of the one element it wraps lends that element's node its actions.
    for (std::string path = nodeId; !run && path.size() > 2 && path.ends_with("/m");) {
        path.resize(path.size() - 2);
        const auto* modifier = core_->find(path);
        if (!modifier || !modifier->attachments) continue;
        for (const auto& [name, perform] : modifier->attachments->accessibilityActions)
            if (name == action && perform) run = perform;
    }
    if (!run) return false;
    run();
    return true;
}

Image renderView(const View& view, Size size, double scale, const EnvironmentValues& environment, Color ground) {
    ManualFrameClock clock;
    ViewHost host(view, size, &clock);
    host.environment() = environment;
    return host.render(scale, ground);
}

}  // namespace platform::ui
