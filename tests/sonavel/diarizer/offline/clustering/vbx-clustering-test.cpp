/*
 * Compares the VBx refinement of speaker labels with a numpy version of the same recurrence, then
 * checks what happens around it. Each random job holds features, warm-start labels, psi and the
 * two scale factors; the C++ result must match the oracle in posteriors, priors and the ELBO after
 * every iteration. Further tests feed input that the refinement rejects and expect the warm start
 * back together with a log line. The last test resolves speaker count bounds and applies them to a
 * finished result, which re-clusters the embeddings with k-means when the detected count lies
 * outside.
 */
#include "sonavel/diarizer/offline/clustering/vbx-clustering.hpp"

#include <cmath>
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "sonavel/diarizer/offline/clustering/kmeans-clustering.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;
using Rows = std::vector<std::vector<double>>;

// The recurrence written again with numpy: smoothing, normalisation, the iterations with
// their floors and uniform fallbacks, the ELBO and the stopping rule.
constexpr const char* vbxOracle = R"PY(
import json, sys
import numpy as np
def run(X, phi, gamma, iters, eps, Fa, Fb, smooth):
    T, D = X.shape; S = gamma.shape[1]
    if smooth >= 0:
        for t in range(T):
            row = np.exp((gamma[t] - gamma[t].max()) * smooth); s = row.sum()
            gamma[t] = row / s if s > 0 and np.isfinite(s) else np.full(S, 1.0 / S)
    for t in range(T):
        s = gamma[t].sum()
        gamma[t] = gamma[t] / s if s > 0 and np.isfinite(s) else np.full(S, 1.0 / S)
    pi = np.full(S, 1.0 / S)
    phi = np.maximum(phi, 1e-12)
    rho = X * np.sqrt(phi)
    G = -0.5 * (D * 1.8378770664093453 + (X * X).sum(axis=1))
    elbos = []; prev = 0.0
    for i in range(iters):
        N = gamma.sum(axis=0)
        h = (Fa / Fb) * N[:, None] * phi[None, :] + 1
        invL = np.where(h <= 1e-12, 1e12, 1 / h)
        alpha = (Fa / Fb) * invL * (gamma.T @ rho)
        Q = ((invL + alpha ** 2) * phi).sum(axis=1)
        logp = Fa * (rho @ alpha.T - 0.5 * Q[None, :] + G[:, None])
        lpi = np.log(np.maximum(pi, 1e-8))
        ll = np.zeros(T)
        for t in range(T):
            v = logp[t] + lpi; m = v.max(); z = np.exp(v - m).sum()
            if z > 0 and np.isfinite(z):
                gamma[t] = np.exp(v - m) / z; ll[t] = m + np.log(z)
            else:
                gamma[t] = np.full(S, 1.0 / S); ll[t] = m
        s = gamma.sum(axis=0); tot = s.sum()
        pi = s / tot if tot > 0 and np.isfinite(tot) else np.full(S, 1.0 / S)
        elbo = ll.sum() + (Fb / 2) * (np.log(invL).sum() - invL.sum() - (alpha ** 2).sum() + D * S)
        elbos.append(float(elbo))
        if i > 0 and abs(elbo - prev) < eps: break
        prev = elbo
    return gamma, pi, elbos
out = []
for job in json.load(sys.stdin):
    X = np.array(job["rho"], dtype=np.float64)
    labels = job["labels"]
    S = max(len(set(labels)), 1)
    gamma = np.zeros((X.shape[0], S)) if labels else np.full((X.shape[0], S), 1.0 / S)
    for j, l in enumerate(labels): gamma[j, min(max(l, 0), S - 1)] = 1
    phi = np.array(job["psi"], dtype=np.float64)
    if phi.size != X.shape[1]: phi = np.ones(X.shape[1])
    g, p, e = run(X, phi, gamma, job["iters"], job["eps"], job["Fa"], job["Fb"], 7.0)
    out.append({"gamma": g.tolist(), "pi": p.tolist(), "elbos": e})
print(json.dumps(out))
)PY";

JsonValue array(const std::vector<double>& values) {
    JsonValue::Array out;
    for (double v : values) out.push_back(JsonValue::number(v));
    return JsonValue::array(std::move(out));
}

// The tolerance is relative for large values and absolute for small ones: a reference of -2500
// allows 2.5e-6, one of 0.01 allows 1e-9. ELBO values are sums over all frames and need the first
// form, while posteriors and priors lie between 0 and 1 and use the second.
void expectClose(double mine, double theirs) {
    EXPECT_NEAR(mine, theirs, 1e-9 * std::max(1.0, std::abs(theirs)));
}

