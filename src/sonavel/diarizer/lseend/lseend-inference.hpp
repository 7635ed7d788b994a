#pragma once
// The LS-EEND model and the one input object every block reuses. The state arrays are at
// once model inputs and the buffers the new state is written into (output backings), so
// each prediction advances the state in place and nothing is copied on the hot path.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/diarizer/lseend/lseend-types.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/shared/download/hf-client.hpp"
#include "sonavel/shared/download/model-names.hpp"

namespace sonavel {

// The model's inputs ("features", the six state inputs, "valid_mask") and its output
// backings ("probs" and the six "*_new" states). Not locked: one caller at a time.
class LSEENDInput final : public platform::FeatureProvider {
public:
    // A fresh zero state when none is given; allocation errors pass through.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    std::set<std::string> featureNames() const override;
    std::shared_ptr<platform::MultiArray> featureValue(std::string_view name) const override;

    const LSEENDState& state() const { return state_; }
    // Adopts the arrays and binds the outputs to them.
    void setState(LSEENDState state);
    // Zero-fills the state in place; the bindings stay.
    void resetState() { state_.reset(); }

    // Copies a block of mel frames and its mask slice in. Throws LSEENDError
    // invalidInputSize when a count differs from its array's (the mask is checked first and
    // nothing is copied then). warmupFrames: none counts the mask's zeros.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);

    std::int64_t warmupFrames() const { return warmupFrames_; }
    void setWarmupFrames(std::int64_t frames) { warmupFrames_ = frames; }
    const platform::PredictionOptions& predictionOptions() const { return predictionOptions_; }
    const std::shared_ptr<platform::MultiArray>& melFeatures() const { return melFeatures_; }
    const std::shared_ptr<platform::MultiArray>& decoderMask() const { return decoderMask_; }
    const std::shared_ptr<platform::MultiArray>& outputProbs() const { return outputProbs_; }

private:
    void bindOutputs();

    LSEENDState state_;
    std::shared_ptr<platform::MultiArray> melFeatures_;  // [1, melFrames, nMels]
    std::shared_ptr<platform::MultiArray> decoderMask_;  // [chunkSize]
    std::shared_ptr<platform::MultiArray> outputProbs_;  // [1, chunkSize, maxSpeakers]
    platform::PredictionOptions predictionOptions_;
    std::int64_t warmupFrames_ = 0;
};

class LSEENDModel {
public:
    // Loads the compiled model and its "config" metadata. Throws LSEENDError
    // initializationFailed for missing metadata or a geometry that cannot run, the JSON
    // reader's error for undecodable metadata, and the runtime's errors.
    LSEENDModel(const std::filesystem::path& modelURL, platform::ComputeUnits computeUnits);

    // The variant's bundle for the step size from <cache>/<folder>, downloaded first when it
    // is not there (the progress handler sees the download).
    static std::shared_ptr<LSEENDModel> loadFromHuggingFace(
        ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
        const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        platform::ComputeUnits computeUnits = platform::ComputeUnits::cpuOnly,
        const DownloadProgressHandler& progressHandler = {}, const TransferContext& context = {});

    const LSEENDMetadata& metadata() const { return metadata_; }
    const platform::Model& model() const { return model_; }

    // Runs one block; the state advances in place. Returns the block's probabilities past
    // its warm-up frames, frame-major (maxSpeakers per frame). Throws LSEENDError
    // inferenceFailed when "probs" was not written or is not innermost-contiguous, and the
    // model's errors (the state is then as the model left it).
    std::vector<float> predict(LSEENDInput& input) const;

private:
    mutable std::mutex lock_;
    LSEENDMetadata metadata_;
    platform::Model model_;
};

}  // namespace sonavel
