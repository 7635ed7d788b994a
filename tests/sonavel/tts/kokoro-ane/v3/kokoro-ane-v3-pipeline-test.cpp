/*
 * Runs the whole v3 pipeline on synthetic models to check which path it takes and what it returns.
 * `Assets` writes model bundles into three folders and registers the functions behind them; a test
 * sets the scripted durations, runs the pipeline and reads back what the models recorded. Token
 * ids pass through an Albert bucket or the ordinary Albert stage, and the durations then decide
 * between the fast decoder and the stage chain. Sample values reveal the path: the synthetic
 * generator returns a constant, the scripted stages encode token, pitch and position.
 */
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-pipeline.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "../pipeline/kokoro-ane-stage-models.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/kokoro-ane/pipeline/kokoro-ane-arrays.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::BuiltInModel;
using platform::FeatureProvider;
using platform::MultiArray;
using platform::MultiArrayDataType;
using testing_kokoro::StageScript;

// The element count is the product of the dimensions and has to be taken before `shape` is moved
// into the array.
std::shared_ptr<MultiArray> filled(MultiArray::Shape shape, float value, MultiArrayDataType type = MultiArrayDataType::float32) {
    std::size_t count = 1;
    for (const auto d : shape) count *= d;
    auto array = MultiArray::make(std::move(shape), type);
    platform::writeFloats(*array, std::vector<float>(count, value));
    return array;
}

// What the synthetic generator does: return finished audio, return `x_pre` for the tail to finish,
// return audio one sample short, or return audio while declaring an explicit set of inputs.
enum class Generator { audio, xPreOnly, wrongLength, withRefS };

// Asset folders of synthetic models: the seven stages in base, Albert buckets and the source
// generator in fast, decoder buckets in decoder.
struct Assets {
    testsupport::TemporaryFolder folder;
    // Read by the stage models at run time, so a test can change the durations between runs of one
    // pipeline.
    StageScript script;
    std::vector<std::size_t> albertSequences;  // the sequence length each bucket run saw
    std::vector<MultiArray::Shape> harShapes;
    // Names add up over all runs, so a test that compares the list must run the pipeline once or
    // clear it.
    std::vector<std::string> generatorInputs;
    // Models are registered by name outside this object, so each test uses its own prefix to keep
    // its models apart from those of others.
    std::string prefix;

    fs::path base() const { return folder / "base"; }
    fs::path fast() const { return folder / "fast"; }
    fs::path decoder() const { return folder / "decoder"; }

