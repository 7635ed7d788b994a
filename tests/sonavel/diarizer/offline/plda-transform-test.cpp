/*
 * Checks PLDATransform against a registered model whose output is a plain matrix product, so the
 * right answer can be worked out separately. Random embeddings go through the transform into the
 * model's "main" function, and the rho rows that come back are compared with numpy's product or
 * with another run. RhoModel owns the matrix and a prediction counter that it shares with the
 * models it loads, which lets a test see whether and how often the model ran. The other tests
 * cover refusals, cancellation, a half-precision output declaration and the score of two rho
 * vectors.
 */
#include "sonavel/diarizer/offline/plda-transform.hpp"

#include <atomic>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/offline/offline-diarizer-types.hpp"
#include "support/log-capture.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// A synthetic PldaRho model: rho = embeddings × W for a fixed 256 × 128 matrix W.
struct RhoModel {
    // Row-major: weights[d * 128 + r] joins embedding value d to rho value r. The Python script's
    // reshape(256, 128) depends on this order.
    std::vector<float> weights = std::vector<float>(256 * 128);
    // Shared, because the registered function keeps its own copy of the pointer and must increment
    // the counter the test reads.
    std::shared_ptr<std::atomic<int>> predictions = std::make_shared<std::atomic<int>>(0);

    RhoModel() {
        // The fixed seed gives equal weights to every RhoModel in a run.
        std::mt19937 generator(53);
        std::normal_distribution<float> normal(0, 0.1f);
        for (float& w : weights) w = normal(generator);
    }

    // The name is both the registry key and the bundle's folder name. With giveRho false the model
    // runs but leaves "rho" out; a keepRows below 128 makes it return too few values per
    // embedding.
    platform::Model load(const testsupport::TemporaryFolder& folder, const std::string& name, MultiArrayDataType type,
                         bool giveRho = true, std::size_t keepRows = 128) const {
        platform::BuiltInModel model;
        auto& main = model.functions["main"];
        // Only this declaration carries the requested type; the run function fills a float32 array
        // whatever the type is.
        main.outputs = {{"rho", {.multiArrayConstraint = platform::MultiArrayConstraint::fixed({1, 128}, type)}}};
        main.run = [w = weights, count = predictions, giveRho, keepRows](const platform::FeatureProvider& inputs,
                                                                        platform::ModelState*) {
            ++*count;
            const auto input = inputs.requiredFeature("embeddings");
            // The batch size is read from the input, so one model serves a batch of 32 as well as
            // a last batch of 1.
            const std::size_t n = input->shape()[0];
            const auto x = platform::readFloats(*input);
            std::vector<float> rho(n * keepRows, 0.0f);
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t r = 0; r < keepRows; ++r) {
                    // Summing in double and rounding once at the end keeps the result close to
                    // numpy's float64 product, within the test's 1e-5.
                    double sum = 0;
                    for (std::size_t d = 0; d < 256; ++d) sum += double(x[j * 256 + d]) * double(w[d * 128 + r]);
                    rho[j * keepRows + r] = float(sum);
                }
            }
            platform::BuiltInModel::Outputs outputs;
            if (giveRho) {
                auto array = MultiArray::make({n, keepRows}, MultiArrayDataType::float32);
                platform::writeFloats(*array, rho);
                outputs["rho"] = array;
            }
            return outputs;
        };
        platform::registerBuiltInModel(name, std::move(model));
        platform::writeBuiltInModelBundle(folder / (name + ".mlmodelc"), name);
        return platform::Model::load(folder / (name + ".mlmodelc"));
    }
};

// Each call starts from the same seed, so a shorter request gives the first rows of a longer one.
std::vector<std::vector<float>> randomEmbeddings(std::size_t count) {
    std::mt19937 generator(59);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> embeddings(count, std::vector<float>(256));
    for (auto& e : embeddings) {
        for (float& v : e) v = normal(generator);
    }
    return embeddings;
}

TEST(PLDATransformTest, BatchesOfThirtyTwoEqualNumpysProduct) {
    testsupport::TemporaryFolder folder;
    RhoModel model;
    PLDATransform transform(model.load(folder, "test-plda-rho", MultiArrayDataType::float32), {1.5, 2.5});
    EXPECT_EQ(transform.phiParameters(), (std::vector<double>{1.5, 2.5}));
    // One more than a batch of 32, so the last batch holds a single embedding.
    const auto embeddings = randomEmbeddings(33);
    const auto rho = transform.transform(embeddings);
    EXPECT_EQ(*model.predictions, 3);  // the warm-up, 32 and 1
    ASSERT_EQ(rho.size(), 33u);

    std::ostringstream input;
    // Nine significant digits are enough for a float to survive the trip through text unchanged.
    input.precision(9);
    for (float w : model.weights) input << w << " ";
    input << "\n";
    for (const auto& e : embeddings) {
        for (float v : e) input << v << " ";
    }
    const char* oracle = R"PY(
import sys
import numpy as np
lines = sys.stdin.read().split("\n")
w = np.array([float(v) for v in lines[0].split()], dtype=np.float32).reshape(256, 128)
x = np.array([float(v) for v in lines[1].split()], dtype=np.float32).reshape(-1, 256)
print(" ".join(repr(float(v)) for v in (x.astype(np.float64) @ w.astype(np.float64)).ravel()))
)PY";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input.str());
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream values(result.output);
    for (const auto& row : rho) {
        ASSERT_EQ(row.size(), 128u);
        for (double v : row) {
            double expected = 0;
            // If the script printed too few numbers, extraction fails and expected is 0, so the
            // shortage shows up as mismatches.
            values >> expected;
            // The tolerance is absolute up to 1 and relative above it: an expected 20 allows 2e-4.
            EXPECT_NEAR(v, expected, 1e-5 * std::max(1.0, std::abs(expected)));
        }
    }

    *model.predictions = 0;
    EXPECT_TRUE(transform.transform(std::vector<std::vector<float>>{}).empty());
    // The counter was reset just before, so 0 shows that empty input returns without running the
    // model.
    EXPECT_EQ(*model.predictions, 0);
    // The single-embedding overload must match exactly the row that was computed inside the batch
    // of 32.
    EXPECT_EQ(transform.transform(std::span<const float>(embeddings[3])), rho[3]);
}

