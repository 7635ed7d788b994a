/*
 * Files are read whole or by range, with refusals for whatever is not a regular file, for symbolic
 * links when asked, and for content over a byte limit. Failures arrive as FileReadError with a
 * text and an errno number, and the tests compare both. The same rules are checked for a plain
 * path and for a name relative to an open folder descriptor. The rest covers comparing two files
 * byte by byte and the temporary names used beside a target, which carry the writer's process id.
 */
#include "platform/files/regular-file.hpp"

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// The error a read of path gives, as its text and number.
std::pair<std::string, int> failureOf(const fs::path& path, std::size_t maxBytes = 1000,
                                      RegularFile::Links links = RegularFile::Links::follow) {
    // A read that succeeds gives {"read", 0}, which equals no expected failure, so a missing
    // refusal shows up as a mismatch.
    try {
        readRegularFile(path, maxBytes, links);
    } catch (const FileReadError& error) {
        return {error.what(), error.errorNumber()};
    }
    return {"read", 0};
}

TEST(RegularFile, RefusesWhatIsNoRegularFileWithoutBlockingOnIt) {
    TemporaryFolder folder;
    writeFile(folder / "file", "content");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);  // nobody writes: a blocking open would wait for ever
    fs::create_symlink(folder / "pipe", folder / "link-to-pipe");
    fs::create_symlink("/dev/zero", folder / "zero");
    fs::create_symlink(folder / "file", folder / "link-to-file");
    fs::create_directory(folder / "folder");

    // The limit is inclusive: "content" is exactly 7 bytes long.
    EXPECT_EQ(readRegularFile(folder / "file", 7), "content");
    EXPECT_EQ(readRegularFile(folder / "link-to-file", 7), "content");
    const std::string pipe = "could not read " + (folder / "pipe").string() + ": it is a named pipe, not a regular file";
    struct Case {
        fs::path path;
        std::string message;
        int errorNumber;
    };
    // A followed link is judged by its target but reported under its own name. Kinds the reader
    // refuses itself carry EINVAL; a folder and a missing file carry the system's own number and
    // text.
    const Case cases[] = {
        {folder / "pipe", pipe, EINVAL},
        {folder / "link-to-pipe", "could not read " + (folder / "link-to-pipe").string() + ": it is a named pipe, not a regular file", EINVAL},
        {folder / "zero", "could not read " + (folder / "zero").string() + ": it is a device, not a regular file", EINVAL},
        {folder / "folder", "could not read " + (folder / "folder").string() + ": Is a directory", EISDIR},
        {folder / "missing", "could not read " + (folder / "missing").string() + ": No such file or directory", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        EXPECT_EQ(failureOf(c.path), std::pair(c.message, c.errorNumber));
    }
    // The same link is read without complaint above; with refuse, the link itself is the error,
    // whatever it points to.
    EXPECT_EQ(failureOf(folder / "link-to-file", 1000, RegularFile::Links::refuse).second, ELOOP);
}

// Opened from a folder that is already open, by a name relative to it: the same refusals,
// naming the path the caller shows, and the same bytes.
TEST(RegularFile, OpensRelativeToAnOpenFolderWithTheSameRefusals) {
    TemporaryFolder folder;
    fs::create_directory(folder / "note");
    writeFile(folder / "note" / "note.md", "content");
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", folder / "zero");
    fs::create_symlink(folder / "note" / "note.md", folder / "link");
    // This descriptor stays open across all the reads below and is closed by the test at the end.
    // The RegularFile objects made from it are temporaries, gone by then.
    const int descriptor = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    const auto read = [&](const fs::path& relative, RegularFile::Links links = RegularFile::Links::follow) {
        // The file is found through the descriptor and the relative name; the "shown/" path
        // appears only in messages. No such folder exists, so opening by it would fail.
        return RegularFile(descriptor, relative, "shown/" + relative.string(), links).readAllAsOpened(100);
    };
    EXPECT_EQ(read("note/note.md"), "content");
    EXPECT_EQ(read("link"), "content");
    struct Case {
        fs::path relative;
        RegularFile::Links links;
        std::string message;
        int errorNumber;
    };
    const Case cases[] = {
        {"pipe", RegularFile::Links::follow, "could not read shown/pipe: it is a named pipe, not a regular file", EINVAL},
        {"zero", RegularFile::Links::follow, "could not read shown/zero: it is a device, not a regular file", EINVAL},
        {"note", RegularFile::Links::follow, "could not read shown/note: Is a directory", EISDIR},
        {"missing", RegularFile::Links::follow, "could not read shown/missing: No such file or directory", ENOENT},
        {"link", RegularFile::Links::refuse, "could not read shown/link: Too many levels of symbolic links", ELOOP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative.string());
        try {
            // Opening and reading happen in one call, so the refusal may come from either step.
            read(c.relative, c.links);
            ADD_FAILURE() << "read";
        } catch (const FileReadError& error) {
            EXPECT_EQ(std::pair(std::string(error.what()), error.errorNumber()), std::pair(c.message, c.errorNumber));
        }
    }
    ::close(descriptor);
}

