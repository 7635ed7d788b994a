/*
 * Runs one chunk of phoneme ids through seven models in a fixed order, each fed by outputs of
 * earlier ones. Between stages the outputs are rebuilt as dense arrays in the precision the next
 * model is given, mostly float16. The token durations are also worked on here in plain code: they
 * are rounded, adjusted for pauses and checked against the frame cap before the expansion to
 * frames. Cancellation is checked between stages, and all arrays belong to the call.
 */
#include "sonavel/tts/kokoro-ane/pipeline/kokoro-ane-synthesizer.hpp"

#include <chrono>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/kokoro-ane/pipeline/kokoro-ane-arrays.hpp"

namespace sonavel::KokoroAneSynthesizer {
namespace {

using platform::MultiArray;
using Inputs = std::map<std::string, std::shared_ptr<MultiArray>, std::less<>>;
namespace arrays = KokoroAneArrays;

// Looks the model up anew on each call and runs it. The time covers the prediction alone, in
// milliseconds, and is written only on success.
platform::DictionaryFeatureProvider predict(KokoroAneStage stage, const StageModels& models, const Inputs& inputs, double& timing) {
    const auto model = models(stage);
    if (!model) throw KokoroAneError::modelNotLoaded(std::string(bundleName(stage)));
    platform::DictionaryFeatureProvider provider(platform::DictionaryFeatureProvider::Features(inputs.begin(), inputs.end()));
    const auto start = std::chrono::steady_clock::now();
    try {
        auto outputs = model->prediction(provider);
        timing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Has to stand before the general handler, so that a cancelled run reaches the caller as a
        // cancellation and not as a failed prediction.
        return outputs;
    } catch (const platform::CancellationError&) {
        throw;
    } catch (const std::exception&) {
        // Carries the original exception along, so the cause is not lost behind the stage name.
        throw KokoroAneError::predictionFailed(std::string(rawValue(stage)), std::current_exception());
    }
}

// Turns an absent output into an error that names stage and key, so callers can dereference the
// result without a check.
std::shared_ptr<MultiArray> outputArray(const platform::FeatureProvider& outputs, const char* key, KokoroAneStage stage) {
    auto array = outputs.featureValue(key);
    if (!array) throw KokoroAneError::unexpectedOutputShape(std::string(rawValue(stage)), fmt::format("MLMultiArray for '{}'", key), "nil");
    return array;
}

// Copies the output into a new array of the same shape, so the next stage gets dense strides and
// spare room whatever layout the model produced.
std::shared_ptr<MultiArray> rebuild16(const platform::FeatureProvider& outputs, const char* key, KokoroAneStage stage) {
    const auto array = outputArray(outputs, key, stage);
    return arrays::float16Array(array->shape(), *array);
}

std::shared_ptr<MultiArray> rebuild32(const platform::FeatureProvider& outputs, const char* key, KokoroAneStage stage) {
    const auto array = outputArray(outputs, key, stage);
    return arrays::float32Array(array->shape(), *array);
}

}  // namespace

std::vector<std::int32_t> predictedDurations(const std::vector<float>& durations) {
    // Checks all values before converting any, since casting a NaN to an integer is undefined.
    for (const float value : durations) {
        if (!std::isfinite(value)) throw KokoroAneError::nonFiniteModelOutput("postAlbert", "duration");
    }
    std::vector<std::int32_t> frames;
    frames.reserve(durations.size());
    for (const float value : durations) {
        const float rounded = std::round(value);  // halves away from zero
        // Limits the value while it is still a float, so the cast only sees numbers that fit. 2.5
        // gives 3, 0.4 and -3 give 1, and 5000 gives 2000; each token thus keeps at least one
        // frame.
        frames.push_back(rounded <= 1.0f ? 1 : rounded > 2000.0f ? 2000 : static_cast<std::int32_t>(rounded));
    }
    return frames;
}

KokoroAneSynthesisResult synthesize(const std::vector<std::int32_t>& inputIds, const std::vector<float>& styleS,
                                    const std::vector<float>& styleTimbre, float speed, const std::vector<KokoroAnePauses::Span>& pauses,
                                    const StageModels& models, const platform::CancellationToken& cancellation) {
    // The lengths are checked here so that a wrong style is reported as a voice pack error, not as
    // the invalid_argument the array builders would throw.
    if (styleS.size() != 128) throw KokoroAneError::invalidVoicePack(fmt::format("style_s must be length 128, got {}", styleS.size()));
    if (styleTimbre.size() != 128) {
        throw KokoroAneError::invalidVoicePack(fmt::format("style_timbre must be length 128, got {}", styleTimbre.size()));
    }
    cancellation.throwIfCancelled();

    const std::size_t tokens = inputIds.size();
    const auto ids = arrays::int32Array({1, tokens}, inputIds);
    // All ones, because the arrays are exactly as long as the ids and hold no padding to mask.
    const auto mask = arrays::int32Array({1, tokens}, std::vector<std::int32_t>(tokens, 1));
    const auto style = arrays::float16Array({1, 128}, styleS);
    // The timbre is needed in two precisions: the noise stage takes float32, the vocoder float16.
    const auto timbre32 = arrays::float32Array({1, 128}, styleTimbre);
    const auto timbre16 = arrays::float16Array({1, 128}, styleTimbre);
    const auto speedArray = arrays::float16Array({1}, std::vector<float>{speed});

    KokoroAneStageTimings timings;
    using S = KokoroAneStage;

    const auto albert = predict(S::albert, models, {{"input_ids", ids}, {"attention_mask", mask}}, timings.albert);
    const auto bertDur = rebuild16(albert, "bert_dur", S::albert);
    cancellation.throwIfCancelled();

    const auto postAlbert = predict(S::postAlbert, models,
                                    {{"bert_dur", bertDur}, {"input_ids", ids}, {"style_s", style}, {"speed", speedArray}, {"attention_mask", mask}},
                                    timings.postAlbert);
    auto durations = predictedDurations(arrays::readFloats(*outputArray(postAlbert, "duration", S::postAlbert)));
    const auto d = rebuild16(postAlbert, "d", S::postAlbert);
    const auto tEn = rebuild16(postAlbert, "t_en", S::postAlbert);
    cancellation.throwIfCancelled();

    // Comes before the sum and before pred_dur is built, so whatever the pauses do to the counts
    // reaches the cap check, the alignment model and the result alike.
    const auto silentFrames = KokoroAnePauses::apply(pauses, durations);
    // Summed in 64 bits because the number of tokens is not limited here; once past the cap check
    // the total is small enough for the int in the result.
    std::int64_t frames = 0;
    for (const auto count : durations) frames += count;
    if (frames > KokoroAneConstants::maxAcousticFrames) {
        throw KokoroAneError::acousticFramesExceedCap(static_cast<int>(frames), KokoroAneConstants::maxAcousticFrames);
    }
    const auto predDur = arrays::int32Array({1, durations.size()}, durations);

    const auto alignment = predict(S::alignment, models, {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}}, timings.alignment);
    const auto en = rebuild16(alignment, "en", S::alignment);
    const auto asr = rebuild16(alignment, "asr", S::alignment);
    cancellation.throwIfCancelled();

