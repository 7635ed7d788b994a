/*
 * Tries the file operations beneath the AI folder on a real temporary directory: making folders,
 * copying, writing, removing, and setting a manifest aside. Refusals are checked by their full or
 * partial message, which storeErrorOf takes from the call it runs. A copy is first made under a
 * temporary name beside its target and then renamed, so the tests also look for leftovers after a
 * failure. What stands at a name is judged without following links.
 */
#include "tarnwick/ai-folder/ai-files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::storeErrorOf;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// The names in a folder that look like an atomic write's or a copy's temporary.
std::vector<std::string> temporariesIn(const fs::path& folder) {
    std::vector<std::string> names;
    // Looks at one level only, so it has to be given the target's own folder, where names such as
    // .copy.tmp- appear.
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename();
        if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
}

TEST(AIFiles, EnsureDirectoryMakesOnlyWhereNothingStands) {
    TemporaryFolder folder;
    fs::create_directories(folder / "there");
    writeFile(folder / "file", "x");
    // One link leads to a real folder and one to nothing. Both must be refused, so it does not
    // help a link that its target would be usable.
    fs::create_symlink(folder / "there", folder / "link");
    fs::create_symlink(folder / "nowhere", folder / "dangling");

    // Neither call may throw: a folder that is already there is accepted, and a missing one is
    // made.
    AIFiles::ensureDirectory(folder / "there");
    AIFiles::ensureDirectory(folder / "new");
    EXPECT_TRUE(AIFiles::isRealDirectory(folder / "new"));
    // The umask can only be read by setting it, so the inner call sets 0 and returns the old
    // value, which the outer call puts back. A umask of 022 gives 0755 here, and 077 gives 0700.
    EXPECT_EQ(fs::status(folder / "new").permissions() & fs::perms::all,
              fs::perms(0755) & ~fs::perms(::umask(::umask(0))));
    for (const char* name : {"file", "link", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(storeErrorOf([&] { AIFiles::ensureDirectory(folder / name); }),
                  (folder / name).string() + " is in the way: it is not a folder Quillbay can use");
    }
    // Only the last part of a path is made; a missing parent is an error that carries the system's
    // own reason.
    EXPECT_EQ(storeErrorOf([&] { AIFiles::ensureDirectory(folder / "no" / "parent"); }),
              "could not create " + (folder / "no" / "parent").string() + ": No such file or directory");
    // Following the dangling link would have made a folder at its target.
    EXPECT_FALSE(fs::exists(folder / "nowhere"));
}

TEST(AIFiles, CopyRefusesWhatIsNotARegularFileAndLeavesNoTemporary) {
    TemporaryFolder folder;
    writeFile(folder / "source", "bytes");
    fs::create_symlink(folder / "source", folder / "link");
    // A plain open of a pipe for reading waits for a writer, so the copy has to refuse it without
    // getting stuck there.
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_directories(folder / "out");

    for (const char* name : {"link", "pipe"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(storeErrorOf([&] { AIFiles::copy(folder / name, folder / "out" / "copy"); }),
                  (folder / name).string() + " is not a regular file");
    }
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text. What comes after .tmp- is left open because it is not fixed.
    EXPECT_EQ(storeErrorOf([&] { AIFiles::copy(folder / "folder-missing", folder / "out" / "copy"); })
                  .rfind("could not copy " + (folder / "folder-missing").string() + " to " + (folder / "out").string() +
                             "/.copy.tmp-",
                         0),
              0u);
    // A folder where the copy should go: the rename fails, the temporary goes.
    fs::create_directories(folder / "out" / "busy" / "inside");
    const std::string error = storeErrorOf([&] { AIFiles::copy(folder / "source", folder / "out" / "busy"); });
    EXPECT_TRUE(error.starts_with("could not rename onto " + (folder / "out" / "busy").string() + " " +
                                  (folder / "out").string() + "/.busy.tmp-"))
        << error;
    // By now the bytes are in the temporary and only the rename fails, since a file cannot replace
    // a folder. This is the path on which a temporary could be left behind.
    EXPECT_TRUE(error.ends_with(": Is a directory")) << error;
    EXPECT_TRUE(temporariesIn(folder / "out").empty());
    EXPECT_FALSE(fs::exists(folder / "out" / "copy"));
}

TEST(AIFiles, CopyKeepsBytesModeAndExtendedAttributes) {
    TemporaryFolder folder;
    // Three MiB in a pattern that repeats every 251 bytes (0, 138, 25 and so on). As 251 is prime,
    // a block written at the wrong power-of-two offset does not line up and shows as a difference.
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7919 % 251);
    writeFile(folder / "source.m4a", bytes);
    fs::permissions(folder / "source.m4a", fs::perms(0640));
    // Only remembers whether the attribute could be set, so that the checks of bytes, stamp and
    // mode below still run where attributes are not supported. The 0s prefix tells setfattr that
    // the value is in base64.
    const bool xattrs = runCommand({"setfattr", "-n", "user.quillbay.origin", "-v", "0sAAEC/w==", (folder / "source.m4a").string()})
                            .status == 0;
    writeFile(folder / "copy.m4a", "an older copy");

    const AIFileStamp stamp = AIFiles::copy(folder / "source.m4a", folder / "copy.m4a");
    EXPECT_EQ(readFile(folder / "copy.m4a"), bytes);
    EXPECT_EQ(stamp, AIFileStamp::of(folder / "copy.m4a", false));
    EXPECT_EQ(stamp.size, std::int64_t(bytes.size()));
    // A different inode shows that this is a file of its own and not a hard link to the source.
    EXPECT_NE(stamp.inode, AIFileStamp::of(folder / "source.m4a", false)->inode);
    EXPECT_EQ(fs::status(folder / "copy.m4a").permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_TRUE(temporariesIn(folder.path()).empty());
    if (!xattrs) GTEST_SKIP() << "no setfattr, or no extended attributes on this file system";
    auto read = runCommand({"getfattr", "--absolute-names", "-e", "base64", "-n", "user.quillbay.origin",
                            (folder / "copy.m4a").string()});
    ASSERT_EQ(read.status, 0) << read.error;
    EXPECT_NE(read.output.find("user.quillbay.origin=0sAAEC/w=="), std::string::npos) << read.output;
}

TEST(AIFiles, WriteGivesTheStampAndRemoveTouchesOnlyRegularFiles) {
    TemporaryFolder folder;
    const AIFileStamp written = AIFiles::write("{}\n", folder / "manifest.json");
    EXPECT_EQ(readFile(folder / "manifest.json"), "{}\n");
    EXPECT_EQ(written, AIFileStamp::of(folder / "manifest.json", false));

    fs::create_directories(folder / "folder");
    writeFile(folder / "target", "kept");
    fs::create_symlink(folder / "target", folder / "link");
    // These three calls must neither throw nor remove anything: a missing name, a folder, and a
    // link, whose target has to survive as well.
    AIFiles::removeFile(folder / "missing");
    AIFiles::removeFile(folder / "folder");
    AIFiles::removeFile(folder / "link");
    EXPECT_TRUE(fs::is_directory(folder / "folder"));
    EXPECT_TRUE(fs::is_symlink(folder / "link"));
    EXPECT_EQ(readFile(folder / "target"), "kept");
    AIFiles::removeFile(folder / "target");
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "target")));
}

