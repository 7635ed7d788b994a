#pragma once
// Every parameter of one streaming Sortformer run. Sizes count model frames (8 mel frames,
// 80 ms) unless named otherwise. The defaults are those of the default model variant.

#include <cstdint>
#include <optional>

#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {

struct SortformerConfig {
    // Model variant the configuration belongs to; none for a custom configuration.
    std::optional<ModelNames::Sortformer::Variant> modelVariant = ModelNames::Sortformer::Variant::fastV2_1;
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;  // weights
    std::int64_t numSpeakers = 4;        // speaker slots of the model
    std::int64_t preEncoderDims = 512;   // width of one pre-encoder embedding frame
    std::int64_t subsamplingFactor = 8;  // mel frames per model frame
    std::int64_t chunkLen = 6;           // frames of new audio per chunk
    std::int64_t chunkLeftContext = 1;   // frames of left context fed with each chunk
    std::int64_t chunkRightContext = 7;  // frames of look-ahead fed with each chunk
    std::int64_t fifoLen = 40;           // capacity of the FIFO of recent frames
    std::int64_t spkcacheLen = 188;      // capacity of the speaker cache after compression
    std::int64_t spkcacheUpdatePeriod = 31;    // fewest frames moved from the FIFO to the cache at once
    std::int64_t spkcacheSilFramesPerSpk = 3;  // cache slots per speaker for the mean silence embedding
    bool debugMode = false;              // a progress line after whole-signal processing
    std::int64_t sampleRate = 16000;     // Hz
    std::int64_t melWindow = 400;        // analysis window, samples
    std::int64_t melStride = 160;        // hop, samples
    std::int64_t melFeatures = 128;      // mel bins per frame
    float silenceThreshold = 0.2f;       // speaker probabilities summing below this are silence
    float predScoreThreshold = 0.25f;    // probability floor in the cache scores
    float scoresBoostLatest = 0.05f;     // score bonus of frames newer than the cache capacity
    float strongBoostRate = 0.75f;       // share of a speaker's cache budget with the strong boost
    float weakBoostRate = 1.5f;          // share of a speaker's cache budget with the weak boost
    float minPosScoresRate = 0.5f;       // share above which non-positive scores are disabled
    std::int64_t maxIndex = 99999;       // index of an unusable cache candidate

    // A configuration from the sixteen settings, corrected in this order: chunkLen at least 1;
    // spkcacheLen at least (spkcacheSilFramesPerSpk + 1) × 4; spkcacheUpdatePeriod within
    // [chunkLen, fifoLen + chunkLen]. The fixed geometry keeps its constants.
    static SortformerConfig clamped(std::optional<ModelNames::Sortformer::Variant> modelVariant,
                                    ModelNames::Sortformer::ModelPrecision precision, std::int64_t chunkLen,
                                    std::int64_t chunkLeftContext, std::int64_t chunkRightContext, std::int64_t fifoLen,
                                    std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod, float silenceThreshold,
                                    std::int64_t spkcacheSilFramesPerSpk, float predScoreThreshold,
                                    float scoresBoostLatest, float strongBoostRate, float weakBoostRate,
                                    float minPosScoresRate, bool debugMode);

    // The presets of the model variants, stored as they are (not clamped); defaultConfig()
    // is fastV2_1's.
    static SortformerConfig preset(ModelNames::Sortformer::Variant variant);
    static SortformerConfig defaultConfig() { return preset(ModelNames::Sortformer::Variant::fastV2_1); }
    static SortformerConfig fastV2() { return preset(ModelNames::Sortformer::Variant::fastV2); }
    static SortformerConfig fastV2_1() { return preset(ModelNames::Sortformer::Variant::fastV2_1); }
    static SortformerConfig balancedV2() { return preset(ModelNames::Sortformer::Variant::balancedV2); }
    static SortformerConfig balancedV2_1() { return preset(ModelNames::Sortformer::Variant::balancedV2_1); }
    static SortformerConfig highContextV2() { return preset(ModelNames::Sortformer::Variant::highContextV2); }
    static SortformerConfig highContextV2_1() { return preset(ModelNames::Sortformer::Variant::highContextV2_1); }
    static SortformerConfig efficientV2_1() { return preset(ModelNames::Sortformer::Variant::efficientV2_1); }

    // Seconds per model frame, in 32-bit floats: 0.08.
    float frameDurationSeconds() const;
    // Mel frames of a chunk with both contexts, and of its core alone.
    std::int64_t chunkMelFrames() const { return (chunkLen + chunkLeftContext + chunkRightContext) * subsamplingFactor; }
    std::int64_t coreFrames() const { return chunkLen * subsamplingFactor; }
    // Whether both drive the same model arrays: equal chunk span, FIFO and cache lengths.
    bool isCompatible(const SortformerConfig& other) const;

    bool operator==(const SortformerConfig&) const = default;
};

}  // namespace sonavel
