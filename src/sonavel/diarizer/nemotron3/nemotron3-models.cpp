/*
 * Loads the diarization model with its side files and runs chunk windows through it one at a time.
 * Loading goes through the hub cache, where a copy marked with another weights version is removed
 * first, or straight from a directory; both end in loadFrom. The constructor allocates the input
 * arrays and output backings once and each run overwrites them, so one prediction must be finished
 * and read back before the next starts. The single graph takes chunk, speaker cache and FIFO as
 * separate inputs, while for the split graph the projection and the packing are done here.
 */
#include "sonavel/diarizer/nemotron3/nemotron3-models.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <set>

#include <Eigen/Core>
#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/ml/model-compiler.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/time/elapsed.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-error.hpp"
#include "sonavel/shared/ane-memory-optimizer.hpp"
#include "sonavel/shared/download/model-cache.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Clock = std::chrono::steady_clock;

constexpr std::size_t projectionRows = 1024;
constexpr std::size_t projectionColumns = 512;
// 1024 × 512 × 4 = 2097152 bytes, which the projection file must match exactly.
constexpr std::size_t projectionBytes = projectionRows * projectionColumns * sizeof(float);

const AppLogger& modelsLogger() {
    static const AppLogger logger("Nemotron3Models");
    return logger;
}

using platform::secondsSince;

// The bytes are taken as floats in the machine's own byte order. Copying them avoids reading
// floats through a pointer that may not be aligned for them, and a remainder shorter than one
// float is left out.
std::vector<float> floatsOfBytes(const std::string& bytes) {
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// All values of a named output, which must hold at least expected of them.
std::vector<float> requiredOutput(const platform::FeatureProvider& outputs, std::string_view name, std::size_t expected) {
    const auto value = outputs.featureValue(name);
    if (!value) throw Nemotron3Error::inferenceFailed(fmt::format("Missing {} output", name));
    // More values than expected are accepted and all of them are returned, so callers must not
    // take the vector's size for the frame count.
    if (value->count() < expected) {
        throw Nemotron3Error::inferenceFailed(fmt::format("{} holds {} values, {} expected", name, value->count(), expected));
    }
    return platform::readFloats(*value);
}

// Times the prediction from the end of input preparation and reads both speaker outputs;
// the readback clock keeps running for whatever the caller reads after.
template <class Predict>
std::pair<Nemotron3Models::Output, platform::DictionaryFeatureProvider> predictSpeakers(Predict predict,
                                                                                       const Nemotron3Config& config,
                                                                                       Clock::time_point prepStart) {
    // The outputs are returned along with the result because run still has to read the chunk
    // embeddings from them, whereas runSplit has computed its own.
    Nemotron3Models::Output output;
    output.inputPrepSeconds = secondsSince(prepStart);
    auto clock = Clock::now();
    auto outputs = predict();
    output.predictSeconds = secondsSince(clock);
    clock = Clock::now();
    // Both outputs cover the whole packed sequence, not just the chunk. With 300 packed frames, 8
    // speakers and an upsample factor of 8, that is 2400 and 19200 values.
    const auto rows = std::size_t(config.packedFrames()) * std::size_t(config.numSpeakers);
    output.predictions = requiredOutput(outputs, "speaker_preds", rows);
    output.highResPredictions = requiredOutput(outputs, "speaker_preds_10ms", rows * std::size_t(config.upsampleFactor));
    output.readbackSeconds = secondsSince(clock);
    return {std::move(output), std::move(outputs)};
}

void writeLength(MultiArray& array, int length) {
    const std::array<std::int32_t, 1> value{length};
    platform::writeInt32s(array, value);
}

// Both ways of loading end here. The side files are checked before the object is built, so a
// missing or wrongly sized one is reported at load time and not in the middle of a stream.
Nemotron3Models loadFrom(const Nemotron3Config& config, const fs::path& modelLocation, const fs::path& assets,
                         platform::ComputeUnits computeUnits) {
    const auto start = Clock::now();
    const platform::ModelConfiguration configuration{.computeUnits = computeUnits};
    std::optional<platform::Model> model;
    // A model at the configured location wins; the package of the same name is the fallback.
    if (fs::exists(modelLocation)) {
        model = platform::Model::load(modelLocation, configuration);
    } else if (fs::path package = fs::path(modelLocation).replace_extension(".mlpackage"); fs::exists(package)) {
        // The compiled copy is not kept: a package is compiled on every load.
        model = platform::loadModelPackage(package, configuration);
    } else {
        throw Nemotron3Error::modelLoadFailed("Neither " + config.modelFileName + " nor its .mlpackage found at " +
                                              modelLocation.parent_path().string());
    }

    const std::string silenceName(ModelNames::Nemotron3::silenceEmbeddingFile);
    const auto silenceBytes = platform::readWholeFile(assets / silenceName);
    if (!silenceBytes) throw Nemotron3Error::modelLoadFailed("Missing " + silenceName + " in " + assets.string());
    const std::size_t silenceCount = silenceBytes->size() / sizeof(float);
    // The silence embedding is a single frame, so it needs one float per pre-encoder dimension:
    // 512 dimensions take 2048 bytes.
    if (silenceCount != std::size_t(config.preEncoderDims)) {
        throw Nemotron3Error::modelLoadFailed(
            fmt::format("{} has {} floats, expected {}", silenceName, silenceCount, config.preEncoderDims));
    }

    // Stays empty for the single graph, which does its own projection; runSplit refuses to run
    // without it.
    std::optional<std::vector<float>> projection;
    if (config.splitGraph) {
        const auto projectionData = platform::readWholeFile(assets / ModelNames::Nemotron3::preEncodeProjectionFile);
        if (!projectionData || projectionData->size() != projectionBytes) {
            throw Nemotron3Error::modelLoadFailed("Split-graph mode requires pre_encode_proj_t.bin ([1024,512] fp32) in " +
                                                  assets.string());
        }
        projection = floatsOfBytes(*projectionData);
    }
    // Covers reading the side files as well as the model, and is what the object keeps as its
    // compilation duration.
    const double elapsed = secondsSince(start);
    modelsLogger().info(fmt::format("Loaded Nemotron 3 diarization model in {:.2f}s", elapsed));
    return Nemotron3Models(config, std::move(*model), floatsOfBytes(*silenceBytes), std::move(projection), elapsed);
}

}  // namespace

