#pragma once
// State a view owns, models views observe, and the context a component's body is drawn
// with. Everything here runs on the thread that owns the host (the main thread).

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/animation.hpp"
#include "platform/ui/color.hpp"
#include "platform/ui/environment.hpp"

namespace platform::ui {

namespace detail {
class ComponentElement;
class HostCore;
}
class DrawnValue;

// A model views read. A change notifies its observers only when a value really
// changed: assigning the value a field already holds notifies nobody.
class ObservableObject {
public:
    ObservableObject() = default;
    ObservableObject(const ObservableObject&) = delete;
    ObservableObject& operator=(const ObservableObject&) = delete;
    virtual ~ObservableObject();

    using Observer = std::function<void()>;
    // Returns a number that unsubscribe takes.
    long subscribe(Observer observer);
    void unsubscribe(long subscription);
    // Expires when the model goes: an observer that may outlive it checks before it
    // unsubscribes (a view's state may own a model that a view inside observes).
    std::weak_ptr<const void> lifetime() const { return lifetime_; }

protected:
    // Assigns and notifies when the value differs; true when it did.
    template <class T>
    bool assign(T& field, T value) {
        if (field == value) return false;
        field = std::move(value);
        notifyChanged();
        return true;
    }
    void notifyChanged();

private:
    std::map<long, Observer> observers_;
    long next_ = 1;
    std::shared_ptr<const char> lifetime_ = std::make_shared<const char>();
};

// A value a component keeps between its redraws. Setting an equal value changes nothing;
// setting another one redraws the component (inside the current transaction).
template <class T>
class State {
public:
    const T& get() const { return *std::any_cast<T>(slot_.get()); }
    void set(T value) const {
        if (get() == value) return;
        *slot_ = std::move(value);
        changed_();
    }

private:
    friend class ViewContext;
    State(std::shared_ptr<std::any> slot, std::function<void()> changed) : slot_(std::move(slot)), changed_(std::move(changed)) {}
    std::shared_ptr<std::any> slot_;
    std::function<void()> changed_;
};

// What a component's body sees: its state, the environment, the transaction of the
// update, and animated values.
class ViewContext {
public:
    template <class T>
    State<T> state(std::string_view name, T initial) {
        auto slot = stateSlot(name);
        if (!slot->has_value()) *slot = std::move(initial);
        return State<T>(slot, invalidator());
    }

    template <class T>
    const T& environment(const EnvironmentKey<T>& key) const {
        return environment().get(key);
    }
    const EnvironmentValues& environment() const;
    const Transaction& transaction() const;

    // Redraw this component whenever the model changes, for as long as it is shown.
    void observe(ObservableObject& model);

    // The presented value of a property animated toward target: when the target changes
    // it moves there with animation (or the transaction's animation, or at once) from
    // where it was, keeping its velocity when it was still moving.
    double animated(std::string_view name, double target, std::optional<Animation> animation = std::nullopt);
    // The same motion for a value the body hands only to the drawing modifiers that take a
    // DrawnValue (opacity, scaleEffect): while it moves the body is not run again for it, and
    // a frame draws again only what those modifiers cover. Its values over time are those
    // animated gives.
    DrawnValue drawnAnimated(std::string_view name, double target, std::optional<Animation> animation = std::nullopt);
    // Runs action once, after the update that first shows this component: what a view
    // does when it comes on screen (a state it sets shows at the next update).
    void onAppear(std::function<void()> action);
    // Runs action once, after the update under way laid everything out (a state it sets
    // shows at the next update).
    void afterUpdate(std::function<void()> action);
    // The host's clock in seconds, for a body drawn from the time alone (a spinner's
    // angle): a body that reads it runs again on every frame while it is shown. With
    // everyFrame false it reads the frame's time only, and runs again when its inputs change.
    double timeline(bool everyFrame = true);
    // A colour blended the same way, component by component.
    Color animatedColor(std::string_view name, Color target, std::optional<Animation> animation = std::nullopt);

    // A callback that redraws this component; safe to keep and call later on the host's
    // thread (it does nothing once the component is gone).
    std::function<void()> invalidator() const;

private:
    friend class detail::ComponentElement;
    ViewContext(detail::ComponentElement& component, detail::HostCore& host) : component_(component), host_(host) {}
    std::shared_ptr<std::any> stateSlot(std::string_view name);

    detail::ComponentElement& component_;
    detail::HostCore& host_;
};

}  // namespace platform::ui
