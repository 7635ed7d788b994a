/*
 * Pins down the French rules one at a time, from stress marks and word lookup through citation
 * forms, acronyms, tokens and liaison to spacing, and then checks their combined effect on whole
 * sentences. Most tests run a table of cases through one function. The lookup, word and sentence
 * tests share the small lexicon built below, and the word and sentence tests reach it through a
 * callback. Expected strings are compared exactly, so the place of a stress mark or a space
 * matters as much as the sounds.
 */
#include "sonavel/tts/kokoro-ane/g2p/french/french-phonology.hpp"

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

using namespace FrenchPhonology;
using Source = Pronunciation::Source;

// Some entries carry stress marks and others do not, because both kinds are treated differently
// later. "est" is stored as "ˈɛt" although an override answers it with "ɛ", so a result shows
// which source was used. "héros" and "hibou" are also listed as h aspiré words, which is what
// blocks liaison into them.
KokoroAneLexicon lexicon() {
    KokoroAneLexicon l;
    l.lower = {
        {"homme", "ɔm"},      {"à", "a"},          {"de", "də"},       {"maison", "mˌɛzˈɔ̃"}, {"donne", "dɔn"},
        {"moi", "mwa"},       {"a", "a"},          {"il", "il"},       {"les", "le"},         {"amis", "ami"},
        {"ami", "ami"},       {"neuf", "nœf"},     {"ans", "ɑ̃"},       {"trop", "tʁo"},       {"aimé", "eme"},
        {"grand", "ɡʁɑ̃"},     {"héros", "eʁo"},    {"bonjour", "bɔ̃ʒuʁ"}, {"aujourd'hui", "oʒuʁdɥi"},
        {"chat", "ʃa"},       {"qu'il", "kil"},    {"parle", "paʁl"},  {"avec", "avɛk"},      {"lui", "lɥˈi"},
        {"même", "mˈɛm"},     {"est", "ˈɛt"},      {"hibou", "ibu"},
    };
    l.caseSensitive = {{"Paris", "paʁˈi"}};
    l.hAspireWords = {"héros", "hibou"};
    return l;
}

// The returned function keeps a reference to the lexicon, not a copy, so the lexicon must outlive
// it. Callers therefore hold the lexicon in a local variable first; passing a temporary would
// leave the reference dangling.
Lookup lexiconLookup(const KokoroAneLexicon& l) {
    return [&l](const std::string& word) { return FrenchPhonology::lookup(word, l); };
}

// The mark goes directly before the vowel, not before its syllable: "ami" with secondary stress
// gives "amˌi". A schwa is passed over while a full vowel exists, so "aʁbʁə" is marked on the a.
// With schwas alone the first one is taken, as in "ʁˈəvə", and "pt" without a vowel stays
// unmarked. Marks already present are kept, so "ˈami" becomes "ˈamˌi".
TEST(FrenchPhonology, PlacesStressOnTheLastFullVowel) {
    struct Case {
        const char* phonemes;
        Stress stress;
        const char* stressed;
    };
    const Case cases[] = {
        {"ʁəvə", Stress::primary, "ʁˈəvə"}, {"bɔ̃", Stress::primary, "bˈɔ̃"},  {"pt", Stress::primary, "pt"},
        {"ami", Stress::secondary, "amˌi"}, {"ami", Stress::none, "ami"},     {"aʁbʁə", Stress::primary, "ˈaʁbʁə"},
        {"də", Stress::primary, "dˈə"},     {"ˈami", Stress::secondary, "ˈamˌi"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phonemes);
        EXPECT_EQ(addStress(c.phonemes, c.stress), c.stressed);
    }
    // -1 means that there is no vowel, so a caller must test for it before using the result as an
    // index. "əmə" gives 0, not 2, because among schwas alone the first one counts.
    EXPECT_EQ(lastVowelIndex(U""), -1);
    EXPECT_EQ(lastVowelIndex(U"ə"), 0);
    EXPECT_EQ(lastVowelIndex(U"əmə"), 0);
    EXPECT_EQ(stripStress("ˈaˌbˈ"), "ab");
}

