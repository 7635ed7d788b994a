/*
 * Loads the Core ML functions that the chosen precision needs and gathers them in one struct. Both
 * bundle checks come before the first load, so a missing file fails early. Fused precision takes
 * everything from the state bundle, while fp32 adds a separate decoder.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-models.hpp"

#include <fmt/format.h>

#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

namespace sonavel {

PocketTtsSmallModels PocketTtsSmallModels::load(const std::filesystem::path& pack, platform::ComputeUnits computeUnits,
                                                PocketTtsSmallMimiPrecision mimiPrecision) {
    namespace fs = std::filesystem;
    const fs::path stateBundle = pack / "pocket_state.mlmodelc";
    if (!fs::exists(stateBundle))
        throw PocketTTSError::modelNotFound(fmt::format("pocket_state.mlmodelc missing in {}", pack.string()));
    const fs::path decoderBundle = pack / "mimi_decoder.mlmodelc";
    const bool split = mimiPrecision == PocketTtsSmallMimiPrecision::fp32;
    if (split && !fs::exists(decoderBundle))
        throw PocketTTSError::modelNotFound(fmt::format(
            "mimi_decoder.mlmodelc missing in {} (needed for mimiPrecision .fp32; re-download the pack or use .fp16Fused)",
            pack.string()));

    // Each call loads the same bundle under another function name, so prefill and the frame
    // function are separate Model objects.
    const auto function = [&](const char* name) {
        return platform::Model::load(stateBundle, {.computeUnits = computeUnits, .functionName = std::string(name)});
    };
    platform::Model prefill = function("prefill");
    if (split) {
        platform::Model generate = function("generate");
        platform::Model decoder = platform::Model::load(decoderBundle, {.computeUnits = platform::ComputeUnits::cpuOnly});
        // The values follow the struct's field order. generate is copied, not moved, because it
        // also fills stateSource, the last field, and initialisers run left to right.
        return {mimiPrecision, std::move(prefill), generate, std::nullopt, std::move(decoder), generate};
    }
    platform::Model generateDecode = function("generate_decode");
    return {mimiPrecision, std::move(prefill), std::nullopt, generateDecode, std::nullopt, generateDecode};
}

}  // namespace sonavel
