/*
 * Checks how on/off switches read their values from UserDefaults and when the flags that watch
 * them call onChange. In most tests FakeMain plays the main thread: while onMain is true a write
 * takes effect at once, and while it is false the change waits in queued until drain runs it, so
 * both paths can be driven from one thread. The last test instead uses two defaults over one file
 * and a real second thread, which is why its queue has a lock.
 */
#include "quillbay/program/preference-flags.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace quillbay {
namespace {

// A main thread the test drives: jobs posted from elsewhere wait until drained.
struct FakeMain {
    // The answer given to a flag that asks whether it is on the main thread; a test flips it to
    // play a write made elsewhere.
    bool onMain = true;
    std::deque<std::function<void()>> queued;
    // Both callables hold a pointer to this object, so it must stay in place and outlive every
    // flag that was given the result.
    MainThread thread() {
        return {[this] { return onMain; }, [this](std::function<void()> job) { queued.push_back(std::move(job)); }};
    }
    // Each job is moved out and popped before it runs, so a job that posts another one does not
    // disturb the deque, and the loop picks up the newcomer as well.
    void drain() {
        while (!queued.empty()) {
            auto job = std::move(queued.front());
            queued.pop_front();
            job();
        }
    }
};

TEST(PanelSwitches, DefaultsAndStoredValues) {
    auto defaults = platform::UserDefaults::volatileDomain();
    // Nothing is stored yet, so these are the fallbacks: true for the first two switches, false
    // for the other two.
    EXPECT_TRUE(DudidVisibility::isOn(*defaults));
    EXPECT_TRUE(MenuBarPreference::isOn(*defaults));
    EXPECT_FALSE(StealthMode::isOn(*defaults));
    EXPECT_FALSE(GlowWhileRecording::isOn(*defaults));
    // Values are stored under these exact strings; with a changed key, a value saved under the old
    // one would no longer be read.
    EXPECT_EQ(StealthMode::key, "com.tarnwick.dudid.stealthMode");
    EXPECT_EQ(DudidVisibility::key, "com.tarnwick.dudid.showDudid");
    EXPECT_EQ(MenuBarPreference::key, "com.tarnwick.dudid.showMenuBarItem");
    EXPECT_EQ(GlowWhileRecording::key, "com.tarnwick.dudid.glowWhileRecording");

    struct Case {
        platform::JsonValue stored;
        bool stealth;  // fallback false
        bool visible;  // fallback true
    };
    // Each value is stored under one switch that falls back to false and one that falls back to
    // true, which tells a real reading from a fallback. Integer 0 gives false for both, so it was
    // read; integer 2 gives false and true, so it was ignored.
    const Case cases[] = {
        {platform::JsonValue::string("true"), false, true},  // a text counts as absent
        {platform::JsonValue::string("no"), false, true},
        {platform::JsonValue::integer(1), true, true},
        {platform::JsonValue::integer(0), false, false},
        {platform::JsonValue::integer(2), false, true},
        {platform::JsonValue::boolean(true), true, true},
    };
    for (const Case& c : cases) {
        defaults->set(StealthMode::key, c.stored);
        defaults->set(DudidVisibility::key, c.stored);
        EXPECT_EQ(StealthMode::isOn(*defaults), c.stealth) << c.stored.dump();
        EXPECT_EQ(DudidVisibility::isOn(*defaults), c.visible) << c.stored.dump();
    }
}

TEST(WatchedFlag, FollowsEveryWriterAndCallsBackOnRealChangesOnly) {
    auto defaults = platform::UserDefaults::volatileDomain();
    FakeMain main;
    // Two flags over the same defaults show that one write reaches every watcher, and later that
    // releasing one leaves the other working.
    auto flag = DudidVisibility::watch(defaults, main.thread());
    auto other = DudidVisibility::watch(defaults, main.thread());
    std::vector<bool> calls, otherCalls;
    flag->onChange = [&](bool value) { calls.push_back(value); };
    other->onChange = [&](bool value) { otherCalls.push_back(value); };

    flag->set(true);  // already on: written again, no callback
    EXPECT_TRUE(calls.empty());
    defaults->setString("unrelated", "x");
    EXPECT_TRUE(calls.empty());

    DudidVisibility::set(false, *defaults);  // another writer, e.g. the settings pane
    EXPECT_EQ(calls, (std::vector<bool>{false}));
    EXPECT_EQ(otherCalls, (std::vector<bool>{false}));
    // The flag already took over false from the other writer, so setting false again is no change
    // and calls keeps its single entry.
    flag->set(false);
    EXPECT_EQ(calls, (std::vector<bool>{false}));

    defaults->remove(DudidVisibility::key);  // removed: back to the fallback
    EXPECT_EQ(calls, (std::vector<bool>{false, true}));
    EXPECT_TRUE(flag->isOn());

    // Noticed off the main thread: the flag changes only once the main thread runs the job.
    main.onMain = false;
    // Two writes happen before the drain, one of them to another key. However many jobs that
    // queues, calls may gain just one false.
    StealthMode::set(true, *defaults);
    defaults->setBool(DudidVisibility::key, false);
    EXPECT_TRUE(flag->isOn());
    EXPECT_FALSE(main.queued.empty());
    main.onMain = true;
    main.drain();
    EXPECT_FALSE(flag->isOn());
    EXPECT_EQ(calls, (std::vector<bool>{false, true, false}));

    // A flag released while a job is on its way: the job does nothing.
    main.onMain = false;
    defaults->setBool(DudidVisibility::key, true);
    // The queued job outlives the flag here, so it has to notice that its flag is gone instead of
    // using it.
    flag.reset();
    main.onMain = true;
    main.drain();
    EXPECT_EQ(calls, (std::vector<bool>{false, true, false}));
    // The flag that is still alive saw all four changes: off, removed (back to true), off again,
    // and the last write.
    EXPECT_EQ(otherCalls, (std::vector<bool>{false, true, false, true}));
}

TEST(DudidHoverFlag, ReportsEachRealChangeOnceWhoeverWritesIt) {
    auto defaults = platform::UserDefaults::volatileDomain();
    FakeMain main;
    DudidHoverFlag flag(defaults, main.thread());
    std::vector<bool> calls;
    flag.onChange = [&](bool value) { calls.push_back(value); };
    EXPECT_EQ(DudidHoverFlag::key, "com.tarnwick.dudid.dudidHoverSeen");
    EXPECT_FALSE(flag.seen());

    defaults->setString("unrelated", "x");
    EXPECT_TRUE(calls.empty());

    flag.markSeen();  // its own write's notice and the read-back report it once
    EXPECT_TRUE(flag.seen());
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_EQ(defaults->boolean(DudidHoverFlag::key), true);

    int writes = 0;
    // Counts change notices from the defaults themselves, so zero proves that markSeen skipped the
    // write and did not merely suppress its own callback.
    auto counting = defaults->observe([&] { ++writes; });
    flag.markSeen();  // already seen: no write, no call
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(calls, std::vector<bool>{true});

    defaults->remove(DudidHoverFlag::key);  // the walk-through clears it
    EXPECT_FALSE(flag.seen());
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));

    // Noticed off the main thread: nothing changes until the main thread runs the job.
    main.onMain = false;
    defaults->setBool(DudidHoverFlag::key, true);
    EXPECT_FALSE(flag.seen());
    main.onMain = true;
    main.drain();
    EXPECT_TRUE(flag.seen());
    EXPECT_EQ(calls, (std::vector<bool>{true, false, true}));
}