// "Est" misses the override, which needs the exact spelling, and is then found in the lexicon
// under its lowercase form. Entries that are case-sensitive get no such help: "paris" does not
// find "Paris". "Hibou" shows that the h aspiré flag also survives the change of case.
TEST(FrenchPhonology, LooksWordsUpInOverridesThenLexicon) {
    const auto l = lexicon();
    struct Case {
        const char* word;
        std::optional<Pronunciation> found;
    };
    const Case cases[] = {
        {"est", Pronunciation{Source::citation, "ɛ", false}},
        {"Est", Pronunciation{Source::lexicon, "ˈɛt", false}},  // overrides match exactly
        {"Paris", Pronunciation{Source::lexicon, "paʁˈi", false}},
        {"paris", std::nullopt},
        {"Hibou", Pronunciation{Source::lexicon, "ibu", true}},
        {"zzz", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(lookup(c.word, l), c.found);
    }
}

TEST(FrenchPhonology, ReadsWordsFromTheirSources) {
    const auto l = lexicon();
    const auto lex = lexiconLookup(l);
    // A lexicon entry's own primary stress stands, secondary marks included; any other stress
    // replaces every mark.
    EXPECT_EQ(wordPhonemes("maison", Stress::primary, lex), (WordPhonemes{"mˌɛzˈɔ̃", false}));
    // Both marks of "mˌɛzˈɔ̃" go before the new one is set on the last vowel, which gives
    // "mɛzˌɔ̃". Keeping the old marks would leave two or more stresses in a word that should carry
    // one.
    EXPECT_EQ(wordPhonemes("maison", Stress::secondary, lex), (WordPhonemes{"mɛzˌɔ̃", false}));
    EXPECT_EQ(wordPhonemes("maison", Stress::none, lex), (WordPhonemes{"mɛzɔ̃", false}));
    EXPECT_EQ(wordPhonemes("hibou", Stress::primary, lex), (WordPhonemes{"ibˈu", true}));
    // Unknown compounds: the pieces unstressed, one mark on the whole.
    EXPECT_EQ(wordPhonemes("lui-même", Stress::primary, lex), (WordPhonemes{"lɥimˈɛm", false}));
    // A word that no source knows yields empty phonemes instead of an error, and the sentence test
    // relies on this to drop "zzz".
    EXPECT_EQ(wordPhonemes("zzz", Stress::primary, lex), (WordPhonemes{"", false}));
    // A citation goes through mapToEspeak; a leading "ʼ" is an aspirated h.
    const Lookup citation = [](const std::string& word) -> std::optional<Pronunciation> {
        // The flag is false here on purpose: the true in the expected result can then come only
        // from the leading "ʼ", which is also removed from the phonemes.
        if (word == "hard") return Pronunciation{Source::citation, "ʼaʁ", false};
        return std::nullopt;
    };
    EXPECT_EQ(wordPhonemes("hard", Stress::primary, citation), (WordPhonemes{"ˈaʁ", true}));
}

// The spelling is passed along with the phonemes because many rules depend on letters that the
// sounds do not show. "kot" becomes "koːt" because of the circumflex in "côte", and "bel" becomes
// "bɛl" because of the double l in "belle".
TEST(FrenchPhonology, RewritesCitationFormsIntoTheVoicesNotation) {
    struct Case {
        const char* phonemes;
        const char* word;
        const char* rewritten;
    };
    const Case cases[] = {
        {"ʼaʁ", "hard", "aʁ"},
        {"li‿gaʁ", "ligare", "liɡaʁ"},
        {"lɥi", "lui", "lyi"},
        {"apsɑ̃", "absent", "absɑ̃"},        // b before s spelled: the first p before t, s, k voiced
        {"pti", "petit", "pəti"},           // the dropped schwa restored
        {"ʁlve", "relever", "ʁlve"},        // not before a second onset consonant
        {"bel", "belle", "bɛl"},            // open e before a double consonant
        {"kot", "côte", "koːt"},            // a circumflex vowel lengthened
        {"ʁɔze", "rosée", "ʁoze"},          // an open o in an open syllable closes
        {"sɔmɛ", "sommet", "sɔmɛ"},         // unless a double consonant follows it in writing
        {"pɔʁte", "porter", "pɔʁte"},       // a closed syllable keeps it
        {"ʒœnɛs", "jeunesse", "ʒønɛs"},     // œ before the last vowel
        {"pœʁ", "peur", "pœʁ"},
        {"bœ̃", "", "bœ̃"},
        {"samədi", "samedi", "samdi"},      // a schwa between two syllables dropped
        {"aɲo", "agneau", "anjo"},
        {"mɔ̃taɲ", "montagne", "mɔ̃tanj"},
        {"kʁija", "criant", "kʁia"},
        {"g", "", "ɡ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(mapToEspeak(c.phonemes, c.word), c.rewritten);
    }
    // The text of the capture group is returned, not the whole match, so "belle terre" gives "ll"
    // and "rr" without the e.
    EXPECT_EQ(allMatches("belle terre", "e(ll|rr)"), (std::vector<std::string>{"ll", "rr"}));
    // A pattern that does not compile counts as having no matches and does not throw.
    EXPECT_TRUE(allMatches("x", "(unclosed").empty());
    // The pattern also matches "a", but its group takes no part in that match, so nothing is added
    // for it.
    EXPECT_EQ(allMatches("ab", "a|(b)"), std::vector<std::string>{"b"});
}

// A token is spelled out when it has one to five capital consonants. "BCDFG" is just short enough
// and "BCDFGH" is one letter too long. Y and accented capitals such as É count as vowels here, and
// one lowercase letter is enough to refuse "Sncf".
TEST(FrenchPhonology, SpellsShortCapitalWordsWithoutVowels) {
    struct Case {
        const char* token;
        bool spelled;
    };
    const Case cases[] = {
        {"SNCF", true}, {"B", true}, {"TGV", true}, {"BCDFG", true}, {"ONU", false}, {"PSÉ", false},
        {"A", false},   {"Y", false}, {"BCDFGH", false}, {"Sncf", false}, {"123", false}, {"É", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(isSpelledAcronym(c.token), c.spelled);
    }
    // Each letter name before the last takes secondary stress and the last takes primary: ˌɛs,
    // ˌɛn, sˌe, ˈɛf. Characters without a letter name add nothing, so "1-" gives an empty string.
    EXPECT_EQ(spell("sncf"), "ˌɛsˌɛnsˌeˈɛf");
    EXPECT_EQ(spell("b"), "bˈe");
    EXPECT_EQ(spell("1-"), "");
}

// The two flags of a token say whether it is a word and whether white space came before it. Single
// hyphens and apostrophes stay inside a word, while each hyphen of "--" becomes a mark of its own.
// Digits and the underscore leave no token, yet the space before "chat" in " 42 chat_" is still
// recorded.
TEST(FrenchPhonology, CutsTextIntoWordsAndMarks) {
    struct Case {
        const char* text;
        std::vector<Token> tokens;
    };
    const Case cases[] = {
        {"l'homme", {{"l'homme", true, false}}},
        {"jusqu' à", {{"jusqu'", true, false}, {"à", true, true}}},
        {"a-t-il ?", {{"a-t-il", true, false}, {"?", false, true}}},
        {"x--y", {{"x", true, false}, {"-", false, false}, {"-", false, false}, {"y", true, false}}},
        {" 42 chat_", {{"chat", true, true}}},
        {"ab' ½", {{"ab'", true, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenize(c.text), c.tokens);
    }
    const auto parce = tokenize("Parce Que");
    // The number is how many tokens the phrase uses up, 2 for "Parce Que", so that a caller can
    // step past them. Case is ignored, but a mark between the words prevents the match.
    EXPECT_EQ(matchPhrase(parce, 0), (PhraseMatch{2, "paʁskˌə"}));
    EXPECT_EQ(matchPhrase(parce, 1), std::nullopt);
    EXPECT_EQ(matchPhrase(tokenize("parce , que"), 0), std::nullopt);
    EXPECT_EQ(matchPhrase(tokenize("etc."), 0), (PhraseMatch{1, "ɛtseteʁˈa"}));
}

// The written word decides the linking sound; whether the next word allows a link is for the
// caller to settle. "les" gains a z, while "six" and "neuf" change their last consonant instead,
// from s to z and from f to v. A written final consonant alone is not enough, so "chat" and "amis"
// stay as they are.
TEST(FrenchPhonology, LinksWordsByLiaison) {
    struct Case {
        const char* word;
        const char* phonemes;
        const char* linked;
    };
    const Case cases[] = {
        {"six", "sˈis", "sˈiz"},   {"les", "le", "lez"},     {"amis", "amˈi", "amˈi"},  {"gros", "ɡʁo", "ɡʁoz"},
        {"vous", "vu", "vuz"},     {"pas", "pa", "paz"},     {"dessus", "dəsy", "dəsy"}, {"un", "œ̃", "œ̃n"},
        {"bien", "bjɛ̃", "bjɛ̃n"},   {"maison", "mɛzɔ̃", "mɛzɔ̃"}, {"grand", "ɡʁɑ̃", "ɡʁɑ̃t"}, {"disent", "diz", "dizt"},
        {"petit", "pəti", "pətit"}, {"chat", "ʃa", "ʃa"},    {"avait", "avɛ", "avɛt"},  {"sept", "sɛt", "sɛt"},
        {"neuf", "nˈœf", "nˈœv"},  {"trop", "tʁo", "tʁop"},  {"beaucoup", "boku", "bokup"}, {"coup", "ku", "ku"},
        {"l'", "l", "l"},          {"", "ʒysk", "ʒysk"},     {"six", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(applyLiaison(c.word, c.phonemes), c.linked);
    }
    // Leading stress marks are skipped, and the glides j and w count as vowels. A string holding
    // only marks has no sound to link to and gives false.
    EXPECT_TRUE(startsWithVowel("ˈami"));
    EXPECT_TRUE(startsWithVowel("jø"));
    EXPECT_TRUE(startsWithVowel("wa"));
    EXPECT_FALSE(startsWithVowel("ˈˌ"));
    EXPECT_FALSE(startsWithVowel(""));
    EXPECT_FALSE(startsWithVowel("ba"));
}

// Two neighbouring words are always separated, even without the space flag, whereas a mark takes a
// space only where the text had one. In the fourth case the empty word vanishes but its space
// passes to the "!", giving "a !". The result never starts with a space, as the "(" case shows.
TEST(FrenchPhonology, JoinsWordsAndMarksBySpacing) {
    struct Case {
        std::vector<JoinEntry> entries;
        const char* joined;
    };
    const Case cases[] = {
        {{{true, "a", false}, {false, ",", false}, {true, "b", true}}, "a, b"},
        {{{true, "a", false}, {true, "b", false}}, "a b"},
        {{{false, "(", true}, {true, "a", false}}, "(a"},
        {{{true, "a", false}, {true, "", true}, {false, "!", false}}, "a !"},
        {{{true, "", false}, {true, "", false}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.joined);
        EXPECT_EQ(join(c.entries), c.joined);
    }
}

TEST(FrenchPhonology, PhonemizesSentences) {
    const auto l = lexicon();
    const auto lex = lexiconLookup(l);
    std::vector<std::string> membershipAsked;
    // Each question is recorded in a list shared by all rows of the table, so the check after the
    // loop covers every sentence at once.
    const LexiconMembership isEntry = [&](const std::string& word) {
        membershipAsked.push_back(word);
        return l.caseSensitive.contains(word) || l.lower.contains(platform::lowercased(word));
    };
    struct Case {
        const char* text;
        const char* phonemes;
    };
    // In "les amis aimé", "les" gains z before a vowel, but "amis" gains nothing because liaison
    // does not apply to it. "avec" shows stress by position: secondary before another word,
    // primary at the end of the sentence.
    const Case cases[] = {
        {"", ""},
        {"12 34", ""},
        {"les l'homme", "le lˈɔm"},                          // elided prefix, no liaison into a consonant
        {"jusqu' à", "ʒysk ˈa"},                            // the elided word carries no liaison
        {"aujourd'hui", "oʒuʁdɥˈi"},                        // known whole
        {"qu'il parle", "kil pˈaʁl"},                       // known whole, stressed as "il"
        {"maison de", "mˌɛzˈɔ̃ dˈə"},                        // a function word before the end is stressed
        {"maison de, maison", "mˌɛzˈɔ̃ dˈə, mˌɛzˈɔ̃"},
        {"de maison", "də mˌɛzˈɔ̃"},
        {"maison est-ce que maison", "mˌɛzˈɔ̃ ɛs kə mˌɛzˈɔ̃"},  // the phrase before the override of "est"
        {"Tout le monde", "tulmˈɔ̃d"},
        {"donne-moi", "dˈɔnmwˌa"},
        {"a-t-il", "atil"},
        {"les amis", "lez amˈi"},
        {"les amis aimé", "lez amˈi emˈe"},
        {"un ami", "œ̃n amˈi"},
        {"neuf ans", "nˈœv ˈɑ̃"},
        {"trop aimé", "tʁˈop emˈe"},
        {"grand homme", "ɡʁˈɑ̃t ˈɔm"},
        {"grand héros", "ɡʁˈɑ̃ eʁˈo"},                       // an aspirated h blocks liaison
        {"Bonjour !", "bɔ̃ʒˈuʁ !"},
        {"Bonjour!", "bɔ̃ʒˈuʁ!"},
        {"chat zzz, chat", "ʃˈa , ʃˈa"},                    // a dropped word passes its space on
        {"de SNCF", "də ˌɛsˌɛnsˌeˈɛf"},
        {"avec maison", "avˌɛk mˌɛzˈɔ̃"},
        {"maison avec", "mˌɛzˈɔ̃ avˈɛk"},
        {"« chat »", "“ ʃˈa ”"},
        {"l’homme", "lˈɔm"},
        {"chat 42 chat", "ʃˈa ʃˈa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(phonemize(c.text, isEntry, lex), c.phonemes);
    }
    // Membership is asked only of words with an inner apostrophe.
    for (const auto& word : membershipAsked) EXPECT_NE(word.find('\''), std::string::npos) << word;
}

}  // namespace
}  // namespace sonavel
