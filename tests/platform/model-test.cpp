/*
 * Runs small models written as lambdas through Model and checks what the runtime adds around them:
 * state, declared shapes, output backings, batches, number conversions and load errors. A model is
 * registered under a name, a bundle folder holding that name is written, and Model::load finds the
 * lambda through it, so registering has to come before loading. A prediction passes named arrays
 * to the lambda and returns its outputs, converted to the declared type or written into the
 * caller's arrays. The fixture takes the names out again after each test. The last test adds a
 * second backend for bundles the built-in one does not run.
 */
#include "platform/ml/model.hpp"

#include <bit>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

using Type = MultiArrayDataType;

// Builds an array from values in row-major order. The values go through writeFloats because make
// may pad the rows, so a flat copy could land in the wrong places; it also converts them when type
// is not float32.
std::shared_ptr<MultiArray> floats(MultiArray::Shape shape, std::vector<float> values, Type type = Type::float32) {
    auto array = MultiArray::make(std::move(shape), type);
    writeFloats(*array, values);
    return array;
}

std::shared_ptr<MultiArray> zeros(MultiArray::Shape shape, Type type = Type::float32) {
    return MultiArray::make(std::move(shape), type);
}

// Runs call and gives the case of the ModelError it throws. When nothing is thrown the test is
// already marked as failed, and the returned case only satisfies the signature, so even a test
// expecting bundleNotFound cannot pass by it. Exceptions of other types go on to the caller.
template <class Call>
ModelError::Case failure(Call call) {
    try {
        call();
    } catch (const ModelError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no ModelError";
    return ModelError::Case::bundleNotFound;
}

// A stateful model of two functions over one state: "write" stores x, "accumulate" adds
// x to the store and gives the sum.
BuiltInModel accumulator() {
    // The state is one buffer of two floats, and accumulate is what runs when the configuration
    // names no function.
    BuiltInModel model;
    model.defaultFunction = "accumulate";
    model.state = {{"sum", {{2}, Type::float32}}};
    model.functions["write"] = {.run = [](const FeatureProvider& inputs, ModelState* state) {
        // Copies into the buffer the state owns, so the state does not depend on the caller's
        // array afterwards.
        copyElements(*inputs.requiredFeature("x"), *state->buffer("sum"));
        return BuiltInModel::Outputs{};
    }};
    model.functions["accumulate"] = {.run = [](const FeatureProvider& inputs, ModelState* state) {
        auto x = readFloats(*inputs.requiredFeature("x"));
        auto sum = state->buffer("sum");
        auto total = readFloats(*sum);
        for (std::size_t i = 0; i < 2; ++i) total[i] += x[i];
        // The sum goes to the state and, in an array of its own, to the output, so a later step
        // does not change a result already handed out.
        writeFloats(*sum, total);
        return BuiltInModel::Outputs{{"sum", floats({2}, total)}};
    }};
    return model;
}

// Registers the accumulator for each test and keeps a list of the names a test adds, so that
// TearDown can unregister them and no name leaks into the next test.
class ModelTest : public ::testing::Test {
protected:
    void SetUp() override { registerBuiltInModel("accumulator", accumulator()); }
    void TearDown() override {
        for (const auto& name : registered_) unregisterBuiltInModel(name);
        unregisterBuiltInModel("accumulator");
    }
    // Uses name both as the key of the registration and as the folder of the bundle, so two models
    // in one test need different names. The model is registered first because a bundle naming an
    // unregistered model fails to load as unsupported.
    Model loadRegistered(const std::string& name, BuiltInModel model, ModelConfiguration configuration = {}) {
        registerBuiltInModel(name, std::move(model));
        registered_.push_back(name);
        writeBuiltInModelBundle(folder_ / name, name);
        return Model::load(folder_ / name, configuration);
    }

    testsupport::TemporaryFolder folder_;
    std::vector<std::string> registered_;
};

TEST_F(ModelTest, StateCarriesOverPredictionsAndIsSharedByTheFunctionsOfABundle) {
    writeBuiltInModelBundle(folder_ / "Accumulator.mlmodelc", "accumulator");
    auto writer = Model::load(folder_ / "Accumulator.mlmodelc", {.functionName = "write"});
    auto accumulate = Model::load(folder_ / "Accumulator.mlmodelc");
    ASSERT_TRUE(accumulate.isStateful());
    EXPECT_EQ(Model::functionNames(folder_ / "Accumulator.mlmodelc"), (std::vector<std::string>{"accumulate", "write"}));

    auto state = accumulate.makeState();
    // This is a second, separate state: the three steps below on the first one must leave it at
    // zero.
    auto other = writer.makeState();  // a state of one function serves the other
    DictionaryFeatureProvider x({{"x", floats({2}, {1, 2})}});
    // Adding {1, 2} each time gives {1, 2}, {2, 4} and {3, 6}, which only comes out if the sum
    // survives between calls.
    for (float step = 1; step <= 3; ++step) {
        auto sum = readFloats(*accumulate.prediction(x, *state).requiredFeature("sum"));
        EXPECT_EQ(sum, (std::vector<float>{step, 2 * step}));
    }
    EXPECT_EQ(readFloats(*accumulate.prediction(x, *other).requiredFeature("sum")), (std::vector<float>{1, 2}));

    state->reset();
    EXPECT_EQ(readFloats(*accumulate.prediction(x, *state).requiredFeature("sum")), (std::vector<float>{1, 2}));
    // Storing {10, 20} through the other function replaces the sum, and the next accumulate adds
    // {1, 2} to it, giving {11, 22}.
    writer.prediction(DictionaryFeatureProvider({{"x", floats({2}, {10, 20})}}), *state);
    EXPECT_EQ(readFloats(*state->buffer("sum")), (std::vector<float>{10, 20}));
    EXPECT_EQ(readFloats(*accumulate.prediction(x, *state).requiredFeature("sum")), (std::vector<float>{11, 22}));

    BuiltInModel wider = accumulator();
    // Only the size differs, three elements instead of two; the buffer keeps its name, so the
    // mismatch must be found by comparing shapes.
    wider.state = {{"sum", {{3}, Type::float32}}};
    auto widerModel = loadRegistered("wider", std::move(wider));
    EXPECT_EQ(failure([&] { widerModel.prediction(x, *state); }), ModelError::Case::stateMismatch);
    EXPECT_EQ(failure([&] { accumulate.prediction(x); }), ModelError::Case::stateRequired);
    try {
        // The accumulator declares no inputs, so the error comes from requiredFeature inside its
        // function and has to reach the caller unchanged.
        accumulate.prediction(DictionaryFeatureProvider({}), *state);
        FAIL() << "a missing input went unnoticed";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.errorCase(), ModelError::Case::missingFeature);
        EXPECT_STREQ(error.what(), "The feature x is required but absent.");
    }
}