TEST(PLDATransformTest, WrongSizesAndOutputsAreRefused) {
    testsupport::TemporaryFolder folder;
    RhoModel model;
    PLDATransform transform(model.load(folder, "test-plda-rho-checks", MultiArrayDataType::float32), {});
    auto embeddings = randomEmbeddings(3);
    // Only the middle embedding is short, so checking just the first one would not be enough to
    // pass.
    embeddings[1].pop_back();
    // Turns the expected error into its text. A call that returns yields "no failure", and an
    // exception of another type escapes and fails the test.
    auto description = [&](auto&& call) {
        try {
            call();
        } catch (const OfflineDiarizationError& error) {
            return error.description();
        }
        return std::string("no failure");
    };
    EXPECT_EQ(description([&] { transform.transform(embeddings); }),
              "Invalid configuration: Expected 256-dim embeddings, got 255");
    EXPECT_EQ(*model.predictions, 0);  // refused before the warm-up
    EXPECT_EQ(description([&] { transform.transform(std::span<const float>(embeddings[1])); }),
              "Invalid configuration: Expected 256-dim embedding, got 255");

    PLDATransform silent(model.load(folder, "test-plda-no-rho", MultiArrayDataType::float32, false), {});
    EXPECT_EQ(description([&] { silent.transform(randomEmbeddings(2)); }),
              "Processing failed: PldaRho model did not produce rho output");
    // Two embeddings at 100 values each give the 200 in the message, where 2 × 128 = 256 are
    // needed.
    PLDATransform shortRho(model.load(folder, "test-plda-short-rho", MultiArrayDataType::float32, true, 100), {});
    EXPECT_EQ(description([&] { shortRho.transform(randomEmbeddings(2)); }),
              "Processing failed: PldaRho model gave 200 rho values for 2 embeddings");

    platform::CancellationSource source;
    // Cancelled before the call starts, so the transform has to notice the token itself and throw
    // CancellationError.
    source.cancel();
    EXPECT_THROW(transform.transform(randomEmbeddings(2), source.token()), platform::CancellationError);
}

TEST(PLDATransformTest, HalfPrecisionRhoIsReadByItsType) {
    testsupport::TemporaryFolder folder;
    RhoModel model;
    PLDATransform half(model.load(folder, "test-plda-rho-half", MultiArrayDataType::float16), {});
    PLDATransform full(model.load(folder, "test-plda-rho-full", MultiArrayDataType::float32), {});
    const auto embeddings = randomEmbeddings(4);
    // Both models multiply by the same weights, so only the declared output type can make the rows
    // differ.
    const auto a = half.transform(embeddings), b = full.transform(embeddings);
    ASSERT_EQ(a.size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
        // Rounding to float16 costs at most about 4.9e-4 of a normal value, so 2e-3 leaves room
        // for it.
        for (std::size_t r = 0; r < 128; ++r) EXPECT_NEAR(a[j][r], b[j][r], 2e-3 * std::max(1.0, std::abs(b[j][r])));
    }
}

TEST(PLDATransformTest, Scores) {
    std::vector<double> a(128, 0.0), b(128, 0.0);
    a[0] = 3;
    a[1] = 4;
    b[1] = 2;
    EXPECT_NEAR(PLDATransform::score(a, a), 1, 1e-15);
    // The score is a cosine: the dot product is 4 × 2 = 8 and the lengths are 5 and 2, giving 8 /
    // 10 = 0.8.
    EXPECT_DOUBLE_EQ(PLDATransform::score(a, b), 0.8);
    // A zero vector has no direction; the score is 0 rather than the NaN of a division by zero.
    EXPECT_EQ(PLDATransform::score(a, std::vector<double>(128, 0.0)), 0);
    // Equal vectors would score 1, so the 0 comes from their length not being 128.
    EXPECT_EQ(PLDATransform::score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0);
    EXPECT_EQ(PLDATransform::score(a, std::vector<double>(129, 1.0)), 0);
}

}  // namespace
}  // namespace sonavel
