/*
 * Runs the G2P engine from its files up to whole clauses, using the small fixture dictionary. The
 * first tests cover loading, refusals and the search for the bundle; the next ones ask for single
 * words in a given context, then for words the dictionary lacks; the last sends text through
 * phonemize, where tokens, phrases, homographs, pauses and word forms act together. Most tests
 * share one loaded engine and just read from it. Those about broken files write their own copies.
 */
#include "sonavel/tts/luxtts/g2p/luxtts-g2p.hpp"

#include <gtest/gtest.h>

#include "../shared/synthesis-test-support.hpp"
#include "luxtts-g2p-fixture.hpp"
#include "platform/files/files.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using Context = LuxTtsG2p::WordContext;

// The fixture loaded once for the whole suite.
const LuxTtsG2p& fixtureG2p() {
    // Declared before g2p so that it is destroyed after it, since statics go in reverse order.
    static const testsupport::TemporaryFolder folder;
    static const LuxTtsG2p g2p = [] {
        const auto files = testing::writeLuxTtsG2pFixture(folder.path());
        return LuxTtsG2p(files.lexicon, files.aux);
    }();
    return g2p;
}

TEST(LuxTtsG2pResourcesTest, RowsAndAuxTablesAreReadAsWritten) {
    const auto& g2p = fixtureG2p();
    // The file's first row is an ordinary entry, not a skipped heading. Its forms are the letters
    // of their columns, so later tests can tell from a result which column was chosen.
    const auto* form = g2p.lookup("form");
    ASSERT_NE(form, nullptr);
    EXPECT_EQ(form->mid, "M");
    EXPECT_EQ(form->rvar, "R");
    const auto& plain = g2p.entries().at("plain");
    EXPECT_EQ(plain.mid, "plˈeɪn");
    // Columns the row does not reach are absent, which differs from holding an empty form.
    EXPECT_FALSE(plain.final || plain.unstr || plain.vowel || plain.pause || plain.start || plain.rvar);
    // An empty field is absent too, yet keeps its place: "u" still lands in unstr.
    const auto& only = g2p.entries().at("only");
    EXPECT_FALSE(only.final);
    EXPECT_EQ(only.unstr, "u");
    EXPECT_EQ(g2p.entries().at("nine").rvar, "r");  // the ninth field ignored
    // A tab with nothing after it gives an entry with an empty mid form, while a headword without
    // a tab gives no entry.
    EXPECT_EQ(g2p.entries().at("empty").mid, "");
    EXPECT_FALSE(g2p.entries().contains("lonely"));
    // The later of two rows for a headword wins. Headwords that differ in case stay separate.
    EXPECT_EQ(g2p.entries().at("dup").mid, "second");
    EXPECT_EQ(g2p.entries().at("Us").mid, "ˈʌs");
    EXPECT_EQ(g2p.entries().at("us").mid, "ʌs");

    // "as well as" is the longest phrase, with three words.
    EXPECT_EQ(g2p.maxPhraseLength(), 3);
    EXPECT_EQ(g2p.phrases().at("as well as").flagWords, (std::vector<std::string>{"as", "well", "as"}));
    EXPECT_TRUE(g2p.phrases().at("so long").atEndOnly);
    EXPECT_FALSE(g2p.phrases().at("odd one").mid);  // a number is no form
    EXPECT_FALSE(g2p.phrases().at("odd one").atEndOnly);  // flags that are no array
    EXPECT_EQ(g2p.homographs().at("record").at("past"), "ɹɪkˈɔːɹdɪd");
    // The union of the "pause" and "brk" sets.
    EXPECT_EQ(g2p.pauseWords(), (std::unordered_set<std::string>{"and", "but"}));
    // "usa" is missing because it is also listed under "abbrev", which takes it out.
    EXPECT_EQ(g2p.allcapsWords(), (std::unordered_set<std::string>{"nasa"}));
    EXPECT_EQ(g2p.letters().at("u"), "jˈuː");
}