TEST_F(ModelTest, StateBuffersTakeTheLayoutTheModelAsksFor) {
    BuiltInModel model = accumulator();
    model.state = {{"sum", {{2}, Type::float32}},
                   {"padded", {{2, 3, 5}, Type::float16}},
                   {"dense", {{2, 3, 5}, Type::float16, MultiArrayLayout::dense}}};
    auto loaded = loadRegistered("layouts", std::move(model));
    auto state = loaded.makeState();
    // Without a layout the rows are padded: 5 float16 elements take up 16 places, so the next row
    // is 16 further on and the next block 3 x 16 = 48.
    EXPECT_EQ(state->buffer("padded")->strides(), (MultiArray::Strides{48, 16, 1}));
    EXPECT_FALSE(state->buffer("padded")->isContiguous());
    // Dense leaves no gaps: a row is 5 elements and a block 3 x 5 = 15.
    EXPECT_EQ(state->buffer("dense")->strides(), (MultiArray::Strides{15, 5, 1}));
    EXPECT_TRUE(state->buffer("dense")->isContiguous());
    EXPECT_EQ(state->buffer("dense")->dataType(), Type::float16);
    EXPECT_EQ(failure([&] { state->buffer("k_cache0"); }), ModelError::Case::missingFeature);
}

TEST_F(ModelTest, BundlesThatCannotBeRunFailWithTheirOwnCase) {
    const auto bundle = folder_ / "Encoder.mlmodelc";
    // Makes a step that writes a good bundle and then overwrites its manifest, so the manifest is
    // the only thing wrong with it. The returned lambda keeps a view of text, which must therefore
    // outlive it, as string literals do.
    const auto withManifest = [&](std::string_view text) {
        return [&bundle, text] {
            writeBuiltInModelBundle(bundle, "accumulator");
            testsupport::writeFile(bundle / builtInModelManifest, text);
        };
    };
    // One broken bundle: prepare builds it at the shared path, functionName is the function to ask
    // for (none for the default), and description is the exact message.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<std::string> functionName;
        ModelError::Case expected;
        std::string description;
    };
    const std::string damaged = "The model bundle at " + bundle.string() + " is damaged: ";
    const std::string unsupported = "No model backend on this system can run the model bundle at " + bundle.string() + ".";
    const Case cases[] = {
        {"missing", [] {}, std::nullopt, ModelError::Case::bundleNotFound, "No model bundle at " + bundle.string() + "."},
        {"no marker", [&] { std::filesystem::create_directories(bundle / "weights"); }, std::nullopt,
         ModelError::Case::bundleIncomplete,
         "The model bundle at " + bundle.string() + " is incomplete: coremldata.bin is missing."},
        {"compiled for another runtime",
         [&] {
             // The marker file is there, so loading gets past the completeness check and fails
             // only because no backend takes the bundle.
             std::filesystem::create_directories(bundle);
             testsupport::writeFile(bundle / "coremldata.bin", "\x01\x02");
             testsupport::writeFile(bundle / "model.mil", "program(1.0)");
         },
         std::nullopt, ModelError::Case::unsupportedBundle, unsupported},
        {"unregistered model", [&] { writeBuiltInModelBundle(bundle, "nobody registered this"); }, std::nullopt,
         ModelError::Case::unsupportedBundle, unsupported},
        {"truncated manifest", withManifest("{\"model\": \"accum"), std::nullopt, ModelError::Case::damagedBundle,
         damaged + "its manifest is not a model manifest."},
        {"manifest without a model", withManifest("{\"name\": \"accumulator\"}"), std::nullopt,
         ModelError::Case::damagedBundle, damaged + "its manifest is not a model manifest."},
        {"manifest that is a folder",
         [&] {
             // A folder stands where the manifest should be. The marker has to be written by hand
             // here, since the usual bundle writer is not used.
             std::filesystem::create_directories(bundle / builtInModelManifest);
             testsupport::writeFile(bundle / "coremldata.bin", "");
         },
         std::nullopt, ModelError::Case::damagedBundle, damaged + "its manifest is not a small regular file."},
        {"unknown function", [&] { writeBuiltInModelBundle(bundle, "accumulator"); }, "decode",
         ModelError::Case::unknownFunction, "The model bundle at " + bundle.string() + " has no function named decode."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one path, so anything left by the case before would change what this one
        // tests.
        std::filesystem::remove_all(bundle);
        c.prepare();
        try {
            Model::load(bundle, ModelConfiguration{.functionName = c.functionName});
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
            EXPECT_EQ(error.subject(), bundle.string());
            // One side is a std::string, so this compares the text and not the pointers.
            EXPECT_EQ(error.what(), c.description);
        }
        // Listing the functions must fail in the same way as loading. The unknown function is left
        // out because functionNames is given no function to look for, and that bundle is otherwise
        // good.
        if (c.expected != ModelError::Case::unknownFunction) {
            EXPECT_EQ(failure([&] { Model::functionNames(bundle); }), c.expected);
        }
    }
}

