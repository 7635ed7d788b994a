#pragma once
// The token-and-duration transducer model sets: the ten published versions with their
// shapes and files, the loaded set a recogniser runs on, and the static operations that
// download, check, read and load a version's folder in the model cache.
//
//   auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3);
//   auto models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/asr/parakeet/tdt/tdt-decoder-state.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/repo.hpp"

namespace sonavel {

enum class AsrModelVersion { v2, v3, redux, ultra, phonon2, phonon25, bark3, bark3Clean, tdtCtc110m, tdtJa };

// Every version, in declaration order.
const std::array<AsrModelVersion, 10>& allAsrModelVersions();

// Token id of the blank; ids below it are text tokens.
int blankId(AsrModelVersion version);
// Layers of the prediction network: the first dimension of its state arrays.
int decoderLayers(AsrModelVersion version);
// Width of one encoder output frame.
int encoderHiddenSize(AsrModelVersion version);
// The preprocessor also encodes (no separate encoder file).
bool hasFusedEncoder(AsrModelVersion version);
// Built on the 8192-token vocabulary and the v3 joint.
bool isV3Family(AsrModelVersion version);
Repo repo(AsrModelVersion version);

// The version's model files inside its folder.
std::string_view preprocessorFile(AsrModelVersion version);
// None for the fused version; for v3 the precision's encoder.
std::optional<std::string_view> encoderFile(AsrModelVersion version,
                                            ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
std::string_view decoderFile(AsrModelVersion version);
std::string_view jointFile(AsrModelVersion version);
std::string_view vocabularyFile(AsrModelVersion version);
// The hub variant of a version's downloads: the precision's raw value for v3, else none.
std::optional<std::string_view> hubVariant(AsrModelVersion version, ParakeetEncoderPrecision precision);

// One fixed-length function of a multifunction encoder.
struct EncoderLadderFunction {
    double seconds;  // input length the function was compiled for
    int melFrames;   // mel frames it takes
    platform::Model model;
};

struct AsrModels {
    std::optional<platform::Model> encoder;  // absent exactly for the fused version
    platform::Model preprocessor;
    platform::Model decoder;
    platform::Model joint;
    std::optional<platform::Model> ctcHead;
    std::vector<EncoderLadderFunction> encoderLadder;  // ascending by seconds
    platform::ModelConfiguration configuration;
    TokenVocabulary vocabulary;
    AsrModelVersion version;

    // Preprocessor and encoder are separate models.
    bool usesSplitFrontend() const { return !hasFusedEncoder(version); }

    // The v2 set.
    static const std::set<std::string>& requiredModelNames();

    // The model set's logger, category "AsrModels".
    static const AppLogger& logger();

    // Refuses the compressed-encoder versions on a runtime without their operations
    // (AsrModelsError loadingFailed).
    static void checkPlatformSupport(AsrModelVersion version);
    // The requested units, else the configuration's; the Phonon-2.5 encoder runs on the
    // GPU or the CPU only and refuses the rest (AsrModelsError loadingFailed).
    static platform::ComputeUnits resolvedEncoderComputeUnits(AsrModelVersion version,
                                                              platform::ComputeUnits configuration,
                                                              std::optional<platform::ComputeUnits> requested);
    static std::set<std::string> getRequiredModels(AsrModelVersion version,
                                                   ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8);
    // cpuAndNeuralEngine with low-precision accumulation allowed.
    static platform::ModelConfiguration defaultConfiguration();
    // cpuOnly when the environment has CI, else cpuAndNeuralEngine.
    static platform::ModelConfiguration optimizedConfiguration(bool enableFP16 = true);
    static platform::PredictionOptions optimizedPredictionOptions();
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version,
                                                       const platform::FolderEnvironment& environment =
                                                           platform::FolderEnvironment::live());
    // The version whose folder name is the folder's last component, else the first whose
    // folder name occurs in its path (case ignored).
    static std::optional<AsrModelVersion> inferredVersion(const std::filesystem::path& folder);

    // Brings the version's files into <parent of target>/<repository folder> unless they
    // are there complete at the revision; gives the target (the default folder when none
    // is given). force removes that repository folder first.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& target = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                                          std::optional<platform::ComputeUnits> encoderComputeUnits = std::nullopt,
                                          const DownloadProgressHandler& progressHandler = {},
                                          const TransferContext& context = {});
    static bool modelsExist(const std::filesystem::path& target, AsrModelVersion version,
                            ParakeetEncoderPrecision encoderPrecision);
    // The version inferred from the folder (v3 when none), with the int8 encoder.
    static bool modelsExist(const std::filesystem::path& target);
    // Whether the default folder's files exist and every model loads.
    static bool isModelValid(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                             const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());
    // Fetches the vocabulary file straight from the hub when the model folder lacks it.
    static void ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision encoderPrecision,
                                           const std::filesystem::path& targetDir, const TransferContext& context = {});
    // A JSON array of pieces (id = position) or an object of pieces by decimal id.
    // AsrModelsError: modelNotFound, loadingFailed.
    static TokenVocabulary parseVocabulary(const std::filesystem::path& file);
    static TokenVocabulary loadVocabulary(const std::filesystem::path& target, AsrModelVersion version);

    // The fixed-length functions ("enc_<ms>ms") of the encoder bundle, ascending; the one
    // as long as the default encoder reuses it. Never fails: problems shrink the ladder.
    static std::vector<EncoderLadderFunction> loadEncoderLadder(const std::filesystem::path& bundle,
                                                                platform::ComputeUnits computeUnits,
                                                                const platform::Model& defaultEncoder);

    // Loads the version from `from` (<models root>/<repository folder>) one model at a
    // time through the hub, which fetches what is missing and repairs a damaged cache.
    static AsrModels load(const std::filesystem::path& from,
                          const std::optional<platform::ModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3,
                          ParakeetEncoderPrecision encoderPrecision = ParakeetEncoderPrecision::int8,
                          std::optional<platform::ComputeUnits> encoderComputeUnits = std::nullopt,
                          const DownloadProgressHandler& progressHandler = {}, const TransferContext& context = {});
};

}  // namespace sonavel
