/*
 * Checks the offline diarizer's settings, turns them into sample counts, words its errors and
 * counts the clusters in a VBx result. validate and samplesPerWindow share one conversion helper,
 * so a configuration that passes has a window count that fits 64 bits, and samplesPerStep builds
 * on that count. The configuration builders do no checking themselves, so validate has to run
 * before the values are relied on.
 */
#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "sonavel/shared/number-text.hpp"

namespace sonavel {

namespace {

// noSpeechDetected ignores the text, as its message is complete without it. A value outside the
// enumerators gives an empty string.
std::string diarizationErrorText(OfflineDiarizationError::Case errorCase, const std::string& text) {
    using Case = OfflineDiarizationError::Case;
    switch (errorCase) {
        case Case::modelNotLoaded: return "Model not loaded: " + text;
        case Case::invalidConfiguration: return "Invalid configuration: " + text;
        case Case::invalidBatchSize: return "Invalid batch size: " + text;
        case Case::processingFailed: return "Processing failed: " + text;
        case Case::exportFailed: return "Failed to export data: " + text;
        case Case::invalidSpan: return "Invalid span: " + text;
        case Case::noSpeechDetected: return "No speech detected in audio";
    }
    return {};
}

// The truncated sample count of a window, when it fits 64 bits.
std::optional<std::int64_t> windowSamples(double windowDurationSeconds, std::int64_t sampleRate) {
    // Cuts toward zero: 1.00005 s at 16000 Hz is 16000.8 and becomes 16000.
    const double product = std::trunc(windowDurationSeconds * double(sampleRate));
    // The limits are plus and minus 2^63, both exact as doubles. The upper one is excluded because
    // the largest 64-bit integer is 2^63 - 1, and converting a double outside the range is
    // undefined behaviour.
    if (!std::isfinite(product) || product >= 9223372036854775808.0 || product < -9223372036854775808.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(product);
}

}  // namespace

// description_ is built from case_ and text_, so the class must declare those two before it:
// members are initialised in declaration order, not in the order written here.
OfflineDiarizationError::OfflineDiarizationError(Case errorCase, std::string text)
    : case_(errorCase), text_(std::move(text)), description_(diarizationErrorText(case_, text_)) {}

// Spreads the flat settings over the nested groups without validating them. Settings with no flat
// counterpart, such as the speaker limits, segmentation.batchSize and zeroVoteReembed, keep their
// defaults.
OfflineDiarizerConfig OfflineDiarizerConfig::fromFlat(const Flat& flat) {
    OfflineDiarizerConfig config;
    config.clustering.threshold = flat.clusteringThreshold;
    config.clustering.warmStartFa = flat.Fa;
    config.clustering.warmStartFb = flat.Fb;
    config.segmentation.windowDurationSeconds = flat.windowDuration;
    config.segmentation.sampleRate = flat.sampleRate;
    config.segmentation.stepRatio = flat.segmentationStepRatio;
    config.embedding.batchSize = flat.embeddingBatchSize;
    config.embedding.excludeOverlap = flat.embeddingExcludeOverlap;
    config.embedding.skipStrategy = flat.embeddingSkipStrategy;
    config.embedding.minSegmentDurationSeconds = flat.minSegmentDuration;
    config.postProcessing.minGapDurationSeconds = flat.minGapDuration;
    config.postProcessing.exclusiveSegments = flat.exclusiveSegments;
    config.segmentation.speechOnsetThreshold = flat.speechOnsetThreshold;
    config.segmentation.speechOffsetThreshold = flat.speechOffsetThreshold;
    config.segmentation.minDurationOn = flat.segmentationMinDurationOn;
    config.segmentation.minDurationOff = flat.segmentationMinDurationOff;
    config.vbx.maxIterations = flat.maxVBxIterations;
    config.vbx.convergenceTolerance = flat.convergenceTolerance;
    config.exportSettings.embeddingsPath = flat.embeddingExportPath;
    return config;
}

// Gives 0 instead of throwing when the count cannot be represented, so it can be called on a
// configuration that has not been validated.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    return windowSamples(segmentation.windowDurationSeconds, segmentation.sampleRate).value_or(0);
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    // A ratio of 0.25 on a window of 160000 samples gives a step of 40000.
    const double step = std::trunc(segmentation.stepRatio * double(samplesPerWindow()));
    // Written as a negation so that NaN also ends up as 1. The step must not be 0, because prepare
    // divides by it.
    if (!(step >= 1)) return 1;
    // Caps the value before the cast, which would be undefined from 2^63 upwards.
    return step >= 9223372036854775808.0 ? std::int64_t(INT64_MAX) : static_cast<std::int64_t>(step);
}

// Sets a range and clears the exact count, so the two kinds of limit are not both set. An empty
// bound clears that side, and min is not compared with max.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers = std::nullopt;
    return copy;
}

