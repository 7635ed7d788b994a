/*
 * Presents a ViewHost's accessibility tree to Qt as accessible interfaces, reads such interfaces
 * back into plain nodes, and sends focus, caret and announcement events. The window's interface
 * keeps the last tree it took from the host; a node's interface holds an id and looks its node up
 * in that tree when asked. Node interfaces are registered with Qt, and the window remembers their
 * Qt ids so that one node keeps one interface. Pointers to nodes lead into the kept tree, so
 * taking a new tree makes earlier ones invalid.
 */
#include "platform/ui/detail/accessible.hpp"

#include <QAccessible>
#include <QGuiApplication>
#include <deque>
#include <map>
#include <memory>

namespace platform::ui::detail {

namespace {

QAccessible::Role qtRole(const AccessibilityNode& node) {
    // Being a heading is a trait in our tree but a role in Qt, so it is tested first and wins over
    // the node's own role.
    if (node.traits.count(AccessibilityTrait::heading)) return QAccessible::Heading;
    switch (node.role) {
    case AccessibilityRole::none:
    case AccessibilityRole::group: return QAccessible::Grouping;
    case AccessibilityRole::staticText: return QAccessible::StaticText;
    case AccessibilityRole::button: return QAccessible::Button;
    case AccessibilityRole::link: return QAccessible::Link;
    case AccessibilityRole::image: return QAccessible::Graphic;
    case AccessibilityRole::checkBox: return QAccessible::CheckBox;
    case AccessibilityRole::slider: return QAccessible::Slider;
    case AccessibilityRole::textField: return QAccessible::EditableText;
    case AccessibilityRole::list: return QAccessible::List;
    // Qt has no scroll-pane role of its own; a pane is the nearest, and no other node is one.
    case AccessibilityRole::scrollArea: return QAccessible::Pane;
    // Nor a switch: assistive technology meets it as the checkbox it behaves as.
    case AccessibilityRole::switchControl: return QAccessible::CheckBox;
    }
    // Reached just by a value outside the enumeration; the switch has no default, so a compiler
    // can warn of a role left out.
    return QAccessible::Grouping;
}

// Goes back from Qt's roles, with some loss: a switch returns as a checkbox, none as a group, and
// a heading as static text whose trait read() adds again.
AccessibilityRole ourRole(QAccessible::Role role) {
    switch (role) {
    case QAccessible::StaticText: return AccessibilityRole::staticText;
    case QAccessible::Heading: return AccessibilityRole::staticText;
    case QAccessible::Button: return AccessibilityRole::button;
    case QAccessible::Link: return AccessibilityRole::link;
    case QAccessible::Graphic: return AccessibilityRole::image;
    case QAccessible::CheckBox: return AccessibilityRole::checkBox;
    case QAccessible::Slider: return AccessibilityRole::slider;
    case QAccessible::EditableText: return AccessibilityRole::textField;
    case QAccessible::List: return AccessibilityRole::list;
    case QAccessible::Pane: return AccessibilityRole::scrollArea;
    default: return AccessibilityRole::group;
    }
}

// Named ahead because a node holds a reference to its window; the node methods that call into the
// window are defined after both classes.
class WindowAccessible;

// One node of the host's tree, found again by its id on every question, so that it
// follows the tree as the views change.
class NodeAccessible : public QAccessibleInterface, public QAccessibleActionInterface, public QAccessibleTextInterface {
public:
    NodeAccessible(WindowAccessible& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    bool isValid() const override;
    // A node is a plain value with no QObject behind it, so Qt can reach it only through the id it
    // was registered under.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override;
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override { return {}; }
    QAccessibleInterface* focusChild() const override;
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QString text(QAccessible::Text t) const override;
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override;
    QAccessible::Role role() const override;
    QAccessible::State state() const override;
    // Qt asks here for the further interfaces. The result is an untyped pointer, so the cast must
    // first select the right base class: each base sits at its own address within the object.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        // A field's text is read, and walked by character, word and line, through this.
        if (type == QAccessible::TextInterface && isField()) return static_cast<QAccessibleTextInterface*>(this);
        // Null tells Qt that the interface is not offered, so an element that is not a field shows
        // no text interface.
        return nullptr;
    }
    QStringList actionNames() const override;
    void doAction(const QString& name) override;
    QStringList keyBindingsForAction(const QString&) const override { return {}; }
    const std::string& id() const { return id_; }

