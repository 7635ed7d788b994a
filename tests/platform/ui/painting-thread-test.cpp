// Drawing asked for on the application's thread runs on the painting thread while the asker
// waits; drawing on any other thread, or inside drawing, runs where it is asked for.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/concurrency/thread-priority.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/canvas.hpp"
#include "platform/ui/detail/painting-thread.hpp"
#include "platform/ui/host.hpp"

namespace platform::ui {
namespace {

// Where a canvas was drawn, and whether that was the painting thread.
struct Seen {
    std::thread::id thread;
    bool painting = false;
};

View recording(Seen& seen) {
    return Canvas([&seen](GraphicsContext& context, Size size) {
        seen = {std::this_thread::get_id(), detail::onPaintingThread()};
        Path square;
        square.addRect({0, 0, size.width, size.height});
        context.fill(square, Color::white());
    });
}

// The calling thread's policy, without the mark that its children start afresh.
int ownPolicy() { return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

// The drawing keeps its share of the processor (its nice value is the asker's), but woken it
// never takes the core from the thread that handed it over, which keeps its own policy.
TEST(PaintingThread, ItsDrawingRunsAsBatchWorkThatNeverTakesTheAskersCore) {
    ensureApplication();
    const int askerNice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    int policy = -1, nice = -100;
    std::thread::id where;
    detail::paint([&] {
        where = std::this_thread::get_id();
        policy = ownPolicy();
        nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    });
    EXPECT_NE(where, std::this_thread::get_id());
    EXPECT_EQ(policy, SCHED_BATCH);
    EXPECT_EQ(nice, askerNice);
    EXPECT_EQ(ownPolicy(), SCHED_OTHER);
}

// The slice the kernel gives the calling thread, in nanoseconds; 0 where it keeps none per
// thread (before 6.12).
std::uint64_t ownSlice() {
    struct {
        std::uint32_t size, policy;
        std::uint64_t flags;
        std::int32_t nice;
        std::uint32_t priority;
        std::uint64_t runtime, deadline, period;
    } attributes{};
    if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return 0;
    return attributes.runtime;
}

// A wake of the asker takes the core from the drawing at once: the kernel lets a thread woken
// with a shorter slice than the running one's cut that one's slice short.
TEST(PaintingThread, ItsSliceIsLongerThanTheAskersSoTheAskersWakeTakesTheCore) {
    ensureApplication();
    const std::uint64_t asker = ownSlice();
    if (asker == 0) GTEST_SKIP() << "the kernel keeps no slice per thread";
    std::uint64_t drawing = 0, started = 0, byAsker = 0;
    int startedPolicy = -1;
    detail::paint([&] {
        drawing = ownSlice();
        std::thread([&] {
            started = ownSlice();
            startedPolicy = ownPolicy();
        }).join();
    });
    std::thread([&] { byAsker = ownSlice(); }).join();
    EXPECT_GT(drawing, asker);
    EXPECT_EQ(ownSlice(), asker) << "the asker keeps its own";
    EXPECT_EQ(started, byAsker) << "a thread the drawing starts gets the default slice";
    EXPECT_EQ(startedPolicy, SCHED_BATCH);
}

// The application's thread has a slice shorter than the default and than the drawing's.
TEST(PaintingThread, TheApplicationsThreadHasTheShortestSlice) {
    ensureApplication();
    const std::uint64_t own = ownSlice();
    if (own == 0) GTEST_SKIP() << "the kernel keeps no slice per thread";
    std::uint64_t byDefault = 0, drawing = 0;
    std::thread([&] { byDefault = ownSlice(); }).join();
    detail::paint([&] { drawing = ownSlice(); });
    EXPECT_LT(own, byDefault);
    EXPECT_LT(own, drawing);
}

// Whatever fair policy and nice value a thread had stay when it takes the short slice, and
// its children start with the default slice in the same policy.
TEST(PaintingThread, AThreadThatTakesItsCoreOnWakeKeepsItsPolicyAndNiceValue) {
    ensureApplication();
    std::uint64_t byDefault = 0;
    std::thread([&] { byDefault = ownSlice(); }).join();
    if (byDefault == 0) GTEST_SKIP() << "the kernel keeps no slice per thread";
    struct Case {
        int policy, nice;
    };
    for (const Case c : {Case{SCHED_OTHER, 0}, Case{SCHED_OTHER, 5}, Case{SCHED_BATCH, 3}}) {
        SCOPED_TRACE(c.policy * 100 + c.nice);
        int policy = -1, nice = -100, childPolicy = -1;
        std::uint64_t slice = 0, childSlice = 0;
        std::thread([&] {
            const auto self = static_cast<id_t>(::gettid());
            const sched_param none{};
            ASSERT_EQ(::sched_setscheduler(0, c.policy, &none), 0);
            ASSERT_EQ(::setpriority(PRIO_PROCESS, self, c.nice), 0);
            takeCoreOnWake();
            policy = ownPolicy();
            nice = ::getpriority(PRIO_PROCESS, self);
            slice = ownSlice();
            std::thread([&] {
                childPolicy = ownPolicy();
                childSlice = ownSlice();
            }).join();
        }).join();
        EXPECT_EQ(policy, c.policy);
        EXPECT_EQ(nice, c.nice);
        EXPECT_LT(slice, byDefault);
        EXPECT_EQ(childPolicy, c.policy);
        EXPECT_EQ(childSlice, byDefault);
    }
}

// The nice value a thread had stays through the change of policy, whichever call makes it.
TEST(PaintingThread, AThreadThatNeverPreemptsOnWakeKeepsItsNiceValue) {
    for (const int wanted : {3, 7}) {
        int policy = -1, nice = -100;
        std::thread([&] {
            const auto self = static_cast<id_t>(::gettid());
            ASSERT_EQ(::setpriority(PRIO_PROCESS, self, wanted), 0);
            neverPreemptOnWake();
            policy = ownPolicy();
            nice = ::getpriority(PRIO_PROCESS, self);
        }).join();
        EXPECT_EQ(policy, SCHED_BATCH) << wanted;
        EXPECT_EQ(nice, wanted);
    }
}

TEST(PaintingThread, TheApplicationsThreadHandsItsDrawingOverAndOtherThreadsDrawThemselves) {
    ensureApplication();
    ASSERT_EQ(QCoreApplication::instance()->thread(), QThread::currentThread()) << "the application belongs to another thread";

    Seen seen;
    const Image drawn = renderView(recording(seen).frame(20, 10), {20, 10}, 2);
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_TRUE(seen.painting);
    EXPECT_FALSE(detail::onPaintingThread());
    EXPECT_EQ(drawn.pixel(20, 10).alpha, 1);

    Seen elsewhere;
    std::thread::id other;
    Image offThread;
    std::thread([&] {
        other = std::this_thread::get_id();
        offThread = renderView(recording(elsewhere).frame(20, 10), {20, 10}, 2);
    }).join();
    EXPECT_EQ(elsewhere.thread, other);
    EXPECT_FALSE(elsewhere.painting);
    EXPECT_EQ(offThread.words(), drawn.words());
}

TEST(PaintingThread, DrawingInsideDrawingRunsInPlace) {
    ensureApplication();
    Seen inner;
    Image nested;
    const View outer = Canvas([&](GraphicsContext&, Size) { nested = renderView(recording(inner).frame(8, 8), {8, 8}, 1); });
    renderView(outer.frame(4, 4), {4, 4}, 1);
    EXPECT_EQ(nested.pixel(4, 4).alpha, 1);
    // On the painting thread still: it did not wait for itself.
    EXPECT_TRUE(inner.painting);
}

TEST(PaintingThread, WhatTheDrawingThrowsReachesTheAskerAndTheThreadDrawsOn) {
    ensureApplication();
    const View failing = Canvas([](GraphicsContext&, Size) { throw std::runtime_error("no paint left"); });
    EXPECT_THROW(
        {
            try {
                renderView(failing.frame(4, 4), {4, 4}, 1);
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "no paint left");
                throw;
            }
        },
        std::runtime_error);
    Seen seen;
    const Image after = renderView(recording(seen).frame(4, 4), {4, 4}, 1);
    EXPECT_EQ(after.pixel(2, 2).alpha, 1);
}

TEST(PaintingThread, ADrawingStartedAheadRunsWhileTheAskerGoesOnAndDrawingAskedLaterWaitsForIt) {
    ensureApplication();
    QObject receiver;
    std::atomic<bool> release = false;
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        std::lock_guard lock(mutex);
        order.push_back(std::move(what));
    };
    std::thread::id drewOn, toldOn;
    bool told = false;
    std::exception_ptr failure = std::make_exception_ptr(std::logic_error("not told"));
    ASSERT_TRUE(detail::paintAhead(
        &receiver,
        [&] {
            drewOn = std::this_thread::get_id();
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            note("ahead");
        },
        [&](std::exception_ptr thrown) {
            told = true;
            toldOn = std::this_thread::get_id();
            failure = thrown;
        }));
    // The asker is here while the drawing waits for it.
    note("asker");
    release = true;
    Seen seen;
    renderView(recording(seen).frame(4, 4), {4, 4}, 1);
    note("asked later");
    detail::finishPainting();
    EXPECT_EQ(order, (std::vector<std::string>{"asker", "ahead", "asked later"}));
    EXPECT_NE(drewOn, std::this_thread::get_id());
    EXPECT_TRUE(seen.painting);
    // Told in the receiver's turn of events, not before (only its own are run here: other
    // tests' leftovers are not this one's).
    EXPECT_FALSE(told);
    QCoreApplication::sendPostedEvents(&receiver);
    ASSERT_TRUE(told);
    EXPECT_EQ(toldOn, std::this_thread::get_id());
    EXPECT_FALSE(failure);

