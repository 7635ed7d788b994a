#pragma once
// A tiny small pack for tests, written into a temporary folder with scripted built-in models:
// dModel 4, 2 layers of 1 kv head of 2, a 32-slot cache (unless asked otherwise), 4 prefill
// rows a call, ldim 3, frames of 8 samples, a Mimi capacity of 6 at 3 tokens a frame (2 phases
// of its own, then 2 cycling: 4 in all), convolution state "conv_a" [1, 2] and "conv_b" [1].
//
// Each frame's audio holds the phase, conv_a's first value and (fused) the Mimi frames since
// zeroing in samples 0 to 2, and the frame's noise ("latent_init") in samples 3 to 5.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ml/multi-array.hpp"
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-engine.hpp"
#include "support/support.hpp"

namespace sonavel::testing {

struct TinyPackOptions {
    bool newPosition = false;  // prefill answers "new_position" (position + rows + 100)
    platform::MultiArrayLayout kLayout = platform::MultiArrayLayout::dense;
    platform::MultiArrayDataType kType = platform::MultiArrayDataType::float16;
    std::size_t audioCount = 8;       // the decoder's declared "audio" elements
    bool decoderConvBOut = true;      // the decoder declares "conv_b_out"
    std::size_t fusedAudioCount = 8;  // the elements "generate_decode" gives
    int kvCacheLen = 32;
    // Steps after a prefill at which "is_eos" is 10 (else -10); none: "is_eos" is the position.
    std::optional<std::set<int>> eosSteps{};
    std::optional<int> eosTailExtra{};
    int minFramesBeforeEos = 2;
    // A KV-snapshot voice of this many positions in constants_bin/<voiceName>.safetensors.
    std::optional<int> voicePromptLength{};
    std::string voiceName = "alba";
    // Where below the temporary folder the pack lies.
    std::filesystem::path subfolder{};
    // Without it the pack has no "mimi_decoder.mlmodelc": the test writes its own.
    bool scriptedDecoder = true;
};

// What the scripted models saw.
struct TinyPackCalls {
    std::mutex lock;
    std::vector<float> validLens, positions;
    std::vector<std::vector<float>> conditionings;
    std::vector<int> phases;
    std::vector<std::vector<float>> convAInputs;
    std::vector<const platform::MultiArray*> convAInputArrays, convAOutputArrays;
    int frames = 0;
    int framesSincePrefill = 0;
};

class TinyPack {
public:
    explicit TinyPack(TinyPackOptions options = {});
    ~TinyPack();
    TinyPack(const TinyPack&) = delete;
    TinyPack& operator=(const TinyPack&) = delete;

    std::shared_ptr<const PocketTtsSmallConstants> constants() const;
    PocketTtsSmallEngine engine(PocketTtsSmallMimiPrecision precision) const;
    const std::filesystem::path& root() const { return folder_.path(); }
    std::filesystem::path path() const { return folder_.path() / options_.subfolder; }
    TinyPackCalls& calls() const { return *calls_; }

private:
    void writeDescriptions() const;
    void writeVoice() const;
    void registerModels();

    TinyPackOptions options_;
    std::string name_;
    testsupport::TemporaryFolder folder_;
    std::shared_ptr<TinyPackCalls> calls_ = std::make_shared<TinyPackCalls>();
};

}  // namespace sonavel::testing