    // The text of a field, its caret and its selection, in the UTF-16 offsets Qt counts in.
    void selection(int index, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        const AccessibilityNode* n = node();
        // There is one selection at most, index 0. The caret can lie on either side of the anchor,
        // so the two are put in order: in "hello", caret 2 and anchor 5 give 2 to 5, as do caret 5
        // and anchor 2. With nothing selected both offsets stay 0.
        if (index != 0 || !n || n->caret == n->selectionAnchor) return;
        *startOffset = offsetOf(*n, std::min(n->caret, n->selectionAnchor));
        *endOffset = offsetOf(*n, std::max(n->caret, n->selectionAnchor));
    }
    int selectionCount() const override {
        const AccessibilityNode* n = node();
        return n && n->caret != n->selectionAnchor ? 1 : 0;
    }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override {
        const AccessibilityNode* n = node();
        return n ? offsetOf(*n, n->caret) : 0;
    }
    void setCursorPosition(int) override {}
    // Qt passes an end, but mid() wants a length: 2 to 5 asks for 3 units.
    QString text(int startOffset, int endOffset) const override { return fieldText().mid(startOffset, endOffset - startOffset); }
    int characterCount() const override { return static_cast<int>(fieldText().size()); }
    QRect characterRect(int) const override { return {}; }
    int offsetAtPoint(const QPoint&) const override { return -1; }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* startOffset, int* endOffset) const override {
        *startOffset = 0;
        *endOffset = characterCount();
        (void)offset;
        // Nothing to report, over a span of the whole text: the field is a single run without
        // attributes.
        return {};
    }

private:
    const AccessibilityNode* node() const;
    bool isField() const {
        const AccessibilityNode* n = node();
        return n && n->role == AccessibilityRole::textField;
    }
    QString fieldText() const {
        const AccessibilityNode* n = node();
        return n ? QString::fromStdString(n->value) : QString();
    }
    // A byte offset of the value as Qt's offset: the UTF-16 units before it.
    static int offsetOf(const AccessibilityNode& n, std::size_t bytes) {
        // "é" is two bytes but one UTF-16 unit, so a caret after it goes from byte 2 to offset 1;
        // an emoji of four bytes counts as two units. An offset past the end is cut to the length
        // of the value.
        return static_cast<int>(QString::fromUtf8(n.value.data(), static_cast<qsizetype>(std::min(bytes, n.value.size()))).size());
    }
    // A reference, so the window's interface has to outlive every question asked of its nodes.
    WindowAccessible& owner_;
    std::string id_;
};

// The root that assistive technology meets. It takes the place of the root node of the host's
// tree, whose children become the window's own.
class WindowAccessible : public QAccessibleInterface {
public:
    WindowAccessible(QWindow* window, ViewHost* host) : window_(window), host_(host) {}
    bool isValid() const override { return window_ != nullptr; }
    QObject* object() const override { return window_; }
    QWindow* window() const override { return window_; }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override { return {}; }
    QAccessibleInterface* focusChild() const override {
        // Takes a new tree first, so the answer reflects the host's focus at this moment.
        const AccessibilityNode* focused = focusedIn(tree());
        return focused ? interfaceFor(focused->id) : nullptr;
    }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(qApp); }
    QAccessibleInterface* child(int index) const override {
        const auto& children = tree().children;
        if (index < 0 || index >= static_cast<int>(children.size())) return nullptr;
        return interfaceFor(children[static_cast<size_t>(index)].id);
    }
    int childCount() const override { return static_cast<int>(tree().children.size()); }
    int indexOfChild(const QAccessibleInterface* child) const override { return indexIn(tree(), child); }
    QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? window_->title() : QString(); }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override { return window_->geometry(); }
    QAccessible::Role role() const override { return QAccessible::Window; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.active = window_->isActive();
        s.invisible = !window_->isVisible();
        return s;
    }

    // The focused node below node, depth first; none when nothing has the focus.
    static const AccessibilityNode* focusedIn(const AccessibilityNode& node) {
        for (const auto& child : node.children) {
            if (child.focused) return &child;
            if (auto found = focusedIn(child)) return found;
        }
        return nullptr;
    }

    // The tree as it is now.
    const AccessibilityNode& tree() const {
        // Replaces all the nodes at once, which is why the interfaces keep ids and not pointers.
        tree_ = host_->accessibilityTree();
        return tree_;
    }
    // Searches the kept tree without renewing it, so it can be called while other pointers into
    // that tree are in use.
    const AccessibilityNode* find(const std::string& id) const { return findIn(tree_, id, nullptr); }
    const AccessibilityNode* parentOf(const std::string& id) const {
        // Stays null when the id is not in the tree. For a node at the top the result is the
        // tree's root itself.
        const AccessibilityNode* parent = nullptr;
        findIn(tree_, id, &parent);
        return parent;
    }
    QAccessibleInterface* interfaceFor(const std::string& id) const {
        // An empty id stands for the window. The tree's root must have one, or the parent of a top
        // node would be a node interface whose id is never found, as searches look only below the
        // root.
        if (id.empty()) return const_cast<WindowAccessible*>(this);
        auto found = nodes_.find(id);
        // Reused across trees, so assistive technology meets the same object for as long as the id
        // is in use.
        if (found != nodes_.end()) return QAccessible::accessibleInterface(found->second);
        // This method is const because the Qt getters that call it are; the cast gives the node
        // the non-const owner it stores.
        auto* node = new NodeAccessible(const_cast<WindowAccessible&>(*this), id);
        // Qt manages the interface's lifetime from here on. An interface may be registered just
        // once, which the map ensures by remembering the Qt id.
        nodes_[id] = QAccessible::registerAccessibleInterface(node);
        return node;
    }
    int indexIn(const AccessibilityNode& node, const QAccessibleInterface* child) const {
        // Gives null for another kind of interface, the window's included, and such a child has no
        // index here.
        auto* ours = dynamic_cast<const NodeAccessible*>(child);
        if (!ours) return -1;
        for (size_t i = 0; i < node.children.size(); ++i)
            if (node.children[i].id == ours->id()) return static_cast<int>(i);
        return -1;
    }
    ViewHost& host() const { return *host_; }

