/*
 * Pins down the exact text that serialized() gives for JSONValue trees, and the lookups that read
 * such trees in memory. The writer tests compare that text byte for byte with literals, then have
 * Python's json module parse the text or its literal, so that a literal which is not the intended
 * JSON is caught by a second parser. The last test serializes nothing: it checks which lookups and
 * type mismatches give a value, nullopt or a null pointer.
 */
#include "tarnwick/status/json-writer.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tarnwick {
namespace {

// Whether Python's json module reads the text back as the expected JSON value.
bool pythonReadsAs(const std::string& text, const std::string& expectedJson) {
    // A NUL parts the two texts on standard input, since valid JSON never holds a raw one.
    // Malformed JSON raises in Python, which also ends with a non-zero status. The comparison is
    // by value: 1 equals 1.0 and the order of keys does not count, so spelling and order rest on
    // the EXPECT_EQ checks.
    auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import json, sys\n"
         "text, expected = sys.stdin.read().split('\\0')\n"
         "sys.exit(0 if json.loads(text) == json.loads(expected) else 1)\n"},
        text + '\0' + expectedJson);
    return result.status == 0;
}

TEST(JSONWriter, CompactAndIndentedForms) {
    JSONValue value = JSONValue::object({
        {"schema", JSONValue::integer(-2)},
        {"ok", JSONValue::boolean(true)},
        {"none", JSONValue()},
        {"list", JSONValue::array({JSONValue::number(1.0), JSONValue::number(1e16), JSONValue::number(0.1)})},
        {"empty", JSONValue::object({})},
        {"nested", JSONValue::object({{"items", JSONValue::array({})}, {"a", JSONValue::string("b")}})},
    });
    // Pairs keep the order they were given in, and a whole double keeps its fraction: 1.0 is not
    // shortened to 1.
    EXPECT_EQ(serialized(value), R"({"schema": -2, "ok": true, "none": null, "list": [1.0, 1.0e+16, 0.1], )"
                                 R"("empty": {}, "nested": {"items": [], "a": "b"}})");
    // The second argument is the number of spaces per level, so 0.1, two levels deep, gets four.
    // Empty containers stay {} and [] on one line.
    EXPECT_EQ(serialized(value, 2),
              "{\n"
              "  \"schema\": -2,\n"
              "  \"ok\": true,\n"
              "  \"none\": null,\n"
              "  \"list\": [\n"
              "    1.0,\n"
              "    1.0e+16,\n"
              "    0.1\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"nested\": {\n"
              "    \"items\": [],\n"
              "    \"a\": \"b\"\n"
              "  }\n"
              "}");
    EXPECT_TRUE(pythonReadsAs(serialized(value), R"({"schema":-2,"ok":true,"none":null,"list":[1,1e16,0.1],)"
                                                 R"("empty":{},"nested":{"items":[],"a":"b"}})"));
}

TEST(JSONWriter, NumbersJSONCannotSpellAreWrittenNull) {
    JSONValue value = JSONValue::array({JSONValue::number(std::numeric_limits<double>::quiet_NaN()),
                                        JSONValue::number(std::numeric_limits<double>::infinity()),
                                        JSONValue::number(-std::numeric_limits<double>::infinity()),
                                        JSONValue::number(-0.0)});
    EXPECT_EQ(serialized(value), "[null, null, null, -0.0]");
    // Python holds -0.0 equal to 0.0, so only the text comparison above proves that the sign is
    // kept.
    EXPECT_TRUE(pythonReadsAs(serialized(value), "[null, null, null, -0.0]"));
}

TEST(JSONWriter, Strings) {
    struct Case {
        std::string text;
        std::string plain;
        std::string ascii;
    };
    const Case cases[] = {
        {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
        {"\x1f\x01", R"("\u001f\u0001")", R"("\u001f\u0001")"},
        {"\x7f~", "\"\x7f~\"", R"("\u007f~")"},
        {"Köln — “x”", "\"Köln — “x”\"", R"("K\u00f6ln \u2014 \u201cx\u201d")"},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", R"("\ud83d\ude00")"},
        {"/a/\xff\xfe.md", "\"/a/\xEF\xBF\xBD\xEF\xBF\xBD.md\"", R"("/a/\ufffd\ufffd.md")"},
        {"/", R"("/")", R"("/")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        EXPECT_EQ(serialized(JSONValue::string(c.text)), c.plain);
        EXPECT_EQ(serialized(JSONValue::string(c.text), std::nullopt, true), c.ascii);
        EXPECT_TRUE(pythonReadsAs(c.plain, c.ascii)) << "both forms read as the same text";
    }
}

TEST(JSONWriter, ReadsThatNeverFail) {
    JSONValue value = JSONValue::object({
        {"k", JSONValue::integer(1)},
        {"k", JSONValue::integer(2)},
        {"d", JSONValue::number(2.5)},
        {"s", JSONValue::string("x")},
        {"b", JSONValue::boolean(false)},
        {"a", JSONValue::array({JSONValue()})},
        {"n", JSONValue()},
    });
    EXPECT_EQ(intValue(member(&value, "k")), 1) << "the first pair of a key wins";
    // An integer also reads as a double, but the double 2.5 does not read as an integer.
    EXPECT_EQ(doubleValue(member(&value, "k")), 1.0);
    EXPECT_EQ(doubleValue(member(&value, "d")), 2.5);
    EXPECT_EQ(intValue(member(&value, "d")), std::nullopt);
    EXPECT_EQ(stringValue(member(&value, "s")), "x");
    EXPECT_EQ(stringValue(member(&value, "k")), std::nullopt);
    EXPECT_EQ(boolValue(member(&value, "b")), false);
    EXPECT_EQ(boolValue(member(&value, "n")), std::nullopt);
    // Fatal on failure, because the next line dereferences the pointer.
    ASSERT_NE(arrayValue(member(&value, "a")), nullptr);
    EXPECT_EQ(arrayValue(member(&value, "a"))->size(), 1u);
    EXPECT_EQ(arrayValue(member(&value, "s")), nullptr);
    // A key holding null gives a pointer to a null value; an absent key gives a null pointer.
    EXPECT_TRUE(member(&value, "n")->isNull());
    EXPECT_EQ(member(&value, "missing"), nullptr);
    JSONValue text = JSONValue::string("not an object");
    EXPECT_EQ(member(&text, "k"), nullptr);
    // Taking a null pointer lets lookups be nested without checking each step.
    EXPECT_EQ(member(nullptr, "k"), nullptr);
}

}  // namespace
}  // namespace tarnwick
