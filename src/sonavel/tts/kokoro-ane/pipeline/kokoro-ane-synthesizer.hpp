#pragma once
// The legacy Kokoro model as a chain of seven stage models: phoneme encoder, durations, the
// expansion to acoustic frames, pitch and energy, the excitation source, the decoder and the
// waveform. One chunk of ids, the two halves of a voice style and a speed in; 24 kHz samples,
// the frame counts and per-stage timings out. No state between calls.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-pauses.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-synthesis-result.hpp"

namespace sonavel::KokoroAneSynthesizer {

// The model store's loaded stage model, or none when it has none for the stage.
using StageModels = std::function<std::optional<platform::Model>(KokoroAneStage stage)>;

// inputIds: the phoneme ids framed by 0; styleS and styleTimbre: 128 values each. Throws
// KokoroAneError (invalidVoicePack, modelNotLoaded, unexpectedOutputShape,
// nonFiniteModelOutput, acousticFramesExceedCap, predictionFailed) and
// platform::CancellationError, which passes unwrapped.
KokoroAneSynthesisResult synthesize(const std::vector<std::int32_t>& inputIds, const std::vector<float>& styleS,
                                    const std::vector<float>& styleTimbre, float speed, const std::vector<KokoroAnePauses::Span>& pauses,
                                    const StageModels& models, const platform::CancellationToken& cancellation = {});

// Rounded half away from zero and held to 1 ... 2000; throws
// KokoroAneError::nonFiniteModelOutput ("postAlbert", "duration") for a value that is not finite.
std::vector<std::int32_t> predictedDurations(const std::vector<float>& durations);

}  // namespace sonavel::KokoroAneSynthesizer
