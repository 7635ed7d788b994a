#pragma once
// The Paraformer recogniser: one utterance of 16 kHz mono audio, at most 512 feature frames
// (about 30.7 s; longer audio is cut with a warning), through four models in turn: the
// front end, the encoder at the smallest fitting input length, the CIF weights, and the
// decoder, which scores every token at once from one acoustic embedding per token
// (continuous integrate-and-fire). Operations run one at a time under the manager's lock.

#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sonavel/asr/paraformer/paraformer-models.hpp"
#include "sonavel/asr/paraformer/paraformer-timestamps.hpp"

namespace sonavel {

class ParaformerManager {
public:
    explicit ParaformerManager(ParaformerModels models);
    // ParaformerModels::downloadAndLoad, wrapped.
    static ParaformerManager load(ParaformerPrecision precision, const DownloadProgressHandler& progressHandler = {},
                                  const TransferContext& context = {},
                                  const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());

    const ParaformerModels& models() const { return models_; }

    // Samples are mono floats at 16 kHz, nominally within ±1. Throws ASRError
    // processingFailed for a model output that is missing or smaller than the steps read,
    // and the models' own errors. A file is converted to 16 kHz mono first; its read and
    // conversion errors pass through.
    std::string transcribe(std::span<const float> audio);
    std::string transcribe(const std::filesystem::path& audioURL);
    std::vector<TimestampedSegment> transcribeWithTimestamps(std::span<const float> audio);
    std::vector<TimestampedSegment> transcribeWithTimestamps(const std::filesystem::path& audioURL);

private:
    struct Decoded;
    Decoded recognise(std::span<const float> audio) const;

    const ParaformerModels models_;
    std::mutex lock_;
};

}  // namespace sonavel
