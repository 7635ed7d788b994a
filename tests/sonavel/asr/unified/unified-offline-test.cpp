// The offline unified recogniser over scripted audio: window layout, seams, text,
// timings, confidence, the live face, and the catalogue of streaming variants.

#include <gtest/gtest.h>

#include "sonavel/asr/parakeet/streaming/eou/streaming-eou-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/streaming-model-variant.hpp"
#include "sonavel/asr/parakeet/unified/streaming-unified-asr-manager.hpp"
#include "sonavel/asr/parakeet/unified/unified-asr-manager.hpp"
#include "sonavel/asr/streaming/streaming-audio.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "support/support.hpp"
#include "unified-test-models.hpp"

namespace sonavel {
namespace {

using Script = std::map<std::int64_t, std::vector<std::int64_t>>;

// A window is the largest whole number of 1280-sample frames within 15 seconds: 240000 / 1280 is
// 187.5, so 187 frames or 239360 samples. Taking off the two-second overlap of 32000 leaves a
// stride of 207360, exactly 162 frames, which keeps window starts on frame boundaries.
TEST(UnifiedBatchLayoutTest, FifteenSecondWindowsOverlapByTwo) {
    UnifiedBatchLayout layout{UnifiedConfig::parakeetEnglish(13, 13)};
    EXPECT_EQ(layout.windowFrames(), 187);
    EXPECT_EQ(layout.windowSamples(), 239360);
    EXPECT_EQ(layout.overlapSamples(), 32000);
    EXPECT_EQ(layout.strideSamples(), 207360);
    struct Case {
        std::int64_t total;
        std::vector<std::int64_t> starts;
    };
    // A further window starts when the previous one does not reach the end. 239360 samples fit in
    // one window and one more sample calls for a second, while empty audio gets none. For 500000
    // the second window ends at 446720, so a third starts at 414720.
    for (const auto& c : std::vector<Case>{{0, {}},
                                           {1, {0}},
                                           {239360, {0}},
                                           {239361, {0, 207360}},
                                           {500000, {0, 207360, 414720}},
                                           {207360 + 32000, {0}},
                                           {207360 + 32001, {0, 207360}}}) {
        EXPECT_EQ(layout.chunkStarts(c.total), c.starts) << c.total;
    }
    // These are half-open frame ranges in the clip. The last ends with the audio and not with the
    // window: 500000 / 1280 is 390.6, cut to 390.
    EXPECT_EQ(UnifiedAsrManager::windowFrames(layout, 500000),
              (std::vector<WindowFrames>{{0, 187}, {162, 349}, {324, 390}}));
}

// A token lasts one frame of 0.08 s unless the next token or the end of the clip comes sooner. The
// first two share frame 10, so the first is cut from 0.88 to 0.8 and has no length. Token 7 has no
// piece in the vocabulary and gets no timing.
TEST(UnifiedOfflineTimings, OverlapsAreClampedAndTheLastEndsByTheClip) {
    const std::unordered_map<std::int64_t, std::string> vocabulary = {{0, "▁hi"}, {1, "s"}};
    auto timings = UnifiedAsrManager::tokenTimings({{0, 10, 0.9f, 0}, {1, 10, 0.8f, 0}, {7, 11, 0.5f, 0}}, 0.08, vocabulary,
                                                   std::nullopt);
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_DOUBLE_EQ(timings[0].startTime, 0.8);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 0.8);
    EXPECT_DOUBLE_EQ(timings[1].endTime, 0.88);
    EXPECT_EQ(timings[0].token, " hi");
    // Frame 2 starts at 0.16 and would end at 0.24, so the clip length of 0.2 cuts it.
    auto clipped = UnifiedAsrManager::tokenTimings({{1, 2, 0.7f, 0}}, 0.08, vocabulary, 0.2);
    ASSERT_EQ(clipped.size(), 1u);
    EXPECT_DOUBLE_EQ(clipped[0].startTime, 0.16);
    EXPECT_DOUBLE_EQ(clipped[0].endTime, 0.2);
}

// Applying a rescoring takes over the new text and the detected terms but keeps the earlier
// confidence. Replacements not marked shouldReplace are dropped, and when none is left both
// optional lists stay unset instead of becoming empty.
TEST(UnifiedOfflineRescoring, TermsAndReplacementsAreAbsentWhenNoneApplied) {
    ASRResult result;
    result.text = "old";
    result.confidence = 0.7f;
    result.duration = 2;
    result.processingTime = 0.1;
    auto replacement = [](const char* original, std::optional<std::string> word, bool shouldReplace) {
        RescoringResult made;
        made.originalWord = original;
        made.replacementWord = std::move(word);
        made.shouldReplace = shouldReplace;
        return made;
    };
    VocabularyRescorer::RescoreOutput output;
    output.text = "new";
    output.replacements = {replacement("x", "X", false)};
    output.wasModified = true;
    output.detectedTerms = {"Term"};
    auto applied = UnifiedAsrManager::applying(output, result);
    EXPECT_EQ(applied.text, "new");
    EXPECT_EQ(applied.ctcDetectedTerms, (std::vector<std::string>{"Term"}));
    EXPECT_FALSE(applied.ctcAppliedTerms.has_value());
    EXPECT_FALSE(applied.ctcReplacements.has_value());
    EXPECT_EQ(applied.confidence, 0.7f);
    // With these two added, three replacements go in and two come out. The first one, "x", is
    // still filtered away, which is why "y" is at index 0.
    output.replacements.push_back(replacement("y", "Why", true));
    output.replacements.push_back(replacement("z", std::nullopt, true));
    applied = UnifiedAsrManager::applying(output, result);
    EXPECT_EQ(applied.ctcAppliedTerms, (std::vector<std::string>{"Why"}));
    ASSERT_EQ(applied.ctcReplacements->size(), 2u);  // a replacement without a word counts, names no term
    EXPECT_EQ(applied.ctcReplacements->at(0).originalWord, "y");
}

class UnifiedOffline : public ::testing::Test {
protected:
    // Builds scripted models for audio of the given length and a manager loaded from them. Pass
    // the length of the audio to be transcribed, because the window starts are worked out from it.
    // A second call replaces models, so later reads of its state refer to the newest set.
    std::unique_ptr<UnifiedAsrManager> loaded(const Script& script, std::int64_t totalSamples) {
        // The counter gives each set of models its own folder, so a second load in one test does
        // not write over the first.
        models = std::make_unique<unifiedtests::UnifiedTestModels>(folder / ("m" + std::to_string(loads++)), config);
        models->state().script = script;
        UnifiedBatchLayout layout{config};
        // The script is keyed by frames of the whole clip, so the models are told at which frame
        // each window begins. The division is exact because the stride is a whole number of
        // frames.
        for (auto start : layout.chunkStarts(totalSamples)) models->state().windowStartFrames.push_back(start / 1280);
        auto manager = std::make_unique<UnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
        manager->loadModels(models->folder());
        return manager;
    }

