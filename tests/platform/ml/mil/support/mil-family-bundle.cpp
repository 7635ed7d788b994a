/*
 * Builds bundles whose weights come from reproducible random draws and are handed, as the same
 * arrays, to a Python oracle. NamedWeights keeps the arrays by name, FamilyBundle::weight copies
 * one into the blob file and returns the literal a statement embeds, and FamilyBundle::write puts
 * the finished program, description and blobs on disk. The transducer and filter bank helpers
 * append statements to such a bundle and leave the writing to the caller. The last two functions
 * serve refusal tests: one edits a bundle already written, the other checks the error its loading
 * gives.
 */
#include "platform/ml/mil/support/mil-family-bundle.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace miltest {

// The seed rises before the draw, so the first weight uses 101 and the values depend on the order
// of the calls. Adding a name again replaces its array. The returned reference survives later
// additions, since a std::map does not move its elements.
Array& NamedWeights::add(const std::string& name, std::vector<std::int64_t> shape, float scale) {
    return arrays[name] = randomArray(std::move(shape), ++seed, -scale, scale);
}

// When the name exists, shape and scale are ignored and no seed is used up, so the draws that
// follow do not shift.
Array& NamedWeights::shared(const std::string& name, std::vector<std::int64_t> shape, float scale) {
    const auto drawn = arrays.find(name);
    return drawn != arrays.end() ? drawn->second : add(name, std::move(shape), scale);
}

// Appends a blob on each call, so embedding the same array twice stores it twice. The literal
// carries the record offset that addFloats returns.
std::string FamilyBundle::weight(const Array& array) {
    std::string sizes;
    for (std::size_t k = 0; k < array.shape.size(); ++k) sizes += (k ? ", " : "") + std::to_string(array.shape[k]);
    return blobLiteral(fmt::format("tensor<fp32, [{}]>", sizes), blobs.addFloats(platform::mil::MilDataType::fp32, array.values));
}

namespace {

// Inputs not named in flexible keep the constraint that describeProgram derived from the program.
platform::mil::BundleDescription describeFlexible(const platform::mil::MilProgram& parsed,
                                                  const std::map<std::string, platform::MultiArrayConstraint>& flexible,
                                                  const std::map<std::string, std::string>& metadata) {
    auto description = describeProgram(parsed);
    for (const auto& [name, constraint] : flexible) description.topLevel.inputs[name].multiArrayConstraint = constraint;
    for (const auto& [key, value] : metadata) description.topLevel.creatorDefinedMetadata[key] = value;
    return description;
}

}  // namespace

platform::mil::BundleDescription FamilyBundle::description(const std::map<std::string, platform::MultiArrayConstraint>& flexible) const {
    return describeFlexible(program.program(), flexible, metadata);
}

// The program is built once and serves both the description and model.mil, so the two agree.
// Weights must have been added through weight() before this call, or the file lacks their blobs.
void FamilyBundle::write(const std::filesystem::path& bundle, const std::map<std::string, platform::MultiArrayConstraint>& flexible) const {
    MilBundleWriter writer(bundle);
    const auto parsed = program.program();
    const auto described = describeFlexible(parsed, flexible, metadata);
    writer.writeDescription(described);
    writer.writeMetadata(described);
    writer.writeProgram(parsed);
    writer.writeWeights(blobs);
}

