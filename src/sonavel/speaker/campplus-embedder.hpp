#pragma once
// One L2-normalised speaker embedding per utterance from the CAM++ pair: the waveform
// (scaled to 16-bit sample units) becomes filter-bank features, whose utterance mean is
// subtracted in place, and the network turns them into the embedding. Calls on one
// embedder run one at a time.

#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "platform/ml/multi-array.hpp"
#include "sonavel/speaker/campplus-models.hpp"

namespace sonavel {

class CampPlusEmbedder {
public:
    static constexpr std::size_t embeddingDim = 192;  // what the network gives; not checked

    explicit CampPlusEmbedder(CampPlusModels models) : models_(std::move(models)) {}

    static CampPlusEmbedder load(const DownloadProgressHandler& progressHandler = {}, const TransferContext& context = {},
                                 const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());

    const CampPlusModels& models() const { return models_; }

    // 16 kHz mono samples in -1...1, the whole clip at once. Throws ASRError
    // processingFailed for missing or unusable model outputs, and the models' errors.
    std::vector<float> embed(std::span<const float> audio);
    // The file converted to 16 kHz mono first; the converter's errors pass through.
    std::vector<float> embed(const std::filesystem::path& audioURL);

    // The dot product over the indices both have: the cosine of normalised embeddings.
    static float cosine(std::span<const float> a, std::span<const float> b);

    // Subtracts each bin's mean over the frames of a float32 [1, T, D] array in place,
    // along its strides. Throws ASRError processingFailed for another type or rank.
    static void subtractUtteranceMean(platform::MultiArray& features);

private:
    std::mutex lock_;
    CampPlusModels models_;
};

}  // namespace sonavel
