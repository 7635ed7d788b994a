// The application's event loop, the desktop's appearance as an environment value, and the
// keys every window gives the same meaning.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <link.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/concurrency/main-queue.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/loop-scheduler.hpp"
#include "platform/ui/window.hpp"

namespace platform::ui {
namespace {

// How many objects the dynamic loader holds whose file is named so.
int loadedObjectsNamed(const std::string& file) {
    struct Search {
        std::string suffix;
        int count = 0;
    } search{"/" + file};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto& search = *static_cast<Search*>(data);
            const std::string_view name = info->dlpi_name ? info->dlpi_name : "";
            if (name.size() >= search.suffix.size() && name.substr(name.size() - search.suffix.size()) == search.suffix) ++search.count;
            return 0;
        },
        &search);
    return search.count;
}

TEST(Application, APlatformPluginLoadedAheadIsTheOneTheApplicationObjectUses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* platform;
        bool loads;
    };
    for (const Case& c : {Case{"offscreen", true}, Case{"offscreen:fontengine=freetype", true}, Case{"no-such-platform", false},
                          Case{"", false}}) {
        SCOPED_TRACE(c.platform);
        // A fresh process each: the loader's list and the application object are the process's.
        EXPECT_EXIT(
            {
                ::setenv("QT_QPA_PLATFORM", c.platform, 1);
                if (loadedObjectsNamed("libqoffscreen.so") != 0) std::_Exit(1);
                if (loadPlatformPluginAhead() != c.loads) std::_Exit(2);
                if (loadedObjectsNamed("libqoffscreen.so") != (c.loads ? 1 : 0)) std::_Exit(3);
                if (!c.loads) std::_Exit(0);
                ensureApplication();
                if (QGuiApplication::platformName() != QStringLiteral("offscreen")) std::_Exit(4);
                // The object took the library loaded ahead, not a second copy.
                if (loadedObjectsNamed("libqoffscreen.so") != 1) std::_Exit(5);
                // With the object made there is nothing left to load ahead.
                std::_Exit(loadPlatformPluginAhead() ? 6 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(ApplicationLoop, DrainsTheMainQueueAndEndsWithTheStatusAskedFor) {
    ensureApplication();
    std::vector<std::string> ran;
    MainQueue::shared().post([&] {
        ran.push_back("first");
        // Jobs posted by jobs run too, and a quit request reaches its handler.
        MainQueue::shared().post([&] { ran.push_back("second"); });
        onQuitRequest([&] {
            ran.push_back("quit asked");
            quitEventLoop(3);
        });
        requestQuit();
    });
    EXPECT_EQ(runEventLoop(), 3);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "quit asked"}));
    onQuitRequest({});
}

// The loop's scheduler runs what is due on the loop's thread, earliest first (in the order
// scheduled at equal deadlines), never early, whichever thread scheduled it; a cancelled action
// never runs, and nothing runs while the loop does not.
TEST(LoopScheduler, RunsActionsOnTheLoopsThreadAtTheirDeadlinesEarliestFirst) {
    ensureApplication();
    const std::shared_ptr<Scheduler> scheduler = loopScheduler();
    struct Ran {
        std::string name;
        Scheduler::TimePoint deadline, at;
        bool onLoop;
    };
    std::vector<Ran> ran;
    const auto loopThread = std::this_thread::get_id();
    const auto start = scheduler->now();
    const auto schedule = [&](std::string name, int milliseconds) {
        const auto deadline = start + std::chrono::milliseconds(milliseconds);
        return scheduler->scheduleAt(deadline, [&, name, deadline] {
            ran.push_back({name, deadline, Scheduler::Clock::now(), std::this_thread::get_id() == loopThread});
        });
    };
    schedule("c", 70);
    schedule("a", 20);
    schedule("b", 40);
    schedule("b again", 40);
    scheduler->cancel(schedule("cancelled", 30));
    std::thread([&] { schedule("from another thread", 55); }).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(ran.empty());  // due, but the loop has not run
    runEventLoopFor(0.2);
    std::vector<std::string> names;
    for (const Ran& each : ran) {
        SCOPED_TRACE(each.name);
        names.push_back(each.name);
        EXPECT_GE(each.at, each.deadline);
        EXPECT_TRUE(each.onLoop);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "b again", "from another thread", "c"}));
}

