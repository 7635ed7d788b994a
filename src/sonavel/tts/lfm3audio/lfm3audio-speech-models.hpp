#pragma once
// What speech output loads beside the language model: the depth decoder (two functions
// and its slot tables), the codec in three call sizes, the codebook embedding and the
// codec head; and the sampling settings every speech runtime starts with.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "platform/ml/model.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-arrays.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-compute-units.hpp"
#include "sonavel/tts/lfm3audio/lfm3audio-spectral-head.hpp"

namespace sonavel {

struct LFM3AudioSpeechSampling {
    float temperature = 1.0f;  // logits are divided by it; 0 is greedy
    int topK = 128;  // candidates at or above the k-th largest score; outside 1 ... 2016 no cut
    float penalty = 1.1f;  // repetition penalty of codes seen in the window; 1 is none
    int window = 4096;  // frames the presence history counts
};

struct LFM3AudioSpeechModels {
    static constexpr std::size_t depthTablesBytes = 49571840;
    static constexpr std::size_t codebookBytes = 99139584;

    struct CoreMLDepth {
        platform::Model depthIn;
        platform::Model depthPass;
        LFM3AudioTable tables;
    };
    // A depth model of another runtime, only its location; nothing of it loads here.
    struct CoreAIDepth {
        std::filesystem::path location;
    };

    std::variant<CoreMLDepth, CoreAIDepth> depth;
    std::map<int, platform::Model> codec;  // by frames per call: 1, 4, 25
    LFM3AudioTable codebook;
    std::shared_ptr<const LFM3AudioCodecHead> codecHead;

    // In this order, the first failure thrown: the codec functions, the depth decoder and
    // its tables (unless coreAIDepth is given), the codebook, the codec head.
    static LFM3AudioSpeechModels load(const std::filesystem::path& folder,
                                      const std::optional<std::filesystem::path>& coreAIDepth,
                                      const LFM3AudioComputeUnits& computeUnits);
};

}  // namespace sonavel
