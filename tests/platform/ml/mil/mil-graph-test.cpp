/*
 * Checks how MIL program text becomes a MilGraph: which shapes inference gives, how open sizes are
 * carried, and which programs are refused and with what message. The helpers assemble a
 * one-function program as text, parse it, and pass its function 0 to MilGraph::build, so a case
 * runs through the parser as well as the graph builder. Successful builds are inspected through
 * the graph's values, while refused ones come back from graphFailure as a ModelError whose case
 * and exact detail are compared. The shape table takes its expected sizes from a Python run
 * instead of from numbers written by hand.
 */
#include "platform/ml/mil/mil-graph.hpp"

#include <gtest/gtest.h>

#include "platform/ml/mil/mil-parser.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "platform/ml/mil/support/mil-samples.hpp"
#include "platform/ml/model-error.hpp"

namespace platform::mil {
namespace {

using Shape = std::vector<std::int64_t>;

// Writes a shape as it stands inside a tensor type, so {2, 1, 4} becomes "[2, 1, 4]". An empty
// shape gives "[]", which is how a scalar input is declared here.
std::string shapeText(const Shape& shape) {
    std::string text = "[";
    for (std::size_t k = 0; k < shape.size(); ++k) text += (k ? ", " : "") + std::to_string(shape[k]);
    return text + "]";
}

// A one-function program: its parameters, statements and outputs.
std::string graphProgram(const std::string& parameters, const std::string& statements, const std::string& outputs,
                         const std::string& opset = "ios18") {
    return "program(1.3)\n{\n    func main<" + opset + ">(" + parameters + ") {\n" + statements + "    } -> (" + outputs + ");\n}\n";
}

std::string fp32Parameters(const std::vector<std::pair<std::string, Shape>>& inputs) {
    std::string parameters;
    // The separator is wrapped in std::string because two string literals can't be joined with +.
    // The names become the program's parameter names and are the ones the op call refers to.
    for (const auto& [name, shape] : inputs) parameters += std::string(parameters.empty() ? "" : ", ") + "tensor<fp32, " + shapeText(shape) + "> " + name;
    return parameters;
}

// Builds a graph with inferOnly set and no loadBlob callback or description, for tests that look
// at shapes alone. A ModelError from parsing or building goes through to the caller.
MilGraph inferOnly(const std::string& text) {
    const auto program = parseMilProgram(text);
    return MilGraph::build(program.functions.at(0), {.subject = "bundle", .inferOnly = true});
}

// The ModelError a program's load gives, or a failure when it loads.
ModelError graphFailure(const std::string& text, GraphBuildOptions options = {}) {
    // The options are taken by value, so the subject can be set here without touching the caller's
    // copy. It is the "bundle" that appears inside what().
    options.subject = "bundle";
    try {
        // Parsing is inside the try block too, so a ModelError from the parser is returned just
        // like one from the build. Exceptions of other types are not caught and end the test.
        const auto program = parseMilProgram(text);
        MilGraph::build(program.functions.at(0), options);
    } catch (const ModelError& error) {
        return error;
    }
    // ADD_FAILURE records the failure but doesn't leave the function, so a value must still be
    // returned. Its detail "none" matches no expected text, and the caller's own comparison then
    // fails as well.
    ADD_FAILURE() << "the program loads:\n" << text;
    return ModelError(ModelError::Case::damagedBundle, "bundle", "none");
}

// One row of the shape table, stating the same computation twice. The input names serve both
// sides: they are parameters of the MIL program and variables in the Python expression, so call
// and python must use them unchanged.
struct InferenceCase {
    const char* name;
    std::vector<std::pair<std::string, Shape>> inputs;
    // Written without the name attribute, which the test appends when it prints the statement.
    std::string call;    // the op call of output y
    std::string python;  // the same computation on numpy arrays (F: torch.nn.functional)
    // The element type printed for y. It has to be the type the op yields, so argmax sets int32,
    // whatever integer type numpy returns, since the comparison covers sizes and not types.
    const char* outputType = "fp32";
    const char* opset = "ios18";
};

// Output shapes from numpy and torch on zero arrays of the inputs' shapes, against what
// inference gives. The program prints every output size as "?", so the sizes are
// inference's own.
TEST(MilGraph, InferredShapesMatchNumpyAndTorch) {
    // The script needs torch for its convolution cases and runs as a whole, so without torch the
    // numpy cases are skipped too.
    if (!miltest::hasTorch()) GTEST_SKIP() << "python3-torch is not installed";
    // Both sides order some arguments differently. MIL's custom pad lists begin and end from the
    // first spatial axis, [1, 2, 0, 3], while F.pad starts at the last axis, hence (0, 3, 1, 2);
    // the 9 by 10 input becomes 12 by 13 and gives 8 by 11. In slices, a masked bound is written
    // as an open one in Python, and a squeezed axis takes its begin index and ignores its end. A
    // begin and end both past the axis, 7:9 on size 6, must give size 0, not an error.
    const std::vector<InferenceCase> cases = {
        {"broadcast of three ranks", {{"a", {2, 1, 4}}, {"b", {3, 1}}}, "add(x = a, y = b)", "np.add(a, b)"},
        {"broadcast of a scalar", {{"a", {5, 6}}, {"b", {}}}, "mul(x = a, y = b)", "a * b"},
        {"broadcast from both sides", {{"a", {1, 7, 1}}, {"b", {4, 1, 3}}}, "maximum(x = a, y = b)", "np.maximum(a, b)"},
        {"sum keeping dims", {{"x", {2, 3, 4}}}, "reduce_sum(x = x, axes = tensor<int32, [2]>([1, -1]), keep_dims = bool(true))",
         "np.sum(x, axis=(1, -1), keepdims=True)"},
        {"mean dropping dims", {{"x", {2, 3, 4}}}, "reduce_mean(x = x, axes = tensor<int32, [1]>([0]), keep_dims = bool(false))",
         "np.mean(x, axis=0)"},
        {"max of everything", {{"x", {2, 3, 4}}}, "reduce_max(x = x, keep_dims = bool(false))", "np.max(x)"},
        {"max of everything kept", {{"x", {2, 3, 4}}}, "reduce_max(x = x, keep_dims = bool(true))", "np.max(x, keepdims=True)"},
        {"prod over two axes", {{"x", {2, 3, 4, 5}}}, "reduce_prod(x = x, axes = tensor<int32, [2]>([-4, 2]), keep_dims = bool(false))",
         "np.prod(x, axis=(0, 2))"},
        {"argmax kept", {{"x", {2, 3, 4}}}, "reduce_argmax(x = x, axis = int32(-2), keep_dims = bool(true))",
         "np.expand_dims(np.argmax(x, axis=-2), -2)", "int32"},
        {"conv1d valid with stride", {{"x", {1, 4, 11}}, {"w", {6, 4, 3}}},
         "conv(x = x, weight = w, strides = tensor<int32, [1]>([2]), pad_type = string(\"valid\"))", "F.conv1d(t(x), t(w), stride=2)"},
        {"conv2d custom pad and dilation", {{"x", {1, 2, 9, 10}}, {"w", {4, 2, 3, 3}}},
         "conv(x = x, weight = w, pad_type = string(\"custom\"), pad = tensor<int32, [4]>([1, 2, 0, 3]), dilations = tensor<int32, [2]>([2, 1]))",
         "F.conv2d(F.pad(t(x), (0, 3, 1, 2)), t(w), dilation=(2, 1))"},
        {"conv2d same with strides", {{"x", {1, 2, 9, 10}}, {"w", {4, 2, 3, 3}}},
         "conv(x = x, weight = w, strides = tensor<int32, [2]>([2, 3]), pad_type = string(\"same\"))", "same(x, w, (2, 3), (1, 1), False)"},
        {"conv1d same_lower dilated", {{"x", {2, 3, 12}}, {"w", {5, 3, 4}}},
         "conv(x = x, weight = w, strides = tensor<int32, [1]>([2]), dilations = tensor<int32, [1]>([2]), pad_type = string(\"same_lower\"))",
         "same(x, w, (2,), (2,), True)"},
        {"grouped conv2d", {{"x", {2, 6, 8, 8}}, {"w", {9, 2, 3, 3}}}, "conv(x = x, weight = w, groups = int32(3), pad_type = string(\"valid\"))",
         "F.conv2d(t(x), t(w), groups=3)"},
        {"conv3d with bias", {{"x", {1, 2, 5, 6, 7}}, {"w", {3, 2, 2, 3, 1}}, {"bias", {3}}},
         "conv(x = x, weight = w, bias = bias, strides = tensor<int32, [3]>([1, 2, 3]), pad_type = string(\"valid\"))",
         "F.conv3d(t(x), t(w), t(bias), stride=(1, 2, 3))"},
        {"slice with negative stride", {{"x", {5, 6, 7}}},
         "slice_by_index(x = x, begin = tensor<int32, [3]>([1, -1, 0]), end = tensor<int32, [3]>([4, 0, 7]), stride = tensor<int32, [3]>([1, -2, 3]))",
         "x[1:4:1, -1:0:-2, 0:7:3]"},
        {"slice with masks", {{"x", {5, 6, 7}}},
         "slice_by_index(x = x, begin = tensor<int32, [3]>([2, 0, 3]), end = tensor<int32, [3]>([0, 4, 0]), stride = tensor<int32, [3]>([2, 1, 1]), "
         "begin_mask = tensor<bool, [3]>([false, true, false]), end_mask = tensor<bool, [3]>([true, false, false]), "
         "squeeze_mask = tensor<bool, [3]>([false, false, true]))",
         "x[2::2, :4, 3]"},
        {"slice reversed and open", {{"x", {5, 6}}},
         "slice_by_index(x = x, begin = tensor<int32, [2]>([0, 4]), end = tensor<int32, [2]>([0, -100]), stride = tensor<int32, [2]>([-1, -1]), "
         "begin_mask = tensor<bool, [2]>([true, false]), end_mask = tensor<bool, [2]>([true, false]))",
         "x[::-1, 4:-100:-1]"},
        {"slice clamped past both ends", {{"x", {5, 6}}},
         "slice_by_index(x = x, begin = tensor<int32, [2]>([-10, 7]), end = tensor<int32, [2]>([100, 9]))", "x[-10:100, 7:9]"},
        {"slice down to a scalar", {{"x", {5, 6}}},
         "slice_by_index(x = x, begin = tensor<int32, [2]>([-1, 2]), end = tensor<int32, [2]>([0, 0]), "
         "squeeze_mask = tensor<bool, [2]>([true, true]))",
         "x[-1, 2]"},
        {"reshape with -1", {{"x", {2, 3, 4}}}, "reshape(x = x, shape = tensor<int32, [2]>([4, -1]))", "np.reshape(x, (4, -1))"},
        {"reshape to a scalar", {{"x", {1, 1}}}, "reshape(x = x, shape = tensor<int32, [0]>([]))", "np.reshape(x, ())"},
        // ios17 aligns zeros with x's sizes from the right (the example of the definition).
        {"reshape copying sizes", {{"x", {2, 50}}}, "reshape(x = x, shape = tensor<int32, [4]>([1, 0, -1, 0]))", "np.empty((1, 1, 2, 50))"},
    };
    std::map<std::string, miltest::Array> inputs;
    // Worked through for the same_lower case: size 12, kernel 4, stride 2 and dilation 2 give out
    // = 6 and total = 5 * 2 + 2 * 3 + 1 - 12 = 5, split as 3 before and 2 after. New pairs go in
    // front of pads because F.pad expects the last axis first.
    std::string script = R"(
import torch.nn.functional as F
def t(a):
    return torch.from_numpy(np.ascontiguousarray(a))
def same(x, w, strides, dilations, lower):
    # The frameworks' "same": as many outputs as ceil(size / stride), the padding split
    # evenly with the odd one at the end (at the start for same_lower).
    pads = []
    for size, kernel, stride, dilation in zip(x.shape[2:], w.shape[2:], strides, dilations):
        out = -(-size // stride)
        total = max((out - 1) * stride + dilation * (kernel - 1) + 1 - size, 0)
        begin = (total + 1) // 2 if lower else total // 2
        pads = [begin, total - begin] + pads
    return F.conv1d(F.pad(t(x), pads), t(w), stride=strides, dilation=dilations) if x.ndim == 3 else \
        F.conv2d(F.pad(t(x), pads), t(w), stride=strides, dilation=dilations)
)";
    // The cases are gathered into one script, so Python runs once for the whole table.
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // Many cases name their input x, so the shared input map needs a prefix per case, such as
        // "c3_x". The bindings give the short name back just before the expression that uses it.
        const std::string prefix = "c" + std::to_string(k) + "_";
        std::string bindings;
        for (const auto& [name, shape] : cases[k].inputs) {
            miltest::Array zeros{.shape = shape};
            zeros.values.assign(zeros.count(), 0.0f);
            inputs[prefix + name] = zeros;
            bindings += name + " = inputs['" + prefix + name + "']; ";
        }
        // np.shape accepts numpy arrays, scalars and torch tensors, so one line serves every
        // expression. A scalar result yields an empty array, and its expected shape is then empty
        // as well.
        script += bindings + "\noutputs['" + std::to_string(k) + "'] = np.array(np.shape(" + cases[k].python + "), dtype=np.int64)\n";
    }
    const auto shapes = miltest::runPython(script, inputs, true);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& test = cases[k];
        SCOPED_TRACE(test.name);
        // A missing result ends the whole test, because the at() below would throw on it.
        ASSERT_TRUE(shapes.count(std::to_string(k)));
        Shape expected;
        // Sizes come back as floats, which hold integers this small exactly.
        for (float size : shapes.at(std::to_string(k)).values) expected.push_back(static_cast<std::int64_t>(size));
        // The rank is still printed, taken from the expected shape. A wrong inferred rank
        // therefore shows up as a ModelError from the build, and a wrong size in the comparison
        // below.
        std::string open = "[";
        for (std::size_t d = 0; d < expected.size(); ++d) open += d ? ", ?" : "?";
        open += "]";
        const std::string text = graphProgram(fp32Parameters(test.inputs), "        tensor<" + std::string(test.outputType) + ", " + open + "> y = " + test.call + "[name = string(\"y\")];\n",
                                              "y", test.opset);
        MilGraph graph;
        // Catching here lets the remaining cases run after one program is refused.
        try {
            graph = inferOnly(text);
        } catch (const ModelError& error) {
            ADD_FAILURE() << error.what() << "\n" << text;
            continue;
        }
        const auto& y = graph.value(graph.body.outputs.at(0));
        EXPECT_EQ(y.type.dims.vector(), expected) << text;
    }
}