    const auto prosody = predict(S::prosody, models, {{"en", en}, {"style_s", style}}, timings.prosody);
    // Kept as the model returned them, not rebuilt yet, because silencePauses may replace both
    // pointers.
    auto f0 = outputArray(prosody, "F0", S::prosody);
    auto n = outputArray(prosody, "N", S::prosody);
    arrays::silencePauses(f0, n, silentFrames, durations);
    cancellation.throwIfCancelled();

    // F0 goes to two models, float32 here and float16 for the vocoder. Both copies are made after
    // the pauses are silenced, so the two stages see the same curve.
    const auto noise = predict(S::noise, models, {{"F0_curve", arrays::float32Array(f0->shape(), *f0)}, {"style_timbre", timbre32}}, timings.noise);
    cancellation.throwIfCancelled();
    const auto source0 = rebuild16(noise, "x_source_0", S::noise);
    const auto source1 = rebuild16(noise, "x_source_1", S::noise);

    const auto vocoder = predict(S::vocoder, models,
                                 {{"asr", asr},
                                  {"F0_curve", arrays::float16Array(f0->shape(), *f0)},
                                  {"N_pred", arrays::float16Array(n->shape(), *n)},
                                  {"x_source_0", source0},
                                  {"x_source_1", source1},
                                  {"style_timbre", timbre16}},
                                 timings.vocoder);
    cancellation.throwIfCancelled();
    // The tail is the second model fed in float32, so this output is not rebuilt as float16 like
    // the others.
    const auto xPre = rebuild32(vocoder, "x_pre", S::vocoder);

    const auto tail = predict(S::tail, models, {{"x_pre", xPre}}, timings.tail);

    KokoroAneSynthesisResult result;
    result.samples = arrays::readFloats(*outputArray(tail, "audio", S::tail));
    result.sampleRate = KokoroAneConstants::sampleRate;
    result.encoderTokens = static_cast<int>(tokens);
    result.acousticFrames = static_cast<int>(frames);
    result.inputIds = inputIds;
    // The durations can be moved out because pred_dur was filled from a copy of them.
    result.predictedDurations = std::move(durations);
    result.timings = timings;
    result.usedFastVocoder = false;
    return result;
}

}  // namespace sonavel::KokoroAneSynthesizer