    told = false;
    ASSERT_TRUE(detail::paintAhead(&receiver, [] { throw std::runtime_error("no paint left"); }, [&](std::exception_ptr thrown) {
        told = true;
        failure = thrown;
    }));
    detail::finishPainting();
    QCoreApplication::sendPostedEvents(&receiver);
    ASSERT_TRUE(told);
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "no paint left");
    }
    // Off the application's thread nothing is started.
    bool startedElsewhere = true;
    std::thread([&] { startedElsewhere = detail::paintAhead(&receiver, [] {}, [](std::exception_ptr) {}); }).join();
    EXPECT_FALSE(startedElsewhere);
}

// Each drawing keeps its own device transforms: the painting thread and an offscreen drawing
// on a thread of its own draw at once, at scales of their own, each what it draws alone.
TEST(PaintingThread, DrawingsOnTwoThreadsAtOnceEachDrawAsAlone) {
    ensureApplication();
    const auto view = [](double corner, double degrees) {
        return Fill(Shape::roundedRectangle(corner), Color::srgb(0.2, 0.4, 0.8))
            .frame(40, 24)
            .shadow(Color::black(0.4), 6, 0, 3)
            .rotationEffect(degrees)
            .frame(64, 48);
    };
    const View here = view(8, 8), there = view(3, -5);
    const Image hereAlone = renderView(here, {64, 48}, 2), thereAlone = renderView(there, {64, 48}, 1);
    ASSERT_NE(hereAlone.words(), thereAlone.words());
    std::atomic<bool> go = false;
    int differentThere = 0;
    std::thread other([&] {
        while (!go) std::this_thread::yield();
        for (int round = 0; round < 200; ++round) differentThere += renderView(there, {64, 48}, 1).words() != thereAlone.words();
    });
    go = true;
    int differentHere = 0;
    for (int round = 0; round < 200; ++round) differentHere += renderView(here, {64, 48}, 2).words() != hereAlone.words();
    other.join();
    EXPECT_EQ(differentHere, 0);
    EXPECT_EQ(differentThere, 0);
}

}  // namespace
}  // namespace platform::ui
