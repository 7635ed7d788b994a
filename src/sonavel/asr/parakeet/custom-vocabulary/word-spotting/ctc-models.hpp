#pragma once
// The CTC model pair behind vocabulary boosting: a mel-spectrogram front end and an
// encoder whose output is per-frame CTC token log-probabilities, with the vocabulary that
// names every token id. Two variants, each kept in its own folder of the models directory
// ("parakeet-ctc-110m-coreml", "parakeet-ctc-0.6b-coreml") and fetched from the hub.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/shared/token-id-map.hpp"

namespace sonavel {

enum class CtcModelVariant { ctc110m, ctc06b };

inline constexpr std::array<CtcModelVariant, 2> allCtcModelVariants = {CtcModelVariant::ctc110m,
                                                                       CtcModelVariant::ctc06b};
// "ctc110m", "ctc06b".
std::string_view rawValue(CtcModelVariant variant);
std::optional<CtcModelVariant> ctcModelVariant(std::string_view rawValue);
// "Parakeet CTC 110M (hybrid)", "Parakeet CTC 0.6B (pure)".
std::string_view displayName(CtcModelVariant variant);
Repo repo(CtcModelVariant variant);

struct CtcModels {
    platform::Model melSpectrogram;
    platform::Model encoder;
    platform::ModelConfiguration configuration;  // the encoder's
    TokenIdMap vocabulary;  // token id to piece, never empty
    CtcModelVariant variant = CtcModelVariant::ctc110m;
    std::optional<std::filesystem::path> directory;  // where the pair was loaded from

    // The folder, else the variant's default; then exactly load.
    static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                     const DownloadProgressHandler& progressHandler = {},
                                     const TransferContext& context = {});
    // Fetches what is missing and loads both models, each with one purge-and-retry, then
    // reads "vocab.json". The folder's last component must be the variant's folder name:
    // models and vocabulary come from one folder. Throws AsrModelsError and what the hub,
    // the model runtime and the vocabulary reading throw.
    static CtcModels load(const std::filesystem::path& folder, CtcModelVariant variant,
                          const DownloadProgressHandler& progressHandler = {}, const TransferContext& context = {});
    // Makes sure the files are present; with force a fresh copy replaces the folder only
    // once it is complete. Gives the folder.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder, CtcModelVariant variant,
                                          bool force, const DownloadProgressHandler& progressHandler = {},
                                          const TransferContext& context = {});
    // From a folder, without the hub; a bundle that does not load is compiled as a package.
    static CtcModels loadDirect(const std::filesystem::path& folder, CtcModelVariant variant);
    // Both bundles and "vocab.json" exist under the folder; nothing is opened.
    static bool modelsExist(const std::filesystem::path& folder);
    static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant, const platform::FolderEnvironment&
                                                                                    environment =
                                                                                        platform::FolderEnvironment::live());
    static platform::ModelConfiguration defaultConfiguration();
    static platform::ModelConfiguration melSpectrogramConfiguration();

    // folder/"vocab.json" as an id map. Throws AsrModelsError modelNotFound when it is not
    // there, loadingFailed when it holds no token; read and JSON errors pass through.
    static TokenIdMap loadVocabulary(const std::filesystem::path& folder);
    // Step `step` of `of` reports its fractions within [step/of, (step+1)/of]; every step but
    // the last drops compiling reports that name no model.
    static DownloadProgressHandler scaledProgressHandler(const DownloadProgressHandler& handler, int step, int of);
};

}  // namespace sonavel