    // The model functions capture `this`, so the object must stay in place and outlive each
    // pipeline made from it. The defaults provide Albert buckets of 32 and 64 and decoder buckets
    // of 120 and 200.
    explicit Assets(std::string name, std::vector<int> albert = {32, 64}, std::vector<int> decoders = {120, 200},
                    Generator generator = Generator::audio)
        : prefix(std::move(name)) {
        for (const auto& dir : {base(), fast(), decoder()}) fs::create_directories(dir);
        testing_kokoro::makeStageModels(base(), prefix, script);
        for (const int bucket : albert) {
            BuiltInModel model;
            model.functions["main"].run = [this, bucket](const FeatureProvider& inputs, platform::ModelState*) {
                // Records the length after padding: 33 ids sent to the bucket of 64 are seen here
                // as 64.
                albertSequences.push_back(inputs.requiredFeature("input_ids")->shape().back());
                return BuiltInModel::Outputs{{"bert_dur", filled({1, static_cast<std::size_t>(bucket), 768}, 0.5f)}};
            };
            // The pipeline learns the bucket size from the number in the file name; the registered
            // name only links the bundle to its function.
            add(fast() / ("KokoroAlbert_" + std::to_string(bucket) + ".mlmodelc"), "albert-" + std::to_string(bucket), std::move(model));
        }
        for (const int bucket : decoders) {
            BuiltInModel model;
            model.functions["main"].run = [bucket](const FeatureProvider&, platform::ModelState*) {
                // Two feature steps for each acoustic frame of the bucket, so the decoder's output
                // is as long as the bucket and not as the utterance.
                return BuiltInModel::Outputs{{"features", filled({1, 4, 2 * static_cast<std::size_t>(bucket)}, 0.25f, MultiArrayDataType::float16)}};
            };
            add(decoder() / ("KokoroDecoderPre_" + std::to_string(bucket) + ".mlmodelc"), "decoder-" + std::to_string(bucket), std::move(model));
        }
        BuiltInModel sourceGenerator;
        auto& main = sourceGenerator.functions["main"];
        // Inputs are declared for this variant alone, so the pipeline has to fill what the model
        // names, `ref_s` and the masks included.
        if (generator == Generator::withRefS) {
            for (const char* input : {"x_pre", "har", "ref_s", "mask", "mask_x10", "mask_x60"}) main.inputs[input] = {};
            // The last axis runs from 1 without an upper bound, and the type is float16, so the
            // array the pipeline supplies must fit a flexible shape.
            main.inputs["weights_x10"].multiArrayConstraint = platform::MultiArrayConstraint::ranged(
                {platform::SizeRange{1, 1}, platform::SizeRange{1, 1}, platform::SizeRange{1, std::nullopt}}, MultiArrayDataType::float16);
            main.inputs["weights_x60"] = {};
        }
        main.run = [this, generator](const FeatureProvider& inputs, platform::ModelState*) {
            const auto har = inputs.requiredFeature("har");
            harShapes.push_back(har->shape());
            for (const auto& name : inputs.featureNames()) generatorInputs.push_back(name);
            // Inverts the length of the source spectrum: a frame has 600 samples, a hop of 5 makes
            // 120 steps, and one is added at the end. For 150 frames that is 18001, and (18001 -
            // 1) / 120 = 150.
            const std::size_t frames = (har->shape().back() - 1) / 120;
            if (generator == Generator::xPreOnly) return BuiltInModel::Outputs{{"x_pre", filled({1, frames}, 1.5f)}};
            const std::size_t count = generator == Generator::wrongLength ? 600 * frames - 1 : 600 * frames;
            return BuiltInModel::Outputs{{"audio", filled({1, count}, 0.125f)}};
        };
        add(fast() / "KokoroSourceGenerator.mlmodelc", "generator", std::move(sourceGenerator));
        writeNativeSource();
    }

    // The bundle on disk refers to the model by its registered name, so both calls must use the
    // same prefixed string.
    void add(const fs::path& bundle, const std::string& name, BuiltInModel model) {
        platform::registerBuiltInModel(prefix + name, std::move(model));
        platform::writeBuiltInModelBundle(bundle, prefix + name);
    }

    // Nine weights and two bases of 11 * 20 = 220 values are the sizes the source accepts. The
    // values need only be finite, since the synthetic generator looks at the shape of `har` and
    // not at its content.
    void writeNativeSource() const {
        platform::JsonValue::Array weights, real, imag;
        for (int k = 0; k < 9; ++k) weights.push_back(platform::JsonValue::number(0.1 * (k + 1)));
        for (int k = 0; k < 220; ++k) {
            real.push_back(platform::JsonValue::number(((k * 7) % 13) / 13.0 - 0.5));
            imag.push_back(platform::JsonValue::number(((k * 5) % 11) / 11.0 - 0.5));
        }
        testsupport::writeFile(fast() / "native-source.json",
                               platform::JsonValue::object({{"linear_weights", platform::JsonValue::array(weights)},
                                                            {"linear_bias", platform::JsonValue::number(0.0)},
                                                            {"real_basis", platform::JsonValue::array(real)},
                                                            {"imag_basis", platform::JsonValue::array(imag)}})
                                   .dump());
    }

    // The default units turn the fast decoder on. Tests of the plain stage chain pass
    // `aneTailCpu`, for which no native source is loaded.
    KokoroAneV3Pipeline pipeline(const KokoroAneComputeUnits& units = KokoroAneComputeUnits::aneTailGpu()) const {
        return KokoroAneV3Pipeline(base(), fast(), decoder(), units);
    }
};

const std::vector<float> style(256, 0.5f);

