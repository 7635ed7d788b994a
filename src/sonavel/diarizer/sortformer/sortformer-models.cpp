/*
 * Loads the Sortformer model from a local path or from Hugging Face and runs single inference
 * steps on it. Both loaders choose compute units, time the work and hand the model to the
 * constructor, which allocates one set of input arrays sized from the config. A run overwrites
 * those arrays, feeds them to the model and reads the outputs back, so runs sharing them must not
 * overlap. Each output is looked up under two names, and a missing one raises a SortformerError.
 */
#include "sonavel/diarizer/sortformer/sortformer-models.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "platform/host/host-facts.hpp"
#include "platform/ml/model-compiler.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "platform/time/elapsed.hpp"
#include "sonavel/diarizer/sortformer/sortformer-error.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/shared/zero-copy-feature-provider.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::ComputeUnits;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Clock = std::chrono::steady_clock;
using ModelNames::Sortformer::Variant;

// A function-local static is built on the first call, and the language makes that safe when
// several threads get here at once.
const AppLogger& logger() {
    static const AppLogger instance("SortformerModels");
    return instance;
}

using platform::secondsSince;

std::string_view caseName(Variant variant) {
    switch (variant) {
        case Variant::fastV2: return "fastV2";
        case Variant::fastV2_1: return "fastV2_1";
        case Variant::balancedV2: return "balancedV2";
        case Variant::balancedV2_1: return "balancedV2_1";
        case Variant::highContextV2: return "highContextV2";
        case Variant::highContextV2_1: return "highContextV2_1";
        case Variant::efficientV2_1: return "efficientV2_1";
    }
    return "unknown";
}

// Serves the load log line only; -1 marks a value outside the enumerators.
int rawValue(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return 0;
        case ComputeUnits::cpuAndGPU: return 1;
        case ComputeUnits::all: return 2;
        case ComputeUnits::cpuAndNeuralEngine: return 3;
    }
    return -1;
}

// The first min(count, array) values in flat order, zeros after them.
void fill(MultiArray& array, std::span<const float> values) {
    // Writing the full array, not just the new values, clears what the previous run left behind.
    // For an array of 8, 3 values are followed by 5 zeros, and of 10 values the last 2 are dropped
    // without an error.
    std::vector<float> padded(array.count(), 0.0f);
    std::copy_n(values.begin(), std::min(values.size(), padded.size()), padded.begin());
    platform::writeFloats(array, padded);
}

// Throws instead of wrapping: 2147483648 is one past the largest 32-bit value and would otherwise
// reach the model as a negative length. The name goes into the message to tell the three lengths
// apart.
std::int32_t narrowed(std::int64_t value, std::string_view name) {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        throw SortformerError::invalidState(fmt::format("{} {} does not fit 32 bits", name, value));
    }
    return std::int32_t(value);
}

// The output under its name, else its fallback name; with emptyIsMissing an empty array
// counts as absent.
std::shared_ptr<MultiArray> firstPresent(const platform::FeatureProvider& outputs, std::string_view name,
                                         std::string_view fallback, bool emptyIsMissing = false) {
    const auto usable = [&](const std::shared_ptr<MultiArray>& value) {
        return value && !(emptyIsMissing && value->count() == 0);
    };
    auto value = outputs.featureValue(name);
    // The fallback is also tried when the first name exists but is empty and emptyIsMissing is
    // set. It must pass the same test, so a null result means neither name gave a usable array.
    if (!usable(value)) value = outputs.featureValue(fallback);
    return usable(value) ? value : nullptr;
}

}  // namespace

// The array shapes come from the config alone and stay fixed for the life of the object, so the
// config must describe the model being wrapped. The leading 1 is the batch dimension.
SortformerModels::SortformerModels(const SortformerConfig& config, platform::Model main, double compilationDuration)
    : mainModel_(std::move(main)), compilationDuration_(compilationDuration) {
    const auto frames = std::size_t(config.chunkMelFrames());
    const auto dims = std::size_t(config.preEncoderDims);
    chunkArray_ = memoryOptimizer_->createAlignedArray({1, frames, std::size_t(config.melFeatures)}, MultiArrayDataType::float32);
    fifoArray_ = memoryOptimizer_->createAlignedArray({1, std::size_t(config.fifoLen), dims}, MultiArrayDataType::float32);
    spkcacheArray_ = memoryOptimizer_->createAlignedArray({1, std::size_t(config.spkcacheLen), dims}, MultiArrayDataType::float32);
    chunkLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MultiArrayDataType::int32);
    fifoLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MultiArrayDataType::int32);
    spkcacheLengthArray_ = memoryOptimizer_->createAlignedArray({1}, MultiArrayDataType::int32);
}

