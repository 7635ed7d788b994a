#include "sonavel/tts/kokoro-ane/g2p/english/kokoro-ane-english-phonemizer.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/shared/english-initialisms.hpp"

namespace sonavel {
namespace {

using Phonemizer = KokoroAneEnglishPhonemizer;

// Answers every key with "<key>" in angle brackets, or what the script says, and records the keys.
struct ScriptedFallback {
    std::vector<std::string> asked;
    std::map<std::string, std::optional<std::vector<std::string>>> script;
    bool failing = false;

    Phonemizer::Fallback function() {
        return [this](const std::string& key) -> std::optional<std::vector<std::string>> {
            asked.push_back(key);
            if (failing) throw std::runtime_error("model unavailable");
            if (const auto found = script.find(key); found != script.end()) return found->second;
            return std::vector<std::string>{"<", key, ">"};
        };
    }
};

LexiconEntries lexicon() {
    return {{"hello", {"h", "ə", "l", "ˈO"}}, {"world", {"w", "ˈɜ", "ɹ", "l", "d"}}, {"cat", {"k", "ˈæ", "t"}},
            {"bus", {"b", "ˈʌ", "s"}},       {"well", {"w", "ˈɛ", "l"}},            {"known", {"n", "ˈO", "n"}},
            {"us", {"ˈʌ", "s"}},              {"ai", {"ˈI"}},                        {"don't", {"d", "ˈO", "n", "t"}},
            {"blank", {"b", "l"}},            {"dog", {"d", "ˈɔ", "ɡ"}},             {"mother-in-law", {"m", "ˈʌ", "ð", "ɚ"}}};
}

LexiconEntries letters() {
    return {{"A", {"ˈA"}}, {"I", {"ˈI"}}, {"U", {"j", "ˈu"}}, {"S", {"ˈɛ", "s"}}, {"blank", {}}};
}

Phonemizer phonemizer(std::unordered_map<std::string, std::string> custom = {},
                      Phonemizer::CharacterSet punctuation = {",", "!", ".", "-"}, bool british = false) {
    return Phonemizer(lexicon(), letters(), std::move(custom), std::move(punctuation), british);
}

std::string failure(const Phonemizer& p, std::string_view text, ScriptedFallback& fallback) {
    try {
        p.phonemize(text, fallback.function());
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.errorCase(), KokoroAneError::Case::inputProcessingFailed);
        return error.description();
    }
    return "(no error)";
}

TEST(KokoroAneEnglishPhonemizer, JoinsWordsAndAllowedPunctuation) {
    ScriptedFallback fallback;
    EXPECT_EQ(phonemizer().phonemize("Hello, world!", fallback.function()), "həlˈO, wˈɜɹld!");
    EXPECT_EQ(phonemizer().phonemize(", hello", fallback.function()), ", həlˈO");
    EXPECT_EQ(phonemizer({}, {}).phonemize("Hello, world!", fallback.function()), "həlˈO wˈɜɹld");
    // An emoji or any other lone mark is punctuation: dropped unless allowed.
    EXPECT_EQ(phonemizer().phonemize("hello 😀 ; world", fallback.function()), "həlˈO wˈɜɹld");
    // A lone hyphen is punctuation; a run of hyphens is a word whose key is empty.
    EXPECT_EQ(phonemizer().phonemize("hello - world --- dog", fallback.function()), "həlˈO- wˈɜɹld dˈɔɡ");
    EXPECT_TRUE(fallback.asked.empty());
    EXPECT_EQ(failure(phonemizer(), "   \n", fallback), "KokoroAne input processing failed: (empty input)");
    EXPECT_EQ(failure(phonemizer(), " ;; ", fallback), "KokoroAne input processing failed: produced no phonemes for input ';;'");
}

TEST(KokoroAneEnglishPhonemizer, SplitsWordsAroundApostrophes) {
    struct Case {
        const char* text;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"don't o'clock", {"don't", "o'clock"}},
        {"dogs' tails", {"dogs", "'", "tails"}},
        {"'twas 'Tis", {"'twas", "'Tis"}},
        {"'hello", {"'", "hello"}},
        {"well-known, 42", {"well-known", ",", "42"}},
        {"a.b", {"a", ".", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Phonemizer::splitWords(c.text), c.tokens);
    }
    EXPECT_EQ(Phonemizer::normalizeApostrophes("don\u2019t \u2018x\u02BC"), "don't 'x'");
    EXPECT_EQ(Phonemizer::normalizeKey("Well-Known."), "wellknown");
    EXPECT_EQ(Phonemizer::normalizeKey("3rd"), "3rd");
    ScriptedFallback fallback;
    EXPECT_EQ(phonemizer().phonemize("don’t", fallback.function()), phonemizer().phonemize("don't", fallback.function()));
}

TEST(KokoroAneEnglishPhonemizer, SpellsInitialismsByLetterNames) {
    ScriptedFallback fallback;
    // USA is in no lexicon: spelled. AI and US are spelled although the lexicon has them; us is looked up.
    EXPECT_EQ(phonemizer().phonemize("USA", fallback.function()), "jˈu ˈɛs ˈA");
    EXPECT_EQ(phonemizer().phonemize("AI", fallback.function()), "ˈA ˈI");
    EXPECT_EQ(phonemizer().phonemize("US us", fallback.function()), "jˈu ˈɛs ˈʌs");
    EXPECT_EQ(EnglishInitialisms::letterNameOverrides(), (std::set<std::string, std::less<>>{"AI", "US"}));
    // A letter without an entry: the override falls back to the lexicon, the acronym to the model.
    const Phonemizer sparse(lexicon(), {{"A", {"ˈA"}}}, {}, {}, false);
    EXPECT_EQ(sparse.phonemize("AI", fallback.function()), "ˈI");
    EXPECT_EQ(sparse.phonemize("AB", fallback.function()), "<ab>");
    EXPECT_EQ(fallback.asked, std::vector<std::string>{"ab"});
}

TEST(KokoroAneEnglishPhonemizer, PutsTheCustomLexiconFirst) {
    ScriptedFallback fallback;
    const auto p = phonemizer({{"hello", "HELLO"}, {"World", "WORLD"}, {"AI", "EY-EYE"}});
    EXPECT_EQ(p.phonemize("Hello hello World world AI", fallback.function()), "HELLO HELLO WORLD wˈɜɹld EY-EYE");
}

TEST(KokoroAneEnglishPhonemizer, ResolvesPossessivesWithoutAskingTheModelForTheStem) {
    ScriptedFallback fallback;
    EXPECT_EQ(phonemizer().phonemize("cat's bus's dog's", fallback.function()), "kˈæts bˈʌsᵻz dˈɔɡz");
    EXPECT_EQ(phonemizer({}, {}, true).phonemize("bus's", fallback.function()), "bˈʌsɪz");
    EXPECT_TRUE(fallback.asked.empty());
    // With empty lexicons the possessive goes to the model whole, and no ending is added.
    const Phonemizer empty({}, {}, {}, {}, false);
    EXPECT_EQ(empty.phonemize("cat's", fallback.function()), "<cat's>");
    EXPECT_EQ(fallback.asked, std::vector<std::string>{"cat's"});
    // A whole compound in the lexicon wins over the compound rule.
    fallback.asked.clear();
    EXPECT_EQ(phonemizer().phonemize("mother-in-law's", fallback.function()), "mˈʌðɚz");
    EXPECT_TRUE(fallback.asked.empty());
    EXPECT_EQ(Phonemizer::clitic("", false), "z");
    EXPECT_EQ(Phonemizer::clitic("ɡˈʊʤ", false), "ᵻz");
    EXPECT_EQ(Phonemizer::clitic("bˈæθ", false), "s");
}

TEST(KokoroAneEnglishPhonemizer, ResolvesCompoundsPieceByPieceBeforeTheWholeKey) {
    ScriptedFallback fallback;
    EXPECT_EQ(phonemizer().phonemize("well-known", fallback.function()), "wˈɛl nˈOn");
    EXPECT_TRUE(fallback.asked.empty());
    EXPECT_EQ(phonemizer().phonemize("well-read", fallback.function()), "wˈɛl <read>");
    EXPECT_EQ(fallback.asked, std::vector<std::string>{"read"});
    // A piece the model cannot answer sends the whole word, as its key.
    fallback.asked.clear();
    fallback.script["zzz"] = std::nullopt;
    EXPECT_EQ(phonemizer().phonemize("well-zzz", fallback.function()), "<wellzzz>");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zzz", "wellzzz"}));
    // Digits go the same way: to the model under their key.
    fallback.asked.clear();
    EXPECT_EQ(phonemizer().phonemize("42 3rd", fallback.function()), "<42> <3rd>");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"42", "3rd"}));
}

TEST(KokoroAneEnglishPhonemizer, DropsWordsTheModelCannotAnswerAndStopsWhenItFails) {
    ScriptedFallback fallback;
    fallback.script["zork"] = std::nullopt;
    fallback.script["quux"] = std::vector<std::string>{};
    // An empty case-sensitive entry ends the lookup before the lower-case one; the word goes on to the model.
    EXPECT_EQ(phonemizer().phonemize("hello zork quux blank", fallback.function()), "həlˈO <blank>");
    fallback.failing = true;
    fallback.asked.clear();
    EXPECT_THROW(phonemizer().phonemize("hello zork world", fallback.function()), std::runtime_error);
    EXPECT_EQ(fallback.asked, std::vector<std::string>{"zork"});
}

}  // namespace
}  // namespace sonavel
