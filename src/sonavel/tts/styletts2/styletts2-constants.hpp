#pragma once
// The StyleTTS2 engine's fixed values: rates, token buckets, the reference mel's settings, the
// diffusion schedule and the style vector's layout.

#include <array>
#include <cstddef>

namespace sonavel::StyleTTS2Constants {

inline constexpr int sampleRate = 24000;     // Hz, of the output and the reference audio
inline constexpr int hopSamples = 300;       // audio samples per acoustic frame
inline constexpr int tailTrimSamples = 50;   // samples dropped from the end of a chunk's audio
inline constexpr int defaultBertTokens = 57; // token axis of the unbucketed BERT and sampler
inline constexpr std::array<int, 3> bucketTokenSizes = {64, 128, 256};  // ascending
// One token of the largest bucket is the leading pad.
inline constexpr std::size_t maxPhonemeChunkChars = bucketTokenSizes.back() - 1;

inline constexpr int melFilterSampleRate = 16000;  // Hz the filterbank is laid out for
inline constexpr int melNFFT = 2048;
inline constexpr int melWinLength = 1200;  // samples
inline constexpr int melHopLength = 300;   // samples
inline constexpr int melNMels = 80;
inline constexpr float melLogEpsilon = 1e-5f;  // added to band energies before the logarithm
inline constexpr float melLogMean = -4.0f;
inline constexpr float melLogStd = 4.0f;

inline constexpr int diffusionSteps = 5;
inline constexpr double sigmaMin = 0.0001;
inline constexpr double sigmaMax = 3.0;
inline constexpr double rhoSchedule = 9.0;

inline constexpr float defaultAlpha = 0.3f;  // weight of the sampled acoustic style
inline constexpr float defaultBeta = 0.7f;   // weight of the sampled prosodic style
inline constexpr std::size_t styleDim = 256;
inline constexpr std::size_t refSplit = 128;  // acoustic half first, prosodic half after
inline constexpr bool applyHifiganAsrShift = true;

}  // namespace sonavel::StyleTTS2Constants
