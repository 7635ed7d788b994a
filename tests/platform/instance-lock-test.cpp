#include "platform/process/instance-lock.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform {
namespace {

TEST(InstanceLock, OneHolderWhoHearsActivations) {
    testsupport::TemporaryFolder folder;
    const auto place = folder / "run" / "quillbay";
    EXPECT_FALSE(InstanceLock::requestActivation(place));  // nobody listens yet
    auto first = InstanceLock::tryAcquire(place);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(InstanceLock::holder(place), ::getpid());
    EXPECT_EQ(std::filesystem::status(place).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    // Taken: another open of the lock does not get it, in this process or another.
    EXPECT_EQ(InstanceLock::tryAcquire(place), nullptr);
    const auto other = testsupport::runCommand({"flock", "--nonblock", (place / "instance.lock").string(), "true"});
    EXPECT_NE(other.status, 0);

    std::atomic<int> activations{0};
    first->listen([&] { ++activations; });
    EXPECT_TRUE(InstanceLock::requestActivation(place));
    EXPECT_TRUE(InstanceLock::requestActivation(place));
    for (int i = 0; i < 2000 && activations < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(activations, 2);

    // Let go: the next copy gets it, and nothing listens on the old socket.
    first.reset();
    EXPECT_FALSE(InstanceLock::requestActivation(place));
    EXPECT_NE(InstanceLock::tryAcquire(place), nullptr);
}

}  // namespace
}  // namespace platform
