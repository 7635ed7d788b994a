/*
 * Gathers the models and tables speech output needs into one value, loading them one after another
 * so that the first failure ends the load. The depth decoder is the one part with a choice: a
 * given location is merely recorded, otherwise both of its functions and their tables are loaded
 * from the folder.
 */
#include "sonavel/tts/lfm3audio/lfm3audio-speech-models.hpp"

#include "sonavel/asr/lfm3audio/lfm3audio-models.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {

LFM3AudioSpeechModels LFM3AudioSpeechModels::load(const std::filesystem::path& folder,
                                                  const std::optional<std::filesystem::path>& coreAIDepth,
                                                  const LFM3AudioComputeUnits& computeUnits) {
    const std::string codecName(ModelNames::LFM3Audio::codec);
    std::map<int, platform::Model> codec;
    // Each size is its own function, named f1, f4 and f25, and the map key is the frames it takes
    // per call; larger sizes let a backlog be decoded in fewer calls.
    for (int frames : {1, 4, 25}) {
        codec.emplace(frames, LFM3AudioModels::loadModel(codecName, folder, "f" + std::to_string(frames), computeUnits.codec));
    }
    std::variant<CoreMLDepth, CoreAIDepth> depth = CoreAIDepth{};
    if (coreAIDepth) {
        depth = CoreAIDepth{*coreAIDepth};
    } else {
        const std::string depthName(ModelNames::LFM3Audio::depthDecoder);
        auto depthIn = LFM3AudioModels::loadModel(depthName, folder, "depth_in", computeUnits.depthDecoder);
        auto depthPass = LFM3AudioModels::loadModel(depthName, folder, "depth_pass", computeUnits.depthDecoder);
        auto tables = LFM3AudioTables::mapped(folder / ModelNames::LFM3Audio::depthTablesFile, depthTablesBytes);
        depth = CoreMLDepth{std::move(depthIn), std::move(depthPass), std::move(tables)};
    }
    auto codebook = LFM3AudioTables::mapped(folder / ModelNames::LFM3Audio::codebookFile, codebookBytes);
    auto head = std::make_shared<const LFM3AudioCodecHead>(
        LFM3AudioCodecHead::load(folder / ModelNames::LFM3Audio::codecHeadFile));
    return {std::move(depth), std::move(codec), std::move(codebook), std::move(head)};
}

}  // namespace sonavel