// Checks for an outdated cache, then leaves the download and the retry to loadWithRecovery, which
// gets the loading step as a callback. The callback refers to local variables and so must run
// within this call.
Nemotron3Models Nemotron3Models::loadFromHuggingFace(const Nemotron3Config& config,
                                                     const std::optional<fs::path>& cacheDirectory,
                                                     platform::ComputeUnits computeUnits,
                                                     const DownloadProgressHandler& progressHandler,
                                                     const TransferContext& context) {
    const Repo repo = Repo::nemotron3Diarization;
    const fs::path base = cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
    const fs::path repoFolder = base / folderName(repo);
    const std::string subPath = std::string(config.hubSubdirectory()) + "/" + config.modelFileName;
    const fs::path modelFolder = repoFolder / subPath;
    {
        // The lock is held for the version check and the removal, and is released at the end of
        // this block, before loadWithRecovery is called.
        const auto lock = ModelCache::lockFolder(repoFolder, base, context.stop);
        discardStaleCache(repoFolder);
    }
    // Decides only whether the log line is written; loadWithRecovery is called either way.
    if (!fs::exists(modelFolder / platform::Model::completenessMarker)) {
        modelsLogger().info("Downloading " + subPath + " from " + remotePath(repo) + "...");
    }
    // Names everything the configuration needs, so the projection file is asked for only in split
    // mode.
    std::set<std::string> required{subPath, std::string(ModelNames::Nemotron3::silenceEmbeddingFile)};
    if (config.splitGraph) required.insert(std::string(ModelNames::Nemotron3::preEncodeProjectionFile));
    return ModelHub::loadWithRecovery(
        repo, base, required, subPath, DownloadConfig{}, progressHandler,
        [&] {
            // Written once everything the configuration needs is present; a failure to
            // write only means the next load checks the folder again.
            try {
                platform::writeFileAtomically(repoFolder / ModelNames::Nemotron3::weightsVersionFile,
                                              std::string(ModelNames::Nemotron3::weightsVersion) + "\n");
            } catch (const std::exception&) {
            }
            return loadFrom(config, modelFolder, repoFolder, computeUnits);
        },
        context);
}

