#pragma once
// Synthetic voices for the diarizer tests: each voice is a pure tone of its own band, and
// synthetic models that hear them. The segmentation model activates, per frame, the voices
// whose tone sounds around the frame's centre; the embedding model answers a fixed unit
// vector per dominant tone of the masked frames. A scripted recording then has a known
// answer.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/built-in-models.hpp"

namespace sonavel::testing {

inline constexpr double toneSampleRate = 16000;
inline constexpr std::size_t toneVoiceCount = 3;
inline constexpr float toneAmplitude = 0.5f;

struct ToneTurn {
    std::size_t voice;  // 0, 1 or 2
    double start;  // seconds
    double end;
};

// Silence with each turn's tone added over its span.
std::vector<float> toneRecording(const std::vector<ToneTurn>& turns, double seconds);

// The amplitude of each voice's tone over samples [centre - 160, centre + 160) of audio.
std::vector<double> toneAmplitudes(std::span<const float> audio, std::size_t centre);
// The voices whose tone sounds at the centre.
std::vector<std::size_t> voicesAt(std::span<const float> audio, std::size_t centre);

// The unit vector a voice embeds to: orthogonal for different voices.
std::vector<float> voiceEmbedding(std::size_t voice, std::size_t size = 256);

// "audio" [1, 1, 160000] to "segments" [1, 589, 7] one-hot powerset scores, declared
// float16; frame f is centred on sample 270 f + 495.
platform::BuiltInModel toneSegmentationModel();
// "waveform" [3, 160000] and "mask" [3, 589] to "embedding" [3, 256]: row 0 is the voice
// embedding of the tone strongest over the masked frames of row 0 (zeros for no frame).
platform::BuiltInModel toneEmbeddingModel();

// The offline model set over the same voices.
// "audio" [n, 1, 160000] to "segments" [n, 589, 7] powerset logits (8 at the class, 0
// elsewhere), one row per window.
platform::BuiltInModel toneOfflineSegmentationModel();
// "audio" [1, 1, 160000] to "fbank_features" [1, 1, 3, 998]: per 400-sample frame (hop
// 160) the log amplitude of each voice's tone.
platform::BuiltInModel toneFbankModel();
// "fbank_features" [1, 1, 3, 998] and "weights" [1, 589] to "embedding" [1, 256]: the voice
// embedding of the feature row strongest over the weighted frames.
platform::BuiltInModel toneOfflineEmbeddingModel();
// "embeddings" [n, 256] to "rho" [n, 128]: rho r = 40 (e[2r] + e[2r + 1]).
platform::BuiltInModel projectionPldaRhoModel();
// rho of one embedding as the model above computes it.
std::vector<double> projectedRho(const std::vector<float>& embedding);

}  // namespace sonavel::testing
