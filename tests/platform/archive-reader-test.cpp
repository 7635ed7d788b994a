/*
 * Builds a small tree on disk, packs it with the system's tar and reads the result back through
 * ArchiveReader. Each call to next() yields an entry, whose bytes readData() then hands to a
 * callback in pieces, until next() returns nothing. What was collected by path is compared with
 * the tree, and half of the same archive must end in an ArchiveError.
 */
#include "platform/compression/archive-reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/files/mapped-file.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(ArchiveReader, ReadsWhatTarWroteAndRefusesADamagedArchive) {
    testsupport::TemporaryFolder folder;
    const fs::path tree = folder / "tree";
    fs::create_directories(tree / "bin");
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    testsupport::writeFile(tree / "bin" / "tool", big);
    // Set explicitly, so the mode checked below doesn't depend on the umask.
    fs::permissions(tree / "bin" / "tool", fs::perms(0755));
    testsupport::writeFile(tree / "readme", "hello\n");
    fs::create_symlink("bin/tool", tree / "link");
    fs::create_hard_link(tree / "readme", tree / "again");
    // Both names share one inode, so this also sets the time of "readme".
    ASSERT_EQ(testsupport::runCommand({"touch", "-m", "-d", "@1700000000", (tree / "again").string()}).status, 0);
    const fs::path archive = folder / "tree.tar.gz";
    // Sorting puts "again" before "readme", so "again" carries the data and "readme" becomes the
    // link. In directory order either could come first.
    const auto made = testsupport::runCommand({"tar", "-czf", archive.string(), "-C", tree.string(), "--sort=name", "."});
    ASSERT_EQ(made.status, 0) << made.error;

    const MappedFile mapped(archive);
    ArchiveReader reader(mapped.bytes());
    std::map<std::string, ArchiveEntry> entries;
    std::map<std::string, std::string> contents;
    while (auto entry = reader.next()) {
        std::string data;
        reader.readData([&](std::int64_t offset, std::span<const std::byte> bytes) {
            // Pieces must join without gap or overlap: after a first piece of 1000 bytes, the next
            // must have offset 1000.
            EXPECT_EQ(offset, static_cast<std::int64_t>(data.size()));
            data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
        contents[entry->path] = data;
        entries[entry->path] = *entry;
    }
    // The count is of compressed bytes, since it is compared with the size of the .gz file.
    EXPECT_EQ(reader.consumedBytes(), static_cast<std::int64_t>(mapped.size()));
    ASSERT_EQ(entries.size(), 6u);  // ".", "./bin/", and four more
    EXPECT_EQ(entries.at("./bin/").type, ArchiveEntry::Type::directory);
    EXPECT_EQ(entries.at("./bin/tool").type, ArchiveEntry::Type::regular);
    EXPECT_EQ(entries.at("./bin/tool").permissions, 0755u);
    EXPECT_EQ(entries.at("./bin/tool").size, static_cast<std::int64_t>(big.size()));
    EXPECT_EQ(contents.at("./bin/tool"), big);
    EXPECT_EQ(entries.at("./link").type, ArchiveEntry::Type::symbolicLink);
    EXPECT_EQ(entries.at("./link").linkTarget, "bin/tool");
    // tar stores the second name of a file as a hard link to the first.
    EXPECT_EQ(entries.at("./readme").type, ArchiveEntry::Type::hardLink);
    EXPECT_EQ(entries.at("./readme").linkTarget, "./again");
    EXPECT_EQ(entries.at("./again").modificationSeconds, 1700000000);

    std::string damaged = testsupport::readFile(archive);
    damaged.resize(damaged.size() / 2);
    const auto* bytes = reinterpret_cast<const std::byte*>(damaged.data());
    // The constructor is inside the block too, so the error may come from opening, from next() or
    // from readData().
    EXPECT_THROW(
        {
            ArchiveReader cut({bytes, damaged.size()});
            while (cut.next()) cut.readData([](std::int64_t, std::span<const std::byte>) {});
        },
        ArchiveError);
}

}  // namespace
}  // namespace platform