// Draws the six arrays in a fixed order, since the order decides their seeds, then overwrites
// chosen rows. pieces must be below vocabulary, because the last id is the blank and its zeroed
// row must not be rewritten by the loop over pieces.
void addTransducerWeights(NamedWeights& weights, int vocabulary, int pieces, int frameWidth, float blankLogit) {
    constexpr int width = 640, embedding = 32;
    const auto& embed = weights.add("embed", {vocabulary, embedding}, 1.0f).values;
    const auto& predict = weights.add("predict", {width, embedding}, 0.3f).values;
    auto& recur = weights.add("recur", {width, width}, 0.01f).values;
    // Index k * 641 is the diagonal of the 640 by 640 matrix, so the recurrence is 0.8 times the
    // identity plus noise of at most 0.01.
    for (std::size_t k = 0; k < std::size_t(width); ++k) recur[k * (width + 1)] += 0.8f;
    auto& fromFrame = weights.add("jointEncoder", {vocabulary, frameWidth}, 0.6f).values;
    auto& fromState = weights.add("jointDecoder", {vocabulary, width}, 0.05f).values;
    auto& bias = weights.add("jointBias", {vocabulary}, 0.5f).values;
    const auto blank = std::size_t(vocabulary - 1);
    // With vocabulary 10 and pieces 6, ids 6, 7 and 8 get -30 and id 9 is the blank.
    for (std::size_t id = std::size_t(pieces); id < blank; ++id) bias[id] = -30.0f;
    bias[blank] = blankLogit;
    // Zero rows in both matrices leave the blank's bias as its whole score, whatever the frame and
    // state.
    std::fill_n(fromFrame.begin() + std::ptrdiff_t(blank * std::size_t(frameWidth)), frameWidth, 0.0f);
    std::fill_n(fromState.begin() + std::ptrdiff_t(blank * width), width, 0.0f);
    // Each piece's row: minus the unit vector of the state it leaves behind from a fresh one.
    for (std::size_t id = 0; id < std::size_t(pieces); ++id) {
        std::vector<float> state(width);
        double norm = 0;
        for (std::size_t k = 0; k < std::size_t(width); ++k) {
            float sum = 0;
            // A fresh state is zero, so the recurrent term drops out and the embedding term alone
            // gives the state.
            for (std::size_t j = 0; j < std::size_t(embedding); ++j) sum += predict[k * embedding + j] * embed[id * embedding + j];
            state[k] = std::tanh(sum);
            norm += double(state[k]) * state[k];
        }
        // Dividing by the length makes a unit row, so its product with that same state is minus
        // the state's length, which stays below the square root of 640, about 25.3.
        for (std::size_t k = 0; k < std::size_t(width); ++k) fromState[id * width + k] = float(-state[k] / std::sqrt(norm));
    }
}

// The embedded token and the second layer of h_in, cut out by the slice from [1, 0, 0] to [2, 1,
// 640], add up to ps, whose tanh is pd. Since pd becomes the second layer of h_out, feeding h_out
// back as h_in continues the recurrence. The value names are fixed, so a program can take these
// statements once, and declaring outputs is left to the caller.
void addTransducerPrediction(FamilyBundle& bundle, const NamedWeights& weights, const std::string& token, const std::string& tokenLength) {
    bundle.program.input("tensor<int32, [1, 1]>", token)
        .input("tensor<int32, [1]>", tokenLength)
        .input("tensor<fp32, [2, 1, 640]>", "h_in")
        .input("tensor<fp32, [2, 1, 640]>", "c_in")
        .op("tensor<fp32, [1, 1, 32]> pe = gather(x = " + bundle.weight(weights.arrays.at("embed")) + ", indices = " + token +
            ", axis = int32(0), batch_dims = int32(0), validate_indices = bool(false))")
        .op("tensor<fp32, [1, 1, 640]> pp = linear(x = pe, weight = " + bundle.weight(weights.arrays.at("predict")) + ")")
        .op("tensor<fp32, [1, 1, 640]> ph = slice_by_index(x = h_in, begin = tensor<int32, [3]>([1, 0, 0]), end = tensor<int32, [3]>([2, 1, 640]))")
        .op("tensor<fp32, [1, 1, 640]> pr = linear(x = ph, weight = " + bundle.weight(weights.arrays.at("recur")) + ")")
        .op("tensor<fp32, [1, 1, 640]> ps = add(x = pp, y = pr)")
        .op("tensor<fp32, [1, 1, 640]> pd = tanh(x = ps)")
        .op("tensor<fp32, [1, 1, 640]> pf = mul(x = pd, y = fp32(0.5))")
        .op("tensor<fp32, [2, 1, 640]> h_out = concat(values = (pf, pd), axis = int32(0), interleave = bool(false))")
        .op("tensor<fp32, [2, 1, 640]> pc = mul(x = c_in, y = fp32(0.5))")
        .op("tensor<fp32, [2, 1, 640]> c_out = add(x = pc, y = h_out)");
}

