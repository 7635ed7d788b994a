/*
 * Checks how YAML text becomes a YAMLValue tree and how that tree turns back into nodes the
 * emitter can write. Tables built with small helpers cover accepted text, refusals with their
 * messages and the nesting limit. Two tests compare with another source: one reads back random
 * documents written by the emitter, the other sets kinds and display texts against PyYAML's
 * safe_load. The last test covers what a value offers once it is read: display text, truth, lookup
 * and its node.
 */
#include "tarnwick/yaml/yaml-reader.hpp"

#include <cmath>
#include <ostream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "yaml-samples.hpp"

namespace tarnwick {

// GoogleTest finds this by argument-dependent lookup when an expectation fails, so it has to stay
// in the namespace of YAMLValue, outside the unnamed one. The value is put under a key because the
// emitter writes whole mappings.
static void PrintTo(const YAMLValue& value, std::ostream* out) {
    *out << YAMLEmit::document({{"value", value.reemitNode()}});
}

namespace {

using V = YAMLValue;

V map(std::vector<YAMLPairValue> pairs) { return V::mapping(std::move(pairs)); }
V list(std::vector<V> items) { return V::sequence(std::move(items)); }
// The hour decides between date and time: without h the result has hasTime false, while h = 0
// means midnight. The offset is in seconds, so 7200 is +02:00, and no offset differs from an
// offset of 0.
V timestamp(std::int64_t y, std::int64_t mo, std::int64_t d, std::optional<std::int64_t> h = std::nullopt,
            std::int64_t mi = 0, std::int64_t s = 0, std::int64_t us = 0, std::optional<std::int64_t> offset = std::nullopt) {
    return V::timestamp(NoteTimestamp{y, mo, d, h.value_or(0), mi, s, us, offset, h.has_value()});
}

TEST(YAMLReader, ReadsTheSubsetItAccepts) {
    struct Case {
        std::string text;
        V value;
    };
    // Integers are compared as decimal digits, so their size has no limit here. 0777 is octal,
    // 7*64 + 7*8 + 7 = 511; 1:30 is base 60, 1*60 + 30 = 90; 9223372036854775807:59 is that number
    // times 60 plus 59. 1_0.5E+3 drops the underscore and gives 10.5 * 1000 = 10500. a:b is one
    // text in a block value but a pair inside a flow mapping, where the key ~ becomes "None" and a
    // missing key does too. Duplicate keys are both kept, in order.
    const Case cases[] = {
        {"", map({})},
        {"# only\n\n   \n  # comments\n", map({})},
        // Scalars and how plain ones resolve.
        {"k:", map({{"k", V::null()}})},
        {"k: ~", map({{"k", V::null()}})},
        {"k: ''", map({{"k", V::string("")}})},
        {"k: 0x1F", map({{"k", V::integer("31")}})},
        {"k: -0x1F", map({{"k", V::integer("-31")}})},
        {"k: 0b1_01", map({{"k", V::integer("5")}})},
        {"k: 1_000", map({{"k", V::integer("1000")}})},
        {"k: 1:30", map({{"k", V::integer("90")}})},
        {"k: -0", map({{"k", V::integer("0")}})},
        {"k: 0777", map({{"k", V::integer("511")}})},
        {"k: +123456789012345678901234567890", map({{"k", V::integer("123456789012345678901234567890")}})},
        {"k: 0x123456789abcdef0123456789ABCDEF", map({{"k", V::integer("1512366075204170929049582354406559215")}})},
        // A sexagesimal value past the 64-bit range is held in digits too.
        {"k: 9223372036854775807:59", map({{"k", V::integer("553402322211286548479")}})},
        {"k: 0o17", map({{"k", V::string("0o17")}})},
        {"k: 1e5", map({{"k", V::string("1e5")}})},
        {"k: 2024-1-5", map({{"k", V::string("2024-1-5")}})},
        {"k: 1.5", map({{"k", V::floating(1.5)}})},
        {"k: 1:30.5", map({{"k", V::floating(90.5)}})},
        {"k: -.inf", map({{"k", V::floating(-INFINITY)}})},
        {"k: 1_0.5E+3", map({{"k", V::floating(10500)}})},
        {"k: 1.0e+99999999999999999999", map({{"k", V::floating(INFINITY)}})},
        {"k: 2024-01-05", map({{"k", timestamp(2024, 1, 5)}})},
        {"k: 2024-01-05 10:30:00+02:00", map({{"k", timestamp(2024, 1, 5, 10, 30, 0, 0, 7200)}})},
        {"k: 2024-1-5t9:30:00.5 Z", map({{"k", timestamp(2024, 1, 5, 9, 30, 0, 500000, 0)}})},
        {"k: Yes", map({{"k", V::boolean(true)}})},
        {"k: off", map({{"k", V::boolean(false)}})},
        {"k: y", map({{"k", V::string("y")}})},
        {"k: caf\xC3\xA9 1", map({{"k", V::string("caf\xC3\xA9 1")}})},
        {"k: a:b", map({{"k", V::string("a:b")}})},
        {"k: a # comment", map({{"k", V::string("a")}})},
        {"k: a#b", map({{"k", V::string("a#b")}})},
        {"k: a\n  b # kept\n\n", map({{"k", V::string("a b # kept")}})},
        {"k: a\xE2\x80\xA8  b", map({{"k", V::string("a\xE2\x80\xA8" "b")}})},
        // Keys stay text; flow-mapping keys are resolved and then written as display text.
        {"yes: 1\n123: 2\nnull: 3", map({{"yes", V::integer("1")}, {"123", V::integer("2")}, {"null", V::integer("3")}})},
        {"k: {yes: 1, 1: a, ~: b, a:b, :c}",
         map({{"k", map({{"True", V::integer("1")}, {"1", V::string("a")}, {"None", V::string("b")},
                         {"a", V::string("b")}, {"None", V::string("c")}})}})},
        {"k: [\"a\" 'b', c, ]", map({{"k", list({V::string("a"), V::string("b"), V::string("c")})}})},
        {"k: [,]  # one empty item", map({{"k", list({V::null()})}})},
        {"k: []\nm: {}", map({{"k", list({})}, {"m", map({})}})},
        // Quoted scalars.
        {"k: \"\\x41\\u00e9\\U0001F600\\t\\N\\_\\L\\P\\/\\ \\\"\"",
         map({{"k", V::string("A\xC3\xA9\xF0\x9F\x98\x80\t\xC2\x85\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9/ \"")}})},
        {"k: \"a\\\n   b\"", map({{"k", V::string("ab")}})},
        {"k: \"a \\\n   b\"", map({{"k", V::string("a b")}})},
        {"k: 'it''s\n\n  a\n   b'", map({{"k", V::string("it's\na b")}})},
        {"k: 'a  \n\n\n  b'", map({{"k", V::string("a\n\nb")}})},
        {"'k k': 1\n\"k\\tk\" : 2", map({{"k k", V::integer("1")}, {"k\tk", V::integer("2")}})},
        // Block scalars.
        {"k: |\n  a\n  b\n", map({{"k", V::string("a\nb\n")}})},
        {"k: |\n  a\n  b", map({{"k", V::string("a\nb")}})},
        {"k: |-\n  a\n  b\n", map({{"k", V::string("a\nb")}})},
        {"k: |+\n  a\n\n\n", map({{"k", V::string("a\n\n\n")}})},
        {"k: |2\n    a\n  b\n", map({{"k", V::string("  a\nb\n")}})},
        {"k: >\n  a\n  b\n\n  c\n", map({{"k", V::string("a b\nc\n")}})},
        {"k: >\n  a\n    b\n  c\n", map({{"k", V::string("a\n  b\nc\n")}})},
        {"k: | # comment\n\nm: 1", map({{"k", V::string("")}, {"m", V::integer("1")}})},
        // Collections.
        {"k:\n- a\n- b", map({{"k", list({V::string("a"), V::string("b")})}})},
        {"k:\n  - a\n  -\n  - # c\n    x: 1", map({{"k", list({V::string("a"), V::null(), map({{"x", V::integer("1")}})})}})},
        {"k:\n- task: x\n  due:\n  status: open\n- y",
         map({{"k", list({map({{"task", V::string("x")}, {"due", V::null()}, {"status", V::string("open")}}),
                          V::string("y")})}})},
        {"k:\n  a: 1\n\n  # c\n  b:\n    c: 2\nm: 3",
         map({{"k", map({{"a", V::integer("1")}, {"b", map({{"c", V::integer("2")}})}})}, {"m", V::integer("3")}})},
        {"k: 1\nk: 2", map({{"k", V::integer("1")}, {"k", V::integer("2")}})},
        {"k: a\r\nm:\r\n- b\r\n", map({{"k", V::string("a")}, {"m", list({V::string("b")})}})},
        {"k: a\rm: b\xC2\x85n: c", map({{"k", V::string("a")}, {"m", V::string("b")}, {"n", V::string("c")}})},
        // What the emitter writes for hand-written values kept as they were.
        {"?x: 1\nit's: 2\na\"b: 3", map({{"?x", V::integer("1")}, {"it's", V::integer("2")}, {"a\"b", V::integer("3")}})},
        {"k:\n- - a\n  - - b\n- c", map({{"k", list({list({V::string("a"), list({V::string("b")})}), V::string("c")})}})},
        {"k:\n- \"\\t\\\\\": 1\n  m: 2", map({{"k", list({map({{"\t\\", V::integer("1")}, {"m", V::integer("2")}})})}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(YAMLParse::mapping(c.text), c.value);
    }
    // NaN is unequal even to itself, so it cannot be checked by comparing values as in the table.
    const V nan = YAMLParse::mapping("k: .NaN");
    ASSERT_EQ(nan["k"]->kind(), V::Kind::floating);
    EXPECT_TRUE(std::isnan(nan["k"]->floating()));
}

TEST(YAMLReader, RefusesTheRestWithTheLineConcerned) {
    struct Case {
        std::string text;
        std::string description;
    };
    const Case cases[] = {
        {"  k: v", "YAML line 1: unexpected indentation (expected 0 spaces, found 2)"},
        {"k:\n  a: 1\n   b: 2", "YAML line 3: unexpected indentation (expected 2 spaces, found 3)"},
        {"- a", "YAML line 1: unexpected content: - a"},
        {"k: v\n# c\n-", "YAML line 3: unexpected content: -"},
        {"k:\n  v", "YAML line 2: expected 'key: value'"},
        {"k v", "YAML line 1: expected 'key: value'"},
        {"k:\n- a\n\t\nm: 1", "YAML line 3: expected 'key: value'"},
        {"k: &a", "YAML line 1: unsupported YAML construct '&'"},
        {"k:\n- *a", "YAML line 2: unsupported YAML construct '*'"},
        {"!k: v", "YAML line 1: unsupported YAML construct '!'"},
        {"? k", "YAML line 1: unsupported YAML construct '?'"},
        {"k: <<", "YAML line 1: '<<' has no constructor in yaml.safe_load"},
        {"k: =", "YAML line 1: '=' has no constructor in yaml.safe_load"},
        {"k: {<<: a}", "YAML line 1: '<<' has no constructor in yaml.safe_load"},
        {"k: a: b", "YAML line 1: mapping values are not allowed here"},
        {"'k' v", "YAML line 1: expected ':' after a key"},
        {"'k: v", "YAML line 1: unterminated quoted scalar"},
        {"k: [a, 'b]", "YAML line 1: unterminated quoted scalar"},
        {"k: 'v\n\n", "YAML line 3: unterminated quoted scalar"},
        {"k: [a, b", "YAML line 1: unterminated flow sequence"},
        {"k: {a: b", "YAML line 1: unterminated flow mapping"},
        {"k: {a}", "YAML line 1: expected ':' in a flow mapping"},
        {"k: [a, [b]]", "YAML line 1: nested flow collections are not supported"},
        {"k: {a: {b: c}}", "YAML line 1: nested flow collections are not supported"},
        {"k: [a:b]", "YAML line 1: unexpected ':' in a flow sequence"},
        {"k: [a}]", "YAML line 1: unexpected '}' in a flow sequence"},
        {"k: |x", "YAML line 1: bad block scalar header 'x'"},
        {"k: 'a' b", "YAML line 1: unexpected text after a value"},
        {"k: [a] b", "YAML line 1: unexpected text after a value"},
        {"k: \"\\x4\"", "YAML line 1: truncated escape"},
        {"k: \"\\uD800\"", "YAML line 1: bad escape '\\uD800'"},
        {"k: \"\\U00110000\"", "YAML line 1: bad escape '\\U00110000'"},
        {"k: \"\\xZ1\"", "YAML line 1: bad escape '\\xZ1'"},
        {"k: \"a\n  \\q\"", "YAML line 2: unknown escape '\\q'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            YAMLParse::mapping(c.text);
            // Reached when the text was read without an exception, which is a failure for each of
            // these cases.
            ADD_FAILURE() << "accepted";
        } catch (const YAMLParseError& error) {
            EXPECT_EQ(error.description(), c.description);
            // what() has to carry the same text as description(), line number included, for
            // callers that catch a plain std::exception.
            EXPECT_EQ(std::string(error.what()), c.description);
        }
    }
}

// Builds one mapping inside another, each a single space deeper, with the innermost value on the
// last line. Three levels around 1 give "a:", " a:" and "  a: 1". The number of levels is also the
// number of open mappings, which the depth test counts on.
std::string nestedMappings(int levels, const std::string& innermost) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += std::string(static_cast<std::size_t>(i), ' ') + "a:" + (i + 1 == levels ? " " + innermost : "") + "\n";
    return text;
}

TEST(YAMLReader, OpensAtMostMaxDepthCollections) {
    struct Case {
        std::string text;
        bool reads;
    };
    const std::string dashes(2 * 511, ' ');
    // The pairs of cases stand on either side of 512 open collections, with the top mapping
    // counted as the first. So k with 511 dashes makes 512 and reads, and one more dash makes 513.
    // 511 mappings around [1] also make 512. In the last case an empty {} inside 512 mappings is
    // still the 513th.
    const Case cases[] = {
        {nestedMappings(512, "1"), true},
        {nestedMappings(513, "1"), false},
        // The top mapping and 511 sequences opened on one line.
        {"k:\n" + std::string(dashes).replace(0, std::string::npos, [] {
             std::string d;
             for (int i = 0; i < 511; ++i) d += "- ";
             return d;
         }()) + "x", true},
        {"k:\n" + [] {
             std::string d;
             for (int i = 0; i < 512; ++i) d += "- ";
             return d;
         }() + "x", false},
        // A flow collection counts as the block collection it is written back as.
        {nestedMappings(511, "[1]"), true},
        {nestedMappings(512, "[1]"), false},
        {nestedMappings(512, "{}"), false},
    };
    for (const auto& c : cases) {
        // The trace is cut short because 513 levels of growing indentation come to more than
        // 130,000 characters.
        SCOPED_TRACE(c.text.substr(0, 40));
        if (c.reads) {
            EXPECT_NO_THROW(YAMLParse::mapping(c.text));
            continue;
        }
        try {
            YAMLParse::mapping(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const YAMLParseError& error) {
            // message() is the text without the "YAML line" prefix that description() has, so the
            // case need not say on which line the limit was met.
            EXPECT_EQ(error.message(), "nesting is deeper than 512 levels");
        }
    }
}

TEST(YAMLReader, ReadsBackWhatTheEmitterWrites) {
    // Texts, keys and layouts of every kind, including those the emitter writes only for
    // values kept as a person wrote them: keys like ?x and it's, lists inside lists.
    testing::YAMLSamples samples(19700101, {});
    for (int i = 0; i < 3000; ++i) {
        const std::vector<YAMLPair> document = samples.document();
        // The "{}" of an empty document is no block mapping; a note always has keys.
        if (document.empty()) continue;
        const std::string text = YAMLEmit::document(document);
        SCOPED_TRACE(text);
        // Catching the error here lets the loop go on, so one run reports each document that is
        // refused.
        try {
            // The value read is turned back into nodes, since the samples are nodes. sameNode
            // stands in for == because a sample may hold NaN. Plain numbers come back in decimal
            // form and timestamps in ISO form, so this holds just as long as the samples write
            // theirs in that same form.
            EXPECT_TRUE(testing::sameNode(YAMLParse::mapping(text).reemitNode(), YAMLNode::mapping(document)));
        } catch (const YAMLParseError& error) {
            ADD_FAILURE() << error.description();
        }
    }
}

TEST(YAMLReader, ReadsQuotedAndPlainScalarsAsPyYAMLDoes) {
    // Values of "k<n>: ", continued lines indented: quotes closed on their line or not, with
    // and without escapes, and plain texts that are or only look like numbers.
    const std::vector<std::string> values = {
        "'plain'", "'it''s'", "''", "'a # b'", "'x' # after", "'café ü'", "'two'''", "'first\n  second'", "'a''\n  b'",
        "\"tab\\there\"", "\"q \\\" q\"", "\"back\\\\slash\"", "\"é\"", "\"\"", "\"a\n  b\n\n  c\"", "\"joined \\\n  here\"",
        "2024-01-01-0000-weekly-sync-0", "notes/a/b.txt", "1800.5", "1800", "-x", "+1", "+.5", ".5", "0b", "1_000", "1:30",
        "1:30.5", "12:60", "190:20:30", "0777", "09", "0o17", "0x1F", "-0", "00", "+0.0", "1_0.5E+3", "1e5",
        "1.0e+5", "no", "On", "~", "null", "2024-01-05", "2024-01-05 10:30:00+02:00", "a plain text", "x:y", "9.",
    };
    std::string document;
    // Each value gets a key of its own, k0, k1 and so on: a Python dict would merge equal keys,
    // and the lines of the output could no longer be matched by position.
    for (std::size_t k = 0; k < values.size(); ++k) document += fmt::format("k{}: {}\n", k, values[k]);
    // Each value's type and its str(), hexadecimal: the types as the reader names its kinds.
    constexpr const char* oracle = R"(
import datetime, sys, yaml
kinds = {str: 'string', int: 'integer', float: 'floating', bool: 'boolean', type(None): 'null',
         datetime.date: 'timestamp', datetime.datetime: 'timestamp'}
for value in yaml.safe_load(sys.stdin.read()).values():
    print(kinds[type(value)], str(value).encode('utf-8').hex())
)";
    // The document goes to the standard input of the script. The answers come back as hex, so a
    // value with a line feed still takes one line.
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, document);
    ASSERT_EQ(result.status, 0) << result.error;
    const YAMLValue read = YAMLParse::mapping(document);
    // Indexed by the number of the kind, so the names must stand in the order of the enumerators
    // of YAMLValue::Kind and be spelled as in the script's kinds table.
    const char* kindNames[] = {"string", "integer", "floating", "boolean", "timestamp", "sequence", "mapping", "null"};
    std::istringstream lines(result.output);
    for (std::size_t k = 0; k < values.size(); ++k) {
        SCOPED_TRACE(values[k]);
        std::string line;
        // Stops at the first missing line, as nothing after it could be compared.
        ASSERT_TRUE(std::getline(lines, line));
        // For 1:30 the line is "integer 3930", which splits into the kind and the hex of "90". An
        // empty string leaves the blank at the end of the line, and hex is then empty.
        const std::string kind = line.substr(0, line.find(' ')), hex = line.substr(line.find(' ') + 1);
        const YAMLValue* value = read[fmt::format("k{}", k)];
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(kindNames[static_cast<int>(value->kind())], kind);
        // Compares with Python's str(), so the reader has to give True, None and 100000.0 for On,
        // ~ and 1.0e+5.
        EXPECT_EQ(value->pythonStr(), testing::unhex(hex));
    }
}

TEST(YAMLValue, GivesDisplayTextTruthAndTheNodeThatWritesItBack) {
    struct Case {
        V value;
        std::string pythonStr;
        bool truthy;
        YAMLNode node;
    };
    // Truth follows Python: zero, -0.0, empty text, empty collections, false and null are false,
    // but a list holding one null is true. Collections have no display text. Integers and
    // timestamps go back as plain nodes, because a string node would gain quotes and change its
    // type on the next read. Five microseconds are written with six digits, .000005.
    const Case cases[] = {
        {V::string("a"), "a", true, YAMLNode::string("a")},
        {V::string(""), "", false, YAMLNode::string("")},
        {V::integer("-12"), "-12", true, YAMLNode::plain("-12")},
        {V::integer("0"), "0", false, YAMLNode::plain("0")},
        {V::floating(61), "61.0", true, YAMLNode::floating(61)},
        {V::floating(-0.0), "-0.0", false, YAMLNode::floating(-0.0)},
        {V::boolean(true), "True", true, YAMLNode::boolean(true)},
        {V::boolean(false), "False", false, YAMLNode::boolean(false)},
        {timestamp(2024, 1, 5), "2024-01-05", true, YAMLNode::plain("2024-01-05")},
        {timestamp(2024, 1, 5, 9, 30, 0, 5, 0), "2024-01-05 09:30:00.000005+00:00", true,
         YAMLNode::plain("2024-01-05 09:30:00.000005+00:00")},
        {list({}), "", false, YAMLNode::sequence({})},
        {list({V::null()}), "", true, YAMLNode::sequence({YAMLNode::null()})},
        {map({}), "", false, YAMLNode::mapping({})},
        {map({{"k", V::integer("1")}}), "", true, YAMLNode::mapping({{"k", YAMLNode::plain("1")}})},
        {V::null(), "None", false, YAMLNode::null()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pythonStr);
        EXPECT_EQ(c.value.pythonStr(), c.pythonStr);
        EXPECT_EQ(c.value.isTruthy(), c.truthy);
        EXPECT_EQ(c.value.reemitNode(), c.node);
        // stringValue is empty for other kinds even where pythonStr has text, so a caller can tell
        // the string "1" from the integer 1.
        EXPECT_EQ(c.value.stringValue(), c.value.kind() == V::Kind::string ? std::optional(c.pythonStr) : std::nullopt);
    }

    // Both entries for k stay in the value, and lookup has to choose between them.
    const V document = YAMLParse::mapping("k: 1\nm: a\nk: 2");
    ASSERT_NE(document["k"], nullptr);
    EXPECT_EQ(*document["k"], V::integer("2"));  // the last duplicate wins
    EXPECT_EQ(document["m"]->stringValue(), "a");
    // A missing key gives a null pointer and no exception, so callers have to check before they
    // dereference.
    EXPECT_EQ(document["x"], nullptr);
    EXPECT_EQ((*document["m"])["m"], nullptr);  // not a mapping
}

}  // namespace
}  // namespace tarnwick
