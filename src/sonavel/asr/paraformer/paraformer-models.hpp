#pragma once
// The Paraformer model set: front end, encoder, CIF weight predictor and decoder, with the
// vocabulary, from the folder "paraformer-large-zh" of the models cache. The encoder and
// decoder come in two precisions; front end, CIF weights and vocabulary are shared.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/token-id-map.hpp"

namespace sonavel {

enum class ParaformerPrecision { fp16, int8 };

// "fp16" or "int8".
std::string_view rawValue(ParaformerPrecision precision);
// Exact raw values only: "FP16" gives none.
std::optional<ParaformerPrecision> paraformerPrecision(std::string_view rawValue);

struct ParaformerModels {
    platform::Model preprocessor;  // samples to feature frames (CPU only)
    platform::Model encoder;  // feature frames to encoder frames
    platform::Model cifAlphas;  // encoder frames to one weight per frame
    platform::Model decoder;  // encoder frames and acoustic embeddings to token scores
    TokenIdMap vocabulary;  // token id to piece

    // Makes sure the files of the precision are in the cache (downloading them when not),
    // then loads them; a load failure the cache may explain deletes, fetches and loads once more.
    static ParaformerModels downloadAndLoad(ParaformerPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {},
                                            const TransferContext& context = {},
                                            const platform::FolderEnvironment& environment =
                                                platform::FolderEnvironment::live());
    // The family's folder, complete for the precision. Without force, complete files are
    // kept without the network; with force a fresh copy replaces the folder only once the
    // download succeeded. Throws what the hub throws.
    static std::filesystem::path download(ParaformerPrecision precision, bool force,
                                          const DownloadProgressHandler& progressHandler = {},
                                          const TransferContext& context = {},
                                          const platform::FolderEnvironment& environment =
                                              platform::FolderEnvironment::live());
    // Loads the four models in order, then the vocabulary; each model from its compiled
    // bundle or, failing that, from a package compiled for this load. Throws ASRError
    // processingFailed "Paraformer model not found: <name>" or the vocabulary's parse
    // message, and what compiling, loading and reading throw.
    static ParaformerModels load(const std::filesystem::path& folder, ParaformerPrecision precision);
    static bool modelsExist(const std::filesystem::path& folder, ParaformerPrecision precision);

    // The compiled bundles of the precision and "vocab.json".
    static std::set<std::string> requiredFiles(ParaformerPrecision precision);
    // <application support>/Sonavel/Models and its "paraformer-large-zh".
    static std::filesystem::path modelsRootDirectory(const platform::FolderEnvironment& environment =
                                                         platform::FolderEnvironment::live());
    static std::filesystem::path repositoryDirectory(const platform::FolderEnvironment& environment =
                                                         platform::FolderEnvironment::live());
};

}  // namespace sonavel