    UnifiedConfig config = UnifiedConfig::parakeetEnglish(13, 13);
    testsupport::TemporaryFolder folder;
    std::unique_ptr<unifiedtests::UnifiedTestModels> models;
    int loads = 0;
};

// The 390 frames are covered by three windows, starting at frames 0, 162 and 324. Tokens at frames
// 170, 175 and 330 lie in two windows, and the merge must keep one copy of each.
TEST_F(UnifiedOffline, TranscribesAcrossWindowSeams) {
    // Words in every window and in both overlaps (frames 162-187 and 324-349).
    const Script script = {{5, {0}}, {100, {1}}, {170, {3}}, {175, {4}}, {250, {5}}, {330, {0}}, {385, {1, 2}}};
    const auto audio = unifiedtests::scriptedAudio(script, 390);
    ASSERT_EQ(audio.size(), 499200u);
    auto manager = loaded(script, static_cast<std::int64_t>(audio.size()));
    auto result = manager->transcribeDetailed(audio);
    EXPECT_EQ(models->state().encoderCalls.load(), 3);
    EXPECT_EQ(result.text, "hello world again! ok hello worlds");
    ASSERT_TRUE(result.tokenTimings.has_value());
    // The script holds eight tokens. Keeping both copies of the three in the overlaps would give
    // eleven.
    ASSERT_EQ(result.tokenTimings->size(), 8u);
    // Timings count from the start of the clip, not of the window, so the token at frame 170
    // starts at 13.6 s.
    EXPECT_DOUBLE_EQ(result.tokenTimings->at(2).startTime, 170 * 0.08);
    EXPECT_DOUBLE_EQ(result.duration, 499200 / 16000.0);
    EXPECT_FALSE(result.ctcReplacements.has_value());
}

// Token 7 has no piece, so it adds neither text nor a timing, yet its confidence of 0.57 still
// enters the mean: (0.5 + 0.57) / 2 = 0.535.
TEST_F(UnifiedOffline, ConfidenceCountsTokensWithoutPieces) {
    const Script script = {{2, {0}}, {6, {7}}};
    const auto audio = unifiedtests::scriptedAudio(script, 10);
    auto manager = loaded(script, static_cast<std::int64_t>(audio.size()));
    auto result = manager->transcribeDetailed(audio);
    EXPECT_EQ(result.text, "hello");
    EXPECT_EQ(result.tokenTimings->size(), 1u);
    EXPECT_FLOAT_EQ(result.confidence, (0.5f + 0.57f) / 2);

    // Empty audio must return a complete result without running the encoder: empty text, a list of
    // timings that is present but empty, and a confidence of 0.1 where there are no tokens to
    // average. The zero encoder count below belongs to this second set of models.
    auto empty = loaded({}, 0);
    auto nothing = empty->transcribeDetailed({});
    EXPECT_EQ(nothing.text, "");
    EXPECT_FLOAT_EQ(nothing.confidence, 0.1f);
    EXPECT_EQ(nothing.duration, 0.0);
    EXPECT_TRUE(nothing.tokenTimings->empty());
    EXPECT_EQ(models->state().encoderCalls.load(), 0);
}

// Through the live interface, appending and processing produce no partial text. The transcript
// appears when finish runs, which returns it, stores it as the partial transcript and passes it to
// the callback.
TEST_F(UnifiedOffline, TheLiveFaceTranscribesAtFinish) {
    const Script script = {{1, {3}}, {4, {4}}};
    const auto audio = unifiedtests::scriptedAudio(script, 8);
    auto manager = loaded(script, static_cast<std::int64_t>(audio.size()));
    EXPECT_EQ(manager->displayName(), "Parakeet Unified 0.6B (offline 15s batch)");
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    manager->appendAudio(streamingtests::monoBuffer(audio));
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->finish(), "again!");
    EXPECT_EQ(manager->getPartialTranscript(), "again!");
    // The first finish used up the buffered audio, so the second has nothing to transcribe. It
    // still replaces the stored text and calls the callback with an empty string, hence the two
    // entries in partials.
    EXPECT_EQ(manager->finish(), "");
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(partials, (std::vector<std::string>{"again!", ""}));
    // Cleanup gives up the loaded models, so a later transcription has to throw and not return an
    // empty result.
    manager->cleanup();
    EXPECT_THROW(manager->transcribe(std::vector<float>(100)), ASRError);
}

