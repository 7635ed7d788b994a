/*
 * Checks that random UUIDs come out as distinct version 4 values in upper-case text, that text and
 * value convert back and forth without loss, and that malformed text yields no value. Lower-case
 * input is accepted but written back in upper case.
 */
#include "platform/random/uuid.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Uuid, VersionFourInUpperCaseTextForm) {
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = randomUuid();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, TextReadsBackAsTheSameValue) {
    for (int i = 0; i < 20; ++i) {
        const Uuid uuid = Uuid::random();
        EXPECT_EQ(Uuid::parse(uuid.text()), uuid);
        EXPECT_EQ(UuidHash{}(*Uuid::parse(uuid.text())), UuidHash{}(uuid));
    }
    const auto lower = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->text(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(Uuid().text(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, MalformedTextsAreRefused) {
    // In order: empty, one digit short, one digit too many, a hyphen one place late, a letter
    // outside hexadecimal, and a brace in place of the first digit.
    for (const char* text : {"", "0F8FAD5B-D9CB-469F-A165-70867728950", "0F8FAD5B-D9CB-469F-A165-70867728950EE",
                             "0F8FAD5BD-9CB-469F-A165-70867728950E", "0F8FAD5B-D9CB-469F-A165-70867728950G",
                             "{F8FAD5B-D9CB-469F-A165-70867728950E"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Uuid::parse(text));
    }
}

}  // namespace
}  // namespace platform
