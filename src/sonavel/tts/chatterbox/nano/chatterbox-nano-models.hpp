#pragma once
// Everything Chatterbox Nano keeps loaded for one output capacity: the prefill, stateful
// decode, flow and vocoder models, the byte-level tokenizer, the two embedding tables and
// the built-in voice, from the repository folder "chatterbox-nano" of a cache root. Loading
// downloads the repository when any of the capacity's files is missing, fetches the five
// auxiliary files itself, and fetches those once more when they turn out to be damaged.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/chatterbox/chatterbox-tables.hpp"
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-output-capacity.hpp"
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-tokenizer.hpp"

namespace sonavel {

struct ChatterboxNanoModels {
    platform::Model prefill;
    platform::Model decode;
    platform::Model flow;     // the capacity's mean-flow model
    platform::Model vocoder;  // the capacity's HiFT vocoder
    ChatterboxNanoOutputCapacity capacity = ChatterboxNanoOutputCapacity::standard;
    std::shared_ptr<const ChatterboxNanoTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables::Nano> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;
    std::filesystem::path repoDir;

    // directory: the cache root that holds "chatterbox-nano"; none: "Models" in the synthesis
    // cache of the environment's home. progressHandler only hears the hub download; limits
    // are what the tables must hold (the published model's by default). Errors pass as they
    // were thrown; damaged auxiliary files are fetched again once (not offline, not when
    // cancelled), model bundles never.
    static ChatterboxNanoModels load(const std::optional<std::filesystem::path>& directory, ChatterboxNanoOutputCapacity capacity,
                                     const DownloadProgressHandler& progressHandler = {},
                                     const platform::FolderEnvironment& environment = platform::FolderEnvironment::live(),
                                     const ChatterboxNanoTableLimits& limits = {});
};

}  // namespace sonavel
