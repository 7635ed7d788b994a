/*
 * Checks the file helpers on real temporary folders: atomic writing and copying, reading with and
 * without exceptions, and the two special renames. An atomic write fills a temporary file and
 * renames it over the target, so tests list the folder with namesIn to show that none is left
 * behind. Failed writes are told apart by step and errno and failed reads by errno, both thrown,
 * while the renames return errno as a number. The last test concerns runCommand, on which other
 * tests rely.
 */
#include "platform/files/files.hpp"

#include <cerrno>
#include <functional>
#include <optional>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "support/thrown-exceptions.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// A directory is listed in no fixed order, so the names are sorted to make them comparable.
// Subfolders appear by name but are not entered.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWrite, CreatesAndReplaces) {
    TemporaryFolder folder;
    auto target = folder / "x.md";
    writeFileAtomically(target, "first");
    EXPECT_EQ(readFile(target), "first");
    // Empty content is a write like any other: the file stays and holds no bytes.
    writeFileAtomically(target, "");
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"x.md"});
}

TEST(AtomicWrite, KeepsPermissionBitsAndReplacesSymlinks) {
    TemporaryFolder folder;
    auto target = folder / "read-only.md";
    writeFile(target, "old");
    ::chmod(target.c_str(), 0444);
    // The target's mode 0444 does not stop this, since a rename needs write permission on the
    // folder and not on the file. The new file has to be given the old one's mode.
    writeFileAtomically(target, "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0444u);
    EXPECT_EQ(readFile(target), "new");

    auto elsewhere = folder / "elsewhere.md";
    writeFile(elsewhere, "untouched");
    auto link = folder / "link.md";
    fs::create_symlink(elsewhere, link);
    // The rename puts a plain file in the place of the link itself instead of writing through it,
    // so elsewhere.md keeps its text.
    writeFileAtomically(link, "replaced");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(readFile(link), "replaced");
    EXPECT_EQ(readFile(elsewhere), "untouched");
}

TEST(AtomicWrite, FailureLeavesTargetAndNoTemporary) {
    TemporaryFolder folder;
    auto target = folder / "kept.md";
    writeFile(target, "before");
    // A folder at the target makes the rename fail after everything else succeeded.
    auto blocked = folder / "blocked";
    fs::create_directory(blocked);
    fs::create_directory(blocked / "inner");
    try {
        writeFileAtomically(blocked, "data");
        FAIL() << "expected a failure";
    } catch (const AtomicWriteError& error) {
        EXPECT_EQ(error.step(), AtomicWriteError::Step::rename);
        // What rename reports when a plain file would replace a folder.
        EXPECT_EQ(error.errorNumber(), EISDIR);
        // The temporary lies beside its target because a rename works only within one file system.
        EXPECT_EQ(error.temporary().parent_path(), folder.path());
        EXPECT_TRUE(error.temporary().filename().string().starts_with(".blocked.tmp-"));
    }
    EXPECT_EQ(readFile(target), "before");
    // The temporary named in the error has been removed again by the time the exception arrives.
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"blocked", "kept.md"}));

    try {
        writeFileAtomically(folder / "missing" / "x.md", "data");
        FAIL() << "expected a failure";
    } catch (const AtomicWriteError& error) {
        // Without the folder not even the temporary can be made, so the failure comes at the first
        // step.
        EXPECT_EQ(error.step(), AtomicWriteError::Step::create);
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
}

TEST(AtomicWrite, ViaAFixedTemporaryReusesALeftoverOne) {
    TemporaryFolder folder;
    auto temporary = folder / ".x.json.part";
    auto target = folder / "x.json";
    writeFile(temporary, "a longer leftover of a crashed write");
    writeFile(target, "old");
    // The leftover is longer than the new text, so it has to be emptied first; otherwise its tail
    // would follow the {} into the target.
    writeFileAtomicallyVia(temporary, target, "{}");
    EXPECT_EQ(readFile(target), "{}");
    EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{"x.json"});

    fs::create_directory(folder / "blocked");
    fs::create_directory(folder / "blocked" / "inner");
    EXPECT_THROW(writeFileAtomicallyVia(temporary, folder / "blocked", "{}"), AtomicWriteError);
    // A failed rename removes the temporary under its fixed name too.
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(Files, ReadsWholeFiles) {
    TemporaryFolder folder;
    std::string big(200000, 'x');
    // A zero byte in the middle would cut the content short if it were handled as a C string
    // anywhere.
    big[123456] = '\0';
    writeFile(folder / "big", big);
    EXPECT_EQ(readFileContents(folder / "big"), big);
    try {
        readFileContents(folder / "missing");
        FAIL() << "expected a failure";
    } catch (const FileReadError& error) {
        EXPECT_EQ(error.errorNumber(), ENOENT);
    }
    EXPECT_THROW(readFileContents(folder.path()), FileReadError);  // a folder opens but does not read
}

