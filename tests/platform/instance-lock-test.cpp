/*
 * Checks a per-user single-instance lock against real folders, files and processes. A copy
 * acquires the lock in a folder, which leaves its pid in instance.lock there, and then listens for
 * activation requests that are addressed by the same folder. The tests follow that order: acquire,
 * be refused a second time, listen, let go, acquire again. They also check how the folder is
 * chosen from the environment and that it ends up private to its owner.
 */
#include "platform/process/instance-lock.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <vector>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform {
namespace {

TEST(InstanceLock, OneHolderWhoHearsActivations) {
    testsupport::TemporaryFolder folder;
    // Neither "run" nor "quillbay" exists yet, so acquiring has to create both levels.
    const auto place = folder / "run" / "quillbay";
    EXPECT_FALSE(InstanceLock::requestActivation(place));  // nobody listens yet
    auto first = InstanceLock::tryAcquire(place);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(InstanceLock::holder(place), ::getpid());
    // Masking with perms::all leaves just the nine permission bits to compare, which must be 0700.
    EXPECT_EQ(std::filesystem::status(place).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
    // Taken: another open of the lock does not get it, in this process or another.
    EXPECT_EQ(InstanceLock::tryAcquire(place), nullptr);
    // flock runs "true" if it gets the lock, giving status 0; with --nonblock it fails at once
    // instead of waiting for the holder.
    const auto other = testsupport::runCommand({"flock", "--nonblock", (place / "instance.lock").string(), "true"});
    EXPECT_NE(other.status, 0);

    // Atomic because the test thread merely sleeps and polls below, so the handler has to run on
    // another thread.
    std::atomic<int> activations{0};
    first->listen([&] { ++activations; });
    EXPECT_TRUE(InstanceLock::requestActivation(place));
    EXPECT_TRUE(InstanceLock::requestActivation(place));
    // Waits a millisecond at a time, at least two seconds in all before giving up, and stops once
    // both requests have been counted.
    for (int i = 0; i < 2000 && activations < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(activations, 2);

    // Let go: the next copy gets it, and nothing listens on the old socket.
    first.reset();
    EXPECT_FALSE(InstanceLock::requestActivation(place));
    // The returned lock is a temporary, so it is let go again at the end of this statement.
    EXPECT_NE(InstanceLock::tryAcquire(place), nullptr);
}

// Whatever a copy before left in the lock file, the new holder's file holds its pid alone.
TEST(InstanceLock, TheHoldersPidReplacesWhatAnEarlierCopyLeft) {
    const std::string own = std::to_string(::getpid()) + "\n";
    struct Case {
        const char* what;
        std::optional<std::string> left;
    };
    // The lengths differ on purpose: writing over the old text without truncating would pass for a
    // shorter or equal pid but leave the tail of the longer one behind.
    const std::vector<Case> cases = {
        {"no file", std::nullopt},
        {"an empty file", std::string()},
        {"a shorter pid", std::string("7\n")},
        {"a pid of the same length", std::string(own.size() - 1, '9') + "\n"},
        {"a longer pid and more", std::string("123456789012\nleft over\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TemporaryFolder folder;
        const auto place = folder / "run" / "quillbay";
        // Without a value not even the folder is made, which differs from the case of an existing
        // but empty file.
        if (c.left) {
            std::filesystem::create_directories(place);
            // Sets the folder to 0700, the mode that acquiring gives a folder of its own making.
            std::filesystem::permissions(place, std::filesystem::perms::owner_all);
            std::ofstream(place / "instance.lock", std::ios::binary) << *c.left;
        }
        const auto lock = InstanceLock::tryAcquire(place);
        ASSERT_NE(lock, nullptr);
        std::ifstream file(place / "instance.lock", std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, own);
        EXPECT_EQ(InstanceLock::holder(place), ::getpid());
    }
}

TEST(InstanceLock, OnlyAPrivateRuntimeFolderOfThisUserHoldsTheLock) {
    testsupport::TemporaryFolder folder;
    namespace fs = std::filesystem;
    // The mode is set in a separate step because create_directories is subject to the umask, while
    // permissions sets the bits exactly.
    const auto folderWithMode = [&](const std::string& name, fs::perms mode) {
        const fs::path path = folder / name;
        fs::create_directories(path);
        fs::permissions(path, mode);
        return path;
    };
    const fs::path own = folderWithMode("own", fs::perms::owner_all);
    const fs::path shared = folderWithMode("shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    // Private like "own", so that ownership is the one thing that can rule it out.
    const fs::path foreign = folderWithMode("foreign", fs::perms::owner_all);
    // Another user's folder (the tests may run as root, who can give it away).
    const bool givenAway = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;
    const fs::path cache = folder / "cache";
    struct Case {
        const char* what;
        std::optional<std::string> runtime;
        fs::path expected;
    };
    // Just the last of these folders qualifies; the others fall back to the cache folder, each for
    // a single reason.
    std::vector<Case> cases = {
        {"unset", std::nullopt, cache / "quillbay"},
        {"relative", std::string("run/user"), cache / "quillbay"},
        {"missing", (folder / "missing").string(), cache / "quillbay"},
        {"readable by others", shared.string(), cache / "quillbay"},
        {"this user's, 0700", own.string(), own / "quillbay"},
    };
    // Giving a folder away needs root, so this case is left out when chown was not possible.
    if (givenAway) cases.push_back({"another user's", foreign.string(), cache / "quillbay"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lookups are replaced by lambdas, so the process's real environment is neither read
        // nor changed by these cases.
        FolderEnvironment environment;
        environment.variable = [&](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_RUNTIME_DIR") return c.runtime;
            if (name == "XDG_CACHE_HOME") return cache.string();
            return std::nullopt;
        };
        environment.home = [&] { return folder.path(); };
        EXPECT_EQ(InstanceLock::runtimeFolder("quillbay", environment), c.expected);
    }
    // The cache folder's lock folder is made private like any other.
    ASSERT_NE(InstanceLock::tryAcquire(cache / "quillbay"), nullptr);
    EXPECT_EQ(fs::status(cache / "quillbay").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace platform
