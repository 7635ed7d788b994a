#pragma once
// One Supertonic-3 chunk: the text's code-point ids go to the duration predictor and the text
// encoder; a latent of the predicted length is drawn as Gaussian noise, refined by the vector
// estimator over totalSteps steps (padded to the bucket of a fixed-length estimator, unpadded
// after) and voiced by the vocoder, whose samples are cut to the predicted duration. Copies
// share the store; calls may run on several threads at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/multi-array.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"
#include "sonavel/tts/supertonic3/supertonic3-model-store.hpp"
#include "sonavel/tts/supertonic3/supertonic3-unicode-processor.hpp"
#include "sonavel/tts/supertonic3/supertonic3-voice-style.hpp"

namespace sonavel {

struct Supertonic3SynthesisResult {
    std::vector<float> samples;  // mono, at the configuration's sample rate
    float duration = 0;          // seconds: the predicted duration after the speed
};

class Supertonic3Synthesizer {
public:
    // rng draws the latent noise: the system's random generator unless a test passes its own.
    Supertonic3Synthesizer(std::shared_ptr<Supertonic3ModelStore> store, Supertonic3UnicodeProcessor processor,
                           UniformSource rng = systemUniform);

    // speed divides the predicted duration; a speed at or below 0.05 (or not a number) acts as
    // 0.05, and no duration is shorter than 0.05 s. Throws Supertonic3Error: the processor's
    // errors, invalidTensorShape for a negative totalSteps (before any model runs) or style
    // values that do not fill their dims, notInitialized for a model the store no longer holds,
    // inferenceFailed for a failing stage, a missing output or a predicted duration that is not
    // a finite length.
    Supertonic3SynthesisResult infer(std::string_view text, std::string_view language, const Supertonic3VoiceStyle& style, int totalSteps,
                                     float speed) const;

    // The array itself when it already has the shape and float32, else a float32 copy of its
    // values. Supertonic3Error::invalidTensorShape (stage "vector_estimator") for another count.
    static std::shared_ptr<platform::MultiArray> reshape(std::shared_ptr<platform::MultiArray> array, const platform::MultiArray::Shape& shape);

    // Supertonic3Error::invalidTensorShape naming "totalSteps" for a negative count.
    static void requireValidSteps(int totalSteps);

private:
    std::shared_ptr<Supertonic3ModelStore> store_;
    Supertonic3UnicodeProcessor processor_;
    UniformSource rng_;
};

}  // namespace sonavel
