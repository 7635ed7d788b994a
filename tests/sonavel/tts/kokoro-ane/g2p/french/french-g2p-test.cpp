#include "sonavel/tts/kokoro-ane/g2p/french/french-g2p.hpp"

#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

// A fallback that answers from a script and counts every word it is asked.
struct CountingFallback {
    std::map<std::string, std::optional<std::string>> answers;
    std::set<std::string> throwing;
    std::vector<std::string> asked;

    FrenchG2P::Fallback function() {
        return [this](const std::string& word) -> std::optional<std::string> {
            asked.push_back(word);
            if (throwing.contains(word)) throw std::runtime_error("model unavailable");
            const auto found = answers.find(word);
            return found == answers.end() ? std::nullopt : found->second;
        };
    }
};

KokoroAneLexicon lexicon() {
    KokoroAneLexicon l;
    l.lower = {{"chat", "ʃa"}, {"grand", "ɡʁɑ̃"}, {"homme", "ɔm"}, {"le", "lə"}};
    return l;
}

TEST(FrenchG2P, AsksTheFallbackOncePerMissingWord) {
    CountingFallback fallback;
    fallback.answers = {{"zorg", "zɔʁɡ"}, {"blip", std::nullopt}};
    FrenchG2P g2p(lexicon(), fallback.function());

    EXPECT_EQ(g2p.phonemize("le chat"), "lə ʃˈa");
    EXPECT_TRUE(fallback.asked.empty());

    EXPECT_EQ(g2p.phonemize("zorg zorg, zorg blip"), "zˈɔʁɡ zˈɔʁɡ, zˈɔʁɡ");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zorg", "blip"}));
    // Neither an answered nor an unanswered word is asked again in a later call.
    EXPECT_EQ(g2p.phonemize("blip zorg"), "zˈɔʁɡ");
    EXPECT_EQ(fallback.asked.size(), 2u);
}

TEST(FrenchG2P, SendsCompoundsPieceByPieceAndOnlyLetters) {
    CountingFallback fallback;
    fallback.answers = {{"zorg", "zɔʁɡ"}, {"blip", "blip"}, {"hard", "ʼaʁ"}};
    FrenchG2P g2p(lexicon(), fallback.function());
    EXPECT_EQ(g2p.phonemize("zorg-blip"), "zˈɔʁɡblˈip");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"zorg", "blip"}));
    // A word with an inner apostrophe is looked up whole, then by pieces; only the pieces are sent.
    fallback.asked.clear();
    fallback.answers["frob"] = "fʁɔb";
    EXPECT_EQ(g2p.phonemize("quux'frob chat"), "fʁˈɔb ʃˈa");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"quux", "frob"}));
    // Digits never reach it.
    fallback.asked.clear();
    g2p.phonemize("r2d2");
    EXPECT_EQ(fallback.asked, (std::vector<std::string>{"r", "d"}));
    // An answer with an aspirated h blocks liaison into its word.
    EXPECT_EQ(g2p.phonemize("grand homme"), "ɡʁˈɑ̃t ˈɔm");
    EXPECT_EQ(g2p.phonemize("grand hard"), "ɡʁˈɑ̃ ˈaʁ");
}

TEST(FrenchG2P, AFailingFallbackEndsTheCallAndKeepsEarlierAnswers) {
    CountingFallback fallback;
    fallback.answers = {{"zorg", "zɔʁɡ"}};
    fallback.throwing = {"blip"};
    FrenchG2P g2p(lexicon(), fallback.function());
    EXPECT_THROW(g2p.phonemize("zorg blip"), std::runtime_error);
    fallback.throwing.clear();
    fallback.asked.clear();
    EXPECT_EQ(g2p.phonemize("zorg"), "zˈɔʁɡ");
    EXPECT_TRUE(fallback.asked.empty());
}

}  // namespace
}  // namespace sonavel