// Puts 0 at both ends and 7 between; `n` must be at least 1, because an empty vector has no front.
std::vector<std::int32_t> idsOf(std::size_t n) {
    std::vector<std::int32_t> ids(n, 7);
    ids.front() = 0;
    ids.back() = 0;
    return ids;
}

// Rebuilds what the scripted stage chain produces: token k has a pitch of 100 + k, and the
// position j starts again at 0 in each frame. Durations {1, 2, 1} give 4 frames, thus 2400
// samples.
std::vector<float> legacySamples(const std::vector<std::int32_t>& durations) {
    std::vector<float> samples;
    for (std::size_t k = 0; k < durations.size(); ++k) {
        for (int d = 0; d < durations[k]; ++d) {
            for (int j = 0; j < 600; ++j) samples.push_back(StageScript::sample(static_cast<int>(k), 100.0f + static_cast<float>(k), j));
        }
    }
    return samples;
}

// Catches only the v3 error. The limit on total frames is reported as a `KokoroAneError`, so that
// case needs its own try block.
std::string v3Failure(KokoroAneV3Pipeline& pipeline, const std::vector<std::int32_t>& ids) {
    try {
        pipeline.run(ids, style, 1.0f, {});
    } catch (const KokoroAneV3Error& error) {
        return error.description();
    }
    return "(ran)";
}

TEST(KokoroAneV3Pipeline, ChoosesTheSmallestFittingAlbertBucket) {
    Assets assets("v3-buckets-");
    auto pipeline = assets.pipeline(KokoroAneComputeUnits::aneTailCpu());
    EXPECT_EQ(pipeline.albertBuckets(), (std::vector<int>{32, 64}));
    EXPECT_FALSE(pipeline.hasNativeSource());
    struct Case {
        std::size_t n;
        std::optional<std::size_t> bucket;
    };
    // A bucket takes sequences up to and including its size, so 32 stays in the first and 33 moves
    // to the second. 70 fits neither and falls back to the ordinary stage.
    for (const Case c : {Case{32, 32}, Case{33, 64}, Case{2, 32}, Case{64, 64}, Case{70, std::nullopt}}) {
        SCOPED_TRACE(c.n);
        // The record grows with each run and has to be emptied for the comparison below to see one
        // entry.
        assets.albertSequences.clear();
        // The script needs one duration for each token id.
        assets.script.durations.assign(c.n, 1.0f);
        const auto result = pipeline.run(idsOf(c.n), style, 1.0f, {});
        if (c.bucket) {
            EXPECT_EQ(assets.albertSequences, std::vector<std::size_t>{*c.bucket});
            EXPECT_TRUE(result.timings.contains("Albert_" + std::to_string(*c.bucket)));
        } else {
            EXPECT_TRUE(assets.albertSequences.empty());
            EXPECT_TRUE(result.timings.contains("Albert"));
        }
        EXPECT_FALSE(result.usedFastVocoder);
        // The samples are the same whichever Albert ran, so the padding of a bucket does not leak
        // into the result.
        EXPECT_EQ(result.samples, legacySamples(result.predictedDurations));
    }
}

TEST(KokoroAneV3Pipeline, TakesTheFastDecoderWhereABucketFits) {
    Assets assets("v3-fast-");
    auto pipeline = assets.pipeline();
    EXPECT_TRUE(pipeline.hasNativeSource());
    EXPECT_EQ(pipeline.decoderBuckets(), (std::vector<int>{120, 200}));
    // Both bucket limits are inclusive, and 201 exceeds the larger one. 150 comes last to show
    // that falling back once does not keep later runs from the fast path.
    for (const auto& [total, fast] : std::vector<std::pair<int, bool>>{{120, true}, {200, true}, {201, false}, {150, true}}) {
        SCOPED_TRACE(total);
        // Three tokens whose durations add up to `total`: 1 + (total - 2) + 1.
        assets.script.durations = {1.0f, static_cast<float>(total - 2), 1.0f};
        const auto result = pipeline.run(idsOf(3), style, 1.0f, {});
        EXPECT_EQ(result.acousticFrames, total);
        EXPECT_EQ(result.usedFastVocoder, fast);
        EXPECT_EQ(result.samples.size(), 600u * total);
        if (fast) {
            EXPECT_EQ(result.samples, std::vector<float>(600 * total, 0.125f));
            // The spectrum covers the real number of frames and not the bucket: 150 frames give
            // 18001 steps, although the bucket of 200 is used.
            EXPECT_EQ(assets.harShapes.back(), (MultiArray::Shape{1, 22, 120 * static_cast<std::size_t>(total) + 1}));
            EXPECT_TRUE(result.timings.contains("NativeSource"));
            EXPECT_TRUE(result.timings.contains(total <= 120 ? "Decoder_120" : "Decoder_200"));
        } else {
            EXPECT_EQ(result.samples, legacySamples(result.predictedDurations));
            EXPECT_TRUE(result.timings.contains("Tail"));
        }
    }
}

