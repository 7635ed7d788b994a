/*
 * Loads SortformerModels over a scripted model that runs in the test process, so the checks see
 * exactly which arrays reach the model and control which outputs come back. The fixture registers
 * the script under a name, writes a bundle that refers to that name and loads it. A shared Seen
 * joins the two sides: a test sets the wanted outputs before a run and reads the recorded inputs
 * after it. Further tests cover the geometry read from model metadata, the choice of compute
 * units, and fetching a bundle through the hub fixture.
 */
#include "sonavel/diarizer/sortformer/sortformer-models.hpp"

#include <mutex>

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/diarizer/sortformer/sortformer-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayDataType;
using ModelNames::Sortformer::ModelPrecision;
using ModelNames::Sortformer::Variant;

// What the scripted model saw, and which outputs it gives.
struct Seen {
    // The scripted run holds this from start to end, and a test takes it while it changes the
    // script of a model already loaded.
    std::mutex lock;
    // Keyed by feature name. Each run overwrites the entries it receives, so a test reads the
    // values of the latest run.
    std::map<std::string, std::vector<float>> inputs;
    std::set<std::string> outputs = {"speaker_preds_out", "chunk_pre_encoder_embs_out", "chunk_pre_encoder_lengths_out"};
    // When true, the chunk_pre_encoder_lengths_out array is present but has no elements, which is
    // a different case from the output being absent.
    bool emptyLengths = false;
    MultiArrayDataType embeddingType = MultiArrayDataType::float32;
};

// The closure keeps its own share of seen and reads it on every run, so changes made after
// registration take effect at the next run without loading again.
platform::BuiltInModel scriptedModel(std::shared_ptr<Seen> seen, std::map<std::string, std::string, std::less<>> metadata) {
    platform::BuiltInModel model;
    model.metadata = std::move(metadata);
    model.functions["main"].run = [seen](const platform::FeatureProvider& inputs, platform::ModelState*) {
        std::lock_guard guard(seen->lock);
        for (const auto& name : inputs.featureNames()) seen->inputs[name] = platform::readFloats(*inputs.requiredFeature(name));
        platform::BuiltInModel::Outputs outputs;
        // An output not listed in seen->outputs is skipped entirely. Otherwise its values go into
        // a one-dimensional array of the given type.
        const auto give = [&](const std::string& name, std::vector<float> values, MultiArrayDataType type) {
            if (!seen->outputs.contains(name)) return;
            auto array = MultiArray::make({values.size()}, type);
            platform::writeFloats(*array, values);
            outputs[name] = array;
        };
        // Both spellings carry the same values, so predictions alone cannot show which name was
        // read; the lengths below can.
        for (const char* name : {"speaker_preds_out", "speaker_preds"}) give(name, {0.25f, 0.5f}, MultiArrayDataType::float32);
        for (const char* name : {"chunk_pre_encoder_embs_out", "chunk_pre_encoder_embs"}) {
            give(name, {1.5f, 2.5f, 3.5f}, seen->embeddingType);
        }
        // The suffixed name reports 7 and the plain one 5, so the chunkLength of a result tells
        // which of the two was used.
        give("chunk_pre_encoder_lengths_out", seen->emptyLengths ? std::vector<float>{} : std::vector<float>{7},
             MultiArrayDataType::int32);
        give("chunk_pre_encoder_lengths", {5}, MultiArrayDataType::int32);
        return outputs;
    };
    return model;
}

class SortformerModelsTest : public ::testing::Test {
protected:
    // Registration is by name and not tied to the fixture object, so it is undone here before
    // another test uses the same name.
    void TearDown() override { platform::unregisterBuiltInModel("test-sortformer"); }
    // May be called several times in one test, as the metadata cases do: each call registers the
    // name with new metadata, rewrites the same bundle and loads it afresh.
    SortformerModels models(std::map<std::string, std::string, std::less<>> metadata = {}) {
        platform::registerBuiltInModel("test-sortformer", scriptedModel(seen, std::move(metadata)));
        platform::writeBuiltInModelBundle(folder / "Sortformer.mlmodelc", "test-sortformer");
        return SortformerModels::load(config, folder / "Sortformer.mlmodelc", platform::ComputeUnits::cpuOnly);
    }
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    testsupport::TemporaryFolder folder;
    SortformerConfig config = SortformerConfig::defaultConfig();
};