TEST(AIFolder, SetsAnUntrustedManifestAsideUnderAFreeName) {
    TemporaryFolder folder;
    AIFolder aiFolder{Store(folder.path())};
    const fs::path forAI = aiFolder.directory();
    fs::create_directories(forAI);
    // With no manifest there is nothing to move, and the answer is empty instead of an error.
    EXPECT_EQ(aiFolder.setAsideUntrustedManifest("20260305T090500"), std::nullopt);

    writeFile(forAI / ".quillbay.json", "{first");
    EXPECT_EQ(aiFolder.setAsideUntrustedManifest("20260305T090500"), forAI / ".quillbay.json.corrupt-20260305T090500");
    writeFile(forAI / ".quillbay.json", "{second");
    EXPECT_EQ(aiFolder.setAsideUntrustedManifest("20260305T090500"), forAI / ".quillbay.json.corrupt-20260305T090500-2");
    // Takes the next number in advance. The plain name, -2 and -3 are now in use, so the next call
    // has to arrive at -4 without replacing this file.
    writeFile(forAI / ".quillbay.json.corrupt-20260305T090500-3", "a user's");
    // The link's target does not exist, so a check that followed the link would find nothing to
    // set aside.
    fs::create_symlink(forAI / "elsewhere", forAI / ".quillbay.json");  // a link is set aside too
    EXPECT_EQ(aiFolder.setAsideUntrustedManifest("20260305T090500"), forAI / ".quillbay.json.corrupt-20260305T090500-4");

    EXPECT_EQ(readFile(forAI / ".quillbay.json.corrupt-20260305T090500"), "{first");
    EXPECT_EQ(readFile(forAI / ".quillbay.json.corrupt-20260305T090500-2"), "{second");
    EXPECT_EQ(readFile(forAI / ".quillbay.json.corrupt-20260305T090500-3"), "a user's");
    EXPECT_TRUE(fs::is_symlink(forAI / ".quillbay.json.corrupt-20260305T090500-4"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(forAI / ".quillbay.json")));

    // The stamp of the live form: the local time, yyyyMMdd'T'HHmmss.
    writeFile(forAI / ".quillbay.json", "{third");
    // Without an argument the stamp comes from the clock, so only its length and the T after the
    // eight digits of the date can be checked.
    const std::string name = aiFolder.setAsideUntrustedManifest()->filename();
    ASSERT_EQ(name.size(), std::string(".quillbay.json.corrupt-20260305T090500").size()) << name;
    EXPECT_EQ(name[std::string(".quillbay.json.corrupt-20260305").size()], 'T');
}

}  // namespace
}  // namespace tarnwick