TEST(KokoroAneV3Pipeline, FinishesAGeneratorsXPreWithTheTailAndChecksTheAudio) {
    Assets finishing("v3-xpre-", {32}, {200}, Generator::xPreOnly);
    auto pipeline = finishing.pipeline();
    finishing.script.durations = {1.0f, 8.0f, 1.0f};
    const auto result = pipeline.run(idsOf(3), style, 1.0f, {});
    EXPECT_TRUE(result.usedFastVocoder);
    // An assertion that ends the test, because the next line indexes into the samples. Ten frames
    // of 600 make 6000.
    ASSERT_EQ(result.samples.size(), 6000u);
    EXPECT_EQ(result.samples[601], 1.5f + 1.0f / 4096.0f);  // the scripted tail over x_pre 1.5

    // Ten frames should give 6000 samples and this generator returns 5999; the pipeline must
    // refuse that instead of padding it.
    Assets wrong("v3-wrong-", {32}, {200}, Generator::wrongLength);
    auto broken = wrong.pipeline();
    wrong.script.durations = {1.0f, 8.0f, 1.0f};
    EXPECT_EQ(v3Failure(broken, idsOf(3)), "Invalid audio output");

    Assets reference("v3-ref-", {32}, {200}, Generator::withRefS);
    auto withRef = reference.pipeline();
    reference.script.durations = {1.0f, 8.0f, 1.0f};
    EXPECT_TRUE(withRef.run(idsOf(3), style, 1.0f, {}).usedFastVocoder);
    // Sorted because the order in which the inputs are supplied carries no meaning; the comparison
    // is on the set of names.
    std::sort(reference.generatorInputs.begin(), reference.generatorInputs.end());
    EXPECT_EQ(reference.generatorInputs, (std::vector<std::string>{"har", "mask", "mask_x10", "mask_x60", "ref_s", "weights_x10",
                                                                   "weights_x60", "x_pre"}));
}

TEST(KokoroAneV3Pipeline, ChecksDurationsAndFrameTotals) {
    Assets assets("v3-durations-");
    auto pipeline = assets.pipeline(KokoroAneComputeUnits::aneTailCpu());
    // Values just outside 0 to 2000, then two that are not finite, for which a plain range
    // comparison could be misleading.
    for (const float bad : {2000.01f, -0.001f, NAN, INFINITY}) {
        assets.script.durations = {1.0f, bad, 1.0f};
        EXPECT_EQ(v3Failure(pipeline, idsOf(3)), "Invalid predicted durations") << bad;
    }
    // Negative zero counts as zero and is accepted. Durations are rounded and raised to at least
    // one frame: 0.4 becomes 1, and 2.5 becomes 3, so halves round up and not to the even
    // neighbour.
    assets.script.durations = {-0.0f, 0.4f, 2.5f};
    EXPECT_EQ(pipeline.run(idsOf(3), style, 1.0f, {}).predictedDurations, (std::vector<std::int32_t>{1, 1, 3}));
    assets.script.durations = {1.0f, 1998.0f, 1.0f};
    EXPECT_EQ(pipeline.run(idsOf(3), style, 1.0f, {}).acousticFrames, 2000);
    // Each duration is valid here, but 1 + 1999 + 1 = 2001 exceeds the limit of 2000 on the sum,
    // which is a different error type.
    assets.script.durations = {1.0f, 1999.0f, 1.0f};
    try {
        pipeline.run(idsOf(3), style, 1.0f, {});
        ADD_FAILURE() << "ran";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.have(), 2001);
    }
    // A single token with the minimum of one frame passes the duration check and then fails the
    // lower limit on the total.
    assets.script.durations = {0.2f};
    EXPECT_EQ(v3Failure(pipeline, {0}), "Expected at least 2 acoustic frames");
    // A failed run leaves the pipeline usable.
    assets.script.durations = {1.0f, 2.0f, 1.0f};
    EXPECT_EQ(pipeline.run(idsOf(3), style, 1.0f, {}).acousticFrames, 4);
}

