#pragma once
// The fixed vocabulary of the PocketTTS synthesiser: model dimensions and generation
// constants, the language packs with their repository folders and settings, the per-model
// compute units, the geometry of the flow model's key-value cache, and its error (the
// engines' shared TTSError under the synthesiser's own name).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/model.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-precision.hpp"
#include "sonavel/tts/shared/tts-error.hpp"

namespace sonavel {

using PocketTTSError = TTSError;

namespace PocketTtsConstants {
inline constexpr std::int64_t audioSampleRate = 24000;          // Hz of all synthesised audio
inline constexpr std::int64_t samplesPerFrame = 1920;           // samples per generated frame (80 ms)
inline constexpr std::int64_t latentDim = 32;                   // values of one latent frame
inline constexpr std::int64_t transformerDim = 1024;            // width of the flow model's transformer output
inline constexpr std::int64_t vocabSize = 4001;                 // text tokens
inline constexpr std::int64_t embeddingDim = 1024;              // width of a text or voice embedding
inline constexpr std::int64_t numLsdSteps = 8;                  // flow steps, run inside the flow decoder
inline constexpr std::int64_t condPrefillMaxTokens = 256;       // positions one conditioning prefill takes
inline constexpr float temperature = 0.7f;                      // default sampling temperature
inline constexpr float eosThreshold = -4.0f;                    // an end-of-speech logit above this ends speech
inline constexpr std::int64_t shortTextPadFrames = 3;           // frames after end of speech for a short chunk
inline constexpr std::int64_t longTextExtraFrames = 1;          // frames after end of speech for any other chunk
inline constexpr std::int64_t extraFramesAfterDetection = 2;    // added to a chunk's frames after end of speech
inline constexpr std::int64_t shortTextWordThreshold = 5;       // fewer words than this: a short chunk
inline constexpr std::int64_t preferredTokensPerChunk = 50;     // preferred tokens of a text chunk
inline constexpr std::int64_t maxTokensPerChunk = 512;          // tokens-per-chunk limit before the cache's room
inline constexpr std::int64_t kvCacheMaxLen = 512;              // positions of the key-value cache
inline constexpr std::string_view defaultVoice = "alba";        // a voice file stem of the repository
inline constexpr std::int64_t voicePromptLength = 125;          // positions of a voice prompt
inline constexpr std::string_view defaultModelsSubdirectory = "Models";  // below the cache root
}  // namespace PocketTtsConstants

enum class PocketTtsLanguage {
    english,
    english2026Apr,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

inline constexpr std::array<PocketTtsLanguage, 11> allPocketTtsLanguages = {
    PocketTtsLanguage::english,    PocketTtsLanguage::english2026Apr, PocketTtsLanguage::french24L,     PocketTtsLanguage::german,
    PocketTtsLanguage::german24L,  PocketTtsLanguage::italian,        PocketTtsLanguage::italian24L,    PocketTtsLanguage::portuguese,
    PocketTtsLanguage::portuguese24L, PocketTtsLanguage::spanish,     PocketTtsLanguage::spanish24L,
};

// "english", "english_2026-04", "french_24l", "german", ...
std::string_view rawValue(PocketTtsLanguage language);
// The exact raw value only: no other case, no trimming.
std::optional<PocketTtsLanguage> pocketTtsLanguageFromRawValue(std::string_view rawValue);
// The pack's folder in the repository: "v2.1/" + raw value, but english lives in
// "v2.1/english_2026-10" and english2026Apr in "v2.1/english".
std::string repoSubdirectory(PocketTtsLanguage language);
// 24 for the "_24l" packs, 6 for the others.
int transformerLayers(PocketTtsLanguage language);
bool isEnglish(PocketTtsLanguage language);
// 0.3 for english alone, 0.7 for the others.
float defaultTemperature(PocketTtsLanguage language);

// The flow model's key-value cache: the language's layers, each of `positions` positions of
// `heads` heads of `headDim` values; conditioning rows are `embeddingDim` wide. Every shape
// and size rule of the synthesiser reads this record; tests pass a small one.
struct PocketTtsCacheGeometry {
    std::int64_t positions = PocketTtsConstants::kvCacheMaxLen;  // cache capacity
    std::int64_t heads = 16;                                     // attention heads per layer
    std::int64_t headDim = 64;                                   // values per head
    std::int64_t embeddingDim = PocketTtsConstants::embeddingDim;  // width of a conditioning row
    std::int64_t layers = 6;                                     // transformer layers
    static PocketTtsCacheGeometry production(PocketTtsLanguage language);
    bool operator==(const PocketTtsCacheGeometry&) const = default;
};

// One compute-unit choice per model; an absent one takes the placement's default.
struct PocketTtsComputeUnits {
    using Units = platform::ComputeUnits;
    std::optional<Units> conditioner;
    std::optional<Units> flowLM;
    std::optional<Units> flowDecoder;
    std::optional<Units> mimiDecoder;
    std::optional<Units> mimiEncoder;

    struct Resolved {
        Units conditioner;
        Units flowLM;
        Units flowDecoder;
        Units mimiDecoder;
        bool operator==(const Resolved&) const = default;
    };

    static PocketTtsComputeUnits defaultUnits() { return {}; }
    // The neural engine nowhere: CPU and GPU, the Mimi decoder on the CPU alone.
    static PocketTtsComputeUnits avoidNeuralEngine();
    static PocketTtsComputeUnits uniform(Units units);
    // Absent fields: all, the flow model cpuAndNeuralEngine on the ane placement, the Mimi decoder cpuOnly.
    Resolved resolved(PocketTtsModelPlacement placement) const;
    bool operator==(const PocketTtsComputeUnits&) const = default;
};

// The label of load log lines: "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", else "unknown(N)".
std::string pocketTtsLabel(platform::ComputeUnits units);

}  // namespace sonavel
