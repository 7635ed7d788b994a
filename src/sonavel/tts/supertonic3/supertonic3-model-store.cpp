/*
 * Finds and loads the speech models, and picks the vector estimator's file and compute units from
 * the configured variant. loadIfNeeded has to run first: it records the folder and the
 * configuration, then loads the models whose choice does not depend on the latent's length. The
 * bucketed variant's estimators are picked by length in vectorEstimator, which loads them on
 * demand from the recorded folder and caches them. The helpers loadModel, readConfig and loaded
 * take no lock and run while their caller holds it.
 */
#include "sonavel/tts/supertonic3/supertonic3-model-store.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files/files.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/tts/supertonic3/supertonic3-error.hpp"
#include "sonavel/tts/supertonic3/supertonic3-resource-downloader.hpp"

namespace fs = std::filesystem;

namespace sonavel {
namespace {

using nlohmann::json;
using platform::ComputeUnits;

// Ordered as the enum and allSupertonic3Quantizations are, because position links the three: int6
// is enum value 1 and finds its text at index 1, and the reverse lookup returns entry 1 of the
// enum list.
constexpr std::array<std::string_view, 3> quantizationValues = {"int8", "int6", "int4"};

}  // namespace

Supertonic3Config Supertonic3Config::fromJson(std::string_view text) {
    const json document = json::parse(text);
    Supertonic3Config config;
    // at throws on a missing key and get_to on a value of the wrong type, such as a string, so a
    // partly filled config never leaves this function.
    const json& ae = document.at("ae");
    ae.at("sample_rate").get_to(config.ae.sampleRate);
    ae.at("base_chunk_size").get_to(config.ae.baseChunkSize);
    const json& ttl = document.at("ttl");
    ttl.at("chunk_compress_factor").get_to(config.ttl.chunkCompressFactor);
    ttl.at("latent_dim").get_to(config.ttl.latentDim);
    // The latent length divides by the chunk size; no channels come of a negative dim.
    if (config.ae.baseChunkSize < 1) throw std::invalid_argument(fmt::format("base_chunk_size {} is not positive", config.ae.baseChunkSize));
    if (config.ttl.chunkCompressFactor < 1) {
        throw std::invalid_argument(fmt::format("chunk_compress_factor {} is not positive", config.ttl.chunkCompressFactor));
    }
    if (config.ttl.latentDim < 0) throw std::invalid_argument(fmt::format("latent_dim {} is negative", config.ttl.latentDim));
    return config;
}

std::string Supertonic3Config::toJson() const {
    const json document = {{"ae", {{"sample_rate", ae.sampleRate}, {"base_chunk_size", ae.baseChunkSize}}},
                           {"ttl", {{"chunk_compress_factor", ttl.chunkCompressFactor}, {"latent_dim", ttl.latentDim}}}};
    return document.dump();
}

std::string_view rawValue(Supertonic3Quantization quantization) { return quantizationValues[static_cast<std::size_t>(quantization)]; }

std::optional<Supertonic3Quantization> supertonic3QuantizationFromRawValue(std::string_view rawValue) {
    const auto found = std::find(quantizationValues.begin(), quantizationValues.end(), rawValue);
    if (found == quantizationValues.end()) return std::nullopt;
    return allSupertonic3Quantizations[static_cast<std::size_t>(found - quantizationValues.begin())];
}

std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    switch (kind_) {
        case Kind::dynamic: return "dyn-" + std::string(rawValue(quantization_));
        case Kind::aneBucketed: return "ane-" + std::string(rawValue(quantization_));
        case Kind::fp16Dynamic: break;
    }
    return std::nullopt;
}

std::string Supertonic3VectorEstimator::dynamicFile() const {
    if (kind_ == Kind::dynamic) return ModelNames::Supertonic3::vectorEstimatorFile(rawValue(quantization_));
    // The bucketed kind would get the base file's name here too; loadIfNeeded asks only for the
    // other two kinds.
    return ModelNames::Supertonic3::vectorEstimatorFile();
}

ComputeUnits Supertonic3VectorEstimator::computeUnits(ComputeUnits storeUnits) const {
    switch (kind_) {
        // cpuOnly is the one store setting that is kept as it is; a store set to
        // cpuAndNeuralEngine still loads this estimator with cpuAndGPU.
        case Kind::dynamic: return storeUnits == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndGPU;
        case Kind::aneBucketed: return storeUnits == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
        case Kind::fp16Dynamic: break;
    }
    return storeUnits;
}

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, ComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator, platform::FolderEnvironment folders)
    : directory_(std::move(directory)), computeUnits_(computeUnits), veOption_(vectorEstimator), folders_(std::move(folders)) {}

platform::Model Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName, ComputeUnits units) const {
    const fs::path bundle = repoDir / fileName;
    // Checked ahead of the load so that an absent file and a file that fails to load end in
    // different errors.
    if (!fs::exists(bundle)) throw Supertonic3Error::modelFileNotFound(fileName);
    platform::Model model = [&] {
        try {
            return platform::Model::load(bundle, {.computeUnits = units});
        } catch (const std::exception& error) {
            throw Supertonic3Error::corruptedModel(fileName, error.what());
        }
    }();
    logger_.info("Loaded " + fileName);
    return model;
}