TEST(LuxTtsG2pResourcesTest, BrokenFilesAreRefusedWithTheirReason) {
    testsupport::TemporaryFolder folder;
    const auto good = testing::writeLuxTtsG2pFixture(folder.path());
    const fs::path lexicon = folder / "broken.zz", aux = folder / "broken.json";
    // Loads both paths anew at each call, so the steps below rewrite one file and ask again. The
    // text is "succeeded" when nothing is thrown.
    const auto failure = [&] { return testing::failureText([&] { LuxTtsG2p(lexicon, aux); }); };

    // The zlib wrapper is refused because the lexicon must be raw DEFLATE.
    testing::writeDeflated(lexicon, "a\tb\n", true);
    fs::copy_file(good.aux, aux);
    EXPECT_TRUE(failure().starts_with("LuxTTS tokenizer failure: cannot decompress lexicon: ")) << failure();
    testsupport::writeFile(lexicon, "plain text");
    EXPECT_TRUE(failure().starts_with("LuxTTS tokenizer failure: cannot decompress lexicon: ")) << failure();
    // A stream cut before its last block.
    testing::writeDeflated(lexicon, std::string(5000, 'x') + "\tks\n");
    const std::string whole = testsupport::readFile(lexicon);
    // Half a stream must fail as a whole and not load the rows decoded so far.
    testsupport::writeFile(lexicon, whole.substr(0, whole.size() / 2));
    EXPECT_TRUE(failure().starts_with("LuxTTS tokenizer failure: cannot decompress lexicon: ")) << failure();
    // The compression is valid here, so the refusal comes from the later UTF-8 check: the bytes ff
    // and fe never occur in UTF-8.
    testing::writeDeflated(lexicon, "word\t\xff\xfe\n");
    EXPECT_EQ(failure(), "LuxTTS tokenizer failure: lexicon is not UTF-8");
    // A missing file keeps the platform's own error type and is not turned into a tokenizer
    // failure.
    EXPECT_THROW(LuxTtsG2p(folder / "missing.zz", good.aux), platform::FileReadError);

    // With a good lexicon back in place, the failures below can come from the aux file alone.
    fs::copy_file(good.lexicon, lexicon, fs::copy_options::overwrite_existing);
    // Three of the four required members. The first case adds "letters" and loads; the second
    // leaves it out and is refused.
    const std::string members = R"("phrases": {}, "homographs": {}, "flag_sets": {})";
    struct AuxCase {
        std::string json;
        bool malformed;
    };
    // The other cases each put one wrong type in an otherwise complete object. The type check
    // covers flag sets with unknown names too, and a phrase must be an object, although a wrong
    // type inside that object is tolerated, as "odd one" shows.
    const std::vector<AuxCase> cases = {
        {"{" + members + R"(, "letters": {"a": "ˈeɪ"}})", false},
        {"{" + members + "}", true},  // no "letters"
        {"[1, 2]", true},
        {R"({"phrases": {}, "homographs": {}, "flag_sets": {"verbf": ["to", 3]}, "letters": {}})", true},
        {R"({"phrases": {}, "homographs": {}, "flag_sets": {"unknown": "x"}, "letters": {}})", true},
        {R"({"phrases": {}, "homographs": {"read": "x"}, "flag_sets": {}, "letters": {}})", true},
        {R"({"phrases": {}, "homographs": {"read": {"verb": 1}}, "flag_sets": {}, "letters": {}})", true},
        {R"({"phrases": {"a b": "x"}, "homographs": {}, "flag_sets": {}, "letters": {}})", true},
        {R"({"phrases": [], "homographs": {}, "flag_sets": {}, "letters": {}})", true},
        {R"({"phrases": {}, "homographs": {}, "flag_sets": {}, "letters": {"a": 1}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        testsupport::writeFile(aux, c.json);
        EXPECT_EQ(failure(), c.malformed ? "LuxTTS tokenizer failure: malformed G2P aux JSON" : "succeeded");
    }
    // "and" is in both sets and appears once in the union. Empty or absent tables are valid, and
    // without phrases the longest length is 1, a single word.
    testsupport::writeFile(aux, R"({"phrases": {}, "homographs": {}, "flag_sets": {"pause": ["and"], "brk": ["but", "and"]}, "letters": {}})");
    const LuxTtsG2p pausesOnly(lexicon, aux);
    EXPECT_EQ(pausesOnly.pauseWords(), (std::unordered_set<std::string>{"and", "but"}));
    EXPECT_TRUE(pausesOnly.verbf().empty() && pausesOnly.allcapsWords().empty());
    EXPECT_EQ(pausesOnly.maxPhraseLength(), 1);
    // Not JSON at all: the parser's own error, not the engine's.
    testsupport::writeFile(aux, "{");
    EXPECT_FALSE(failure().starts_with("LuxTTS")) << failure();
    EXPECT_NE(failure(), "succeeded");
}

TEST(LuxTtsG2pResourcesTest, TheBundleIsLookedForBesideTheExecutableThenAtTheBuildFolder) {
    testsupport::TemporaryFolder folder;
    const fs::path beside = folder / "bin", built = folder / "data";
    fs::create_directories(built / LuxTtsG2pResources::bundleName);
    // The folder beside the executable holds no bundle yet, so the build folder is used. Once both
    // have one, the first wins.
    EXPECT_EQ(LuxTtsG2pResources::locateBundle(beside, built), built / LuxTtsG2pResources::bundleName);
    fs::create_directories(beside / LuxTtsG2pResources::bundleName);
    EXPECT_EQ(LuxTtsG2pResources::locateBundle(beside, built), beside / LuxTtsG2pResources::bundleName);
    // An empty build folder means that there is none to search, and the result is nullopt, not an
    // error.
    EXPECT_EQ(LuxTtsG2pResources::locateBundle(folder / "none", ""), std::nullopt);
    // The test executable has no bundle beside it and the default build sets no folder.
    if (!LuxTtsG2pResources::bundle()) {
        // Checked just when no bundle is found, because the default constructor would otherwise
        // load it.
        EXPECT_EQ(testing::failureText([] { LuxTtsG2p(); }), "LuxTTS tokenizer failure: bundled G2P resources missing");
    }
}

// Gives selectWord a hand-made context, which phonemize otherwise derives from the neighbouring
// words.
TEST(LuxTtsG2pWordTest, TheFormOfARowFollowsItsContext) {
    const auto& g2p = fixtureG2p();
    struct FormCase {
        std::string name;
        std::string word;
        Context context;
        std::string expected;
    };
    // Sets the flag on a copy of the context. Without a stress after the word the unstressed form
    // would win over the R, V, S and M forms these cases are after.
    const auto stressed = [](Context c) {
        c.stressedAfter = true;
        return c;
    };
    // The braces fill homograph key, clause end, clause start, next phone, break and stress after,
    // in this order. A homograph form comes first. A clause end or a break decides before the
    // unstressed form, and then follow R, V, S and M. For "at" before a vowel, unstressed "ət"
    // takes the flap that ends its vowel form "æɾ" and becomes "əɾ"; "ɪʔ" has no final t to
    // replace and stays.
    const std::vector<FormCase> cases = {
        {"clause end wins over the next phone", "form", {std::nullopt, true, false, "a", false, false}, "F"},
        {"no final at clause end", "plain", {std::nullopt, true, false, "a", false, false}, "plˈeɪn"},
        {"unstressed, even before a vowel", "form", {std::nullopt, false, false, "a", false, false}, "U"},
        {"unstressed linking ɹ", "her", {std::nullopt, false, false, "æ", false, false}, "əɹ"},
        {"unstressed before a consonant", "her", {std::nullopt, false, false, "k", false, false}, "ə"},
        {"unstressed flap", "at", {std::nullopt, false, false, "ɪ", false, false}, "əɾ"},
        {"unstressed form not ending in the replaced sound", "it", {std::nullopt, false, false, "ɪ", false, false}, "ɪʔ"},
        {"a break takes the pause form, never unstr", "form", {std::nullopt, false, false, "a", true, false}, "P"},
        {"a break without a pause form", "her", {std::nullopt, false, false, "a", true, false}, "hə"},
        {"ɹ next", "form", stressed({std::nullopt, false, true, "ɹ", false, false}), "R"},
        {"vowel next", "form", stressed({std::nullopt, false, true, "a", false, false}), "V"},
        {"a vowel with a combining mark is no vowel", "form", stressed({std::nullopt, false, true, "a\u0303", false, false}), "S"},
        {"clause start only when nothing else applies", "form", stressed({std::nullopt, false, true, "k", false, false}), "S"},
        {"mid", "form", stressed({std::nullopt, false, false, "k", false, false}), "M"},
        {"homograph over the lexicon", "Record", {"verb", true, false, std::nullopt, false, false}, "ɹɪkˈɔːɹd"},
        {"homograph key the word lacks", "record", {"other", true, false, std::nullopt, false, false}, "ɹˈɛkɚd"},
        {"capitals spelled even with a row", "BUS", {}, "bˌiːjˌuːˈɛs"},
        {"capitals of an allcaps word", "NASA", {}, "nˈæsə"},
        {"one capital letter is no spelling", "I", {}, "ˈaɪ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(g2p.selectWord(c.word, c.context), c.expected);
    }

    // Compounds: a joined row is one word; else the parts' mid forms and the last part's context form.
    const Context beforeVowel{std::nullopt, false, true, "a", false, true};
    EXPECT_EQ(g2p.selectHyph({"x", "ray"}, {}), "ˈɛksɹeɪ");
    // The first "form" gives M whatever follows, and the last one gives V for the vowel after the
    // compound.
    EXPECT_EQ(g2p.selectHyph({"form", "form"}, beforeVowel), "MV");
    EXPECT_EQ(g2p.selectHyph({"form", "form"}, {std::nullopt, false, true, "k", false, true}), "MM");  // never the start form
    EXPECT_EQ(g2p.selectHyph({"big", "USA"}, {}), "bˈɪɡjˌuːˌɛsˈeɪ");
}

TEST(LuxTtsG2pWordTest, WordsOutsideTheLexicon) {
    const auto& g2p = fixtureG2p();
    // Both spellings of the apostrophe must lead to the same row, so the pointers are compared.
    // The next check rules out that both are null.
    EXPECT_EQ(g2p.lookup("don\u2019t"), g2p.lookup("don't"));
    EXPECT_NE(g2p.lookup("don't"), nullptr);
    // The exact spelling is tried before lower case: "Us" has its own row, while "US" falls back
    // to "us".
    EXPECT_EQ(g2p.lookup("Us")->mid, "ˈʌs");
    EXPECT_EQ(g2p.lookup("US")->mid, "ʌs");
    EXPECT_EQ(g2p.lookup("Plain")->mid, "plˈeɪn");
    EXPECT_EQ(g2p.lookup("nothing"), nullptr);

    // A final s is taken off and put back as a sound: "buss" is read as "bus" plus "ɪz". Camel
    // parts are read one by one, and "a" in "aPhone" gets its letter name as it has no row. In
    // "abc" the c has no name, which leaves the bare stress mark at the end.
    const std::vector<std::pair<std::string, std::string>> oov = {
        {"cat's", "kˈæts"},  {"dogs'", "dˈɑːɡz"}, {"dog\u2019s", "dˈɑːɡz"}, {"plains", "plˈeɪnz"},
        {"buss", "bˈʌsɪz"},  {"ABX", "ˌeɪbˌiːˈɛks"}, {"aPhone", "ˈeɪ fˈoʊn"}, {"NASAPhone", "nˈæsə fˈoʊn"},
        // A part without a row and without camel parts is spelled; letters without names give their marks alone.
        {"catDog", "kˈæt dˈɑːɡ"}, {"abc", "ˌeɪbˌiːˈ"}, {"123", ""},
    };
    for (const auto& [word, expected] : oov) EXPECT_EQ(g2p.oovPron(word), expected) << word;

    EXPECT_EQ(LuxTtsG2p::suffixS(""), "");
    // The ending follows the last sound: "ɪz" after a hissing sound, "s" after a voiceless one and
    // "z" otherwise. An empty pronunciation stays empty.
    EXPECT_EQ(LuxTtsG2p::suffixS("bʌʃ"), "bʌʃɪz");
    EXPECT_EQ(LuxTtsG2p::suffixS("kæt"), "kæts");
    EXPECT_EQ(LuxTtsG2p::suffixS("dɑːɡ"), "dɑːɡz");
    // A mark already in the name is replaced where it stands; without one the new mark goes in
    // front.
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("ˈɛn", "ˌ"), "ˌɛn");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("bˌiː", "ˈ"), "bˈiː");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("zzz", "ˈ"), "ˈzzz");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("", "ˌ"), "ˌ");
    // Characters that are no letters are skipped. The last letter takes the primary stress and
    // those before it the secondary.
    EXPECT_EQ(g2p.spellLetters("a1b"), "ˌeɪbˈiː");
    EXPECT_EQ(g2p.spellLetters("42"), "");
    // Leading stress marks are skipped but a space is not, and marks alone leave no phone.
    EXPECT_EQ(LuxTtsG2p::firstPhone("ˈˌkæt"), "k");
    EXPECT_EQ(LuxTtsG2p::firstPhone(" ˈk"), " ");
    EXPECT_EQ(LuxTtsG2p::firstPhone("ˈ"), std::nullopt);

    // The last capital of a run starts the next part, so "ABCWord" splits before "W". Digits
    // become parts of their own, and an apostrophe stays inside its part.
    const std::vector<std::pair<std::string, std::vector<std::string>>> camel = {
        {"aWord", {"a", "Word"}},       {"ABCWord", {"ABC", "Word"}}, {"ABC", {"ABC"}},
        {"abc12", {"abc", "1", "2"}},   {"McDonald's", {"Mc", "Donald's"}}, {"x", {"x"}},
        {"", {}},
    };
    for (const auto& [word, parts] : camel) EXPECT_EQ(LuxTtsG2p::camelParts(word), parts) << word;
}

