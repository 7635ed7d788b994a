#pragma once
// The streaming Mimi codec decoder: which of its outputs is the frame's audio and which feeds
// each state input on the next call (found once per loaded decoder from its description), the
// decoder state carried from frame to frame over a whole stream, its initial values from the
// language pack, and the per-frame decode.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class Model;
class MultiArray;
struct ModelDescription;
}  // namespace platform

namespace sonavel {

struct PocketTtsMimiKeys {
    struct StatePair {
        std::string input;
        std::string output;
        bool operator==(const StatePair&) const = default;
    };
    std::string audioOutput;                                          // the [1, 1, 1920] output
    std::vector<StatePair> stateMapping;                              // canonical state inputs, in canonical order
    std::map<std::string, std::vector<std::int64_t>> stateShapes;     // every multi-array input but "latent"
    bool operator==(const PocketTtsMimiKeys&) const = default;

    class DiscoveryError : public std::exception {
    public:
        enum class Case { unmatchedStateInput, missingAudioOutput };
        static DiscoveryError unmatchedStateInput(std::string name, std::vector<std::int64_t> shape);
        static DiscoveryError missingAudioOutput();

        Case errorCase() const { return case_; }
        const std::string& name() const { return name_; }
        const std::vector<std::int64_t>& shape() const { return shape_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        DiscoveryError(Case errorCase, std::string name, std::vector<std::int64_t> shape, std::string description)
            : case_(errorCase), name_(std::move(name)), shape_(std::move(shape)), description_(std::move(description)) {}
        Case case_;
        std::string name_;
        std::vector<std::int64_t> shape_;
        std::string description_;
    };

    // The 24 state inputs the decoder may have, in the order they are matched.
    static const std::vector<std::string>& canonicalStateInputs();

    // Outputs named like a state input feed it; the others are handed out by shape, lowest
    // trailing number first. Outputs enumerate in name order.
    static PocketTtsMimiKeys discover(const platform::ModelDescription& description);
    static PocketTtsMimiKeys discover(const platform::Model& model);
};

namespace PocketTtsSynthesizer {

// One tensor per state input, by input name; one per stream, carried across chunks and texts.
struct MimiState {
    std::map<std::string, std::shared_ptr<platform::MultiArray>> tensors;
};

// <pack>/constants_bin/mimi_init_state/<input>.bin: raw floats of exactly the shape's size;
// a missing or wrongly sized file leaves zeros, a shape with a zero dimension stays empty.
MimiState loadMimiInitialState(const std::filesystem::path& packRoot, const PocketTtsMimiKeys& mimiKeys);

// One frame of 1920 samples; the state's tensors are replaced by the outputs that feed them.
// Throws PocketTTSError::processingFailed for a missing state tensor (before the prediction),
// audio output or state output (earlier replacements stay).
std::vector<float> runMimiDecoder(std::span<const float> latent, MimiState& state, const platform::Model& model,
                                  const PocketTtsMimiKeys& mimiKeys);

}  // namespace PocketTtsSynthesizer
}  // namespace sonavel