TEST_F(SortformerModelsTest, InputsArePaddedOrCutAndOutputsReadByTheirNames) {
    const auto model = models();
    EXPECT_EQ(model.mainModel().configuration().computeUnits, platform::ComputeUnits::cpuOnly);
    // The model's arrays hold 112 * 128 = 14336 chunk values, 40 * 512 = 20480 FIFO values and 188
    // * 512 = 96256 cache values. This chunk is 50 values too long, the FIFO fills 3 of 40 rows
    // and the cache is empty.
    const std::vector<float> chunk(112 * 128 + 50, 1.0f);  // longer than the array: cut
    const std::vector<float> fifo(3 * 512, 2.0f);  // shorter: zero-padded
    const auto output = model.runMainModel(chunk, 112, {}, 0, fifo, 3, config);
    EXPECT_EQ(seen->inputs["chunk"], std::vector<float>(112 * 128, 1.0f));
    std::vector<float> paddedFifo(40 * 512, 0.0f);
    std::fill_n(paddedFifo.begin(), 3 * 512, 2.0f);
    EXPECT_EQ(seen->inputs["fifo"], paddedFifo);
    EXPECT_EQ(seen->inputs["spkcache"], std::vector<float>(188 * 512, 0.0f));
    EXPECT_EQ(seen->inputs["fifo_lengths"], std::vector<float>{3});
    EXPECT_EQ(seen->inputs["chunk_lengths"], std::vector<float>{112});
    EXPECT_EQ(output.predictions, (std::vector<float>{0.25f, 0.5f}));
    EXPECT_EQ(output.chunkEmbeddings, (std::vector<float>{1.5f, 2.5f, 3.5f}));
    EXPECT_EQ(output.chunkLength, 7);
    // A second, shorter FIFO clears what the first left behind.
    model.runMainModel(chunk, 112, {}, 0, {}, 0, config);
    EXPECT_EQ(seen->inputs["fifo"], std::vector<float>(40 * 512, 0.0f));
    // Cut to 32 bits, a length of 2^40 would become 0 and pass unnoticed, so the call has to throw
    // instead.
    EXPECT_THROW(model.runMainModel(chunk, std::int64_t(1) << 40, {}, 0, {}, 0, config), SortformerError);
}

TEST_F(SortformerModelsTest, OutputNamesFallBackAndMissingOnesFailInOrder) {
    struct Case {
        std::string name;
        std::set<std::string> outputs;
        bool emptyLengths;
        std::string failure;  // empty: works
        std::int64_t length;
    };
    // The failing cases also fix the order of the checks: predictions, then lengths, then
    // embeddings. "no lengths" lacks the embeddings too, yet its error names the lengths.
    const std::vector<Case> cases = {
        {"plain names", {"speaker_preds", "chunk_pre_encoder_embs", "chunk_pre_encoder_lengths"}, false, "", 5},
        {"empty lengths fall back", {"speaker_preds_out", "chunk_pre_encoder_embs_out", "chunk_pre_encoder_lengths_out",
                                     "chunk_pre_encoder_lengths"}, true, "", 5},
        {"no predictions", {}, false, "Inference failed: Missing speaker_preds or speaker_preds_out", 0},
        {"no lengths", {"speaker_preds"}, false,
         "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out", 0},
        {"no embeddings", {"speaker_preds", "chunk_pre_encoder_lengths"}, false,
         "Inference failed: Missing chunk_pre_encoder_embs_out", 0},
    };
    const auto model = models();
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        {
            // The lock must be released before runMainModel, because the scripted run takes the
            // same non-recursive mutex and would otherwise block for good.
            std::lock_guard guard(seen->lock);
            seen->outputs = test.outputs;
            seen->emptyLengths = test.emptyLengths;
            // 1.5, 2.5 and 3.5 are exact in half precision, so the comparison below can still ask
            // for equality.
            seen->embeddingType = MultiArrayDataType::float16;  // always accepted
        }
        try {
            const auto output = model.runMainModel({}, 0, {}, 0, {}, 0, config);
            // Together with the catch this covers both directions: success where a failure was
            // expected fails here, and an unexpected error fails against the empty text.
            EXPECT_TRUE(test.failure.empty());
            EXPECT_EQ(output.chunkLength, test.length);
            EXPECT_EQ(output.chunkEmbeddings, (std::vector<float>{1.5f, 2.5f, 3.5f}));
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.description(), test.failure);
        }
    }
}

