/*
 * Pins the text forms and file operations that the store is built on: Python-style quoting and
 * stripping, atomic writes, copies, path resolution and the sweep of leftover temporaries. Tests
 * that touch the disk each work in their own TemporaryFolder, so they share no state and need no
 * order. The hidden temporary name that the failed writes report is the one the sweep test plants
 * by hand, with a process id and a number after ".tmp-". A change to that name therefore has to
 * reach both the writer and the sweep.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/files/files.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/store/store.hpp"
#include "tarnwick/store/text-forms.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

TEST(TextForms, PythonRepr) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // Single quotes are the default. A text with a single quote but no double quote switches to
    // double quotes, and a text with both stays in single quotes with the inner one escaped. Line
    // feeds and tabs pass through raw, where Python's own repr would escape them.
    const Case cases[] = {
        {"abc", "'abc'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"it's \"x\"", "'it\\'s \"x\"'"},
        {"back\\slash", "'back\\\\slash'"},
        {"line\nbreak\t", "'line\nbreak\t'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pythonRepr(c.text), c.expected);
    }
    EXPECT_EQ(pythonListRepr({}), "[]");
    // The quote style is chosen for each element, not once for the list.
    EXPECT_EQ(pythonListRepr({"a", "it's"}), "['a', \"it's\"]");
}

TEST(TextForms, PythonStripUsesTheStoreWhiteSpace) {
    EXPECT_EQ(pythonStrip("\t\n\x1C\xC2\xA0 note \xE3\x80\x80\xE2\x80\xA8"), "note");
    // Text made of nothing but white space strips to the empty string.
    EXPECT_EQ(pythonStrip(" \xC2\x85\xE1\x9A\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F "), "");
    // Only the ends are stripped; white space between other characters stays, whatever its kind.
    EXPECT_EQ(pythonStrip("a \xC2\xA0 b"), "a \xC2\xA0 b");
    EXPECT_EQ(pythonStrip("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
    // The digest comes out as lower-case hex.
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(StoreFiles, WriteAtomicallyFailsWithTheStoreMessage) {
    TemporaryFolder folder;
    auto target = folder / "x.md";
    Store::writeAtomically("one", target);
    EXPECT_EQ(readFile(target), "one");

    // Renaming a file onto a directory fails, so this case gets as far as the last step of the
    // write, after the temporary has been created.
    fs::create_directory(folder / "blocked");
    writeFile(folder / "blocked" / "inside", "");
    try {
        Store::writeAtomically("two", folder / "blocked");
        FAIL() << "expected a failure";
    } catch (const StoreError& error) {
        // The temporary lies beside its target, which keeps the rename within one file system.
        // What follows ".tmp-" varies from run to run, so only the start of the message is
        // compared; rfind with position 0 is a starts-with test.
        std::string prefix = "could not rename onto " + (folder / "blocked").string() + " " + folder.path().string() + "/.blocked.tmp-";
        EXPECT_EQ(error.message().rfind(prefix, 0), 0u) << error.message();
        EXPECT_TRUE(error.message().ends_with(": Is a directory")) << error.message();
    }
    try {
        // The parent folder is missing, so the write already fails at creating the temporary.
        // writeAtomically does not make folders; ensureParent does.
        Store::writeAtomically("x", folder / "missing" / "x.md");
        FAIL() << "expected a failure";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.message().rfind("could not create " + (folder / "missing").string() + "/.x.md.tmp-", 0), 0u);
        EXPECT_TRUE(error.message().ends_with(": No such file or directory"));
    }
}

TEST(StoreFiles, CopyFileKeepsSourceAndAttributes) {
    TemporaryFolder folder;
    writeFile(folder / "a.m4a", "audio");
    ::chmod((folder / "a.m4a").c_str(), 0600);
    // Makes both missing levels, "notes" and "n", so that the copy has a folder to land in.
    Store::ensureParent(folder / "notes" / "n" / "n.m4a");
    Store::copyFile(folder / "a.m4a", folder / "notes" / "n" / "n.m4a");
    EXPECT_EQ(readFile(folder / "notes" / "n" / "n.m4a"), "audio");
    EXPECT_EQ(fs::status(folder / "notes" / "n" / "n.m4a").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // The copy carries the source's modification time, not the moment of copying.
    EXPECT_EQ(fs::last_write_time(folder / "a.m4a"), fs::last_write_time(folder / "notes" / "n" / "n.m4a"));
    EXPECT_THROW(Store::copyFile(folder / "missing", folder / "b"), platform::FileReadError);
    EXPECT_EQ(readFile(folder / "a.m4a"), "audio");
}

TEST(StoreFiles, ResolveFollowsLinksAndFoldsDots) {
    TemporaryFolder folder;
    const std::string root = folder.path().string();
    fs::create_directories(folder / "real" / "inner");
    fs::create_symlink(folder / "real", folder / "abs-link");
    // A relative link text counts from the folder that holds the link, not from the current
    // folder.
    fs::create_symlink("real/inner", folder / "rel-link");
    fs::create_symlink("loop-b", folder / "loop-a");
    fs::create_symlink("loop-a", folder / "loop-b");

    struct Case {
        std::string path;
        std::optional<std::string> expected;
    };
    // Links are followed before ".." is folded: rel-link/.. first becomes real/inner/.. and then
    // real, while folding the text alone would give the root folder. Parts that do not exist are
    // kept, as new.md shows, and ".." at "/" stays at "/". The expected values use the folder's
    // path as it stands, so that path must not itself run through a link.
    const Case cases[] = {
        {root + "/./real//inner/.", root + "/real/inner"},
        {root + "/real/inner/../inner", root + "/real/inner"},
        {root + "/abs-link/inner/new.md", root + "/real/inner/new.md"},
        {root + "/rel-link/..", root + "/real"},
        {"/../../..", "/"},
        {"/", "/"},
        {root + "/missing/../real", root + "/real"},
        {root + "/loop-a/x", std::nullopt},  // a loop ends as unresolvable, never as a plausible path
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Store::resolve(c.path), c.expected);
    }
}

TEST(StoreFiles, ResolveRefusesWhatExceedsItsLimits) {
    TemporaryFolder folder;
    // A link text of 1,024 bytes or more could have been cut short.
    std::string longTarget = folder.path().string() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                             std::string(200, 'c') + "/" + std::string(200, 'd') + "/" + std::string(200, 'e');
    // The five names and their slashes make 1,005 bytes, so the folder's own path has to add at
    // least 19.
    ASSERT_GE(longTarget.size(), 1024u);
    fs::create_symlink(longTarget, folder / "long");
    EXPECT_EQ(Store::resolve((folder / "long").string()), std::nullopt);

    // Forty links are followed, the forty-first is refused.
    for (int i = 1; i <= 41; ++i) fs::create_symlink("l" + std::to_string(i - 1), folder / ("l" + std::to_string(i)));
    // The chain ends in a real folder: l40 takes forty links to reach l0, and l41 takes one more.
    fs::create_directory(folder / "l0");
    EXPECT_EQ(Store::resolve((folder / "l40").string()), folder.path().string() + "/l0");
    EXPECT_EQ(Store::resolve((folder / "l41").string()), std::nullopt);

    std::string many;
    for (int i = 0; i < 4100; ++i) many += "/x";
    EXPECT_EQ(Store::resolve(many), std::nullopt);
    std::string relativeCurrent = Store::resolve("a").value();
    // A relative path counts from the current folder. That folder may itself be reached through a
    // link, so the expected side is resolved too.
    EXPECT_EQ(relativeCurrent, Store::resolve(fs::current_path().string()).value() + "/a");
}

// The sweep a command runs at launch: what a killed write left in any folder the store
// writes into goes; a write that may still finish, a newer file, the user's own files and
// whatever lies behind a link or in a hidden folder stay.
TEST(StoreFiles, TheLaunchSweepRemovesWhatKilledWritesLeftWhereverTheStoreWrites) {
    TemporaryFolder folder;
    const fs::path outside = folder.path() / "outside";
    Store store(folder.path() / "store");
    fs::create_directories(store.notesDir() / "n");
    fs::create_directories(store.notesDir() / ".trash");
    fs::create_directories(store.rawDir());
    fs::create_directories(store.mediaDir());
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, store.notesDir() / "linked");
    const std::string dead = "99999999";  // beyond the largest process id Linux gives
    const std::string alive = std::to_string(::getpid());
    const double past = 1e9, future = 4e9;  // 2001 and 2096: before and after this process began
    struct Case {
        fs::path file;
        double modified;
        bool removed;
    };
    // The first six rows cover the places the store writes into: a note's folder, notes, the root,
    // raw and media. Each later row breaks one condition for removal, so a sweep that drops a
    // check fails on the row that names it.
    const Case cases[] = {
        {store.notesDir() / "n" / (".n.wav.tmp-" + dead + "-1"), past, true},
        {store.notesDir() / "n" / (".n.md.tmp-" + dead + "-2"), past, true},
        {store.notesDir() / (".x.md.tmp-" + dead + "-3"), past, true},
        {store.root() / (".config.json.tmp-" + dead + "-4"), past, true},
        {store.rawDir() / (".r.m4a.tmp-" + dead + "-5"), past, true},
        {store.mediaDir() / (".m.mp4.tmp-" + dead + "-6"), past, true},
        {store.notesDir() / "n" / (".n.md.tmp-" + alive + "-7"), past, false},  // its writer runs
        {store.notesDir() / "n" / (".n.md.tmp-" + dead + "-8"), future, false},  // newer than this process
        {store.notesDir() / "n" / "n.md.tmp-99999999-9", past, false},  // not a name atomic writes give
        {store.notesDir() / "n" / "n.md", past, false},
        {store.notesDir() / ".trash" / (".t.md.tmp-" + dead + "-10"), past, false},
        {outside / (".o.md.tmp-" + dead + "-11"), past, false},
    };
    for (const auto& c : cases) {
        writeFile(c.file, "partial");
        // The time is set after the write, because writing would set it to now.
        testing::setModified(c.file, c.modified);
    }
    // Note folders a killed command left empty go, as does one emptied by this sweep; one
    // made since this process began may be about to receive its files.
    const fs::path left = store.notesDir() / "left", emptied = store.notesDir() / "emptied", fresh = store.notesDir() / "fresh";
    for (const auto& note : {left, emptied, fresh}) fs::create_directories(note);
    writeFile(emptied / (".emptied.md.tmp-" + dead + "-12"), "partial");
    testing::setModified(emptied / (".emptied.md.tmp-" + dead + "-12"), past);
    // Creating a file refreshes its folder's time, so the folders are dated last. The sweep's own
    // removal refreshes "emptied" again, and that folder must still go.
    for (const auto& [note, modified] : {std::pair{left, past}, {emptied, past}, {fresh, future}}) testing::setModified(note, modified);

    // Starts at one for the temporary in "emptied"; with the six rows marked true that makes
    // seven. The two folders that go are not part of the count.
    int expectedRemovals = 1;
    for (const auto& c : cases) expectedRemovals += c.removed;
    EXPECT_EQ(store.sweepTemporaries(), expectedRemovals);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        EXPECT_EQ(fs::exists(c.file), !c.removed);
    }
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(emptied));
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(store.notesDir() / ".trash"));
    EXPECT_EQ(store.sweepTemporaries(), 0);
}

}  // namespace
}  // namespace tarnwick
