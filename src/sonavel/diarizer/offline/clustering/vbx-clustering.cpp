/*
 * Softly assigns feature rows to speakers by variational Bayes, starting from given labels, and
 * brings the speaker count within limits. refine flattens the rows, turns the labels into a
 * one-hot matrix, hands both to runVBx and reads one hard label per row from the gamma that comes
 * back. runVBx alternates between estimating speaker models from gamma and gamma from the models
 * until its objective settles. applyConstraints takes such an output later, with limits as built
 * by resolve, and replaces the labels by k-means when the count falls outside them.
 */
#include "sonavel/diarizer/offline/clustering/vbx-clustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <Eigen/Core>
#include <fmt/format.h>

#include "sonavel/diarizer/offline/clustering/kmeans-clustering.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/shared/signpost.hpp"

namespace sonavel {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
constexpr double logTwoPi = 1.8378770664093453;
constexpr std::int64_t int32Limit = std::numeric_limits<std::int32_t>::max();

// applyConstraints is static and cannot reach the logger_ member, so it logs through this instance
// under the same name.
const AppLogger& constraintLogger() {
    static const AppLogger instance("OfflineVBx");
    return instance;
}

const AppLogger& constraintsLogger() {
    static const AppLogger instance("SpeakerCountConstraints");
    return instance;
}

void uniform(double* row, std::int64_t count) {
    for (std::int64_t s = 0; s < count; ++s) row[s] = 1.0 / double(count);
}

// The opening bracket alone has length 1, which is how the first entry is told from the later
// ones: counts of 3 for label 0 and 1 for label 2 give "[0: 3, 2: 1]".
std::string histogramText(const std::map<std::int64_t, std::int64_t>& histogram) {
    if (histogram.empty()) return "[:]";
    std::string text = "[";
    for (const auto& [label, count] : histogram) {
        if (text.size() > 1) text += ", ";
        text += fmt::format("{}: {}", label, count);
    }
    return text + "]";
}

}  // namespace

// An exact numSpeakers overrides both limits. With 5 embeddings, a minimum of 4 and a maximum of
// 2, the maximum stays 2, the minimum drops from 4 to 2, and numSpeakers becomes 2 because the
// limits now meet.
SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    std::int64_t max = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : numEmbeddings;
    // The lower bound of 1 is applied last, so zero embeddings still resolve to one speaker.
    max = std::max<std::int64_t>(std::min(max, numEmbeddings), 1);
    std::int64_t min = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    min = std::max<std::int64_t>(std::min(min, numEmbeddings), 1);
    if (max < min) {
        // Logged before min is overwritten, so the line shows the minimum that was asked for.
        constraintsLogger().warning(
            fmt::format("minSpeakers ({}) > maxSpeakers ({}); clamping minSpeakers to {}", min, max, max));
        min = max;
    }
    SpeakerCountConstraints constraints{min == max ? std::optional(min) : std::nullopt, min, max};
    constraintsLogger().debug(fmt::format("Resolved constraints: numSpeakers={}, min={}, max={}",
                                          constraints.numSpeakers ? std::to_string(*constraints.numSpeakers) : "nil",
                                          min, max));
    return constraints;
}

VBxClustering::VBxClustering(OfflineDiarizerConfig config, std::vector<double> psi)
    : config_(std::move(config)), psi_(std::move(psi)) {}

