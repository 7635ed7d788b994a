// The system facts over a scripted reader: one read in flight, requests folded into one
// more, readings landing whole on the main queue.

#include "quillbay/settings/model/system-facts.hpp"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"

namespace quillbay {
namespace {

using Access = Permissions::Access;

// A reader that answers what the test sets, each read waiting until the test lets it go.
class GatedReader {
public:
    SystemFacts::Reading read() {
        std::unique_lock lock(mutex_);
        ++started_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_ >= started_; });
        return answer_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        ++released_;
        changed_.notify_all();
    }
    void answer(SystemFacts::Reading reading) {
        std::lock_guard lock(mutex_);
        answer_ = reading;
    }
    // Waits until n reads have started.
    bool started(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= n; });
    }
    int startedCount() {
        std::lock_guard lock(mutex_);
        return started_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    int released_ = 0;
    SystemFacts::Reading answer_;
};

struct FactsOnAQueue {
    FactsOnAQueue() {
        SystemFacts::Effects effects;
        effects.read = [this] { return reader.read(); };
        effects.queue = &queue;
        effects.observeActivation = [this](std::function<void()> observer) { becameActive = std::move(observer); };
        effects.noteScreenRecording = [this](bool held) { noted.push_back(held); };
        facts = std::make_unique<SystemFacts>(std::move(effects));
        facts->subscribe([this] { ++notifications; });
    }
    ~FactsOnAQueue() {
        // Lets a read still waiting end, so that the facts can go.
        for (int i = 0; i < 4; ++i) reader.release();
    }
    // Lets the running read end and its reading land.
    void land() {
        const int landed = notificationsAndLandings();
        reader.release();
        ASSERT_TRUE(queue.runUntil([&] { return notificationsAndLandings() > landed; }, 10.0));
    }
    int notificationsAndLandings() const { return static_cast<int>(noted.size()); }

    GatedReader reader;
    platform::MainQueue queue;
    std::function<void()> becameActive;
    std::vector<bool> noted;
    int notifications = 0;
    std::unique_ptr<SystemFacts> facts;
};

TEST(SystemFacts, ReadingsLandWholeAndRequestsDuringAReadFoldIntoOneMore) {
    FactsOnAQueue f;
    f.reader.answer({true, Access::restricted, true, false});
    ASSERT_TRUE(f.reader.started(1));  // the first read starts at once
    EXPECT_EQ(f.facts->loginItemEnabled(), std::nullopt);
    EXPECT_EQ(f.facts->microphone(), std::nullopt);
    EXPECT_EQ(f.facts->screenRecordingGranted(), std::nullopt);
    EXPECT_EQ(f.facts->accessibilityGranted(), std::nullopt);

    // Three requests while the read runs: one read after it, not three.
    f.facts->refresh();
    f.facts->refresh();
    f.becameActive();
    f.land();
    EXPECT_EQ(f.facts->loginItemEnabled(), true);
    EXPECT_EQ(f.facts->microphone(), Access::restricted);
    EXPECT_EQ(f.facts->screenRecordingGranted(), true);
    EXPECT_EQ(f.facts->accessibilityGranted(), false);
    EXPECT_EQ(f.notifications, 1);  // the four facts in one change
    ASSERT_TRUE(f.reader.started(2));
    // The follow-up reads the same facts: nothing changes, nobody is told.
    f.land();
    EXPECT_EQ(f.notifications, 1);
    EXPECT_EQ(f.noted, (std::vector<bool>{true, true}));
    f.queue.runFor(0.05);
    EXPECT_EQ(f.reader.startedCount(), 2);

    // Coming back to the application reads again; a grant made meanwhile shows.
    f.reader.answer({false, Access::granted, false, true});
    f.becameActive();
    ASSERT_TRUE(f.reader.started(3));
    f.land();
    EXPECT_EQ(f.facts->loginItemEnabled(), false);
    EXPECT_EQ(f.facts->microphone(), Access::granted);
    EXPECT_EQ(f.noted.back(), false);
    EXPECT_EQ(f.notifications, 2);
    EXPECT_EQ(f.reader.startedCount(), 3);
}

}  // namespace
}  // namespace quillbay
