#include "platform/ml/model.hpp"

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

std::shared_ptr<MultiArray> floats(std::initializer_list<float> values) {
    auto array = MultiArray::make({values.size()}, MultiArrayDataType::float32);
    std::copy(values.begin(), values.end(), array->data<float>());
    return array;
}

// A stateful model of two functions over one state: "write" stores x, "accumulate" adds
// x to the store and gives the sum.
BuiltInModel accumulator() {
    BuiltInModel model;
    model.defaultFunction = "accumulate";
    model.state = {{"sum", {{2}, MultiArrayDataType::float32}}};
    model.functions["write"] = [](const FeatureProvider& inputs, ModelState* state) {
        auto x = inputs.requiredFeature("x");
        auto sum = state->buffer("sum");
        for (std::size_t i = 0; i < 2; ++i) sum->setValue(i, x->value(i));
        return DictionaryFeatureProvider::Features{};
    };
    model.functions["accumulate"] = [](const FeatureProvider& inputs, ModelState* state) {
        auto x = inputs.requiredFeature("x");
        auto sum = state->buffer("sum");
        auto out = MultiArray::make({2}, MultiArrayDataType::float32);
        for (std::size_t i = 0; i < 2; ++i) {
            sum->setValue(i, sum->value(i) + x->value(i));
            out->setValue(i, sum->value(i));
        }
        return DictionaryFeatureProvider::Features{{"sum", out}};
    };
    return model;
}

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override { registerBuiltInModel("accumulator", accumulator()); }
    void TearDown() override { unregisterBuiltInModel("accumulator"); }
    testsupport::TemporaryFolder folder_;
};

TEST_F(ModelTest, FunctionsOfAStatefulBundleShareOneStatePerHandle) {
    writeBuiltInModelBundle(folder_ / "Accumulator.mlmodelc", "accumulator");
    ModelConfiguration writeFunction{.functionName = "write"};
    auto writer = Model::load(folder_ / "Accumulator.mlmodelc", writeFunction);
    auto accumulate = Model::load(folder_ / "Accumulator.mlmodelc");
    ASSERT_TRUE(accumulate.isStateful());

    auto first = writer.makeState();
    auto second = accumulate.makeState();
    DictionaryFeatureProvider x({{"x", floats({1, 2})}});
    writer.prediction(DictionaryFeatureProvider({{"x", floats({10, 20})}}), *first);
    accumulate.prediction(x, *first);
    auto sum = accumulate.prediction(x, *first).requiredFeature("sum");
    EXPECT_EQ(sum->value(0), 12);
    EXPECT_EQ(sum->value(1), 24);
    EXPECT_EQ(accumulate.prediction(x, *second).requiredFeature("sum")->value(1), 2);

    try {
        accumulate.prediction(x);
        FAIL() << "a stateful model ran without its state";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.errorCase(), ModelError::Case::stateRequired);
    }
    try {
        accumulate.prediction(DictionaryFeatureProvider({}), *first);
        FAIL() << "a missing input went unnoticed";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.errorCase(), ModelError::Case::missingFeature);
        EXPECT_STREQ(error.what(), "The feature x is required but absent.");
    }
}

TEST_F(ModelTest, BundlesThatCannotBeRunFailWithTheirOwnCase) {
    const auto bundle = folder_ / "Encoder.mlmodelc";
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::optional<std::string> functionName;
        ModelError::Case expected;
        std::string description;
    };
    const Case cases[] = {
        {"missing", [] {}, std::nullopt, ModelError::Case::bundleNotFound, "No model bundle at " + bundle.string() + "."},
        {"no marker", [&] { std::filesystem::create_directories(bundle / "weights"); }, std::nullopt,
         ModelError::Case::bundleIncomplete,
         "The model bundle at " + bundle.string() + " is incomplete: coremldata.bin is missing."},
        {"compiled for another runtime",
         [&] {
             std::filesystem::create_directories(bundle);
             testsupport::writeFile(bundle / "coremldata.bin", "\x01\x02");
             testsupport::writeFile(bundle / "model.mil", "program(1.0)");
         },
         std::nullopt, ModelError::Case::unsupportedBundle,
         "No model backend on this system can run the model bundle at " + bundle.string() + "."},
        {"unregistered model", [&] { writeBuiltInModelBundle(bundle, "nobody registered this"); }, std::nullopt,
         ModelError::Case::unsupportedBundle,
         "No model backend on this system can run the model bundle at " + bundle.string() + "."},
        {"unknown function", [&] { writeBuiltInModelBundle(bundle, "accumulator"); }, "decode",
         ModelError::Case::unknownFunction,
         "The model bundle at " + bundle.string() + " has no function named decode."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(bundle);
        c.prepare();
        try {
            Model::load(bundle, ModelConfiguration{.functionName = c.functionName});
            ADD_FAILURE() << "loaded";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
            EXPECT_EQ(error.subject(), bundle.string());
            EXPECT_EQ(error.what(), c.description);
        }
    }
}

// A second backend that runs bundles holding "identity.txt", as another runtime would.
class IdentityBackend final : public ModelBackend {
    class Identity final : public ModelFunction {
    public:
        const StateDescription& stateDescription() const override { return none_; }
        DictionaryFeatureProvider predict(const FeatureProvider& inputs, ModelState*) const override {
            return DictionaryFeatureProvider({{"y", inputs.requiredFeature("x")}});
        }

    private:
        StateDescription none_;
    };

public:
    std::unique_ptr<ModelFunction> load(const std::filesystem::path& bundle, const ModelConfiguration&) const override {
        if (!std::filesystem::exists(bundle / "identity.txt")) return nullptr;
        return std::make_unique<Identity>();
    }
};

TEST_F(ModelTest, AddedBackendsRunWhatTheBuiltInOneDoesNot) {
    addModelBackend(std::make_shared<IdentityBackend>());
    const auto bundle = folder_ / "Identity.mlmodelc";
    std::filesystem::create_directories(bundle);
    testsupport::writeFile(bundle / "coremldata.bin", "");
    testsupport::writeFile(bundle / "identity.txt", "");
    auto model = Model::load(bundle);
    auto x = floats({3});
    EXPECT_EQ(model.prediction(DictionaryFeatureProvider({{"x", x}})).featureValue("y"), x);
    EXPECT_FALSE(model.isStateful());
    EXPECT_THROW(model.makeState(), ModelError);
}

}  // namespace
}  // namespace platform
