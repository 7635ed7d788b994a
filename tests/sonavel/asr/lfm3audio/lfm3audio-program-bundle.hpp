#pragma once
// LFM3-Audio bundles as ML Programs with random weights from fixed seeds, laid out as the hub
// serves them, and the same networks in numpy with explicit caches:
// - two backbone stage packages, one function per call plan of the pack (rows per call and
//   cache span): stage A a global-attention layer over the key/value cache state, written
//   one-hot when decoding and at write_pos when prefilling, rotated by cos_g / sin_g and
//   masked by mask_g; stage B a sliding-window layer over a state of the last keys, shifted
//   in a call at a time, rotated by cos_s / sin_s and masked by mask_s; both attend keys as
//   stored, in fp16; both 2048 wide, with narrow attention;
// - the head: scores over the whole vocabulary, each chunk's top k ("topk_v", "topk_i");
// - the streaming encoder (functions n12, n96, n375): three stride-2 stages over the mel
//   window, a causal depthwise convolution over its cache, attention over 31 cached
//   positions, 2048-wide rows out; what crosses a call goes through its caches in fp16;
// - the pack configuration, the tokenizer and the embedding table.
//
//   miltest::NamedWeights weights;
//   testing::writeLFM3AudioProgramBundle(folder, weights, {.favoured = {...}, .chain = {...}});
//   auto models = LFM3AudioModels::load(folder, LFM3AudioBackend::coreML, std::nullopt, false);
//   // numpy: lfm3AudioOracle(folder) defines Backbone(w), encode(w, mel, n), head(w, h)

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ml/mil/support/mil-family-bundle.hpp"
#include "platform/ml/mil/support/mil-replay.hpp"
#include "platform/ml/mil/support/mil-transformer.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-pack-config.hpp"

namespace sonavel::testing {

// How the head scores: the favoured ids near 0, every other id well below, and the pushed
// ids above them all (ids a loop must suppress). Where the row fed last is the embedding of
// an id the chain names, or a row it names, the id it leads to scores clearly above the other
// favoured ones, as the layers add little to the rows they pass on; after other rows (audio,
// a frame) the favoured ids compete at random. All scores stay under 0.125 in magnitude,
// where half precision resolves 6.1e-5.
struct LFM3AudioProgramHead {
    std::vector<std::int64_t> favoured;
    std::map<std::int64_t, std::int64_t> chain;  // embedded id (below lfm3ProgramEmbeddedRows) -> a favoured id
    std::vector<std::pair<std::vector<std::uint16_t>, std::int64_t>> rowChain{};  // any row fed (2048 halves) -> a favoured id
    std::vector<std::int64_t> pushed;
};

inline constexpr int lfm3ProgramHeads = 2;  // attention heads of every layer, 8 wide (the pack's head_dim)
inline constexpr int lfm3ProgramFeedForward = 32;  // of the backbone's layers
inline constexpr int lfm3ProgramEncoderWidth = 16;
inline constexpr std::int64_t lfm3ProgramEmbeddedRows = 300;  // ids whose embedding rows are random; the rest are zero

// Sizes of the real pack but for a short cache (512 slots, decode spans 64 and 512), prefill
// buckets {1, 4, 13, 16} padded first, 248 head chunks of 512 ids.
LFM3AudioPackConfig lfm3ProgramPackConfig();

// The recognition models, the pack configuration, tokenizer and embedding table into folder.
void writeLFM3AudioProgramBundle(const std::filesystem::path& folder, miltest::NamedWeights& weights, const LFM3AudioProgramHead& head);

// "tensor<fp16, [sizes]>", "tensor<fp32, [sizes]>".
std::string fp16Tensor(const std::vector<int>& sizes);
std::string fp32Tensor(const std::vector<int>& sizes);
// Writes one function per name into the bundle's program, each by body(name).
void writeFunctions(miltest::FamilyBundle& bundle, const std::vector<std::string>& names, const std::function<void(const std::string&)>& body);
// The streaming block of the encoder and the codec, over fp32 rows "y" [1, rows, width]: a
// causal depthwise convolution of three taps, the two rows before them from the fp16 input
// "conv" (its update "conv_out"), added to y as "z"; then attention of z over the cached
// positions of the fp16 inputs "k" and "v" [1, heads, cached, width / heads] and its own rows
// under the additive input "mask" [1, rows, cached + rows] (their updates "k_out" and
// "v_out"), its output added to z as "block". Weights prefix + "convw", "convb" and the
// writer's.
void writeStreamingBlock(miltest::FamilyBundle& bundle, miltest::TransformerWriter& writer, miltest::NamedWeights& weights, const std::string& prefix,
                         int rows, int width, int cached);

// numpy (after miltest::transformerOracle), over the weights w and the bundle in folder:
//   b = Backbone(w); b.reset(); h = b.feed(rows)   rows [n, 2048] fp16 values; h: the last row's output
//   v, i = head(w, h)                              each chunk's top k scores (fp16) and ids, chunk by chunk
//   greedy(v, i, suppress)                         the first best candidate not suppressed
//   choose(w, h, suppress)                         greedy over the head, each choice kept for
//   record_choices(outputs)                        "scored" (the rows), "scores", "margin" (the least), "ruled"
//                                                  (the choices a suppressed id would have won)
//   embed(ids)                                     rows of the embedding table
//   encode(w, mel, n)                              mel [128, frames] -> rows [ceil(frames / 8), 2048], in calls of n rows
//   streaming_block(w, prefix, y, cached, call)    the block's rows; call[r]: the call of row r
std::string lfm3AudioOracle(const std::filesystem::path& folder);

// Each value within a half-precision step of the oracle's per rounding it went through, and
// what such a step elsewhere in the row passes on to a small value: the rows are fp16
// outputs of fp16 inputs, and a value the backend computes in fp32 may round the other way
// than numpy's.
void expectHalvesNear(const std::vector<float>& actual, const std::vector<float>& expected, const std::string& what, int roundings);
// The head's recorded predictions against the oracle's choices: each row scored (after the
// rounding of both stages' rows) and the candidates' scores (to 1e-4).
void expectChoicesAsTheOracle(const std::vector<miltest::RecordedPrediction>& scored, const std::map<std::string, miltest::Array>& expected);

}  // namespace sonavel::testing