// Neither downloads nor checks the weights version. The side files are expected in the same
// directory as the model.
Nemotron3Models Nemotron3Models::load(const Nemotron3Config& config, const fs::path& directory,
                                      platform::ComputeUnits computeUnits) {
    return loadFrom(config, directory / config.modelFileName, directory, computeUnits);
}

void Nemotron3Models::discardStaleCache(const fs::path& folder) {
    // symlink_status looks at the link itself and does not follow it, so a link whose target is
    // gone still counts as present.
    if (!fs::exists(fs::symlink_status(folder))) return;
    const auto marker = platform::readWholeFile(folder / ModelNames::Nemotron3::weightsVersionFile);
    // A folder without a marker is kept, since nothing shows that it is from another version; it
    // may be a download that has not yet reached its first load.
    if (!marker) return;
    // The marker is written with a newline at its end, which would otherwise make each comparison
    // fail.
    const std::string release = platform::trimmingWhitespaceAndNewlines(*marker);
    if (release == ModelNames::Nemotron3::weightsVersion) return;
    modelsLogger().info(fmt::format("Cached Nemotron 3 models are from {}; replacing with {}.", release,
                                    ModelNames::Nemotron3::weightsVersion));
    // A symbolic link in the folder's place goes itself; nothing it points to is touched.
    fs::remove_all(folder);
}

// Takes the element type the model declares for the output, and float16 when the output is not
// listed or has no array constraint. The shape comes from the caller, not from the model.
std::shared_ptr<MultiArray> Nemotron3Models::outputBacking(const platform::Model& model, std::string_view name,
                                                           const MultiArray::Shape& shape) {
    const auto& outputs = model.modelDescription().outputs;
    const auto declared = outputs.find(name);
    const bool typed = declared != outputs.end() && declared->second.multiArrayConstraint;
    return outputBacking(typed ? declared->second.multiArrayConstraint->dataType : MultiArrayDataType::float16, shape);
}

std::shared_ptr<MultiArray> Nemotron3Models::outputBacking(MultiArrayDataType declaredType, const MultiArray::Shape& shape) {
    return MultiArray::make(shape, declaredType);
}

// Sizes the arrays from the configuration, so the configuration passed to run or runSplit later
// has to have the same dimensions. The optimizer and the prediction options are held by shared
// pointers, so copies of this object work on the same ones.
Nemotron3Models::Nemotron3Models(const Nemotron3Config& config, platform::Model model, std::vector<float> silenceEmbedding,
                                 std::optional<std::vector<float>> preEncodeProjection, double compilationDuration)
    : model_(std::move(model)),
      silenceEmbedding_(std::move(silenceEmbedding)),
      preEncodeProjection_(std::move(preEncodeProjection)),
      compilationDuration_(compilationDuration),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()),
      predictionOptions_(std::make_shared<platform::PredictionOptions>()) {
    const auto window = std::size_t(config.chunkEncFrames());
    const auto total = std::size_t(config.packedFrames());
    const auto dims = std::size_t(config.preEncoderDims);
    const auto speakers = std::size_t(config.numSpeakers);
    const auto float32 = MultiArrayDataType::float32;
    const auto int32 = MultiArrayDataType::int32;
    // One row per mel frame of a full window: 20 encoder frames at a subsampling factor of 8 make
    // 160 rows. Shorter chunks use the same array and differ in the length written beside it.
    chunkArray_ = memoryOptimizer_->createAlignedArray({1, window * config.subsamplingFactor, std::size_t(config.melFeatures)}, float32);
    chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, int32);
    spkcacheArray_ = memoryOptimizer_->createAlignedArray({1, std::size_t(config.spkcacheLen), dims}, float32);
    spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, int32);
    fifoArray_ = memoryOptimizer_->createAlignedArray({1, std::size_t(config.fifoLen), dims}, float32);
    fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, int32);
    // For the single graph these three stay null, which is how runSplit recognises a configuration
    // it cannot serve.
    if (config.splitGraph) {
        packedArray_ = memoryOptimizer_->createAlignedArray({1, total, dims}, float32);
        attnBiasArray_ = MultiArray::make({1, 1, 1, total}, float32);
        outputMaskArray_ = MultiArray::make({1, total, 1}, float32);
    }
    // The backings are keyed by output name and must match the names read back after a prediction.
    auto& backings = predictionOptions_->outputBackings;
    backings["speaker_preds"] = outputBacking(model_, "speaker_preds", {1, total, speakers});
    backings["speaker_preds_10ms"] =
        outputBacking(model_, "speaker_preds_10ms", {1, total * config.upsampleFactor, speakers});
    // The split graph gets no backing for the embeddings because runSplit computes them before the
    // model runs.
    if (!config.splitGraph) backings["chunk_pre_encode_embs"] = outputBacking(model_, "chunk_pre_encode_embs", {1, window, dims});
}