// Eight jobs of growing size share one generator, so inserting or removing a draw changes the data
// of everything after it. Several trials also carry one special condition each, and the checks at
// the end of the loop refer to those trials by index.
TEST(VBxClusteringTest, AgreesWithNumpy) {
    std::mt19937 generator(43);
    std::normal_distribution<double> normal;
    struct Job {
        Rows rho;
        std::vector<std::int64_t> labels;
        std::vector<double> psi;
        std::int64_t iterations;
        double Fa, Fb;
    };
    std::vector<Job> jobs;
    for (int trial = 0; trial < 8; ++trial) {
        const std::size_t speakers = 2 + trial % 3, dimension = 4 + trial, frames = 30 + 10 * trial;
        Rows means;
        for (std::size_t s = 0; s < speakers; ++s) {
            std::vector<double> mean(dimension);
            // Means are spread with a deviation of 2 and rows scatter around them with 0.5, which
            // keeps most speakers apart while the posteriors still have something to decide.
            for (double& v : mean) v = 2 * normal(generator);
            means.push_back(mean);
        }
        Job job;
        for (std::size_t t = 0; t < frames; ++t) {
            auto row = means[t % speakers];
            for (double& v : row) v += 0.5 * normal(generator);
            job.rho.push_back(row);
            // A warm start that is mostly right, with some wrong and out-of-range labels.
            std::int64_t label = std::int64_t(t % speakers);
            // The second draw happens only when the first one hits, and it may return the right
            // label again, so somewhat fewer than one label in seven is wrong.
            if (generator() % 7 == 0) label = std::int64_t(generator() % speakers);
            // With 0, 1, 9 and -2 present the oracle counts four clusters and clamps labels to 0 …
            // 3: 9 lands in column 3, -2 joins column 0, and column 2 starts without any frame. At
            // t = 0 both conditions hold and -2 wins, being set last.
            if (trial == 3 && t % 11 == 0) label = 9;
            if (trial == 3 && t % 13 == 0) label = -2;
            job.labels.push_back(label);
        }
        for (std::size_t d = 0; d < dimension; ++d) job.psi.push_back(0.5 + std::abs(normal(generator)));
        // One iteration leaves the stopping rule nothing to compare with, so exactly one ELBO
        // value must come back.
        job.iterations = trial == 1 ? 1 : 20;
        job.Fa = 0.07 + 0.1 * trial;
        job.Fb = 0.8;
        if (trial == 2) job.labels.assign(frames, 0);  // one warm-start label
        // Trial 4 has 70 rows and keeps 35 labels. The remaining rows start as zeros, which the
        // smoothing turns into equal shares for each cluster.
        if (trial == 4) job.labels.resize(frames / 2);  // fewer labels than rows
        if (trial == 5) job.psi.pop_back();  // psi of another length: identity
        jobs.push_back(job);
    }
    JsonValue::Array input;
    for (const auto& job : jobs) {
        JsonValue::Array rho, labels;
        for (const auto& row : job.rho) rho.push_back(array(row));
        for (auto l : job.labels) labels.push_back(JsonValue::integer(l));
        input.push_back(JsonValue::object({{"rho", JsonValue::array(rho)},
                                           {"labels", JsonValue::array(labels)},
                                           {"psi", array(job.psi)},
                                           {"iters", JsonValue::integer(job.iterations)},
                                           {"eps", JsonValue::number(0.0001)},
                                           {"Fa", JsonValue::number(job.Fa)},
                                           {"Fb", JsonValue::number(job.Fb)}}));
    }
    // All jobs go through a single Python process, and its answers come back in job order.
    const auto result =
        testsupport::runCommand({testsupport::systemPython(), "-c", vbxOracle}, JsonValue::array(input).dump());
    ASSERT_EQ(result.status, 0) << result.error;
    const auto oracle = JsonValue::parse(result.output).asArray();
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& job = jobs[i];
        // Only the iteration count and the two factors are set from the job. The oracle works with
        // a stopping threshold of 0.0001 and a smoothing of 7.0, so the match also depends on the
        // default configuration agreeing with these two numbers.
        auto config = OfflineDiarizerConfig::defaultConfig();
        config.vbx.maxIterations = job.iterations;
        config.clustering.warmStartFa = job.Fa;
        config.clustering.warmStartFb = job.Fb;
        // Created anew for each job and before the refinement, so the first message read below
        // belongs to this job.
        testsupport::LogCapture capture;
        const auto output = VBxClustering(config, job.psi).refine(job.rho, job.labels);
        const auto& gamma = oracle[i].at("gamma").asArray();
        ASSERT_EQ(output.gamma.size(), gamma.size());
        for (std::size_t t = 0; t < gamma.size(); ++t) {
            const auto& row = gamma[t].asArray();
            ASSERT_EQ(output.gamma[t].size(), row.size());
            for (std::size_t s = 0; s < row.size(); ++s) expectClose(output.gamma[t][s], row[s].asDouble());
            // The hard label is the column with the largest posterior. On a tie max_element
            // returns the first, so the lower index is expected.
            EXPECT_EQ(output.hardClusters.at(0)[t],
                      std::max_element(output.gamma[t].begin(), output.gamma[t].end()) - output.gamma[t].begin());
        }
        const auto& pi = oracle[i].at("pi").asArray();
        ASSERT_EQ(output.pi.size(), pi.size());
        for (std::size_t s = 0; s < pi.size(); ++s) expectClose(output.pi[s], pi[s].asDouble());
        const auto& elbos = oracle[i].at("elbos").asArray();
        // An equal number of ELBO values shows that both sides stopped in the same iteration.
        ASSERT_EQ(output.elbos.size(), elbos.size());
        for (std::size_t k = 0; k < elbos.size(); ++k) expectClose(output.elbos[k], elbos[k].asDouble());
        if (job.iterations == 1) {
            EXPECT_EQ(output.elbos.size(), 1u);
        }
        // With a single cluster each frame gives it a posterior of 1, so the prior is exactly 1.0
        // and needs no tolerance.
        if (i == 2) {
            EXPECT_EQ(output.numClusters, 1);
            EXPECT_EQ(output.pi, std::vector<double>{1.0});
        }
        // Trial 5 has dimension 4 + 5 = 9 and lost one psi value, hence the 8 and 9 in the
        // message.
        if (i == 5) {
            EXPECT_EQ(capture.messages("OfflineVBx").front(),
                      "PLDA psi dimension (8) mismatches rho dimension (9); falling back to identity");
        }
    }
}

