// The three networks the backend's speed is measured on, small: with the graph's passes
// they run fewer nodes, give what they give without them (to 1e-5), and what numpy
// computes for the same weights.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/pass-guard.hpp"
#include "platform/ml/mil/step-threads.hpp"
#include "platform/ml/mil/support/mil-networks.hpp"
#include "platform/ml/mil/support/mil-passes.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

class MilNetworks : public ::testing::Test {
protected:
    void SetUp() override { registerMilProgramBackend(); }
    testsupport::TemporaryFolder folder;
};

TEST_F(MilNetworks, PassesKeepTheValuesOfEachNetworkAndNumpyAgrees) {
    const std::vector<std::pair<std::string, miltest::Network>> networks = {
        {"conformer", miltest::writeConformer(folder / "Conformer.mlmodelc", miltest::ConformerSize::small())},
        {"lstm step", miltest::writeLstmStep(folder / "LstmStep.mlmodelc", miltest::LstmSize::small())},
        {"conv stack", miltest::writeConvStack(folder / "ConvStack.mlmodelc", miltest::ConvStackSize::small())},
    };
    for (const auto& [name, network] : networks) {
        SCOPED_TRACE(name);
        EXPECT_LT(miltest::rewrittenOps(network.bundle).size(), miltest::rewrittenOps(network.bundle, false).size());
        const auto actual = miltest::expectPassesAgree(network.bundle, network.inputs);
        const auto expected = miltest::runPython(network.numpy + "outputs['y'] = net(inputs)", network.oracleInputs());
        ASSERT_TRUE(actual.count(network.output) && expected.count("y"));
        const auto& a = actual.at(network.output);
        const auto& e = expected.at("y");
        EXPECT_EQ(a.shape, e.shape);
        ASSERT_EQ(a.values.size(), e.values.size());
        for (std::size_t i = 0; i < a.values.size(); ++i) EXPECT_NEAR(a.values[i], e.values[i], 1e-4 * std::max(1.0f, std::fabs(e.values[i]))) << i;
    }
}

// Heads split and merged around attention and [T, C] rows turned to [C, T] planes around
// pointwise convs are read where they lie: the conformer and the transformer layers the
// speed is measured on move nothing with a transpose once the passes are done.
TEST_F(MilNetworks, HeadsAndPlanesAreReadWhereTheyLie) {
    miltest::NamedWeights weights;
    miltest::writeSequenceLayers(folder / "Transformer.mlmodelc", weights, {}, 2, 16);
    const std::vector<std::pair<std::string, std::filesystem::path>> networks = {
        {"conformer", miltest::writeConformer(folder / "Conformer.mlmodelc", miltest::ConformerSize::small()).bundle},
        {"transformer", folder / "Transformer.mlmodelc"},
    };
    for (const auto& [name, bundle] : networks) {
        SCOPED_TRACE(name);
        const auto printed = miltest::rewrittenOps(bundle, false), run = miltest::rewrittenOps(bundle);
        EXPECT_NE(std::count(printed.begin(), printed.end(), "transpose"), 0);
        EXPECT_EQ(std::count(run.begin(), run.end(), "transpose"), 0) << fmt::format("{}", fmt::join(run, " "));
    }
}

TEST_F(MilNetworks, TorchComputesTheSameNetworks) {
    if (!miltest::hasTorch()) GTEST_SKIP() << "python3-torch is not installed";
    const std::vector<miltest::Network> networks = {miltest::writeConformer(folder / "Conformer.mlmodelc", miltest::ConformerSize::small()),
                                                    miltest::writeLstmStep(folder / "LstmStep.mlmodelc", miltest::LstmSize::small()),
                                                    miltest::writeConvStack(folder / "ConvStack.mlmodelc", miltest::ConvStackSize::small())};
    for (const auto& network : networks) {
        SCOPED_TRACE(network.bundle.filename().string());
        const auto numpy = miltest::runPython(network.numpy + "outputs['y'] = net(inputs)", network.oracleInputs());
        const auto torch = miltest::runPython(network.torch + "w = {k: torch.from_numpy(v.astype(np.float32)) for k, v in inputs.items()}\n"
                                                              "with torch.no_grad():\n    outputs['y'] = torch_net(w).numpy()\n",
                                              network.oracleInputs(), true);
        ASSERT_TRUE(numpy.count("y") && torch.count("y"));
        EXPECT_LT(miltest::maxDifference(numpy.at("y").values, torch.at("y").values), 1e-4);
    }
}

// Each network's predictions, as many as given, each giving the first one's bits.
void expectTheFirstBitsOnEveryPrediction(const std::vector<std::pair<std::string, miltest::Network>>& networks, std::size_t predictions) {
    for (const auto& [name, network] : networks) {
        SCOPED_TRACE(name);
        const auto model = Model::load(network.bundle);
        DictionaryFeatureProvider::Features features;
        for (const auto& [input, array] : network.inputs) features[input] = miltest::multiArray(array);
        const DictionaryFeatureProvider provider(features);
        const auto first = readFloats(*model.prediction(provider).requiredFeature(network.output));
        for (std::size_t run = 1; run < predictions; ++run) {
            const auto again = readFloats(*model.prediction(provider).requiredFeature(network.output));
            ASSERT_EQ(again.size(), first.size());
            std::size_t differing = 0;
            for (std::size_t i = 0; i < first.size(); ++i) differing += std::memcmp(&again[i], &first[i], sizeof(float)) != 0;
            EXPECT_EQ(differing, 0u) << "prediction " << run;
        }
    }
}

// Each step's first predictions are timed on the pool and on the calling thread alone
// before it settles on one; either way the loops are cut alike, so every prediction gives
// the same bits, during the trials and after (an unsplit product rounds differently).
TEST_F(MilNetworks, PredictionsGiveTheSameBitsWhileStepsTryThePoolAndAfter) {
    // More predictions than the trials of both ways take.
    expectTheFirstBitsOnEveryPrediction({{"conformer", miltest::writeConformer(folder / "Conformer.mlmodelc", {.frames = 100, .depth = 1})},
                                         {"conv stack", miltest::writeConvStack(folder / "ConvStack.mlmodelc", {})}},
                                        1 + 4 * StepThreads::trials);
}

// Once its steps have settled, a whole plan is timed on the pool and on the calling thread
// alone before it keeps to one, as the graph passes' guard times both forms: through all of
// it (more predictions than those trials take) every prediction gives the first one's bits.
TEST_F(MilNetworks, PredictionsGiveTheSameBitsWhileTheWholePlanAndTheFormsAreTried) {
    expectTheFirstBitsOnEveryPrediction({{"lstm step", miltest::writeLstmStep(folder / "LstmStep.mlmodelc", miltest::LstmSize::small())},
                                         {"conv stack", miltest::writeConvStack(folder / "ConvStack.mlmodelc", {})}},
                                        1 + StepThreads::mostTrialRuns + PassGuard::mostRuns);
}

}  // namespace
}  // namespace platform::mil