TEST(MilGraph, SymbolicSizesFlowThroughAndMeetPrintedSizes) {
    // The time axis is open: "same" convolutions of stride 1 keep it, adding two of them
    // keeps it, a reduction drops it; a slice with computed bounds takes the sizes the
    // program prints where inference cannot know them.
    const auto graph = inferOnly(graphProgram(
        "tensor<fp32, [1, 4, ?]> x, tensor<fp32, [8, 4, 3]> w, tensor<int32, [3]> b",
        "        tensor<fp32, [1, 8, ?]> c = conv(x = x, weight = w, pad_type = string(\"same\"))[name = string(\"c\")];\n"
        "        tensor<fp32, [1, 8, ?]> d = conv(x = x, weight = w, pad_type = string(\"same\"))[name = string(\"d\")];\n"
        "        tensor<fp32, [1, 8, ?]> s = add(x = c, y = d)[name = string(\"s\")];\n"
        "        tensor<fp32, [1, 8]> m = reduce_mean(x = s, axes = tensor<int32, [1]>([-1]), keep_dims = bool(false))[name = string(\"m\")];\n"
        "        tensor<fp32, [1, 2, ?]> y = slice_by_index(x = s, begin = b, end = tensor<int32, [3]>([1, 4, 9]))[name = string(\"y\")];\n",
        "m, y"));
    // Finds a value by its printed name and returns a copy of its sizes. An unknown name is
    // recorded as a failure and gives empty Dims.
    auto dims = [&](const char* name) {
        for (const auto& value : graph.values) {
            if (value.name == name) return value.type.dims;
        }
        ADD_FAILURE() << "no value " << name;
        return Dims{};
    };
    // An open size is held as a negative number. Comparing c and s with this very number proves
    // that they carry the same symbol as x, which a check for "some open size" would not.
    const auto time = dims("x")[2];
    EXPECT_LT(time, 0);
    EXPECT_EQ(dims("c"), (Dims{1, 8, time}));
    EXPECT_EQ(dims("s"), (Dims{1, 8, time}));
    EXPECT_EQ(dims("m"), (Dims{1, 8}));
    const auto sliced = dims("y");
    // The begin bound b is an input, so its value is unknown while building. Sizes 1 and 2 come
    // from the printed type, and the printed "?" stays open.
    EXPECT_EQ(sliced[0], 1);
    EXPECT_EQ(sliced[1], 2);
    EXPECT_LT(sliced[2], 0);
}

