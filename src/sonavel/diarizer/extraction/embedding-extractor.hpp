#pragma once
// One 256-value voice embedding per speaker mask, from a WeSpeaker-type embedding model:
// "waveform" float32 [3, 160000] (row 0 carries 10 s of the clip, a shorter clip repeated
// end to end), "mask" float32 [3, L] (row 0 the speaker's frame weights, spread evenly over
// the 10 s), "embedding" float32 rows of 256 values. Embeddings come as the model gives
// them, unnormalised; a speaker below the activity threshold costs no model call and gets
// 256 zeros.

#include <span>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

class EmbeddingExtractor {
public:
    static constexpr std::size_t embeddingSize = 256;
    static constexpr std::size_t windowSamples = 160'000;  // 10 s at 16 kHz

    explicit EmbeddingExtractor(platform::Model embeddingModel);

    // One embedding per mask, in order. A mask whose weights sum below minActivityThreshold
    // gives zeros; so does a model that gives no "embedding". Throws std::invalid_argument
    // when the masks differ in length, ASRError processingFailed for an embedding output of
    // fewer than 256 values, and the model's own errors.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio, const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold) const;

private:
    platform::Model wespeakerModel_;
    AppLogger logger_{"EmbeddingExtractor"};
};

}  // namespace sonavel
