/*
 * Loads the LS-EEND model and runs it one block at a time. LSEENDInput owns the tensors of a
 * prediction, with the recurrent state arrays serving as both inputs and outputs, so running a
 * block advances the state in place. loadInputs must fill the features and mask before
 * LSEENDModel::predict, which then copies out the probabilities that follow the warm-up frames.
 * The geometry comes from the model's own metadata and sizes the arrays.
 */
#include "sonavel/diarizer/lseend/lseend-inference.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/ane-memory-utils.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayDataType;

const AppLogger& logger() {
    static const AppLogger instance("LS-EEND Model");
    return instance;
}

MultiArray::Shape shapeOf(std::initializer_list<std::int64_t> dims) {
    MultiArray::Shape shape;
    for (auto d : dims) shape.push_back(std::size_t(d));
    return shape;
}

// Compares total elements, not shapes: an array of 1 × 55 × 40 takes exactly 2200 floats.
void requireCount(std::size_t given, const MultiArray& array) {
    if (given != array.count()) {
        throw LSEENDError::invalidInputSize(fmt::format("Input size mismatch: new={} expected={}", given, array.count()));
    }
}

// Reads the geometry from the model's `config` entry and rejects an unusable one here, before
// arrays or queues are sized from it.
LSEENDMetadata metadataOf(const platform::Model& model) {
    const auto& entries = model.modelDescription().creatorDefinedMetadata;
    const auto config = entries.find("config");
    if (config == entries.end()) throw LSEENDError::initializationFailed("No `config` found in model metadata");
    auto metadata = LSEENDMetadata::decode(config->second);
    if (auto problem = metadata.validationProblem()) {
        throw LSEENDError::initializationFailed("Unusable model geometry: " + *problem);
    }
    return metadata;
}

}  // namespace

// Takes over a given state or makes a fresh one. bindOutputs comes last because it hands out
// arrays that must already exist.
LSEENDInput::LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState::make(metadata)) {
    melFeatures_ = MultiArray::make(shapeOf({1, metadata.melFrames(), metadata.nMels}), MultiArrayDataType::float32);
    decoderMask_ = MultiArray::make(shapeOf({metadata.chunkSize}), MultiArrayDataType::float32);
    outputProbs_ = ANEMemoryUtils::createAlignedArray(shapeOf({1, metadata.chunkSize, metadata.maxSpeakers}),
                                                      MultiArrayDataType::float32, false);
    bindOutputs();
}

// These names must match the ones featureValue answers to, since it returns null for others.
std::set<std::string> LSEENDInput::featureNames() const {
    return {"features", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale", "valid_mask"};
}

// Hands out the live arrays rather than copies, so the model reads whatever the last loadInputs
// and the last prediction left in them.
std::shared_ptr<MultiArray> LSEENDInput::featureValue(std::string_view name) const {
    if (name == "features") return melFeatures_;
    if (name == "enc_kv") return state_.encRetKv;
    if (name == "enc_scale") return state_.encRetScale;
    if (name == "enc_conv_cache") return state_.encConvCache;
    if (name == "cnn_window") return state_.cnnWindow;
    if (name == "dec_kv") return state_.decRetKv;
    if (name == "dec_scale") return state_.decRetScale;
    if (name == "valid_mask") return decoderMask_;
    return nullptr;
}

// Rebinding is essential: the output backings still point at the old arrays, so without it the
// model would write its new state there and keep reading the unchanged replacement.
void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    bindOutputs();
}

// Backs each `_new` state output with the array that feeds the input of the same name. The next
// block thus continues from this one without copying, and keeping an earlier state requires a deep
// copy.
void LSEENDInput::bindOutputs() {
    predictionOptions_.outputBackings = {{"probs", outputProbs_},
                                         {"enc_kv_new", state_.encRetKv},
                                         {"enc_scale_new", state_.encRetScale},
                                         {"enc_conv_cache_new", state_.encConvCache},
                                         {"cnn_window_new", state_.cnnWindow},
                                         {"dec_kv_new", state_.decRetKv},
                                         {"dec_scale_new", state_.decRetScale}};
}

void LSEENDInput::loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                             std::optional<std::int64_t> warmupFrames) {
    // Both sizes are checked before either write, so a mismatch leaves the previous block's
    // features and mask intact.
    requireCount(decoderMask.size(), *decoderMask_);
    requireCount(melFeatures.size(), *melFeatures_);
    platform::writeFloats(*decoderMask_, decoderMask);
    platform::writeFloats(*melFeatures_, melFeatures);
    // Without an explicit count, the mask's zeros are the warm-up: 0, 0, 0, 0, 1 gives 4 frames.
    warmupFrames_ = warmupFrames.value_or(std::count(decoderMask.begin(), decoderMask.end(), 0.0f));
}

