/*
 * Exercises temporary files and file mappings against the real file system, inside a folder the
 * fixture announces through TMPDIR. The first test takes one generated path through two lives:
 * created and dropped without being kept, then created again, kept, and read back through a
 * mapping. The second walks the mapping's edge cases, from an empty file to paths that must be
 * refused with a particular errno.
 */
#include "platform/files/temporary-file.hpp"

#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/files/mapped-file.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

// Points the temporary folder at a test folder for the life of the fixture.
class TemporaryFolderTest : public ::testing::Test {
protected:
    testsupport::TemporaryFolder folder_;
    // Declared after folder_ because its initialiser reads that folder's path; members are also
    // destroyed in reverse, so this one goes first.
    testsupport::ScopedEnvironmentVariable temporaryFolder_{"TMPDIR", folder_.path().string()};
};

TEST_F(TemporaryFolderTest, TemporaryFilesArePrivateExclusiveAndRemovedUnlessKept) {
    auto path = TemporaryFile::uniquePath("sonavel-streaming-", ".raw");
    EXPECT_EQ(path.parent_path(), folder_.path());
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex("sonavel-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                                            "[0-9A-F]{12}\\.raw")))
        << path;
    EXPECT_NE(path, TemporaryFile::uniquePath("sonavel-streaming-", ".raw"));

    // With the mask cleared, the 0600 checked below has to come from the creating call; a usual
    // mask could hide a wider mode.
    mode_t previousMask = ::umask(0);
    {
        TemporaryFile file(path);
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        try {
            TemporaryFile again(path);
            ADD_FAILURE() << "created a file that exists";
        } catch (const FileError& error) {
            EXPECT_EQ(error.errorNumber(), EEXIST);
            EXPECT_EQ(error.description(), "could not create " + path.string() + ": File exists");
        }
        file.write("abc", 3);
    }
    ::umask(previousMask);
    EXPECT_FALSE(std::filesystem::exists(path)) << "an abandoned file is removed";

    {
        // The same path can be created again only because the first file is gone.
        TemporaryFile kept(path);
        kept.write("samples", 7);
        kept.flushToDisk();
        kept.close();
        kept.keep();
    }
    MappedFile mapped(path);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.size()), "samples");
}

TEST_F(TemporaryFolderTest, MappedFilesReportWhatCannotBeMapped) {
    testsupport::writeFile(folder_ / "empty", "");
    // mmap refuses a length of zero, so an empty file needs its own path to a size of 0.
    EXPECT_EQ(MappedFile(folder_ / "empty").size(), 0u);
    struct Case {
        std::filesystem::path path;
        int errorNumber;
    };
    ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0600), 0);  // nobody writes: a blocking open would wait for ever
    for (const Case& c : {Case{folder_ / "missing", ENOENT}, Case{folder_.path(), EINVAL}, Case{folder_ / "pipe", EINVAL}}) {
        SCOPED_TRACE(c.path);
        try {
            MappedFile mapped(c.path);
            ADD_FAILURE() << "mapped";
        } catch (const FileError& error) {
            EXPECT_EQ(error.errorNumber(), c.errorNumber);
        }
    }
}

}  // namespace
}  // namespace platform
