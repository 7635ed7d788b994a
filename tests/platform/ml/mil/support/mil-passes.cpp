/*
 * Loads one bundle twice, with the graph passes switched on and then off, and holds the two sets
 * of outputs against each other. For table-driven cases it also builds the bundle from text,
 * checks the names of the ops left after rewriting, and compares the outputs with numpy's. The
 * setting that picks the passes is shared by the whole process, so each run holds a scope object
 * while it loads and predicts. Separately, the inspector tool is run in child processes to try
 * thread and pass settings through the environment.
 */
#include "platform/ml/mil/support/mil-passes.hpp"

#include <cmath>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/ml/mil/bundle-layout.hpp"
#include "platform/ml/mil/elementwise-tail.hpp"
#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace miltest {
namespace {

std::map<std::string, Array> predict(const std::filesystem::path& bundle, const std::map<std::string, Array>& inputs, platform::MilGraphPasses passes) {
    // Declared before the model, so the setting is in place when load builds the graph and is put
    // back only after the model is gone.
    const GraphPassesScope scope(passes);
    const auto model = platform::Model::load(bundle);
    platform::DictionaryFeatureProvider::Features features;
    for (const auto& [name, array] : inputs) {
        // Only int32 is told apart; an array of another dtype, bool included, goes in as float32.
        features[name] = multiArray(array, array.dtype == "int32" ? platform::MultiArrayDataType::int32 : platform::MultiArrayDataType::float32);
    }
    const auto outputs = model.prediction(platform::DictionaryFeatureProvider(features));
    std::map<std::string, Array> arrays;
    for (const auto& [name, feature] : model.modelDescription().outputs) arrays[name] = arrayOf(*outputs.requiredFeature(name));
    return arrays;
}

}  // namespace

std::map<std::string, Array> expectPassesAgree(const std::filesystem::path& bundle, const std::map<std::string, Array>& inputs) {
    // Not const because with[name] below inserts an empty array for an output this run lacks; the
    // comparison then fails without throwing.
    auto with = predict(bundle, inputs, platform::MilGraphPasses::on);
    const auto without = predict(bundle, inputs, platform::MilGraphPasses::off);
    EXPECT_EQ(with.size(), without.size());
    for (const auto& [name, expected] : without) {
        SCOPED_TRACE("output " + name);
        const auto& actual = with[name];
        EXPECT_EQ(actual.shape, expected.shape);
        // The loop indexes both arrays by the first one's size, so unequal lengths must not reach
        // it.
        if (actual.values.size() != expected.values.size()) continue;
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < actual.values.size(); ++i) {
            const float a = actual.values[i], b = expected.values[i];
            if (std::isnan(a) && std::isnan(b)) continue;
            // Written as a negated <= so that NaN on one side only counts as wrong. The margin is
            // relative above magnitude 1 and absolute below: 200 allows 0.002, while 0.01 allows
            // 0.00001. Only the first five mismatches are printed, but wrong goes on counting
            // them.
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
    // Takes the first function and passes rewrite as a build option, so the result does not depend
    // on a GraphPassesScope.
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

void runInspectorWith(const std::filesystem::path& bundle, const std::filesystem::path& inputs,
                      const std::vector<std::pair<std::string, std::string>>& settings, const std::filesystem::path& dumps) {
    // Resolves the running binary's own link, so the tool is found whatever the working directory
    // is.
    const auto inspector = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ml-inspect";
    for (const auto& [threads, passes] : settings) {
        // The env command sets both variables for the child alone, leaving the test's own
        // environment as it was.
        const auto result = testsupport::runCommand({"/usr/bin/env", "QUILLBAY_ML_THREADS=" + threads, "QUILLBAY_ML_GRAPH_PASSES=" + passes,
                                                     inspector.string(), "--run", bundle.string(), "--inputs", inputs.string(), "--dump",
                                                     (dumps / (threads + passes)).string()});
        // A failed run returns from here, so the remaining settings are not tried.
        ASSERT_EQ(result.status, 0) << result.error;
    }
}

void expectRewriteCases(const std::filesystem::path& folder, const std::vector<RewriteCase>& cases, const std::string& helpers) {
    int index = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        NamedWeights weights;
        FamilyBundle bundle;
        bundle.program = ProgramBuilder("ios18");
        std::map<std::string, Array> inputs;
        // Seeds count up from 7 within each case, so its inputs differ from one another yet repeat
        // from run to run.
        std::uint32_t seed = 7;
        for (const auto& [name, shape] : test.inputs) {
            std::string dims;
            // Shape {2, 3} gives "2, 3", and so the type "tensor<fp32, [2, 3]>".
            for (auto size : shape) dims += (dims.empty() ? "" : ", ") + std::to_string(size);
            bundle.program.input(fmt::format("tensor<fp32, [{}]>", dims), name);
            inputs[name] = randomArray(shape, seed++);
        }
        std::map<std::string, std::string> literals;
        for (const auto& weight : test.weights) literals["@" + weight.name] = bundle.weight(weights.add(weight.name, weight.shape, weight.scale));
        for (auto statement : test.statements) {
            // The word boundary keeps "@w" from matching inside "@w2". The token is used as a
            // regular expression, so a weight's name should be made of plain word characters.
            for (const auto& [token, literal] : literals) statement = std::regex_replace(statement, std::regex(token + "\\b"), literal);
            bundle.program.op(statement);
        }
        for (const auto& output : test.outputs) bundle.program.output(output);
        const auto path = folder / fmt::format("Rewrite{}.mlmodelc", index++);
        // Everything below reads the bundle back from this path, so it has to be written first.
        bundle.write(path);

        EXPECT_EQ(rewrittenOps(path), test.ops);
        const auto actual = expectPassesAgree(path, inputs);
        if (test.sameBits) {
            // Runs once more without the passes and compares bytes, which catches what the
            // tolerance lets through, such as 0 against -0.
            for (const auto& [output, plain] : predict(path, inputs, platform::MilGraphPasses::off)) {
                SCOPED_TRACE("the bits of " + output);
                ASSERT_TRUE(actual.count(output));
                ASSERT_EQ(actual.at(output).values.size(), plain.values.size());
                EXPECT_EQ(std::memcmp(actual.at(output).values.data(), plain.values.data(), plain.values.size() * sizeof(float)), 0);
            }
        }
        auto oracleInputs = inputs;
        // Weights join the inputs under their plain names, so a weight that shares an input's name
        // would replace it for numpy.
        for (const auto& [name, array] : weights.arrays) oracleInputs[name] = array;
        // The globals update lets a case's script write x or w directly in place of inputs['x'].
        const auto expected = runPython(helpers + "\nglobals().update(inputs)\n" + test.numpy, oracleInputs);
        for (const auto& output : test.outputs) {
            SCOPED_TRACE(output);
            ASSERT_TRUE(expected.count(output) && actual.count(output));
            const auto& e = expected.at(output);
            const auto& a = actual.at(output);
            EXPECT_EQ(a.shape, e.shape);
            ASSERT_EQ(a.values.size(), e.values.size());
            // An expected 50 allows a difference of 0.0005. NaN is not near anything, itself
            // included, so numpy's values have to be numbers here.
            for (std::size_t i = 0; i < a.values.size(); ++i) EXPECT_NEAR(a.values[i], e.values[i], 1e-5 * std::max(1.0f, std::fabs(e.values[i]))) << i;
        }
    }
}

}  // namespace miltest