LSEENDModel::LSEENDModel(const fs::path& modelURL, platform::ComputeUnits computeUnits)
    : model_(platform::Model::load(modelURL, MLModelConfigurationUtils::defaultConfiguration(computeUnits))) {
    // Runs after the model has loaded, as the geometry is read from its description; a throw here
    // means no LSEENDModel is created.
    metadata_ = metadataOf(model_);
}

// Looks for the model under the cache folder and downloads it if absent. The same relative path
// serves for the download and for the local lookup, so the cache mirrors the repository's layout.
std::shared_ptr<LSEENDModel> LSEENDModel::loadFromHuggingFace(ModelNames::LSEEND::Variant variant,
                                                              ModelNames::LSEEND::StepSize stepSize,
                                                              const std::optional<fs::path>& cacheDirectory,
                                                              platform::ComputeUnits computeUnits,
                                                              const DownloadProgressHandler& progressHandler,
                                                              const TransferContext& context) {
    const fs::path base = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt));
    fs::create_directories(base);
    const Repo repo = ModelNames::LSEEND::repo(variant);
    const fs::path repoFolder = base / folderName(repo);
    const std::string file = ModelNames::LSEEND::fileName(variant, stepSize);
    const auto& sub = subPath(repo);
    const std::string relative = sub ? *sub + "/" + file : file;
    const fs::path modelURL = repoFolder / relative;
    std::error_code error;
    // The error_code overload treats a path that can't be examined as missing, so it leads to a
    // download instead of a filesystem exception.
    if (!fs::exists(modelURL, error)) {
        logger().info("Models not found in cache at " + modelURL.string() + "; downloading " + relative + "\u2026");
        const DownloadConfig config{.timeout = 1800, .minStallBytes = 1048576, .stallWindow = 120, .maxConcurrentFiles = 4};
        ModelHub::download(repo, relative, repoFolder, config, progressHandler, {}, std::nullopt, context);
        // A download that returns normally does not prove this path exists, so it is checked again
        // to give a clear error before loading is tried.
        if (!fs::exists(modelURL, error)) {
            throw LSEENDError::initializationFailed("HF download completed but mlmodelc missing at " + modelURL.string() +
                                                    ". " + "Expected HF path: " + relative);
        }
    }
    return std::make_shared<LSEENDModel>(modelURL, computeUnits);
}

// Holds the model's lock through the copy, so calls on one model run in turn. The recurrent state
// in input has already advanced by the time the output is checked, even if the result is empty or
// an error is thrown.
std::vector<float> LSEENDModel::predict(LSEENDInput& input) const {
    std::lock_guard guard(lock_);
    const auto outputs = model_.prediction(input, input.predictionOptions());
    // The probabilities are read from the input's own buffer, so the model must have written
    // there; otherwise the values would be left over from an earlier block.
    if (!input.predictionOptions().wroteBacking(outputs, "probs")) {
        throw LSEENDError::inferenceFailed("The model gave no probs output");
    }
    // Clamped so that the frame count stays between 0 and chunkSize: a chunk of 5 with 4 warm-up
    // frames yields 1, and a full warm-up returns an empty vector.
    const std::int64_t warmup = std::clamp<std::int64_t>(input.warmupFrames(), 0, metadata_.chunkSize);
    const std::int64_t frames = metadata_.chunkSize - warmup;
    const std::int64_t speakers = metadata_.maxSpeakers;
    if (frames < 1 || speakers < 1) return {};
    const MultiArray& probs = *input.outputProbs();
    const auto& strides = probs.strides();
    // Rows are copied with memcpy, which needs a frame's speakers to lie next to each other.
    if (strides.empty() || strides.back() != 1) {
        throw LSEENDError::inferenceFailed(
            fmt::format("Probs innermost stride must be 1. CoreML model produced strides: [{}].", fmt::join(strides, ", ")));
    }
    // Rows may be padded, so the step between frames comes from the strides: with 10 speakers and
    // a stride of 16, frame 4 starts at float 64, not 40.
    const std::size_t frameStride = strides.size() >= 2 ? strides[1] : std::size_t(speakers);
    const float* data = probs.data<float>();
    std::vector<float> result(std::size_t(frames * speakers));
    for (std::int64_t r = 0; r < frames; ++r) {
        // Skips the warm-up rows in the source and packs the rest without padding, the
        // frame-by-speaker layout that flush appends to its predictions.
        std::memcpy(result.data() + std::size_t(r * speakers),
                    data + std::size_t(warmup + r) * frameStride, std::size_t(speakers) * sizeof(float));
    }
    return result;
}

}  // namespace sonavel
