/*
 * Feeds hand-built JSON to parseUpdateFeed and checks both what it reads and how it refuses. The
 * parsed items then go to offeredUpdate together with a running version and a system version, and
 * the version it picks is compared. The two string builders make an item that is valid as it
 * stands, so a refusal case spoils just one thing in it. Both tests walk a table of cases and name
 * the current one through SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include "platform/text/base64.hpp"
#include "updates/engine/update-engine-error.hpp"
#include "updates/engine/update-feed.hpp"

namespace updates {
namespace {

// An Ed25519 signature is 64 bytes, so any 64 bytes will do for reading; nothing here verifies
// them.
std::string feedSignature() { return platform::encodeBase64(std::string(64, 's')); }

// The text in extra goes in just before the closing brace, so it must begin with a comma. It may
// repeat a key already written: with "length": -1 the item carries length twice, and the refusal
// cases below rely on the later one counting.
std::string feedItem(const std::string& version, const std::string& extra = "") {
    return R"({"version": ")" + version + R"(", "url": "https://updates.example/q-)" + version +
           R"(.tar.gz", "length": 100, "signature": ")" + feedSignature() + "\"" + extra + "}";
}

TEST(UpdateFeed, ReadsItemsWithLengthSignatureAndPublicationTime) {
    const auto items = parseUpdateFeed(R"({"items": [)" +
                                       feedItem("2.0", R"(, "notes": "Faster.", "published": "2025-01-31T10:00:00Z")") +
                                       "]}");
    // Stops the test here on a wrong count, since the lines below index the first item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].feed.version, "2.0");
    EXPECT_EQ(items[0].feed.url, "https://updates.example/q-2.0.tar.gz");
    EXPECT_EQ(items[0].feed.notes, "Faster.");
    EXPECT_EQ(items[0].length, 100u);
    EXPECT_EQ(items[0].signature, std::string(64, 's'));
    ASSERT_TRUE(items[0].published);
    EXPECT_EQ(std::chrono::system_clock::to_time_t(*items[0].published), 1738317600);

    struct Case {
        std::string feed, message;
    };
    const std::string item1 = "the update feed could not be read: item 1";
    // An empty message means that only the error code is compared, as for the truncated "{", whose
    // wording comes from the JSON reader.
    const std::vector<Case> refused = {
        {"[]", "the update feed could not be read: it has no \"items\" list."},
        {R"({"items": {}})", "the update feed could not be read: it has no \"items\" list."},
        {"{", ""},
        {R"({"items": [{"url": "https://a/b", "length": 1, "signature": ")" + feedSignature() + "\"}]}",
         item1 + ": The update feed item has no \"version\"."},
        {R"({"items": [)" + feedItem("2.0", R"(, "length": -1)") + "]}", item1 + " has no \"length\" in bytes."},
        {R"({"items": [)" + feedItem("2.0", R"(, "length": 1.5)") + "]}", item1 + " has no \"length\" in bytes."},
        {R"({"items": [)" + feedItem("2.0", R"(, "signature": "c2ln")") + "]}",
         item1 + " has no base64 Ed25519 \"signature\"."},
        {R"({"items": [)" + feedItem("2.0", R"(, "published": "yesterday")") + "]}",
         item1 + " has a \"published\" that is not an RFC 3339 time."},
        // A year past what the clock holds once read as 1709.
        {R"({"items": [)" + feedItem("2.0", R"(, "published": "4048-01-31T10:00:00Z")") + "]}",
         item1 + " has a \"published\" that is not an RFC 3339 time."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.feed);
        try {
            parseUpdateFeed(c.feed);
            // Reached only when nothing was thrown. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << "read";
        } catch (const UpdateEngineError& error) {
            EXPECT_EQ(error.code(), UpdateEngineError::Code::feedUnreadable);
            if (!c.message.empty()) {
            EXPECT_EQ(error.description(), c.message);
        }
        }
    }
}

TEST(UpdateFeed, OffersTheNewestItemNewerThanTheRunningVersionWhoseMinimumIsMet) {
    // The items are deliberately out of order, and 2.x does not parse as a version, so it must be
    // passed over without spoiling the rest. On system 12.0.0 with 1.0 running, 3.0 fails its
    // minimum of 13 and 2.0 beats 1.5. With no system version, both items that state a minimum
    // drop out and 1.5 is left.
    const auto items = parseUpdateFeed(
        R"({"items": [)" + feedItem("0.9") + "," + feedItem("2.0", R"(, "minimumSystemVersion": "12")") + "," +
        feedItem("1.5") + "," + feedItem("3.0", R"(, "minimumSystemVersion": "13")") + "," + feedItem("2.x") + "]}");
    struct Case {
        std::string name, current;
        std::vector<std::int64_t> system;
        std::optional<std::string> offered;
    };
    const std::vector<Case> cases = {
        {"minimum of the newest not met", "1.0", {12, 0, 0}, "2.0"},
        {"every minimum met", "1.0", {13, 1, 0}, "3.0"},
        {"no system version", "1.0", {}, "1.5"},
        {"running the newest that runs here", "2.0", {12, 4, 0}, std::nullopt},
        {"unreadable running version", "dev", {13, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto offered = offeredUpdate(items, c.current, c.system);
        EXPECT_EQ(offered ? std::optional(offered->feed.version) : std::nullopt, c.offered);
    }
}

}  // namespace
}  // namespace updates