// Chooses the CPU only when three things hold together: a high-context variant, fp16 precision and
// less than 8 GiB of memory. An unset variant compares unequal to both names, so the dereference
// in the warning is reached only with a variant present.
ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config, std::uint64_t physicalMemoryBytes) {
    const bool highContext =
        config.modelVariant == Variant::highContextV2 || config.modelVariant == Variant::highContextV2_1;
    if (highContext && config.precision == ModelNames::Sortformer::ModelPrecision::fp16) {
        // Division in floating point keeps the fraction for the log: 8053063680 bytes give 7.5 and
        // choose the CPU, while 8589934592 bytes give exactly 8 and do not.
        const double gibibytes = double(physicalMemoryBytes) / double(1ull << 30);
        if (gibibytes < 8) {
            logger().warning(fmt::format(
                "Loading large fp16 {} head on a {:.1f}GB device with .cpuOnly to avoid the multi-minute ANE compile "
                "hang. Use SortformerConfig.precision = .palettized for an ANE-friendly ~330MB build, or pass "
                "computeUnits explicitly to override.",
                caseName(*config.modelVariant), gibibytes));
            return ComputeUnits::cpuOnly;
        }
    }
    return ComputeUnits::all;
}

ComputeUnits SortformerModels::recommendedComputeUnits(const SortformerConfig& config) {
    return recommendedComputeUnits(config, platform::currentHostFacts().physicalMemoryBytes);
}

// CI runs are kept off the GPU. The two loaders don't use this default; they start from
// recommendedComputeUnits().
platform::ModelConfiguration SortformerModels::defaultConfiguration(const EnvironmentLookup& environment) {
    return MLModelConfigurationUtils::defaultConfiguration(EnvironmentSwitches::runsInCI(environment)
                                                               ? ComputeUnits::cpuAndNeuralEngine
                                                               : ComputeUnits::all);
}

SortformerModels SortformerModels::load(const SortformerConfig& config, const fs::path& mainModelPath,
                                        std::optional<ComputeUnits> computeUnits) {
    logger().info("Loading Sortformer models from local paths (combined pipeline mode)");
    const auto start = Clock::now();
    logger().info("Compiling main model...");
    const auto configuration =
        MLModelConfigurationUtils::defaultConfiguration(computeUnits.value_or(recommendedComputeUnits(config)));
    // A directory holding the completeness marker is loaded directly, and anything else goes
    // through the package loader. The error_code overload doesn't throw, so a path that can't be
    // examined counts as having no marker and fails, if at all, in the package loader.
    std::error_code error;
    platform::Model model = fs::exists(mainModelPath / platform::Model::completenessMarker, error)
                                ? platform::Model::load(mainModelPath, configuration)
                                : platform::loadModelPackage(mainModelPath, configuration);
    logger().info(fmt::format("Loaded main Sortformer model (computeUnits={})", rawValue(configuration.computeUnits)));
    const double seconds = secondsSince(start);
    logger().info(fmt::format("Models loaded in {:.2f}s", seconds));
    return SortformerModels(config, std::move(model), seconds);
}

SortformerModels SortformerModels::loadFromHuggingFace(const SortformerConfig& config,
                                                       const std::optional<fs::path>& cacheDirectory,
                                                       std::optional<ComputeUnits> computeUnits,
                                                       const DownloadProgressHandler& progressHandler,
                                                       const TransferContext& context) {
    logger().info("Loading Sortformer models from HuggingFace...");
    const auto start = Clock::now();
    const fs::path directory = cacheDirectory.value_or(MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt));
    // The file name is derived from the variant, so a config without one is rejected before any
    // download starts.
    if (!config.modelVariant) throw SortformerError::modelLoadFailed("Unsupported Sortformer configuration");
    const std::string file = ModelNames::Sortformer::fileName(*config.modelVariant, config.precision);
    logger().info("Downloading Sortformer models from HuggingFace from bundle: " + file + "...");
    const ComputeUnits units = computeUnits.value_or(recommendedComputeUnits(config));
    auto loaded = ModelHub::loadModels(Repo::sortformer, {file}, directory, units, file, DownloadConfig{}, progressHandler,
                                       context);
    // Results are keyed by the requested file name, so the lookup must use the same string that
    // was passed to the hub.
    const auto model = loaded.find(file);
    if (model == loaded.end()) throw SortformerError::modelLoadFailed("Failed to load Sortformer models from HuggingFace");
    // This span covers the hub call as a whole, including any download, and is what the object
    // keeps as its compilation duration.
    const double seconds = secondsSince(start);
    logger().info(fmt::format("Sortformer models loaded from HuggingFace in {:.2f}s", seconds));
    return SortformerModels(config, model->second, seconds);
}

