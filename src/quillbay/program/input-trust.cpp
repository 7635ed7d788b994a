#include "quillbay/program/input-trust.hpp"

#include "platform/concurrency/main-queue.hpp"
#include "platform/input/event-monitor.hpp"
#include "platform/input/keyboard.hpp"

namespace quillbay::program {

bool Trust::live() {
    static const auto keyboard = platform::input::Keyboard::live();
    return platform::input::EventMonitor::live(platform::MainQueue::shared())->available() && keyboard->available();
}

}  // namespace quillbay::program
