#include "platform/process/instance-lock.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <vector>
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

TEST(InstanceLock, OnlyAPrivateRuntimeFolderOfThisUserHoldsTheLock) {
    testsupport::TemporaryFolder folder;
    namespace fs = std::filesystem;
    const auto folderWithMode = [&](const std::string& name, fs::perms mode) {
        const fs::path path = folder / name;
        fs::create_directories(path);
        fs::permissions(path, mode);
        return path;
    };
    const fs::path own = folderWithMode("own", fs::perms::owner_all);
    const fs::path shared = folderWithMode("shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const fs::path foreign = folderWithMode("foreign", fs::perms::owner_all);
    // Another user's folder (the tests may run as root, who can give it away).
    const bool givenAway = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;
    const fs::path cache = folder / "cache";
    struct Case {
        const char* what;
        std::optional<std::string> runtime;
        fs::path expected;
    };
    std::vector<Case> cases = {
        {"unset", std::nullopt, cache / "quillbay"},
        {"relative", std::string("run/user"), cache / "quillbay"},
        {"missing", (folder / "missing").string(), cache / "quillbay"},
        {"readable by others", shared.string(), cache / "quillbay"},
        {"this user's, 0700", own.string(), own / "quillbay"},
    };
    if (givenAway) cases.push_back({"another user's", foreign.string(), cache / "quillbay"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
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
