/*
 * Exercises the key-value settings store in memory and on disk: typed reads, change notices, the
 * JSON file behind a domain, writes by another process and a file that does not parse. Our own
 * writes notify before the setter returns, so their count is read at once; a change made outside
 * arrives later on another thread, so the test blocks in Counter's waitFor. Python child processes
 * play the other program, both to check the written JSON and to replace the file. The registration
 * from observe() is kept in a local for as long as notices are counted.
 */
#include "platform/defaults/user-defaults.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/thrown-exceptions.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

// Counts notifications; waits for one with a bound, never by sleeping.
class Counter {
public:
    // The returned function holds a plain pointer to this Counter, so the Counter has to outlive
    // the registration it is given to. The tests declare it before the registration, which
    // destroys it after.
    std::function<void()> observer() {
        return [this] {
            std::lock_guard guard(lock_);
            ++count_;
            changed_.notify_all();
        };
    }
    int count() {
        std::lock_guard guard(lock_);
        return count_;
    }
    // Returns true at once when the count is already reached, so a notice that came before the
    // call is not missed; extra notices satisfy it too. After 20 seconds it returns false, which
    // turns a lost notice into a failed test instead of a hang.
    bool waitFor(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return count_ >= count; });
    }

private:
    // Guards count_, which the watching thread may raise while the test thread reads it.
    std::mutex lock_;
    std::condition_variable changed_;
    int count_ = 0;
};

// Each key is read through all three typed getters, so a row shows which kinds a stored value
// passes for. The number 1 reads as true and as 1, 2 only as an integer, 0.0 as false and as 0,
// and 0.5 as none of them; the boolean true is not an integer.
TEST(UserDefaults, ReadsValuesByKind) {
    auto defaults = UserDefaults::volatileDomain();
    defaults->setBool("flag", true);
    defaults->setString("text", "true");
    defaults->setInteger("one", 1);
    defaults->setInteger("two", 2);
    defaults->set("zero point", JsonValue::number(0.0));
    defaults->set("half", JsonValue::number(0.5));
    defaults->set("list", JsonValue::array({JsonValue::string("a")}));
    struct Case {
        const char* key;
        std::optional<bool> boolean;
        std::optional<std::string> string;
        std::optional<std::int64_t> integer;
    };
    const Case cases[] = {
        {"flag", true, std::nullopt, std::nullopt},
        {"text", std::nullopt, "true", std::nullopt},  // a text is never a boolean
        {"one", true, std::nullopt, 1},
        {"two", std::nullopt, std::nullopt, 2},
        {"zero point", false, std::nullopt, 0},
        {"half", std::nullopt, std::nullopt, std::nullopt},
        {"list", std::nullopt, std::nullopt, std::nullopt},
        {"absent", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(defaults->boolean(c.key), c.boolean);
        EXPECT_EQ(defaults->string(c.key), c.string);
        EXPECT_EQ(defaults->integer(c.key), c.integer);
    }
    EXPECT_EQ(defaults->object("list")->asArray().at(0).asString(), "a");
    defaults->remove("flag");
    EXPECT_EQ(defaults->object("flag"), std::nullopt);
    // JSON has no way to write NaN, so this throws, and the read after it shows that nothing was
    // stored under the key.
    EXPECT_THROW(defaults->set("nan", JsonValue::number(std::nan(""))), JsonError);
    EXPECT_EQ(defaults->object("nan"), std::nullopt);
    EXPECT_EQ(defaults->file(), std::nullopt);
}

TEST(UserDefaults, ObserversHearRealChangesUntilReleased) {
    auto defaults = UserDefaults::volatileDomain();
    Counter counter;
    auto registration = defaults->observe(counter.observer());
    defaults->setBool("a", true);
    EXPECT_EQ(counter.count(), 1);
    defaults->setBool("a", true);  // the same value: nothing changed
    defaults->remove("absent");
    EXPECT_EQ(counter.count(), 1);
    defaults->remove("a");
    EXPECT_EQ(counter.count(), 2);

    // An observer may release itself while it runs.
    UserDefaults::Registration self;
    int selfCalls = 0;
    // The lambda refers to self, which is filled only when observe() returns; that is in time
    // because the first notice comes with the write of b below.
    self = defaults->observe([&] {
        ++selfCalls;
        self.release();
    });
    defaults->setInteger("b", 1);
    defaults->setInteger("b", 2);
    // The observer let go of itself during the first write of b, so the second one does not reach
    // it, while counter hears both and goes from 2 to 4.
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(counter.count(), 4);

    registration.release();
    // The key a was removed above, so this is a real change; the count stays at 4 only because the
    // registration is released.
    defaults->setBool("a", false);
    EXPECT_EQ(counter.count(), 4);
}

TEST(UserDefaults, PersistsOneJsonFilePerDomain) {
    TemporaryFolder folder;
    // Both lookups are replaced, so the domain lands in the temporary folder whatever the real
    // home and XDG_CONFIG_HOME are.
    FolderEnvironment environment{
        .variable = [&](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return (folder / "config").string();
            return std::nullopt;
        },
        .home = [&] { return folder.path(); },
    };
    {
        // The scope ends this instance before the file is read, so what Python and the reopened
        // domain see has to be on disk by then.
        auto defaults = UserDefaults::persistent("com.example.test", environment);
        EXPECT_EQ(defaults->file(), folder / "config" / "quillbay" / "com.example.test.json");
        defaults->setBool("com.tarnwick.dudid.stealthMode", true);
        // The bytes C3 AB are one letter in UTF-8; with the quotes beside it they check both
        // encoding and escaping.
        defaults->setString("name", "Zo\xC3\xAB \"q\"");
        defaults->setInteger("step", 3);
    }
    const fs::path file = folder / "config" / "quillbay" / "com.example.test.json";
    // Python's json module gives a second opinion on the file. It compares the whole dictionary,
    // so a missing or an extra key prints False.
    auto python = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); "
         "print(d == {'com.tarnwick.dudid.stealthMode': True, 'name': 'Zo\\u00eb \"q\"', 'step': 3})",
         file.string()});
    EXPECT_EQ(python.output, "True\n") << python.error;

    auto reopened = UserDefaults::persistent("com.example.test", environment);
    EXPECT_EQ(reopened->boolean("com.tarnwick.dudid.stealthMode"), true);
    EXPECT_EQ(reopened->string("name"), "Zo\xC3\xAB \"q\"");
    EXPECT_EQ(reopened->integer("step"), 3);

    // The domain's name becomes a file name, so an empty name, a folder reference or a slash is
    // refused.
    for (const char* bad : {"", ".", "..", "a/b"}) {
        EXPECT_THROW(UserDefaults::persistent(bad, environment), std::invalid_argument) << bad;
    }
}