TEST(MilGraph, OpsTheBackendLacksAreAllNamedBeforeAnyWeightIsRead) {
    int blobsRead = 0;
    // The counter is captured by reference, so it still counts when graphFailure works on its own
    // copy of the options.
    GraphBuildOptions options{.loadBlob = [&](const std::string&, std::uint64_t, MilDataType, const Dims&, const std::string&) {
        ++blobsRead;
        return std::shared_ptr<const ConstantData>();
    }};
    const std::string blob = "tensor<fp32, [4]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))";
    const std::string text = graphProgram(
        "tensor<fp32, [1, 4]> x",
        "        tensor<fp32, [4]> w = const()[name = string(\"w\"), val = " + blob + "];\n"
        "        tensor<fp32, [1, 4]> a = non_maximum_suppression(x = x)[name = string(\"a\")];\n"
        "        tensor<fp32, [1, 4]> b = non_maximum_suppression(x = a)[name = string(\"b\")];\n"
        "        tensor<fp32, [1, 4]> c = conv_quantized(x = b)[name = string(\"c\")];\n"
        "        tensor<fp32, [1, 4]> d = add(x = c, y = w)[name = string(\"d\")];\n",
        "d", "ios17");
    const auto error = graphFailure(text, options);
    // Missing ops are an unsupported bundle, not a damaged one: the program itself may be well
    // formed.
    EXPECT_EQ(error.errorCase(), ModelError::Case::unsupportedBundle);
    // The names are in alphabetical order with their use counts, not in program order:
    // conv_quantized comes last in the program but first here. The supported const and add are
    // left out.
    EXPECT_EQ(error.detail(), "this backend lacks: conv_quantized (ios17) x1, non_maximum_suppression (ios17) x2");
    EXPECT_EQ(blobsRead, 0);

    // An opset newer than an op's newest revision counts that op too, and so does an op
    // whose kernel is not built.
    const auto newer = graphFailure(graphProgram("tensor<fp32, [4]> x", "        tensor<fp32, [4]> y = relu(x = x)[name = string(\"y\")];\n", "y", "ios19"));
    EXPECT_EQ(newer.detail(), "this backend lacks: relu (ios19) x1");
    // Kept in a named variable because the options hold a pointer to it, which must stay valid
    // during the build.
    const auto registry = OpRegistry::builtIn().without("relu");
    const auto removed = graphFailure(graphProgram("tensor<fp32, [4]> x", "        tensor<fp32, [4]> y = relu(x = x)[name = string(\"y\")];\n", "y"),
                                      {.registry = &registry});
    EXPECT_EQ(removed.detail(), "this backend lacks: relu (ios18) x1");
    EXPECT_EQ(removed.what(), std::string("No model backend on this system can run the model bundle at bundle: this backend lacks: relu (ios18) x1."));

    // usedOps needs no build and counts supported ops too, so const and add appear here although
    // the error above omits them.
    const auto uses = MilGraph::usedOps(parseMilProgram(text).functions.at(0));
    EXPECT_EQ(opUsesText(uses), "add (ios17) x1, const (ios17) x1, conv_quantized (ios17) x1, non_maximum_suppression (ios17) x2");
}