TEST_F(ModelTest, DescriptionsDeclareShapesAndPredictionsHoldInputsToThem) {
    BuiltInModel model;
    model.metadata = {{"chunk_len", "188"}};
    // Each input has another kind of constraint: one fixed shape, a list of shapes, a range for
    // each dimension, and a fixed shape on an input that may be left out. A range is given as
    // lowest and highest size, both allowed, and std::nullopt means no upper limit.
    model.functions["main"] = {
        .inputs = {{"mel", {MultiArrayConstraint::fixed({1, 4})}},
                   {"tokens", {MultiArrayConstraint::enumerated({{1, 2}, {1, 3}}, Type::int32)}},
                   {"audio", {MultiArrayConstraint::ranged({{1, 1}, {2, 8}}, Type::float16)}},
                   {"lengths", {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, Type::int32), .isOptional = true}}},
        .outputs = {{"logits", {MultiArrayConstraint::ranged({{1, 1}, {1, std::nullopt}}, Type::float16)}}},
        .run = [](const FeatureProvider& inputs, ModelState*) {
            // Gives float32 although the output is declared float16; the data type checked below
            // shows that the runtime converts it.
            return BuiltInModel::Outputs{{"logits", zeros(inputs.requiredFeature("audio")->shape())}};
        }};
    auto loaded = loadRegistered("constrained", std::move(model));
    const ModelDescription& description = loaded.modelDescription();
    EXPECT_EQ(description.creatorDefinedMetadata.at("chunk_len"), "188");
    EXPECT_TRUE(description.states.empty());
    const auto& tokens = *description.inputs.at("tokens").multiArrayConstraint;
    EXPECT_EQ(tokens.shapeConstraint.type, MultiArrayShapeConstraint::Type::enumerated);
    // The shape reported for a constraint with several choices is a default: the first of the
    // enumerated shapes, and for ranges the lowest sizes, so {1, 1} and {2, 8} give [1, 2].
    EXPECT_EQ(tokens.shape, (MultiArray::Shape{1, 2}));
    const auto& audio = *description.inputs.at("audio").multiArrayConstraint;
    EXPECT_EQ(audio.shape, (MultiArray::Shape{1, 2}));
    EXPECT_EQ(audio.shapeConstraint.sizeRanges[1], (SizeRange{2, 8}));
    EXPECT_EQ(description.outputs.at("logits").multiArrayConstraint->dataType, Type::float16);

    // The shapes to pass in; without lengths the optional input is left out, and without expected
    // the prediction must succeed.
    struct Case {
        const char* name;
        MultiArray::Shape mel, tokens, audio;
        std::optional<MultiArray::Shape> lengths;
        std::optional<ModelError::Case> expected;
    };
    const Case cases[] = {
        {"declared shapes", {1, 4}, {1, 2}, {1, 2}, std::nullopt, std::nullopt},
        {"the other enumerated shape, the largest range, the optional input", {1, 4}, {1, 3}, {1, 8}, {{1}}, std::nullopt},
        {"a fixed shape differs", {1, 5}, {1, 2}, {1, 2}, std::nullopt, ModelError::Case::featureShapeMismatch},
        {"no such enumerated shape", {1, 4}, {1, 4}, {1, 2}, std::nullopt, ModelError::Case::featureShapeMismatch},
        {"beyond a range", {1, 4}, {1, 2}, {1, 9}, std::nullopt, ModelError::Case::featureShapeMismatch},
        {"below a range", {1, 4}, {1, 2}, {1, 1}, std::nullopt, ModelError::Case::featureShapeMismatch},
        {"another rank", {1, 4}, {1, 2}, {1, 2, 1}, std::nullopt, ModelError::Case::featureShapeMismatch},
        {"an optional input of the wrong shape", {1, 4}, {1, 2}, {1, 2}, {{2}}, ModelError::Case::featureShapeMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictionaryFeatureProvider::Features inputs{
            {"mel", zeros(c.mel)}, {"tokens", zeros(c.tokens, Type::int32)}, {"audio", zeros(c.audio, Type::float16)}};
        // Absent and wrongly shaped are different things: leaving lengths out is accepted, giving
        // it with shape [2] is not.
        if (c.lengths) inputs["lengths"] = zeros(*c.lengths, Type::int32);
        if (c.expected) {
            EXPECT_EQ(failure([&] { loaded.prediction(DictionaryFeatureProvider(inputs)); }), *c.expected);
        } else {
            auto logits = loaded.prediction(DictionaryFeatureProvider(inputs)).requiredFeature("logits");
            // The model takes the shape of its output from audio, so this shows that the accepted
            // array reached it with its shape intact.
            EXPECT_EQ(logits->shape(), c.audio);
            EXPECT_EQ(logits->dataType(), Type::float16);
        }
    }
    try {
        loaded.prediction(DictionaryFeatureProvider(
            {{"mel", zeros({1, 4})}, {"tokens", zeros({1, 2}, Type::int32)}, {"audio", zeros({2, 9}, Type::float16)}}));
        FAIL() << "accepted";
    } catch (const ModelError& error) {
        // Both sizes are out of range, 2 where only 1 is allowed and 9 where 8 is the highest; the
        // message gives the whole shape and, as the declared one, the default [1, 2].
        EXPECT_STREQ(error.what(), "The feature audio has a shape the model does not accept: [2, 9] given, [1, 2] declared.");
    }
    // Here tokens and audio are absent, and unlike lengths they are not optional.
    EXPECT_EQ(failure([&] { loaded.prediction(DictionaryFeatureProvider({{"mel", zeros({1, 4})}})); }),
              ModelError::Case::missingFeature);
}