// A first start: no folder and no file yet, each domain opened and given its first value.
TEST(UserDefaults, ADomainWithoutItsFileYetOpensAndTakesValuesWithoutAnException) {
    TemporaryFolder folder;
    const fs::path file = folder / "config" / "quillbay" / "first.json";
    // Exceptions count here even when they are caught further down, so a missing file handled by
    // throw and catch would show.
    const testsupport::ThrowCount count;
    auto defaults = UserDefaults::atFile(file);
    EXPECT_EQ(defaults->boolean("seen"), std::nullopt);
    defaults->setBool("seen", true);
    EXPECT_EQ(defaults->boolean("seen"), true);
    EXPECT_EQ(count.thrown(), 0);
    // A second instance reads the value from disk, so setBool has made the missing folders and
    // written the file before it returned.
    EXPECT_EQ(UserDefaults::atFile(file)->boolean("seen"), true);
}

TEST(UserDefaults, FollowsAnotherProcessAndNeverLosesItsKeys) {
    TemporaryFolder folder;
    const fs::path file = folder / "quillbay" / "domain.json";
    auto defaults = UserDefaults::atFile(file);
    Counter counter;
    auto registration = defaults->observe(counter.observer());
    defaults->setBool("ours", true);
    ASSERT_EQ(counter.count(), 1);

    // Another process replaces the file as an atomic write does.
    auto python = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import json,os,sys; p=sys.argv[1]; d=json.load(open(p)); d['theirs']='x'; "
         "open(p+'.new','w').write(json.dumps(d)); os.replace(p+'.new', p)",
         file.string()});
    ASSERT_EQ(python.status, 0) << python.error;
    // The first count was our own write, so the second has to come from the file that Python
    // replaced.
    ASSERT_TRUE(counter.waitFor(2));
    EXPECT_EQ(defaults->string("theirs"), "x");

    // A second writer over the same file that has not yet heard of a change still keeps it:
    // every write takes in the file under the lock first.
    auto other = UserDefaults::atFile(file);
    defaults->setInteger("first", 1);
    other->setInteger("second", 2);
    // A third instance reads the file afresh, so all four keys are checked on disk and not in
    // either writer's memory.
    auto reread = UserDefaults::atFile(file);
    EXPECT_EQ(reread->integer("first"), 1);
    EXPECT_EQ(reread->integer("second"), 2);
    EXPECT_EQ(reread->boolean("ours"), true);
    EXPECT_EQ(reread->string("theirs"), "x");
}

