#include "tone-voices.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "platform/ml/multi-array-values.hpp"

namespace sonavel::testing {
namespace {

using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// Indexed by voice without a range check, so the voice of a turn must be below toneVoiceCount.
constexpr double toneFrequencies[toneVoiceCount] = {300, 800, 1900};
// Samples taken on each side of a centre, so a full window has 320.
constexpr std::size_t halfWindow = 160;
// Segmentation frames per window of 160000 samples. With centres at 270 * f + 495 the last is
// 159255, and its window ends at 159415, so no frame reaches over the edge.
constexpr std::size_t frames = 589;

}  // namespace

// Turns that overlap are added together, and a turn that runs past the end is cut there.
std::vector<float> toneRecording(const std::vector<ToneTurn>& turns, double seconds) {
    std::vector<float> samples(std::size_t(std::lround(seconds * toneSampleRate)), 0.0f);
    for (const auto& turn : turns) {
        const auto first = std::size_t(std::lround(turn.start * toneSampleRate));
        const auto last = std::min(samples.size(), std::size_t(std::lround(turn.end * toneSampleRate)));
        const double omega = 2 * std::numbers::pi * toneFrequencies[turn.voice] / toneSampleRate;
        // The phase counts from the start of the recording, not of the turn, so two touching turns
        // of one voice join without a jump.
        for (std::size_t n = first; n < last; ++n) samples[n] += toneAmplitude * float(std::sin(omega * double(n)));
    }
    return samples;
}

// Correlates the window with a rotating unit vector per voice frequency. A sine of amplitude A
// over 320 samples sums to a magnitude of about 160 A, and 2 * 160 A / 320 gives A back, while
// other frequencies largely cancel.
std::vector<double> toneAmplitudes(std::span<const float> audio, std::size_t centre) {
    // The index is unsigned, so a centre near the start must not be subtracted from blindly:
    // centre 100 gives the window 0 to 260.
    const std::size_t first = centre >= halfWindow ? centre - halfWindow : 0;
    const std::size_t last = std::min(audio.size(), centre + halfWindow);
    std::vector<double> amplitudes(toneVoiceCount, 0.0);
    // A centre far enough past the end leaves no samples; returning zeros here also avoids
    // dividing by zero below.
    if (last <= first) return amplitudes;
    for (std::size_t k = 0; k < toneVoiceCount; ++k) {
        const double omega = 2 * std::numbers::pi * toneFrequencies[k] / toneSampleRate;
        // A rotating phasor in place of a sine and cosine per sample.
        std::complex<double> phasor = std::polar(1.0, omega * double(first));
        const std::complex<double> rotation = std::polar(1.0, omega);
        std::complex<double> sum = 0;
        for (std::size_t n = first; n < last; ++n) {
            sum += double(audio[n]) * phasor;
            // Rounding error has at most 320 steps to build up. The starting phase does not matter
            // either, as only the magnitude of the sum is used.
            phasor *= rotation;
        }
        // Divides by the actual length, so a window cut at an edge is not read as quieter.
        amplitudes[k] = 2 * std::abs(sum) / double(last - first);
    }
    return amplitudes;
}

// Voices come out in ascending order, which the class choice in the segmentation models depends
// on. At half the amplitude the limit falls close to the point where a turn covers half the
// window, so a voice starts and ends near the true edges of its turn.
std::vector<std::size_t> voicesAt(std::span<const float> audio, std::size_t centre) {
    std::vector<std::size_t> voices;
    const auto amplitudes = toneAmplitudes(audio, centre);
    for (std::size_t k = 0; k < toneVoiceCount; ++k) {
        if (amplitudes[k] > toneAmplitude / 2) voices.push_back(k);
    }
    return voices;
}

// Fills every toneVoiceCount-th place from voice on, so different voices share no place and their
// dot product is 0. The length is 1: voice 0 in 256 values has 86 entries of about 0.108. A voice
// not below size gives all zeros.
std::vector<float> voiceEmbedding(std::size_t voice, std::size_t size) {
    std::vector<float> embedding(size, 0.0f);
    std::size_t count = 0;
    for (std::size_t j = voice; j < size; j += toneVoiceCount) ++count;
    for (std::size_t j = voice; j < size; j += toneVoiceCount) embedding[j] = float(1 / std::sqrt(double(count)));
    return embedding;
}

platform::BuiltInModel toneSegmentationModel() {
    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    main.inputs = {{"audio", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 160000})}}};
    main.outputs = {
        {"segments", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, frames, 7}, MultiArrayDataType::float16)}}};
    main.run = [](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto audio = platform::readFloats(*inputs.requiredFeature("audio"));
        std::vector<float> scores(frames * 7, 0.0f);
        for (std::size_t f = 0; f < frames; ++f) {
            const auto voices = voicesAt(audio, 270 * f + 495);
            // Class 0 is silence, 1 to 3 a single voice, 4 voices 0 and 1, 5 voices 0 and 2, 6
            // voices 1 and 2. With all three sounding, only the first two are looked at, which
            // gives 4.
            std::size_t best = 0;
            if (voices.size() == 1) best = 1 + voices[0];
            if (voices.size() >= 2) best = voices[0] == 0 ? (voices[1] == 1 ? 4 : 5) : 6;
            scores[f * 7 + best] = 1.0f;
        }
        auto segments = MultiArray::make({1, frames, 7}, MultiArrayDataType::float32);
        platform::writeFloats(*segments, scores);
        return platform::BuiltInModel::Outputs{{"segments", segments}};
    };
    return model;
}

