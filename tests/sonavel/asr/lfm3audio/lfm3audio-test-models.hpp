#pragma once
// Synthetic LFM3-Audio models for the built-in backend, whose outputs the tests can
// predict:
// - a stage passes its rows on (h = x), keeps a state buffer "written" that counts the
//   rows written at each slot, and reports every input it saw to a recorder;
// - the head reads the id its hidden row stands for (rowOfId) and answers the
//   candidates a script gives for that id;
// - embedding rows and audio rows stand for a number through their first two values.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/built-in-models.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-arrays.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-backbone.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-pack-config.hpp"

namespace sonavel::testing {

// A row of 2048 halves standing for a number below 2^20 (exact in half precision).
std::vector<std::uint16_t> rowOfId(std::int64_t id);
std::int64_t idOfRow(const std::uint16_t* row);

// What the synthetic models saw, call by call.
struct LFM3AudioRecorder {
    struct StageCall {
        std::size_t stage = 0;
        std::string function;
        std::map<std::string, std::vector<float>> inputs;
        std::vector<float> writtenBefore;  // the state's counts when the call began
    };
    mutable std::mutex lock;
    std::vector<StageCall> stageCalls;
    std::vector<std::int64_t> headIds;  // the id of each hidden row the head was given
    struct EncoderCall {
        std::size_t tokens = 0;
        std::map<std::string, std::vector<float>> inputs;
    };
    std::vector<EncoderCall> encoderCalls;

    std::vector<StageCall> calls(std::size_t stage) const;
    void clear();
};

// Candidates (id, score) for the id the hidden row stands for.
using LFM3AudioHeadScript = std::function<std::vector<std::pair<std::int64_t, float>>(std::int64_t id)>;

// Two stages, decode functions of spans 32 and 128, prefill functions of 4 and 16 rows,
// buckets {1, 4, 16} padded first, head of 2 chunks of 512 ids with 4 candidates each.
LFM3AudioPackConfig testPackConfig();

// The stage model of one stage index, with a function for every function the pack's last
// stage lists (shapes from the pack); "written" holds config.cacheLen counts.
platform::BuiltInModel syntheticStageModel(const LFM3AudioPackConfig& config, std::size_t stage,
                                           std::shared_ptr<LFM3AudioRecorder> recorder);
platform::BuiltInModel syntheticHeadModel(const LFM3AudioPackConfig& config, LFM3AudioHeadScript script,
                                          std::shared_ptr<LFM3AudioRecorder> recorder);

// The encoder, one function "n<tokens>" per entry: caches "conv" [1, 4], "k" and "v"
// [1, 2] pass through, but conv[0] counts the calls since the caches were empty; row r
// of a call stands for 1000 + 64 x (that count) + r, and its value 2 is bin 0 of the
// row's first new frame. emb holds embRows rows (default: tokens).
platform::BuiltInModel syntheticEncoderModel(const std::vector<std::size_t>& tokens,
                                             std::shared_ptr<LFM3AudioRecorder> recorder,
                                             std::optional<std::size_t> embRows = std::nullopt);

// A table of vocab rows, rowOfId(id) for each of ids, zeros elsewhere (left as holes of a
// sparse file, so that a table holding ids past 125000 stays small on disk).
void writeEmbeddingTable(const std::filesystem::path& file, std::size_t vocab, const std::vector<std::int64_t>& ids);

// Registers models under fresh names and writes their bundles; unregisters them after.
class LFM3AudioModelRegistry {
public:
    ~LFM3AudioModelRegistry();
    platform::Model add(platform::BuiltInModel model, const std::filesystem::path& bundle,
                        std::optional<std::string> function = std::nullopt);
    // The bundle written, not loaded.
    void write(platform::BuiltInModel model, const std::filesystem::path& bundle);

private:
    std::vector<std::string> names_;
};

}  // namespace sonavel::testing