// Replaces a domain's file from another process, as an atomic write does.
void writeFromAnotherProcess(const fs::path& file, const std::string& key) {
    // The new content is this one key with the value 1; whatever the file held before is gone. The
    // folder has to exist already, since Python's open does not create it.
    auto python = testsupport::runCommand({testsupport::systemPython(), "-c",
                                           "import json,sys; p=sys.argv[1]; open(p+'.new','w').write(json.dumps({sys.argv[2]: 1})); "
                                           "import os; os.replace(p+'.new', p)",
                                           file.string(), key});
    // A failed assertion leaves only this helper; the calling test runs on to its next wait.
    ASSERT_EQ(python.status, 0) << python.error;
}

// The domains of a process share one watching thread, in one folder or several, and each
// hears only its own file; a released domain is followed no more.
TEST(UserDefaults, DomainsShareOneWatcherAndEachHearsItsOwnFile) {
    TemporaryFolder folder;
    const auto before = testsupport::threadsOfThisProcess();
    auto first = UserDefaults::atFile(folder / "quillbay" / "first.json");
    auto second = UserDefaults::atFile(folder / "quillbay" / "second.json");
    auto elsewhere = UserDefaults::atFile(folder / "other" / "elsewhere.json");
    // One thread at most: none when an earlier domain of this process made it.
    EXPECT_LE(testsupport::threadsOfThisProcess(), before + 1);
    Counter firstHeard, secondHeard, elsewhereHeard;
    auto firstFollowed = first->observe(firstHeard.observer());
    auto secondFollowed = second->observe(secondHeard.observer());
    auto elsewhereFollowed = elsewhere->observe(elsewhereHeard.observer());

    // No value has been set yet, so opening the domains must already have made their folders.
    writeFromAnotherProcess(folder / "quillbay" / "second.json", "theirs");
    ASSERT_TRUE(secondHeard.waitFor(1));
    EXPECT_EQ(second->integer("theirs"), 1);
    // The one thread takes the events in order: once the later write is heard, a wrong
    // notice of the earlier one would have come already.
    writeFromAnotherProcess(folder / "other" / "elsewhere.json", "there");
    ASSERT_TRUE(elsewhereHeard.waitFor(1));
    EXPECT_EQ(elsewhere->integer("there"), 1);
    // first.json lies in the same folder as second.json, so notices given by folder instead of by
    // file would raise this count.
    EXPECT_EQ(firstHeard.count(), 0);
    EXPECT_EQ(secondHeard.count(), 1);

    secondFollowed.release();
    // The domain goes as well as its observer. The later write to first.json, in the same folder,
    // shows that the shared watcher still runs.
    second.reset();
    writeFromAnotherProcess(folder / "quillbay" / "second.json", "gone");
    writeFromAnotherProcess(folder / "quillbay" / "first.json", "mine");
    ASSERT_TRUE(firstHeard.waitFor(1));
    EXPECT_EQ(first->integer("mine"), 1);
    EXPECT_EQ(elsewhereHeard.count(), 1);
}

TEST(UserDefaults, ADamagedFileIsSetAsideNotWrittenOver) {
    TemporaryFolder folder;
    const fs::path file = folder / "domain.json";
    testsupport::writeFile(file, "{not json");
    auto defaults = UserDefaults::atFile(file);
    EXPECT_EQ(defaults->object("anything"), std::nullopt);
    // The damaged file opened as an empty domain. Once this write is done, the old bytes lie
    // beside it as domain.json.corrupt and the file itself is valid JSON again.
    defaults->setBool("a", true);
    EXPECT_EQ(testsupport::readFile(file.string() + ".corrupt"), "{not json");
    EXPECT_EQ(UserDefaults::atFile(file)->boolean("a"), true);
}

}  // namespace
}  // namespace platform