TEST(KokoroAneV3Pipeline, StretchesPausesThroughTheChain) {
    Assets assets("v3-pauses-");
    auto pipeline = assets.pipeline(KokoroAneComputeUnits::aneTailCpu());
    const KokoroAneVocab vocab({{"a", 43}, {",", 3}, {" ", 16}, {"b", 44}});
    const auto spans = KokoroAnePauses::spans("a, b", vocab, std::nullopt, {{",", 12}});
    // One duration for each of the six ids. The comma (3) and the space (2) form the pause and are
    // to last 12 frames together: the space keeps its 2, so the comma grows to 10.
    assets.script.durations = {1.0f, 2.0f, 3.0f, 2.0f, 2.0f, 1.0f};
    const auto result = pipeline.run({0, 43, 3, 16, 44, 0}, style, 1.0f, spans);
    EXPECT_EQ(result.predictedDurations, (std::vector<std::int32_t>{1, 2, 10, 2, 2, 1}));
    // Frame 5 lies inside the pause: silent pitch reaches the vocoder.
    EXPECT_EQ(result.samples[600 * 5], StageScript::sample(2, 0.0f, 0));
    // The comma starts after 1 + 2 = 3 frames, and its first frame still has the token's own pitch
    // of 100 + 2.
    EXPECT_EQ(result.samples[600 * 3], StageScript::sample(2, 102.0f, 0));
}

TEST(KokoroAneV3Pipeline, DiscoversBucketsAndCompilesPackagesOnce) {
    Assets assets("v3-compile-");
    // Both forms of one size count once; names that do not end in a size are ignored.
    platform::writeBuiltInModelPackage(assets.fast() / "KokoroAlbert_64.mlpackage", assets.prefix + "albert-64");
    platform::writeBuiltInModelPackage(assets.fast() / "KokoroAlbert_x.mlpackage", assets.prefix + "albert-64");
    platform::writeBuiltInModelBundle(assets.fast() / "KokoroAlbert_.mlmodelc", assets.prefix + "albert-64");
    // The tail only as a package; the prosody bundle without its marker, beside its package.
    fs::remove_all(assets.base() / "KokoroTail_v2.mlmodelc");
    platform::writeBuiltInModelPackage(assets.base() / "KokoroTail_v2.mlpackage", assets.prefix + "tail");
    // A bundle without its marker counts as incomplete, so the pipeline must compile the package
    // beside it instead of loading what is there.
    fs::remove(assets.base() / "KokoroProsody_v2.mlmodelc" / platform::Model::completenessMarker);
    platform::writeBuiltInModelPackage(assets.base() / "KokoroProsody_v2.mlpackage", assets.prefix + "prosody");

    auto first = assets.pipeline();
    EXPECT_EQ(first.albertBuckets(), (std::vector<int>{32, 64}));
    const auto tail = assets.base() / "KokoroTail_v2.mlmodelc";
    // Ends the test if the marker is missing, since reading its time below would throw.
    ASSERT_TRUE(fs::exists(tail / platform::Model::completenessMarker));
    EXPECT_TRUE(fs::exists(assets.base() / "KokoroProsody_v2.mlmodelc" / platform::Model::completenessMarker));
    // Compiling again would write a new marker, so an unchanged time shows that the second
    // pipeline reused the bundle.
    const auto installed = fs::last_write_time(tail / platform::Model::completenessMarker);
    auto second = assets.pipeline(KokoroAneComputeUnits::aneTailCpu());  // reuses the compiled bundle
    EXPECT_EQ(fs::last_write_time(tail / platform::Model::completenessMarker), installed);
    assets.script.durations = {1.0f, 2.0f, 1.0f};
    EXPECT_EQ(second.run(idsOf(3), style, 1.0f, {}).samples, legacySamples({1, 2, 1}));
    // A leftover copy would have something after the bundle's extension, hence the search for
    // `.mlmodelc.` with the trailing dot.
    for (const auto& entry : fs::directory_iterator(assets.base())) {
        EXPECT_EQ(entry.path().string().find(".mlmodelc."), std::string::npos) << "a staging copy stayed: " << entry.path();
    }

    // No Albert buckets at all. Making a pipeline fails then, rather than falling back to the
    // ordinary Albert stage as a sequence that is too long does.
    Assets noBuckets("v3-none-", {});
    EXPECT_THROW(noBuckets.pipeline(), KokoroAneV3Error);
    try {
        noBuckets.pipeline();
    } catch (const KokoroAneV3Error& error) {
        EXPECT_EQ(error.description(), "Static buckets");
        EXPECT_EQ(error.errorCase(), KokoroAneV3Error::Case::missingModel);
    }
    Assets noGenerator("v3-nogen-");
    fs::remove_all(noGenerator.fast() / "KokoroSourceGenerator.mlmodelc");
    try {
        noGenerator.pipeline();
        ADD_FAILURE() << "made";
    } catch (const KokoroAneV3Error& error) {
        EXPECT_EQ(error.description(), "KokoroSourceGenerator");
    }
    EXPECT_NO_THROW(noGenerator.pipeline(KokoroAneComputeUnits::aneTailCpu()));  // no fast decoder, no generator needed
    Assets corrupt("v3-corrupt-");
    // The bundle exists but cannot be read, so the model layer's own error comes through instead
    // of the one for a missing model.
    testsupport::writeFile(corrupt.base() / "KokoroVocoder.mlmodelc" / platform::builtInModelManifest, "{not json");
    EXPECT_THROW(corrupt.pipeline(), platform::ModelError);
}

