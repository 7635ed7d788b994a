/*
 * Checks where spoken Mandarin words are joined into one unit. The answer holds one flag per word,
 * true when a separator goes in front of it, so the first flag is false and an empty input gives
 * an empty list.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-word-boundaries.hpp"

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

using Word = MandarinWordBoundaries::Word;

Word word(std::string_view text, std::vector<int> tones) {
    Word w;
    // The text is stored one character per entry so that it lines up with the tones, and a case
    // must give as many tones as characters.
    for (auto character : platform::graphemeClusters(text)) w.text.emplace_back(character);
    w.tones = std::move(tones);
    return w;
}

TEST(MandarinWordBoundaries, JoinsProsodicUnits) {
    struct Case {
        const char* name;
        std::vector<Word> words;
        std::vector<bool> separators;
    };
    // Joining depends on order: 不 and 一 lean on the word after them, 儿 on the one before. Of three
    // equal words only the first two join. Two third-tone words of two syllables each stay apart.
    const Case cases[] = {
        {"none", {}, {}},
        {"one", {word("好", {3})}, {false}},
        {"不|好", {word("不", {4}), word("好", {3})}, {false, false}},
        {"好|不", {word("好", {3}), word("不", {4})}, {false, true}},
        {"不|不|好", {word("不", {4}), word("不", {4}), word("好", {3})}, {false, true, false}},
        {"看|一|看", {word("看", {4}), word("一", {1}), word("看", {4})}, {false, false, false}},
        {"一|个", {word("一", {1}), word("个", {4})}, {false, false}},
        {"个|一", {word("个", {4}), word("一", {1})}, {false, true}},
        {"谢|谢|谢", {word("谢", {4}), word("谢", {4}), word("谢", {4})}, {false, false, true}},
        {"[3]|[3]", {word("你", {3}), word("好", {3})}, {false, false}},
        {"[3,3]|[3,3]", {word("洗脸", {3, 3}), word("水桶", {3, 3})}, {false, true}},
        {"好好|[3]", {word("好好", {3, 3}), word("想", {3})}, {false, true}},
        {"[4,3]|[3]", {word("去把", {4, 3}), word("手", {3})}, {false, false}},  // the last-first pass
        {"女|儿", {word("女", {3}), word("儿", {2})}, {false, false}},
        {"儿|子", {word("儿", {2}), word("子", {5})}, {false, true}},
        // The all-third pass joins two words; the last-first pass then joins the third to them.
        {"[3]|[3]|[3]", {word("我", {3}), word("也", {3}), word("有", {3})}, {false, false, false}},
        {"[3]|[3]|[3]|[3]", {word("我", {3}), word("也", {3}), word("有", {3}), word("好", {3})}, {false, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MandarinWordBoundaries::separators(c.words), c.separators);
    }
}

}  // namespace
}  // namespace sonavel
