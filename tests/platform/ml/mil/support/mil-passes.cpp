#include "platform/ml/mil/support/mil-passes.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/ml/mil/bundle-layout.hpp"
#include "platform/ml/mil/elementwise-tail.hpp"
#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace miltest {
namespace {

std::map<std::string, Array> predict(const std::filesystem::path& bundle, const std::map<std::string, Array>& inputs, platform::MilGraphPasses passes) {
    const GraphPassesScope scope(passes);
    const auto model = platform::Model::load(bundle);
    platform::DictionaryFeatureProvider::Features features;
    for (const auto& [name, array] : inputs) {
        features[name] = multiArray(array, array.dtype == "int32" ? platform::MultiArrayDataType::int32 : platform::MultiArrayDataType::float32);
    }
    const auto outputs = model.prediction(platform::DictionaryFeatureProvider(features));
    std::map<std::string, Array> arrays;
    for (const auto& [name, feature] : model.modelDescription().outputs) arrays[name] = arrayOf(*outputs.requiredFeature(name));
    return arrays;
}

}  // namespace

std::map<std::string, Array> expectPassesAgree(const std::filesystem::path& bundle, const std::map<std::string, Array>& inputs) {
    auto with = predict(bundle, inputs, platform::MilGraphPasses::on);
    const auto without = predict(bundle, inputs, platform::MilGraphPasses::off);
    EXPECT_EQ(with.size(), without.size());
    for (const auto& [name, expected] : without) {
        SCOPED_TRACE("output " + name);
        const auto& actual = with[name];
        EXPECT_EQ(actual.shape, expected.shape);
        if (actual.values.size() != expected.values.size()) continue;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < actual.values.size(); ++i) {
            const float a = actual.values[i], b = expected.values[i];
            if (std::isnan(a) && std::isnan(b)) continue;
            if (!(std::fabs(a - b) <= 1e-5f * std::max(1.0f, std::fabs(b))) && ++wrong <= 5) {
                ADD_FAILURE() << "element " << i << ": " << a << " with the passes, " << b << " without";
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
    return with;
}

std::vector<std::string> rewrittenOps(const std::filesystem::path& bundle, bool rewrite) {
    const auto layout = platform::mil::BundleLayout::detect(bundle);
    const auto program = platform::mil::readBundleProgram(layout, bundle.string());
    const auto graph = platform::mil::MilGraph::build(program.functions.at(0), {.loadBlob = platform::mil::bundleBlobLoader(layout.root, bundle.string()), .rewrite = rewrite});
    std::vector<std::string> ops;
    for (const auto& node : graph.body.nodes) {
        std::string name = node.op->name;
        if (node.tail) {
            for (const auto& step : node.tail->steps) name += "+" + step.op;
        }
        ops.push_back(name);
    }
    return ops;
}

}  // namespace miltest
