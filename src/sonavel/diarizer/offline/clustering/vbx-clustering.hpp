#pragma once
// VBx: variational Bayes refinement of an agglomerative warm start over PLDA features, with
// a diagonal across-speaker covariance, and the speaker-count limits that re-cluster with
// k-means when the count found lies outside them. All in 64-bit floats.

#include <cstdint>
#include <optional>
#include <vector>

#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {

struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers;  // present exactly when min equals max
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    // The limits within 1 … numEmbeddings; a minimum above the maximum is lowered to it.
    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);
    bool operator==(const SpeakerCountConstraints&) const = default;
};

class VBxClustering {
public:
    // psi: the PLDA transform's across-class variances, one per rho dimension.
    VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi);

    // One hard label per rho row. Never throws: features it cannot run on give the warm
    // start back with uniform priors and an error line.
    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;

    static VBxOutput applyConstraints(const VBxOutput& output, const std::vector<std::vector<double>>& trainingEmbeddings,
                                      const std::optional<SpeakerCountConstraints>& constraints);

    struct Run {
        std::vector<double> gamma;  // T × S, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };
    // One run over row-major features (T × D) from an initial gamma (T × S). Throws
    // ASRError processingFailed for counts beyond 32 bits or a negative iteration count.
    static Run runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
                      std::vector<double> phi, std::vector<double> initialGamma, std::int64_t speakerCount,
                      std::int64_t maxIterations, double epsilon, double Fa, double Fb, double initSmoothing);

private:
    OfflineDiarizerConfig config_;
    std::vector<double> psi_;
    AppLogger logger_{"OfflineVBx"};
};

}  // namespace sonavel