// Tries with the preallocated backings first. If they are refused they are cleared for good, so
// later calls go without them at once and do not fail first each time. The second attempt stands
// outside the try block, so its error reaches the caller.
platform::DictionaryFeatureProvider Nemotron3Models::predict(const platform::FeatureProvider& features) {
    try {
        return compatPrediction(model_, features, *predictionOptions_);
    } catch (const platform::ModelError& error) {
        // Only a refusal of the backings themselves: any other failure is the model's own.
        if (error.errorCase() != platform::ModelError::Case::outputBackingRejected) throw;
        logger_.warning("Output backings rejected (" + error.description() + "); retrying without them");
        predictionOptions_->outputBackings.clear();
    }
    return compatPrediction(model_, features, *predictionOptions_);
}

// Copies the window and the state into the fixed arrays and writes a length for each of the three,
// which tells the model how many of the rows are real. The state is only read; changing it is left
// to the state updater.
Nemotron3Models::Output Nemotron3Models::run(std::span<const float> chunk, int chunkLength,
                                             const Nemotron3StreamingState& state, const Nemotron3Config& config) {
    auto clock = Clock::now();
    memoryOptimizer_->optimizedCopy(chunk, *chunkArray_, 0, true);
    memoryOptimizer_->optimizedCopy(state.spkcache, *spkcacheArray_, 0, true);
    memoryOptimizer_->optimizedCopy(state.fifo, *fifoArray_, 0, true);
    writeLength(*chunkLengthArray_, chunkLength);
    writeLength(*spkcacheLengthArray_, state.spkcacheLength);
    writeLength(*fifoLengthArray_, state.fifoLength);
    const platform::DictionaryFeatureProvider inputs({
        {"chunk", chunkArray_},
        {"chunk_lengths", chunkLengthArray_},
        {"spkcache", spkcacheArray_},
        {"spkcache_lengths", spkcacheLengthArray_},
        {"fifo", fifoArray_},
        {"fifo_lengths", fifoLengthArray_},
    });
    auto [output, outputs] = predictSpeakers([&] { return predict(inputs); }, config, clock);
    clock = Clock::now();
    // The embeddings come back for the full window, and chunkLength below says how many of the
    // frames belong to real input.
    output.chunkEmbeddings =
        requiredOutput(outputs, "chunk_pre_encode_embs", std::size_t(config.chunkEncFrames()) * config.preEncoderDims);
    // Rounds up, so a partly filled encoder frame counts: 100 mel frames at a factor of 8 give 13.
    // The diarizer's windowFrameCount counts the same way.
    output.chunkLength = (chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor;
    // Added to the time predictSpeakers has already recorded for the speaker outputs.
    output.readbackSeconds += secondsSince(clock);
    // The result is one part of a returned pair, so copy elision cannot apply; the move hands its
    // vectors over.
    return std::move(output);
}

// Does the first stage of the network here: the stacked mel frames are projected to embeddings,
// then cache, FIFO and chunk are packed without gaps into one sequence for the model.
Nemotron3Models::Output Nemotron3Models::runSplit(std::span<const float> chunk, int chunkLength,
                                                  const Nemotron3StreamingState& state, const Nemotron3Config& config) {
    if (!packedArray_ || !attnBiasArray_ || !outputMaskArray_ || !preEncodeProjection_) {
        throw Nemotron3Error::invalidState("runSplit called on a non-split configuration");
    }
    const int window = config.chunkEncFrames();
    const int dims = config.preEncoderDims;
    const int total = config.packedFrames();
    // The matrix product needs rows of exactly 1024 values, for example 8 × 128, and taking the
    // first dims columns needs at least that many in the projection.
    if (std::size_t(config.subsamplingFactor) * config.melFeatures != projectionRows ||
        std::size_t(dims) > projectionColumns) {
        throw Nemotron3Error::invalidState("the split graph needs 1024 mel values per frame and at most 512 dimensions");
    }
    auto clock = Clock::now();
    // The chunk's rows of subsamplingFactor × melFeatures (1024) values, through the
    // projection (1024 × dims, row-major).
    const auto inputWidth = Eigen::Index(config.subsamplingFactor) * config.melFeatures;
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    // Starts from zeros, so a chunk shorter than the window leaves zero rows at the end, and the
    // bounded copy cannot write past the matrix.
    RowMajor frames = RowMajor::Zero(window, inputWidth);
    std::copy_n(chunk.begin(), std::min<std::size_t>(chunk.size(), std::size_t(frames.size())), frames.data());
    // A view of the loaded values, not a copy; its size is certain because loadFrom accepts only a
    // file of the exact length.
    const Eigen::Map<const RowMajor> projection(preEncodeProjection_->data(), Eigen::Index(projectionRows),
                                                Eigen::Index(projectionColumns));
    // Gives one row of dims values per encoder frame, in the row order the packing below relies
    // on.
    const RowMajor embeddings = frames * projection.leftCols(dims);

    // The three counts are limited to their capacities, which bounds the copies below even when a
    // length in the state or the argument is out of range.
    const int valid = std::clamp((chunkLength + config.subsamplingFactor - 1) / config.subsamplingFactor, 0, window);
    const int cached = std::clamp(state.spkcacheLength, 0, config.spkcacheLen);
    const int queued = std::clamp(state.fifoLength, 0, config.fifoLen);
    const int used = cached + queued + valid;
    // With 100 cached, 40 queued and 12 valid frames, the cache fills rows 0 to 99, the FIFO 100
    // to 139 and the chunk 140 to 151. The rows from used on stay zero.
    std::vector<float> packed(std::size_t(total) * dims, 0.0f);
    std::copy_n(state.spkcache.begin(), std::size_t(cached) * dims, packed.begin());
    std::copy_n(state.fifo.begin(), std::size_t(queued) * dims, packed.begin() + std::ptrdiff_t(cached) * dims);
    std::copy_n(embeddings.data(), std::size_t(valid) * dims, packed.begin() + std::ptrdiff_t(cached + queued) * dims);
    platform::writeFloats(*packedArray_, packed);
    // Both arrays mark the same boundary. With 152 of 200 rows in use, the first 152 get a bias of
    // 0 and a mask of 1, and the last 48 keep -30000 and 0, so the padding is kept apart from real
    // frames.
    std::vector<float> bias(std::size_t(total), -30000.0f), mask(std::size_t(total), 0.0f);
    std::fill_n(bias.begin(), used, 0.0f);
    std::fill_n(mask.begin(), used, 1.0f);
    platform::writeFloats(*attnBiasArray_, bias);
    platform::writeFloats(*outputMaskArray_, mask);
    const platform::DictionaryFeatureProvider inputs({
        {"packed", packedArray_},
        {"attn_bias", attnBiasArray_},
        {"output_mask", outputMaskArray_},
    });
    auto [output, outputs] = predictSpeakers([&] { return predict(inputs); }, config, clock);
    // Hands over the rows of the whole window, including those after valid, so the result has the
    // same layout as the one from run.
    output.chunkEmbeddings.assign(embeddings.data(), embeddings.data() + embeddings.size());
    output.chunkLength = valid;
    return std::move(output);
}

}  // namespace sonavel