private:
    static const AccessibilityNode* findIn(const AccessibilityNode& node, const std::string& id, const AccessibilityNode** parent) {
        for (const auto& child : node.children) {
            if (child.id == id) {
                // Set only at the level where the match is found; the calls above it return the
                // result without touching it. The search is depth first, so the first of two equal
                // ids wins.
                if (parent) *parent = &node;
                return &child;
            }
            if (auto found = findIn(child, id, parent)) return found;
        }
        return nullptr;
    }

    QWindow* window_;
    ViewHost* host_;
    mutable AccessibilityNode tree_;
    mutable std::map<std::string, QAccessible::Id> nodes_;
};

const AccessibilityNode* NodeAccessible::node() const {
    // The kept tree is tried first, and a new one is taken only when the id is not in it. Without
    // this, a single reading of one element would build the host's tree several times over. The
    // values are those of the last tree taken, and null means that the newest tree lacks the id
    // too.
    if (auto* found = owner_.find(id_)) return found;
    owner_.tree();
    return owner_.find(id_);
}

bool NodeAccessible::isValid() const { return node() != nullptr; }
QWindow* NodeAccessible::window() const { return owner_.window(); }

QAccessibleInterface* NodeAccessible::parent() const {
    // Called for its effect: it renews the tree when the id is missing, which parentOf() does not
    // do.
    node();
    auto* parent = owner_.parentOf(id_);
    return parent ? owner_.interfaceFor(parent->id) : nullptr;
}

