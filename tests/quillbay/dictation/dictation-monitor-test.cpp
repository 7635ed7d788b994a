/*
 * Drives DictationMonitor with made-up input events and a clock and queue the test moves by hand,
 * so the timing of taps and polls needs no real waiting or display. MonitorRig wires the monitor
 * to its fakes and counts the callbacks; a test starts the monitor, sends events with explicit
 * times and compares the counts. SlowToOpen holds back the adding of a handler, to exercise
 * starting in the background. Scheduled work shows its effect after the scheduler is advanced and
 * the queue is run, in that order.
 */
#include "quillbay/dictation/model/dictation-monitor.hpp"

#include <X11/keysym.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "platform/input/fake-event-monitor.hpp"
#include "platform/input/fake-hotkey-grabs.hpp"

namespace quillbay::dictation {
namespace {

using platform::input::FakeEventMonitor;
using platform::input::FakeHotkeyGrabs;
using platform::input::InputEvent;
namespace Modifier = platform::input::Modifier;

// A monitor over fake input, with a session that counts its key presses as the live one does.
struct MonitorRig {
    // Members are built in this order and destroyed in reverse: grabs takes the queue and hotkeys
    // takes grabs, and the monitor, which is given pointers to the queue and hotkeys, goes before
    // them.
    platform::MainQueue queue;
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<FakeEventMonitor> events = std::make_shared<FakeEventMonitor>();
    std::shared_ptr<FakeHotkeyGrabs> grabs = std::make_shared<FakeHotkeyGrabs>(queue);
    HotkeyCenter hotkeys{grabs};
    bool trusted = true;
    std::unique_ptr<DictationMonitor> monitor;
    int taps = 0;
    int escapes = 0;
    // Goes out with each event. A count that differs between a press of Control and its release
    // tells the monitor that another key went down in between.
    std::uint64_t keyDowns = 0;
    std::uint32_t held = 0;

    // watched, when given, is what the monitor watches in place of events.
    explicit MonitorRig(std::shared_ptr<platform::input::EventMonitor> watched = nullptr, bool inBackground = false) {
        DictationMonitor::Effects effects;
        effects.events = watched ? watched : events;
        effects.startsWatchingInBackground = inBackground;
        effects.hotkeys = &hotkeys;
        // Reads the field at each call, so a test can grant trust midway. The captured pointer
        // also means the rig must stay where it was built.
        effects.trusted = [this] { return trusted; };
        effects.queue = &queue;
        effects.scheduler = scheduler;
        monitor = std::make_unique<DictationMonitor>(effects);
        monitor->onDoubleTap = [this] { ++taps; };
        monitor->onEscape = [this] { ++escapes; };
    }

