#pragma once
// A scripted synthetic transducer for the multilingual streaming recogniser: an encoder
// with caches, a prediction network, a joint and the fused and batched forms, registered
// with the built-in model backend and written as a model folder.
//
// The encoder numbers the stream's encoder frames through its cache length (which starts
// at 1 and grows by the frames of each chunk) and writes frame number + 1 into the first
// element of each frame, plain and projected. The prediction network counts the tokens fed
// to it in its state. The joint emits, for frame f after n emissions, the token of the
// script's entry n when that entry is scripted at frame f, else the blank. So a script of
// (frame, token) pairs decodes to exactly those tokens at those frames, however the audio
// is cut, on every decoding path. Frames whose mel columns hold no sound are numbered 0,
// which the joint answers with the blank.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>


namespace testsupport {

struct ScriptedToken {
    std::int64_t frame = 0;  // encoder frame of the stream, 80 ms each
    std::int64_t token = 0;
};

// Counts of model calls, by model stem.
struct ModelCalls {
    std::map<std::string, int> byModel;
    int operator[](const std::string& stem) const {
        auto found = byModel.find(stem);
        return found == byModel.end() ? 0 : found->second;
    }
};

struct ScriptedTransducerOptions {
    std::int64_t chunkMelFrames = 16;  // 2 encoder frames per chunk
    std::int64_t melFeatures = 8;
    std::int64_t encoderDim = 4;
    std::int64_t batchedK = 4;
    bool statefulEncoder = false;
    bool encoderProjection = true;  // the encoder gives "encoder_proj"
    bool float16Projection = false;  // "encoder_proj" and batched logits in float16
    // Model stems written into the folder, besides the encoder.
    std::set<std::string> models = {"decoder", "joint"};
    std::vector<ScriptedToken> script{};
    // In place of script, for decoder_joint only: the tokens of each frame, emitted in
    // order once the frame is reached (its count kept in the decoder state), so that a
    // pass from fresh state over the same audio gives them again.
    std::map<std::int64_t, std::vector<std::int64_t>> frameScript{};
    // Chunks (counted from the start of a stream, or of a fresh state) whose frames the
    // encoder leaves unnumbered: a model deaf to them, whose blank spans a rescue fills.
    std::set<std::int64_t> deafChunks{};
    // The English recogniser's layout: no "prompt_id" input, the encoder at this path.
    bool promptInput = true;
    std::string encoderBundle = "encoder.mlmodelc";
};

// The vocabulary of the scripted models: ids 0 to 7 with these pieces, the blank 8.
//   0 "▁hello", 1 "▁world", 2 "s", 3 ".", 4 "<en>", 5 "<de>", 6 "▁again", 7 "!"
inline constexpr std::int64_t scriptedVocabSize = 8;
inline constexpr std::int64_t scriptedBlank = 8;

class ScriptedTransducer {
public:
    // Registers the models under names unique to this value and writes the folder.
    ScriptedTransducer(const std::filesystem::path& folder, ScriptedTransducerOptions options);
    ~ScriptedTransducer();
    ScriptedTransducer(const ScriptedTransducer&) = delete;
    ScriptedTransducer& operator=(const ScriptedTransducer&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::int64_t chunkSamples() const { return options_.chunkMelFrames * 160; }
    std::int64_t framesPerChunk() const { return options_.chunkMelFrames / 8; }
    ModelCalls calls() const;
    void resetCalls();
    // The model of the stem throws std::runtime_error at its call-th call from now, once.
    void failOnce(const std::string& stem, int call);
    // Where the script has run out: every later emission request gives the blank.
    const std::vector<ScriptedToken>& script() const { return options_.script; }

    struct Shared;

private:
    std::filesystem::path folder_;
    ScriptedTransducerOptions options_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::string> registered_;
};

}  // namespace testsupport
