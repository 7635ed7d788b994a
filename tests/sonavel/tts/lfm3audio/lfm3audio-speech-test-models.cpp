#include "lfm3audio-speech-test-models.hpp"

#include <atomic>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/ml/float16.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace sonavel::testing {

using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

namespace {

platform::FeatureDescription fixed(MultiArray::Shape shape) {
    return {.multiArrayConstraint = MultiArrayConstraint::fixed(std::move(shape), MultiArrayDataType::float16)};
}

// Values are rounded to fp16 on the way in, so what a caller reads back may differ from the floats
// given here.
std::shared_ptr<MultiArray> halves(MultiArray::Shape shape, const std::vector<float>& values) {
    auto array = MultiArray::make(std::move(shape), MultiArrayDataType::float16);
    platform::writeFloats(*array, values);
    return array;
}

}  // namespace

// failAt counts from 1 over calls of all three sizes together; with 0 no call fails, since the
// first one already counts as 1.
platform::BuiltInModel syntheticCodecModel(std::shared_ptr<LFM3AudioSpeechRecorder> recorder, int failAt) {
    platform::BuiltInModel model;
    // Held by shared pointer because the run closures copy their captures and outlive this
    // function; a plain local would give each size its own count or dangle.
    auto calls = std::make_shared<std::atomic<int>>(0);
    for (std::size_t n : {1u, 4u, 25u}) {
        const std::size_t m = 6 * n;
        model.functions["f" + std::to_string(n)] = {
            .inputs = {{"lat48", fixed({1, n, 48})},
                       {"mask", fixed({1, 1, m, m + 29})},
                       {"conv", fixed({1, 8})},
                       {"k", fixed({1, 4})},
                       {"v", fixed({1, 4})}},
            .outputs = {{"conv_out", fixed({1, 8})}, {"k_out", fixed({1, 4})}, {"v_out", fixed({1, 4})}, {"hidden", fixed({1, m, 512})}},
            .run = [=](const platform::FeatureProvider& features, platform::ModelState*) {
                // Throws before anything is recorded, so failAt = 3 leaves two recorded calls.
                if (++*calls == failAt) throw std::runtime_error("codec failed");
                LFM3AudioSpeechRecorder::CodecCall call{n, platform::readFloats(*features.requiredFeature("lat48")),
                                                        platform::readFloats(*features.requiredFeature("mask")),
                                                        platform::readFloats(*features.requiredFeature("conv"))};
                auto conv = call.conv;
                // Marks the cache once per call: starting from zeros, the third call of a stream
                // receives 2 here if the caller feeds conv_out back, and 0 again after a reset. k
                // and v are returned as they came.
                conv[0] += 1;
                std::vector<float> hidden(m * 512, 0.0f);
                for (std::size_t r = 0; r < m; ++r) {
                    // The integer division comes first, so the 6 rows of a frame share its
                    // latents: with n = 4, row 23 copies from 23 / 6 * 48 = 144, the start of
                    // frame 3. Columns 48 to 511 stay zero.
                    std::copy_n(call.lat48.begin() + std::ptrdiff_t(r / 6 * 48), 48, hidden.begin() + std::ptrdiff_t(r * 512));
                }
                auto k = platform::readFloats(*features.requiredFeature("k"));
                auto v = platform::readFloats(*features.requiredFeature("v"));
                {
                    std::lock_guard guard(recorder->lock);
                    recorder->codecCalls.push_back(std::move(call));
                }
                return platform::BuiltInModel::Outputs{{"conv_out", halves({1, 8}, conv)},
                                                       {"k_out", halves({1, 4}, k)},
                                                       {"v_out", halves({1, 4}, v)},
                                                       {"hidden", halves({1, m, 512}, hidden)}};
            },
        };
    }
    model.defaultFunction = "f1";
    return model;
}

