/*
 * Checks the tone changes of 不, 一 and third tones in two forms: one that looks at the syllables
 * alone, and one that also takes word ranges and part-of-speech tags. Both edit the syllable list
 * in place, so each case parses a string to a list, applies the change and writes the list back
 * for comparison.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-tone-sandhi.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using Syllable = MandarinPinyinNormalizer::Syllable;

// "bu4 shi4" and back: each syllable is its base followed by its tone digit.
std::vector<Syllable> syllables(const std::string& text) {
    std::vector<Syllable> out;
    std::istringstream words(text);
    // The last byte of a word is taken as its tone, so a test string needs exactly one digit at
    // the end of each syllable. Empty text gives an empty list.
    for (std::string word; words >> word;) out.push_back({word.substr(0, word.size() - 1), word.back() - '0'});
    return out;
}

std::string written(const std::vector<Syllable>& syllables) {
    std::string out;
    for (const auto& syllable : syllables) out += (out.empty() ? "" : " ") + syllable.base + std::to_string(syllable.tone);
    return out;
}

TEST(MandarinToneSandhi, RewritesBuYiAndThirdTones) {
    // bu turns to tone 2 only before a tone 4. yi turns to 2 before a 4 and to 4 before a 1 or 3,
    // but stays before a neutral tone. In a run of third tones all but the last become 2, and a
    // neutral syllable between them breaks the run.
    const std::pair<const char*, const char*> cases[] = {
        {"bu4 shi4", "bu2 shi4"},   {"bu4 hao3", "bu4 hao3"},
        {"bu4", "bu4"},             {"yi1 ge4", "yi2 ge4"},
        {"yi1 tian1", "yi4 tian1"}, {"yi1 qi3", "yi4 qi3"},
        {"yi1 de5", "yi1 de5"},     {"ni3 hao3", "ni2 hao3"},
        {"zhan3 lan3 guan3", "zhan2 lan2 guan3"},
        {"hao3 ma5 hao3", "hao3 ma5 hao3"},
        {"yi1 yi1 yi1", "yi4 yi4 yi1"},  // each yi looks at the next one's tone as it stands
        {"", ""},
    };
    for (const auto& [input, output] : cases) {
        SCOPED_TRACE(input);
        auto list = syllables(input);
        MandarinToneSandhi::apply(list);
        EXPECT_EQ(written(list), output);
    }
    // Only tones change.
    std::vector<Syllable> marked = {{"bu", 4, true, false}, {"shi", 4, false, true}};
    MandarinToneSandhi::apply(marked);
    EXPECT_EQ(marked, (std::vector<Syllable>{{"bu", 2, true, false}, {"shi", 4, false, true}}));
}

TEST(MandarinToneSandhiPOS, RefinesTheRulesWithWordsAndTags) {
    using Range = MandarinToneSandhiPOS::WordRange;
    struct Case {
        const char* input;
        std::vector<Range> words;
        std::vector<std::string> tags;
        const char* output;
    };
    // A range is half open and counts syllables, and the tags run parallel to the ranges: {1, 3}
    // covers the second and third syllable. In "xiao3 lao3 hu3" the word lao-hu changes first, so
    // xiao then stands before a tone 2 and keeps its 3.
    const Case cases[] = {
        {"shi4 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, "shi4 bu4 shi4"},  // A bu A
        {"dui4 bu4 qi3", {{0, 1}, {1, 3}}, {"v", "l"}, "dui4 bu4 qi3"},
        {"hao3 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"a", "d", "v"}, "hao3 bu2 shi4"},
        {"yi1 ge4", {{0, 1}, {1, 2}}, {"m", "q"}, "yi1 ge4"},  // the numeral one
        {"yi1 ge4", {{0, 1}, {1, 2}}, {"d", "q"}, "yi2 ge4"},
        {"yi1 ge4", {{0, 2}}, {"m"}, "yi2 ge4"},  // a longer numeral word changes
        {"xiao3 lao3 hu3", {{0, 1}, {1, 3}}, {"a", "n"}, "xiao3 lao2 hu3"},
        {"lao3 hu3", {{0, 1}, {1, 2}}, {"a", "n"}, "lao2 hu3"},
        {"ni3 hao3", {}, {}, "ni3 hao3"},  // no words: no third-tone change
        {"hao3", {{0, 1}}, {"a"}, "hao3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto list = syllables(c.input);
        MandarinToneSandhiPOS::apply(list, c.words, c.tags);
        EXPECT_EQ(written(list), c.output);
    }
    auto list = syllables("ni3 hao3");
    // The first call has one range and no tag, and the second has a range ending at 3 in a list of
    // two. The list must come out of both unchanged.
    EXPECT_THROW(MandarinToneSandhiPOS::apply(list, {{0, 1}}, {}), std::invalid_argument);
    EXPECT_THROW(MandarinToneSandhiPOS::apply(list, {{1, 3}}, {"x"}), std::invalid_argument);
    EXPECT_EQ(written(list), "ni3 hao3");
}

}  // namespace
}  // namespace sonavel
