// The digest of a file while it is written: from the ring, from the file where the ring
// could not take a stretch, and from the bytes the file held before.

#include "sonavel/shared/download/growing-file-digest.hpp"

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "platform/digest/digest.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

TEST(GrowingFileDigest, DigestsWhatTheFileHoldsHoweverItWasHandedOver) {
    constexpr std::size_t ring = GrowingFileDigest::ringBytes;
    struct Case {
        const char* name;
        std::size_t existing;            // in the file before the digest starts
        std::vector<std::size_t> chunks;  // appended in turn; 0 means random sizes up to 600 KiB
        std::size_t total;
    };
    const Case cases[] = {
        {"stretches that wrap around the ring", 0, {256 << 10}, 3 * ring + 12345},
        {"random stretches", 0, {0}, 5 * ring},
        {"a resumed file", 3 * ring / 4, {100000}, 2 * ring},
        {"a stretch larger than the ring, then small ones", 0, {ring + 1, 4096}, 2 * ring + 7},
        {"one byte at a time after a prefix", 1000, {1}, 1000 + 5000},
    };
    testsupport::TemporaryFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string content = randomBytes(c.total, static_cast<unsigned>(c.total));
        const auto path = folder / "file.partial";
        testsupport::writeFile(path, content.substr(0, c.existing));
        std::ofstream file(path, std::ios::binary | std::ios::app);
        GrowingFileDigest digest(path, static_cast<std::int64_t>(c.existing));
        std::mt19937 random(1);
        std::size_t at = c.existing;
        for (std::size_t turn = 0; at < content.size(); ++turn) {
            const std::size_t wanted = c.chunks[std::min(turn, c.chunks.size() - 1)];
            const std::size_t size = std::min(wanted ? wanted : 1 + random() % (600 << 10), content.size() - at);
            file.write(content.data() + at, static_cast<std::streamsize>(size));
            file.flush();
            digest.append(std::string_view(content).substr(at, size));
            at += size;
        }
        EXPECT_EQ(digest.finish(), platform::lowercaseHex(platform::sha256(content)));
    }
}

TEST(GrowingFileDigest, AFileThatCannotBeReadIsAFailure) {
    testsupport::TemporaryFolder folder;
    GrowingFileDigest digest(folder / "missing.partial", 10);
    digest.append("0123456789");
    EXPECT_THROW(digest.finish(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace sonavel