TEST(LuxTtsG2pClauseTest, ClausesPhrasesWindowsAndPauses) {
    const auto& g2p = fixtureG2p();
    struct ClauseCase {
        std::string text;
        std::string expected;
    };
    // Forms are chosen from the last word backwards. In "to her at" the last word takes its mid
    // form "æt", which has no stress, so "her" is unstressed and links to the vowel as "əɹ", and
    // "to" becomes "tə". In "to her cats at" the stress in "cats" gives both words before it their
    // mid forms. "USA" is spelled because its "abbrev" entry keeps it out of the allcaps words.
    const std::vector<ClauseCase> cases = {
        {"", ""},
        {"   \n ", ""},
        // Glued marks inside a word run.
        {"site.com", "sˈaɪt dˈɑːt kˈɑːm"},
        {"wow!now", "wˈaʊ ˈɛkskləmˌeɪʃən nˈaʊ"},
        {"cats,dogs", "kˈæts dˈɑːɡz"},
        {"cats?dogs", "kˈætsdˈɑːɡz"},
        // Clause marks: . ! ? right after the last unit, , ; : with one space after.
        {"Cats. Dogs!", "kˈæts.dˈɑːɡz!"},
        {"cats, dogs; big: cats", "kˈæts, dˈɑːɡz; bˈɪɡ: kˈæts"},
        {"cats \u2014 dogs", "kˈæts; dˈɑːɡz"},
        {"cats\u2013dogs", "kˈæts; dˈɑːɡz"},
        {"cats... dogs", "kˈætsdˈɑːɡz"},
        {"cats \u2026 dogs", "kˈætsdˈɑːɡz"},
        // Hyphen groups, and a hyphen with spaces dropped.
        {"well-known", "wˈɛlnˈoʊn"},
        {"well - known", "wˈɛl nˈoʊn"},
        {"x-ray", "ˈɛksɹeɪ"},
        // Homograph windows: verbf colours the next word, verbextend words keep the window open.
        {"to record", "tuː ɹɪkˈɔːɹd"},
        {"to really record", "tuː ɹˈiəli ɹɪkˈɔːɹd"},
        {"to go record", "tuː ɡˈoʊ ɹˈɛkɚd"},
        {"the record", "ðə ɹˈɛkɔːd"},
        {"had record record record", "hæd ɹɪkˈɔːɹdɪd ɹɪkˈɔːɹdɪd ɹˈɛkɚd"},
        {"she records", "ʃˈiː ɹɪkˈɔːɹdz"},
        {"she record", "ʃˈiː ɹˈɛkɚd"},
        {"I record", "ˈaɪ ɹɪkˈɔːɹd"},
        {"i record", "ˈaɪ ɹˈɛkɚd"},
        // Pauses after two words; the unit before one sees a break.
        {"big cats and dogs", "bˈɪɡ kˈætsʔ ænd dˈɑːɡz"},
        {"cats and dogs", "kˈæts ænd dˈɑːɡz"},
        {"big cats and", "bˈɪɡ kˈæts ænd"},
        {"big cats \"dogs\"", "bˈɪɡ kˈætsʔ dˈɑːɡz"},
        {"\"big cats", "bˈɪɡ kˈæts"},
        // Forms chosen backwards: the last word's final form, unstressed forms and the stress after them.
        {"go to", "ɡˈoʊ tˈuː"},
        {"her at", "əɹ æt"},
        {"to her at", "tə əɹ æt"},
        {"to her cats at", "tuː hə kˈæts æt"},
        // Phrases: the longest, only where acceptable, never across a quote.
        {"cats as well as dogs", "kˈæts æzwˈɛləz dˈɑːɡz"},
        {"cats as well dogs", "kˈæts æzwˈɛl dˈɑːɡz"},
        // At the clause end a phrase without a final form is read word by word.
        {"cats as well", "kˈæts ˌeɪˈɛs wˈɛl"},
        {"cats as \"well as", "kˈæts ˌeɪˈɛs wˈɛl ˌeɪˈɛs"},
        {"of course", "əvkˈɔːɹs"},
        {"of course cats", "ʌv kˈɔːɹs kˈæts"},
        {"so long", "soʊlˈɔŋ"},
        {"so long cats", "sˈoʊ lˈɔŋ kˈæts"},
        {"USA", "jˌuːˌɛsˈeɪ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(g2p.phonemize(c.text), c.expected);
    }

    // An apostrophe stays within its word, digits of different scripts join into one token, and a
    // hyphen is a token of its own.
    const auto tokens = LuxTtsG2p::rawTokens("it's 42\u0661 é-x");
    std::vector<std::string> texts;
    for (const auto& token : tokens) texts.push_back(token.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"it's", "42\u0661", "é", "-", "x"}));
    // Offsets count characters, not bytes: the Arabic digit before "é" takes two bytes, which
    // would make the start 10. The end is exclusive.
    EXPECT_EQ(tokens[2].start, 9);
    EXPECT_EQ(tokens[2].end, 10);
}

}  // namespace
}  // namespace sonavel
