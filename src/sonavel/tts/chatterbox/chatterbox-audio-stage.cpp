/*
 * Runs the last two models of the synthesis, passing fixed-size arrays whose used part is given by
 * counts or cut out afterwards. runFlow produces mel frames for prompt and speech together;
 * runVocoder skips the prompt's frames, renders the rest and finishes with silenceAndFadeIn. Both
 * stages draw from the same generator, so runFlow must come first and the order of the draws must
 * not change, or a seed would give different audio.
 */
#include "sonavel/tts/chatterbox/chatterbox-audio-stage.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "sonavel/tts/chatterbox/chatterbox-ml-support.hpp"

namespace sonavel::ChatterboxAudioStage {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// The dense layout has no padding between rows, which the flat indices used below, such as c *
// frames + t, rely on.
std::shared_ptr<MultiArray> denseArray(MultiArray::Shape shape, MultiArrayDataType type) {
    return MultiArray::make(std::move(shape), type, true, platform::MultiArrayLayout::dense);
}

std::shared_ptr<MultiArray> scalarInt(std::int64_t value) {
    auto array = denseArray({1}, MultiArrayDataType::int32);
    array->data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

// A negative value would wrap to a huge size, so counts must be zero or more.
std::size_t sizeOf(std::int64_t value) { return static_cast<std::size_t>(value); }

}  // namespace

std::shared_ptr<MultiArray> runFlow(const platform::Model& flow, const ChatterboxTables::Voice& voice,
                                    std::span<const std::int64_t> speechTokens, SplitMix64& rng, const ChatterboxDimensions& sizes) {
    const auto promptCount = static_cast<std::int64_t>(voice.promptTokens.size());
    const std::int64_t total = promptCount + static_cast<std::int64_t>(speechTokens.size());
    const std::size_t frames = sizeOf(sizes.melFrameBucket);
    const std::size_t channels = sizeOf(sizes.melChannels);
    // Both limits are checked before any copying, since the loops and std::copy below write into
    // the buckets without bounds checks.
    if (total > sizes.flowTokenBucket || voice.promptFeat.values.size() > frames * channels)
        throw ChatterboxError::processingFailed(fmt::format("{} tokens exceed the flow bucket of {}", total, sizes.flowTokenBucket));

    auto tokens = denseArray({1, sizeOf(sizes.flowTokenBucket)}, MultiArrayDataType::int32);
    std::int32_t* tokenData = tokens->data<std::int32_t>();
    // One running index places the speech tokens straight after the prompt's. With 150 prompt
    // tokens the first speech token lands at index 150, and prompt_len tells the model where that
    // border is.
    std::size_t at = 0;
    for (const std::int32_t token : voice.promptTokens) tokenData[at++] = token;
    for (const std::int64_t token : speechTokens) tokenData[at++] = static_cast<std::int32_t>(token);

    auto promptFeat = denseArray({1, frames, channels}, MultiArrayDataType::float32);
    std::copy(voice.promptFeat.values.begin(), voice.promptFeat.values.end(), promptFeat->data<float>());
    auto embedding = denseArray({1, sizeOf(sizes.speakerEmbeddingSize)}, MultiArrayDataType::float32);
    std::copy(voice.embedding.begin(), voice.embedding.end(), embedding->data<float>());

    // Channel after channel, so that a seed gives the same noise whatever reads it.
    auto z = denseArray({1, channels, frames}, MultiArrayDataType::float32);
    // Each token stands for two mel frames, so only the first 2 * total columns of a channel get a
    // draw: 200 tokens take 400 per channel. That span must fit in melFrameBucket, or one
    // channel's noise would run into the next. The number of draws depends on the token count, and
    // so does the generator state the vocoder starts from.
    float* noise = z->data<float>();
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t t = 0; t < sizeOf(2 * total); ++t) noise[c * frames + t] = static_cast<float>(rng.nextGaussian());

    const auto outputs = flow.prediction(platform::DictionaryFeatureProvider({{"tokens", tokens},
                                                                              {"token_len", scalarInt(total)},
                                                                              {"prompt_len", scalarInt(promptCount)},
                                                                              {"prompt_feat", promptFeat},
                                                                              {"embedding", embedding},
                                                                              {"z", z}}));
    auto mel = outputs.featureValue("mel");
    if (!mel) throw ChatterboxError::processingFailed("flow output missing");
    // A short output is refused here, before the vocoder stage indexes it by channel and frame.
    if (mel->count() < channels * frames)
        throw ChatterboxError::processingFailed(fmt::format("mel holds {} values, {} needed", mel->count(), channels * frames));
    return mel;
}