TEST_F(SortformerModelsTest, TheEmbeddedGeometryComesFromTheMetadata) {
    using Metadata = std::map<std::string, std::string, std::less<>>;
    // The signs are deliberate test input: "+1" has to parse as 1, and "-40" has to come through
    // as a negative number without a range check.
    const Metadata complete = {{"chunk_len", "6"}, {"chunk_left_context", "+1"}, {"chunk_right_context", "7"},
                               {"fifo_len", "-40"}, {"spkcache_len", "188"}};
    struct Case {
        std::string name;
        std::string key, value;  // replaces or, with an empty value of "-", removes one entry
        bool parses;
    };
    // One bad or absent entry makes the whole result empty, not just its own field.
    // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
    const std::vector<Case> cases = {
        {"complete", "", "", true},
        {"decimal point", "fifo_len", "40.0", false},
        {"space", "chunk_len", " 6", false},
        {"no digits", "chunk_len", "+", false},
        {"beyond 64 bits", "spkcache_len", "9223372036854775808", false},
        {"four keys", "spkcache_len", "-", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Metadata metadata = complete;
        if (test.value == "-") {
            metadata.erase(test.key);
        } else if (!test.key.empty()) {
            metadata[test.key] = test.value;
        }
        const auto embedded = models(metadata).embeddedConfig();
        ASSERT_EQ(embedded.has_value(), test.parses);
        if (embedded) {
            EXPECT_EQ(*embedded, (SortformerModels::EmbeddedConfig{6, 1, 7, -40, 188}));
        }
    }
    EXPECT_FALSE(models({}).embeddedConfig());
}

TEST(SortformerComputeUnitsTest, LargeHeadsStayOffTheNeuralEngineOnSmallMachines) {
    const std::uint64_t gib = 1ull << 30;
    auto palettized = SortformerConfig::highContextV2_1();
    palettized.precision = ModelPrecision::palettized;
    struct Case {
        SortformerConfig config;
        std::uint64_t memory;
        platform::ComputeUnits units;
    };
    // The multiplication runs before the division, so gib * 79 / 10 is 7.9 GiB, whereas 79 / 10
    // alone would give 7. High context gets the CPU only at 7.9 GiB but all units at exactly 8;
    // palettized precision or the balanced configuration gets all units even at 4.
    const std::vector<Case> cases = {
        {SortformerConfig::highContextV2_1(), gib * 79 / 10, platform::ComputeUnits::cpuOnly},
        {SortformerConfig::highContextV2(), gib * 4, platform::ComputeUnits::cpuOnly},
        {SortformerConfig::highContextV2_1(), gib * 8, platform::ComputeUnits::all},
        {palettized, gib * 4, platform::ComputeUnits::all},
        {SortformerConfig::balancedV2(), gib * 4, platform::ComputeUnits::all},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(SortformerModels::recommendedComputeUnits(test.config, test.memory), test.units);
    }
    // The variable lookup is passed in as a function, so the answer for CI does not depend on the
    // environment the test runs in.
    const auto withCI = SortformerModels::defaultConfiguration([](const std::string& name) -> std::optional<std::string> {
        return name == "CI" ? std::optional<std::string>("true") : std::nullopt;
    });
    EXPECT_EQ(withCI.computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(SortformerModels::defaultConfiguration({}).computeUnits, platform::ComputeUnits::all);
}

class SortformerHubTest : public testing::HubFixture {
protected:
    void TearDown() override {
        platform::unregisterBuiltInModel("test-hub-sortformer");
        // The base version is hidden by this override and has to be called by hand, or the hub
        // fixture would not be torn down.
        HubFixture::TearDown();
    }
};

TEST_F(SortformerHubTest, TheVariantsBundleIsFetchedIntoTheCache) {
    platform::registerBuiltInModel("test-hub-sortformer", scriptedModel(std::make_shared<Seen>(), {}));
    // The path below the repository is the one the default variant asks for; the same path must
    // reappear below the cache folder.
    platform::writeBuiltInModelBundle(repository(Repo::sortformer) / "v3/fp16/Sortformer_v2.1.mlmodelc",
                                      "test-hub-sortformer");
    const auto loaded = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models,
                                                              platform::ComputeUnits::cpuOnly, {}, context());
    EXPECT_EQ(loaded.mainModel().bundle(), models / "sortformer" / "v3/fp16/Sortformer_v2.1.mlmodelc");

    auto custom = SortformerConfig::defaultConfig();
    custom.modelVariant.reset();
    // Drops the requests of the successful load above, so that the empty log at the end proves the
    // refusal came before any request was made.
    hub->clearLog();
    try {
        SortformerModels::loadFromHuggingFace(custom, models, std::nullopt, {}, context());
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.description(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    EXPECT_TRUE(hub->requests().empty());
}

}  // namespace
}  // namespace sonavel
