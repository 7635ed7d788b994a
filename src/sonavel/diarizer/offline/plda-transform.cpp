/*
 * Projects speaker embeddings to rho vectors with a model, and compares two such vectors by
 * cosine. The public transform for many embeddings checks their sizes, warms the model up, cuts
 * the list into batches and joins the rows in input order; the one for a single embedding goes
 * through it as a list of one. Psi takes no part in the projection or the score: it is just stored
 * here and handed out.
 */
#include "sonavel/diarizer/offline/plda-transform.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"
#include "sonavel/shared/zero-copy-feature-provider.hpp"

namespace sonavel {

PLDATransform::PLDATransform(platform::Model pldaRhoModel, std::vector<double> psi)
    : pldaRhoModel_(std::move(pldaRhoModel)), psi_(std::move(psi)) {}

// Runs the model once on an all-zero embedding and discards the result. Standard exceptions end
// here at debug level, so a failing warm-up does not stop the real batches, which report their own
// errors.
void PLDATransform::performWarmup() {
    try {
        auto buffer = memoryOptimizer_.getPooledBuffer(fmt::format("offline_plda_warmup_embedding_{}", embeddingDimension),
                                                       {1, std::size_t(embeddingDimension)},
                                                       platform::MultiArrayDataType::float32);
        platform::writeFloats(*buffer, std::vector<float>(std::size_t(embeddingDimension), 0.0f));
        pldaRhoModel_.prediction(ZeroCopyDiarizerFeatureProvider({{"embeddings", buffer}}));
    } catch (const std::exception& error) {
        logger_.debug(std::string("PLDA warmup skipped due to error: ") + error.what());
    }
}

std::vector<std::vector<double>> PLDATransform::transform(const std::vector<std::vector<float>>& embeddings,
                                                          const platform::CancellationToken& cancellation) {
    if (embeddings.empty()) return {};
    // All sizes are checked before the model runs, so one wrong embedding rejects the whole call
    // and no partial result is produced. The row offsets in transformBatch rely on this check.
    for (const auto& embedding : embeddings) {
        if (std::int64_t(embedding.size()) != embeddingDimension) {
            throw OfflineDiarizationError::invalidConfiguration(
                fmt::format("Expected {}-dim embeddings, got {}", embeddingDimension, embedding.size()));
        }
    }
    // Runs on every non-empty call, not just the first, and before the first cancellation check.
    performWarmup();
    std::vector<std::vector<double>> rho;
    // The last batch may be shorter: 70 embeddings run as 32, 32 and 6. Cancellation is noticed
    // between batches, and the rows finished by then are lost with the exception.
    for (std::size_t start = 0; start < embeddings.size(); start += std::size_t(maxBatchSize)) {
        cancellation.throwIfCancelled();
        const std::size_t end = std::min(start + std::size_t(maxBatchSize), embeddings.size());
        auto batch = transformBatch(std::span(embeddings).subspan(start, end - start));
        for (auto& row : batch) rho.push_back(std::move(row));
    }
    return rho;
}

std::vector<double> PLDATransform::transform(std::span<const float> embedding,
                                             const platform::CancellationToken& cancellation) {
    if (std::int64_t(embedding.size()) != embeddingDimension) {
        throw OfflineDiarizationError::invalidConfiguration(
            fmt::format("Expected {}-dim embedding, got {}", embeddingDimension, embedding.size()));
    }
    // The size was checked above so that the message speaks of one embedding; the overload checks
    // it again.
    auto rows = transform(std::vector<std::vector<float>>{{embedding.begin(), embedding.end()}}, cancellation);
    return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

std::vector<std::vector<double>> PLDATransform::transformBatch(std::span<const std::vector<float>> batch) {
    if (batch.empty()) return {};
    const std::size_t n = batch.size();
    if (std::int64_t(n) > maxBatchSize) {
        throw OfflineDiarizationError::invalidBatchSize(
            fmt::format("PldaRho batch size must be <= {}, got {}", maxBatchSize, n));
    }
    // The first dimension is the real batch length, not a padded 32, so the model has to accept
    // shorter batches too.
    auto input = memoryOptimizer_.createAlignedArray({n, std::size_t(embeddingDimension)},
                                                     platform::MultiArrayDataType::float32);
    // Rows lie end to end: embedding 1 starts at element 256, embedding 2 at 512.
    for (std::size_t j = 0; j < n; ++j) platform::writeFloats(*input, batch[j], j * std::size_t(embeddingDimension));
    const auto outputs = pldaRhoModel_.prediction(ZeroCopyDiarizerFeatureProvider({{"embeddings", input}}));
    const auto rho = outputs.featureValue("rho");
    if (!rho) throw OfflineDiarizationError::processingFailed("PldaRho model did not produce rho output");
    const std::size_t needed = n * std::size_t(rhoDimension);
    // Read through the output's strides and data type; a short output is refused, not over-read.
    if (rho->count() < needed) {
        throw OfflineDiarizationError::processingFailed(
            fmt::format("PldaRho model gave {} rho values for {} embeddings", rho->count(), n));
    }
    const auto values = platform::readFloats(*rho, needed);
    std::vector<std::vector<double>> rows(n);
    for (std::size_t j = 0; j < n; ++j) {
        // Row j takes values j * 128 up to, but not including, (j + 1) * 128, so row 1 holds 128
        // to 255.
        rows[j].assign(values.begin() + std::ptrdiff_t(j * std::size_t(rhoDimension)),
                       values.begin() + std::ptrdiff_t((j + 1) * std::size_t(rhoDimension)));
    }
    return rows;
}

// Scaling either vector by a positive factor leaves the score unchanged, so rho vectors need not
// be normalised first.
double PLDATransform::score(std::span<const double> a, std::span<const double> b) {
    if (std::int64_t(a.size()) != rhoDimension || b.size() != a.size()) return 0;
    double dot = 0, na = 0, nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        na += a[i] * a[i];
        nb += b[i] * b[i];
    }
    const double denominator = std::sqrt(na) * std::sqrt(nb);
    // A zero vector makes the denominator 0; returning 0 here avoids dividing 0 by 0, which would
    // give NaN.
    return denominator <= 0 ? 0 : dot / denominator;
}

}  // namespace sonavel