std::vector<float> runVocoder(const platform::Model& vocoder, const MultiArray& mel, std::int64_t promptTokens, std::int64_t melFrames,
                              SplitMix64& rng, const ChatterboxDimensions& sizes) {
    const std::vector<float> flowMel = ChatterboxMLSupport::floatBuffer(mel);
    const std::size_t frames = sizeOf(sizes.melFrameBucket);
    const std::size_t channels = sizeOf(sizes.melChannels);
    // Two mel frames per prompt token, so 150 tokens mean that the new speech starts at frame 300.
    const std::size_t promptFrames = sizeOf(2 * promptTokens);
    // Checked before the copy below, which reads melFrames values from promptFrames onwards in
    // each channel.
    if (flowMel.size() < channels * frames || promptFrames + sizeOf(melFrames) > frames)
        throw ChatterboxError::processingFailed(
            fmt::format("mel holds {} values, {} needed for {} frames", flowMel.size(), channels * frames, promptFrames + sizeOf(melFrames)));

    auto melInput = denseArray({1, channels, frames}, MultiArrayDataType::float32);
    float* melData = melInput->data<float>();
    // Moves the new frames to the start of each channel's row. With 300 prompt frames, channel 1
    // is read from frames + 300 and written from frames.
    for (std::size_t c = 0; c < channels; ++c)
        std::copy_n(flowMel.begin() + static_cast<std::ptrdiff_t>(c * frames + promptFrames), melFrames, melData + c * frames);

    const std::size_t harmonics = sizeOf(sizes.hiftHarmonics);
    auto phases = denseArray({1, harmonics, 1}, MultiArrayDataType::float32);
    float* phaseData = phases->data<float>();
    // Starts at 1: the first harmonic's phase is not set here and uses up no draw.
    for (std::size_t h = 1; h < harmonics; ++h) {
        const auto u = static_cast<float>(rng.nextUnit());
        // Maps the unit draw to a phase around zero: 0 gives -piBelow, 0.5 gives 0 and 0.75 gives
        // half of piBelow.
        phaseData[h] = (u + u) * piBelow - piBelow;
    }

    const std::size_t noiseLength = frames * sizeOf(sizes.samplesPerMelFrame);
    auto noise = denseArray({1, harmonics, noiseLength}, MultiArrayDataType::float32);
    float* noiseData = noise->data<float>();
    // Fills the whole bucket however few frames are spoken, so the number of draws here depends on
    // the sizes alone.
    for (std::size_t i = 0, count = harmonics * noiseLength; i < count; ++i) noiseData[i] = static_cast<float>(rng.nextGaussian());

    const auto outputs = vocoder.prediction(platform::DictionaryFeatureProvider({{"mel", melInput}, {"phase_vec", phases}, {"noise", noise}}));
    const auto audio = outputs.featureValue("audio");
    if (!audio) throw ChatterboxError::processingFailed("vocoder output missing");
    std::vector<float> samples = ChatterboxMLSupport::floatBuffer(*audio);
    // The vocoder renders the full bucket, so what lies past the spoken frames is cut off. An
    // output already shorter than this is not padded.
    const std::size_t length = sizeOf(melFrames * sizes.samplesPerMelFrame);
    if (samples.size() > length) samples.resize(length);
    silenceAndFadeIn(samples, sizes.samplesPerMelFrame);
    return samples;
}

void silenceAndFadeIn(std::vector<float>& samples, std::int64_t samplesPerMelFrame) {
    const std::size_t frame = sizeOf(samplesPerMelFrame);
    // The minimum keeps a clip shorter than one frame within its bounds; such a clip becomes all
    // zeros and the ramp below does not run.
    std::fill_n(samples.begin(), std::min(samples.size(), frame), 0.0f);
    // One less than the frame, so that the ramp reaches its end on the last sample: i = 0 has
    // angle piBelow and gain 0, the midpoint gain 0.5, and i = span angle 0 and gain 1. A frame
    // needs at least two samples, or the angle would be 0 / 0.
    const auto span = static_cast<float>(samplesPerMelFrame - 1);
    for (std::size_t i = 0; i < frame && frame + i < samples.size(); ++i) {
        const float angle = static_cast<float>(i) * piBelow / -span + piBelow;
        samples[frame + i] *= (std::cos(angle) + 1.0f) * 0.5f;
    }
}

}  // namespace sonavel::ChatterboxAudioStage
