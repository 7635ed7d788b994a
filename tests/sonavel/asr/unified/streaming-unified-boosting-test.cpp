// Vocabulary boosting of the streaming unified recogniser with a real boosting session over
// a synthetic CTC pair: where provisional text is cut, what is rescored and committed, and
// how much audio is kept for rescoring.
//
// The recogniser decodes the scripted tokens of the unified test models (a tone in every
// frame that carries one); the CTC model hears, in each of its 1600-sample frames, the CTC
// token the tone's amplitude names. The word "▁a b e" is decoded where the CTC model hears
// "▁a b c", so rescoring puts the vocabulary term "Abc" in its place.

#include <gtest/gtest.h>

#include <cmath>

#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-test-models.hpp"
#include "sonavel/asr/parakeet/unified/streaming-unified-asr-manager.hpp"
#include "sonavel/asr/parakeet/unified/unified-asr-manager.hpp"
#include "sonavel/asr/streaming/streaming-audio.hpp"
#include "support/support.hpp"
#include "unified-test-models.hpp"

namespace sonavel {
namespace {

using streamingtests::monoBuffer;

enum BoostedToken : std::int64_t { boostedHello = 0, boostedWorld = 1, boostedA = 10, boostedB = 11, boostedE = 12 };

// The CTC token each decoded token's tone says: "hello" and "world" sound like the CTC
// model's "x" and "y"; "▁a", "b", "e" sound like "▁a", "b", "c".
float boostedToneLevel(std::int64_t token) {
    switch (token) {
    case boostedHello: return 0.1f;
    case boostedWorld: return 0.2f;
    case boostedA: return 0.3f;
    case boostedB: return 0.4f;
    default: return 0.5f;
    }
}

// One token per frame; frames 2 mod 5 are avoided so that every tone lies inside one CTC
// frame of an audio that starts on a multiple of 1600 samples.
std::vector<float> boostedAudio(const std::map<std::int64_t, std::int64_t>& tokensByFrame, std::int64_t frameCount) {
    std::vector<float> audio(static_cast<std::size_t>(frameCount * 1280), 0.0f);
    for (const auto& [frame, token] : tokensByFrame) {
        const float level = boostedToneLevel(token);
        for (std::size_t i = 320; i < 960; ++i) {
            audio[static_cast<std::size_t>(frame) * 1280 + i] = level * std::sin(0.4f * static_cast<float>(i));
        }
    }
    return audio;
}

int boostedCtcToken(std::span<const float> frame) {
    float peak = 0.0f;
    int loud = 0;
    for (float sample : frame) {
        peak = std::max(peak, std::abs(sample));
        if (std::abs(sample) >= 0.05f) ++loud;
    }
    if (loud < 64) return -1;
    return static_cast<int>(std::lround(peak * 10.0f)) - 1;
}

class StreamingUnifiedBoosting : public ::testing::Test {
protected:
    StreamingUnifiedBoosting() {
        testing::SyntheticCtcOptions heard;
        heard.frameToken = boostedCtcToken;
        testing::writeSyntheticCtcFolder(ctcFolder.path(), heard);
        testsupport::writeFile(ctcFolder / "tokenizer.json", R"({"model": {"type": "BPE",
            "vocab": {"x": 0, "y": 1, "\u2581a": 2, "b": 3, "c": 4, "\u2581d": 5, "e": 6},
            "merges": ["\u2581 a", "\u2581 d"]}})");
        ctcModels.emplace(CtcModels::loadDirect(ctcFolder.path(), CtcModelVariant::ctc110m));
    }

    std::unique_ptr<StreamingUnifiedAsrManager> loaded(const std::map<std::int64_t, std::int64_t>& tokensByFrame,
                                                       std::int64_t totalSamples) {
        models.reset();
        models = std::make_unique<unifiedtests::UnifiedTestModels>(folder / ("m" + std::to_string(loads++)), config);
        for (const auto& [frame, token] : tokensByFrame) models->state().script[frame] = {token};
        models->state().windowStartFrames = unifiedtests::plannedStartFrames(config, totalSamples);
        auto manager = std::make_unique<StreamingUnifiedAsrManager>(std::nullopt, config, UnifiedEncoderPrecision::int8);
        manager->loadModels(models->folder());
        return manager;
    }