// Rejected input must not throw out of refine. The caller gets the warm-start labels as hard
// clusters, equal priors and no ELBO values, and the reason is found only in the log.
TEST(VBxClusteringTest, WhatItCannotRunOnGivesTheWarmStart) {
    const Rows rho = {{1, 0}, {0, 1}, {1, 0.1}};
    auto config = OfflineDiarizerConfig::defaultConfig();
    struct Case {
        const char* name;
        Rows rho;
        std::vector<std::int64_t> labels;
        std::int64_t iterations;
        std::string log;
    };
    const Case cases[] = {
        {"ragged rows", {{1, 0}, {0}, {1, 0.1}}, {0, 1, 0}, 20,
         "VBx failed to prepare BLAS arguments: ASR processing failed: VBx feature of 1 values after one of 2"},
        {"more labels than rows", rho, {0, 1, 0, 1}, 20,
         "VBx failed to prepare BLAS arguments: ASR processing failed: VBx received 4 warm-start labels for 3 features"},
        {"negative iterations", rho, {0, 1, 0}, -1,
         "VBx failed to prepare BLAS arguments: ASR processing failed: VBx iteration count -1 is negative"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config.vbx.maxIterations = c.iterations;
        testsupport::LogCapture capture;
        const auto output = VBxClustering(config, {1, 1}).refine(c.rho, c.labels);
        // The same labels are expected in every case, so the fourth label of the second case,
        // which has no row, must be dropped.
        EXPECT_EQ(output.hardClusters, (std::vector<std::vector<std::int64_t>>{{0, 1, 0}}));
        EXPECT_EQ(output.pi, (std::vector<double>{0.5, 0.5}));
        EXPECT_TRUE(output.elbos.empty());
        const auto log = capture.messages("OfflineVBx");
        // The reason is searched for among the messages, so other lines logged on the way do not
        // matter.
        EXPECT_NE(std::find(log.begin(), log.end(), c.log), log.end());
    }
    // The configuration still carries the iteration count of -1 from the last case. The two calls
    // below log a single line and no complaint about that count, so empty input has to be handled
    // before the count is checked.
    testsupport::LogCapture capture;
    EXPECT_TRUE(VBxClustering(config, {}).refine({}, {}).gamma.empty());
    EXPECT_EQ(VBxClustering(config, {}).refine({{}, {}}, {0, 0}).numClusters, 0);
    EXPECT_EQ(capture.messages("OfflineVBx"), (std::vector<std::string>{"VBx received empty feature vectors"}));
}

TEST(SpeakerCountConstraintsTest, ResolveAndApply) {
    struct Case {
        std::int64_t embeddings;
        std::optional<std::int64_t> exact, min, max;
        SpeakerCountConstraints expected;
    };
    // Expected values are the exact count, the minimum and the maximum. An exact count of 5 is cut
    // to the 3 embeddings there are, and no embeddings still resolve to 1. Bounds that meet, as
    // after clamping 4 and 2 to 2, become an exact count, while differing bounds leave it unset. A
    // missing minimum becomes 1.
    const Case cases[] = {
        {3, 5, std::nullopt, std::nullopt, {3, 3, 3}},
        {10, std::nullopt, 4, 2, {2, 2, 2}},
        {0, std::nullopt, std::nullopt, std::nullopt, {1, 1, 1}},
        {10, std::nullopt, 2, 5, {std::nullopt, 2, 5}},
        {10, std::nullopt, std::nullopt, 3, {std::nullopt, 1, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SpeakerCountConstraints::resolve(c.embeddings, c.exact, c.min, c.max), c.expected);
    }
    {
        // The block ends this capture before the one further down begins.
        testsupport::LogCapture capture;
        SpeakerCountConstraints::resolve(10, std::nullopt, 4, 2);
        EXPECT_EQ(capture.messages("SpeakerCountConstraints"),
                  (std::vector<std::string>{"minSpeakers (4) > maxSpeakers (2); clamping minSpeakers to 2",
                                            "Resolved constraints: numSpeakers=2, min=2, max=2"}));
    }

    // Five detected speakers with bounds [2, 3] re-cluster to 3; one with [2, 4] to 2.
    Rows embeddings;
    VBxOutput five;
    // Ten rows cycle through five axes, so each speaker owns two identical embeddings and a
    // posterior of 1 in its own column.
    for (int t = 0; t < 10; ++t) {
        std::vector<double> row(5, 0.0), soft(5, 0.0);
        row[std::size_t(t % 5)] = 1;
        soft[std::size_t(t % 5)] = 1;
        embeddings.push_back(row);
        five.gamma.push_back(soft);
    }
    five.pi = {0.2, 0.2, 0.2, 0.2, 0.2};
    five.numClusters = 5;
    testsupport::LogCapture capture;
    const auto adjusted = VBxClustering::applyConstraints(five, embeddings, SpeakerCountConstraints{std::nullopt, 2, 3});
    EXPECT_TRUE(adjusted.wasAdjusted);
    EXPECT_EQ(adjusted.originalClusterCount, 5);
    EXPECT_EQ(adjusted.numClusters, 3);
    EXPECT_EQ(adjusted.centroids.size(), 3u);
    // Ties the re-clustering to k-means with 100 iterations, 10 runs and base seed 0; a change to
    // any of these in applyConstraints can change the labels.
    EXPECT_EQ(adjusted.hardClusters.at(0), KMeansClustering::clusterWithCentroidsNInit(embeddings, 3, 100, 10, 0).clusters);
    EXPECT_EQ(capture.messages("OfflineVBx"),
              (std::vector<std::string>{"Speaker count 5 outside bounds [2, 3]; re-clustering to 3"}));
    // Too few speakers are raised to the lower bound, so the posteriors with one column end up as
    // two clusters.
    VBxOutput one;
    one.gamma.assign(10, {1.0});
    one.pi = {1.0};
    one.numClusters = 1;
    EXPECT_EQ(VBxClustering::applyConstraints(one, embeddings, SpeakerCountConstraints{std::nullopt, 2, 4}).numClusters, 2);
    // The upper bound is inclusive: 5 speakers within [2, 5] are left alone, as is a result
    // without constraints.
    EXPECT_FALSE(VBxClustering::applyConstraints(five, embeddings, SpeakerCountConstraints{std::nullopt, 2, 5}).wasAdjusted);
    EXPECT_FALSE(VBxClustering::applyConstraints(five, embeddings, std::nullopt).wasAdjusted);
}

}  // namespace
}  // namespace sonavel
