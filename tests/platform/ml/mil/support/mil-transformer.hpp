#pragma once
// Pre-norm transformer decoder layers written into a family's program, with their named
// random weights, and the same layers in numpy (transformerOracle) for the oracle scripts:
// one layer over a whole causal sequence (a prefill) and one generate step over key/value
// caches kept in fp16 state, as the token decoders of the speech families are built.
//
//   miltest::TransformerShape shape{.model = 32, .heads = 2, .headSize = 16, .hidden = 64, .cache = 48};
//   miltest::TransformerWriter writer(bundle, weights, shape);
//   writer.stepMask("cur_len");                     // begin, end and valid of the step
//   writer.step("l0_", "x", "y0", "kv_k_0", "kv_v_0");
//   // numpy: y, kc, vc = layer_step(w, 'l0_', x, kc, vc, pos)

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/ml/mil/support/mil-family-bundle.hpp"

namespace miltest {

struct TransformerShape {
    int model = 32;     // width of a position
    int heads = 2;      // attention heads (the caches hold as many)
    int headSize = 16;  // heads x headSize may differ from model: the projections map between them
    int hidden = 64;    // of the feed-forward block
    int cache = 48;     // positions of a key/value cache
    int batch = 1;      // rows run side by side (two for classifier-free guidance), each with its own cache rows
};

class TransformerWriter {
public:
    TransformerWriter(FamilyBundle& bundle, NamedWeights& weights, TransformerShape shape);

    // The values one generate step at position (an int32 [1] value) needs: "begin" and "end"
    // of its cache row, "valid" (the cache positions up to it).
    void stepMask(const std::string& position);
    // One layer at one position, in [batch, 1, model] -> out, its key and value written into
    // the fp16 state caches [batch, heads, cache, headSize] at the step's row and attended up to it.
    void step(const std::string& prefix, const std::string& in, const std::string& out, const std::string& keyState,
              const std::string& valueState);
    // The self-attention of a step over caches passed in and out as fp16 tensors (a decoder
    // that keeps no state): the step's key and value written at its row of keyCache /
    // valueCache [batch, heads, cache, headSize] as keyOut / valueOut, attended under mask
    // (a bool or additive value broadcast to [batch, heads, 1, cache]).
    void stepOverCaches(const std::string& prefix, const std::string& in, const std::string& out, const std::string& keyCache,
                        const std::string& valueCache, const std::string& keyOut, const std::string& valueOut, const std::string& mask);

    // The causal mask of a sequence of length positions: "causal", [length, length].
    void causalMask(int length);
    // One layer over a sequence (self-attention, then the feed-forward block), in
    // [batch, length, model] -> out, its keys and values as prefix + "keys" / "values",
    // [batch, heads, length, headSize]; mask is a bool or additive mask value.
    void sequence(const std::string& prefix, const std::string& in, const std::string& out, int length, const std::string& mask = "causal");

    // The pieces of a layer, each with its residual and its own pre-norm.
    void selfAttention(const std::string& prefix, const std::string& in, const std::string& out, int length, const std::string& mask);
    // Queries from in, keys and values from memory [batch, memoryLength, memoryWidth].
    void crossAttention(const std::string& prefix, const std::string& in, const std::string& out, const std::string& memory, int memoryLength,
                        int memoryWidth, int length, const std::string& mask);
    void feedForward(const std::string& prefix, const std::string& in, const std::string& out, int length);
    // For attention over a cache of another layout: the pre-norm, then q, k and v of in split
    // into heads as prefix + "qt", "kt", "vt" [batch, heads, length, headSize]; and the
    // attended heads [batch, heads, length, headSize] joined, projected and added to in.
    void projections(const std::string& prefix, const std::string& in, int length);
    void attentionOutput(const std::string& prefix, const std::string& attended, const std::string& in, const std::string& out, int length);
    // Rotary positions, the halves of each head rotated against each other: in [batch, heads,
    // length, headSize] (fp32) times cos plus in with its halves swapped, the first negated,
    // times sin; cos and sin are fp32 values broadcast to in (one row of headSize per position).
    void rotary(const std::string& in, const std::string& out, const std::string& cos, const std::string& sin, int length);

private:
    std::string batched(const char* type, const std::vector<int>& sizes) const;
    std::string weight(const std::string& name, int rows, int columns);
    void norm(const std::string& out, const std::string& in, int length);
    // prefix + name + "t": [1, heads, length, headSize] from a linear of in [1, length, width].
    void heads(const std::string& prefix, const std::string& name, const std::string& in, int length, int width);
    // The step's key and value in fp16 at its row of the caches keyCache / valueCache: the
    // updated caches as prefix + "ku" / "vu".
    void updateCaches(const std::string& prefix, const std::string& keyCache, const std::string& valueCache);
    // fp16 caches in fp32 as prefix + "kall" / "vall", what the step attends.
    void widenCaches(const std::string& prefix, const std::string& keys, const std::string& values);
    int attentionWidth() const { return shape_.heads * shape_.headSize; }

    FamilyBundle& bundle_;
    NamedWeights& weights_;
    TransformerShape shape_;
    std::map<std::string, std::string> written_;  // blob literals by weight name: a function shares its bundle's blobs
};

// numpy definitions of the same layers over the weights dictionary w (float64), one batch row
// at a time, masks bool (false masked) or additive, broadcast to [heads, T, S]:
//   layer_sequence(w, prefix, x, heads, mask=causal) -> (y, keys, values)   x [T, model]; keys [heads, T, headSize]
//   self_attention(w, prefix, x, heads, mask) -> (y, keys, values)
//   cross_attention(w, prefix, x, memory, heads, mask) -> y                 memory [S, memoryWidth]
//   feed_forward(w, prefix, x) -> y
//   layer_step(w, prefix, x, kc, vc, pos) -> y         x [model]; kc, vc [heads, cache, headSize],
//                                                      row pos written (rounded to fp16) in place
//   attention_step(w, prefix, x, kc, vc, pos, mask, stored=True) -> y
//                                                      the self-attention of layer_step alone; a step
//                                                      over caches passed in and out (stored=False)
//                                                      attends its own row unrounded, as the backend
//                                                      computes fp16 in fp32 and rounds only what it
//                                                      stores or hands out
//   rotary(x, cos, sin) -> x rotated                   x [..., T, headSize]; cos, sin [T, headSize]
//   half(x) -> x rounded to fp16, in float64
extern const char* const transformerOracle;

// A bundle of layers sequence layers, causal, over [1, positions, shape.model] input "x",
// written to path; returns the name of its output. The weights go into weights.
std::string writeSequenceLayers(const std::filesystem::path& path, NamedWeights& weights, const TransformerShape& shape, int layers, int positions);

}  // namespace miltest
