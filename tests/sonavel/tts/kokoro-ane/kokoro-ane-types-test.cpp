/*
 * Pins down fixed facts: the model limits, the voice lists, the raw names of variants, versions
 * and stages, and the wording of errors. Variants and stages are compared by index with the
 * library's own lists, so a reordered entry fails as surely as a renamed one. Two value types are
 * tested as well: the stage timings, which are summed, and the synthesis result, whose runs are
 * joined by appending the lists and adding the counts.
 */
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-synthesis-result.hpp"

namespace sonavel {
namespace {

TEST(KokoroAneConstants, HoldTheModelLimitsAndVoiceLists) {
    EXPECT_EQ(KokoroAneConstants::bosTokenId, 0);
    EXPECT_EQ(KokoroAneConstants::eosTokenId, 0);
    // The two extra tokens are the start and end ids: 510 phonemes make 512 input tokens.
    EXPECT_EQ(KokoroAneConstants::maxPhonemeLength + 2, KokoroAneConstants::maxInputTokens);
    // A voice pack has one row for each phoneme count from 1 to 510, so the two limits must change
    // together.
    EXPECT_EQ(KokoroAneConstants::voicePackRows, KokoroAneConstants::maxPhonemeLength);

    const auto& english = KokoroAneConstants::englishVoices();
    const auto& mandarin = KokoroAneConstants::mandarinVoices();
    EXPECT_EQ(english.size(), 54u);
    EXPECT_EQ(mandarin.size(), 103u);
    // A set drops repeats, so equal sizes prove that no voice is listed twice.
    EXPECT_EQ(std::set<std::string>(english.begin(), english.end()).size(), 54u);
    EXPECT_EQ(std::set<std::string>(mandarin.begin(), mandarin.end()).size(), 103u);
    // Index 57 and 58 fix where the zf_ names give way to the zm_ names: with 103 entries, places
    // 58 to 102 remain, 45 of them.
    EXPECT_EQ(mandarin[3], "zf_001");
    EXPECT_EQ(mandarin[57], "zf_099");
    EXPECT_EQ(mandarin[58], "zm_009");
    EXPECT_EQ(mandarin.back(), "zm_100");
    // The English list holds every Spanish, French and Japanese voice.
    const std::set<std::string> englishSet(english.begin(), english.end());
    // Pointers, because an initializer list cannot hold references and plain values would copy the
    // lists.
    for (const auto* list : {&KokoroAneConstants::spanishVoices(), &KokoroAneConstants::frenchVoices(),
                             &KokoroAneConstants::japaneseVoices()}) {
        for (const auto& voice : *list) EXPECT_TRUE(englishSet.contains(voice)) << voice;
    }
    EXPECT_EQ(KokoroAneConstants::japaneseG2PFiles.back(), "ja_words.txt");
}

TEST(KokoroAneVariant, NamesTheFiveLanguagePacks) {
    struct Case {
        KokoroAneVariant variant;
        const char* raw;
        const char* voice;
        Repo repo;
        bool voicesSubdir;
        std::size_t voiceCount;
    };
    // The rows follow allKokoroAneVariants, which the loop below compares by index. Spanish and
    // French share the English repository but keep a voice list and a default voice of their own.
    const Case cases[] = {
        {KokoroAneVariant::english, "english", "af_heart", Repo::kokoroAne, false, 54},
        {KokoroAneVariant::mandarin, "mandarin", "zf_001", Repo::kokoroAneZh, true, 103},
        {KokoroAneVariant::japanese, "japanese", "jf_alpha", Repo::kokoroAneJa, true, 5},
        {KokoroAneVariant::spanish, "spanish", "ef_dora", Repo::kokoroAne, false, 3},
        {KokoroAneVariant::french, "french", "ff_siwis", Repo::kokoroAne, false, 1},
    };
    // An ASSERT, since a longer table would make the loop read past the end of
    // allKokoroAneVariants.
    ASSERT_EQ(std::size(cases), allKokoroAneVariants.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allKokoroAneVariants[i], c.variant);
        EXPECT_EQ(rawValue(c.variant), c.raw);
        EXPECT_EQ(kokoroAneVariantFromRawValue(c.raw), c.variant);
        EXPECT_EQ(defaultVoice(c.variant), c.voice);
        EXPECT_EQ(repo(c.variant), c.repo);
        EXPECT_EQ(useVoicesSubdir(c.variant), c.voicesSubdir);
        EXPECT_EQ(knownVoices(c.variant).size(), c.voiceCount);
    }
    EXPECT_EQ(knownVoices(KokoroAneVariant::french), std::vector<std::string>{"ff_siwis"});
    // The match is exact: neither a capital letter nor a short form is accepted.
    EXPECT_EQ(kokoroAneVariantFromRawValue("English"), std::nullopt);
    EXPECT_EQ(kokoroAneVariantFromRawValue("EN"), std::nullopt);
    EXPECT_EQ(kokoroAneVersionFromRawValue("v3"), KokoroAneVersion::v3);
    EXPECT_EQ(kokoroAneVersionFromRawValue("legacy"), KokoroAneVersion::legacy);
    EXPECT_EQ(kokoroAneVersionFromRawValue("V3"), std::nullopt);
    EXPECT_EQ(rawValue(KokoroAneVersion::legacy), "legacy");
}

TEST(KokoroAneStage, NamesTheSevenStagesAndTheirBundles) {
    // One pair for each stage, in stage order. The loop takes its length from allKokoroAneStages
    // and indexes this table, so a stage added there needs a pair here. The bundle names cannot be
    // derived from the raw names, since three of them carry _v2.
    const std::pair<const char*, const char*> expected[] = {
        {"albert", "KokoroAlbert.mlmodelc"},      {"postAlbert", "KokoroPostAlbert.mlmodelc"},
        {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody_v2.mlmodelc"},
        {"noise", "KokoroNoise_v2.mlmodelc"},      {"vocoder", "KokoroVocoder.mlmodelc"},
        {"tail", "KokoroTail_v2.mlmodelc"},
    };
    for (std::size_t i = 0; i < allKokoroAneStages.size(); ++i) {
        EXPECT_EQ(rawValue(allKokoroAneStages[i]), expected[i].first);
        EXPECT_EQ(bundleName(allKokoroAneStages[i]), expected[i].second);
    }
    EXPECT_EQ(kokoroAneStageFromRawValue("postAlbert"), KokoroAneStage::postAlbert);
    EXPECT_EQ(kokoroAneStageFromRawValue("Albert"), std::nullopt);
}

TEST(KokoroAneStageTimings, SumAndCompareEveryField) {
    // Ten fields of 1.5 make 15; a field left out of the sum would give 13.5.
    KokoroAneStageTimings all{1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5};
    EXPECT_DOUBLE_EQ(all.totalMs(), 15.0);
    KokoroAneStageTimings a;
    KokoroAneStageTimings b;
    EXPECT_EQ(a, b);
    b.generator = 0.1;
    EXPECT_NE(a, b);
    EXPECT_DOUBLE_EQ(KokoroAneStageTimings().totalMs(), 0.0);
}

// Builds a small run whose numbers can be recognised after joining. encoderTokens is the sample
// count plus 2, and frames comes back in the ids and durations, so the order of the runs shows.
KokoroAneSynthesisResult run(std::vector<float> samples, int frames, bool fast) {
    KokoroAneSynthesisResult result;
    result.samples = std::move(samples);
    // Reads result.samples and not the parameter, which was moved from just before.
    result.encoderTokens = static_cast<int>(result.samples.size()) + 2;
    result.acousticFrames = frames;
    result.inputIds = {0, frames, 0};
    result.predictedDurations = {1, frames, 1};
    result.normalizedText = "text";
    result.phonemes = "ə";
    result.timings.albert = 2;
    result.timings.decoder = 0.5;
    result.usedFastVocoder = fast;
    return result;
}

TEST(KokoroAneSynthesisResult, ConcatenatesRunsBackToBack) {
    // Lists are appended and numbers added: tokens (2 + 2) + (1 + 2), frames 7 + 5, albert 2 + 2,
    // decoder 0.5 + 0.5.
    const auto joined = KokoroAneSynthesisResult::concatenating({run({0.1f, 0.2f}, 7, true), run({0.3f}, 5, false)});
    EXPECT_EQ(joined.samples, (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(joined.sampleRate, 24000);
    EXPECT_EQ(joined.encoderTokens, 4 + 3);
    EXPECT_EQ(joined.acousticFrames, 12);
    // Each run keeps the zeros at both its ends, so ids and durations still match index by index.
    EXPECT_EQ(joined.inputIds, (std::vector<std::int32_t>{0, 7, 0, 0, 5, 0}));
    EXPECT_EQ(joined.predictedDurations, (std::vector<std::int32_t>{1, 7, 1, 1, 5, 1}));
    EXPECT_DOUBLE_EQ(joined.timings.albert, 4);
    EXPECT_DOUBLE_EQ(joined.timings.decoder, 1);
    EXPECT_FALSE(joined.usedFastVocoder);  // only one of the two used it
    // Both runs have text and phonemes, but the joined result carries neither.
    EXPECT_FALSE(joined.normalizedText.has_value());
    EXPECT_TRUE(joined.phonemes.empty());

    // 48000 samples at 24000 a second are the 2.0 seconds checked below.
    const auto single = run(std::vector<float>(48000, 0.f), 3, true);
    const auto one = KokoroAneSynthesisResult::concatenating({single});
    EXPECT_EQ(one.samples, single.samples);
    EXPECT_EQ(one.inputIds, single.inputIds);
    EXPECT_EQ(one.timings, single.timings);
    EXPECT_TRUE(one.usedFastVocoder);
    // A single run loses its text as well, so the result is not a plain copy of it.
    EXPECT_FALSE(one.normalizedText.has_value());
    EXPECT_DOUBLE_EQ(one.durationSeconds(), 2.0);

    // Without runs the sample rate still has its usual value, and the fast flag is false, although
    // "every run used it" would hold for an empty list.
    const auto none = KokoroAneSynthesisResult::concatenating({});
    EXPECT_TRUE(none.samples.empty());
    EXPECT_EQ(none.sampleRate, 24000);
    EXPECT_EQ(none.encoderTokens, 0);
    EXPECT_FALSE(none.usedFastVocoder);
    EXPECT_DOUBLE_EQ(none.durationSeconds(), 0.0);
}

TEST(KokoroAneError, RendersOneSentencePerCase) {
    using E = KokoroAneError;
    // Each factory is paired with its full sentence. The phoneme limit of 510 is no argument but
    // comes from the error itself. Voice names are joined with a comma and a space, and an empty
    // list leaves the sentence ending after "Available: ".
    const std::pair<E, const char*> cases[] = {
        {E::modelNotLoaded("vocab.json"), "KokoroAne model 'vocab.json' not loaded. Call initialize() first."},
        {E::downloadFailed("timed out"), "KokoroAne download failed: timed out"},
        {E::vocabMissing("/m/vocab.json"), "KokoroAne vocab.json not found at /m/vocab.json."},
        {E::vocabParseFailed("/m/vocab.json", "not an object"), "KokoroAne vocab.json at /m/vocab.json is malformed: not an object"},
        {E::voicePackMissing("/m/af_heart.bin"), "KokoroAne voice pack not found at /m/af_heart.bin."},
        {E::voiceNotFound("x", KokoroAneVariant::french, {"ff_siwis"}),
         "KokoroAne voice 'x' is not available for the french variant. Available: ff_siwis"},
        {E::voiceNotFound("x", KokoroAneVariant::spanish, {}), "KokoroAne voice 'x' is not available for the spanish variant. Available: "},
        {E::voiceNotFound("y", KokoroAneVariant::japanese, {"jf_alpha", "jm_kumo"}),
         "KokoroAne voice 'y' is not available for the japanese variant. Available: jf_alpha, jm_kumo"},
        {E::invalidVoicePack("wrong size"), "KokoroAne voice pack is invalid: wrong size"},
        {E::phonemeSequenceTooLong(600), "KokoroAne phoneme sequence has 600 characters (max 510)."},
        {E::inputProcessingFailed("empty"), "KokoroAne input processing failed: empty"},
        {E::acousticFramesExceedCap(2500, 2000), "KokoroAne PostAlbert produced T_a=2500 frames > MAX_FRAMES=2000. Chunk the input."},
        {E::predictionFailed("vocoder", std::make_exception_ptr(std::runtime_error("bad input 'x'"))),
         "KokoroAne stage 'vocoder' failed: bad input 'x'"},
        {E::unexpectedOutputShape("albert", "[1, 512, 768]", "[1, 3]"),
         "KokoroAne stage 'albert' returned unexpected shape (expected [1, 512, 768], got [1, 3])."},
        {E::nonFiniteModelOutput("tail", "audio"),
         "KokoroAne stage 'tail' returned non-finite values in 'audio'. The CoreML runtime mis-executed the model on this "
         "OS (seen on iOS 27 betas)."},
        {E::audioConversionFailed("no samples"), "KokoroAne audio conversion failed: no samples"},
    };
    for (const auto& [error, sentence] : cases) {
        EXPECT_EQ(error.description(), sentence);
        EXPECT_STREQ(error.what(), sentence);
    }
    // The original exception is kept beside the rendered text and can be thrown again with its own
    // type.
    const auto prediction = E::predictionFailed("noise", std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(prediction.errorCase(), E::Case::predictionFailed);
    EXPECT_EQ(prediction.stage(), "noise");
    try {
        std::rethrow_exception(prediction.underlying());
    } catch (const std::runtime_error& underlying) {
        EXPECT_STREQ(underlying.what(), "boom");
    }
    // have() and cap() keep the numbers, so a caller need not read them out of the sentence.
    const E copy = E::acousticFramesExceedCap(2500, 2000);  // a copyable value
    EXPECT_EQ(copy.have(), 2500);
    EXPECT_EQ(copy.cap(), 2000);
}

}  // namespace
}  // namespace sonavel
