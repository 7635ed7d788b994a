#pragma once
// Speech to text (or to a translation) with the Canary encoder-decoder models, steered by
// the prompt the manager was made with. One window of at most 15 s runs through the
// preprocessor, the encoder, the decoder (one greedy step per token, always over the whole
// fixed-length sequence with a mask) and the projection. Longer audio is cut into
// overlapping windows stitched at the seams, or at pauses into windows of whole speech
// segments. Plain text comes back: no timings, no confidences.
//
// One operation runs at a time; each call is independent of the others.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sonavel/asr/canary/canary-config.hpp"
#include "sonavel/asr/canary/canary-models.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/vad/vad-types.hpp"

namespace sonavel {

class VadManager;

// Half-open sample range [start, end).
struct CanarySampleRange {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const CanarySampleRange&) const = default;
};

class CanaryManager {
public:
    CanaryManager(CanaryModels models, std::vector<std::int32_t> prompt);
    // Throws the error of makePrompt for a refused language pair.
    CanaryManager(CanaryModels models, CanaryLanguage source, CanaryLanguage target, bool pnc);

    // The precision's models, fetched when missing, loaded, with the English transcription
    // prompt; or with the prompt of a language pair, refused only after the models loaded.
    static std::unique_ptr<CanaryManager> load(CanaryPrecision precision, const DownloadProgressHandler& progressHandler = {},
                                               const std::optional<std::filesystem::path>& modelsRoot = std::nullopt);
    static std::unique_ptr<CanaryManager> load(CanaryPrecision precision, CanaryLanguage source, CanaryLanguage target, bool pnc,
                                               const DownloadProgressHandler& progressHandler = {},
                                               const std::optional<std::filesystem::path>& modelsRoot = std::nullopt);

    // 16 kHz mono samples. Throws ASRError processingFailed for a model output missing or
    // too small for what is read from it; the runtime's errors pass through.
    std::string transcribe(std::span<const float> audio) const;
    // Any audio file, converted to 16 kHz mono first.
    std::string transcribe(const std::filesystem::path& audioFile) const;
    // Cut at the pauses the voice-activity detector finds.
    std::string transcribe(std::span<const float> audio, VadManager& vad, const VadSegmentationConfig& segmentation) const;
    std::string transcribe(const std::filesystem::path& audioFile, VadManager& vad, const VadSegmentationConfig& segmentation) const;
    // Windows of whole speech segments (seconds, in time order; non-finite ones are skipped),
    // their texts joined with single blanks.
    std::string transcribe(std::span<const float> audio, const std::vector<VadSegment>& speechSegments) const;

    // The decoder's sequence length: the last dimension of its declared "input_ids", else
    // maxDecoderSteps.
    int decoderSequenceLength() const { return sequenceLength_; }
    const std::vector<std::int32_t>& prompt() const { return prompt_; }

    // The prefix followed by the suffix after its copy of the longest run (at least
    // minMatch ids) shared by the prefix's last and the suffix's first windowTokens ids; the
    // prefix is never shortened.
    static std::vector<std::int32_t> mergeTokenStreams(const std::vector<std::int32_t>& prefix,
                                                       const std::vector<std::int32_t>& suffix, int windowTokens, int minMatch);
    // Ascending speech ranges joined, pauses included, into windows of at most maxSamples;
    // a longer range stays a window of its own. Empty ranges are skipped.
    static std::vector<CanarySampleRange> packSegments(const std::vector<CanarySampleRange>& ranges, std::int64_t maxSamples);
    // Pieces joined, "▁" as blanks, "<|...|>" tokens removed, blanks and tabs trimmed.
    static std::string detokenize(const std::vector<std::int32_t>& tokens, const Tokenizer& tokenizer);

private:
    std::vector<std::int32_t> decodeWindow(std::span<const float> samples) const;
    std::vector<std::int32_t> decodeOverlapping(std::span<const float> samples) const;
    std::string transcribeLocked(std::span<const float> audio) const;
    std::string transcribeSegmentsLocked(std::span<const float> audio, const std::vector<VadSegment>& speechSegments) const;

    CanaryModels models_;
    std::vector<std::int32_t> prompt_;
    int sequenceLength_;
    AppLogger logger_{"CanaryManager"};
    mutable std::mutex lock_;
};

}  // namespace sonavel