// "scores" is x + 1 in a padded [2, 20] array; "extra" [3] comes only when "more" is given.
BuiltInModel scorer() {
    BuiltInModel model;
    model.functions["main"] = {.run = [](const FeatureProvider& inputs, ModelState*) {
        // The array is padded, so writing it to a dense backing must go element by element along
        // both sets of strides.
        auto scores = zeros({2, 20});
        auto x = readFloats(*inputs.requiredFeature("x"));
        for (auto& value : x) value += 1;
        writeFloats(*scores, x);
        BuiltInModel::Outputs outputs{{"scores", scores}};
        // Leaving out an output is how the tests get a backing that has nothing to receive.
        if (inputs.featureValue("more")) outputs["extra"] = floats({3}, {1, 2, 3});
        return outputs;
    }};
    return model;
}

TEST_F(ModelTest, OutputBackingsAreWrittenAlongTheirOwnStridesOrLeftAsTheyWere) {
    auto model = loadRegistered("scorer", scorer());
    // The values 0 to 39 are all different, so an element written to the wrong place shows up.
    std::vector<float> x(40);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    DictionaryFeatureProvider inputs({{"x", floats({2, 20}, x)}});

    // A dense backing over storage of our own, with a guard after the 40 elements.
    std::vector<float> storage(41, -7);
    // The array only borrows storage, which must stay alive and must not be resized while scores
    // is in use. Strides {20, 1} put element [1, 0] at index 20, right after the first row; index
    // 40 belongs to no element.
    auto scores = MultiArray::borrowing(storage.data(), storage.size() * sizeof(float), {2, 20}, Type::float32, {20, 1});
    auto extra = floats({3}, {9, 9, 9});
    PredictionOptions options{.outputBackings = {{"scores", scores}, {"extra", extra}}};
    auto outputs = model.prediction(inputs, options);
    EXPECT_TRUE(options.wroteBacking(outputs, "scores"));
    // The output is the backing itself, not an array with equal contents.
    EXPECT_EQ(outputs.featureValue("scores"), scores);
    for (std::size_t i = 0; i < 40; ++i) ASSERT_EQ(storage[i], x[i] + 1) << i;
    // A copy that ran past the last element, or followed the padded strides of the source, would
    // overwrite the guard.
    EXPECT_EQ(storage[40], -7);
    // Without the input more there is no extra output, so its backing keeps the nines and is not
    // reported as written.
    EXPECT_FALSE(options.wroteBacking(outputs, "extra"));
    EXPECT_EQ(outputs.featureValue("extra"), nullptr);
    EXPECT_EQ(readFloats(*extra), (std::vector<float>{9, 9, 9}));

    DictionaryFeatureProvider more({{"x", floats({2, 20}, x)}, {"more", zeros({1})}});
    // The same options are used again, now with an input that makes the model produce extra.
    EXPECT_TRUE(options.wroteBacking(model.prediction(more, options), "extra"));
    EXPECT_EQ(readFloats(*extra), (std::vector<float>{1, 2, 3}));

    // A backing that does not fit is refused, and no other backing is written either.
    struct Case {
        const char* name;
        std::shared_ptr<MultiArray> backing;
        std::string description;
    };
    const Case misfits[] = {
        {"shape", zeros({2, 19}),
         "The output backing for scores does not match the output: [2, 19] float32 given, [2, 20] float32 produced."},
        {"data type", zeros({2, 20}, Type::float16),
         "The output backing for scores does not match the output: [2, 20] float16 given, [2, 20] float32 produced."},
    };
    for (const auto& c : misfits) {
        SCOPED_TRACE(c.name);
        // This backing fits and the model does produce extra, so the fives survive only if the
        // backings are checked before the first one is written.
        auto untouched = floats({3}, {5, 5, 5});
        PredictionOptions refused{.outputBackings = {{"scores", c.backing}, {"extra", untouched}}};
        try {
            model.prediction(more, refused);
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.errorCase(), ModelError::Case::outputBackingRejected);
            EXPECT_EQ(error.what(), c.description);
        }
        EXPECT_EQ(readFloats(*untouched), (std::vector<float>{5, 5, 5}));
    }
}