platform::BuiltInModel toneEmbeddingModel() {
    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    main.inputs = {{"waveform", {.multiArrayConstraint = MultiArrayConstraint::fixed({3, 160000})}},
                   {"mask", {.multiArrayConstraint = MultiArrayConstraint::fixed({3, frames})}}};
    main.run = [](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto waveform = platform::readFloats(*inputs.requiredFeature("waveform"));
        const auto mask = platform::readFloats(*inputs.requiredFeature("mask"));
        // Only the first of the three rows is read, for waveform and mask alike, and only the
        // first output row is filled; the other two stay zero.
        const std::span<const float> row(waveform.data(), 160000);
        std::vector<double> strength(toneVoiceCount, 0.0);
        // Without this flag a fully masked input would yield voice 0, since max_element returns
        // the first of equal values. It must yield zeros.
        bool heard = false;
        for (std::size_t f = 0; f < frames; ++f) {
            // The mask only selects frames: a value of 0.1 counts as much as 1.
            if (mask[f] <= 0) continue;
            heard = true;
            const auto amplitudes = toneAmplitudes(row, 270 * f + 495);
            for (std::size_t k = 0; k < toneVoiceCount; ++k) strength[k] += amplitudes[k];
        }
        std::vector<float> values(3 * 256, 0.0f);
        if (heard) {
            const auto voice = std::size_t(std::max_element(strength.begin(), strength.end()) - strength.begin());
            // Relies on the default size being one output row of 256 values, as the copy starts at
            // the first row.
            const auto embedding = voiceEmbedding(voice);
            std::copy(embedding.begin(), embedding.end(), values.begin());
        }
        auto embedding = MultiArray::make({3, 256}, MultiArrayDataType::float32);
        platform::writeFloats(*embedding, values);
        return platform::BuiltInModel::Outputs{{"embedding", embedding}};
    };
    return model;
}

platform::BuiltInModel toneOfflineSegmentationModel() {
    platform::BuiltInModel model;
    model.functions["main"].run = [](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto audio = inputs.requiredFeature("audio");
        // The number of windows and their length come from the input, so batches of any size work
        // without declared shapes.
        const std::size_t windows = audio->shape()[0];
        const std::size_t length = audio->shape()[2];
        const auto samples = platform::readFloats(*audio);
        std::vector<float> scores(windows * frames * 7, 0.0f);
        for (std::size_t w = 0; w < windows; ++w) {
            // The offset is right only if the middle dimension is 1, with windows lying one after
            // another.
            const std::span<const float> window(samples.data() + w * length, length);
            for (std::size_t f = 0; f < frames; ++f) {
                const auto voices = voicesAt(window, 270 * f + 495);
                std::size_t best = 0;
                if (voices.size() == 1) best = 1 + voices[0];
                if (voices.size() >= 2) best = voices[0] == 0 ? (voices[1] == 1 ? 4 : 5) : 6;
                // The other six scores stay 0, so a softmax over the row would give the chosen
                // class about 0.998; a score of 1 would give only about 0.31.
                scores[(w * frames + f) * 7 + best] = 8.0f;
            }
        }
        auto segments = MultiArray::make({windows, frames, 7}, MultiArrayDataType::float32);
        platform::writeFloats(*segments, scores);
        return platform::BuiltInModel::Outputs{{"segments", segments}};
    };
    return model;
}