// phi and gamma come by value because both are altered in place. With maxIterations of 0 the
// result is the normalised gamma, uniform pi and no elbos.
VBxClustering::Run VBxClustering::runVBx(const std::vector<double>& features, std::int64_t T, std::int64_t D,
                                         std::vector<double> phi, std::vector<double> gamma, std::int64_t S,
                                         std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                                         double initSmoothing) {
    // The three counts are bounded before any product is formed, so T * D, T * S and S * D stay
    // below 2^62 and cannot overflow 64 bits.
    if (T > int32Limit) throw ASRError::processingFailed("VBx frame count exceeds supported range");
    if (S > int32Limit) throw ASRError::processingFailed("VBx speaker count exceeds supported range");
    if (D > int32Limit) throw ASRError::processingFailed("VBx feature dimension exceeds supported range");
    if (maxIterations < 0) throw ASRError::processingFailed(fmt::format("VBx iteration count {} is negative", maxIterations));
    if (T < 0 || S < 1 || D < 0 || S * D > int32Limit || std::int64_t(features.size()) != T * D ||
        std::int64_t(gamma.size()) != T * S || std::int64_t(phi.size()) != D) {
        throw ASRError::processingFailed("VBx arguments do not describe their buffers");
    }
    // G is a view of the gamma buffer: each write to it lands in the vector returned at the end.
    Eigen::Map<RowMatrix> G(gamma.data(), T, S);
    // A softmax sharpened by initSmoothing; a negative value skips it. Taking off the row's
    // maximum makes the largest exponent 0, so exp cannot overflow. At 7.0 a one-hot row of two
    // speakers becomes about 0.9991 and 0.0009, which leaves the other speaker a chance to gain
    // the frame.
    if (initSmoothing >= 0) {
        for (std::int64_t t = 0; t < T; ++t) {
            auto row = G.row(t);
            const double top = row.maxCoeff();
            row = ((row.array() - top) * initSmoothing).exp();
            const double sum = row.sum();
            if (sum > 0 && std::isfinite(sum)) {
                row /= sum;
            } else {
                uniform(row.data(), S);
            }
        }
    }
    // Without smoothing the rows arrive as the caller gave them, so they are scaled here: from
    // this point each row of G sums to 1.
    for (std::int64_t t = 0; t < T; ++t) {
        auto row = G.row(t);
        const double sum = row.sum();
        if (sum > 0 && std::isfinite(sum)) {
            row /= sum;
        } else {
            uniform(row.data(), S);
        }
    }
    std::vector<double> pi(std::size_t(S), 1.0 / double(S));
    // The floor keeps the square root below real for zero or negative variances.
    for (double& value : phi) value = std::max(value, 1e-12);
    const Eigen::Map<const RowMatrix> X(features.data(), T, D);
    const Eigen::Map<const Eigen::RowVectorXd> phiVector(phi.data(), D);
    // Scaling by the root of phi here lets the speaker term of the log-likelihood be a plain
    // matrix product with alpha.
    const RowMatrix rho = X.array().rowwise() * phiVector.array().sqrt();
    // The log density of each frame under a standard normal. It is the same for each speaker, so
    // it cancels out of gamma but still counts in the ELBO.
    const Eigen::VectorXd g = -0.5 * (double(D) * logTwoPi + X.array().square().rowwise().sum());

    std::vector<double> elbos;
    elbos.reserve(std::size_t(std::max<std::int64_t>(maxIterations, 1)));
    const double ratio = Fa / Fb;
    RowMatrix invL(S, D), alpha(S, D), logp(T, S);
    Eigen::VectorXd ll(T);
    double previous = 0;
    for (std::int64_t i = 0; i < maxIterations; ++i) {
        // The soft number of frames each speaker holds.
        const Eigen::RowVectorXd N = G.colwise().sum();
        for (std::int64_t s = 0; s < S; ++s) {
            for (std::int64_t d = 0; d < D; ++d) {
                // The posterior precision of one speaker in one dimension: the prior's 1 plus the
                // weighted evidence. With a ratio of 0.5, N of 10 and phi of 2 it is 11 and the
                // variance 1/11. A speaker without frames falls back to the prior, variance 1 and
                // mean 0.
                const double h = ratio * N[s] * phi[std::size_t(d)] + 1;
                invL(s, d) = h <= 1e-12 ? 1e12 : 1 / h;
            }
        }
        const RowMatrix gammaRho = G.transpose() * rho;
        alpha = ratio * invL.array() * gammaRho.array();
        // The expected square of each speaker's mean, variance plus squared mean, weighted by phi;
        // this is the penalty halved in logp.
        const Eigen::VectorXd Q = ((invL.array() + alpha.array().square()).rowwise() * phiVector.array()).rowwise().sum();
        logp = rho * alpha.transpose();
        for (std::int64_t t = 0; t < T; ++t) {
            for (std::int64_t s = 0; s < S; ++s) logp(t, s) = Fa * (logp(t, s) - 0.5 * Q[s] + g[t]);
        }
        std::vector<double> lpi(static_cast<std::size_t>(S));
        // The floor keeps the logarithm finite, so a speaker whose weight has fallen to zero can
        // still win frames back.
        for (std::int64_t s = 0; s < S; ++s) lpi[std::size_t(s)] = std::log(std::max(pi[std::size_t(s)], 1e-8));
        std::vector<double> v(static_cast<std::size_t>(S));
        for (std::int64_t t = 0; t < T; ++t) {
            // Log-sum-exp per frame: exponents are taken relative to the largest. For -1000 and
            // -1001 plain exp would give 0 twice; here z is 1 + 0.368, gamma is 0.731 and 0.269,
            // and ll is -1000 + 0.313.
            double top = -std::numeric_limits<double>::infinity();
            for (std::int64_t s = 0; s < S; ++s) {
                v[std::size_t(s)] = logp(t, s) + lpi[std::size_t(s)];
                if (v[std::size_t(s)] > top) top = v[std::size_t(s)];
            }
            double z = 0;
            for (std::int64_t s = 0; s < S; ++s) z += std::exp(v[std::size_t(s)] - top);
            if (z > 0 && std::isfinite(z)) {
                for (std::int64_t s = 0; s < S; ++s) G(t, s) = std::exp(v[std::size_t(s)] - top) / z;
                ll[t] = top + std::log(z);
            } else {
                uniform(G.row(t).data(), S);
                ll[t] = top;
            }
        }
        const Eigen::RowVectorXd sums = G.colwise().sum();
        const double total = sums.sum();
        // The new priors are each speaker's share of the soft frame counts and take effect in the
        // next iteration.
        for (std::int64_t s = 0; s < S; ++s) {
            pi[std::size_t(s)] = total > 0 && std::isfinite(total) ? sums[s] / total : 1.0 / double(S);
        }
        // The frame log-likelihoods minus Fb times the divergence of the speaker posteriors from
        // their standard normal prior.
        const double elbo = ll.sum() + (Fb / 2) * (invL.array().log().sum() - invL.sum() - alpha.array().square().sum() +
                                                   double(D) * double(S));
        elbos.push_back(elbo);
        // The first iteration has no predecessor to compare with. The value is stored before the
        // test, so elbos includes the iteration that converged.
        if (i > 0 && std::abs(elbo - previous) < epsilon) break;
        previous = elbo;
    }
    return {std::move(gamma), std::move(pi), std::move(elbos)};
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    VBxOutput empty;
    if (rhoFeatures.empty()) return empty;
    const auto D = std::int64_t(rhoFeatures.front().size());
    if (D == 0) {
        logger_.error("VBx received empty feature vectors");
        return empty;
    }
    const SignpostInterval interval("VBx Clustering Algorithm");
    std::vector<double> phi = psi_;
    // runVBx demands one phi per dimension; a psi of another length is replaced by ones, weighing
    // the dimensions equally.
    if (std::int64_t(phi.size()) != D) {
        logger_.warning(fmt::format("PLDA psi dimension ({}) mismatches rho dimension ({}); falling back to identity",
                                    phi.size(), D));
        phi.assign(std::size_t(D), 1.0);
    }
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::int64_t label : initialClusters) ++histogram[label];
    // The number of distinct labels sets the number of columns. No labels give one speaker that
    // holds every row.
    const auto S = std::max<std::int64_t>(std::int64_t(histogram.size()), 1);
    logger_.debug(fmt::format("VBx warm start clusters: {} histogram: {}", S, histogramText(histogram)));

    const auto T = std::int64_t(rhoFeatures.size());
    std::vector<double> features;
    std::vector<double> initial(std::size_t(T * S), initialClusters.empty() ? 1.0 / double(S) : 0.0);
    // Labels outside 0 … S − 1 are clamped: 0, 1 and 5 make three columns and 5 goes to column 2.
    // Surplus labels are passed over here because their count is only checked inside the try
    // below. A row without a label stays zero and becomes uniform in runVBx's softmax.
    for (std::size_t j = 0; j < initialClusters.size() && j < std::size_t(T); ++j) {
        initial[j * std::size_t(S) + std::size_t(std::clamp<std::int64_t>(initialClusters[j], 0, S - 1))] = 1;
    }
    Run run;
    try {
        if (initialClusters.size() > rhoFeatures.size()) {
            throw ASRError::processingFailed(fmt::format("VBx received {} warm-start labels for {} features",
                                                         initialClusters.size(), rhoFeatures.size()));
        }
        features.reserve(std::size_t(T * D));
        for (const auto& row : rhoFeatures) {
            if (std::int64_t(row.size()) != D) {
                throw ASRError::processingFailed(fmt::format("VBx feature of {} values after one of {}", row.size(), D));
            }
            features.insert(features.end(), row.begin(), row.end());
        }
        run = runVBx(features, T, D, phi, initial, S, config_.vbx.maxIterations, config_.vbx.convergenceTolerance,
                     config_.clustering.warmStartFa, config_.clustering.warmStartFb, 7.0);
    } catch (const ASRError& error) {
        logger_.error("VBx failed to prepare BLAS arguments: " + error.description());
        // runVBx worked on its own copy, so `initial` still holds the plain warm start.
        run = {initial, std::vector<double>(std::size_t(S), 1.0 / double(S)), {}};
    }
    VBxOutput output;
    output.gamma.reserve(std::size_t(T));
    std::vector<std::int64_t> labels;
    for (std::int64_t t = 0; t < T; ++t) {
        const auto begin = run.gamma.begin() + t * S;
        output.gamma.emplace_back(begin, begin + S);
        // max_element returns the first maximum, so equal shares go to the lower speaker index.
        labels.push_back(std::int64_t(std::max_element(begin, begin + S) - begin));
    }
    if (run.pi.empty()) {
        logger_.debug("VBx mixture weights unavailable");
    } else {
        const auto [low, high] = std::minmax_element(run.pi.begin(), run.pi.end());
        logger_.debug(fmt::format("VBx mixture weights \u2013 min: {}, max: {}, count: {}", doubleText(*low),
                                  doubleText(*high), S));
    }
    output.pi = std::move(run.pi);
    output.hardClusters = {std::move(labels)};
    // Counts the columns of gamma, including speakers that no longer hold any row's label.
    output.numClusters = S;
    output.elbos = std::move(run.elbos);
    return output;
}

