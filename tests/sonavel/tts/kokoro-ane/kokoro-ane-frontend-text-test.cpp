/*
 * Checks the text helpers around synthesis: phonemes are cut into chunks of at most 510 scalars, a
 * phoneme string without a letter is refused, and input for the Japanese voice that is already
 * phonemic is recognised.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-frontend-text.hpp"

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {
namespace {

namespace text = KokoroAneFrontendText;

TEST(KokoroAneFrontendText, CutsPhonemesIntoChunksWithRebasedSources) {
    EXPECT_TRUE(text::chunks("", std::nullopt).empty());
    EXPECT_EQ(text::chunks("həlˈO wˈɜɹld", std::nullopt), (std::vector<text::Chunk>{{"həlˈO wˈɜɹld", std::nullopt}}));

    // 1,000 scalars without a place to cut: ranges 0 to 510 and 510 to 1,000.
    const std::string run(1000, 'a');
    // Sources are keyed by scalar position in the whole string, and each chunk gets its own
    // counted from its start: 600 lies in the second chunk and becomes 600 - 510 = 90.
    const auto cut = text::chunks(run, KokoroAnePauses::Sources{{5, "，"}, {600, "。"}});
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0], (text::Chunk{std::string(510, 'a'), KokoroAnePauses::Sources{{5, "，"}}}));
    EXPECT_EQ(cut[1], (text::Chunk{std::string(490, 'a'), KokoroAnePauses::Sources{{90, "。"}}}));
    const auto none = text::chunks(run, KokoroAnePauses::Sources{{5, "，"}});
    // A chunk without marks gets an empty map, not an absent one; absent means that the caller
    // gave no sources.
    EXPECT_EQ(none[1].sources, KokoroAnePauses::Sources{});
    // Scalars, not characters: a mark of its own is a position of its own.
    const auto marks = text::chunks("e\u0301 x", KokoroAnePauses::Sources{{3, "，"}});
    EXPECT_EQ(marks, (std::vector<text::Chunk>{{"e\u0301 x", KokoroAnePauses::Sources{{3, "，"}}}}));
}

TEST(KokoroAneFrontendText, RefusesPhonemesWithoutALetter) {
    EXPECT_EQ(text::nonEmpty("ˈola", "hola"), "ˈola");
    EXPECT_EQ(text::nonEmpty("ʃ", "x"), "ʃ");
    try {
        // The error repeats the second argument, the text as the user wrote it, not the phonemes.
        text::nonEmpty(". . .", "...");
        ADD_FAILURE() << "accepted";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.description(), "KokoroAne input processing failed: G2P produced no phonemes for '...'.");
    }
    EXPECT_THROW(text::nonEmpty("", "x"), KokoroAneError);
}

TEST(KokoroAneFrontendText, RecognisesJapaneseInputThatIsAlreadyPhonemes) {
    struct Case {
        const char* input;
        bool phonemes;
    };
    // One character outside the accepted set rejects the whole input: a digit, kana, a line break
    // or a tab. Empty input has none, so it passes.
    const Case cases[] = {
        {"konnichiwa sekai", true}, {"ɐɑɒ ˈʃ ɯ", true},  {"«a» — b…", true}, {"ŋʲ ɸ", true},
        {"konnichiwa 2", false},    {"こんにちは", false}, {"漢字", false},     {"a\nb", false},
        {"a\tb", false},            {"¿a", false},         {"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(text::looksLikePrecomputedJapaneseIPA(c.input), c.phonemes);
    }
}

}  // namespace
}  // namespace sonavel
