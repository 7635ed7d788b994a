/*
 * Tests the process-wide list of replacement rules through add_rule, parse, remove_rule,
 * rule_count and clear_rules. Keys are compared in lower case, but only the text given to parse is
 * trimmed, not the key. The last test reads one fixed rule on four threads while the main thread
 * adds and removes others.
 */
#include "textnorm/custom-rules/custom-rules.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace textnorm::custom_rules {
namespace {

// The list is process-wide: each test starts from and leaves an empty one.
class CustomRules : public ::testing::Test {
protected:
    void SetUp() override { clear_rules(); }
    void TearDown() override { clear_rules(); }
};

TEST_F(CustomRules, MatchesWholeTextsAcrossCaseAndSurroundingSpace) {
    add_rule("Zeta Core", "ZetaCore");
    EXPECT_EQ(parse("zeta core"), "ZetaCore");
    EXPECT_EQ(parse("  ZETA CORE  "), "ZetaCore");
    EXPECT_EQ(parse("zeta core two"), std::nullopt);
    // Only the ends of the text are trimmed; two spaces inside it do not equal the key's one.
    EXPECT_EQ(parse("zeta  core"), std::nullopt);
    // Full Unicode lower case on both sides.
    add_rule("ÉCOLE", "École");
    EXPECT_EQ(parse("école"), "École");
}

TEST_F(CustomRules, OneEntryPerLowerCasedKey) {
    add_rule("Foo", "x");
    add_rule("FOO", "y");
    EXPECT_EQ(rule_count(), 1u);
    EXPECT_EQ(parse("foo"), "y");
    add_rule("bar", "b");
    add_rule("foo", "z");
    EXPECT_EQ(rule_count(), 2u);
    EXPECT_EQ(parse("FOO"), "z");

    EXPECT_FALSE(remove_rule("never added"));
    EXPECT_EQ(rule_count(), 2u);
    EXPECT_TRUE(remove_rule("FOO"));
    EXPECT_EQ(rule_count(), 1u);
    EXPECT_EQ(parse("foo"), std::nullopt);
    EXPECT_EQ(parse("bar"), "b");

    clear_rules();
    clear_rules();
    EXPECT_EQ(rule_count(), 0u);
}

TEST_F(CustomRules, KeysKeepTheirSurroundingSpace) {
    add_rule(" foo ", "x");
    EXPECT_EQ(parse("foo"), std::nullopt);
    EXPECT_FALSE(remove_rule("foo"));
    EXPECT_TRUE(remove_rule(" FOO "));
    // The empty key matches only a text that trims to nothing.
    add_rule("", "empty");
    EXPECT_EQ(parse("   "), "empty");
}

TEST_F(CustomRules, ReadersAndWritersOnManyThreads) {
    add_rule("stable", "kept");
    std::atomic<bool> stop = false;
    std::atomic<int> wrongReads = 0;
    std::vector<std::jthread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop)
                if (parse("Stable") != "kept") ++wrongReads;
        });
    for (int round = 0; round < 2000; ++round) {
        std::string key = "key " + std::to_string(round % 50);
        add_rule(key, "v");
        if (round % 3 == 0) remove_rule(key);
    }
    stop = true;
    // Destroying a jthread joins it, so stop must be set first or the loops would never end. After
    // this no reader can raise wrongReads.
    readers.clear();
    EXPECT_EQ(wrongReads, 0);
    EXPECT_EQ(parse("stable"), "kept");
    // Keys "key 0" to "key 49" and "stable" make 51 at most; removals leave fewer.
    EXPECT_LE(rule_count(), 51u);
}

}  // namespace
}  // namespace textnorm::custom_rules
