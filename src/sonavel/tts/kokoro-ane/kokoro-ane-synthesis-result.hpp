#pragma once
// What one Kokoro synthesis produced and how long each model stage took.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

// The seven stages of the legacy chain, in chain order. The raw value is the case name, the
// stage text that stage errors carry.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

inline constexpr std::array<KokoroAneStage, 7> allKokoroAneStages = {
    KokoroAneStage::albert,  KokoroAneStage::postAlbert, KokoroAneStage::alignment, KokoroAneStage::prosody,
    KokoroAneStage::noise,   KokoroAneStage::vocoder,    KokoroAneStage::tail,
};

std::string_view rawValue(KokoroAneStage stage);
std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view rawValue);  // case-sensitive
std::string_view bundleName(KokoroAneStage stage);                                    // "KokoroAlbert.mlmodelc", ...

// Milliseconds per stage; a chain leaves the stages it does not run at 0.
struct KokoroAneStageTimings {
    double albert = 0;
    double postAlbert = 0;
    double alignment = 0;
    double prosody = 0;
    double noise = 0;
    double vocoder = 0;
    double tail = 0;
    // The v3 chain's fast-decoder steps.
    double nativeSource = 0;
    double decoder = 0;
    double generator = 0;

    double totalMs() const;
    bool operator==(const KokoroAneStageTimings&) const = default;
};

struct KokoroAneSynthesisResult {
    std::vector<float> samples;  // mono, nominally in [-1, 1]
    int sampleRate = 24000;      // samples per second
    int encoderTokens = 0;       // input ids the chain ran: the phonemes and both end ids
    int acousticFrames = 0;      // acoustic frames the chain produced
    std::vector<std::int32_t> inputIds;            // the phoneme ids with both end ids
    std::vector<std::int32_t> predictedDurations;  // frames per input position
    std::optional<std::string> normalizedText;     // the text the phonemes came from; set by the facade
    std::string phonemes;                          // the phonemes synthesised; set by the facade
    KokoroAneStageTimings timings;
    bool usedFastVocoder = false;  // v3 only

    double durationSeconds() const;

    // Consecutive runs joined back to back, with no silence between them. The text and
    // phonemes are left for the caller; the fast vocoder counts only when every run used it.
    static KokoroAneSynthesisResult concatenating(const std::vector<KokoroAneSynthesisResult>& results);
};

}  // namespace sonavel