TEST(DudidHoverFlag, AReleasedFlagIgnoresAPendingNotice) {
    auto defaults = platform::UserDefaults::volatileDomain();
    FakeMain main;
    // Held by pointer so that it can be destroyed while its job is still queued.
    auto flag = std::make_unique<DudidHoverFlag>(defaults, main.thread());
    int calls = 0;
    flag->onChange = [&](bool) { ++calls; };
    main.onMain = false;
    defaults->setBool(DudidHoverFlag::key, true);
    flag.reset();
    main.onMain = true;
    main.drain();
    EXPECT_EQ(calls, 0);
}

TEST(DudidHoverFlag, AWriteThroughASecondDefaultsOverTheSameFileCallsBackOnceOnTheMainThread) {
    testsupport::TemporaryFolder folder;
    auto ours = platform::UserDefaults::atFile(folder / "quillbay.json");
    // The two objects share nothing but the file, so the write below can reach the flag only by
    // way of the disk.
    auto theirs = platform::UserDefaults::atFile(folder / "quillbay.json");
    std::mutex lock;
    std::deque<std::function<void()>> queued;
    // The thread running the test counts as the main one; a notice arriving on any other thread
    // has to go through the queue.
    const auto mainId = std::this_thread::get_id();
    MainThread main{[mainId] { return std::this_thread::get_id() == mainId; },
                    [&](std::function<void()> job) {
                        std::lock_guard guard(lock);
                        queued.push_back(std::move(job));
                    }};
    DudidHoverFlag flag(ours, main);
    std::vector<bool> calls;
    flag.onChange = [&](bool value) { calls.push_back(value); };

    theirs->setBool(DudidHoverFlag::key, true);
    // The watcher thread notices the file and posts to the main thread; drain until it did.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The deadline turns a notice that never comes into a failed expectation after ten seconds
    // instead of a hang; normally the loop ends with the first callback.
    while (calls.empty() && std::chrono::steady_clock::now() < deadline) {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard guard(lock);
            // The jobs are taken out under the lock but run after it is released. A job that
            // posted again while the lock was held would block on the same mutex.
            jobs.swap(queued);
        }
        for (auto& job : jobs) job();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Leaves time for a second notice of the same write; if one comes, running it must not add
    // another call.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard guard(lock);
        for (auto& job : queued) job();
    }
    EXPECT_EQ(calls, std::vector<bool>{true});
    EXPECT_TRUE(flag.seen());
}

}  // namespace
}  // namespace quillbay
