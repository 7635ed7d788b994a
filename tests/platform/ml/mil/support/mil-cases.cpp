/*
 * Runs a table of small programs against Python expressions over the same inputs. A first pass
 * turns the cases into two scripts, one for numpy and one for torch, and draws or copies the input
 * arrays. The scripts run before a model is loaded, so their results are ready when the second
 * pass builds a bundle per case, predicts and compares element by element. Keys of the form
 * c<case>_<name or index> tie the two passes together in the shared maps.
 */
#include "platform/ml/mil/support/mil-cases.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/multi-array-values.hpp"

namespace miltest {
namespace {

std::string casesShapeText(const std::vector<std::int64_t>& shape) {
    std::string text = "[";
    for (std::size_t d = 0; d < shape.size(); ++d) text += (d ? ", " : "") + std::to_string(shape[d]);
    return text + "]";
}

// The names a statement defines: each word after a type's closing '>' before " = ".
std::vector<std::string> definedNames(const std::string& statement) {
    // Cutting at the first " = " leaves the types and names and drops the call, whose named
    // arguments contain " = " and "> " too. "tensor<fp32, [2]> a, tensor<fp32, [2]> b =
    // split(...)" gives a and b.
    const std::string left = statement.substr(0, statement.find(" = "));
    std::vector<std::string> names;
    for (std::size_t at = left.find("> "); at != std::string::npos; at = left.find("> ", at + 2)) {
        const std::size_t begin = at + 2, end = left.find(',', begin);
        names.push_back(left.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    }
    return names;
}

bool agrees(float actual, float expected, float tolerance) {
    if (std::isnan(expected)) return std::isnan(actual);
    if (tolerance == 0 || std::isinf(expected)) return actual == expected;
    return std::fabs(actual - expected) <= tolerance * std::max(1.0f, std::fabs(expected));
}

}  // namespace

std::string intsLiteral(const std::vector<int>& values) {
    std::string text = fmt::format("tensor<int32, [{}]>([", values.size());
    for (std::size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + std::to_string(values[k]);
    return text + "])";
}

std::string boolsLiteral(const std::vector<bool>& values) {
    std::string text = fmt::format("tensor<bool, [{}]>([", values.size());
    // The std::string wrapper is needed because both operands of the + would otherwise be
    // character pointers.
    for (std::size_t k = 0; k < values.size(); ++k) text += std::string(k ? ", " : "") + (values[k] ? "true" : "false");
    return text + "])";
}

void expectCasesMatch(const std::filesystem::path& folder, const std::vector<OpCase>& cases) {
    std::map<std::string, Array> arrays;
    std::string script, torchScript;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // A case has both statements and references or neither; a mismatch ends the function
        // before Python runs.
        ASSERT_EQ(cases[k].statements.empty(), cases[k].references.empty()) << cases[k].name;
        std::string body = cases[k].definitions;
        if (!body.empty() && body.back() != '\n') body += '\n';
        for (std::size_t i = 0; i < cases[k].inputs.size(); ++i) {
            const auto& input = cases[k].inputs[i];
            // Seeds differ between inputs as long as a case has at most 16: case 0 uses 1 to 16,
            // case 1 starts at 17.
            Array array = input.values.empty() ? randomArray(input.shape, static_cast<std::uint32_t>(k * 16 + i + 1), input.low, input.high)
                                               : Array{.shape = input.shape, .values = input.values};
            array.dtype = input.type == "int32" ? "int32" : "float32";
            // Rounding down turns draws from -4 up to 4 into the integers -4 to 3, so Python sees
            // the same whole numbers as the model.
            if (input.type == "int32") {
                for (auto& value : array.values) value = std::floor(value);
            }
            arrays[fmt::format("c{}_{}", k, input.name)] = array;
            body += fmt::format("{} = inputs['c{}_{}']\n", input.name, k, input.name);
        }
        for (std::size_t o = 0; o < cases[k].references.size(); ++o) {
            // The cast lets integer and boolean references be compared as floats, as the model's
            // outputs are read.
            body += fmt::format("outputs['c{}_{}'] = np.asarray({}).astype(np.float32)\n", k, o, cases[k].references[o]);
        }
        (cases[k].torch ? torchScript : script) += body;
    }
    auto expected = runPython(script, arrays);
    if (!torchScript.empty()) {
        auto fromTorch = runPython("import torch.nn.functional as F\ndef t(a):\n    return torch.from_numpy(np.ascontiguousarray(a))\n" + torchScript,
                                   arrays, true);
        // The case index in the keys keeps the two result sets from overlapping.
        expected.insert(fromTorch.begin(), fromTorch.end());
    }

    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& test = cases[k];
        SCOPED_TRACE(test.name);
        ProgramBuilder program(test.opset);
        for (const auto& input : test.inputs) program.input(fmt::format("tensor<{}, {}>", input.type, casesShapeText(input.shape)), input.name);
        for (const auto& statement : test.before) program.op(statement);
        std::vector<std::string> outputs;
        for (const auto& statement : test.statements) {
            program.op(statement);
            for (auto& name : definedNames(statement)) outputs.push_back(std::move(name));
        }
        for (const auto& name : outputs) program.output(name);
        // A statement that defines two values, such as a split, needs two references, in the order
        // of the names.
        ASSERT_EQ(outputs.size(), test.references.size());
        platform::Model model = [&] {
            try {
                return writeAndLoad(folder / fmt::format("Case{}.mlmodelc", k), program);
            } catch (const std::exception& error) {
                // The program text goes into the failure, then the rethrow ends the run, so later
                // cases are not tried.
                ADD_FAILURE() << error.what() << "\n" << program.text();
                throw;
            }
        }();
        platform::DictionaryFeatureProvider::Features features;
        for (const auto& input : test.inputs) {
            features[input.name] = multiArray(arrays.at(fmt::format("c{}_{}", k, input.name)),
                                              input.type == "int32" ? platform::MultiArrayDataType::int32 : platform::MultiArrayDataType::float32);
        }
        const auto results = model.prediction(platform::DictionaryFeatureProvider(features));
        for (std::size_t o = 0; o < outputs.size(); ++o) {
            SCOPED_TRACE(test.references[o]);
            const auto& reference = expected.at(fmt::format("c{}_{}", k, o));
            const auto& array = *results.requiredFeature(outputs[o]);
            const auto actual = platform::readFloats(array);
            // Must hold before the loop, which indexes both arrays by the same i.
            ASSERT_EQ(actual.size(), reference.values.size());
            for (std::size_t i = 0; i < actual.size(); ++i) {
                EXPECT_TRUE(agrees(actual[i], reference.values[i], test.tolerance)) << "element " << i << ": " << actual[i] << " against " << reference.values[i];
            }
            // A scalar reference has an empty shape, so just its value is compared.
            if (!reference.shape.empty()) {
                EXPECT_EQ(array.shape(), platform::MultiArray::Shape(reference.shape.begin(), reference.shape.end()));
            }
        }
    }
}

}  // namespace miltest
