/*
 * Checks how sliding-window settings in seconds become a sample count, which sums are refused, and
 * how the settings turn into the recogniser's own configuration. Cases start from a preset or a
 * default value, change a copy or chain applying(), then ask for windowSamples(), validate() or
 * asrConfig(). The last test covers error texts, the tokens of an update and the identity of
 * cursors.
 */
#include "sonavel/asr/parakeet/sliding-window/sliding-window-config.hpp"

#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

TEST(SlidingWindowConfigTest, PresetsAndWindowLengths) {
    const auto standard = SlidingWindowAsrConfig::defaultPreset();
    EXPECT_EQ(standard.windowSamples(), 240000);
    EXPECT_NO_THROW(standard.validate());
    EXPECT_EQ(standard.confirmationThreshold, 0.85);
    const auto streaming = SlidingWindowAsrConfig::streaming();
    EXPECT_EQ(streaming.hypothesisChunkSeconds, 1.0);
    EXPECT_EQ(streaming.confirmationThreshold, 0.8);
    EXPECT_EQ(streaming.windowSamples(), 240000);

    struct Row {
        double chunk;
        double hypothesis;
    };
    // The expected intervals fit half the chunk, capped at one second: 5.0 gives 1.0 and 1.2 gives
    // 0.6. A NaN chunk has to end at the cap instead of spreading into the interval.
    for (const auto& row : {Row{5.0, 1.0}, Row{1.2, 0.6}, Row{std::numeric_limits<double>::quiet_NaN(), 1.0}}) {
        SCOPED_TRACE(row.chunk);
        const auto custom = SlidingWindowAsrConfig::custom(row.chunk, 0.9);
        EXPECT_EQ(custom.hypothesisChunkSeconds, row.hypothesis);
        EXPECT_EQ(custom.confirmationThreshold, 0.9);
        EXPECT_EQ(custom.leftContextSeconds, 2.0);
    }

    // Each term is truncated on its own.
    SlidingWindowAsrConfig tiny;
    // 0.00003 s is 0.48 samples and truncates to 0; 1.00003 s is 16000.48 and truncates to 16000.
    // Adding the seconds first would give 1.00009 s, which is 16001 samples.
    tiny.leftContextSeconds = tiny.rightContextSeconds = 0.00003;
    tiny.chunkSeconds = 1.00003;
    EXPECT_EQ(tiny.windowSamples(), 16000);
    tiny.chunkSeconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW(tiny.windowSamples(), std::logic_error);
    // 5.0e14 s is 8.0e18 samples, under the signed 64-bit limit of about 9.22e18. Three of them
    // make 2.4e19, so checking each conversion is not enough: the addition has to be checked too.
    tiny.chunkSeconds = 5.0e14;
    tiny.leftContextSeconds = 5.0e14;  // each fits 64 bits, the sum does not
    tiny.rightContextSeconds = 5.0e14;
    EXPECT_THROW(tiny.windowSamples(), std::logic_error);
}

TEST(SlidingWindowConfigTest, ValidationAndRecogniserSettings) {
    auto wide = SlidingWindowAsrConfig::defaultPreset();
    // Left context and chunk take 13 s of the preset, so 2.5 s on the right gives 15.5 s, or 15.5
    // * 16000 = 248000 samples.
    wide.rightContextSeconds = 2.5;
    try {
        wide.validate();
        ADD_FAILURE() << "no error";
    } catch (const SlidingWindowAsrError& error) {
        EXPECT_EQ(error.errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
        EXPECT_STREQ(error.what(), "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.5s (248000 "
                                   "samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    }

    TdtConfig settings;
    settings.blankId = 1024;
    settings.maxSymbolsPerStep = 3;
    // Each applying() result keeps what the one before it set: the checks below find both the
    // decoder settings and the language.
    const auto config = SlidingWindowAsrConfig::defaultPreset().applying(settings).applying(Language::french);
    EXPECT_EQ(config.language, Language::french);
    const auto asr = config.asrConfig();
    EXPECT_EQ(asr.tdtConfig, settings);
    EXPECT_EQ(asr.sampleRate, 16000);
    EXPECT_EQ(asr.parallelChunkConcurrency, 4);
    EXPECT_TRUE(asr.streamingEnabled);
    EXPECT_EQ(asr.streamingThreshold, 480000);
    EXPECT_FALSE(asr.melChunkContextOverride);
    EXPECT_FALSE(asr.dualDecodeArbitration);
    EXPECT_TRUE(asr.seamGapRepair);
    EXPECT_EQ(asr.seamGapRepairMinGapSeconds, 0.5);
    EXPECT_EQ(SlidingWindowAsrConfig::defaultPreset().asrConfig().tdtConfig, TdtConfig{});
    EXPECT_EQ(SlidingWindowAsrConfig::defaultPreset().asrConfig().tdtConfig.blankId, 8192);
}

TEST(SlidingWindowConfigTest, ErrorsAndUpdates) {
    EXPECT_STREQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::system).what(), "A stream already exists for source: system");
    EXPECT_STREQ(SlidingWindowAsrError::streamAlreadyExists(AudioSource::microphone).what(),
                 "A stream already exists for source: microphone");
    const auto underlying = std::make_exception_ptr(std::runtime_error("the model broke"));
    // The text of the wrapped exception follows a fixed prefix. Reading what() from a temporary is
    // fine here, as the temporary lives until the comparison is over.
    EXPECT_STREQ(SlidingWindowAsrError::modelProcessingFailed(underlying).what(), "Model processing failed: the model broke");
    EXPECT_STREQ(SlidingWindowAsrError::audioBufferProcessingFailed(underlying).what(), "Audio buffer processing failed: the model broke");
    EXPECT_STREQ(SlidingWindowAsrError::audioConversionFailed(underlying).what(), "Audio conversion failed: the model broke");
    EXPECT_STREQ(SlidingWindowAsrError::modelsNotLoaded().what(), "ASR models have not been loaded");
    EXPECT_STREQ(SlidingWindowAsrError::bufferOverflow().what(), "Audio buffer overflow occurred");

    SlidingWindowTranscriptionUpdate update;
    EXPECT_TRUE(update.tokens().empty());
    update.tokenTimings = {{"\u2581he", 1, 0.0, 0.08, 0.9f}, {"llo", 2, 0.08, 0.16, 0.9f}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{"\u2581he", "llo"}));

    // Every cursor starts its own lineage.
    EXPECT_NE(SlidingWindowTokenCursor{}.jobID, SlidingWindowTokenCursor{}.jobID);
    EXPECT_EQ(SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Case::unavailableJob),
              SlidingWindowTokenStreamError(SlidingWindowTokenStreamError::Case::unavailableJob));
}

}  // namespace
}  // namespace sonavel
