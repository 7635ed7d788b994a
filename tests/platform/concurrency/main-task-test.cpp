/*
 * Runs coroutine tasks whose resumptions go through a main queue, with a manual clock for sleeps
 * and a latch to hold background work. Spawning starts a task at once on the calling thread, up to
 * its first suspension; from there a timer, a finished job or a callback posts its continuation,
 * and draining the queue resumes it. The log shows how far a task has come, and the scope's count
 * shows whether it still lives. The coroutines take pointers to the rig and other test state,
 * which must outlive them.
 */
#include "platform/concurrency/main-task.hpp"

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

struct TaskRig {
    MainQueue queue;
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::vector<std::string> log;

    // The order matters: the clock posts what has become due, then one turn of the queue resumes
    // the waiting tasks.
    void advance(double seconds) {
        scheduler->advance(Scheduler::seconds(seconds));
        queue.runPending();
    }
};

// The name is taken by value, so the coroutine keeps its own copy across the sleep.
MainTask mainTaskChild(TaskRig* rig, std::string name) {
    rig->log.push_back(name + " begins");
    co_await Sleep(rig->queue, rig->scheduler, Scheduler::seconds(0.1));
    rig->log.push_back(name + " ends");
}

MainTask mainTaskParent(TaskRig* rig) {
    rig->log.push_back("parent");
    // The second child is not even created until the first has ended.
    co_await mainTaskChild(rig, "first");
    co_await mainTaskChild(rig, "second");
    rig->log.push_back("parent ends");
}

TEST(MainTask, AwaitedTasksRunInOrderAndATopLevelTaskIsForgottenAtItsEnd) {
    TaskRig rig;
    MainTaskScope scope;
    scope.spawn(mainTaskParent(&rig));
    EXPECT_EQ(rig.log, (std::vector<std::string>{"parent", "first begins"}));
    EXPECT_EQ(scope.running(), 1u);
    // 0.09 s falls short of the 0.1 s sleep; the next 0.01 s completes it. The second child's
    // sleep starts only then, hence another full 0.1 s below.
    rig.advance(0.09);
    EXPECT_EQ(rig.log.size(), 2u);
    rig.advance(0.01);
    EXPECT_EQ(rig.log, (std::vector<std::string>{"parent", "first begins", "first ends", "second begins"}));
    rig.advance(0.1);
    EXPECT_EQ(rig.log.back(), "parent ends");
    EXPECT_EQ(scope.running(), 0u);
}

MainTask mainTaskSleeper(TaskRig* rig, CancellationToken token) {
    co_await Sleep(rig->queue, rig->scheduler, Scheduler::seconds(5), token);
    rig->log.push_back(token.isCancelled() ? "cut short" : "slept");
}

TEST(MainTask, CancellingASleepEndsItFromTheMainQueue) {
    TaskRig rig;
    MainTaskScope scope;
    CancellationSource source;
    scope.spawn(mainTaskSleeper(&rig, source.token()));
    // Joined at once, so the cancellation is complete before the log is checked.
    std::thread([&] { source.cancel(); }).join();
    EXPECT_TRUE(rig.log.empty());  // not resumed on the cancelling thread
    rig.queue.runPending();
    EXPECT_EQ(rig.log, std::vector<std::string>{"cut short"});
    // The timer of the sleep that ended early does nothing later.
    rig.advance(5);
    EXPECT_EQ(rig.log.size(), 1u);
    EXPECT_EQ(scope.running(), 0u);

    // Already cancelled: no suspension at all.
    scope.spawn(mainTaskSleeper(&rig, source.token()));
    EXPECT_EQ(rig.log.back(), "cut short");
}

MainTask mainTaskWorker(TaskRig* rig, std::latch* release, std::atomic<bool>* workerOnMain) {
    // The work runs on another thread but refers to this coroutine's parameters, which stay alive
    // while it is suspended here.
    int value = co_await Job<int>(rig->queue, [&] {
        *workerOnMain = rig->queue.isCurrent();
        release->wait();
        return 42;
    });
    rig->log.push_back(std::to_string(value) + (rig->queue.isCurrent() ? " on main" : " elsewhere"));
    try {
        // The exception is thrown off the main thread and comes out of this co_await, so an
        // ordinary catch handles it.
        co_await Job<void>(rig->queue, [] { throw std::runtime_error("broken"); });
    } catch (const std::runtime_error& error) {
        rig->log.push_back(error.what());
    }
}