// A whole read stops at the first short read once it has what the file held: files of
// every size around the read's block come back whole.
TEST(RegularFile, WholeReadsAroundTheBlockSizeComeBackWhole) {
    TemporaryFolder folder;
    // The sizes sit on, just below and just above 65536, then at twice that and a little over
    // three times, so the last block is full, nearly empty or missing.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                             std::size_t{131072}, std::size_t{200001}}) {
        SCOPED_TRACE(size);
        std::string bytes(size, '\0');
        // The pattern repeats every 23 bytes, which does not divide 65536: the second block starts
        // with 'j', not 'a'. A block repeated or left out would therefore change the text.
        for (std::size_t i = 0; i < size; ++i) bytes[i] = char('a' + i % 23);
        writeFile(folder / "file", bytes);
        // The first limit leaves one byte to spare and the second is met exactly; neither may cost
        // a byte or cause a refusal.
        EXPECT_EQ(RegularFile(folder / "file").readAllAsOpened(size + 1), bytes);
        EXPECT_EQ(readRegularFile(folder / "file", size), bytes);
    }
}

TEST(RegularFile, BoundsWholeReadsAndReadsRangesShortOnlyAtTheEnd) {
    TemporaryFolder folder;
    std::string content(200000, 'x');
    content[150000] = 'y';
    writeFile(folder / "file", content);
    EXPECT_EQ(readRegularFile(folder / "file", content.size()), content);
    // One byte over the limit refuses the whole file; the content is not cut to fit.
    EXPECT_EQ(failureOf(folder / "file", content.size() - 1),
              std::pair("could not read " + (folder / "file").string() + ": it holds more than 199999 bytes", EFBIG));

    const RegularFile file(folder / "file");
    EXPECT_EQ(file.size(), 200000);
    // The 'y' at 150000 proves the offset. From 199998 only two bytes are left, so ten asked for
    // give two, and a start beyond the end gives an empty string, not an error.
    EXPECT_EQ(file.read(149999, 3), "xyx");
    EXPECT_EQ(file.read(199998, 10), "xx");
    EXPECT_EQ(file.read(300000, 10), "");
    // A file cut short after it was opened reads short, never past its end.
    ASSERT_EQ(::truncate((folder / "file").c_str(), 10), 0);
    EXPECT_EQ(file.read(0, 100), std::string(10, 'x'));
    EXPECT_EQ(file.readAll(100), std::string(10, 'x'));
}

TEST(RegularFile, SameContentsComparesEveryByte) {
    TemporaryFolder folder;
    std::string content(3 << 20, 'a');  // more than one block
    writeFile(folder / "a", content);
    writeFile(folder / "b", content);
    // Only the very last byte differs, so a comparison that stopped after the first block would
    // call the files equal.
    content[(3 << 20) - 1] = 'b';
    writeFile(folder / "c", content);
    writeFile(folder / "d", "short");
    EXPECT_TRUE(sameContents(folder / "a", folder / "b"));
    EXPECT_FALSE(sameContents(folder / "a", folder / "c"));
    EXPECT_FALSE(sameContents(folder / "a", folder / "d"));
    // A file that cannot be read throws, so "different" is not confused with "could not compare".
    EXPECT_THROW(sameContents(folder / "a", folder / "missing"), FileReadError);
}

// Writers on several threads at once each get a name of their own beside the target.
TEST(AtomicTemporary, NamesFromThreadsAtOnceDiffer) {
    TemporaryFolder folder;
    constexpr int threads = 4, each = 50;
    std::vector<std::vector<std::filesystem::path>> names(threads);
    {
        // The jthreads join when this block closes, so the lists are complete before they are
        // read. Until then each thread appends only to its own list.
        std::vector<std::jthread> writers;
        for (int t = 0; t < threads; ++t)
            writers.emplace_back([&, t] {
                for (int i = 0; i < each; ++i) names[t].push_back(atomicTemporaryPath(folder / "x.md"));
            });
    }
    std::set<std::string> distinct;
    for (const auto& list : names)
        for (const auto& name : list) {
            // The temporary lies in the target's own folder, which lets a rename put it in place
            // within one file system.
            EXPECT_EQ(name.parent_path(), folder.path());
            EXPECT_EQ(atomicTemporaryWriter(name.filename().string()), long(::getpid()));
            distinct.insert(name.filename().string());
        }
    // The set drops repeats, so one name given out twice would leave fewer than 4 * 50 = 200.
    EXPECT_EQ(distinct.size(), std::size_t{threads * each});
}

TEST(AtomicTemporary, NamesTheProcessThatWroteIt) {
    TemporaryFolder folder;
    EXPECT_EQ(atomicTemporaryWriter(atomicTemporaryPath(folder / "x.md").filename().string()), long(::getpid()));
    struct Case {
        std::string name;
        std::optional<long> writer;
    };
    // A name counts only as a dot, some text, ".tmp-", the process number, a dash and a second
    // number: ".x.wav.tmp-123-4567" gives 123. The refused ones lack the leading dot, the second
    // number, digits for the process, or text before ".tmp-", or carry a letter at the end.
    const Case cases[] = {
        {".x.wav.tmp-123-4567", 123}, {".x.tmp-1-2", 1},   {"x.md.tmp-1-2", std::nullopt}, {".x.md.tmp-1", std::nullopt},
        {".x.md.tmp-a-2", std::nullopt}, {".tmp-1-2", std::nullopt}, {".x.md.tmp-1-2b", std::nullopt}, {".x.md", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(atomicTemporaryWriter(c.name), c.writer);
    }
}

}  // namespace
}  // namespace platform