// The counterpart of the range form: fixes the count and drops both bounds.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = std::nullopt;
    copy.clustering.maxSpeakers = std::nullopt;
    copy.clustering.numSpeakers = exactly;
    return copy;
}

// Throws at the first rule that fails, so the order below decides which error is reported. The
// numeric rules are written as !(allowed range) because every comparison with NaN is false;
// rewriting one as its opposite would let NaN through.
void OfflineDiarizerConfig::validate() const {
    using Error = OfflineDiarizationError;
    const auto& s = segmentation;
    if (!(clustering.threshold > 0 && clustering.threshold <= 2)) {
        throw Error::invalidConfiguration("clustering.threshold must be within (0, 2], got " + doubleText(clustering.threshold));
    }
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0)) {
        throw Error::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" +
                                          doubleText(clustering.warmStartFa) + ", Fb=" +
                                          doubleText(clustering.warmStartFb) + ")");
    }
    // A window whose sample count is not finite or does not fit 64 bits is refused here too,
    // so that samplesPerWindow is always defined.
    if (!(s.windowDurationSeconds > 0) || !windowSamples(s.windowDurationSeconds, s.sampleRate)) {
        throw Error::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                          doubleText(s.windowDurationSeconds));
    }
    // A rate of 0 passes the window check above with a count of 0 and is stopped here.
    if (!(s.sampleRate >= 1)) throw Error::invalidConfiguration("sampleRate must be positive");
    if (!(s.stepRatio > 0 && s.stepRatio <= 1)) {
        throw Error::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " + doubleText(s.stepRatio));
    }
    if (!(s.batchSize >= 1 && s.batchSize <= 32)) {
        throw Error::invalidBatchSize(
            fmt::format("segmentation.batchSize must be within 1...32 (the segmentation model's batch range), got {}",
                        s.batchSize));
    }
    if (!(embedding.batchSize >= 1)) throw Error::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32)) throw Error::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1)) {
        throw Error::invalidConfiguration(fmt::format("maxVBxIterations must be > 0, got {}", vbx.maxIterations));
    }
    if (!(vbx.convergenceTolerance > 0)) throw Error::invalidConfiguration("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0)) {
        throw Error::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    }
    if (!(postProcessing.minGapDurationSeconds >= 0)) throw Error::invalidConfiguration("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0)) {
        throw Error::invalidConfiguration("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                                          doubleText(zeroVoteReembed.minDurationSeconds));
    }
    if (!(s.minDurationOn >= 0)) throw Error::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(s.minDurationOff >= 0)) throw Error::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    if (!(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1)) {
        throw Error::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                          floatText(s.speechOnsetThreshold));
    }
    // The onset is already known to lie within [0, 1], so this bounds the offset by 1 as well.
    // With an onset of 0.5, an offset of 0.3 or 0.5 passes and 0.6 is refused.
    if (!(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold)) {
        throw Error::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                          floatText(s.speechOffsetThreshold));
    }
}

// Without weights, every cluster counts as active. A weight exactly equal to activeClusterEpsilon
// does not count.
std::int64_t VBxOutput::activeClusterCount() const {
    if (pi.empty()) return numClusters;
    std::int64_t count = 0;
    for (double weight : pi) count += weight > activeClusterEpsilon;
    return count;
}

// Counts the distinct columns that win at least one row of gamma. The rows {0.9, 0.1} and {0.8,
// 0.2} both pick column 0, so the result is 1 although there are two columns.
std::int64_t VBxOutput::assignedClusterCount() const {
    if (gamma.empty()) return activeClusterCount();
    std::set<std::size_t> columns;
    for (const auto& row : gamma) {
        if (row.empty()) continue;
        std::size_t best = 0;
        for (std::size_t j = 1; j < row.size(); ++j) {
            // The strict comparison leaves a tie with the lower column: {0.5, 0.5} picks 0.
            if (row[j] > row[best]) best = j;  // a NaN never takes over
        }
        columns.insert(best);
    }
    // If every row was empty, no column was chosen, and the count falls back to the weights as it
    // does without gamma.
    return columns.empty() ? activeClusterCount() : std::int64_t(columns.size());
}

}  // namespace sonavel