Supertonic3Config Supertonic3ModelStore::readConfig(const fs::path& repoDir) const {
    const fs::path file = repoDir / ModelNames::Supertonic3::configFile;
    // A missing file gives the defaults silently, an unreadable or invalid one gives them with a
    // warning; neither stops the load.
    if (!fs::exists(file)) return Supertonic3Config::defaults();
    try {
        return Supertonic3Config::fromJson(platform::readFileContents(file));
    } catch (const std::exception& error) {
        logger_.warning(fmt::format("Failed to decode tts.json ({}); using compile-time defaults", error.what()));
        return Supertonic3Config::defaults();
    }
}

void Supertonic3ModelStore::loadIfNeeded() {
    const std::lock_guard hold(lock_);
    if (textEncoderModel_) return;
    const auto variant = veOption_.downloadVariant();
    const fs::path folder = Supertonic3ResourceDownloader::ensureModels(directory_, variant, {}, folders_);
    // Recorded before the models load, because the unicode indexer's path and later bucket loads
    // are built from it.
    repoDirectory_ = folder;
    config_ = readConfig(folder);

    logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
    // A steady clock, so a change of system time cannot distort the figure. Started after the
    // folder and configuration are ready, it leaves out any download.
    const auto start = std::chrono::steady_clock::now();
    textEncoderModel_ = loadModel(folder, std::string(ModelNames::Supertonic3::textEncoderFile), computeUnits_);
    durationPredictorModel_ = loadModel(folder, std::string(ModelNames::Supertonic3::durationPredictorFile), computeUnits_);
    vocoderModel_ = loadModel(folder, std::string(ModelNames::Supertonic3::vocoderFile), computeUnits_);
    // Bucketed estimators wait for vectorEstimator, since their file depends on a latent length
    // that is not known yet.
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) {
        vectorEstimatorModel_ = loadModel(folder, veOption_.dynamicFile(), veOption_.computeUnits(computeUnits_));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    logger_.info(fmt::format("Supertonic-3 models loaded in {:.2f}s", elapsed.count()));
}

namespace {

platform::Model loaded(const std::optional<platform::Model>& model) {
    if (!model) throw Supertonic3Error::notInitialized();
    // Returned by value because the accessor's lock ends with the call, and unload may reset the
    // member right after.
    return *model;
}

}  // namespace

platform::Model Supertonic3ModelStore::textEncoder() const {
    const std::lock_guard hold(lock_);
    return loaded(textEncoderModel_);
}

platform::Model Supertonic3ModelStore::durationPredictor() const {
    const std::lock_guard hold(lock_);
    return loaded(durationPredictorModel_);
}

platform::Model Supertonic3ModelStore::vocoder() const {
    const std::lock_guard hold(lock_);
    return loaded(vocoderModel_);
}

Supertonic3ModelStore::VectorEstimator Supertonic3ModelStore::vectorEstimator(std::int64_t latentLength) {
    const std::lock_guard hold(lock_);
    if (veOption_.kind() != Supertonic3VectorEstimator::Kind::aneBucketed) return {loaded(vectorEstimatorModel_), latentLength};
    const auto& buckets = ModelNames::Supertonic3::aneBuckets;
    // Takes the first bucket that fits, which is the smallest only while the list ascends; back()
    // in the message relies on the same order. A length of 128 gets 128, 129 gets 256, and 513
    // finds none.
    const auto bucket = std::find_if(buckets.begin(), buckets.end(), [latentLength](int candidate) { return candidate >= latentLength; });
    if (bucket == buckets.end()) {
        throw Supertonic3Error::inferenceFailed(
            "vector_estimator",
            fmt::format("latent length {} exceeds largest ANE bucket {}; use a dynamic VectorEstimator", latentLength, buckets.back()));
    }
    // The length handed back is the bucket's, not the one asked for: a latent of 130 frames has to
    // be padded to 256.
    if (const auto found = bucketModels_.find(*bucket); found != bucketModels_.end()) return {found->second, *bucket};
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    const std::string file = ModelNames::Supertonic3::vectorEstimatorFile(rawValue(veOption_.quantization()), *bucket);
    // Loaded with the lock held, so two callers needing the same bucket load it once, while other
    // store calls wait.
    platform::Model model = loadModel(*repoDirectory_, file, veOption_.computeUnits(computeUnits_));
    bucketModels_.insert_or_assign(*bucket, model);
    return {model, *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
    const std::lock_guard hold(lock_);
    if (!repoDirectory_) throw Supertonic3Error::notInitialized();
    return *repoDirectory_;
}

// Takes no lock of its own: repoDir does, and one thread cannot lock a std::mutex twice.
fs::path Supertonic3ModelStore::unicodeIndexerURL() const { return repoDir() / ModelNames::Supertonic3::unicodeIndexerFile; }

void Supertonic3ModelStore::unload() {
    const std::lock_guard hold(lock_);
    // loadIfNeeded tests this member, so clearing it is what allows another load.
    textEncoderModel_.reset();
    durationPredictorModel_.reset();
    vectorEstimatorModel_.reset();
    bucketModels_.clear();
    vocoderModel_.reset();
}

Supertonic3Config Supertonic3ModelStore::config() const {
    const std::lock_guard hold(lock_);
    // Holds the compile-time defaults until loadIfNeeded has read the folder.
    return config_;
}

}  // namespace sonavel
