#pragma once
// Runs one small pack: the key/value cache of its stateful model (voice snapshots restored,
// zeroed and captured as half-precision blocks), conditioning prefill in fixed-size calls,
// and frame by frame the latent step and its Mimi decoding, with the decoder's convolution
// state handed from each frame's outputs to the next frame's inputs. Operations are
// serialised; one engine serves one session.

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-state-engine.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-constants.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-models.hpp"

namespace sonavel {

class PocketTtsSmallEngine {
public:
    class EngineError : public std::exception {
    public:
        enum class Case {
            missingOutput,
            stateBufferMismatch,
            unsupportedStateLayout,
            perFrameModelMissing,
            unexpectedInput,
            outputShapeMismatch,
            phaseOutOfRange,
            fusedFunctionMissing,
        };
        static EngineError missingOutput(std::string name);
        static EngineError stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual);
        static EngineError unsupportedStateLayout(std::string name);
        static EngineError perFrameModelMissing(PocketTtsSmallMimiPrecision precision);
        static EngineError unexpectedInput(std::string name);
        static EngineError outputShapeMismatch(std::string name, std::int64_t expected, std::int64_t actual);
        static EngineError phaseOutOfRange(std::int64_t phase, std::int64_t phases);
        static EngineError fusedFunctionMissing();

        Case errorCase() const { return case_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        EngineError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}
        Case case_;
        std::string description_;
    };

    struct Frame {
        std::vector<float> latent;  // ldim values
        std::vector<float> audio;   // frameSize samples
        float eosLogit = 0;
    };

    using Snapshot = PocketTtsStateEngine::Fp16Snapshot;

    PocketTtsSmallEngine(PocketTtsSmallModels models, std::shared_ptr<const PocketTtsSmallConstants> constants);

    float position() const;
    std::int64_t mimiFrame() const;
    PocketTtsSmallMimiPrecision mimiPrecision() const { return models_.mimiPrecision; }
    const PocketTtsSmallArch& arch() const { return constants_->arch; }
    // Elements of one layer's K (and V) buffer.
    std::int64_t kvBufferElementCount() const;
    const std::vector<std::string>& convNames() const { return convNames_; }
    const std::map<std::string, std::vector<std::int64_t>>& convSpec() const { return convSpec_; }
    // The convolution state the next frame will be given.
    std::shared_ptr<platform::MultiArray> convState(std::string_view name) const;

    // A voice's float layers as half floats sized to this pack's cache; the engine is untouched.
    Snapshot fp16Snapshot(const PocketTtsSmallVoice& voice) const;
    void reset(const Snapshot& snapshot);
    void resetToZero();
    Snapshot captureSnapshot() const;
    // Writes tokenCount rows of dModel values at the current position, condPrefillTMax rows a call.
    void prefill(std::span<const float> flatConditioning, std::int64_t tokenCount);

    // Zeroes the decoder's streaming state for a new text; the cache stays.
    void beginUtterance();
    Frame generateDecodeFrame(std::span<const float> sequence, std::span<const float> noise);

    // The first count values of an output, or outputShapeMismatch naming it.
    static std::vector<float> readFloats(const platform::MultiArray& array, std::size_t count, const std::string& name);
    // Zero float32 arrays of the given shapes (an empty shape holds one element).
    static std::map<std::string, std::shared_ptr<platform::MultiArray>> makeZeroConvState(
        const std::map<std::string, std::vector<std::int64_t>>& spec);

private:
    void writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name);
    std::vector<std::uint16_t> readStateBuffer(const std::string& name) const;
    void discoverDecoder();
    std::shared_ptr<platform::MultiArray> phaseInput() const;
    void takeConvOutputs(const platform::FeatureProvider& outputs);

    mutable std::mutex lock_;
    std::shared_ptr<const PocketTtsSmallConstants> constants_;
    PocketTtsSmallModels models_;
    std::shared_ptr<platform::ModelState> state_;
    float position_ = 0;
    std::int64_t mimiFrame_ = 0;
    std::map<std::string, std::shared_ptr<platform::MultiArray>> convState_;
    std::map<std::string, std::vector<std::int64_t>> convSpec_;
    std::vector<std::string> convNames_;
};

}  // namespace sonavel
