#include "textnorm/fst/driver.hpp"

#include "fst-fixtures.hpp"

#include <gtest/gtest.h>

namespace textnorm::fst::driver {
namespace {

Field text(std::string name, std::string value) { return Field{std::move(name), Val{std::move(value)}}; }
Field nested(std::string name, FieldList fields) { return Field{std::move(name), Val{std::move(fields)}}; }
Field ordered() { return Field{"preserve_order", Val{PreserveOrder{}}}; }

TEST(TagParser, Syntax) {
    struct Case {
        const char* tagged;
        FieldList expected;
    };
    const Case cases[] = {
        {"tokens { name: \"hello\" }", {nested("tokens", {text("name", "hello")})}},
        {"tokens { cardinal { integer: \"12\" } } tokens { name: \"x\" }",
         {nested("tokens", {nested("cardinal", {text("integer", "12")})}), nested("tokens", {text("name", "x")})}},
        // A quote not followed by a space stays in the value; without a closing quote the
        // value runs to the end.
        {"a: \"say \"hi\"x\" b: \"2\"", {text("a", "say \"hi\"x"), text("b", "2")}},
        {"a: \"open to the end", {text("a", "open to the end")}},
        {"a: bare\" ", {text("a", "bare")}},
        {"x { preserve_order: false y: \"1\" }", {nested("x", {ordered(), text("y", "1")})}},
        // The letters after the marker are its value, whatever they are: "y" here.
        {"x { preserve_order y: \"1\" }", {nested("x", {ordered()})}},
        {"empty", {nested("empty", {})}},
        {"a { b: \"1\"", {nested("a", {text("b", "1")})}},
        {"a: \"1\" } b: \"2\"", {text("a", "1")}},
        {"a: \"1\" @ b: \"2\"", {text("a", "1")}},
        {"\u3000a:\u00A0\"1\"", {text("a", "1")}},
    };
    for (const Case& c : cases) {
        TagParser parser(c.tagged);
        EXPECT_EQ(parser.fields(), c.expected) << c.tagged;
    }
}

TEST(TaggedDriver, SerialisationsInEveryOrder) {
    FieldList block = {nested("tokens", {text("name", "hello")})};
    EXPECT_EQ(permute(block), std::vector<std::string>{" tokens { name: \"hello\"  } "});

    FieldList three = {text("a", "1"), text("b", "2"), text("c", "3")};
    EXPECT_EQ(permute(three), (std::vector<std::string>{
                                  "a: \"1\" b: \"2\" c: \"3\" ", "a: \"1\" c: \"3\" b: \"2\" ", "b: \"2\" a: \"1\" c: \"3\" ",
                                  "b: \"2\" c: \"3\" a: \"1\" ", "c: \"3\" a: \"1\" b: \"2\" ", "c: \"3\" b: \"2\" a: \"1\" "}));
    EXPECT_EQ(perms(three).size(), 6u);
    // Marked as ordered: one order, and the marker written as true.
    FieldList kept = {text("b", "2"), ordered(), text("a", "1")};
    EXPECT_EQ(permute(kept), std::vector<std::string>{"b: \"2\" preserve_order: true a: \"1\" "});
    // Nested lists multiply: outer partials outside, nested serialisations inside.
    FieldList outer = {nested("m", {text("x", "1"), text("y", "2")})};
    EXPECT_EQ(permute(outer), (std::vector<std::string>{" m { x: \"1\" y: \"2\"  } ", " m { y: \"2\" x: \"1\"  } "}));
}

TEST(TaggedDriver, PunctuationSpacingFollowsTheInput) {
    struct Case {
        const char* input;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"a,b", "a , b", "a,b"},
        {"a, b", "a,b", "a, b"},
        {"a.b", "a. b", "a.b"},
        {"(x)", "( x )", "(x)"},
        {"x", "y  z", "y z"},
        // Counts differ: only occurrences with a matching neighbour are adjusted.
        {"1,2", "one , two , three", "one , two , three"},
        {"x, y", "x , y , z", "x, y , z"},
        // A mark read away ("$5") is not taken for one passed on as written ("5$5").
        {"$5 5$5", "five dollars 5$5", "five dollars 5$5"},
        {"-5 and --5", "minus five and --5", "minus five and --5"},
        // Two grave accents in the input stand for the double quote of the output.
        {"say ``hi''", "say \" hi ''", "say \"hi''"},
    };
    for (const Case& c : cases) EXPECT_EQ(post_process_punct(c.input, c.text), c.expected) << c.input << " | " << c.text;
}

// Fixture grammars: a classifier that tags "a" and "b" as names (and rejects other text), a
// verbaliser that reads the serialisation of a block and a post-processing grammar.
TEST(TaggedDriver, NormalisesThroughTheThreeGrammars) {
    testsupport::TemporaryFolder folder;
    int next = 100;
    std::string classify = textnorm::testing::pathText(next, 0, 1, "a", "tokens { name: \"A\" } ", 0) +
                           textnorm::testing::pathText(next, 0, 1, "b", "tokens { x: \"1\" y: \"2\" } ", 0) +
                           textnorm::testing::pathText(next, 1, 0, " ", "", 0) + textnorm::testing::pathText(next, 1, 0, ",", "", 0) +
                           "1\n";
    next = 100;
    // Only the order y, x of the two-field block is accepted.
    std::string verbalize = textnorm::testing::pathText(next, 0, 1, " tokens { name: \"A\"  } ", "alpha", 0) +
                            textnorm::testing::pathText(next, 0, 1, " tokens { y: \"2\" x: \"1\"  } ", "beta", 0) + "1\n";
    next = 100;
    std::string post = textnorm::testing::pathText(next, 0, 0, "a", "A", 0) + "0 0 108 108\n0 0 112 112\n0 0 104 104\n"
                       "0 0 32 32\n0 0 98 98\n0 0 101 101\n0 0 116 116\n0\n";
    Grammar c = textnorm::testing::grammarFromText(folder, classify);
    Grammar v = textnorm::testing::grammarFromText(folder, verbalize);
    Grammar p = textnorm::testing::grammarFromText(folder, post);
    EXPECT_EQ(normalize(*c, *v, nullptr, "a b", " "), "alpha beta");
    EXPECT_EQ(normalize(*c, *v, nullptr, "a b", ""), "alphabeta");
    // The post-processing fixture writes every "a" in capitals.
    EXPECT_EQ(normalize(*c, *v, p.get(), "a b", " "), "AlphA betA");
    // Rejected by the classifier: back byte for byte.
    EXPECT_EQ(normalize(*c, *v, p.get(), "  zzz ", " "), "  zzz ");
}

}  // namespace
}  // namespace textnorm::fst::driver
