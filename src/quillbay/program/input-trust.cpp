#include "quillbay/program/input-trust.hpp"

#include <atomic>

#include "platform/concurrency/main-queue.hpp"
#include "platform/input/event-monitor.hpp"
#include "platform/input/keyboard.hpp"

namespace quillbay::program {

bool Trust::live() {
    // An X server's extensions stay as they are for its life: once XTest has answered it is
    // not asked again, and the keyboard's connection closes with the answer instead of
    // staying open for the process.
    static std::atomic<bool> typing = false;
    if (!typing) typing = platform::input::Keyboard::live()->available();
    return platform::input::EventMonitor::live(platform::MainQueue::shared())->available() && typing;
}

}  // namespace quillbay::program
