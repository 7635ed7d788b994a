#pragma once
// The Cohere recogniser: an encoder over a 35 s log-mel window and a cache-external
// decoder that keeps no state of its own. Every layer's key and value caches go in with
// each step and come back updated; the loop feeds the language prompt, then its own greedy
// choices after a repetition penalty and an n-gram ban, until the end token or the cache
// runs out. Longer audio runs in 35 s windows 30 s apart whose token streams are joined at
// their longest common run.
//
// The pipeline holds only its mel front end; models are loaded once (loadModels) and
// passed to every call. One call runs at a time.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/asr/cohere/cohere-asr-config.hpp"
#include "sonavel/asr/cohere/cohere-mel-spectrogram.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

class CoherePipeline {
public:
    enum class DecoderVariant { v3, v2, v1 };
    static std::string_view compiledFileName(DecoderVariant variant);
    // Whether the decoder takes an attention mask as long as the cache (v3, v2) rather
    // than one growing a slot per step (v1).
    static bool usesStaticSelfMask(DecoderVariant variant);
    static std::string_view name(DecoderVariant variant);  // "v3", "v2", "v1"

    struct LoadedModels {
        platform::Model encoder;
        platform::Model decoder;
        std::map<int, std::string> vocabulary;  // token id to piece
        DecoderVariant decoderVariant;
        int cacheLength;  // slots of every key and value cache, at least 1
        platform::MultiArrayDataType cacheDataType;  // of the caches and both masks
        platform::ComputeUnits encoderComputeUnits;
        platform::ComputeUnits decoderComputeUnits;
    };

    static constexpr platform::ComputeUnits defaultEncoderComputeUnits = platform::ComputeUnits::cpuAndNeuralEngine;
    static constexpr platform::ComputeUnits defaultDecoderComputeUnits = platform::ComputeUnits::cpuAndNeuralEngine;

    struct TranscriptionResult {
        std::string text;
        std::vector<int> tokenIds;  // merged across windows
        double encoderSeconds = 0;  // summed over windows
        double decoderSeconds = 0;
        double totalSeconds = 0;
        int cappedWindows = 0;  // windows that hit the step limit without the end token
    };

    explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);

    // Opens the encoder, the variant's decoder and vocab.json from folders that hold them
    // (nothing is downloaded). Throws CohereAsrError modelNotFound for a missing decoder or
    // a vocabulary that is not an object of strings, decodingFailed for a decoder that is
    // not cache-external or whose caches and mask disagree; the runtime's errors pass through.
    static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                   const std::filesystem::path& vocabDir, DecoderVariant variant,
                                   std::optional<platform::ComputeUnits> computeUnits = std::nullopt,
                                   std::optional<platform::ComputeUnits> encoderComputeUnits = std::nullopt,
                                   std::optional<platform::ComputeUnits> decoderComputeUnits = std::nullopt);
    // Slots of the decoder's "k_cache_0", checked against its static "attention_mask".
    static int probeCacheLength(const platform::Model& decoder, DecoderVariant variant, const std::filesystem::path& path);
    // The largest size an input accepts along one axis (0 for an axis it lacks); an
    // unbounded size range gives the declared size.
    static int maxExtent(const platform::MultiArrayConstraint& constraint, int dimension);
    static std::string describe(platform::ComputeUnits units);  // "cpu-only", "cpu-gpu", "all", "cpu-ane"

    // One window over the audio (16 kHz mono); longer audio is cut to its first 35 s.
    // maxNewTokens: none for as many as the cache allows; repetitionPenalty 1 and
    // noRepeatNgram 0 or less switch those off. Throws CohereAsrError invalidInput for audio
    // without a whole mel frame, encodingFailed and decodingFailed for model outputs
    // missing or too small; the runtime's errors pass through.
    TranscriptionResult transcribe(std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
                                   std::optional<int> maxNewTokens, float repetitionPenalty, int noRepeatNgram) const;
    // Windows of 35 s starting 30 s apart, joined at their longest common run of tokens.
    TranscriptionResult transcribeLong(std::span<const float> audio, const LoadedModels& models, CohereAsrConfig::Language language,
                                       std::optional<int> maxNewTokens, float repetitionPenalty, int noRepeatNgram) const;

    // max(1, min(encoderSeqLen, ⌈featureLength × encoderFrames / melFrames⌉)).
    static int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames);
    // The prefix without what follows the longest common run of its last and the suffix's
    // first windowTokens tokens, then the suffix after that run; the two streams joined
    // whole when the run is shorter than minMatch or more than windowTokens would go.
    static std::vector<int> mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix, int windowTokens,
                                              int minMatch);

    // [1, 1, 1, length]: 0 for slots 0 ... step, −10000 after; without a static mask
    // [1, 1, 1, step + 1] of zeros.
    static std::shared_ptr<platform::MultiArray> buildSelfAttentionMask(int step, int length, bool useStatic,
                                                                        platform::MultiArrayDataType dataType);
    // [1, 1, 1, encoderSeqLen]: 0 for valid frames, −10000 for the rest.
    static std::shared_ptr<platform::MultiArray> buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                                         platform::MultiArrayDataType dataType);
    static void zeroFill(platform::MultiArray& array);
    // Every element in order, through the array's strides and element type.
    static std::vector<float> copyLogitsFloat32(const platform::MultiArray& logits);
    static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history, float penalty);
    static void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, int n);
    // Pieces joined (control ids and "<|...|>" pieces skipped), byte pieces decoded as UTF-8
    // with U+FFFD for what is ill-formed, "▁" as a space, spaces and tabs trimmed.
    static std::string convertTokensToText(const std::vector<int>& tokens, const std::map<int, std::string>& vocabulary);

private:
    struct DecodeOutput {
        std::vector<int> tokens;
        bool capped = false;
    };
    struct WindowResult {
        std::vector<int> tokens;
        double encoderSeconds = 0;
        double decoderSeconds = 0;
        bool capped = false;
    };

    WindowResult window(std::span<const float> samples, const LoadedModels& models, CohereAsrConfig::Language language,
                        std::optional<int> maxNewTokens, float repetitionPenalty, int noRepeatNgram) const;
    std::pair<std::shared_ptr<platform::MultiArray>, int> runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                                                     const platform::Model& encoder) const;
    DecodeOutput decodeCacheExternal(const std::shared_ptr<platform::MultiArray>& encoderHidden, int encoderValidFrames,
                                     CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
                                     const platform::Model& decoder, int cacheLength, platform::MultiArrayDataType cacheDataType,
                                     bool useStaticSelfMask) const;

    std::shared_ptr<const CohereMelSpectrogram> mel_;
    mutable std::mutex lock_;
};

}  // namespace sonavel