// Front and back pin the ends of the list, and the round trip through raw values covers what lies
// between. A new variant needs a change to the count and a row in the table below.
TEST(StreamingModelVariantTest, TheCatalogueInOrder) {
    const auto& all = allStreamingModelVariants();
    ASSERT_EQ(all.size(), 11u);
    EXPECT_EQ(all.front(), StreamingModelVariant::parakeetEou160ms);
    EXPECT_EQ(all.back(), StreamingModelVariant::parakeetUnifiedOffline15s);
    for (auto variant : all) EXPECT_EQ(streamingModelVariantFromRawValue(rawValue(variant)), variant);
    EXPECT_EQ(streamingModelVariantFromRawValue("parakeet-eou-160ms"), StreamingModelVariant::parakeetEou160ms);
    EXPECT_FALSE(streamingModelVariantFromRawValue("parakeet-unified"));
    // "nemotron" names an engine family and not a variant, so the same string fails in one parser
    // and succeeds in the other.
    EXPECT_FALSE(streamingModelVariantFromRawValue("nemotron"));
    EXPECT_EQ(streamingEngineFamilyFromRawValue("nemotron"), StreamingEngineFamily::nemotron);
    EXPECT_EQ(rawValue(StreamingEngineFamily::parakeetEou), "parakeet-eou");

    struct Case {
        StreamingModelVariant variant;
        const char* name;
        Repo repo;
        StreamingEngineFamily family;
        // Kept apart from name because a manager without loaded models reports its own figure: the
        // 320 ms EOU variant answers 630ms, and the 1120 and 560 ms Nemotron variants answer
        // 2240ms.
        const char* managerName;
    };
    using V = StreamingModelVariant;
    using F = StreamingEngineFamily;
    for (const auto& c : std::vector<Case>{
             {V::parakeetEou160ms, "Parakeet EOU 120M (160ms)", Repo::parakeetEou160, F::parakeetEou, "Parakeet EOU 120M (160ms)"},
             {V::parakeetEou320ms, "Parakeet EOU 120M (320ms)", Repo::parakeetEou320, F::parakeetEou, "Parakeet EOU 120M (630ms)"},
             {V::parakeetEou1280ms, "Parakeet EOU 120M (1280ms)", Repo::parakeetEou1280, F::parakeetEou, "Parakeet EOU 120M (1280ms)"},
             {V::nemotron2240ms, "Nemotron 0.6B (2240ms)", Repo::nemotronStreaming2240, F::nemotron, "Nemotron 0.6B (2240ms)"},
             {V::nemotron1120ms, "Nemotron 0.6B (1120ms)", Repo::nemotronStreaming1120, F::nemotron, "Nemotron 0.6B (2240ms)"},
             {V::nemotron560ms, "Nemotron 0.6B (560ms)", Repo::nemotronStreaming560, F::nemotron, "Nemotron 0.6B (2240ms)"},
             {V::parakeetUnified2080ms, "Parakeet Unified 0.6B (2080ms)", Repo::parakeetUnified, F::parakeetUnified, "Parakeet Unified 0.6B (2080ms)"},
             {V::parakeetUnified1120ms, "Parakeet Unified 0.6B (1120ms)", Repo::parakeetUnified, F::parakeetUnified, "Parakeet Unified 0.6B (1120ms)"},
             {V::parakeetUnified320ms, "Parakeet Unified 0.6B (320ms)", Repo::parakeetUnified, F::parakeetUnified, "Parakeet Unified 0.6B (320ms)"},
             {V::parakeetUnified640ms, "Parakeet Unified 0.6B (640ms)", Repo::parakeetUnified, F::parakeetUnified, "Parakeet Unified 0.6B (640ms)"},
             {V::parakeetUnifiedOffline15s, "Parakeet Unified 0.6B (offline 15s batch)", Repo::parakeetUnified, F::parakeetUnified,
              "Parakeet Unified 0.6B (offline 15s batch)"},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(displayName(c.variant), c.name);
        EXPECT_EQ(repo(c.variant), c.repo);
        EXPECT_EQ(engineFamily(c.variant), c.family);
        // A chunk size is present exactly when the variant belongs to the matching family, so
        // callers can tell from the optional whether it applies.
        EXPECT_EQ(eouChunkSize(c.variant).has_value(), c.family == F::parakeetEou);
        EXPECT_EQ(nemotronChunkSize(c.variant).has_value(), c.family == F::nemotron);
        auto manager = createManager(c.variant);
        EXPECT_EQ(manager->displayName(), c.managerName);
        // Without a configuration each recogniser still holds one: the default.
        if (auto* eou = dynamic_cast<StreamingEouAsrManager*>(manager.get())) {
            EXPECT_EQ(eou->chunkSize(), *eouChunkSize(c.variant));
            EXPECT_EQ(eou->eouDebounceMs(), 1280);
            EXPECT_EQ(eou->configuration().computeUnits, platform::ComputeUnits::all);
        } else if (auto* nemotron = dynamic_cast<StreamingNemotronAsrManager*>(manager.get())) {
            EXPECT_EQ(nemotron->mlConfiguration().computeUnits, platform::ComputeUnits::all);
        } else if (auto* streaming = dynamic_cast<StreamingUnifiedAsrManager*>(manager.get())) {
            EXPECT_EQ(streaming->config(), *unifiedConfig(c.variant));
            EXPECT_EQ(streaming->encoderPrecision(), UnifiedEncoderPrecision::int8);
            EXPECT_EQ(streaming->mlConfiguration().computeUnits, platform::ComputeUnits::all);
        } else {
            // What remains must be the offline recogniser. The assertion is fatal because the
            // lines after it use the pointer.
            auto* offline = dynamic_cast<UnifiedAsrManager*>(manager.get());
            ASSERT_NE(offline, nullptr);
            // The offline variant belongs to the unified family but has no streaming
            // configuration, so its manager falls back to 13 and 13 frames.
            EXPECT_FALSE(unifiedConfig(c.variant).has_value());
            EXPECT_EQ(offline->config(), UnifiedConfig::parakeetEnglish(13, 13));
            EXPECT_EQ(offline->encoderPrecision(), UnifiedEncoderPrecision::int8);
        }
    }
    // Chunk 7 with look-ahead 1 makes (7 + 1) * 80 = 640 ms, which sets this variant apart from
    // those with equal chunk and look-ahead.
    EXPECT_EQ(unifiedConfig(V::parakeetUnified640ms)->rightFrames, 1);
    const platform::ModelConfiguration given{.computeUnits = platform::ComputeUnits::cpuOnly};
    // A configuration passed in must reach the manager in place of the default, which the table
    // above showed to be all compute units.
    auto withGiven = createManager(V::nemotron560ms, given);
    // Casting to a reference throws std::bad_cast if the manager is of another type, so no null
    // check is needed.
    EXPECT_EQ(dynamic_cast<StreamingNemotronAsrManager&>(*withGiven).mlConfiguration().computeUnits,
              platform::ComputeUnits::cpuOnly);
}

}  // namespace
}  // namespace sonavel