    void modifier(std::uint32_t bit, bool down, double at) {
        // The event carries the modifiers held after the change: with Shift held, pressing Control
        // sends both bits and releasing it sends Shift alone.
        held = down ? held | bit : held & ~bit;
        events->send({InputEvent::Kind::modifiersChanged, at, 0, held, keyDowns});
    }
    // The count goes up before the event is sent, so a key press is included in its own count: the
    // first one carries 1.
    void key(std::uint32_t keysym, double at) { events->send({InputEvent::Kind::keyDown, at, keysym, held, ++keyDowns}); }
    void click(double at) { events->send({InputEvent::Kind::buttonDown, at, 0, held, keyDowns}); }
    void tap(double down, double up) {
        modifier(Modifier::control, true, down);
        modifier(Modifier::control, false, up);
    }
};

TEST(DictationMonitor, DoubleTapsOfControlAlone) {
    struct Case {
        const char* name;
        std::function<void(MonitorRig&)> input;
        int taps;
    };
    // Times are in seconds. "two taps" and "a slow second press" both end at 0.6, but the second
    // press lasts 0.2 in the one and 0.4 in the other, which is too long for a tap. With three
    // taps, the second completes the pair and the third does not pair with it again.
    const std::vector<Case> cases = {
        {"two taps", [](MonitorRig& r) { r.tap(0, 0.2); r.tap(0.4, 0.6); }, 1},
        {"Control-C between the taps",
         [](MonitorRig& r) {
             r.tap(0, 0.1);
             r.modifier(Modifier::control, true, 0.2);
             r.key(XK_c, 0.25);
             r.modifier(Modifier::control, false, 0.3);
         },
         0},
        {"Control-C as the first tap",
         [](MonitorRig& r) {
             r.modifier(Modifier::control, true, 0);
             r.key(XK_c, 0.05);
             r.modifier(Modifier::control, false, 0.1);
             r.tap(0.2, 0.3);
         },
         0},
        {"a key the monitor did not see moves the counter",
         [](MonitorRig& r) {
             r.tap(0, 0.1);
             r.modifier(Modifier::control, true, 0.2);
             // No event is sent for this key: the press of Control carried 0 and the release
             // carries 1, and that difference alone has to spoil the tap.
             ++r.keyDowns;
             r.modifier(Modifier::control, false, 0.3);
         },
         0},
        {"Shift held throughout",
         [](MonitorRig& r) {
             r.modifier(Modifier::shift, true, 0);
             r.tap(0.1, 0.2);
             r.tap(0.3, 0.4);
         },
         0},
        {"Shift pressed during the second tap",
         [](MonitorRig& r) {
             r.tap(0, 0.1);
             r.modifier(Modifier::control, true, 0.2);
             // Shift is up again by 0.24, so the release of Control at 0.3 looks like that of a
             // plain tap. The monitor has to remember what came during the hold.
             r.modifier(Modifier::shift, true, 0.22);
             r.modifier(Modifier::shift, false, 0.24);
             r.modifier(Modifier::control, false, 0.3);
         },
         0},
        {"a click between the taps", [](MonitorRig& r) { r.tap(0, 0.1); r.click(0.15); r.tap(0.2, 0.3); }, 0},
        {"three taps fire once", [](MonitorRig& r) { r.tap(0, 0.1); r.tap(0.2, 0.3); r.tap(0.4, 0.5); }, 1},
        {"a slow second press", [](MonitorRig& r) { r.tap(0, 0.1); r.tap(0.2, 0.6); }, 0},
        {"each release sent twice",
         [](MonitorRig& r) {
             r.tap(0, 0.1);
             // Control is already up, so this event repeats the state before it. It must neither
             // break the pair nor, after the second tap, fire again.
             r.modifier(Modifier::control, false, 0.11);
             r.tap(0.2, 0.3);
             r.modifier(Modifier::control, false, 0.31);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorRig rig;
        rig.monitor->start();
        c.input(rig);
        EXPECT_EQ(rig.taps, c.taps);
    }
}

// Events that can be watched only once the test lets the display's connection open.
struct SlowToOpen final : platform::input::EventMonitor {
    explicit SlowToOpen(std::shared_ptr<FakeEventMonitor> inner) : inner(std::move(inner)) {}
    std::optional<Token> add(Handler handler) override {
        std::unique_lock guard(lock);
        // Waiting gives up the lock, so letOpen and addedSoFar can get in while a caller of add is
        // held here.
        changed.wait(guard, [&] { return open; });
        auto token = inner->add(std::move(handler));
        // Counted under the lock after the inner add, so whoever reads 1 knows that the handler
        // had been handed on.
        ++added;
        return token;
    }
    void remove(Token token) override { inner->remove(token); }
    bool available() override { return true; }
    void letOpen() {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
    int addedSoFar() {
        std::lock_guard guard(lock);
        return added;
    }

    std::shared_ptr<FakeEventMonitor> inner;
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int added = 0;
};

// The first watch opens a connection to the display: in the background the start does not
// wait for it, watching counts once it opened, and a stop meanwhile lets it go unused.
TEST(DictationMonitor, InTheBackgroundStartingToWatchNeverHoldsTheCaller) {
    struct Case {
        const char* name;
        bool stopBeforeItOpens;
        std::size_t handlersAfter;
        int tapsAfter;
    };
    const std::vector<Case> cases = {
        {"opens: watches from then on", false, 1, 1},
        {"stopped first: the late watch is let go", true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = std::make_shared<FakeEventMonitor>();
        auto slow = std::make_shared<SlowToOpen>(events);
        // Opens after a while all the same, should the start wait for it.
        std::jthread opener([slow](std::stop_token stop) {
            std::mutex lock;
            std::condition_variable_any wake;
            std::unique_lock guard(lock);
            // The predicate never holds and nobody notifies, so this is a sleep of two seconds
            // that a stop request cuts short. The jthread asks for that stop when it is destroyed,
            // so a passing case does not sit out the full time. letOpen may then run a second
            // time, which changes nothing.
            wake.wait_for(guard, stop, std::chrono::seconds(2), [] { return false; });
            slow->letOpen();
        });
        MonitorRig rig(slow, true);
        // The monitor already has slow as its source. This points the rig's own senders at the
        // fake behind it, or the taps below would reach no handler.
        rig.events = events;
        rig.monitor->start();
        EXPECT_FALSE(rig.monitor->watching());
        EXPECT_TRUE(rig.monitor->startingToWatch());
        EXPECT_EQ(slow->addedSoFar(), 0);
        if (c.stopBeforeItOpens) rig.monitor->stop();
        slow->letOpen();
        EXPECT_TRUE(rig.queue.runUntil(
            [&] {
                // Watching must be true in the first case and false in the second. There, one add
                // with no handler left shows that the late watch was made and then removed.
                return slow->addedSoFar() == 1 && rig.monitor->watching() != c.stopBeforeItOpens &&
                       events->handlerCount() == c.handlersAfter;
            },
            10.0));
        EXPECT_FALSE(rig.monitor->startingToWatch());
        rig.tap(0, 0.1);
        rig.tap(0.2, 0.3);
        EXPECT_EQ(rig.taps, c.tapsAfter);
    }
}

TEST(DictationMonitor, WaitsForTrustPollingEveryTwoSeconds) {
    MonitorRig rig;
    rig.trusted = false;
    rig.monitor->start();
    EXPECT_TRUE(rig.monitor->waitingForTrust());
    EXPECT_EQ(rig.events->handlerCount(), 0u);
    rig.scheduler->advance(platform::Scheduler::seconds(2.0));
    rig.queue.runPending();
    EXPECT_EQ(rig.events->handlerCount(), 0u);
    rig.trusted = true;
    // The poll at 2.0 found no trust, so the next is due at 4.0. Here the clock stands at 3.9:
    // trust is granted but not yet noticed. Running the queue first makes sure that a handler is
    // not merely waiting there.
    rig.scheduler->advance(platform::Scheduler::seconds(1.9));
    rig.queue.runPending();
    EXPECT_EQ(rig.events->handlerCount(), 0u);
    rig.scheduler->advance(platform::Scheduler::seconds(0.1));
    rig.queue.runPending();
    EXPECT_EQ(rig.events->handlerCount(), 1u);
    EXPECT_FALSE(rig.monitor->waitingForTrust());
    // Started again while watching: nothing more.
    rig.monitor->start();
    EXPECT_EQ(rig.events->handlerCount(), 1u);
    rig.tap(0, 0.1);
    rig.tap(0.2, 0.3);
    EXPECT_EQ(rig.taps, 1);
}

TEST(DictationMonitor, EscapeEndsADictationThroughTheKeyOrTheHotKey) {
    MonitorRig rig;
    rig.monitor->start();
    // Not dictating: Escape does nothing and no hot key is held.
    rig.key(XK_Escape, 0);
    EXPECT_EQ(rig.escapes, 0);
    EXPECT_TRUE(rig.grabs->held().empty());

    rig.monitor->setDictating(true);
    ASSERT_EQ(rig.grabs->held().size(), 1u);
    EXPECT_EQ(rig.grabs->held()[0].keysym, static_cast<std::uint32_t>(XK_Escape));
    rig.key(XK_Escape, 1);
    EXPECT_EQ(rig.escapes, 1);
    // Escape with Shift held is another key combination and leaves the dictation going. Shift is
    // released afterwards so that later Escapes are plain.
    rig.modifier(Modifier::shift, true, 2);
    rig.key(XK_Escape, 2.1);
    rig.modifier(Modifier::shift, false, 2.2);
    EXPECT_EQ(rig.escapes, 1);
    // The other path: the grab reports through the queue, so it has to run before the count moves,
    // while the key events above counted at once.
    rig.grabs->press(XK_Escape, 0);
    rig.queue.runPending();
    EXPECT_EQ(rig.escapes, 2);
    // Registered once however often dictation is said to start.
    rig.monitor->setDictating(true);
    EXPECT_EQ(rig.grabs->held().size(), 1u);

    rig.monitor->setDictating(false);
    EXPECT_TRUE(rig.grabs->held().empty());
    rig.key(XK_Escape, 3);
    EXPECT_EQ(rig.escapes, 2);
}

TEST(DictationMonitor, EscapeStillWorksWhenTheHotKeyIsTaken) {
    MonitorRig rig;
    // Taken before dictation starts, so registering the hot key fails. The monitor carries on
    // without it, and the watched key event alone ends the dictation.
    rig.grabs->takeElsewhere(XK_Escape, 0);
    rig.monitor->start();
    rig.monitor->setDictating(true);
    EXPECT_TRUE(rig.grabs->held().empty());
    rig.key(XK_Escape, 1);
    EXPECT_EQ(rig.escapes, 1);
}

TEST(DictationMonitor, StopReleasesTheHotKeyAndForgetsTapsBegun) {
    MonitorRig rig;
    rig.monitor->start();
    rig.monitor->setDictating(true);
    rig.tap(0, 0.1);
    // One whole tap and the press of a second: a release at 0.3 would complete the pair if stop
    // kept what had begun.
    rig.modifier(Modifier::control, true, 0.2);
    rig.monitor->stop();
    EXPECT_FALSE(rig.monitor->dictating());
    EXPECT_TRUE(rig.grabs->held().empty());
    EXPECT_EQ(rig.events->handlerCount(), 0u);
    rig.monitor->start();
    // Control is still held as far as the monitor knows: its release is no second tap.
    rig.modifier(Modifier::control, false, 0.3);
    EXPECT_EQ(rig.taps, 0);
    // Two fresh taps after the restart still count, so forgetting the old ones has not left the
    // monitor deaf.
    rig.tap(0.4, 0.5);
    rig.tap(0.6, 0.7);
    EXPECT_EQ(rig.taps, 1);
}

}  // namespace
}  // namespace quillbay::dictation
