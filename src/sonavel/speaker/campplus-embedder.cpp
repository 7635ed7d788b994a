/*
 * Turns a clip into a unit-length vector that can be compared with another by a plain dot product.
 * The two models run in sequence under one lock: scaled samples go into the preprocessor, its
 * features are centred inside the array it returned, and that same array is fed to the network.
 * The file overload only resamples and hands over to the span overload.
 */
#include "sonavel/speaker/campplus-embedder.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/ml/feature-provider.hpp"
#include "platform/ml/model-description.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/audio-converter.hpp"

namespace sonavel {

using platform::MultiArray;
using platform::MultiArrayDataType;

CampPlusEmbedder CampPlusEmbedder::load(const DownloadProgressHandler& progressHandler, const TransferContext& context,
                                        const platform::FolderEnvironment& environment) {
    return CampPlusEmbedder(CampPlusModels::downloadAndLoad(progressHandler, context, environment));
}

// Works bin by bin, with one pass over the frames for the sum and a second to subtract: a bin
// holding 1, 2 and 6 has mean 3 and becomes -2, -1 and 3. The type and rank are checked first
// because data<float>() and the three-axis indexing depend on them.
void CampPlusEmbedder::subtractUtteranceMean(MultiArray& features) {
    if (features.dataType() != MultiArrayDataType::float32 || features.shape().size() != 3) {
        throw ASRError::processingFailed(fmt::format("CAM++ preprocessor features: expected float32 [1, T, 80], got {} {}",
                                                     platform::dataTypeName(features.dataType()),
                                                     platform::shapeText(features.shape())));
    }
    const std::size_t frames = features.shape()[1];
    const std::size_t bins = features.shape()[2];
    // Without frames the mean would be a division by zero.
    if (frames < 1) return;
    const std::size_t frameStride = features.strides()[1];
    const std::size_t binStride = features.strides()[2];
    float* values = features.data<float>();
    for (std::size_t d = 0; d < bins; ++d) {
        float* bin = values + d * binStride;
        // Summed in double so that rounding errors stay small over a long clip.
        double sum = 0;
        for (std::size_t t = 0; t < frames; ++t) sum += bin[t * frameStride];
        const auto mean = float(sum / double(frames));
        for (std::size_t t = 0; t < frames; ++t) bin[t * frameStride] -= mean;
    }
}

std::vector<float> CampPlusEmbedder::embed(std::span<const float> audio) {
    // Taken in this overload only: std::mutex is not recursive, so the file overload must not hold
    // it when it calls this one.
    std::lock_guard guard(lock_);
    const auto waveform = MultiArray::make({1, audio.size()}, MultiArrayDataType::float32);
    std::vector<float> scaled(audio.size());
    // A sample of 0.5 becomes 16384.
    std::transform(audio.begin(), audio.end(), scaled.begin(), [](float sample) { return sample * 32768.0f; });
    platform::writeFloats(*waveform, scaled);

    const auto preprocessed = models_.preprocessor.prediction(platform::DictionaryFeatureProvider({{"waveform", waveform}}));
    const auto features = preprocessed.featureValue("features");
    if (!features) throw ASRError::processingFailed("CAM++ preprocessor produced no `features`");
    subtractUtteranceMean(*features);

    const auto outputs = models_.model.prediction(platform::DictionaryFeatureProvider({{"feats", features}}));
    const auto embedding = outputs.featureValue("embedding");
    if (!embedding) throw ASRError::processingFailed("CAM++ produced no `embedding`");
    // Through the strides and element type: padded rows or float16 values are never taken as
    // a run of 32-bit floats.
    std::vector<float> values = platform::readFloats(*embedding);
    float sum = 0;
    for (const float value : values) sum += value * value;
    // The floor keeps an all-zero embedding at zeros instead of dividing 0 by 0.
    const float norm = std::max(std::sqrt(sum), 1e-9f);
    for (float& value : values) value /= norm;
    return values;
}

std::vector<float> CampPlusEmbedder::embed(const std::filesystem::path& audioURL) {
    const AudioConverter converter;
    return embed(converter.resampleAudioFile(audioURL));
}

float CampPlusEmbedder::cosine(std::span<const float> a, std::span<const float> b) {
    float sum = 0;
    // An empty span gives 0, and the extra values of a longer one are ignored.
    const std::size_t count = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

}  // namespace sonavel
