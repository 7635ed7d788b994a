#pragma once
// The SenseVoice small model set: the preprocessor (samples to feature frames), the encoder
// with its CTC head in one of three precisions, and the vocabulary, from the folder
// "sensevoice-small" of the models cache.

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

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

// "fp16", "int8" or "fp32".
std::string_view rawValue(SenseVoiceEncoderPrecision precision);
// Exact raw values only: "bf16" gives none.
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view rawValue);
// "SenseVoiceSmall", "SenseVoiceSmall_int8" or "SenseVoiceSmall_fp32".
std::string_view encoderModelName(SenseVoiceEncoderPrecision precision);

struct SenseVoiceModels {
    platform::Model preprocessor;  // samples to feature frames (CPU only)
    platform::Model encoder;  // feature frames to CTC logits, prompted with language and text norm
    TokenIdMap vocabulary;  // token id to piece

    // Makes sure the files of the precision are in the cache (downloading them when not),
    // then loads them; a load failure the cache may explain deletes, fetches and loads once more.
    static SenseVoiceModels downloadAndLoad(SenseVoiceEncoderPrecision precision,
                                            const DownloadProgressHandler& progressHandler = {},
                                            const TransferContext& context = {},
                                            const platform::FolderEnvironment& environment =
                                                platform::FolderEnvironment::live());
    // The family's folder, complete for the precision. Without force, complete files are
    // kept without the network; with force a fresh copy replaces the folder only once the
    // download succeeded. Throws what the hub throws.
    static std::filesystem::path download(SenseVoiceEncoderPrecision precision, bool force,
                                          const DownloadProgressHandler& progressHandler = {},
                                          const TransferContext& context = {},
                                          const platform::FolderEnvironment& environment =
                                              platform::FolderEnvironment::live());
    // The preprocessor (CPU only), the precision's encoder (all units for fp32, else CPU and
    // Neural Engine), then the vocabulary; each model from its compiled bundle or, failing
    // that, from a package compiled for this load. Throws ASRError processingFailed
    // "SenseVoice model not found: <name>" or the vocabulary's parse message, and what
    // compiling, loading and reading throw.
    static SenseVoiceModels load(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);
    static bool modelsExist(const std::filesystem::path& folder, SenseVoiceEncoderPrecision precision);

    // The preprocessor's and the precision's encoder's compiled bundles, and "vocab.json".
    static std::set<std::string> requiredFiles(SenseVoiceEncoderPrecision precision);
    // <application support>/Sonavel/Models and its "sensevoice-small".
    static std::filesystem::path modelsRootDirectory(const platform::FolderEnvironment& environment =
                                                         platform::FolderEnvironment::live());
    static std::filesystem::path repositoryDirectory(const platform::FolderEnvironment& environment =
                                                         platform::FolderEnvironment::live());
};

}  // namespace sonavel
