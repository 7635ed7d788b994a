#pragma once
// The streaming Sortformer's one combined model (pre-encoder and speaker prediction), the
// input arrays every step reuses, and the streaming geometry it was exported with. One
// inference step takes a chunk of mel frames with its context, the speaker cache and the
// FIFO, and gives per-frame speaker probabilities and the chunk's pre-encoder embeddings.
// Steps write the shared input arrays: one at a time per record and its copies.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/diarizer/sortformer/sortformer-config.hpp"
#include "sonavel/shared/ane-memory-optimizer.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/environment-switches.hpp"

namespace sonavel {

class SortformerModels {
public:
    struct EmbeddedConfig {
        std::int64_t chunkLen, chunkLeftContext, chunkRightContext, fifoLen, spkcacheLen;
        bool operator==(const EmbeddedConfig&) const = default;
    };
    struct MainModelOutput {
        std::vector<float> predictions;
        std::vector<float> chunkEmbeddings;  // frame-major, preEncoderDims per frame
        std::int64_t chunkLength = 0;  // valid pre-encoder frames
    };

    // Throws the allocator's ANEMemoryError.
    SortformerModels(const SortformerConfig& config, platform::Model main, double compilationDuration);

    // A model bundle, or a package compiled on the way; compute units as given, else the
    // recommended ones. The runtime's errors pass through.
    static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                                 std::optional<platform::ComputeUnits> computeUnits = std::nullopt);
    // The configuration's variant and precision from the hub into <cache>/sortformer.
    // Throws SortformerError modelLoadFailed for a configuration without a variant (before
    // any download) or a load that gives no model, and what the hub throws.
    static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                                const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                                std::optional<platform::ComputeUnits> computeUnits = std::nullopt,
                                                const DownloadProgressHandler& progressHandler = {},
                                                const TransferContext& context = {});

    // CPU only for the large fp16 high-context heads on machines with less than 8 GiB, where
    // the neural engine compile takes minutes (with a warning); all units otherwise.
    static platform::ComputeUnits recommendedComputeUnits(const SortformerConfig& config,
                                                          std::uint64_t physicalMemoryBytes);
    static platform::ComputeUnits recommendedComputeUnits(const SortformerConfig& config);
    // CPU and neural engine when "CI" is set, else all units; low-precision accumulation allowed.
    static platform::ModelConfiguration defaultConfiguration(const EnvironmentLookup& environment = liveEnvironment());

    // From the model's "chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len"
    // and "spkcache_len" metadata; none when one is missing or not a whole number.
    std::optional<EmbeddedConfig> embeddedConfig() const;

    // Lengths must fit 32 bits (SortformerError invalidState otherwise). Throws SortformerError
    // inferenceFailed for missing outputs (predictions, lengths, embeddings, in that order),
    // and the model's errors.
    MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
                                 std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength,
                                 const SortformerConfig& config) const;

    const platform::Model& mainModel() const { return mainModel_; }
    double compilationDuration() const { return compilationDuration_; }

private:
    platform::Model mainModel_;
    double compilationDuration_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_ = std::make_shared<ANEMemoryOptimizer>();
    std::shared_ptr<platform::MultiArray> chunkArray_, chunkLengthArray_, fifoArray_, fifoLengthArray_, spkcacheArray_,
        spkcacheLengthArray_;
};

}  // namespace sonavel
