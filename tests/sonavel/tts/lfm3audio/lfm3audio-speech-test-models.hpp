#pragma once
// Synthetic speech models for the built-in backend:
// - the codec (functions f1, f4, f25) counts its calls in conv[0] and gives each frame's
//   6 hidden rows the frame's 48 latents followed by zeros;
// - depth_in gives slot row c the value c at 0; depth_pass gives logits that a script
//   makes from the slots it sees (slot row c, value 1, is code + 1 once decided);
// - tables are sparse files with only the rows a test names written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ml/built-in-models.hpp"

namespace sonavel::testing {

struct LFM3AudioSpeechRecorder {
    struct CodecCall {
        std::size_t frames = 0;
        std::vector<float> lat48, mask, conv;
    };
    mutable std::mutex lock;
    std::vector<CodecCall> codecCalls;
    std::vector<std::vector<float>> passSlots;  // the slots of every depth_pass call
};

// failAt: the call (from 1, over all functions) that throws std::runtime_error("codec failed").
platform::BuiltInModel syntheticCodecModel(std::shared_ptr<LFM3AudioSpeechRecorder> recorder, int failAt = 0);

// Logits (24204, by flat index) from the slots (12 x 1024) depth_pass is given.
using LFM3AudioDepthScript = std::function<std::vector<float>(const std::vector<float>& slots)>;
platform::BuiltInModel syntheticDepthModel(LFM3AudioDepthScript script, std::shared_ptr<LFM3AudioSpeechRecorder> recorder);

// A file of rows x width halves, zero but for the rows given (row -> values from 0 on).
void writeSparseHalfTable(const std::filesystem::path& file, std::size_t rows, std::size_t width,
                          const std::map<std::size_t, std::vector<float>>& written);
// Depth tables whose row c x 2017 + x holds x + 1 at value 1 for each of the codes in
// every codebook; row 24204 (undecided) is zero.
void writeDepthTables(const std::filesystem::path& file, const std::vector<std::size_t>& codes);
// A codec head of zero weights whose bias gives bin `bin` the magnitude `magnitude` and
// every other bin e^-30, all phases 0, and a periodic Hann window: written by numpy.
void writeSinusoidCodecHead(const std::filesystem::path& file, int bin, double magnitude);

}  // namespace sonavel::testing