TEST(KokoroAneV3Pipeline, ResizesTheTimeAxis) {
    // Three rows of ten with the values 0 to 29, so a value tells which row and column it came
    // from.
    const auto source = KokoroAneArrays::float16Array({1, 3, 10}, [] {
        std::vector<float> values(30);
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k);
        return values;
    }());
    const auto cropped = KokoroAneV3Pipeline::resizeTime(*source, 4);
    EXPECT_EQ(cropped->shape(), (MultiArray::Shape{1, 3, 4}));
    EXPECT_EQ(platform::readFloats(*cropped), (std::vector<float>{0, 1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23}));
    // Each row is padded at its end: row 0 fills 0 to 9, zeros follow at 10 and 11, and row 1
    // starts at 12 with the value 10. Padding the flat data would put all zeros last.
    const auto padded = platform::readFloats(*KokoroAneV3Pipeline::resizeTime(*source, 12));
    EXPECT_EQ(padded[10], 0.0f);
    EXPECT_EQ(padded[11], 0.0f);
    EXPECT_EQ(padded[12], 10.0f);
    const auto flat = KokoroAneArrays::float16Array({1, 5}, std::vector<float>{1, 2, 3, 4, 5});
    EXPECT_EQ(platform::readFloats(*KokoroAneV3Pipeline::resizeTime(*flat, 2)), (std::vector<float>{1, 2}));
    // Each has 30 elements and breaks one rule: the type is not float16, there are four axes, or
    // the first axis is not 1.
    for (const auto& bad : {KokoroAneArrays::float32Array({1, 3, 10}, std::vector<float>(30)), KokoroAneArrays::float16Array({1, 1, 3, 10}, std::vector<float>(30)),
                            KokoroAneArrays::float16Array({2, 3, 5}, std::vector<float>(30))}) {
        EXPECT_THROW(KokoroAneV3Pipeline::resizeTime(*bad, 4), KokoroAneV3Error);
    }
    EXPECT_THROW(KokoroAneV3Pipeline::resizeTime(*source, 0), KokoroAneV3Error);
}

}  // namespace
}  // namespace sonavel