QAccessibleInterface* NodeAccessible::focusChild() const {
    auto* n = node();
    // The search starts below this node, so a node that has the focus itself does not name itself
    // as its focus child.
    const AccessibilityNode* focused = n ? WindowAccessible::focusedIn(*n) : nullptr;
    return focused ? owner_.interfaceFor(focused->id) : nullptr;
}

QAccessibleInterface* NodeAccessible::child(int index) const {
    auto* n = node();
    if (!n || index < 0 || index >= static_cast<int>(n->children.size())) return nullptr;
    return owner_.interfaceFor(n->children[static_cast<size_t>(index)].id);
}

int NodeAccessible::childCount() const {
    auto* n = node();
    return n ? static_cast<int>(n->children.size()) : 0;
}

int NodeAccessible::indexOfChild(const QAccessibleInterface* child) const {
    // A node that is gone answers -1, as for a child that is not its own.
    auto* n = node();
    return n ? owner_.indexIn(*n, child) : -1;
}

QString NodeAccessible::text(QAccessible::Text t) const {
    auto* n = node();
    if (!n) return {};
    switch (t) {
    case QAccessible::Name: return QString::fromStdString(n->label);
    case QAccessible::Value: return QString::fromStdString(n->value);
    case QAccessible::Help: return QString::fromStdString(n->help);
    // The hint comes first, and an element without one is described by its help text.
    case QAccessible::Description: return QString::fromStdString(n->hint.empty() ? n->help : n->hint);
    default: return {};
    }
}

QRect NodeAccessible::rect() const {
    auto* n = node();
    if (!n) return {};
    // Frames are in the host's points while Qt wants screen positions, so the corner is mapped and
    // the size kept. Fractions are cut off: a width of 10.8 becomes 10.
    QPoint origin = owner_.window()->mapToGlobal(QPoint(static_cast<int>(n->frame.x), static_cast<int>(n->frame.y)));
    return QRect(origin, QSize(static_cast<int>(n->frame.width), static_cast<int>(n->frame.height)));
}

QAccessible::Role NodeAccessible::role() const {
    auto* n = node();
    return n ? qtRole(*n) : QAccessible::NoRole;
}

QAccessible::State NodeAccessible::state() const {
    QAccessible::State s;
    // For a node that is gone the default state is returned, with no flag set.
    if (auto* n = node()) {
        s.focusable = n->focusable;
        s.focused = n->focused;
        s.disabled = n->traits.count(AccessibilityTrait::notEnabled) > 0;
        s.selected = n->traits.count(AccessibilityTrait::selected) > 0;
        s.selectable = s.selected;
        // Both kinds are shown to Qt as checkboxes, so both need the checkable and checked flags
        // to go with that role.
        const bool toggles = n->role == AccessibilityRole::checkBox || n->role == AccessibilityRole::switchControl;
        s.checkable = toggles;
        // A toggle's value reads "1" when it is on, as the other platform's checkboxes say.
        s.checked = toggles && n->value == "1";
        s.editable = n->role == AccessibilityRole::textField;
        // A text field counts as focusable even when its node does not say so.
        s.focusable = s.focusable || s.editable;
    }
    return s;
}

// "press" is given under Qt's own name for it, which assistive technology knows; other actions
// keep the host's names. doAction() makes the same exchange backwards, so the two must change
// together.
QStringList NodeAccessible::actionNames() const {
    QStringList names;
    if (auto* n = node())
        for (const auto& action : n->actions) names << (action == "press" ? pressAction() : QString::fromStdString(action));
    return names;
}

