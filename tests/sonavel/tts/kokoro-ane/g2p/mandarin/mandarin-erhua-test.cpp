/*
 * Checks the handling of 儿 when it colours the syllable before it instead of being one of its own.
 * isSuffix decides from the characters of a word, and of the text before it, whether its final 儿
 * is such a suffix. merge then works on syllables already marked that way: it sets the colour flag
 * on the syllable before and removes the marked one. A second form of merge keeps a parallel list
 * of word starts in step with the removal.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-erhua.hpp"

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (const auto c : platform::graphemeClusters(text)) out.emplace_back(c);
    return out;
}

TEST(MandarinErhua, DecidesSuffixesFromTheWordLists) {
    struct Case {
        const char* word;
        const char* preceding;
        bool suffix;
    };
    // A 儿 that stands alone is judged with the text before it: after 我玩 it is a suffix as in 玩儿,
    // after 大花 it is not, as in 花儿. With nothing before it there is nothing to colour. The
    // traditional 兒 is accepted too, as 小院 followed by 兒 shows.
    const Case cases[] = {
        {"花儿", "", false},     {"小院儿", "", true},    {"玩儿", "", true},      {"女兒", "", false},
        {"儿", "花", false},     {"儿", "", false},       {"儿", "我玩", true},    {"儿", "大花", false},
        {"婴幼儿", "", false},   {"幼儿", "", false},     {"大婴幼儿", "", false}, {"托幼儿", "", false},
        {"花", "", false},       {"", "花", false},       {"兒", "小院", true},    {"儿", "老汉", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.word << " after " << c.preceding);
        EXPECT_EQ(MandarinErhua::isSuffix(characters(c.word), characters(c.preceding)), c.suffix);
    }
}

// The third field, the colour flag, starts out false because merge is what sets it. The last
// argument marks a suffix.
Syllable syllable(const char* base, int tone, bool suffix = false) { return {base, tone, false, suffix}; }

TEST(MandarinErhua, MergesSuffixSyllablesIntoTheOnesTheyColour) {
    std::vector<Syllable> hua{syllable("hua", 1), syllable("er", 5, true)};
    MandarinErhua::merge(hua);
    EXPECT_EQ(hua, (std::vector<Syllable>{{"hua", 1, true, false}}));

    std::vector<Syllable> erEr{syllable("er", 2), syllable("er", 5, true)};
    // The base er cannot be coloured by another er, so the marked syllable stays.
    MandarinErhua::merge(erEr);
    EXPECT_EQ(erEr, (std::vector<Syllable>{syllable("er", 2), syllable("er", 5, true)}));

    // Scanning from the end, the syllable just coloured is stepped over.
    std::vector<Syllable> chain{syllable("wan", 2), syllable("er", 5, true), syllable("er", 5, true)};
    // The last er has an er before it and stays. The middle one merges into wan and is removed,
    // which moves the last er next to wan, yet it is not merged in turn.
    MandarinErhua::merge(chain);
    EXPECT_EQ(chain, (std::vector<Syllable>{{"wan", 2, true, false}, syllable("er", 5, true)}));

    // A not-a-suffix er and an empty base are left alone.
    std::vector<Syllable> plain{syllable("nv", 3), syllable("er", 2), syllable("", 1), syllable("er", 5, true)};
    // The first er is not marked as a suffix, and the marked one follows an empty base, so neither
    // goes.
    MandarinErhua::merge(plain);
    EXPECT_EQ(plain.size(), 4u);

    // A marked suffix with no syllable before it must stay, and the empty list must not be read.
    // The loop variable is a copy because merge changes its argument.
    for (std::vector<Syllable> small : {std::vector<Syllable>{}, std::vector<Syllable>{syllable("er", 5, true)}}) {
        const auto before = small;
        MandarinErhua::merge(small);
        EXPECT_EQ(small, before);
    }
}

TEST(MandarinErhua, MovesTheWordStartOfARemovedSuffix) {
    struct Case {
        std::vector<Syllable> syllables;
        std::vector<bool> flags;
        std::vector<bool> merged;
    };
    // One flag per syllable says whether a word starts there. In the first case er starts a word
    // and is removed, so its true passes to y. In the third case no syllable follows, and the flag
    // is dropped, not given back to x.
    const Case cases[] = {
        {{syllable("x", 1), syllable("er", 5, true), syllable("y", 1)}, {true, true, false}, {true, true}},
        {{syllable("x", 1), syllable("er", 5, true), syllable("y", 1)}, {true, false, false}, {true, false}},
        {{syllable("x", 1), syllable("er", 5, true)}, {false, true}, {false}},
        {{syllable("x", 1), syllable("y", 1)}, {true, false}, {true, false}},
    };
    for (auto c : cases) {
        MandarinErhua::merge(c.syllables, c.flags);
        EXPECT_EQ(c.flags, c.merged);
        EXPECT_EQ(c.flags.size(), c.syllables.size());
    }
}

}  // namespace
}  // namespace sonavel
