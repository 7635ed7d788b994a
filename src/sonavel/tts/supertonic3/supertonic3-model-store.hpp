#pragma once
// The four Supertonic-3 models and the folder's configuration. loadIfNeeded makes the
// repository folder complete, reads tts.json (all of it or nothing), loads the text encoder,
// duration predictor and vocoder, and the vector estimator of the dynamic variants; the
// fixed-length estimators of the bucketed variant load on first need and stay. Operations are
// serialised by the store's lock.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/supertonic3/supertonic3-constants.hpp"

namespace sonavel {

// tts.json at the top of the repository folder.
struct Supertonic3Config {
    struct AEConfig {
        std::int64_t sampleRate = Supertonic3Constants::sampleRate;        // Hz of the vocoder's output
        std::int64_t baseChunkSize = Supertonic3Constants::baseChunkSize;  // samples per latent chunk
        bool operator==(const AEConfig&) const = default;
    };
    struct TTLConfig {
        std::int64_t chunkCompressFactor = Supertonic3Constants::chunkCompressFactor;  // chunks per latent frame
        std::int64_t latentDim = Supertonic3Constants::latentDim;                      // channels per chunk
        bool operator==(const TTLConfig&) const = default;
    };

    AEConfig ae;
    TTLConfig ttl;

    static Supertonic3Config defaults() { return {}; }
    // All six keys required, others ignored. Throws std::exception (nlohmann's, or
    // std::invalid_argument for a chunk size or compress factor below 1 or a negative latent
    // dim, none of which gives a latent length).
    static Supertonic3Config fromJson(std::string_view text);
    std::string toJson() const;
    bool operator==(const Supertonic3Config&) const = default;
};

enum class Supertonic3Quantization { int8, int6, int4 };
inline constexpr std::array<Supertonic3Quantization, 3> allSupertonic3Quantizations = {
    Supertonic3Quantization::int8, Supertonic3Quantization::int6, Supertonic3Quantization::int4};
std::string_view rawValue(Supertonic3Quantization quantization);  // the file names' precision suffix
std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view rawValue);

// Which vector estimator runs: one of any latent length in a quantisation (CPU and GPU), the
// base one of any length, or one fixed-length model per bucket for the neural engine.
class Supertonic3VectorEstimator {
public:
    enum class Kind { dynamic, aneBucketed, fp16Dynamic };

    static Supertonic3VectorEstimator dynamic(Supertonic3Quantization quantization) { return {Kind::dynamic, quantization}; }
    static Supertonic3VectorEstimator aneBucketed(Supertonic3Quantization quantization) { return {Kind::aneBucketed, quantization}; }
    static Supertonic3VectorEstimator fp16Dynamic() { return {Kind::fp16Dynamic, Supertonic3Quantization::int8}; }
    // aneBucketed(int4).
    static Supertonic3VectorEstimator defaultValue() { return aneBucketed(Supertonic3Quantization::int4); }

    Kind kind() const { return kind_; }
    // Meaningful for dynamic and aneBucketed only.
    Supertonic3Quantization quantization() const { return quantization_; }
    // "dyn-<q>", "ane-<q>", none for fp16Dynamic.
    std::optional<std::string> downloadVariant() const;
    // The estimator file of a dynamic variant, relative to the repository folder.
    std::string dynamicFile() const;
    // The units the estimator loads with, from the store's: a dynamic one runs on CPU and GPU, a
    // bucketed one on the neural engine (either cpuOnly when the store's units are), the base
    // one on the store's units.
    platform::ComputeUnits computeUnits(platform::ComputeUnits storeUnits) const;

    bool operator==(const Supertonic3VectorEstimator& other) const {
        return kind_ == other.kind_ && (kind_ == Kind::fp16Dynamic || quantization_ == other.quantization_);
    }

private:
    Supertonic3VectorEstimator(Kind kind, Supertonic3Quantization quantization) : kind_(kind), quantization_(quantization) {}

    Kind kind_;
    Supertonic3Quantization quantization_;
};

class Supertonic3ModelStore {
public:
    struct VectorEstimator {
        platform::Model model;
        std::int64_t paddedLength;  // latent frames the inputs must be given at
    };

    Supertonic3ModelStore(std::optional<std::filesystem::path> directory, platform::ComputeUnits computeUnits,
                          Supertonic3VectorEstimator vectorEstimator = Supertonic3VectorEstimator::defaultValue(),
                          platform::FolderEnvironment folders = platform::FolderEnvironment::live());

    // Returns at once when the text encoder is loaded. The downloader's errors pass unchanged;
    // Supertonic3Error modelFileNotFound or corruptedModel for a model that cannot be loaded
    // (those loaded before it stay).
    void loadIfNeeded();

    // Each Supertonic3Error::notInitialized when not loaded.
    platform::Model textEncoder() const;
    platform::Model durationPredictor() const;
    platform::Model vocoder() const;
    // The estimator for a latent of latentLength frames: the dynamic one unpadded, or the
    // smallest bucket of 128, 256, 512 holding it (loaded now when first needed).
    // Supertonic3Error inferenceFailed above 512 frames with the bucketed variant.
    VectorEstimator vectorEstimator(std::int64_t latentLength);

    // Supertonic3Error::notInitialized before loadIfNeeded has found the folder.
    std::filesystem::path repoDir() const;
    std::filesystem::path unicodeIndexerURL() const;

    // Releases every model; the folder and the configuration stay.
    void unload();

    Supertonic3Config config() const;

private:
    platform::Model loadModel(const std::filesystem::path& repoDir, const std::string& fileName, platform::ComputeUnits units) const;
    Supertonic3Config readConfig(const std::filesystem::path& repoDir) const;

    const AppLogger logger_{"Supertonic3ModelStore"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ComputeUnits computeUnits_;
    const Supertonic3VectorEstimator veOption_;
    const platform::FolderEnvironment folders_;

    mutable std::mutex lock_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::optional<platform::Model> textEncoderModel_;
    std::optional<platform::Model> durationPredictorModel_;
    std::optional<platform::Model> vocoderModel_;
    std::optional<platform::Model> vectorEstimatorModel_;
    std::map<int, platform::Model> bucketModels_;
    Supertonic3Config config_;
};

}  // namespace sonavel
