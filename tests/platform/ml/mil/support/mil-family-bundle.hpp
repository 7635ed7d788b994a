#pragma once
// What conformance tests of the model families write: a program whose weights are blobs of
// one weight file, with the family's real feature names and shapes, and the named random
// weights handed to the numpy oracle that re-implements the same network.
//
//   miltest::NamedWeights weights;
//   miltest::FamilyBundle joint;
//   joint.program.input("tensor<fp32, [1, 640, 1]>", "decoder_step");
//   joint.program.op("... = linear(x = d, weight = " + joint.weight(weights.add("w", {8, 640}, 0.1f)) + ")");
//   joint.write(folder / "Joint.mlmodelc", {{"x", miltest::rangedLast({1}, 4000)}});
//   auto expected = miltest::runPython(oracle, weights.arrays);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/model-error.hpp"

namespace miltest {

// Random weights by name, each from the next seed, uniform in [-scale, scale).
struct NamedWeights {
    std::map<std::string, Array> arrays;
    std::uint32_t seed = 100;

    Array& add(const std::string& name, std::vector<std::int64_t> shape, float scale);
    // The weight of the name, drawn on first use: one weight that several bundles of a family share.
    Array& shared(const std::string& name, std::vector<std::int64_t> shape, float scale);
};

struct FamilyBundle {
    ProgramBuilder program{"ios17"};
    BlobFileWriter blobs;
    std::map<std::string, std::string> metadata{};  // the maker's metadata the family reads

    // The blob literal of a weight, stored as fp32.
    std::string weight(const Array& array);
    // The description of the program's features, the named inputs flexible as given.
    platform::mil::BundleDescription description(const std::map<std::string, platform::MultiArrayConstraint>& flexible = {}) const;
    // coremldata.bin, metadata.json, model.mil and the weights.
    void write(const std::filesystem::path& bundle, const std::map<std::string, platform::MultiArrayConstraint>& flexible = {}) const;
};

// The statements of a front end over "waveform" [1, N]: the filters [F, 1, taps] every stride
// samples, log(1 + x²), as "features" [1, frames, F].
void addFilterBankFrontEnd(FamilyBundle& bundle, const Array& filters, int stride);

// The weights of a transducer's prediction network and joint, drawn so that its greedy
// decoding reads like a trained one's rather than repeating a piece: the prediction network
// is h = tanh(predict · embed[token] + recur · h_before), 640 wide, whose recurrence keeps most
// of h_before; the joint scores jointEncoder · frame + jointDecoder · h + jointBias. The blank
// is the last id and scores blankLogit alone, a threshold the pieces (ids below pieces) pass
// now and then as the frames go by; the other ids are held far down. A piece's row of
// jointDecoder points against the state it leaves, so it scores low while the state holds it.
// Names: "embed" [vocabulary, 32], "predict" [640, 32], "recur" [640, 640], "jointEncoder"
// [vocabulary, frameWidth], "jointDecoder" [vocabulary, 640], "jointBias" [vocabulary].
void addTransducerWeights(NamedWeights& weights, int vocabulary, int pieces, int frameWidth, float blankLogit);
// That prediction network over the inputs token [1, 1] (int32) and tokenLength [1] it adds,
// and "h_in" and "c_in" [2, 1, 640] (h_before is the second layer's): the values "pd" [1, 1,
// 640], "h_out" (the first layer half the second) and "c_out" (half c_in plus h_out).
void addTransducerPrediction(FamilyBundle& bundle, const NamedWeights& weights, const std::string& token, const std::string& tokenLength);
// That joint over the values frame [1, frameWidth] and prediction [1, 640]: the value out
// [1, vocabulary].
void addTransducerJoint(FamilyBundle& bundle, const NamedWeights& weights, const std::string& frame, const std::string& prediction,
                        const std::string& out);

// Sizes fixed but for a last one ranged from 1 to upper.
platform::MultiArrayConstraint rangedLast(std::vector<std::size_t> fixed, std::size_t upper,
                                          platform::MultiArrayDataType type = platform::MultiArrayDataType::float32);

// An op this backend lacks, which tests of refused bundles write in place of one it runs.
inline constexpr const char* lackingOp = "crop_resize";
// Rewrites the written bundle's program with its first call of op made a call of lackingOp.
void replaceOpWithLacking(const std::filesystem::path& bundle, const std::string& op);
// What load threw, after checking it is a ModelError unsupportedBundle that names lackingOp
// (of the program's opset) and that the bundle is still there; none, failing the test, when
// load throws nothing.
std::optional<platform::ModelError> expectRefusedAndKept(const std::function<void()>& load, const std::filesystem::path& bundle,
                                                         const std::string& opset = "ios17");

}  // namespace miltest
