#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-mel-extractor.hpp"

#include <algorithm>

#include "sonavel/shared/audio-mel-spectrogram.hpp"

namespace sonavel {

NemotronMelExtractor::NemotronMelExtractor(std::int64_t nMels) : nMels_(nMels) {
    // The standard log-mel settings with the model's bins.
    AudioMelSpectrogram::Configuration configuration;
    configuration.nMels = static_cast<int>(nMels);
    mel_ = std::make_shared<AudioMelSpectrogram>(std::move(configuration));
}

std::shared_ptr<platform::MultiArray> NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
    // Band-major already: element (0, m, t) at m × T + t, as the encoder reads it.
    auto flat = mel_->computeFlat(samples, 0.0f);
    const auto frames = static_cast<std::size_t>(flat.numFrames);
    auto array = platform::MultiArray::make({1, static_cast<std::size_t>(nMels_), frames},
                                            platform::MultiArrayDataType::float32, false, platform::MultiArrayLayout::dense);
    std::copy(flat.mel.begin(), flat.mel.end(), array->data<float>());
    return array;
}

}  // namespace sonavel