    template <class Manager>
    void boost(Manager& manager) {
        // Without the spotter's rescue, so that only a rescored word takes the term.
        VocabularyRescorer::Config rescorer;
        rescorer.spotterRescueEnabled = false;
        manager.configureVocabularyBoosting(CustomVocabularyContext{{CustomVocabularyTerm("Abc")}}, *ctcModels, rescorer,
                                            VocabularyBoostingSession::Thresholds::defaultThresholds());
    }

    static void appendInBlocks(StreamingUnifiedAsrManager& manager, std::span<const float> audio, std::size_t block) {
        for (std::size_t at = 0; at < audio.size(); at += block) {
            manager.appendAudio(monoBuffer(audio.subspan(at, std::min(block, audio.size() - at))));
            manager.processBufferedAudio();
        }
    }

    UnifiedConfig config = UnifiedConfig::parakeetEnglish(7, 7);
    testsupport::TemporaryFolder folder, ctcFolder;
    std::optional<CtcModels> ctcModels;
    std::unique_ptr<unifiedtests::UnifiedTestModels> models;
    int loads = 0;
};

TEST(StreamingUnifiedSegmentCut, CutsBeforeTheLastWordStartThatIsNotTheFirst) {
    auto entries = [](std::vector<std::string> texts) {
        std::vector<TokenTiming> timings;
        for (auto& text : texts) timings.push_back({std::move(text), 0, 0.0, 0.08, 0.9f});
        return timings;
    };
    struct Case {
        std::vector<std::string> texts;
        bool force;
        std::optional<std::size_t> cut;
    };
    const Case cases[] = {
        {{" hello", "s", " world"}, false, 2},
        {{" hello", " big", "s", " world", "s"}, false, 3},
        {{" hello", "s", "!"}, false, std::nullopt},  // the only word start is the first entry
        {{"s", "!"}, false, std::nullopt},
        {{"s", " world"}, false, 1},
        {{" hello", "s", "!"}, true, 3},
        {{}, true, std::nullopt},
        {{}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.texts) + (c.force ? " forced" : ""));
        EXPECT_EQ(StreamingUnifiedAsrManager::vocabSegmentCut(entries(c.texts), c.force), c.cut);
    }
}

