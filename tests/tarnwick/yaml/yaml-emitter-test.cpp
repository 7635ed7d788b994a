/*
 * Checks the YAML text written for note data and the text given to floating-point numbers. Fixed
 * tables pin down the style of scalars and keys, the layout of nested collections and the number
 * format. The last test draws random documents, has encode flatten each into one line of tokens,
 * lets a Python script dump them with PyYAML and compares the two texts document by document.
 * encode and that script share the token format, so a change to one needs the same change in the
 * other.
 */
#include "tarnwick/yaml/yaml-emitter.hpp"

#include <bit>
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/store/note-timestamp.hpp"
#include "tarnwick/yaml/python-float-repr.hpp"
#include "tarnwick/yaml/yaml-resolver.hpp"
#include "yaml-samples.hpp"

namespace tarnwick {
namespace {

TEST(YAMLEmitter, WritesEachScalarInTheSimplestStyleThatReadsBack) {
    struct Case {
        YAMLNode value;
        std::string line;  // the document "k: ..." without its line feed
    };
    // A string node must read back as a string, so string("12") gets quotes, while plain text is
    // written as it stands. Inside single quotes one line break folds to a space, so the line feed
    // of "a\nb" needs a blank line, and the rest is indented by two. A tab forces double quotes,
    // and there the emoji, raw elsewhere, becomes \U0001F600. The text starting with \0 is given
    // its length of 10 bytes, since a C string would end at once. Literals such as "\x85" "b" are
    // split because b would count as another hex digit.
    const Case cases[] = {
        {YAMLNode::string(""), "k: ''"},
        {YAMLNode::plain(""), "k:"},
        {YAMLNode::null(), "k: null"},
        {YAMLNode::boolean(false), "k: false"},
        {YAMLNode::floating(61), "k: 61.0"},
        {YAMLNode::plain("2024-01-05 10:30:00+02:00"), "k: 2024-01-05 10:30:00+02:00"},
        // Texts that would read as something else.
        {YAMLNode::string("yes"), "k: 'yes'"},
        {YAMLNode::string("Off"), "k: 'Off'"},
        {YAMLNode::string("~"), "k: '~'"},
        {YAMLNode::string("null"), "k: 'null'"},
        {YAMLNode::string("12"), "k: '12'"},
        {YAMLNode::string("0x1F"), "k: '0x1F'"},
        {YAMLNode::string("1_000"), "k: '1_000'"},
        {YAMLNode::string("1:30"), "k: '1:30'"},
        {YAMLNode::string("1.5"), "k: '1.5'"},
        {YAMLNode::string(".5"), "k: '.5'"},
        {YAMLNode::string("1.0e+5"), "k: '1.0e+5'"},
        {YAMLNode::string(".inf"), "k: '.inf'"},
        {YAMLNode::string("2024-01-05"), "k: '2024-01-05'"},
        {YAMLNode::string("2024-01-05 10:30:00+02:00"), "k: '2024-01-05 10:30:00+02:00'"},
        {YAMLNode::string("="), "k: '='"},
        {YAMLNode::string("<<"), "k: '<<'"},
        // Texts that read as themselves.
        {YAMLNode::string("0o17"), "k: 0o17"},
        {YAMLNode::string("1e5"), "k: 1e5"},
        {YAMLNode::string("+.5"), "k: +.5"},
        {YAMLNode::string("2024-1-5"), "k: 2024-1-5"},
        {YAMLNode::string("a#b"), "k: a#b"},
        {YAMLNode::string("it's"), "k: it's"},
        {YAMLNode::string("caf\xC3\xA9"), "k: caf\xC3\xA9"},
        {YAMLNode::string("\xF0\x9F\x98\x80"), "k: \xF0\x9F\x98\x80"},
        // Indicators.
        {YAMLNode::string("- a"), "k: '- a'"},
        {YAMLNode::string("-"), "k: '-'"},
        {YAMLNode::string("a: b"), "k: 'a: b'"},
        {YAMLNode::string("a:"), "k: 'a:'"},
        {YAMLNode::string("a #b"), "k: 'a #b'"},
        {YAMLNode::string("'quoted"), "k: '''quoted'"},
        {YAMLNode::string("---x"), "k: '---x'"},
        // White space, breaks and special characters.
        {YAMLNode::string(" a"), "k: ' a'"},
        {YAMLNode::string("a "), "k: 'a '"},
        {YAMLNode::string("a\tb"), "k: \"a\\tb\""},
        {YAMLNode::string("a\nb"), "k: 'a\n\n  b'"},
        {YAMLNode::string("\xF0\x9F\x98\x80 "), "k: '\xF0\x9F\x98\x80 '"},
        {YAMLNode::string("\t\xF0\x9F\x98\x80"), "k: \"\\t\\U0001F600\""},
        {YAMLNode::string(std::string("\0\x07\x7F\xC2\x80\xEF\xBB\xBF\\\"", 10)), "k: \"\\0\\a\\x7F\\x80\\uFEFF\\\\\\\"\""},
        // U+0085 is written as an escape: raw in single quotes it would read back as a space.
        {YAMLNode::string("a\xC2\x85" "b"), "k: \"a\\Nb\""},
        {YAMLNode::string("\ta\xE2\x80\xA8" "b\xE2\x80\xA9"), "k: \"\\ta\\Lb\\P\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The emitter ends a document with a line feed, which the table leaves out.
        EXPECT_EQ(YAMLEmit::document({{"k", c.value}}), c.line + "\n");
    }
}

TEST(YAMLEmitter, QuotesKeysByTheSameRulesAndKeepsThemOnOneLine) {
    EXPECT_EQ(YAMLEmit::document({}), "{}\n");
    // A key with a line feed is double-quoted and escaped, whereas the same text as a value is
    // folded over several lines. Key 1 is quoted because a key is text, but the plain value 1
    // under 'on' stays bare.
    EXPECT_EQ(YAMLEmit::document({{"on", YAMLNode::plain("1")}, {"a\nb", YAMLNode::null()}, {"", YAMLNode::null()},
                                  {"it's", YAMLNode::null()}, {"1", YAMLNode::string("Ann")}}),
              "'on': 1\n\"a\\nb\": null\n'': null\nit's: null\n'1': Ann\n");
}

TEST(YAMLEmitter, LaysOutBlockCollections) {
    const std::vector<YAMLPair> pairs = {
        {"channels", YAMLNode::sequence({YAMLNode::string("mic"), YAMLNode::string("system")})},
        {"speakers", YAMLNode::mapping({{"1", YAMLNode::string("Ann")},
                                        {"nested", YAMLNode::mapping({{"deeper", YAMLNode::string("a\nb")}})}})},
        {"action_items", YAMLNode::sequence({YAMLNode::mapping({{"task", YAMLNode::string("Send notes")},
                                                                {"due", YAMLNode::null()},
                                                                {"status", YAMLNode::string("open")}}),
                                             YAMLNode::sequence({YAMLNode::string("a"), YAMLNode::string("b")})})},
        {"empty", YAMLNode::mapping({})},
        {"none", YAMLNode::sequence({})},
    };
    // A sequence under a key keeps its dashes in the key's own column, while a nested mapping
    // moves in by two. The first entry of a collection inside a sequence shares the line of the
    // dash, and later entries line up with it. A folded scalar continues two columns past its key:
    // deeper stands at column 4, so b' stands at 6. Empty collections have no block form and
    // appear as {} and [].
    EXPECT_EQ(YAMLEmit::document(pairs),
              "channels:\n"
              "- mic\n"
              "- system\n"
              "speakers:\n"
              "  '1': Ann\n"
              "  nested:\n"
              "    deeper: 'a\n"
              "\n"
              "      b'\n"
              "action_items:\n"
              "- task: Send notes\n"
              "  due: null\n"
              "  status: open\n"
              "- - a\n"
              "  - b\n"
              "empty: {}\n"
              "none: []\n");
}

TEST(PythonFloatRepr, WritesTheShortestDigitsInPythonsLayout) {
    struct Case {
        double value;
        std::string text;
    };
    // The values sit on both sides of the switch to an exponent: 0.0001 is written out but 0.00001
    // is not, and 9999999999999998.0 is written out but 1e16 is not. The mantissa keeps its ".0"
    // where Python's repr gives 1e+16, because YAML 1.1 as PyYAML resolves it takes a number
    // without a point, such as 1e5, for a string.
    const Case cases[] = {
        {1, "1.0"}, {100, "100.0"}, {0.5, "0.5"}, {0.0001, "0.0001"}, {0.00001, "1.0e-05"},
        {9999999999999998.0, "9999999999999998.0"}, {1e16, "1.0e+16"}, {1.5e300, "1.5e+300"}, {-2.5, "-2.5"},
        {5e-324, "5.0e-324"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"},
        {123456.789, "123456.789"}, {INFINITY, ".inf"}, {-INFINITY, "-.inf"}, {NAN, ".nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pythonFloatRepr(c.value), c.text);
        if (std::isfinite(c.value)) {
            // A finite number whose text missed the float pattern would read back as a string.
            EXPECT_TRUE(Resolver::matchesFloat(c.text));
        }
    }
}

// The prefix tokens of pyyaml-dump.py.
void encode(const YAMLNode& node, std::string& out) {
    // Hex keeps spaces and line feeds of a text out of the token line. The bytes are taken as
    // unsigned, so "é" gives c3a9 and not negative numbers.
    auto hex = [](std::string_view bytes) {
        std::string h;
        for (unsigned char b : bytes) h += fmt::format("{:02x}", b);
        return h;
    };
    switch (node.kind()) {
        case YAMLNode::Kind::string: out += " S:" + hex(node.text()); break;
        case YAMLNode::Kind::boolean: out += node.boolean() ? " B 1" : " B 0"; break;
        // The bit pattern carries the number exactly, with the sign of zero and NaN included: 61.0
        // becomes F 404e800000000000.
        case YAMLNode::Kind::floating: out += fmt::format(" F {:016x}", std::bit_cast<std::uint64_t>(node.floating())); break;
        case YAMLNode::Kind::null: out += " N"; break;
        case YAMLNode::Kind::plain:
            // Plain texts of the samples are decimal integers or timestamps.
            if (auto parts = Resolver::timestampParts(node.text())) {
                NoteTimestamp t = NoteTimestamp::fromParts(*parts);
                if (!t.hasTime) {
                    out += fmt::format(" D {} {} {}", t.year, t.month, t.day);
                } else {
                    // N stands for a missing offset and so stays distinct from an offset of 0.
                    // 2024-01-05 10:30:00+02:00 becomes T 2024 1 5 10 30 0 0 7200.
                    out += fmt::format(" T {} {} {} {} {} {} {} {}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                                       t.microsecond, t.utcOffsetSeconds ? std::to_string(*t.utcOffsetSeconds) : "N");
                }
            } else {
                // The digits pass through as text, so integers beyond 64 bits survive.
                out += " I " + node.text();
            }
            break;
        case YAMLNode::Kind::sequence:
            // The count comes first, so no closing token is needed: the list of "a" and null
            // becomes L 2 S:61 N.
            out += fmt::format(" L {}", node.items().size());
            for (const auto& item : node.items()) encode(item, out);
            break;
        case YAMLNode::Kind::mapping:
            out += fmt::format(" M {}", node.pairs().size());
            for (const auto& pair : node.pairs()) {
                out += " K:" + hex(pair.key);
                encode(pair.value, out);
            }
            break;
    }
}

// PyYAML's safe_dump is the oracle over the value space PyYAML shares with the emitter.
// Left out, because the emitter deliberately differs there:
// - keys that are empty, hold a line break or have 128 scalars or more: PyYAML writes them
//   as complex keys ("? key"), the emitter always as simple keys on one line;
// - texts holding U+0085: PyYAML single-quotes them raw, which reads back as a space, the
//   emitter double-quotes them with the \N escape;
// - duplicate keys, which a Python dict cannot hold.
TEST(YAMLEmitter, MatchesPyYAMLSafeDump) {
    testing::YAMLSamples samples(20240305, {.pyyamlComparable = true});
    std::vector<std::vector<YAMLPair>> documents;
    for (int i = 0; i < 400; ++i) documents.push_back(samples.document());
    std::string input;
    for (const auto& document : documents) {
        std::string line;
        // The pairs are wrapped in one mapping node, so each line starts with M and the number of
        // top-level keys.
        encode(YAMLNode::mapping(document), line);
        input += line + "\n";
    }

    // Through a file: the output is read only once the input is all written.
    testsupport::TemporaryFolder folder;
    testsupport::writeFile(folder / "documents.txt", input);
    auto script = testsupport::sourceDirectory() / "tests/tarnwick/yaml/pyyaml-dump.py";
    auto result = testsupport::runCommand({testsupport::systemPython(), script.string(), (folder / "documents.txt").string()});
    // Without a successful run there is no output to compare, so the test stops here and shows the
    // script's error.
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream lines(result.output);
    std::string line;
    std::size_t index = 0;
    for (; std::getline(lines, line) && index < documents.size(); ++index) {
        // The script answers with one hex line per document, because the YAML text itself spans
        // several lines.
        const std::string expected = testing::unhex(line);
        const std::string emitted = YAMLEmit::document(documents[index]);
        EXPECT_EQ(emitted, expected) << "document " << index;
    }
    // Catches a script that returned fewer lines than documents, which the loop alone would let
    // pass.
    EXPECT_EQ(index, documents.size());
}

}  // namespace
}  // namespace tarnwick