VBxOutput VBxClustering::applyConstraints(const VBxOutput& output,
                                          const std::vector<std::vector<double>>& trainingEmbeddings,
                                          const std::optional<SpeakerCountConstraints>& constraints) {
    if (!constraints) return output;
    // The assigned count decides when it breaks a limit; otherwise the active count does. With
    // limits 2 … 3, an assigned count of 5 leads to 3 clusters, while 3 assigned but 1 active
    // leads to 2.
    const std::int64_t assigned = output.assignedClusterCount();
    const std::int64_t detected = assigned > constraints->maxSpeakers || assigned < constraints->minSpeakers
                                      ? assigned
                                      : output.activeClusterCount();
    if (constraints->minSpeakers <= detected && detected <= constraints->maxSpeakers) return output;
    const std::int64_t target = detected < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    constraintLogger().info(fmt::format("Speaker count {} outside bounds [{}, {}]; re-clustering to {}", detected,
                                        constraints->minSpeakers, constraints->maxSpeakers, target));
    // Fixed base seed 0 and ten runs of at most 100 iterations, so the same embeddings re-cluster
    // alike. The labels now follow the training embeddings, one for each.
    auto clustered = KMeansClustering::clusterWithCentroidsNInit(trainingEmbeddings, target, 100, 10, 0);
    VBxOutput adjusted;
    // gamma, pi and elbos are carried over and still describe the VBx result, not the new k-means
    // labels.
    adjusted.gamma = output.gamma;
    adjusted.pi = output.pi;
    adjusted.elbos = output.elbos;
    adjusted.hardClusters = {std::move(clustered.clusters)};
    adjusted.centroids = std::move(clustered.centroids);
    adjusted.numClusters = target;
    adjusted.wasAdjusted = true;
    adjusted.originalClusterCount = detected;
    return adjusted;
}

}  // namespace sonavel
