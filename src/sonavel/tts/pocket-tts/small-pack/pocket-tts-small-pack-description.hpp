#pragma once
// The two description files of a small pack folder: "arch.json" (architecture and generation
// settings) and "pocket_state.json" (the stateful model's functions and the Mimi decoder's
// state layout), with the values derived from them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonavel {

struct PocketTtsSmallArch {
    std::string modelId;
    std::int64_t dModel = 0;           // text-embedding row, conditioning row and projection row width
    std::int64_t numLayers = 0;        // transformer layers; a KV-snapshot voice has one cache each
    std::int64_t numHeads = 0;
    std::int64_t numKvHeads = 0;       // dimension 3 of a KV-snapshot cache tensor
    std::int64_t headDim = 0;          // dimension 4 of a KV-snapshot cache tensor
    std::int64_t attnDim = 0;
    std::int64_t kvDim = 0;
    std::int64_t ffDim = 0;
    std::int64_t zDim = 0;
    std::int64_t ldim = 0;             // latent values of one frame; length of the BOS embedding
    std::string flowType;
    double ropeMaxPeriod = 0;
    float eosThreshold = 0;
    float temperature = 0;
    std::int64_t minFramesBeforeEos = 0;  // frames before an end of speech is accepted
    std::int64_t textVocab = 0;        // rows of the text-embedding table
    std::optional<std::int64_t> textRank;
    bool insertBosBeforeVoice = false;
    std::int64_t sampleRate = 0;       // audio samples per second
    std::int64_t frameSize = 0;        // audio samples per frame
    std::int64_t upsampleStride = 0;
    std::int64_t mimiDecoderDim = 0;
    std::int64_t mimiDecoderLayers = 0;
    std::int64_t mimiDecoderHeads = 0;
    std::int64_t mimiDecoderHeadDim = 0;
    std::int64_t mimiDecoderContext = 0;
    std::optional<std::int64_t> eosTailExtra;  // frames still generated after end of speech
    std::optional<bool> fadeIn;
    std::optional<double> fadeInMs;    // milliseconds
    std::optional<std::string> fadeInShape;  // "cosine", else linear

    // "arch.json" of the pack folder. Throws PocketTTSError (modelNotFound) when missing,
    // PocketTtsConstantsLoadError (malformed) for a negative layer count or an empty row
    // width or vocabulary; JSON and read errors pass unchanged.
    static PocketTtsSmallArch load(const std::filesystem::path& pack);
    static PocketTtsSmallArch fromJson(const std::string& text);
    std::string toJson() const;

    std::int64_t framesAfterEosExtra() const { return eosTailExtra.value_or(2); }
    // The gains of the fade-in, starting at 0; empty when there is none.
    std::vector<float> fadeInRamp() const;

    bool operator==(const PocketTtsSmallArch&) const = default;
};

struct PocketTtsSmallStateInfo {
    using Shapes = std::map<std::string, std::vector<std::int64_t>>;

    std::vector<std::string> functions;   // "prefill", "generate", "generate_decode"
    std::int64_t kvCacheLen = 0;          // KV cache slots
    std::int64_t condPrefillTMax = 0;     // conditioning rows one prefill call takes
    std::int64_t mimiPhases = 0;          // 2 x capacity / tokens per frame
    std::int64_t mimiCapacity = 0;        // Mimi tokens the decoder holds
    std::int64_t mimiTokensPerFrame = 0;  // Mimi tokens one frame adds
    Shapes mimiConvIO;                    // convolution-state tensors fed in and returned as "<name>_out"
    Shapes mimiState;                     // the decoder's state buffers (fused precision)

    // "pocket_state.json" of the pack folder, checked for consistency. Throws PocketTTSError
    // (modelNotFound when missing, processingFailed when inconsistent); JSON and read errors
    // pass unchanged.
    static PocketTtsSmallStateInfo load(const std::filesystem::path& pack);
    static PocketTtsSmallStateInfo fromJson(const std::string& text);

    bool hasFusedGenerateDecode() const;
    // The first capacity / tokens-per-frame frames have phases of their own; later frames cycle
    // through the second half.
    std::int64_t mimiPhase(std::int64_t frame) const;

    bool operator==(const PocketTtsSmallStateInfo&) const = default;
};

}  // namespace sonavel
