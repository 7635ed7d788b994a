/*
 * Reduces the application's input to one observable flag. start installs a monitor whose callback
 * passes each input to observe, which sets or clears the flag through assign. stop removes the
 * monitor, and the destructor calls it too.
 */
#include "quillbay/design/focus-visibility.hpp"

namespace quillbay {

using platform::ui::MonitoredInput;

FocusVisibility::FocusVisibility() : self_(std::make_shared<FocusVisibility*>(this)) {}

FocusVisibility::~FocusVisibility() { stop(); }

void FocusVisibility::start() {
    if (monitor_.isInstalled()) return;
    // The callback holds only a weak pointer: once self_ is gone, lock yields null and the input
    // is dropped.
    monitor_ = platform::ui::monitorInput([weak = std::weak_ptr<FocusVisibility*>(self_)](MonitoredInput input) {
        if (const auto self = weak.lock()) (*self)->observe(input);
    });
}

void FocusVisibility::stop() { monitor_.remove(); }

void FocusVisibility::observe(MonitoredInput input) {
    switch (input) {
    case MonitoredInput::tabKey: assign(keyboard_, true); break;
    case MonitoredInput::mouseButton: assign(keyboard_, false); break;
    case MonitoredInput::otherKey: break;  // typing, Return and Space reveal no rings
    }
}

}  // namespace quillbay
