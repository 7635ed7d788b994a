#pragma once
// Scripted Chatterbox models at small dimensions, registered with the built-in backend,
// and the repository files around them (tables, voice, tokenizer written by Python), so
// that tests drive the real loading, generation, flow and vocoder code end to end.
//
// The prefill and decode models give logits peaked at the script's next token in the
// conditional row (the stop token after the last), alignment rows that follow the text one
// position per step (or stay silent), and keys and values of a fixed pattern. The flow
// copies "z" into "mel"; the vocoder sums, per sample, its frame's mel over the channels,
// the phases and the noise of every harmonic. Every input is recorded.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sonavel/tts/chatterbox/chatterbox-constants.hpp"

namespace sonavel::testing {

// Text vocabulary 60 (start of text 50), speech 40 (start 40, stop 41), logits 48, hidden 8,
// 2 layers of 2 heads of 4 over 64 positions, prefill window 32, flow bucket 15 tokens and
// 30 frames, 20 new tokens at most; 80 mel channels, 9 harmonics and 480 samples a frame.
ChatterboxDimensions smallChatterboxDimensions();

// The voice the kit writes: 4 conditioning rows, prompt tokens 7, 8, 9.
inline constexpr std::int64_t chatterboxTestConditioning = 4;
inline const std::vector<std::int32_t> chatterboxTestPromptTokens{7, 8, 9};

struct ChatterboxTestScript {
    std::vector<std::int64_t> tokens;  // peaks of the conditional row, step by step; then stop
    float peak = 30.0f;
    struct Extra {
        std::int64_t step;
        int row;  // 0 conditional, 1 unconditional
        std::int64_t token;
        float value;
    };
    std::vector<Extra> extras;     // further logits, added on their step
    bool silentAlignment = false;  // all-zero alignment rows in place of following the text
    std::set<std::string> droppedOutputs;  // outputs a model leaves out ("prefill:kv_k", "decode:logits", "flow:mel", ...)
    std::set<std::string> shortOutputs;    // outputs given with one value less than their contract
    std::int64_t audioLength = -1;         // vocoder samples; -1: the whole bucket
};

struct ChatterboxTestRecord {
    std::vector<float> prefillEmbeds;
    std::int32_t inputLen = 0;
    std::vector<std::vector<float>> decodeEmbeds;
    std::vector<std::int32_t> curLens;
    bool stateSeeded = false;  // the first decode found the prefill's keys and values in its state
    std::vector<std::int32_t> flowTokens;
    std::int32_t tokenLen = 0;
    std::int32_t promptLen = 0;
    std::vector<float> promptFeat;
    std::vector<float> embedding;
    std::vector<float> z;
    std::vector<float> vocoderMel;
    std::vector<float> phases;
    std::vector<float> noise;
    int prefillCalls = 0;
    int flowCalls = 0;
    int vocoderCalls = 0;
};

class ChatterboxTestModels {
public:
    explicit ChatterboxTestModels(ChatterboxDimensions dimensions = smallChatterboxDimensions());
    ~ChatterboxTestModels();
    ChatterboxTestModels(const ChatterboxTestModels&) = delete;
    ChatterboxTestModels& operator=(const ChatterboxTestModels&) = delete;

    ChatterboxTestScript& script() { return state_->script; }
    ChatterboxTestRecord& record() { return state_->record; }
    const ChatterboxDimensions& dimensions() const { return dimensions_; }

    // The four model bundles under their repository names.
    void writeBundles(const std::filesystem::path& repoDir) const;
    // Bundles and the three auxiliary files: a complete repository.
    void writeRepository(const std::filesystem::path& repoDir) const;

    // The value pattern of the tables and voice the kit writes.
    static float textEmb(std::int64_t row, std::int64_t col) { return static_cast<float>(row) * 0.5f + static_cast<float>(col) * 0.0625f; }
    static float speechEmb(std::int64_t row, std::int64_t col) { return -(static_cast<float>(row) + static_cast<float>(col) * 0.25f); }
    static float textPos(std::int64_t row, std::int64_t col) { return 100.0f + static_cast<float>(row) + static_cast<float>(col) * 0.125f; }
    static float speechPos(std::int64_t row, std::int64_t col) { return 1000.0f + static_cast<float>(row) * 0.5f + static_cast<float>(col); }
    static float condEmb(std::int64_t row, std::int64_t col) { return 10000.0f + static_cast<float>(row * 8 + col); }
    static float promptFeat(std::int64_t index) { return static_cast<float>(index) * 0.25f; }
    static float speakerEmbedding(std::int64_t index) { return static_cast<float>(index) * -0.5f; }
    // The prefill's keys (values negated) at element i of layer l, exact in half precision.
    static float cacheValue(std::int64_t layer, std::int64_t index) {
        return static_cast<float>(layer + 1) * 0.25f + static_cast<float>(index % 7) * 0.125f;
    }

private:
    struct State {
        ChatterboxTestScript script;
        ChatterboxTestRecord record;
    };
    ChatterboxDimensions dimensions_;
    std::shared_ptr<State> state_;
};

// The tables, voice and tokenizer of the kit, written by Python. The tokenizer knows
// "[en]", "[fr]", "[SPACE]", the letters a to z (ids 10 to 35), "." (36) and "," (37).
void writeChatterboxAuxFiles(const std::filesystem::path& repoDir, const ChatterboxDimensions& dimensions);

}  // namespace sonavel::testing