// A main queue's timer over it keeps its cadence: the ticks fall one interval apart from the
// start, none early.
TEST(LoopScheduler, AMainQueueTimerOverItTicksAtItsCadence) {
    ensureApplication();
    MainQueueTimer timer(MainQueue::shared(), loopScheduler());
    const auto start = Scheduler::Clock::now();
    std::vector<Scheduler::Clock::duration> ticks;
    timer.scheduleRepeating(std::chrono::milliseconds(50), [&] { ticks.push_back(Scheduler::Clock::now() - start); });
    runEventLoopFor(0.525);
    timer.invalidate();
    ASSERT_GE(ticks.size(), 9u);
    EXPECT_LE(ticks.size(), 10u);
    for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_GE(ticks[i], std::chrono::milliseconds(50) * (i + 1)) << i;
    runEventLoopFor(0.1);
    EXPECT_LE(ticks.size(), 10u);  // none after the invalidate
}

// What an action posts to the main queue runs in the same turn of the loop, before anything
// the loop was given meanwhile: a tick costs the loop one turn, not two.
TEST(LoopScheduler, TheJobsAnActionPostsRunInItsTurnOfTheLoop) {
    ensureApplication();
    runEventLoopFor(0);  // the loop drains the main queue from now on
    std::vector<std::string> ran;
    loopScheduler()->scheduleAt(Scheduler::Clock::now() + std::chrono::milliseconds(10), [&] {
        ran.push_back("action");
        QMetaObject::invokeMethod(qApp, [&] { ran.push_back("a later turn"); }, Qt::QueuedConnection);
        MainQueue::shared().post([&] { ran.push_back("its job"); });
    });
    runEventLoopFor(0.1);
    EXPECT_EQ(ran, (std::vector<std::string>{"action", "its job", "a later turn"}));
}

// A job that opens a loop of its own (an alert, a menu) holds up none of the timers: a
// timer's ticks go on inside it, as they did when another thread posted them.
TEST(LoopScheduler, ItsTimersTickInsideALoopAJobOfItsTurnOpens) {
    ensureApplication();
    runEventLoopFor(0);  // the loop drains the main queue from now on
    MainQueueTimer ticking(MainQueue::shared(), loopScheduler()), opening(MainQueue::shared(), loopScheduler());
    int ticks = 0, ticksInside = -1;
    ticking.scheduleRepeating(std::chrono::milliseconds(20), [&] { ++ticks; });
    opening.scheduleOnce(std::chrono::milliseconds(30), [&] {
        const int before = ticks;
        runEventLoopFor(0.5);
        ticksInside = ticks - before;
    });
    runEventLoopFor(0.7);
    ticking.invalidate();
    // 25 at their cadence; none at all when the timer waits for the job to end.
    EXPECT_GE(ticksInside, 10);
}

// An action scheduled from another thread, with nothing else pending, wakes the loop for its
// own deadline.
TEST(LoopScheduler, AnActionScheduledFromAnotherThreadAloneRunsAtItsDeadline) {
    ensureApplication();
    const std::shared_ptr<Scheduler> scheduler = loopScheduler();
    runEventLoopFor(0.05);  // nothing left pending from before
    std::optional<Scheduler::TimePoint> ranAt;
    Scheduler::TimePoint deadline;
    std::thread([&] {
        deadline = scheduler->now() + std::chrono::milliseconds(20);
        scheduler->scheduleAt(deadline, [&] { ranAt = Scheduler::Clock::now(); });
    }).join();
    runEventLoopFor(0.5);
    ASSERT_TRUE(ranAt.has_value());
    EXPECT_GE(*ranAt, deadline);
}

