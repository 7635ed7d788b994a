#pragma once
// The functions of a small pack's stateful "pocket_state.mlmodelc", and in the fp32
// precision the separate "mimi_decoder.mlmodelc" run on the CPU.

#include <filesystem>
#include <optional>

#include "platform/ml/model.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-small-mimi-precision.hpp"

namespace sonavel {

struct PocketTtsSmallModels {
    PocketTtsSmallMimiPrecision mimiPrecision;
    platform::Model prefill;
    std::optional<platform::Model> generate;        // fp32 only
    std::optional<platform::Model> generateDecode;  // fp16Fused only
    std::optional<platform::Model> mimiDecoder;     // fp32 only
    platform::Model stateSource;                    // the function the engine makes its state from

    // Throws PocketTTSError (modelNotFound) for a missing bundle, before loading anything;
    // model load errors pass unchanged.
    static PocketTtsSmallModels load(const std::filesystem::path& packDirectory, platform::ComputeUnits computeUnits,
                                     PocketTtsSmallMimiPrecision mimiPrecision);
};

}  // namespace sonavel