TEST(MilGraph, FaultsOfTheProgramAreDamagedWithTheirPlace) {
    const std::string x = "tensor<fp32, [2, 3]> x";
    // Expected columns can be counted from the text. In "add(x = x, y = z)" the second argument
    // begins at column 45, so the message points at the parameter name and not at z. With no
    // statements, the undefined output is reported at 3:46, the opening brace of the function
    // body. In the case that redefines x, y is never defined either, yet the repeated name is what
    // gets reported.
    const struct {
        const char* name;
        std::string statements;
        std::string detail;
    } cases[] = {
        {"a name used before it is defined", "        tensor<fp32, [2, 3]> y = add(x = x, y = z)[name = string(\"y\")];\n",
         "model.mil:4:45: the value z is used before it is defined"},
        {"a value that uses itself", "        tensor<fp32, [2, 3]> y = add(x = x, y = y)[name = string(\"y\")];\n",
         "model.mil:4:45: the value y is used before it is defined"},
        {"a name defined twice", "        tensor<fp32, [2, 3]> x = relu(x = x)[name = string(\"again\")];\n",
         "model.mil:4:9: the value x is defined twice"},
        {"a printed shape inference contradicts", "        tensor<fp32, [2, 4]> y = relu(x = x)[name = string(\"y\")];\n",
         "model.mil:4:9: op y (relu): the output y is inferred as tensor<fp32, [2, 3]>, the program prints tensor<fp32, [2, 4]>"},
        {"a printed rank inference contradicts", "        tensor<fp32, [6]> y = relu(x = x)[name = string(\"y\")];\n",
         "model.mil:4:9: op y (relu): the output y is inferred as tensor<fp32, [2, 3]>, the program prints tensor<fp32, [6]>"},
        {"shapes that do not broadcast", "        tensor<fp32, [2, 3]> y = add(x = x, y = tensor<fp32, [2]>([0x0p+0, 0x0p+0]))[name = string(\"y\")];\n",
         "model.mil:4:9: op y (add): the shapes [2, 3] and [2] do not broadcast"},
        {"a required parameter missing", "        tensor<fp32, [2, 3]> y = add(x = x)[name = string(\"y\")];\n",
         "model.mil:4:9: op y (add): the required parameter y is missing"},
        {"a parameter given twice", "        tensor<fp32, [2, 3]> y = add(x = x, x = x, y = x)[name = string(\"y\")];\n",
         "model.mil:4:45: op y (add): the parameter x is given twice"},
        {"an output count the op does not give", "        tensor<fp32, [2, 3]> y, tensor<fp32, [2, 3]> z = relu(x = x)[name = string(\"y\")];\n",
         "model.mil:4:9: op y (relu) gives 1 outputs, the program names 2"},
        {"an output that is not defined", "", "model.mil:3:46: the value y is used before it is defined"},
    };
    for (const auto& [name, statements, detail] : cases) {
        SCOPED_TRACE(name);
        const auto error = graphFailure(graphProgram(x, statements, "y"));
        EXPECT_EQ(error.errorCase(), ModelError::Case::damagedBundle);
        EXPECT_EQ(error.detail(), detail);
    }
}

