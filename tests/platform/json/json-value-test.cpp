/*
 * Checks the JSON value type from both ends: values built in memory are written out and compared
 * byte for byte, and literal texts are parsed and read back through the accessors. The compact and
 * the sorted pretty writer are each tried on ordinary values and on infinity, which both must
 * refuse with JsonError. Round trips tie writer and parser together, since written text is parsed
 * again and must give the same text or members. The tests share no state and can run in any order.
 */
#include "platform/json/json-value.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(JsonValue, WritesCompactlyInMemberOrder) {
    auto value = JsonValue::object({
        {"zeta", JsonValue::integer(-3)},
        {"alpha", JsonValue::array({JsonValue::boolean(true), JsonValue(), JsonValue::number(0.1f), JsonValue::number(0.1)})},
        {"text", JsonValue::string("quote\" slash\\ tab\t nl\n bell\x07 caf\xC3\xA9 bad\xFF")},
        {"whole", JsonValue::number(2.0)},
    });
    EXPECT_EQ(value.dump(),
              R"({"zeta":-3,"alpha":[true,null,0.1,0.1],"text":"quote\" slash\\ tab\t nl\n bell\u0007 caf)"
              "\xC3\xA9"
              " bad\xEF\xBF\xBD\",\"whole\":2}");
}

TEST(JsonValue, RefusesNumbersJsonCannotHold) {
    for (double bad : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()}) {
        // Construction and dump sit in one statement, so the test accepts the throw from either.
        EXPECT_THROW(JsonValue::array({JsonValue::number(bad)}).dump(), JsonError);
        EXPECT_THROW(JsonValue::number(static_cast<float>(bad)).dump(), JsonError);
    }
}

TEST(JsonValue, ParsesWithOrderAndNumberKinds) {
    // The last array element is 2^64 - 1, above the signed maximum of 2^63 - 1, so it has to fall
    // back to the number kind.
    auto value = JsonValue::parse(R"( {"b": 1, "a": [2.5, -7, 18446744073709551615], "b": "again", "n": null} )");
    const auto& members = value.asObject();
    // Both "b" members stay in the list, which makes four entries for three distinct keys.
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[1].first, "a");
    EXPECT_EQ(value.at("b").asString(), "again");  // a repeated key reads as its last value
    const auto& numbers = value.at("a").asArray();
    EXPECT_EQ(numbers[0].kind(), JsonValue::Kind::number);
    EXPECT_EQ(numbers[1].asInt64(), -7);
    EXPECT_EQ(numbers[2].kind(), JsonValue::Kind::number);  // beyond 64-bit signed range
    EXPECT_TRUE(value.at("n").isNull());
    // findPresent treats a null member like an absent one, while at returns the null itself.
    EXPECT_EQ(value.findPresent("n"), nullptr);
    EXPECT_EQ(value.findPresent("b"), &value.at("b"));
    EXPECT_EQ(value.find("absent"), nullptr);
    // A whole value converts even when spelled with a fraction; 3.5 is refused further down.
    EXPECT_EQ(JsonValue::parse("3.0").asInt64(), 3);
    EXPECT_FLOAT_EQ(JsonValue::parse("7").asFloat(), 7.0f);
}

TEST(JsonValue, ReportsWhatIsWrong) {
    struct Case {
        const char* text;
        const char* member;  // read as a string, when given
    };
    const Case cases[] = {
        {"{\"a\": 1", nullptr},       // unterminated
        {"[1] [2]", nullptr},         // two values
        {"\"\xFF\"", nullptr},        // ill-formed UTF-8
        {"{\"a\": 1}", "a"},          // wrong kind
        {"{\"a\": 1}", "b"},          // missing member
        {"[1]", "a"},                 // not an object
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The first three texts must fail in parse. The others are valid JSON, so their error has
        // to come from at or asString.
        EXPECT_THROW(
            {
                auto value = JsonValue::parse(c.text);
                if (c.member) (void)value.at(c.member).asString();
            },
            JsonError);
    }
    EXPECT_THROW(JsonValue::parse("3.5").asInt64(), JsonError);
    // Balanced brackets still fail when nested too deeply: 600 levels throw and 500 pass, so the
    // limit lies between.
    EXPECT_THROW(JsonValue::parse(std::string(600, '[') + std::string(600, ']')), JsonError);
    EXPECT_NO_THROW(JsonValue::parse(std::string(500, '[') + std::string(500, ']')));
}

TEST(JsonValue, WhatItWritesParsesBackTheSame) {
    auto value = JsonValue::object({{"k", JsonValue::array({JsonValue::string("\x01\xE2\x96\x81x"), JsonValue::number(1e-7f),
                                                            JsonValue::integer(INT64_MIN), JsonValue::object({})})}});
    auto text = value.dump();
    // Texts are compared rather than values, so a change in escaping, number spelling or member
    // order shows up.
    EXPECT_EQ(JsonValue::parse(text).dump(), text);
}

TEST(JsonValue, WritesPrettyWithSortedKeys) {
    // The two "dup" members must keep their insertion order, 1 before 2, so the sort has to be
    // stable for equal keys.
    auto value = JsonValue::object({
        {"zeta", JsonValue::array({JsonValue::integer(1), JsonValue::object({{"b", JsonValue()}, {"a", JsonValue::boolean(false)}})})},
        {"Zed", JsonValue::string("a/b")},
        {"\xC3\xA9", JsonValue::array({})},
        {"alpha", JsonValue::object({})},
        {"dup", JsonValue::integer(1)},
        {"dup", JsonValue::integer(2)},
    });
    // Byte order: upper case before lower case, non-ASCII last; slashes stay unescaped.
    EXPECT_EQ(value.dumpPrettySorted(),
              "{\n"
              "  \"Zed\": \"a/b\",\n"
              "  \"alpha\": {},\n"
              "  \"dup\": 1,\n"
              "  \"dup\": 2,\n"
              "  \"zeta\": [\n"
              "    1,\n"
              "    {\n"
              "      \"a\": false,\n"
              "      \"b\": null\n"
              "    }\n"
              "  ],\n"
              "  \"\xC3\xA9\": []\n"
              "}");
    EXPECT_EQ(JsonValue::parse(value.dumpPrettySorted()).at("zeta").asArray()[1].at("a").asBool(), false);
    EXPECT_EQ(JsonValue::string("x").dumpPrettySorted(), "\"x\"");
    EXPECT_THROW(JsonValue::object({{"n", JsonValue::number(std::numeric_limits<double>::infinity())}}).dumpPrettySorted(),
                 JsonError);

    // The spelling of the platform writer the render summary follows: " : " and "\/",
    // whole numbers without a fraction, others in their shortest exact form.
    const auto summary = JsonValue::object({
        {"path", JsonValue::string("/a b/\\/c")},
        {"w", JsonValue::number(1544.0)},
        {"x", JsonValue::number(503.5)},
        {"y", JsonValue::number(0.1)},
    });
    const std::string text = summary.dumpPrettySorted({.spaceBeforeColon = true, .escapeSlashes = true});
    EXPECT_EQ(text, "{\n  \"path\" : \"\\/a b\\/\\\\\\/c\",\n  \"w\" : 1544,\n  \"x\" : 503.5,\n  \"y\" : 0.1\n}");
    // Parsing must undo the optional slash escapes, giving back the original path with its one
    // real backslash.
    EXPECT_EQ(JsonValue::parse(text).at("path").asString(), "/a b/\\/c");
}

}  // namespace
}  // namespace platform