TEST(StreamingUnifiedSegmentCut, LocalTimingsStartAtTheSegmentAndDropWhatCameBefore) {
    const std::vector<TokenTiming> timings = {
        {" a", 1, 0.9, 1.0, 0.5f}, {"b", 2, 1.0, 1.5, 0.6f}, {"c", 3, 1.2, 1.3, 0.7f}};
    const auto local = StreamingUnifiedAsrManager::segmentLocalTimings(timings, 1.0);
    ASSERT_EQ(local.size(), 2u);
    EXPECT_EQ(local[0].token, "b");
    EXPECT_DOUBLE_EQ(local[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(local[0].endTime, 0.5);
    EXPECT_EQ(local[1].tokenId, 3);
    EXPECT_NEAR(local[1].startTime, 0.2, 1e-12);
    EXPECT_FLOAT_EQ(local[1].confidence, 0.7f);
    // An end before the segment start (a timing clamped by its successor) becomes 0.
    EXPECT_DOUBLE_EQ(StreamingUnifiedAsrManager::segmentLocalTimings({{"x", 0, 2.0, 1.5, 1.0f}}, 2.0)[0].endTime, 0.0);
}

// Under 15 s of kept audio nothing is committed until finish, which rescores everything as
// one segment.
TEST_F(StreamingUnifiedBoosting, FinishCommitsEverythingAsOneRescoredSegment) {
    const std::map<std::int64_t, std::int64_t> spoken = {{20, boostedHello}, {50, boostedA}, {51, boostedB}, {53, boostedE}, {80, boostedWorld}};
    const auto audio = boostedAudio(spoken, 100);
    auto manager = loaded(spoken, static_cast<std::int64_t>(audio.size()));
    boost(*manager);
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    appendInBlocks(*manager, audio, 16000);
    auto inside = manager->inspect();
    EXPECT_EQ(inside.rescoredTranscript, "");
    EXPECT_GT(inside.provisionalTokens, 0u);
    EXPECT_EQ(manager->getPartialTranscript(), "hello abe world");
    EXPECT_TRUE(manager->consumeVocabularyReplacements().empty());

    EXPECT_EQ(manager->finish(), "hello Abc world");
    inside = manager->inspect();
    EXPECT_EQ(inside.provisionalTokens, 0u);
    EXPECT_EQ(inside.rescoredTranscript, " hello Abc world");
    EXPECT_EQ(inside.vocabAudioSamples, 0u);  // nothing pending: no audio kept
    EXPECT_EQ(partials.back(), "hello Abc world");
    const auto replacements = manager->consumeVocabularyReplacements();
    ASSERT_EQ(replacements.size(), 1u);
    EXPECT_EQ(replacements[0].originalWord, "abe");
    EXPECT_EQ(replacements[0].replacementWord, "Abc");
    EXPECT_TRUE(manager->consumeVocabularyReplacements().empty());
    // Timings keep the decoded tokens.
    EXPECT_EQ(manager->consumeTokenTimings().size(), 5u);
}

// With 15 s of kept audio the provisional text is cut before its last word start; the next
// segment, modified by rescoring, is committed after a space because its text began with one.
TEST_F(StreamingUnifiedBoosting, SegmentsAreCutAtAWordStartAndKeepTheirSpace) {
    const std::map<std::int64_t, std::int64_t> spoken = {{20, boostedHello}, {190, boostedA}, {191, boostedB}, {193, boostedE}, {230, boostedWorld}};
    const auto audio = boostedAudio(spoken, 250);
    auto manager = loaded(spoken, static_cast<std::int64_t>(audio.size()));
    boost(*manager);
    // 16.5 s: frames up to 196 are decoded, "hello" and "▁a b e" are provisional.
    appendInBlocks(*manager, std::span(audio).first(264000), 16000);
    auto inside = manager->inspect();
    EXPECT_EQ(inside.rescoredTranscript, " hello");
    EXPECT_EQ(inside.provisionalTokens, 3u);
    // The kept audio starts one second before the first provisional token (frame 190, 15.2 s).
    EXPECT_EQ(inside.vocabAudioGlobalStart, (190 * 1280) - 16000);
    EXPECT_EQ(inside.vocabAudioGlobalStart + static_cast<std::int64_t>(inside.vocabAudioSamples), 264000);
    EXPECT_EQ(manager->getPartialTranscript(), "hello abe");

    appendInBlocks(*manager, std::span(audio).subspan(264000), 16000);
    EXPECT_EQ(manager->finish(), "hello Abc world");
    EXPECT_EQ(manager->inspect().rescoredTranscript, " hello Abc world");
}

// Tokens decoded from audio that came before boosting was configured are older than the kept
// audio: their segment is committed as decoded, although the CTC model hears the term in it.
TEST_F(StreamingUnifiedBoosting, ASegmentOlderThanTheKeptAudioIsCommittedUnrescored) {
    const std::map<std::int64_t, std::int64_t> spoken = {{5, boostedA},    {6, boostedB},    {8, boostedE},
                                                         {100, boostedA}, {101, boostedB}, {103, boostedE}};
    const auto audio = boostedAudio(spoken, 120);
    const std::size_t beforeBoosting = 12 * 1280;  // the first word, not yet decoded
    for (bool boostFirst : {true, false}) {
        SCOPED_TRACE(boostFirst ? "boosting from the start" : "boosting after the first word");
        auto manager = loaded(spoken, static_cast<std::int64_t>(audio.size()));
        if (boostFirst) boost(*manager);
        manager->appendAudio(monoBuffer(std::span(audio).first(beforeBoosting)));
        manager->processBufferedAudio();
        EXPECT_EQ(manager->getPartialTranscript(), "");
        if (!boostFirst) boost(*manager);
        appendInBlocks(*manager, std::span(audio).subspan(beforeBoosting), 16000);
        EXPECT_EQ(manager->finish(), boostFirst ? "Abc Abc" : "abe abe");
        EXPECT_EQ(manager->consumeVocabularyReplacements().empty(), !boostFirst);
    }
}

// With nothing provisional the kept audio never holds more than one window, even while audio
// keeps arriving after finish.
TEST_F(StreamingUnifiedBoosting, KeptAudioIsBoundedWhenNothingIsPending) {
    const std::map<std::int64_t, std::int64_t> spoken = {{20, boostedHello}};
    const auto silence = boostedAudio({}, 500);  // 40 s
    auto manager = loaded({}, static_cast<std::int64_t>(silence.size()));
    boost(*manager);
    const auto window = static_cast<std::size_t>(config.windowSamples());
    for (std::size_t at = 0; at < silence.size(); at += 16000) {
        manager->appendAudio(monoBuffer(std::span(silence).subspan(at, std::min<std::size_t>(16000, silence.size() - at))));
        manager->processBufferedAudio();
        const auto inside = manager->inspect();
        EXPECT_LE(inside.vocabAudioSamples, window);
        // The kept audio always ends with the last sample received.
        EXPECT_EQ(inside.vocabAudioGlobalStart + static_cast<std::int64_t>(inside.vocabAudioSamples),
                  static_cast<std::int64_t>(std::min(at + 16000, silence.size())));
    }
    EXPECT_EQ(manager->finish(), "");

    // A word decoded, committed by finish, then audio that is never decoded.
    const auto audio = boostedAudio(spoken, 40);
    manager = loaded(spoken, static_cast<std::int64_t>(audio.size()));
    boost(*manager);
    appendInBlocks(*manager, audio, 16000);
    EXPECT_EQ(manager->finish(), "hello");
    for (int second = 0; second < 20; ++second) {
        manager->appendAudio(monoBuffer(std::span(silence).first(16000)));
        manager->processBufferedAudio();
        EXPECT_LE(manager->inspect().vocabAudioSamples, window);
    }
    EXPECT_EQ(manager->finish(), "hello");
}

// The offline recogniser rescores the whole recording once; timings keep the decoded tokens.
TEST_F(StreamingUnifiedBoosting, TheOfflineRecogniserRescoresTheWholeRecording) {
    const std::map<std::int64_t, std::int64_t> spoken = {{20, boostedHello}, {190, boostedA}, {191, boostedB}, {193, boostedE}, {230, boostedWorld}};
    const auto audio = boostedAudio(spoken, 250);
    models = std::make_unique<unifiedtests::UnifiedTestModels>(folder / "offline", config);
    for (const auto& [frame, token] : spoken) models->state().script[frame] = {token};
    for (auto start : UnifiedBatchLayout{config}.chunkStarts(static_cast<std::int64_t>(audio.size()))) {
        models->state().windowStartFrames.push_back(start / config.frameSamples);
    }
    UnifiedAsrManager manager(std::nullopt, config, UnifiedEncoderPrecision::int8);
    manager.loadModels(models->folder());
    EXPECT_EQ(manager.transcribe(audio), "hello abe world");
    boost(manager);
    models->state().encoderCalls = 0;
    const auto result = manager.transcribeDetailed(audio);
    EXPECT_EQ(models->state().encoderCalls.load(), 2);  // two windows, merged at their seam
    EXPECT_EQ(result.text, "hello Abc world");
    EXPECT_EQ(result.ctcAppliedTerms, (std::vector<std::string>{"Abc"}));
    ASSERT_TRUE(result.ctcReplacements.has_value());
    ASSERT_EQ(result.ctcReplacements->size(), 1u);
    EXPECT_EQ(result.ctcReplacements->front().originalWord, "abe");
    ASSERT_TRUE(result.tokenTimings.has_value());
    EXPECT_EQ(result.tokenTimings->size(), 5u);
    models->state().encoderCalls = 0;  // the scripted encoder finds each window's start by its call
    const auto withTimings = manager.transcribeWithTimings(audio);
    EXPECT_EQ(withTimings.text, "hello Abc world");
    EXPECT_EQ(withTimings.tokenTimings.size(), 5u);
    EXPECT_EQ(withTimings.tokenTimings[3].token, "e");
    models->state().encoderCalls = 0;
    EXPECT_EQ(manager.transcribe(audio), "hello Abc world");
}

}  // namespace
}  // namespace sonavel