// Where a missing file is the normal case (every read of a first start), the answer comes
// without an exception; the reading that reports failures by throwing still throws.
TEST(Files, AFileThatCannotBeReadIsNoneWithoutAnException) {
    TemporaryFolder folder;
    writeFile(folder / "present", "held");
    struct Case {
        const char* name;
        std::function<std::optional<std::string>()> read;
        std::optional<std::string> expected;
        // How many exceptions the read raises, those caught inside it included; the last case
        // shows that the counter does see a caught one.
        long throws;
    };
    const std::vector<Case> cases{
        {"missing", [&] { return readWholeFile(folder / "missing"); }, std::nullopt, 0},
        {"in a missing folder", [&] { return readWholeFile(folder / "none" / "missing"); }, std::nullopt, 0},
        {"a folder", [&] { return readWholeFile(folder.path()); }, std::nullopt, 0},
        {"present", [&] { return readWholeFile(folder / "present"); }, "held", 0},
        {"missing, read by the throwing reader",
         [&]() -> std::optional<std::string> {
             try {
                 return readFileContents(folder / "missing");
             } catch (const FileReadError&) {
                 return std::nullopt;
             }
         },
         std::nullopt, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made right before the read, so that the count concerns the read and not the setup of the
        // cases.
        const testsupport::ThrowCount count;
        EXPECT_EQ(c.read(), c.expected);
        EXPECT_EQ(count.thrown(), c.throws);
    }
}

TEST(Files, RenameNoReplaceNeverReplaces) {
    TemporaryFolder folder;
    writeFile(folder / "a", "a");
    writeFile(folder / "b", "b");
    // The result is an errno value, with 0 for success; a taken name leaves both files as they
    // were.
    EXPECT_EQ(renameNoReplace(folder / "a", folder / "b"), EEXIST);
    EXPECT_EQ(readFile(folder / "b"), "b");
    EXPECT_EQ(renameNoReplace(folder / "a", folder / "c"), 0);
    EXPECT_EQ(readFile(folder / "c"), "a");
    EXPECT_EQ(errorText(ENOENT), "No such file or directory");
}

TEST(Files, RenameExchangeSwapsTwoFoldersOrNothing) {
    TemporaryFolder folder;
    std::filesystem::create_directories(folder / "old");
    std::filesystem::create_directories(folder / "new");
    writeFile(folder / "old" / "version", "1");
    writeFile(folder / "new" / "version", "2");
    // The two folders change places in one step, so old now holds version 2 and new holds version
    // 1.
    EXPECT_EQ(renameExchange(folder / "new", folder / "old"), 0);
    EXPECT_EQ(readFile(folder / "old" / "version"), "2");
    EXPECT_EQ(readFile(folder / "new" / "version"), "1");
    // An exchange needs both names to exist; with one missing, nothing moves.
    EXPECT_EQ(renameExchange(folder / "new", folder / "missing"), ENOENT);
    EXPECT_EQ(readFile(folder / "new" / "version"), "1");
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

TEST(CopyFile, StreamsWholeContentAndAttributes) {
    testsupport::TemporaryFolder folder;
    std::string content;
    // Each round adds a letter and the running number, 1988890 bytes in all. The numbers keep the
    // content from repeating, so a piece lost, doubled or moved in the copy would show.
    for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 26) + std::to_string(i);  // > 1 MiB
    auto source = folder / "audio.m4a";
    testsupport::writeFile(source, content);
    ::chmod(source.c_str(), 0640);
    // The first element is the access time, which UTIME_OMIT leaves alone; the second sets the
    // modification time to a fixed past second that a fresh copy would not have by itself.
    timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ::utimensat(AT_FDCWD, source.c_str(), times, 0);

    auto target = folder / "copy.m4a";
    copyFileAtomically(source, target);
    // Comes after the copy because the target has to exist before it can take on the mode and
    // time.
    copyPermissionsAndModificationTime(source, target);
    EXPECT_EQ(testsupport::readFile(target), content);
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000);
}

TEST(CopyFile, UnreadableSourceLeavesNothingBehind) {
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "target", "kept");
    EXPECT_THROW(copyFileAtomically(folder / "missing", folder / "target"), FileReadError);
    fs::create_directory(folder / "a-folder");
    try {
        copyFileAtomically(folder / "a-folder", folder / "target");
        FAIL() << "expected a failure";
    } catch (const FileReadError& error) {
        // A folder can be opened but not read, so this failure comes later than that of the
        // missing file. Whatever the copy had begun by then has to be gone, as the listing below
        // shows.
        EXPECT_EQ(error.errorNumber(), EISDIR);
        EXPECT_EQ(std::string(error.what()), "could not read " + (folder / "a-folder").string() + ": Is a directory");
    }
    EXPECT_EQ(testsupport::readFile(folder / "target"), "kept");
    EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"a-folder", "target"}));
}

}  // namespace
}  // namespace platform

namespace {

// Lives with the platform tests because every test executable relies on it.
TEST(TestSupport, RunCommandFeedsLargeInputToAChildThatAnswersAsItReads) {
    // 4 << 20 is 4194304 bytes, far more than a pipe holds. cat writes while it reads, so a parent
    // that sent all the input before reading any output would block for good, with cat stuck on
    // its own full pipe.
    std::string input(4 << 20, 'x');
    auto result = testsupport::runCommand({"cat"}, input);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output.size(), input.size());
}

}  // namespace
