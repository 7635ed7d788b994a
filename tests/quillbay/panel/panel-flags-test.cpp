#include "quillbay/panel/panel-flags.hpp"

#include <deque>

#include <gtest/gtest.h>

namespace quillbay {
namespace {

// A main thread the test drives: jobs posted from elsewhere wait until drained.
struct FakeMain {
    bool onMain = true;
    std::deque<std::function<void()>> queued;
    MainThread thread() {
        return {[this] { return onMain; }, [this](std::function<void()> job) { queued.push_back(std::move(job)); }};
    }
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
    EXPECT_TRUE(DudidVisibility::isOn(*defaults));
    EXPECT_TRUE(MenuBarPreference::isOn(*defaults));
    EXPECT_FALSE(StealthMode::isOn(*defaults));
    EXPECT_FALSE(GlowWhileRecording::isOn(*defaults));
    EXPECT_EQ(StealthMode::key, "com.tarnwick.dudid.stealthMode");
    EXPECT_EQ(DudidVisibility::key, "com.tarnwick.dudid.showDudid");
    EXPECT_EQ(MenuBarPreference::key, "com.tarnwick.dudid.showMenuBarItem");
    EXPECT_EQ(GlowWhileRecording::key, "com.tarnwick.dudid.glowWhileRecording");

    struct Case {
        platform::JsonValue stored;
        bool stealth;  // fallback false
        bool visible;  // fallback true
    };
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
    flag->set(false);
    EXPECT_EQ(calls, (std::vector<bool>{false}));

    defaults->remove(DudidVisibility::key);  // removed: back to the fallback
    EXPECT_EQ(calls, (std::vector<bool>{false, true}));
    EXPECT_TRUE(flag->isOn());

    // Noticed off the main thread: the flag changes only once the main thread runs the job.
    main.onMain = false;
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
    flag.reset();
    main.onMain = true;
    main.drain();
    EXPECT_EQ(calls, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(otherCalls, (std::vector<bool>{false, true, false, true}));
}

}  // namespace
}  // namespace quillbay
