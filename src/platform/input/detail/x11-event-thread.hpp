#pragma once
// A connection to the X display owned by one thread, which reads its events and runs the
// jobs other threads hand it, so that nothing else ever touches the connection.

#include <X11/Xlib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/x11/x11-connection.hpp"

namespace platform::input::detail {

class X11EventThread {
public:
    // setup runs first on the thread; false (or a display that will not open) ends it.
    // onEvent runs on the thread for every event.
    X11EventThread(std::optional<std::string> display, std::function<bool(X11Connection&)> setup,
                   std::function<void(X11Connection&, XEvent&)> onEvent);
    // Stops and joins the thread, closing the connection.
    ~X11EventThread();
    X11EventThread(const X11EventThread&) = delete;
    X11EventThread& operator=(const X11EventThread&) = delete;

    // Whether the connection opened and the setup succeeded (waits for the setup).
    bool running();
    // Runs job on the thread and waits for it; false when the thread has ended.
    bool run(const std::function<void(X11Connection&)>& job);

private:
    void work(std::stop_token stop, std::optional<std::string> display, std::function<bool(X11Connection&)> setup);
    void runJobs(X11Connection& connection);
    void wake();

    std::function<void(X11Connection&, XEvent&)> onEvent_;
    int wakeDescriptor_ = -1;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::function<void(X11Connection&)>> jobs_;
    std::optional<bool> started_;  // set once the setup ran
    bool ended_ = false;
    std::jthread worker_;
};

// One reading thread and connection for every live input layer of a display (the hot keys'
// grabs and the key monitor's raw events), each listener seeing the events it asks for: a
// second layer costs no thread or connection of its own. Made with the first user of the
// display, ended with the last.
class SharedEventThread {
public:
    using Listener = std::function<void(X11Connection&, XEvent&)>;
    using Id = std::uint64_t;

    // The display named, else $DISPLAY; one that has ended is replaced.
    static std::shared_ptr<SharedEventThread> of(const std::optional<std::string>& display);

    bool running() { return thread_.running(); }
    bool run(const std::function<void(X11Connection&)>& job) { return thread_.run(job); }
    // Every event from now on reaches listener on the thread, until it is removed; once
    // removed, none does, not even one being read as it goes.
    Id listen(Listener listener);
    void remove(Id id);

    explicit SharedEventThread(std::optional<std::string> display);

private:
    void deliver(X11Connection& connection, XEvent& event);

    std::mutex lock_;
    std::map<Id, Listener> listeners_;
    Id next_ = 1;
    X11EventThread thread_;  // last: it ends before the listeners go
};

}  // namespace platform::input::detail
