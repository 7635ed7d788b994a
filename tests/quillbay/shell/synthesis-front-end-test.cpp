// The English synthesis front end on the library's grammar as the application installs it:
// sentences that mix times, dates, measures, telephone numbers, addresses and abbreviations
// come out in words.

#include "quillbay/shell/text-normalisation.hpp"

#include "sonavel/tts/shared/english-text-normalizer.hpp"
#include "sonavel/tts/shared/synthesis-text-normalizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillbay {
namespace {

namespace bridge = sonavel::SynthesisTextNormalizer;

TEST(SynthesisFrontEnd, SentencesOfEveryClassComeOutInWords) {
    installTextNormalisation();
    const sonavel::EnglishTextNormalizer::Grammar grammar = [](std::string_view text) {
        return bridge::spokenForm(text, bridge::Language::english);
    };
    for (const char* sentence : {
             "Call +1 415 555 0100 at 9:45am on 2024-05-01, it's 3 km away, mail info@example.org.",
             "Dr. Smith flew 1,200 km on May 1, 2024 at 23:59 and paid $5.50.",
             "See https://www.example.com/index.html or call (415) 555-0100 before 5 p.m. on 12/24/2024.",
             "No. 7 weighs 2.5 kg, costs 15% less and runs at 100 km/h; it is 6 ft tall.",
             "Water boils at 100 °C (212 °F), and the 21st lap took 1 h and 30 min, e.g. at 07:05.",
         }) {
        std::string spoken = sonavel::EnglishTextNormalizer::normalizeForFrontend(sentence, grammar);
        EXPECT_FALSE(std::any_of(spoken.begin(), spoken.end(), [](char c) { return c >= '0' && c <= '9'; }))
            << sentence << "\n  became " << spoken;
        EXPECT_NE(spoken, sentence);
    }
    bridge::install({});
}

}  // namespace
}  // namespace quillbay