void addTransducerJoint(FamilyBundle& bundle, const NamedWeights& weights, const std::string& frame, const std::string& prediction,
                        const std::string& out) {
    // The bias has one entry per id, so its length gives the vocabulary for the result types.
    const auto vocabulary = weights.arrays.at("jointBias").shape.at(0);
    bundle.program.op(fmt::format("tensor<fp32, [1, {}]> ja = linear(x = {}, weight = {}, bias = {})", vocabulary, frame,
                                  bundle.weight(weights.arrays.at("jointEncoder")), bundle.weight(weights.arrays.at("jointBias"))))
        .op(fmt::format("tensor<fp32, [1, {}]> jb = linear(x = {}, weight = {})", vocabulary, prediction, bundle.weight(weights.arrays.at("jointDecoder"))))
        .op(fmt::format("tensor<fp32, [1, {}]> {} = add(x = ja, y = jb)", vocabulary, out));
}

// Without padding, N samples give (N - taps) / stride + 1 frames, rounded down: 1600 samples, 400
// taps and stride 160 give 8. The length stays "?" in the types because it follows the waveform.
// Adding 1 before the log maps silence to 0 instead of minus infinity.
void addFilterBankFrontEnd(FamilyBundle& bundle, const Array& filters, int stride) {
    const auto bank = filters.shape.at(0);
    bundle.program.input("tensor<fp32, [1, ?]>", "waveform")
        .op("tensor<fp32, [1, 1, ?]> a = expand_dims(x = waveform, axes = tensor<int32, [1]>([1]))")
        .op(fmt::format("tensor<fp32, [1, {}, ?]> f = conv(x = a, weight = {}, strides = tensor<int32, [1]>([{}]), pad_type = string(\"valid\"), "
                        "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
                        bank, bundle.weight(filters), stride))
        .op(fmt::format("tensor<fp32, [1, {}, ?]> f2 = square(x = f)", bank))
        .op(fmt::format("tensor<fp32, [1, {}, ?]> f3 = add(x = f2, y = fp32(1))", bank))
        .op(fmt::format("tensor<fp32, [1, {}, ?]> l = log(x = f3)", bank))
        .op(fmt::format("tensor<fp32, [1, ?, {}]> features = transpose(x = l, perm = tensor<int32, [3]>([0, 2, 1]))", bank))
        .output("features");
}

// A fixed size is a range with equal bounds: {1} with upper 4000 gives 1 to 1, then 1 to 4000.
platform::MultiArrayConstraint rangedLast(std::vector<std::size_t> fixed, std::size_t upper, platform::MultiArrayDataType type) {
    std::vector<platform::SizeRange> ranges;
    for (const std::size_t size : fixed) ranges.push_back({.lowerBound = size, .upperBound = size});
    ranges.push_back({.lowerBound = 1, .upperBound = upper});
    return platform::MultiArrayConstraint::ranged(ranges, type);
}

void replaceOpWithLacking(const std::filesystem::path& bundle, const std::string& op) {
    const auto file = bundle / "model.mil";
    auto text = testsupport::readFile(file);
    // The leading " = " and the closing "(" make the match a whole op name, so conv does not hit
    // conv_transpose. The arguments of the call stay as they were.
    const auto call = " = " + op + "(";
    const auto at = text.find(call);
    ASSERT_NE(at, std::string::npos) << file << " calls no " << op;
    text.replace(at, call.size(), std::string(" = ") + lackingOp + "(");
    testsupport::writeFile(file, text);
}

// An exception of another type than ModelError passes through to the caller. The checks are EXPECT
// ones because the fatal ASSERT macros need a function returning void.
std::optional<platform::ModelError> expectRefusedAndKept(const std::function<void()>& load, const std::filesystem::path& bundle,
                                                         const std::string& opset) {
    std::optional<platform::ModelError> refusal;
    try {
        load();
    } catch (const platform::ModelError& error) {
        refusal = error;
    }
    EXPECT_TRUE(refusal) << "no error";
    if (refusal) {
        EXPECT_EQ(refusal->errorCase(), platform::ModelError::Case::unsupportedBundle) << refusal->what();
        // For the default opset the message must contain "this backend lacks: crop_resize
        // (ios17)".
        const auto named = fmt::format("this backend lacks: {} ({})", lackingOp, opset);
        EXPECT_NE(std::string(refusal->what()).find(named), std::string::npos) << refusal->what();
    }
    EXPECT_TRUE(std::filesystem::exists(bundle / "model.mil")) << "an unsupported bundle is kept";
    return refusal;
}

}  // namespace miltest