TEST_F(ModelTest, ABatchGivesWhatSingleCallsGiveInOrder) {
    auto model = loadRegistered("scorer", scorer());
    std::vector<DictionaryFeatureProvider> inputs;
    for (int i = 0; i < 4; ++i) {
        // Every element is i, so the scores are all i + 1 and results in the wrong order would
        // differ: input 2 gives 3.
        std::vector<float> x(40, static_cast<float>(i));
        inputs.emplace_back(DictionaryFeatureProvider::Features{{"x", floats({2, 20}, x)}});
    }
    const auto results = model.predictions(ArrayBatchProvider(inputs));
    ASSERT_EQ(results.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(readFloats(*results[i].requiredFeature("scores")),
                  readFloats(*model.prediction(inputs[i]).requiredFeature("scores")));
        EXPECT_EQ(readFloats(*results[i].requiredFeature("scores"))[0], static_cast<float>(i) + 1);
    }
    EXPECT_TRUE(model.predictions(ArrayBatchProvider(std::vector<DictionaryFeatureProvider>{})).empty());

    writeBuiltInModelBundle(folder_ / "Accumulator.mlmodelc", "accumulator");
    auto stateful = Model::load(folder_ / "Accumulator.mlmodelc");
    // A batch call takes no state, so a stateful model has to refuse it.
    EXPECT_EQ(failure([&] { stateful.predictions(ArrayBatchProvider(inputs)); }), ModelError::Case::stateRequired);
}

