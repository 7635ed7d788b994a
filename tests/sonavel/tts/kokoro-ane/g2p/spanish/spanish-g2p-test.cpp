/*
 * Checks Spanish from spelling to phonemes. A word is read by rule, taken from the lexicon or
 * spelled letter by letter, and phonemize then adjusts the sounds to their neighbours across word
 * borders. Single words therefore show plain b, d and ɡ here, while phrases show the softened β, ð
 * and ɣ.
 */
#include "sonavel/tts/kokoro-ane/g2p/spanish/spanish-g2p.hpp"

#include <gtest/gtest.h>

#include "sonavel/tts/kokoro-ane/kokoro-ane-lexicon.hpp"

namespace sonavel {
namespace {

using SpanishG2P::Stress;

TEST(SpanishWordPhonology, ReadsWordsBySpellingRules) {
    struct Case {
        const char* word;
        Stress stress;
        const char* phonemes;
    };
    // The stress mark stands directly before the vowel, not before the syllable. A written accent
    // decides its place and keeps the vowel from gliding, as in "días". Secondary stress falls on
    // every second syllable back from the main one, as in "comunicación". A -mente adverb carries
    // two main stresses, but "mente" alone has one. A word without a vowel gets no mark even when
    // stress is asked for.
    const Case cases[] = {
        {"hola", Stress::primary, "ˈola"},
        {"días", Stress::primary, "dˈias"},
        {"papel", Stress::primary, "papˈel"},
        {"ciudad", Stress::primary, "θjudˈad"},
        {"comunicación", Stress::primary, "kˌomunˌikaθjˈon"},
        {"rápidamente", Stress::primary, "rˈapidamˈente"},
        {"mente", Stress::primary, "mˈɛnte"},
        {"muy", Stress::primary, "mˈuj"},
        {"hoy", Stress::primary, "ˈoɪ"},
        {"rey", Stress::primary, "rˈA"},
        {"aire", Stress::primary, "ˈIɾe"},
        {"buey", Stress::primary, "bwˈA"},
        {"tengo", Stress::primary, "tˈɛnɡo"},
        {"bien", Stress::primary, "bjˈen"},
        {"guerra", Stress::primary, "ɡˈera"},
        {"pingüino", Stress::primary, "pinɡwˈino"},
        {"búho", Stress::primary, "bˈuo"},
        {"cliente", Stress::primary, "kliˈɛnte"},
        {"perro", Stress::primary, "pˈero"},
        {"pero", Stress::primary, "pˈeɾo"},
        {"honra", Stress::primary, "ˈonra"},
        {"psst", Stress::primary, "psst"},
        {"", Stress::primary, ""},
        {"de", Stress::none, "de"},
        {"para", Stress::secondary, "pˌaɾa"},
        {"Chico", Stress::primary, "ʧˈiko"},
        {"queso", Stress::primary, "kˈeso"},
        {"taxi", Stress::primary, "tˈaksi"},
        {"niño", Stress::primary, "nˈiɲo"},
        {"calle", Stress::primary, "kˈaʎe"},
        {"garçon", Stress::primary, "ɡˈaɾkon"},  // ç folds to c
        {"straße", Stress::primary, "stɾˈae"},  // ß has no Spanish letter in it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(SpanishG2P::phonemizeWord(c.word, c.stress), c.phonemes);
    }
    // Accented foreign vowels lose their accent, ñ is kept as a letter of its own, and ß, ø and æ
    // are dropped.
    EXPECT_EQ(SpanishG2P::foldForeign("àçßøæñ"), "acñ");
}

TEST(SpanishG2P, ReadsPhrasesWithAllophonesAcrossWords) {
    // A nasal takes the place of the next consonant and keeps it hard: "un vaso" has m and then b.
    // Elsewhere b, d and ɡ soften even over a hyphen, as in "la casa-grande". "de" is unstressed
    // before another word but takes the stress at the end of a phrase. Digits are dropped, so text
    // made of digits alone gives an empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"Buenos días", "bwˈenos ðˈias"},
        {"Hola, ¿qué tal?", "ˈola, ¿kˈe tˈal?"},
        {"un gato", "ˈuŋ ɡˈato"},
        {"un vaso", "ˈum bˈaso"},
        {"con Pedro", "kom pˈeðɾo"},
        {"la ciudad es grande", "la θjuðˈað ˈes ɣɾˈande"},
        {"Voy a la TV", "bˈoɪ a la tˌeˈuβe"},
        {"El PSOE y la ONU", "el psˈoe i la ˈonu"},
        {"de", "dˈe"},
        {"Es de", "ˈes ðˈe"},
        {"de nada", "de nˈaða"},
        {"«Hola»", "“ˈola”"},
        {"obtener", "ˌobtenˈeɾ"},
        {"concepto", "konθˈepːto"},
        {"la casa-grande", "la kˈasa - ɣɾˈande"},
        {"123 456", ""},
        {"", ""},
        {"l'agua", "l ˈaɣwa"},
    };
    for (const auto& [text, phonemes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(SpanishG2P::phonemize(text, KokoroAneLexicon::empty()), phonemes);
    }
}

TEST(SpanishG2P, TakesLexiconEntriesWhoseFirstPhoneAloneMayChange) {
    KokoroAneLexicon lexicon;
    lexicon.lower = {{"boda", "bˈoda"}, {"nada", "nˈada"}};
    lexicon.caseSensitive = {{"día", "dˈia"}};
    // After a vowel the entry's first b becomes β; its inner d stays as the entry has it.
    EXPECT_EQ(SpanishG2P::phonemize("la boda", lexicon), "la βˈoda");
    EXPECT_EQ(SpanishG2P::phonemize("boda", lexicon), "bˈoda");
    EXPECT_EQ(SpanishG2P::phonemize("un día", lexicon), "ˈun dˈia");  // after a nasal d stays a stop
    EXPECT_EQ(SpanishG2P::phonemize("es día", lexicon), "ˈes ðˈia");
    // Unstressed words never come from the lexicon.
    lexicon.lower.emplace("de", "XX");
    // "XX" would show in the result if the entry were used. The hard d in "nˈada" shows that the
    // second word did come from the lexicon, since the rules alone give ð.
    EXPECT_EQ(SpanishG2P::phonemize("de nada", lexicon), "de nˈada");
}

TEST(SpanishG2P, SpellsShortCapitalWords) {
    // One to five plain capitals without a vowel count, and Y is treated as a vowel. "ONU" and
    // "BBVA" are therefore read as words, and six letters are too many.
    const std::pair<const char*, bool> cases[] = {
        {"TV", true},   {"PP", true},    {"DNI", false}, {"ONU", false}, {"A", false},   {"Y", false},
        {"B", true},    {"BBVA", false}, {"tv", false},  {"Tv", false},  {"ÁB", false},  {"BCDFGH", false},
        {"BCDFG", true}, {"", false},
    };
    for (const auto& [word, acronym] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(SpanishG2P::isAcronym(word), acronym);
    }
    // The last letter name takes the main stress and the earlier one a secondary stress. The b is
    // still hard here; phonemize softens it to β in a phrase.
    EXPECT_EQ(SpanishG2P::spell("TV"), "tˌeˈube");
    EXPECT_EQ(SpanishG2P::spell("1"), "");
    // The flag tells words from marks. Spaces, digits and the underscore separate words but leave
    // no token behind.
    EXPECT_EQ(SpanishG2P::tokenize("a-b_c 1 ’x"),
              (std::vector<SpanishG2P::Token>{{"a", true}, {"-", false}, {"b", true}, {"c", true}, {"’", false}, {"x", true}}));
}

}  // namespace
}  // namespace sonavel
