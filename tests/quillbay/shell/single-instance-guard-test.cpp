/*
 * Runs the start-up guard against a real lock folder but with a simulated clock, so a ten-second
 * wait passes without sleeping. SecondCopy supplies the guard's effects: waiting moves its clock
 * forward and counts a recheck, while printing and exiting are only recorded. The tests hold the
 * lock first, drop it midway or leave it free, then look at the returned lock and at the record.
 */
#include "quillbay/shell/single-instance-guard.hpp"

#include <atomic>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace quillbay::shell {
namespace {

// A copy starting against the lock of another, on a clock of its own.
struct SecondCopy {
    testsupport::TemporaryFolder folder;
    // Time starts at zero and moves only in runFor, so a guard that measured its wait by another
    // clock would not see it pass.
    std::chrono::steady_clock::time_point clock{};
    int rechecks = 0;
    std::vector<std::string> printed;
    std::optional<int> exited;
    std::function<void()> onRecheck;

    // The closures keep a pointer to this object, so it must stay in place for as long as the
    // guard may call them. The exit effect returns to its caller, unlike a real exit.
    SingleInstanceEffects effects() {
        SingleInstanceEffects effects;
        effects.folder = folder / "quillbay";
        effects.ownPID = 977;
        effects.runFor = [this](double seconds) {
            ++rechecks;
            clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
            // The hook runs after the count and the clock have moved, so a hook testing for
            // rechecks == 5 acts during the fifth wait.
            if (onRecheck) onRecheck();
        };
        effects.now = [this] { return clock; };
        effects.printError = [this](const std::string& line) { printed.push_back(line); };
        effects.exit = [this](int status) { exited = status; };
        return effects;
    }
};

TEST(SingleInstanceGuard, AloneItLaunchesAtOnce) {
    SecondCopy copy;
    auto lock = SingleInstanceGuard::yieldIfAnotherCopyIsRunning(copy.effects());
    EXPECT_NE(lock, nullptr);
    EXPECT_EQ(copy.rechecks, 0);
    EXPECT_TRUE(copy.printed.empty());
    EXPECT_FALSE(copy.exited);
}

TEST(SingleInstanceGuard, HandsOverAfterTenSecondsToTheCopyThatStays) {
    SecondCopy copy;
    auto running = platform::InstanceLock::tryAcquire(copy.folder / "quillbay");
    ASSERT_NE(running, nullptr);
    std::atomic<int> activations{0};
    running->listen([&] { ++activations; });

    auto lock = SingleInstanceGuard::yieldIfAnotherCopyIsRunning(copy.effects());
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(copy.exited, 0);
    // About every 0.1 s for 10 s.
    EXPECT_GE(copy.rechecks, 99);
    // 10 s in steps of 0.1 s is 100 waits; one either way allows for rounding when the steps are
    // added up.
    EXPECT_LE(copy.rechecks, 101);
    const std::string line = "Quillbay is already running (pid " + std::to_string(::getpid()) +
                             "); this copy (pid 977) is handing over to it and exiting\n";
    EXPECT_EQ(copy.printed, std::vector<std::string>{line});
    // The listener may be called after the guard has returned, so this waits in real time, for
    // 2000 naps of 1 ms at the least before giving up.
    for (int i = 0; i < 2000 && activations == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(SingleInstanceGuard::handOverLine(412, 977),
              "Quillbay is already running (pid 412); this copy (pid 977) is handing over to it and exiting\n");
}

TEST(SingleInstanceGuard, LaunchesAsSoonAsTheOtherCopyQuits) {
    SecondCopy copy;
    auto running = platform::InstanceLock::tryAcquire(copy.folder / "quillbay");
    copy.onRecheck = [&] {
        // Letting go during the fifth wait means the next attempt gets the lock, so the count
        // stays at 5 and nothing is printed.
        if (copy.rechecks == 5) running.reset();
    };
    auto lock = SingleInstanceGuard::yieldIfAnotherCopyIsRunning(copy.effects());
    EXPECT_NE(lock, nullptr);
    EXPECT_EQ(copy.rechecks, 5);
    EXPECT_FALSE(copy.exited);
    EXPECT_TRUE(copy.printed.empty());
}

}  // namespace
}  // namespace quillbay::shell