std::chrono::nanoseconds threadProcessorTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Events are served for the time asked, each as it comes, and the thread sleeps between them:
// Qt's call with a time limit returns at once when nothing is pending, and a loop of it alone
// spent the whole wait on the processor.
TEST(ApplicationLoop, ProcessingEventsForATimeServesThemAsTheyComeAndSleepsBetween) {
    using namespace std::chrono_literals;
    ensureApplication();
    std::vector<int> served;
    QTimer::singleShot(100, qApp, [&] { served.push_back(100); });
    QTimer::singleShot(400, qApp, [&] { served.push_back(400); });
    QTimer::singleShot(5000, qApp, [&] { served.push_back(5000); });
    const auto startedAt = std::chrono::steady_clock::now();
    const auto processorBefore = threadProcessorTime();
    processEvents(600);
    const auto spent = threadProcessorTime() - processorBefore;
    const auto waited = std::chrono::steady_clock::now() - startedAt;
    EXPECT_EQ(served, (std::vector<int>{100, 400}));
    EXPECT_GE(waited, 600ms);
    EXPECT_LT(spent, 100ms) << "the thread was busy for " << std::chrono::duration<double>(spent).count() << " s of the wait";

    // Without a time, what is pending now runs and nothing is waited for.
    bool pending = false;
    QMetaObject::invokeMethod(qApp, [&] { pending = true; }, Qt::QueuedConnection);
    const auto zeroAt = std::chrono::steady_clock::now();
    processEvents(0);
    EXPECT_TRUE(pending);
    EXPECT_LT(std::chrono::steady_clock::now() - zeroAt, 4s);
    EXPECT_EQ(served.size(), 2u);
}

TEST(ApplicationLoop, AWindowCarriesTheDesktopsColourSchemeUnlessItPosesOne) {
    std::vector<ColorScheme> seen;
    const View view = Component<int>("SchemeReader", 0, [&](const int&, ViewContext& context) {
        seen.push_back(context.environment(StandardEnvironment::colorScheme));
        return Text("scheme");
    });
    Window window(view, {120, 40}, "scheme");
    window.host().update();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), systemColorScheme());
    window.setColorScheme(ColorScheme::dark);
    window.host().update();
    EXPECT_EQ(seen.back(), ColorScheme::dark);
    window.setColorScheme(std::nullopt);
    window.host().update();
    EXPECT_EQ(seen.back(), systemColorScheme());

    // An offscreen render poses one through its environment.
    EnvironmentValues dark;
    dark.set(StandardEnvironment::colorScheme, ColorScheme::dark);
    renderView(view, {120, 40}, 1, dark);
    EXPECT_EQ(seen.back(), ColorScheme::dark);
}

TEST(ApplicationLoop, EditKeysAndQuitAreTheMenusKeys) {
    struct Case {
        char letter;
        bool control, shift, alt;
        std::optional<EditCommand> command;
    };
    const Case cases[] = {
        {'z', true, false, false, EditCommand::undo},    {'z', true, true, false, EditCommand::redo},
        {'x', true, false, false, EditCommand::cut},     {'c', true, false, false, EditCommand::copy},
        {'v', true, false, false, EditCommand::paste},   {'v', true, true, false, EditCommand::pasteAsPlainText},
        {'a', true, false, false, EditCommand::selectAll}, {'c', false, false, false, std::nullopt},
        {'c', true, false, true, std::nullopt},          {'c', true, true, false, std::nullopt},
        {'q', true, false, false, std::nullopt},         {0, true, false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.letter << c.control << c.shift << c.alt);
        EXPECT_EQ(editCommandFor(c.letter, c.control, c.shift, c.alt), c.command);
    }
    EXPECT_TRUE(isQuitKey('q', true, false, false));
    EXPECT_FALSE(isQuitKey('q', false, false, false));
    EXPECT_FALSE(isQuitKey('q', true, true, false));

    // The command reaches the focused view with the key press.
    std::optional<EditCommand> received;
    ViewHost host(Text("field").focusable().onKeyPress([&](const KeyPress& key) {
        received = key.edit;
        return key.edit.has_value();
    }),
                  {100, 30});
    host.update();
    ASSERT_TRUE(host.moveFocus());
    KeyPress paste{Key::other, "\x16", false, true, false, editCommandFor('v', true, false, false)};
    EXPECT_TRUE(host.keyPressed(paste));
    EXPECT_EQ(received, EditCommand::paste);
}

}  // namespace
}  // namespace platform::ui