// f(i) = (0.37 i - 3) / 7 for the 60 elements of a [3, 20] output, given three ways: in
// float32 declared as float16 (the runtime converts it), as a float32 view in column-major
// storage, and in float64.
BuiltInModel referenceHead() {
    BuiltInModel model;
    model.functions["main"] = {
        .outputs = {{"half", {MultiArrayConstraint::fixed({3, 20}, Type::float16)}}},
        .run = [](const FeatureProvider&, ModelState*) {
            // Computed in float64, like the numpy reference, so the two sides differ only if the
            // rounding afterwards does.
            const auto f = [](std::size_t i) { return (0.37 * static_cast<double>(i) - 3.0) / 7.0; };
            auto half = zeros({3, 20});
            auto wide = zeros({3, 20}, Type::float64);
            auto storage = std::make_shared<std::vector<float>>(60);
            // Strides {1, 3} put the three rows side by side: element [r, c] is at 3c + r. The
            // array does not own the memory; the empty lambda holds storage and so keeps it alive
            // as long as the array keeps its release function.
            auto strided = MultiArray::borrowing(storage->data(), 60 * sizeof(float), {3, 20}, Type::float32, {1, 3},
                                                 [storage] {});
            // Element i is at row i / 20 and column i % 20. For i = 25 that is row 1, column 5,
            // which goes to index 5 x 3 + 1 = 16 of the column-major storage.
            for (std::size_t i = 0; i < 60; ++i) {
                half->setValue(i, static_cast<float>(f(i)));
                wide->setValue(i, f(i));
                (*storage)[(i % 20) * 3 + i / 20] = static_cast<float>(f(i));
            }
            return BuiltInModel::Outputs{{"half", half}, {"strided", strided}, {"wide", wide}};
        }};
    return model;
}