TEST(MilGraph, TheSignatureMustAgreeWithTheDescription) {
    const std::string text = graphProgram("tensor<fp32, [1, 4]> x", "        tensor<fp32, [1, 4]> y = relu(x = x)[name = string(\"y\")];\n", "y");
    // Builds a description with one input and one output, by default x and y of shape [1, 4] to
    // match the program. Each case below changes a single thing, so its message has one cause.
    auto describe = [](MultiArrayConstraint input, std::string inputName = "x", std::string outputName = "y") {
        ModelDescription description;
        description.inputs[inputName] = miltest::array(std::move(input));
        description.outputs[outputName] = miltest::array(MultiArrayConstraint::fixed({1, 4}));
        return description;
    };
    const auto good = describe(MultiArrayConstraint::fixed({1, 4}));
    // The matching description must load first. This shows that the program is sound and that the
    // refusals below come from the changed descriptions.
    EXPECT_NO_THROW(MilGraph::build(parseMilProgram(text).functions.at(0), {.description = &good, .subject = "bundle"}));
    const struct {
        const char* name;
        ModelDescription description;
        std::string detail;
    } cases[] = {
        {"another type", describe(MultiArrayConstraint::fixed({1, 4}, MultiArrayDataType::float16)),
         "the input x is fp32 in the program, float16 in the description"},
        {"another rank", describe(MultiArrayConstraint::fixed({4})), "the input x has rank 2 in the program, 1 in the description"},
        {"another input name", describe(MultiArrayConstraint::fixed({1, 4}), "features"), "it has no input features"},
        {"another output name", describe(MultiArrayConstraint::fixed({1, 4}), "x", "logits"), "it has no output logits"},
    };
    for (const auto& [name, description, detail] : cases) {
        SCOPED_TRACE(name);
        // The options take the address of the table's entry, which outlives the call.
        const auto error = graphFailure(text, {.description = &description});
        EXPECT_EQ(error.errorCase(), ModelError::Case::damagedBundle);
        // These disagreements share a prefix placed at the "func" keyword, 3:5, since they concern
        // the signature and no single statement.
        EXPECT_EQ(error.detail(), "model.mil:3:5: function main disagrees with coremldata.bin: " + detail);
    }
}

}  // namespace
}  // namespace platform::mil
