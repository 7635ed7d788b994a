#pragma once
// 256-value speaker embeddings projected into the 128-value PLDA space ("rho") by the
// PldaRho model, in batches of at most 32, with the PLDA psi that VBx takes as its prior.
// Whatever normalisation the recipe needs is inside the model.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/ane-memory-optimizer.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

class PLDATransform {
public:
    static constexpr std::int64_t embeddingDimension = 256;
    static constexpr std::int64_t rhoDimension = 128;
    static constexpr std::int64_t maxBatchSize = 32;

    PLDATransform(platform::Model pldaRhoModel, std::vector<double> psi);

    // One rho vector per embedding, in order; a warm-up prediction runs first (its failure
    // is only logged). Throws OfflineDiarizationError for an embedding of another size or a
    // missing or short "rho" output, the cancellation before a batch, and model errors.
    std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                               const platform::CancellationToken& cancellation = {});
    std::vector<double> transform(std::span<const float> embedding, const platform::CancellationToken& cancellation = {});
    // Cosine similarity of two rho vectors; 0 for other lengths or zero vectors.
    static double score(std::span<const double> a, std::span<const double> b);
    const std::vector<double>& phiParameters() const { return psi_; }

private:
    std::vector<std::vector<double>> transformBatch(std::span<const std::vector<float>> batch);
    void performWarmup();

    platform::Model pldaRhoModel_;
    std::vector<double> psi_;
    ANEMemoryOptimizer memoryOptimizer_;
    AppLogger logger_{"OfflinePLDA"};
};

}  // namespace sonavel