TEST_F(ModelTest, HalfPrecisionAndStridedOutputsReadBackAsAFloat64ReferenceRounds) {
    auto model = loadRegistered("reference-head", referenceHead());
    auto outputs = model.prediction(DictionaryFeatureProvider({}));
    // Checked first, because without a real float16 and a real strided output the comparisons
    // below would not exercise the conversions they are for.
    ASSERT_EQ(outputs.requiredFeature("half")->dataType(), Type::float16);
    ASSERT_FALSE(outputs.requiredFeature("strided")->isContiguous());

    // numpy rounds the float64 reference: to float32, and from there to float16.
    auto oracle = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import numpy as np\n"
         "f = (0.37 * np.arange(60, dtype=np.float64) - 3.0) / 7.0\n"
         "single = f.astype(np.float32)\n"
         "half = single.astype(np.float16).astype(np.float32)\n"
         "for values in (half, single):\n"
         "    print(' '.join(str(b) for b in values.view(np.uint32)))\n"});
    ASSERT_EQ(oracle.status, 0) << oracle.error;
    std::istringstream lines(oracle.output);
    // Reads the next line of the oracle's output, so the order of the calls must be the order of
    // printing: half, then single. The floats travel as the integers of their bits, which keeps
    // them exact where decimal text might round.
    const auto expected = [&lines] {
        std::string line;
        std::getline(lines, line);
        std::istringstream words(line);
        std::vector<float> values;
        for (std::uint32_t bits; words >> bits;) values.push_back(std::bit_cast<float>(bits));
        return values;
    };
    const std::vector<float> half = expected();
    const std::vector<float> single = expected();
    // Guards against an oracle that printed too little.
    ASSERT_EQ(half.size(), 60u);
    EXPECT_EQ(readFloats(*outputs.requiredFeature("half")), half);
    EXPECT_EQ(readFloats(*outputs.requiredFeature("strided")), single);
    // The float64 output is rounded once, on reading, and must match the float32 values of numpy
    // bit for bit in effect.
    EXPECT_EQ(readFloats(*outputs.requiredFeature("wide")), single);
    EXPECT_NE(half, single);  // half precision did round
}

// A second backend that runs bundles holding "identity.txt", as another runtime would.
class IdentityBackend final : public ModelBackend {
    // Returns its input array as y. The description stays empty, so it declares no inputs to check
    // and no states, which is why the model counts as stateless.
    class Identity final : public ModelFunction {
    public:
        const ModelDescription& description() const override { return description_; }
        DictionaryFeatureProvider predict(const FeatureProvider& inputs, ModelState*, const PredictionOptions&) const override {
            return DictionaryFeatureProvider({{"y", inputs.requiredFeature("x")}});
        }

    private:
        ModelDescription description_;
    };

public:
    std::unique_ptr<ModelFunction> load(const std::filesystem::path& bundle, const ModelConfiguration&) const override {
        // Returning null says that the bundle is not for this backend, which is different from
        // throwing because it is broken.
        if (!std::filesystem::exists(bundle / "identity.txt")) return nullptr;
        return std::make_unique<Identity>();
    }
};

TEST_F(ModelTest, AddedBackendsRunWhatTheBuiltInOneDoesNot) {
    // The test does not take the backend out again; it answers only for folders holding
    // identity.txt, so the bundles of the other tests are not affected.
    addModelBackend(std::make_shared<IdentityBackend>());
    const auto bundle = folder_ / "Identity.mlmodelc";
    std::filesystem::create_directories(bundle);
    // Even for another backend the marker must be there, or loading would stop at an incomplete
    // bundle.
    testsupport::writeFile(bundle / "coremldata.bin", "");
    testsupport::writeFile(bundle / "identity.txt", "");
    auto model = Model::load(bundle);
    auto x = floats({3}, {3, 3, 3});
    EXPECT_EQ(model.prediction(DictionaryFeatureProvider({{"x", x}})).featureValue("y"), x);
    EXPECT_FALSE(model.isStateful());
    EXPECT_THROW(model.makeState(), ModelError);
    // It lists no functions: the default of a backend recognises nothing.
    EXPECT_EQ(failure([&] { Model::functionNames(bundle); }), ModelError::Case::unsupportedBundle);
}

}  // namespace
}  // namespace platform
