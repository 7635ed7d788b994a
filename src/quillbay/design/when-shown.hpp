#pragma once
// An invisible view that runs an action after the update that first shows it, and again
// each time its identity changes: how a view reacts to a value it shows changing (a new
// step, a new title) without running effects while it draws.

#include <functional>
#include <string>

#include "platform/ui/view.hpp"

namespace quillbay {

platform::ui::View WhenShown(std::string identity, std::function<void()> action);

}  // namespace quillbay
