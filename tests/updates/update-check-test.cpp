/*
 * Tests version parsing and ordering, the decoding of a feed item, and the decision whether to
 * offer an update. Ordering is checked on random pairs against a short Python script that compares
 * padded integer lists, so the expected answers do not come from the code under test. Fixed tables
 * then cover the edges: refused version texts, missing or mistyped feed keys, and the conditions
 * that must hold before decide returns an available update.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "platform/json/json-value.hpp"
#include "support/support.hpp"
#include "updates/update-check.hpp"

namespace updates {
namespace {

using Version = UpdateCheck::Version;
using Feed = UpdateCheck::Feed;
using Decision = UpdateCheck::Decision;

// A dotted version of 1 to 5 pieces: small values (so that ties and trailing zeros come up),
// leading zeros and values up to the top of the signed 64-bit range.
std::string randomVersionText(std::mt19937_64& random) {
    // One draw of shape picks the form of a piece: 0 to 5 a small value, 6 and 7 leading zeros, 8
    // and 9 a large value.
    std::uniform_int_distribution<int> pieces(1, 5), shape(0, 9);
    std::string text;
    const int count = pieces(random);
    for (int i = 0; i < count; ++i) {
        if (i > 0) text += '.';
        const int kind = shape(random);
        if (kind < 6) {
            text += std::to_string(random() % 4);
        } else if (kind < 8) {
            text += std::string(1 + random() % 3, '0') + std::to_string(random() % 20);
        } else {
            // The remainder lies between 0 and 9223372036854775806. Adding 1 for kind 9 lets the
            // very top of the signed range come up without ever passing it, which parse would
            // refuse.
            text += std::to_string(random() % 9223372036854775807ULL + (kind == 9 ? 1 : 0));
        }
    }
    return text;
}

TEST(UpdateCheckVersion, OrdersLikeZeroPaddedIntegerTuples) {
    // The fixed seed makes a failing pair come up again when the same build is rerun.
    std::mt19937_64 random(20240305);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < 2000; ++i) {
        std::string a = randomVersionText(random);
        // Every fifth pair differs only by a trailing ".0", which guarantees 400 pairs that must
        // compare equal; random texts alone would seldom give long equal ones.
        std::string b = i % 5 == 0 ? a + ".0" : randomVersionText(random);
        pairs.emplace_back(a, b);
    }
    std::string input;
    for (const auto& [a, b] : pairs) input += a + " " + b + "\n";
    // Pads the shorter list with zeros and prints -1, 0 or 1 for each input line. For "1.2 1.2.0"
    // both sides become [1, 2, 0] and it prints 0. Python integers do not overflow, so large
    // pieces compare exactly.
    const char* oracle =
        "import sys\n"
        "for line in sys.stdin:\n"
        "    a, b = ([int(p) for p in side.split('.')] for side in line.split())\n"
        "    n = max(len(a), len(b))\n"
        "    a, b = a + [0] * (n - len(a)), b + [0] * (n - len(b))\n"
        "    print((a > b) - (a < b))\n";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input);
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream expected(result.output);
    // The answers come back in the order the pairs were written, so this loop must walk the same
    // vector in the same order.
    for (const auto& [a, b] : pairs) {
        SCOPED_TRACE(a + " vs " + b);
        int order = 2;
        ASSERT_TRUE(expected >> order);
        const auto left = Version::parse(a), right = Version::parse(b);
        // Both must have parsed before the comparisons below dereference them.
        ASSERT_TRUE(left && right);
        EXPECT_EQ(*left < *right, order < 0);
        EXPECT_EQ(*left == *right, order == 0);
        EXPECT_EQ(*left > *right, order > 0);
        EXPECT_EQ(*left <= *right, order <= 0);
        EXPECT_EQ(*left >= *right, order >= 0);
    }
}

TEST(UpdateCheckVersion, ReadsPiecesAsIntegersAndRefusesEverythingElse) {
    EXPECT_EQ(Version::parse("01.02")->components, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(Version::parse("9223372036854775807")->components, (std::vector<std::int64_t>{9223372036854775807}));
    // Equality ignores trailing zeros, although the component lists have different lengths.
    EXPECT_EQ(*Version::parse("1.2"), *Version::parse("1.2.0.0"));
    // Pieces compare as numbers: 10 is above 9, while as text "1.10" would sort before "1.9".
    EXPECT_LT(*Version::parse("1.9"), *Version::parse("1.10"));
    EXPECT_LT(*Version::parse("1.99.99"), *Version::parse("2"));
    EXPECT_LT(*Version::parse("1.2"), *Version::parse("1.2.1"));

    // A piece must be ASCII digits from end to end. Signs and surrounding blanks, which common
    // integer readers accept, are refused, and so is an empty piece at either end or in the
    // middle.
    const std::vector<std::string> refused = {
        "", "1..2", ".5", "5.", "1.2b", "b1.2", "-1", "+1", "1.2 ", " 1.2", "1.2-beta",
        "1.12345678901234567890",  // twenty digits
        "9223372036854775808",     // one past the signed 64-bit range
        "\u0661.\u0662",           // Arabic-Indic digits
        "\uff11",                  // a fullwidth digit
        "\u00bd",                  // a vulgar fraction
    };
    for (const auto& text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Version::parse(text).has_value());
    }
}

TEST(UpdateCheckFeed, DecodesItsKeysAndNamesAMissingRequiredOne) {
    // A null optional key reads as absent, and an unknown key such as "extra" is ignored.
    const auto feed = Feed::decode(platform::JsonValue::parse(
        R"({"version": "2.1", "url": "https://example.com/q.tar.gz", "notes": "Faster.", "minimumSystemVersion": null, "extra": 1})"));
    EXPECT_EQ(feed, (Feed{"2.1", std::nullopt, "https://example.com/q.tar.gz", "Faster.", std::nullopt}));

    struct Case {
        std::string json, message;
    };
    // A required key that is missing and a key of the wrong type give different messages, and an
    // optional key of the wrong type is refused too. parseUpdateFeed's tests expect the same
    // wording after their item prefix.
    const std::vector<Case> cases = {
        {R"({"url": "https://example.com/a"})", "The update feed item has no \"version\"."},
        {R"({"version": "2.1"})", "The update feed item has no \"url\"."},
        {R"({"version": 2, "url": "https://example.com/a"})", "The update feed item's \"version\" is not text."},
        {R"({"version": "2", "url": "https://example.com/a", "buildDate": 20250101})",
         "The update feed item's \"buildDate\" is not text."},
        {R"(["2.1"])", "The update feed item is not an object."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            Feed::decode(platform::JsonValue::parse(c.json));
            ADD_FAILURE() << "decoded";
        } catch (const platform::JsonError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

TEST(UpdateCheckDecide, AnswersUpToDateForEveryFailingStepAndKeepsThePublishedText) {
    const std::string good = "https://updates.example.com/quillbay-2.0.tar.gz";
    const std::vector<std::int64_t> os = {26, 1, 0};
    struct Case {
        std::string name;
        Feed feed;
        std::string current;
        std::vector<std::int64_t> os;
        Decision expected;
    };
    // An empty url stands for the good one, so a row spells out only what it varies.
    const auto feed = [&](std::string version, std::string url = "", std::optional<std::string> minimum = std::nullopt) {
        return Feed{std::move(version), std::move(minimum), url.empty() ? good : url, std::nullopt, std::nullopt};
    };
    // An update needs a readable offer and running version, an https URL with a host, an offer
    // strictly newer than the running version, and a minimum that is absent or met. A minimum of
    // 26.1 refuses system 26.0.5, because 0 is below 1 in the second piece, while 26 accepts
    // 26.0.0 as equal. An empty system version fails a stated minimum but does no harm without
    // one.
    const std::vector<Case> cases = {
        {"newer", feed("2.0"), "1.9", os, Decision::updateAvailable("2.0", good)},
        {"published text kept", feed("2.0"), "1.9.9", os, Decision::updateAvailable("2.0", good)},
        {"running 0", feed("0.0.1"), "0", os, Decision::updateAvailable("0.0.1", good)},
        {"capital scheme", feed("2.0", "HTTPS://updates.example.com/a"), "1.0", os,
         Decision::updateAvailable("2.0", "HTTPS://updates.example.com/a")},
        {"unparsable offer", feed("2.0b"), "1.0", os, Decision::upToDate()},
        {"unparsable running", feed("2.0"), "1.0 ", os, Decision::upToDate()},
        {"empty running", feed("2.0"), "", os, Decision::upToDate()},
        {"http", feed("2.0", "http://updates.example.com/a"), "1.0", os, Decision::upToDate()},
        {"file", feed("2.0", "file:///tmp/a.tar.gz"), "1.0", os, Decision::upToDate()},
        {"no host", feed("2.0", "https:///a.tar.gz"), "1.0", os, Decision::upToDate()},
        {"not a URL", feed("2.0", "not a url"), "1.0", os, Decision::upToDate()},
        {"equal", feed("2.0"), "2.0", os, Decision::upToDate()},
        {"older", feed("1.9"), "2.0", os, Decision::upToDate()},
        {"trailing zeros offered", feed("1.2.0"), "1.2", os, Decision::upToDate()},
        {"trailing zeros running", feed("1.2"), "1.2.0", os, Decision::upToDate()},
        {"minimum met", feed("2.0", "", "26.1"), "1.0", {26, 1, 0}, Decision::updateAvailable("2.0", good)},
        {"minimum exceeded", feed("2.0", "", "26.1"), "1.0", {27, 0, 0}, Decision::updateAvailable("2.0", good)},
        {"minimum equal shorter", feed("2.0", "", "26"), "1.0", {26, 0, 0}, Decision::updateAvailable("2.0", good)},
        {"minimum not met", feed("2.0", "", "26.1"), "1.0", {26, 0, 5}, Decision::upToDate()},
        {"unparsable minimum", feed("2.0", "", "26.x"), "1.0", os, Decision::upToDate()},
        {"empty system with minimum", feed("2.0", "", "26"), "1.0", {}, Decision::upToDate()},
        {"empty system without minimum", feed("2.0"), "1.0", {}, Decision::updateAvailable("2.0", good)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UpdateCheck::decide(c.feed, c.current, c.os), c.expected);
        // Notes and build date never change the decision.
        Feed withExtras = c.feed;
        withExtras.notes = "Notes.";
        withExtras.buildDate = "2025-01-31";
        EXPECT_EQ(UpdateCheck::decide(withExtras, c.current, c.os), c.expected);
    }
}

}  // namespace
}  // namespace updates
