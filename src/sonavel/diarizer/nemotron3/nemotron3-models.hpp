#pragma once
// The streaming diarization model with everything its chunks reuse: the loaded model, the
// learnt silence embedding (and, for split graphs, the pre-encode projection), the input
// arrays, output backings and prediction options. Copies share the arrays: one value
// serves one stream at a time, and a second stream builds its own value over the same
// loaded model.
//
// The cache folder "<models>/nemotron-3-diarization" holds the bundle under
// "<hubSubdirectory>/<modelFileName>", "learnable_sil_emb.bin" (preEncoderDims float32),
// "pre_encode_proj_t.bin" (1024 × 512 float32, split graphs only) and the weights-release
// marker ".sonavel-nemotron3-weights".

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-config.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-records.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"

namespace sonavel {

class ANEMemoryOptimizer;

class Nemotron3Models {
public:
    // One chunk's inference, frame-major, in the model's packed order (cache, FIFO, window).
    struct Output {
        std::vector<float> predictions;  // packedFrames × numSpeakers
        std::vector<float> highResPredictions;  // packedFrames × upsampleFactor × numSpeakers
        std::vector<float> chunkEmbeddings;  // chunkEncFrames × preEncoderDims
        int chunkLength = 0;  // valid encoder frames: the mel length over subsamplingFactor, rounded up
        double inputPrepSeconds = 0;
        double predictSeconds = 0;
        double readbackSeconds = 0;
    };

    // Fetches what the cache lacks (cacheDirectory, else <application support>/Sonavel/Models),
    // replaces a cache of another weights release, and loads through the hub's loading with
    // recovery, so that a damaged bundle is fetched again. Throws download errors,
    // Nemotron3Error modelLoadFailed and the runtime's errors.
    static Nemotron3Models loadFromHuggingFace(const Nemotron3Config& config,
                                               const std::optional<std::filesystem::path>& cacheDirectory,
                                               platform::ComputeUnits computeUnits,
                                               const DownloadProgressHandler& progressHandler = {},
                                               const TransferContext& context = {});
    // From a folder that holds everything: directory/modelFileName and the assets beside it.
    static Nemotron3Models load(const Nemotron3Config& config, const std::filesystem::path& directory,
                                platform::ComputeUnits computeUnits);
    // The arrays, backings and options for a model already loaded.
    Nemotron3Models(const Nemotron3Config& config, platform::Model model, std::vector<float> silenceEmbedding,
                    std::optional<std::vector<float>> preEncodeProjection, double compilationDuration);

    // Removes the repository folder when its marker names another weights release. A folder
    // without a marker is kept: a first download that was cut short is completed.
    static void discardStaleCache(const std::filesystem::path& folder);

    // An output backing of the output's declared type, float16 when it declares none.
    static std::shared_ptr<platform::MultiArray> outputBacking(const platform::Model& model, std::string_view name,
                                                               const platform::MultiArray::Shape& shape);
    static std::shared_ptr<platform::MultiArray> outputBacking(platform::MultiArrayDataType declaredType,
                                                               const platform::MultiArray::Shape& shape);

    // One chunk window (chunkMelFrames × melFeatures values; fewer are zero-padded, more are
    // cut) with its real length in mel frames. run drives the monolithic graph, runSplit the
    // split one (Nemotron3Error invalidState on a value built for a monolithic configuration).
    // A missing or short output is Nemotron3Error inferenceFailed.
    Output run(std::span<const float> chunk, int chunkLength, const Nemotron3StreamingState& state,
               const Nemotron3Config& config);
    Output runSplit(std::span<const float> chunk, int chunkLength, const Nemotron3StreamingState& state,
                    const Nemotron3Config& config);

    const platform::Model& model() const { return model_; }
    const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }
    const std::optional<std::vector<float>>& preEncodeProjection() const { return preEncodeProjection_; }
    double compilationDuration() const { return compilationDuration_; }

private:
    platform::DictionaryFeatureProvider predict(const platform::FeatureProvider& features);

    platform::Model model_;
    std::vector<float> silenceEmbedding_;
    std::optional<std::vector<float>> preEncodeProjection_;
    double compilationDuration_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<platform::MultiArray> chunkArray_;
    std::shared_ptr<platform::MultiArray> chunkLengthArray_;
    std::shared_ptr<platform::MultiArray> spkcacheArray_;
    std::shared_ptr<platform::MultiArray> spkcacheLengthArray_;
    std::shared_ptr<platform::MultiArray> fifoArray_;
    std::shared_ptr<platform::MultiArray> fifoLengthArray_;
    std::shared_ptr<platform::MultiArray> packedArray_;
    std::shared_ptr<platform::MultiArray> attnBiasArray_;
    std::shared_ptr<platform::MultiArray> outputMaskArray_;
    // Shared by copies: once the model refuses the backings, no copy offers them again.
    std::shared_ptr<platform::PredictionOptions> predictionOptions_;
    AppLogger logger_{"Nemotron3Models"};
};

}  // namespace sonavel