void NodeAccessible::doAction(const QString& name) {
    // The id is passed on without a lookup here, so it may name an element that has since left the
    // tree.
    owner_.host().performAccessibilityAction(id_, name == pressAction() ? "press" : name.toStdString());
}

// Fills a node purely from what the interface answers, then does the same for its children. The
// window is not a NodeAccessible, so its id stays empty. Hint, identifier, focus and caret are not
// read and keep their defaults.
void read(QAccessibleInterface* interface, AccessibilityNode& into) {
    // The host's id of the node, so that a reader can act on what it found.
    if (auto* node = dynamic_cast<NodeAccessible*>(interface)) into.id = node->id();
    into.label = interface->text(QAccessible::Name).toStdString();
    into.value = interface->text(QAccessible::Value).toStdString();
    into.help = interface->text(QAccessible::Help).toStdString();
    into.role = ourRole(interface->role());
    // Where assistive technology is told the element is: screen points, y down.
    const QRect r = interface->rect();
    into.frame = {double(r.x()), double(r.y()), double(r.width()), double(r.height())};
    // Restores the trait that the role conversion above loses.
    if (interface->role() == QAccessible::Heading) into.traits.insert(AccessibilityTrait::heading);
    if (interface->state().disabled) into.traits.insert(AccessibilityTrait::notEnabled);
    if (auto* actions = interface->actionInterface())
        for (const auto& name : actions->actionNames())
            into.actions.push_back(name == QAccessibleActionInterface::pressAction() ? "press" : name.toStdString());
    for (int i = 0; i < interface->childCount(); ++i) {
        AccessibilityNode child;
        if (auto* c = interface->child(i)) read(c, child);
        // Added even when there is no interface, so that positions here match the interface's
        // child indices.
        into.children.push_back(std::move(child));
    }
}

}  // namespace

// Returned unregistered: unlike the node interfaces, it is left to the caller to hand to Qt.
QAccessibleInterface* makeWindowAccessible(QWindow* window, ViewHost* host) { return new WindowAccessible(window, host); }

// Compares the focused element with told, which the caller keeps between calls, and sends an event
// only on a change. It can therefore be called as often as wanted.
void tellFocus(QWindow* window, std::string& told) {
    auto* root = dynamic_cast<WindowAccessible*>(QAccessible::queryAccessibleInterface(window));
    // Null when Qt has no interface for the window, or one that was not made here; told then stays
    // as it is.
    if (!root) return;
    const AccessibilityNode* focused = WindowAccessible::focusedIn(root->tree());
    const std::string id = focused ? focused->id : std::string();
    if (id == told) return;
    // Remembered before the check for no focus: losing the focus sends nothing, but when the same
    // element gets it back, the id differs from the empty one and is told again.
    told = id;
    if (!focused) return;
    QAccessibleInterface* node = root->interfaceFor(id);
    QAccessibleEvent event(node, QAccessible::Focus);
    QAccessible::updateAccessibility(&event);
}

// Works like tellFocus(), but for the caret and selection of the focused text field.
void tellCaret(QWindow* window, std::string& told) {
    auto* root = dynamic_cast<WindowAccessible*>(QAccessible::queryAccessibleInterface(window));
    if (!root) return;
    const AccessibilityNode* focused = WindowAccessible::focusedIn(root->tree());
    if (!focused || focused->role != AccessibilityRole::textField) {
        // Forgotten on leaving a field, so that coming back to it with the caret unmoved is still
        // told.
        told.clear();
        return;
    }
    // One string holds all that matters: id "name" with caret 3 and anchor 0 gives "name 3 0". A
    // change of field, caret or anchor each makes it differ.
    const std::string now = focused->id + ' ' + std::to_string(focused->caret) + ' ' + std::to_string(focused->selectionAnchor);
    if (now == told) return;
    told = now;
    QAccessibleInterface* node = root->interfaceFor(focused->id);
    QAccessibleTextInterface* text = node->textInterface();
    if (!text) return;
    int start = 0, end = 0;
    // Asked through the text interface because events need UTF-16 offsets, while the node counts
    // in bytes.
    text->selection(0, &start, &end);
    QAccessibleTextSelectionEvent selected(node, start, end);
    // The event takes the end of the selection as its cursor unless told otherwise; with caret 2
    // and anchor 5 that would be 5, not 2.
    selected.setCursorPosition(text->cursorPosition());
    QAccessible::updateAccessibility(&selected);
    QAccessibleTextCursorEvent moved(node, text->cursorPosition());
    QAccessible::updateAccessibility(&moved);
}

