#pragma once
// A generic Parakeet transducer model set described by a configuration type: fetched from
// the hub into the model cache in one hub load, checked for presence, and loaded with its
// preprocessor, encoder (int8, or full precision where the set offers one), decoder,
// optional joint and vocabulary.
//
//   struct MySet {
//       static constexpr int blankId = 1024;
//       static constexpr Repo repo = Repo::parakeetV2;
//       static constexpr std::string_view displayName = "My set", logCategory = "MySet";
//       static constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc", ...;
//       static constexpr std::optional<std::string_view> jointFile = "JointDecision.mlmodelc";
//       static constexpr bool hasFp32Encoder = false;
//       static constexpr std::optional<std::string_view> encoderFp32File = std::nullopt;
//   };
//   auto models = ParakeetLanguageModels<MySet>::downloadAndLoad();

#include <concepts>
#include <cstdint>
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

template <class C>
concept ParakeetLanguageModelConfig = requires {
    { C::blankId } -> std::convertible_to<int>;
    { C::repo } -> std::convertible_to<Repo>;
    { C::displayName } -> std::convertible_to<std::string_view>;
    { C::logCategory } -> std::convertible_to<std::string_view>;
    { C::preprocessorFile } -> std::convertible_to<std::string_view>;
    { C::encoderFile } -> std::convertible_to<std::string_view>;
    { C::decoderFile } -> std::convertible_to<std::string_view>;
    { C::vocabularyFile } -> std::convertible_to<std::string_view>;
    { C::jointFile } -> std::convertible_to<std::optional<std::string_view>>;
    { C::hasFp32Encoder } -> std::convertible_to<bool>;
    { C::encoderFp32File } -> std::convertible_to<std::optional<std::string_view>>;
};

// The eleven properties as values, for the code the configuration types share.
struct ParakeetModelSetDescription {
    int blankId = 0;
    Repo repo{};
    std::string displayName;
    std::string logCategory;
    std::string preprocessorFile;
    std::string encoderFile;  // the int8 one where a full-precision encoder exists
    std::string decoderFile;
    std::string vocabularyFile;
    std::optional<std::string> jointFile;
    bool hasFp32Encoder = false;
    std::optional<std::string> encoderFp32File;

    template <ParakeetLanguageModelConfig C>
    static ParakeetModelSetDescription of() {
        const auto text = [](const std::optional<std::string_view>& value) {
            return value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
        };
        return {C::blankId,
                C::repo,
                std::string(C::displayName),
                std::string(C::logCategory),
                std::string(C::preprocessorFile),
                std::string(C::encoderFile),
                std::string(C::decoderFile),
                std::string(C::vocabularyFile),
                text(C::jointFile),
                C::hasFp32Encoder,
                text(C::encoderFp32File)};
    }
};

struct LoadedParakeetModels {
    platform::Model preprocessor;
    platform::Model encoder;  // the one chosen at load
    platform::Model decoder;
    std::optional<platform::Model> joint;  // present exactly when the set names a joint
    platform::ModelConfiguration configuration;
    TokenIdMap vocabulary;
    int blankId = 0;
};

// The operations behind ParakeetLanguageModels, over a description.
namespace ParakeetModelSet {
LoadedParakeetModels load(const ParakeetModelSetDescription& set, const std::filesystem::path& from, bool useInt8Encoder,
                          const std::optional<platform::ModelConfiguration>& configuration,
                          const DownloadProgressHandler& progressHandler, const TransferContext& context);
std::filesystem::path download(const ParakeetModelSetDescription& set, const std::optional<std::filesystem::path>& to,
                               bool useInt8Encoder, bool downloadBothEncoders, bool force,
                               const DownloadProgressHandler& progressHandler, const TransferContext& context,
                               const platform::FolderEnvironment& environment);
bool modelsExist(const ParakeetModelSetDescription& set, const std::filesystem::path& folder);
std::filesystem::path defaultCacheDirectory(const ParakeetModelSetDescription& set, const platform::FolderEnvironment& environment);
// cpuAndNeuralEngine with low-precision accumulation allowed.
platform::ModelConfiguration defaultConfiguration();
// A JSON array of pieces (id = position) or an object of pieces by decimal id.
// AsrModelsError modelNotFound ("vocab.json") and loadingFailed.
TokenIdMap loadVocabulary(const ParakeetModelSetDescription& set, const std::filesystem::path& folder);
}  // namespace ParakeetModelSet

template <ParakeetLanguageModelConfig Config>
struct ParakeetLanguageModels : LoadedParakeetModels {
    static ParakeetModelSetDescription description() { return ParakeetModelSetDescription::of<Config>(); }

    // One hub load of the set's models from <parent of from>/<repository folder>, then
    // the vocabulary of from. AsrModelsError loadingFailed when a model is missing.
    static ParakeetLanguageModels load(const std::filesystem::path& from, bool useInt8Encoder = true,
                                       const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                                       const DownloadProgressHandler& progressHandler = {}, const TransferContext& context = {}) {
        return {ParakeetModelSet::load(description(), from, useInt8Encoder, configuration, progressHandler, context)};
    }
    // The folder holding the set (the default folder when none is given), fetched unless
    // present; force removes the repository's folder and fetches everything again.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                          bool useInt8Encoder = true, bool downloadBothEncoders = false, bool force = false,
                                          const DownloadProgressHandler& progressHandler = {}, const TransferContext& context = {},
                                          const platform::FolderEnvironment& environment = platform::FolderEnvironment::live()) {
        return ParakeetModelSet::download(description(), to, useInt8Encoder, downloadBothEncoders, force, progressHandler, context,
                                          environment);
    }
    static ParakeetLanguageModels downloadAndLoad(const std::optional<std::filesystem::path>& to = std::nullopt,
                                                  bool useInt8Encoder = true,
                                                  const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                                                  const DownloadProgressHandler& progressHandler = {},
                                                  const TransferContext& context = {}) {
        return load(download(to, useInt8Encoder, false, false, progressHandler, context), useInt8Encoder, configuration,
                    progressHandler, context);
    }
    static bool modelsExist(const std::filesystem::path& folder) { return ParakeetModelSet::modelsExist(description(), folder); }
    static std::filesystem::path defaultCacheDirectory(
        const platform::FolderEnvironment& environment = platform::FolderEnvironment::live()) {
        return ParakeetModelSet::defaultCacheDirectory(description(), environment);
    }
    static platform::ModelConfiguration defaultConfiguration() { return ParakeetModelSet::defaultConfiguration(); }
};

}  // namespace sonavel
