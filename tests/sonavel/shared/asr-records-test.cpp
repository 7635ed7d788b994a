/*
 * Pins down the plain records of speech recognition: words assembled from token timings, results
 * and rescoring entries as JSON, limits applied to configuration values, and error texts. Most
 * tests are tables of inputs with their expected values. The JSON tests compare the exact dumped
 * text, key order included, then parse it and expect an equal record, so writing and reading are
 * checked against each other. `plainResult` and `fullResult` supply the records at the two
 * extremes, with no optional fields and with nearly all of them.
 */
#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sonavel/shared/asr-config.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/asr-result.hpp"

namespace sonavel {
namespace {

using platform::JsonError;
using platform::JsonValue;

// Spelled out as the three UTF-8 bytes of U+2581, so the value does not depend on the encoding of
// the source file.
const std::string marker = "\xE2\x96\x81";  // ▁

TEST(WordTimings, AreBuiltFromTokenTimings) {
    // Holds just what affects the words; id and confidence are filled with constants when the real
    // timings are built below.
    struct Token {
        std::string text;
        double start, end;
    };
    struct Case {
        const char* name;
        std::vector<Token> tokens;
        std::vector<WordTiming> words;
    };
    // A word runs from the start of its first token to the end of its last: "he" and "llo" give
    // 0.0 to 0.3. Blank, pad and empty tokens are skipped along with their times, so "New" ends at
    // 0.4 and not 0.5. A lone marker opens a word without lending its start, which is why "foo"
    // begins at 0.2. A token of spaces closes the current word and adds none. A combining accent
    // after the marker merges with it into one character, so that token continues the word and its
    // bytes stay in the text.
    const Case cases[] = {
        {"no tokens", {}, {}},
        {"marked words", {{marker + "he", 0.0, 0.1}, {"llo", 0.1, 0.3}, {marker + "world", 0.4, 0.8}},
         {{"hello", 0.0, 0.3}, {"world", 0.4, 0.8}}},
        {"unmarked first token", {{"lo", 0.5, 0.6}, {"ng", 0.6, 0.7}}, {{"long", 0.5, 0.7}}},
        {"blank and pad do not split", {{marker + "Ne", 0.0, 0.1}, {"<blank>", 0.1, 0.2}, {"<pad>", 0.2, 0.3}, {"w", 0.3, 0.4}, {"", 0.4, 0.5}},
         {{"New", 0.0, 0.4}}},
        {"lone marker's time is not used", {{marker, 0.0, 0.1}, {"foo", 0.2, 0.3}}, {{"foo", 0.2, 0.3}}},
        {"space-led tokens start words", {{" a", 0.0, 0.1}, {" b", 0.1, 0.2}}, {{"a", 0.0, 0.1}, {"b", 0.1, 0.2}}},
        {"a space-only token yields no word", {{marker + "hi", 0.0, 0.1}, {"   ", 0.1, 0.2}, {marker + "yo", 0.2, 0.3}},
         {{"hi", 0.0, 0.1}, {"yo", 0.2, 0.3}}},
        {"tabs and no-break spaces trim, line breaks stay", {{marker + "\t\xC2\xA0x\n", 0.0, 0.1}}, {{"x\n", 0.0, 0.1}}},
        {"marker with a combining mark is no marker", {{marker + "a", 0.0, 0.1}, {marker + "\xCC\x81", 0.1, 0.2}},
         {{"a" + marker + "\xCC\x81", 0.0, 0.2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TokenTiming> tokens;
        for (const auto& token : c.tokens) tokens.push_back({token.text, 1, token.start, token.end, 0.9f});
        EXPECT_EQ(buildWordTimings(tokens), c.words);
    }
}

// A result with only the four required fields.
ASRResult plainResult(std::string text, float confidence, double duration, double processingTime) {
    ASRResult result;
    result.text = std::move(text);
    result.confidence = confidence;
    result.duration = duration;
    result.processingTime = processingTime;
    return result;
}

// The applied terms are an empty list and not an unset one, and the last metric is unset.
// Serialising must keep these apart: the list is written as [], the metric is left out altogether.
ASRResult fullResult() {
    auto result = plainResult("call Quillbay", 0.9f, 2.5, 0.125);
    result.tokenTimings = std::vector<TokenTiming>{{marker + "call", 42, 0.08, 0.32, 0.75f}};
    result.performanceMetrics = ASRPerformanceMetrics{0.01, 0.5, 0.25, 0.8, 45.5f, 512, std::nullopt};
    result.ctcDetectedTerms = std::vector<std::string>{"Quillbay"};
    result.ctcAppliedTerms = std::vector<std::string>{};
    result.ctcReplacements = std::vector<RescoringResult>{{"quill bay", -3.5f, "Quillbay", -1.25f, true, "boosted"}};
    return result;
}

TEST(ASRResult, SerialisesWithItsKeysInOrder) {
    auto minimal = plainResult("hi", 0.5f, 2.0, 0.25);
    // Whole numbers are written without a fraction, so 2.0 appears as 2 and must still be read
    // back as a floating-point value.
    EXPECT_EQ(minimal.toJson().dump(), R"({"text":"hi","confidence":0.5,"duration":2,"processingTime":0.25})");
    auto readBack = ASRResult::fromJson(JsonValue::parse(minimal.toJson().dump()));
    EXPECT_EQ(readBack, minimal);
    EXPECT_FALSE(readBack.tokenTimings || readBack.performanceMetrics || readBack.ctcReplacements);

    // The confidence 0.9f has no exact binary form, and widening it to double would print a long
    // tail of digits. It must be written in its short float form, 0.9, and still read back as the
    // same float in the round trip below.
    EXPECT_EQ(fullResult().toJson().dump(),
              "{\"text\":\"call Quillbay\",\"confidence\":0.9,\"duration\":2.5,\"processingTime\":0.125,"
              "\"tokenTimings\":[{\"token\":\"" + marker + "call\",\"tokenId\":42,\"startTime\":0.08,\"endTime\":0.32,\"confidence\":0.75}],"
              "\"performanceMetrics\":{\"preprocessorTime\":0.01,\"encoderTime\":0.5,\"decoderTime\":0.25,"
              "\"totalProcessingTime\":0.8,\"rtfx\":45.5,\"peakMemoryMB\":512},"
              "\"ctcDetectedTerms\":[\"Quillbay\"],\"ctcAppliedTerms\":[],"
              "\"ctcReplacements\":[{\"originalWord\":\"quill bay\",\"originalScore\":-3.5,\"replacementWord\":\"Quillbay\","
              "\"replacementScore\":-1.25,\"shouldReplace\":true,\"reason\":\"boosted\"}]}");
    EXPECT_EQ(ASRResult::fromJson(JsonValue::parse(fullResult().toJson().dump())), fullResult());
}

TEST(ASRResult, ReadingRequiresTheFourFieldsAndTakesNullAsAbsent) {
    // Besides the nulls, this text has an unknown key, which is ignored, and whole numbers in
    // place of fractions, which are accepted.
    auto withNulls = ASRResult::fromJson(JsonValue::parse(
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":null,"ctcReplacements":null,"extra":3})"));
    EXPECT_FALSE(withNulls.tokenTimings || withNulls.ctcReplacements);
    // Optional fields may be absent, but one that is present must be well formed: a token without
    // its times or a number in a list of strings makes the whole read fail, not just that field.
    const char* broken[] = {
        R"({"text":"a","confidence":1,"processingTime":1})",  // no duration
        R"({"text":"a","confidence":"high","duration":1,"processingTime":1})",
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"tokenTimings":[{"token":"x"}]})",
        R"({"text":"a","confidence":1,"duration":1,"processingTime":1,"ctcAppliedTerms":[1]})",
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ASRResult::fromJson(JsonValue::parse(text)), JsonError);
    }
}

TEST(RescoringResult, LeavesAbsentReplacementsOut) {
    RescoringResult kept{"word", -2.0f, std::nullopt, std::nullopt, false, "no evidence"};
    auto json = kept.toJson();
    EXPECT_EQ(json.dump(), R"({"originalWord":"word","originalScore":-2,"shouldReplace":false,"reason":"no evidence"})");
    EXPECT_EQ(RescoringResult::fromJson(JsonValue::parse(json.dump())), kept);
    // The replacement fields may be missing, but the flag shouldReplace may not. It does not
    // default to false.
    EXPECT_THROW(RescoringResult::fromJson(JsonValue::parse(R"({"originalWord":"w","originalScore":1,"reason":"r"})")), JsonError);
}

TEST(ASRResult, RtfxAndRescoring) {
    struct Case {
        double duration, processingTime;
        float rtfx;
    };
    // The factor is audio duration over processing time: 10 / 2 = 5. Zero processing time is not
    // guarded against and follows floating-point division, giving infinity.
    for (auto c : {Case{10, 2, 5.0f}, Case{1, 0, INFINITY}}) EXPECT_EQ(plainResult("", 0, c.duration, c.processingTime).rtfx(), c.rtfx);
    // Zero over zero is NaN, which is unequal even to itself, so it needs isnan instead of a row
    // in the table.
    EXPECT_TRUE(std::isnan(plainResult("", 0, 0, 0).rtfx()));

    // The three optional arguments replace the old values outright. An empty one therefore clears
    // what the result had and does not mean "keep"; confidence, timings and metrics are carried
    // over.
    auto rescored = fullResult().withRescoring("new", std::nullopt, std::vector<std::string>{"t"}, std::nullopt);
    auto expected = fullResult();
    expected.text = "new";
    expected.ctcDetectedTerms.reset();
    expected.ctcAppliedTerms = std::vector<std::string>{"t"};
    expected.ctcReplacements.reset();
    EXPECT_EQ(rescored, expected);
}

TEST(ASRConfig, ConstructorKeepsValuesInRange) {
    EXPECT_EQ(ASRConfig().tdtConfig, TdtConfig());
    EXPECT_EQ(TdtConfig().durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(ASRConfig().melChunkContext());
    struct Case {
        int concurrency;
        double minGap;
        std::optional<bool> melChunkContext;
        int expectedConcurrency;
        double expectedMinGap;
        bool expectedMelChunkContext;
    };
    // Concurrency is raised to at least 1 and the gap to at least 0.5. NaN must also end up as
    // 0.5, which depends on how the limit is written: std::max returns its first argument when the
    // comparison is false, so with NaN first it would return NaN. An unset context flag counts as
    // true, while an explicit false is kept.
    const Case cases[] = {
        {0, 0.2, std::nullopt, 1, 0.5, true},
        {-3, NAN, false, 1, 0.5, false},
        {6, 0.75, true, 6, 0.75, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.concurrency);
        // The arguments are positional and several are neighbouring flags or numbers that convert
        // silently. Only the fourth, the seventh and the tenth vary here.
        ASRConfig config(16000, TdtConfig{}, 1024, c.concurrency, true, 480000, c.melChunkContext, false, true, c.minGap, true);
        EXPECT_EQ(config.parallelChunkConcurrency, c.expectedConcurrency);
        EXPECT_EQ(config.seamGapRepairMinGapSeconds, c.expectedMinGap);
        EXPECT_EQ(config.melChunkContext(), c.expectedMelChunkContext);
    }
}

TEST(ASRError, DescribesEachCase) {
    // Wrapped errors are passed as exception_ptr; the description has to rethrow or otherwise open
    // it to reach the inner text "disk gone".
    auto cause = std::make_exception_ptr(std::runtime_error("disk gone"));
    struct Case {
        ASRError error;
        std::string description;
    };
    // The unsupportedPlatform message is used as given, without the prefix that the other cases
    // with a detail put in front.
    const Case cases[] = {
        {ASRError::processingFailed("bad frame"), "ASR processing failed: bad frame"},
        {ASRError::unsupportedPlatform("Needs a newer system."), "Needs a newer system."},
        {ASRError::streamingConversionFailed(cause), "Streaming audio conversion failed: disk gone"},
        {ASRError::fileAccessFailed("/tmp/a b.wav", cause), "Failed to access audio file at /tmp/a b.wav: disk gone"},
        {ASRError::encoderInstantiationFailed("no program"), "Encoder ANE program failed to instantiate: no program"},
        {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
        {ASRError::invalidAudioData(), "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
        {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
        {ASRError::modelCompilationFailed(), "CoreML model compilation failed after recovery attempts."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        // Code that catches only std::exception sees the same text as description().
        EXPECT_STREQ(c.error.what(), c.description.c_str());
    }
}

}  // namespace
}  // namespace sonavel