namespace {

// An announcement as assistive technology meets it: a notification named with its words,
// shown each time it speaks (Orca reads a notification out as it shows). Qt 6.4 has no
// announcement event of its own.
class AnnouncementAccessible final : public QAccessibleInterface {
public:
    bool isValid() const override { return true; }
    QObject* object() const override { return nullptr; }
    // A notice belongs to no window of its own, so it names the one that has the focus, which can
    // be null.
    QWindow* window() const override { return QGuiApplication::focusWindow(); }
    QList<QPair<QAccessibleInterface*, QAccessible::Relation>> relations(QAccessible::Relation) const override { return {}; }
    QAccessibleInterface* focusChild() const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(qApp); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override { return t == QAccessible::Name ? words_ : QString(); }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override { return {}; }
    QAccessible::Role role() const override { return QAccessible::Notification; }
    QAccessible::State state() const override { return {}; }
    void say(const QString& words) { words_ = words; }

private:
    QString words_;
};

// Each announcement is a notification of its own: a reader that keeps the names it has read
// (libatspi does, until told of a change) would hear an earlier one's words again. The last
// few stay, for a reader still reading them.
class BridgeAnnouncer final : public Announcer {
public:
    void announce(const std::string& text) override {
        // Without a running GUI application, or with no assistive technology listening, the text
        // is dropped before anything is built.
        if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()) || !QAccessible::isActive()) return;
        auto* notice = new AnnouncementAccessible;
        // The words must be in place before the event goes out, since a reader asks for the name
        // in response to it.
        notice->say(QString::fromStdString(text));
        kept_.push_back(QAccessible::registerAccessibleInterface(notice));
        QAccessibleEvent shown(notice, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&shown);
        // The fifth notice makes five kept ids, one over the limit, so the oldest is removed.
        while (kept_.size() > keptNotices) {
            // Only ids are kept, and Qt may have let go of the interface already, so it is looked
            // up before it is deleted.
            if (QAccessible::accessibleInterface(kept_.front())) QAccessible::deleteAccessibleInterface(kept_.front());
            kept_.pop_front();
        }
    }

private:
    static constexpr std::size_t keptNotices = 4;
    std::deque<QAccessible::Id> kept_;
};

}  // namespace

std::shared_ptr<Announcer> makeBridgeAnnouncer() { return std::make_shared<BridgeAnnouncer>(); }

// Finds the first element named label, depth first, and returns its whole text as its text
// interface gives it. A match without a text interface is not searched further down, but its
// siblings still are.
std::optional<std::string> textThrough(QAccessibleInterface* interface, const std::string& label) {
    // Also covers a child that has no interface, since the recursion passes such a null straight
    // in.
    if (!interface) return std::nullopt;
    if (interface->text(QAccessible::Name).toStdString() == label) {
        QAccessibleTextInterface* text = interface->textInterface();
        if (!text) return std::nullopt;
        return text->text(0, text->characterCount()).toStdString();
    }
    for (int i = 0; i < interface->childCount(); ++i)
        if (auto found = textThrough(interface->child(i), label)) return found;
    return std::nullopt;
}

AccessibilityNode readAccessible(QAccessibleInterface* interface) {
    AccessibilityNode node;
    // A null interface gives a node with default values.
    if (interface) read(interface, node);
    return node;
}

}  // namespace platform::ui::detail
