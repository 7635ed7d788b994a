#pragma once
// The stateful placement's flow model: one multifunction model whose "prefill" and "generate"
// functions share one model state holding every layer's key and value cache in half
// precision. The engine owns that state and the position, restores and captures whole caches
// as raw 16-bit patterns (one block copy when a buffer is contiguous, a four-dimensional walk
// otherwise), prefills conditioning in blocks of 256 and runs one frame step per call.
// Fp16Snapshot and isContiguous serve the small packs too.

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-model-store.hpp"

namespace sonavel {

class PocketTtsStateEngine {
public:
    struct Fp16Snapshot {
        std::vector<std::vector<std::uint16_t>> kBuffers;  // per layer, row-major half-precision bits
        std::vector<std::vector<std::uint16_t>> vBuffers;
        float position = 0;
        bool operator==(const Fp16Snapshot&) const = default;
    };

    class StateError : public std::exception {
    public:
        enum class Case { stateBufferMismatch, unsupportedStateLayout, missingOutput };
        static StateError stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual);
        static StateError unsupportedStateLayout(std::string name);
        static StateError missingOutput(std::string name);
        Case errorCase() const { return case_; }
        const std::string& name() const { return name_; }
        std::int64_t expected() const { return expected_; }
        std::int64_t actual() const { return actual_; }
        const char* what() const noexcept override { return what_.c_str(); }

    private:
        StateError(Case errorCase, std::string name, std::int64_t expected, std::int64_t actual);
        Case case_;
        std::string name_;
        std::int64_t expected_, actual_;
        std::string what_;
    };

    struct Frame {
        std::vector<float> latent;  // 32 values
        float eosLogit = 0;
    };

    // A fresh state made by "generate", position 0. Buffers hold the geometry's positions x
    // heads x headDim values each.
    PocketTtsStateEngine(PocketTtsStateModels models, std::int64_t layers, const PocketTtsCacheGeometry& geometry = {});

    float position() const { return position_; }
    void reset(const Fp16Snapshot& snapshot);
    void resetToZero();
    Fp16Snapshot captureSnapshot() const;
    // Blocks of at most 256 rows; the capacity is checked once for all of them first.
    void prefill(std::span<const float> flatConditioning, std::int64_t tokenCount);
    // One step; the position grows by one.
    Frame generateFrame(std::span<const float> sequence, std::span<const float> noise);

    // A voice file's float cache as half-precision buffers; its position is the first layer's offset.
    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, std::int64_t layers,
                                     const PocketTtsCacheGeometry& geometry = {});
    // Whether the strides are the row-major strides of the shape; every stride is compared.
    static bool isContiguous(std::span<const std::size_t> shape, std::span<const std::size_t> strides);

private:
    void writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name);
    std::vector<std::uint16_t> readStateBuffer(const std::string& name) const;
    std::size_t bufferCount() const;

    PocketTtsStateModels models_;
    std::shared_ptr<platform::ModelState> state_;
    std::int64_t layers_;
    PocketTtsCacheGeometry geometry_;
    float position_ = 0;
};

}  // namespace sonavel
