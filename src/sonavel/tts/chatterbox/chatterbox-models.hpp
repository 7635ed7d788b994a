#pragma once
// The loaded model set of the multilingual Chatterbox engine and its one load: the
// repository is downloaded when anything is missing, the auxiliary files are fetched
// beside it, the four models are loaded on CPU and GPU, and the tokenizer, tables and
// default voice are read and tested against each other, with one repair of damaged files.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/chatterbox/chatterbox-constants.hpp"
#include "sonavel/tts/chatterbox/chatterbox-tables.hpp"
#include "sonavel/tts/chatterbox/chatterbox-tokenizer.hpp"

namespace sonavel {

struct ChatterboxModels {
    platform::Model prefill;  // the language model's prefill
    platform::Model decode;   // its stateful decode step
    platform::Model flow;     // speech tokens to mel frames
    platform::Model vocoder;  // mel frames to samples
    std::shared_ptr<const ChatterboxTokenizer> tokenizer;
    std::shared_ptr<const ChatterboxTables> tables;
    std::shared_ptr<const ChatterboxTables::Voice> voice;  // the default voice
    std::filesystem::path repoDir;
    ChatterboxDimensions dimensions;  // what the tables were checked against

    // The repository lies in <directory>/chatterbox-multilingual, or under the synthesis
    // cache's "Models" when no directory is given. The progress handler sees the hub
    // download only. Errors of the download, the fetches, the model loads and the second
    // reading of the auxiliary files pass through unchanged.
    static ChatterboxModels load(const std::optional<std::filesystem::path>& directory,
                                 const DownloadProgressHandler& progressHandler = {}, const ChatterboxDimensions& dimensions = {},
                                 const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());
};

}  // namespace sonavel