// The script turns the slots of a pass into its scores and must return 24204 of them, codebook
// after codebook.
platform::BuiltInModel syntheticDepthModel(LFM3AudioDepthScript script, std::shared_ptr<LFM3AudioSpeechRecorder> recorder) {
    platform::BuiltInModel model;
    model.functions["depth_in"] = {
        .inputs = {{"h", fixed({1, 2048})}},
        .outputs = {{"din", fixed({1, 12, 1024})}},
        .run = [](const platform::FeatureProvider&, platform::ModelState*) {
            std::vector<float> din(12 * 1024, 0.0f);
            // Column 0 of slot c holds c. writeDepthTables leaves that column at zero, so the
            // index survives the addition of a table row.
            for (std::size_t c = 0; c < 12; ++c) din[c * 1024] = float(c);
            return platform::BuiltInModel::Outputs{{"din", halves({1, 12, 1024}, din)}};
        },
    };
    model.functions["depth_pass"] = {
        .inputs = {{"slots", fixed({1, 12, 1024})}},
        .outputs = {{"logits", fixed({1, 24204})}},
        .run = [=](const platform::FeatureProvider& features, platform::ModelState*) {
            auto slots = platform::readFloats(*features.requiredFeature("slots"));
            // The script reads the slots before they are moved into the recorder, and runs outside
            // the lock.
            auto logits = script(slots);
            {
                std::lock_guard guard(recorder->lock);
                recorder->passSlots.push_back(std::move(slots));
            }
            return platform::BuiltInModel::Outputs{{"logits", halves({1, 24204}, logits)}};
        },
    };
    model.defaultFunction = "depth_in";
    return model;
}

// Rows absent from the map, and columns past the end of a given row, read as zero. Row numbers
// must stay below rows and values within width, or they would land in a neighbouring row or past
// the end.
void writeSparseHalfTable(const std::filesystem::path& file, std::size_t rows, std::size_t width,
                          const std::map<std::size_t, std::vector<float>>& written) {
    std::filesystem::create_directories(file.parent_path());
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    // Sets the full size without writing data; the extended range reads as zeros, so a depth table
    // of 24205 * 1024 * 2 = 49571840 bytes costs little to make.
    ASSERT_EQ(::ftruncate(descriptor, off_t(rows * width * 2)), 0);
    for (const auto& [row, values] : written) {
        std::vector<std::uint16_t> bits(values.size());
        platform::convertFloatsToFloat16(values.data(), bits.data(), values.size());
        const auto bytes = ssize_t(bits.size() * 2);
        ASSERT_EQ(::pwrite(descriptor, bits.data(), std::size_t(bytes), off_t(row * width * 2)), bytes);
    }
    ::close(descriptor);
}

void writeDepthTables(const std::filesystem::path& file, const std::vector<std::size_t>& codes) {
    std::map<std::size_t, std::vector<float>> rows;
    for (std::size_t c = 0; c < 12; ++c) {
        // Column 1 holds x + 1 and not x, so that code 0 differs from an undecided slot, whose row
        // 24204 stays zero. Code 5 of codebook 1 goes to row 2022 as {0, 6}. Codes must be below
        // 2017 to stay within their codebook.
        for (std::size_t x : codes) rows[c * 2017 + x] = {0.0f, float(x + 1)};
    }
    writeSparseHalfTable(file, 24205, 1024, rows);
}

// The matrix is zero, so each hidden row gives the same spectrum: the chosen bin at magnitude with
// phase 0, the others at exp(-30), about 1e-13. Bin 40 makes a cosine with a period of 1280 / 40 =
// 32 samples. bin must lie in 0 to 640, since later entries are phases, and magnitude must be
// positive for the logarithm.
void writeSinusoidCodecHead(const std::filesystem::path& file, int bin, double magnitude) {
    std::filesystem::create_directories(file.parent_path());
    const std::string script = R"(
import sys, numpy as np
bias = np.zeros(1282); bias[:641] = -30.0; bias[int(sys.argv[2])] = np.log(float(sys.argv[3]))
window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(1280) / 1280)
np.concatenate([np.zeros(1282 * 512), bias, window]).astype('<f4').tofile(sys.argv[1])
)";
    // Passing the numbers as arguments keeps the script text constant. The file order of matrix,
    // bias and window is the one writeCodecHead uses.
    const auto run = testsupport::runCommand(
        {testsupport::systemPython(), "-c", script, file.string(), std::to_string(bin), std::to_string(magnitude)});
    ASSERT_EQ(run.status, 0) << run.error;
}

}  // namespace sonavel::testing
