/*
 * Pins the Cohere language codes, prompt ids, chunk sizes and error texts to literal values, so
 * that a change to any of them shows up here.
 */
#include "sonavel/asr/cohere/cohere-asr-config.hpp"

#include <set>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using namespace CohereAsrConfig;

TEST(CohereAsrConfigTest, LanguagesAndTheirPrompts) {
    EXPECT_EQ(languageFromRawValue("en"), Language::english);
    // The lookup is exact: upper case, a three-letter code and empty text all find nothing.
    for (const auto text : {"EN", "eng", ""}) EXPECT_EQ(languageFromRawValue(text), std::nullopt) << text;
    std::set<int> ids;
    for (const auto language : allLanguages()) {
        EXPECT_EQ(languageFromRawValue(rawValue(language)), language);
        ids.insert(tokenId(language));
    }
    // The set drops duplicates, so two languages sharing a token id would lower this count.
    EXPECT_EQ(ids.size(), 14u);
    EXPECT_EQ(englishName(Language::vietnamese), "Vietnamese");
    // The language id stands twice, at indices 4 and 5 (110 for Korean, 28 for Arabic); the other
    // eight ids are the same for both.
    EXPECT_EQ(promptSequence(Language::korean), (std::array<std::int32_t, 10>{13764, 7, 4, 16, 110, 110, 5, 9, 11, 13}));
    EXPECT_EQ(promptSequence(Language::arabic), (std::array<std::int32_t, 10>{13764, 7, 4, 16, 28, 28, 5, 9, 11, 13}));
    EXPECT_EQ(chunkHopSeconds, 30.0f);
    EXPECT_EQ(int(chunkHopSeconds) * sampleRate, 480000);
    // A full window is 560000 samples, so windows 480000 apart overlap by 80000, or 5 seconds at
    // 16000 samples per second.
    EXPECT_EQ(maxSamples - int(chunkHopSeconds) * sampleRate, 80000);
}

TEST(CohereAsrConfigTest, ErrorsDescribeThemselvesWithTheirPrefix) {
    struct Case {
        CohereAsrError error;
        const char* expected;
    };
    const Case cases[] = {
        {CohereAsrError::invalidInput("Audio too short to extract mel features"), "Invalid input: Audio too short to extract mel features"},
        {CohereAsrError::modelNotFound("x"), "Model not found: x"},
        {CohereAsrError::encodingFailed("x"), "Encoding failed: x"},
        {CohereAsrError::decodingFailed("x"), "Decoding failed: x"},
        {CohereAsrError::generationFailed("x"), "Generation failed: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.expected);
        EXPECT_STREQ(c.error.what(), c.expected);
    }
}

}  // namespace
}  // namespace sonavel
