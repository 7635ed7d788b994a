#pragma once
// The loaded NeuTTS model set: the language model's prefill and stateful decode models, the
// codec decoder and the tokenizer, from the repository folder "neutts-2e" of a cache root.
// Loading downloads the repository when any required file is missing, and then fetches the
// speaker reference files that are still missing, one by one.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/neutts/neutts-bpe-tokenizer.hpp"

namespace sonavel {

struct NeuTtsModels {
    platform::Model prefill;
    platform::Model decode;
    platform::Model codec;
    std::shared_ptr<const NeuTtsBpeTokenizer> tokenizer;
    std::filesystem::path repoDir;

    // directory: the cache root that holds "neutts-2e"; none: "Models" in the synthesis
    // cache of the environment's home. progressHandler only hears the hub download. Every
    // failure passes as it was thrown: download, reference fetch (AssetDownloader::Error for
    // a failing status), model loading, tokenizer.
    static NeuTtsModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                             const DownloadProgressHandler& progressHandler = {},
                             const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());
};

}  // namespace sonavel