TEST(MainTask, AJobWorksOffTheMainThreadAndHandsBackItsResultOrFailure) {
    TaskRig rig;
    MainTaskScope scope;
    std::latch release(1);
    std::atomic<bool> workerOnMain = true;
    scope.spawn(mainTaskWorker(&rig, &release, &workerOnMain));
    // The work is still blocked on the latch, so draining for a while must leave the log empty.
    rig.queue.runFor(0.02);
    EXPECT_TRUE(rig.log.empty());
    release.count_down();
    EXPECT_TRUE(rig.queue.runUntil([&] { return rig.log.size() == 2; }, 10));
    EXPECT_FALSE(workerOnMain);
    EXPECT_EQ(rig.log, (std::vector<std::string>{"42 on main", "broken"}));
    EXPECT_EQ(scope.running(), 0u);
}

MainTask mainTaskCaller(TaskRig* rig, std::function<void(std::function<void(int)>)>* start) {
    Callback<int> call(rig->queue, *start);
    const int value = co_await call;
    rig->log.push_back("got " + std::to_string(value));
}

TEST(MainTask, ACallbackResumesFromTheQueueOrAtOnceWhenItCameDuringTheStart) {
    TaskRig rig;
    MainTaskScope scope;
    std::function<void(int)> later;
    // Keeps the completion callback so that the test can call it at a time of its choosing.
    std::function<void(std::function<void(int)>)> start = [&](std::function<void(int)> done) { later = done; };
    scope.spawn(mainTaskCaller(&rig, &start));
    // Spawning has already run the start function, because the task goes straight to its first
    // suspension.
    ASSERT_TRUE(later);
    later(7);
    EXPECT_TRUE(rig.log.empty());  // not inside the callback's caller
    // The task has its value, 7, though it has not resumed yet; this second call must neither
    // replace it nor resume the task twice.
    later(8);  // once only
    rig.queue.runPending();
    EXPECT_EQ(rig.log, std::vector<std::string>{"got 7"});

    // Completes before the start function returns, so the task goes on within spawn() and logs
    // without a turn of the queue.
    start = [](std::function<void(int)> done) { done(9); };
    scope.spawn(mainTaskCaller(&rig, &start));
    EXPECT_EQ(rig.log.back(), "got 9");
    EXPECT_EQ(scope.running(), 0u);
}

MainTask mainTaskStranded(TaskRig* rig, std::latch* release, bool* resumed) {
    co_await Job<void>(rig->queue, [release] { release->wait(); });
    *resumed = true;
}

TEST(MainTask, AScopeThatGoesLeavesItsSuspendedTasksUnresumed) {
    TaskRig rig;
    bool workerResumed = false;
    std::latch release(1);
    {
        // The inner block ends the scope while both tasks are suspended, one in a sleep and one in
        // a job. The latch and flag are declared outside it because the job's work still uses the
        // latch during the scope's destruction.
        MainTaskScope scope;
        scope.spawn(mainTaskChild(&rig, "stranded"));
        scope.spawn(mainTaskStranded(&rig, &release, &workerResumed));
        EXPECT_EQ(scope.running(), 2u);
        // The job's work ends while the scope waits for it in its destructor.
        std::thread([&] { release.count_down(); }).detach();
    }
    // Well past the child's 0.1 s sleep: its timer comes due after the task is gone and must not
    // resume it.
    rig.advance(1);
    // Gives anything the finished job may have posted a chance to run, so that a wrong resumption
    // would show in the flag.
    rig.queue.runFor(0.02);
    EXPECT_EQ(rig.log, std::vector<std::string>{"stranded begins"});
    EXPECT_FALSE(workerResumed);
}

}  // namespace
}  // namespace platform
