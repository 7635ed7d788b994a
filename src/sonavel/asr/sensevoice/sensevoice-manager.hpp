#pragma once
// The SenseVoice recogniser: a preprocessor turns 16 kHz samples into feature frames, an
// encoder prompted with a language id and a text-normalisation id gives CTC logits, which
// are decoded greedily. The tags the model writes as "<|…|>" (language, emotion, event)
// are split off the text, and its first three frames are scored against the known tags.
// Operations run one at a time (the manager's lock); a manager keeps nothing between calls.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sonavel/asr/sensevoice/sensevoice-models.hpp"
#include "sonavel/asr/sensevoice/sensevoice-tag-scoring.hpp"

namespace sonavel {

namespace SenseVoiceConfig {
inline constexpr std::int64_t featureDim = 560;  // values per feature frame
inline constexpr std::int64_t buckets[] = {128, 256, 512, 1024, 1800};  // encoder frame counts when the model declares none
inline constexpr std::int64_t numQueryTokens = 4;  // query frames ahead of the feature frames in the logits
inline constexpr std::int32_t blankId = 0;  // the CTC blank
inline constexpr std::int32_t defaultLanguage = 0;  // language id of load()
inline constexpr std::int32_t defaultTextNorm = 15;  // text-normalisation id of load()
inline constexpr std::int64_t sampleRate = 16000;  // Hz, mono
inline constexpr float waveformScale = 32768.0f;  // samples are scaled to 16-bit range for the preprocessor
inline constexpr std::int64_t maxFrames = 1800;  // largest encoder frame count

// The first bucket of at least frames, else maxFrames.
std::int64_t pickBucket(std::int64_t frames);
}  // namespace SenseVoiceConfig

struct SenseVoiceTranscription {
    std::string text;  // every tag removed, trimmed of blanks and tabs
    std::optional<std::string> language;  // the first language tag, else the first tag
    std::vector<std::string> tags;  // the inner text of every tag, in order
    SenseVoiceTagScores scores;

    // The most probable emotion and event, none when they were not scored.
    std::optional<std::string> emotion() const;
    std::optional<std::string> event() const;
};

class SenseVoiceManager {
public:
    SenseVoiceManager(SenseVoiceModels models, std::int32_t language, std::int32_t textNorm);
    // downloadAndLoad's models with language 0 and text normalisation 15.
    static SenseVoiceManager load(SenseVoiceEncoderPrecision precision, const DownloadProgressHandler& progressHandler = {},
                                  const TransferContext& context = {},
                                  const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());

    // 16 kHz mono samples. Throws ASRError processingFailed for missing or unreadable model
    // outputs, and the models' errors. Audio past the largest frame count the encoder takes
    // is cut off with a warning.
    SenseVoiceTranscription transcribeDetailed(std::span<const float> audio);
    std::string transcribe(std::span<const float> audio);
    // Any audio file, converted to 16 kHz mono first; the converter's errors pass through.
    std::string transcribe(const std::filesystem::path& audioURL);

    const SenseVoiceModels& models() const { return models_; }
    std::int32_t language() const { return language_; }
    std::int32_t textNorm() const { return textNorm_; }
    const SenseVoiceTagScoring::Candidates& tagCandidates() const { return tagCandidates_; }
    // Ascending, distinct: the second dimension of the shapes the encoder's "speech" input
    // declares, or the buckets when it declares a range or nothing usable.
    const std::vector<std::int64_t>& encoderFrameCounts() const { return encoderFrameCounts_; }

private:
    static std::vector<std::int64_t> acceptedFrameCounts(const platform::Model& encoder);
    std::shared_ptr<platform::MultiArray> runPreprocessor(std::span<const float> audio) const;
    // The logits and the number of meaningful frames in them.
    std::pair<std::shared_ptr<platform::MultiArray>, std::int64_t> runEncoder(const platform::MultiArray& features) const;
    std::string decodeRaw(const platform::MultiArray& logits, std::int64_t validFrames) const;

    SenseVoiceModels models_;
    std::int32_t language_;
    std::int32_t textNorm_;
    SenseVoiceTagScoring::Candidates tagCandidates_;
    std::vector<std::int64_t> encoderFrameCounts_;
    std::mutex lock_;
};

}  // namespace sonavel