// Reads the streaming sizes stored in the model's metadata, all or nothing. If fifo_len is missing
// or not an integer, the three values parsed before it are discarded and the caller gets no
// config.
std::optional<SortformerModels::EmbeddedConfig> SortformerModels::embeddedConfig() const {
    const auto& metadata = mainModel_.modelDescription().creatorDefinedMetadata;
    std::int64_t values[5];
    // The order here must match the field order of EmbeddedConfig, because values are handed over
    // by position; swapping two keys would still compile.
    const char* keys[] = {"chunk_len", "chunk_left_context", "chunk_right_context", "fifo_len", "spkcache_len"};
    for (std::size_t i = 0; i < 5; ++i) {
        const auto found = metadata.find(keys[i]);
        if (found == metadata.end()) return std::nullopt;
        const auto parsed = parseInt64(found->second);
        if (!parsed) return std::nullopt;
        values[i] = *parsed;
    }
    return EmbeddedConfig{values[0], values[1], values[2], values[3], values[4]};
}

// Runs one step in a fixed order: fill the three data arrays, write their lengths, predict, then
// collect the outputs. Though const, it changes the shared input arrays. Short input is
// zero-padded and long input cut to the array size.
SortformerModels::MainModelOutput SortformerModels::runMainModel(std::span<const float> chunk, std::int64_t chunkLength,
                                                                 std::span<const float> spkcache,
                                                                 std::int64_t spkcacheLength, std::span<const float> fifo,
                                                                 std::int64_t fifoLength, const SortformerConfig&) const {
    fill(*chunkArray_, chunk);
    fill(*fifoArray_, fifo);
    fill(*spkcacheArray_, spkcache);
    // Padding zeros can't be told from real values, so the valid lengths travel as separate
    // inputs. They are taken as the caller gives them, with only their 32-bit range checked, not
    // their match with the data.
    platform::writeInt32s(*chunkLengthArray_, std::vector<std::int32_t>{narrowed(chunkLength, "chunk length")});
    platform::writeInt32s(*fifoLengthArray_, std::vector<std::int32_t>{narrowed(fifoLength, "FIFO length")});
    platform::writeInt32s(*spkcacheLengthArray_, std::vector<std::int32_t>{narrowed(spkcacheLength, "speaker cache length")});

    const ZeroCopyDiarizerFeatureProvider inputs({{"chunk", chunkArray_},
                                                  {"chunk_lengths", chunkLengthArray_},
                                                  {"spkcache", spkcacheArray_},
                                                  {"spkcache_lengths", spkcacheLengthArray_},
                                                  {"fifo", fifoArray_},
                                                  {"fifo_lengths", fifoLengthArray_}});
    const auto outputs = mainModel_.prediction(inputs);
    const auto predictions = firstPresent(outputs, "speaker_preds_out", "speaker_preds");
    if (!predictions) throw SortformerError::inferenceFailed("Missing speaker_preds or speaker_preds_out");
    // An empty array counts as missing here because front() below needs at least one element; on
    // an empty vector it would be undefined behaviour.
    const auto lengths = firstPresent(outputs, "chunk_pre_encoder_lengths_out", "chunk_pre_encoder_lengths", true);
    if (!lengths) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out");
    // Read by data type: float16 embeddings are always accepted here.
    const auto embeddings = firstPresent(outputs, "chunk_pre_encoder_embs_out", "chunk_pre_encoder_embs");
    if (!embeddings) throw SortformerError::inferenceFailed("Missing chunk_pre_encoder_embs_out");
    // The batch holds one chunk, so the first length is the only one needed.
    return MainModelOutput{platform::readFloats(*predictions), platform::readFloats(*embeddings),
                           platform::readInt32s(*lengths).front()};
}

}  // namespace sonavel