platform::BuiltInModel toneFbankModel() {
    constexpr std::size_t fbankFrames = 998;
    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    main.inputs = {{"audio", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 160000})}}};
    main.outputs = {{"fbank_features", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 3, fbankFrames})}}};
    main.run = [](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto audio = platform::readFloats(*inputs.requiredFeature("audio"));
        std::vector<float> features(3 * fbankFrames);
        for (std::size_t f = 0; f < fbankFrames; ++f) {
            // The last centre is 160 * 997 + 200 = 159720 and its window ends at 159880, inside
            // the 160000 samples.
            const auto amplitudes = toneAmplitudes(audio, 160 * f + 200);
            // Stored voice by voice, with all frames of one voice together. The added 1e-3 keeps
            // the logarithm finite: silence becomes about -6.9.
            for (std::size_t k = 0; k < 3; ++k) features[k * fbankFrames + f] = float(std::log(amplitudes[k] + 1e-3));
        }
        auto array = MultiArray::make({1, 1, 3, fbankFrames}, MultiArrayDataType::float32);
        platform::writeFloats(*array, features);
        return platform::BuiltInModel::Outputs{{"fbank_features", array}};
    };
    return model;
}

platform::BuiltInModel toneOfflineEmbeddingModel() {
    constexpr std::size_t fbankFrames = 998;
    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    main.inputs = {{"fbank_features", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1, 3, fbankFrames})}},
                   {"weights", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, frames})}}};
    main.outputs = {{"embedding", {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 256})}}};
    main.run = [](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto features = platform::readFloats(*inputs.requiredFeature("fbank_features"));
        const auto weights = platform::readFloats(*inputs.requiredFeature("weights"));
        std::vector<double> strength(3, 0.0);
        double total = 0;
        for (std::size_t f = 0; f < fbankFrames; ++f) {
            // Maps 998 feature frames onto 589 weights. Multiplying first keeps the integer
            // division exact enough, and the last frame gives 997 * 589 / 998 = 588, the last
            // valid index.
            const double weight = weights[f * frames / fbankFrames];
            total += weight;
            for (std::size_t k = 0; k < 3; ++k) strength[k] += weight * features[k * fbankFrames + f];
        }
        std::vector<float> values(256, 0.0f);
        // The weighted logarithms may all be negative, so strength cannot show whether anything
        // was selected; the sum of the weights does. Without any weight the embedding stays zero.
        if (total > 0) values = voiceEmbedding(std::size_t(std::max_element(strength.begin(), strength.end()) - strength.begin()));
        auto array = MultiArray::make({1, 256}, MultiArrayDataType::float32);
        platform::writeFloats(*array, values);
        return platform::BuiltInModel::Outputs{{"embedding", array}};
    };
    return model;
}

std::vector<double> projectedRho(const std::vector<float>& embedding) {
    std::vector<double> rho(128);
    // Adds neighbouring values in pairs, so embedding must hold at least 256. Entries of one voice
    // lie three apart and a pair holds at most one of them: for voice 0, pairs 0 and 1 give about
    // 40 * 0.108 = 4.3 and pair 2 gives 0. Unlike the embeddings, the results of two voices
    // overlap in some places.
    for (std::size_t r = 0; r < 128; ++r) rho[r] = 40.0 * (double(embedding[2 * r]) + double(embedding[2 * r + 1]));
    return rho;
}

platform::BuiltInModel projectionPldaRhoModel() {
    platform::BuiltInModel model;
    model.functions["main"].run = [](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto input = inputs.requiredFeature("embeddings");
        const std::size_t n = input->shape()[0];
        const auto values = platform::readFloats(*input);
        std::vector<float> rho;
        for (std::size_t j = 0; j < n; ++j) {
            // Each row is projected on its own by the function above, so a result does not depend
            // on which other rows share the batch.
            const auto row = projectedRho(std::vector<float>(values.begin() + std::ptrdiff_t(j * 256),
                                                             values.begin() + std::ptrdiff_t((j + 1) * 256)));
            rho.insert(rho.end(), row.begin(), row.end());
        }
        auto array = MultiArray::make({n, 128}, MultiArrayDataType::float32);
        platform::writeFloats(*array, rho);
        return platform::BuiltInModel::Outputs{{"rho", array}};
    };
    return model;
}

}  // namespace sonavel::testing
