/*
 * Checks the built-in grammars through their public entry points: what they read for sample texts,
 * and when their data is loaded. The samples go through normalizerFor, which picks a function by
 * language code. The loading test compares snapshots of loadedGrammars, a record shared by the
 * whole process, so its checks must hold whichever tests ran before it.
 */
#include "textnorm/fst/languages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace textnorm::fst {
namespace {

TEST(BuiltInGrammars, NumbersInEachLanguageAndOtherWordsAsWritten) {
    struct Case {
        const char* code;
        const char* text;
        const char* spoken;
    };
    // In English, 2024 is read in pairs as a year, 007 digit by digit and 12345 as a quantity. In
    // Japanese and Chinese the spaces around the number disappear.
    const Case cases[] = {
        {"en", "I have 123 apples, and 2024 pears.", "I have one hundred and twenty three apples, and twenty twenty four pears."},
        {"en", "Room 0 and 007 and 12345", "Room zero and zero zero seven and twelve thousand three hundred and forty five"},
        {"en", "9999 10000", "nine thousand nine hundred and ninety nine ten thousand"},
        {"de", "Ich habe 21 Äpfel", "Ich habe einundzwanzig Äpfel"},
        {"es", "Tengo 15 años", "Tengo quince años"},
        {"fr", "J'ai 80 ans", "J'ai quatre-vingts ans"},
        {"hi", "मेरे पास 5 सेब हैं", "मेरे पास पाँच सेब हैं"},
        {"ja", "りんご 3 個", "りんご三個"},
        {"zh", "我有 12 个", "我有十二个"},
        {"en", "", ""},
        {"en", "Hello , world !", "Hello , world !"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code) + ": " + c.text);
        Normalize normalize = normalizerFor(c.code);
        ASSERT_NE(normalize, nullptr);
        EXPECT_EQ(normalize(c.text), c.spoken);
    }
    // Codes match exactly: another case, a three-letter form or a region suffix finds no grammar.
    for (const char* code : {"EN", "eng", "en-US", "", "it"}) EXPECT_EQ(normalizerFor(code), nullptr) << code;
}

std::size_t loadsOf(const std::string& name) {
    std::vector<std::string> loaded = loadedGrammars();
    return static_cast<std::size_t>(std::count(loaded.begin(), loaded.end(), name));
}

TEST(BuiltInGrammars, FirstCallsLoadEachGrammarOnce) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 6; ++i) threads.emplace_back([] { EXPECT_EQ(ja::normalize("3"), "三"); });
    // Destroying the jthreads joins them, so the counts below are taken after all six calls have
    // finished.
    threads.clear();
    EXPECT_EQ(ja::normalize("4"), "四");
    EXPECT_EQ(loadsOf("ja_classify"), 1u);
    EXPECT_EQ(loadsOf("ja_verbalize"), 1u);
    // English loads its post-processing grammar too, even for a text it leaves alone, and
    // nothing of another language.
    std::vector<std::string> before = loadedGrammars();
    EXPECT_EQ(en::normalize("no numbers here"), "no numbers here");
    std::vector<std::string> after = loadedGrammars();
    // New names are appended, so whatever lies past the old size was loaded by the English call.
    // The list is empty if English was already loaded.
    std::vector<std::string> added(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end());
    for (const std::string& name : added) EXPECT_TRUE(name.starts_with("en_")) << name;
    for (const char* name : {"en_classify", "en_verbalize", "en_postprocess"}) EXPECT_EQ(loadsOf(name), 1u) << name;
}

}  // namespace
}  // namespace textnorm::fst
