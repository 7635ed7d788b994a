/*
 * Checks how output names are told apart in a platform model description, using hand-built
 * descriptions instead of real models. Small builders turn name and shape lists into a
 * ModelDescription, discover sorts those features into roles by shape and name, and the tests
 * compare the resulting key lists or the error text. The layer-key tests cover caches, position
 * counters and the flow step's outputs; the Mimi tests cover the audio output and the pairing of
 * state inputs with outputs. Nothing is loaded or predicted, so a failure points at the matching
 * rules alone.
 */
#include <gtest/gtest.h>

#include "platform/ml/model-description.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-layer-keys.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-mimi.hpp"

namespace sonavel {
namespace {

using platform::FeatureDescription;
using platform::ModelDescription;
using platform::MultiArrayConstraint;
using Kind = PocketTtsLayerKeys::ModelKind;
using Shape = platform::MultiArray::Shape;

// Sets just the shape constraint and leaves the other fields at their defaults, because the tests
// here tell features apart by shape and name.
FeatureDescription array(Shape shape) { return {.multiArrayConstraint = MultiArrayConstraint::fixed(std::move(shape))}; }
// The shape discover accepts as a cache when no geometry is passed. The last two sizes are heads
// and head dimension, as the small geometry further down shows by replacing them with 2 and 4.
const Shape cacheShape = {2, 1, 512, 16, 64};

// Features are stored by name, so a name listed twice would keep the last feature and lower the
// count the test relies on.
ModelDescription outputs(std::vector<std::pair<std::string, FeatureDescription>> features) {
    ModelDescription description;
    for (auto& [name, feature] : features) description.outputs[name] = feature;
    return description;
}

// Returns a copy of the caught error so that a test can check both its case and its text. An
// exception of another type passes through and fails the test.
template <typename Error>
Error thrown(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error;
    }
    // Thrown outside the try block, so the handler above cannot catch it even when Error is a base
    // of std::runtime_error.
    throw std::runtime_error("nothing thrown");
}

TEST(PocketTtsLayerKeys, OrdersCachesByLayerAndCountersByTrailingNumber) {
    // The names are listed out of order and mix prefixes, so the expected lists can only come from
    // sorting. Plain string order would put new_cache_11 ahead of new_cache_3.
    auto description = outputs({{"new_cache_11", array(cacheShape)}, {"new_cache_1", array(cacheShape)}, {"new_cache_5", array(cacheShape)},
                                {"new_cache_3", array(cacheShape)},  {"new_cache_9", array(cacheShape)}, {"new_cache_7", array(cacheShape)},
                                {"pos_10", array({1})},              {"pos_2", array({1})},              {"pos", array({1})},
                                {"var_3", array({1})},               {"var_21", array({1})},             {"var_0012", array({1})},
                                {"hidden", array({1, 1, 1024})},     {"logit", array({1, 1, 1})},
                                // Near misses of the four shapes, and a feature without a shape.
                                {"a", array({1, 512, 16, 64})},      {"b", array({2, 512, 16, 64})},     {"c", array({1, 1024})},
                                {"d", FeatureDescription{}}});
    const auto keys = PocketTtsLayerKeys::discover(description, Kind::flowLM, 6, "flowlm_step");
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_cache_1", "new_cache_3", "new_cache_5", "new_cache_7", "new_cache_9", "new_cache_11"}));
    // The number decides across prefixes: 2, 3, 10, then 0012 read as 12, then 21. The bare pos
    // has no number and goes last.
    EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"pos_2", "var_3", "pos_10", "var_0012", "var_21", "pos"}));
    EXPECT_FALSE(keys.vCacheKeys);
    EXPECT_EQ(keys.transformerOut, "hidden");
    EXPECT_EQ(keys.eosLogit, "logit");

    // The conditioning model drops the step's outputs even when it has them.
    description.outputs.erase("pos");
    // Takes the place of the erased pos, which keeps six counters for six caches; with five,
    // discovery would stop at the position count.
    description.outputs["x_pos"] = array({1});
    const auto conditioning = PocketTtsLayerKeys::discover(description, Kind::conditioning, 6, "cond_prefill");
    EXPECT_FALSE(conditioning.transformerOut);
    EXPECT_FALSE(conditioning.eosLogit);

    // Unprefixed cache names after the prefixed ones, by name; names of one index by name.
    const auto mixed = outputs({{"zeta", array(cacheShape)}, {"alpha", array(cacheShape)}, {"new_cache_2", array(cacheShape)},
                                {"new_cache_1", array(cacheShape)}, {"new_cache_x", array(cacheShape)}, {"p1", array({1})},
                                {"p2", array({1})}, {"p3", array({1})}, {"p4", array({1})}, {"p5", array({1})}});
    // The name new_cache_x has the prefix but no number, so it ranks by name among the unprefixed
    // ones, between alpha and zeta.
    EXPECT_EQ(PocketTtsLayerKeys::discover(mixed, Kind::conditioning, 5, "cond_prefill").cacheKeys,
              (std::vector<std::string>{"new_cache_1", "new_cache_2", "alpha", "new_cache_x", "zeta"}));
}

TEST(PocketTtsLayerKeys, ReportsCountsFirstThenTheStepOutputs) {
    std::vector<std::pair<std::string, FeatureDescription>> five;
    // Gives the odd suffixes 1, 3, 5, 7 and 9, one cache short of the six requested below.
    for (int k = 1; k <= 5; ++k) five.push_back({"new_cache_" + std::to_string(2 * k - 1), array(cacheShape)});
    // Counters and step outputs are absent too, yet the cache count is what gets reported. The
    // model name passed in serves as the label in the message and does not have to agree with the
    // kind.
    const auto shapeError = thrown<PocketTtsLayerKeys::DiscoveryError>(
        [&] { PocketTtsLayerKeys::discover(outputs(five), Kind::flowLM, 6, "cond_prefill"); });
    EXPECT_EQ(shapeError.errorCase(), PocketTtsLayerKeys::DiscoveryError::Case::shapeMismatch);
    EXPECT_EQ(shapeError.description(), "PocketTTS layer-key discovery on cond_prefill: expected 6 cache outputs, found 5");

    auto six = five;
    six.push_back({"new_cache_11", array(cacheShape)});
    // Four counters for six caches. The step outputs are still missing as well, so this also shows
    // that the position count is checked before them.
    for (int k = 0; k < 4; ++k) six.push_back({"position_" + std::to_string(k), array({1})});
    const auto positionError = thrown<PocketTtsLayerKeys::DiscoveryError>(
        [&] { PocketTtsLayerKeys::discover(outputs(six), Kind::flowLM, 6, "flowlm_step"); });
    EXPECT_EQ(positionError.errorCase(), PocketTtsLayerKeys::DiscoveryError::Case::positionMismatch);
    EXPECT_EQ(positionError.description(), "PocketTTS layer-key discovery on flowlm_step: 6 cache outputs but 4 position outputs");

    // Completes the six counters and adds the transformer output but no end-of-speech logit, hence
    // transformer=true and eos=false in the message.
    for (int k = 4; k < 6; ++k) six.push_back({"position_" + std::to_string(k), array({1})});
    six.push_back({"hidden", array({1, 1, 1024})});
    const auto stepError = thrown<PocketTtsLayerKeys::DiscoveryError>(
        [&] { PocketTtsLayerKeys::discover(outputs(six), Kind::flowLM, 6, "flowlm_step"); });
    EXPECT_EQ(stepError.errorCase(), PocketTtsLayerKeys::DiscoveryError::Case::missingFlowLMOutputs);
    EXPECT_EQ(stepError.description(), "PocketTTS flowlm_step missing flowlm outputs (transformer=true, eos=false)");
    // The same outputs are enough for a conditioning model, which has no step outputs to require.
    EXPECT_NO_THROW(PocketTtsLayerKeys::discover(outputs(six), Kind::conditioning, 6, "cond_prefill"));

    // A small geometry's caches are what a small model declares.
    PocketTtsCacheGeometry small;
    small.heads = 2;
    small.headDim = 4;
    // With heads 2 and head dimension 4 the cache shape becomes 2, 1, 512, 2, 4. The geometry must
    // be passed to discover, since the default one expects 16 and 64.
    const auto smallModel = outputs({{"new_cache_1", array({2, 1, 512, 2, 4})}, {"var_7", array({1})}});
    EXPECT_EQ(PocketTtsLayerKeys::discover(smallModel, Kind::conditioning, 1, "cond_prefill", small).cacheKeys,
              std::vector<std::string>{"new_cache_1"});
}

TEST(PocketTtsLayerKeys, FixedKeysAndTrailingNumbers) {
    // These names follow from the layer count and the kind without a description, and their
    // numbering starts at 0.
    const auto keys = PocketTtsLayerKeys::aneKeys(2, Kind::flowLM);
    EXPECT_EQ(keys.cacheKeys, (std::vector<std::string>{"new_k_cache0", "new_k_cache1"}));
    EXPECT_EQ(keys.vCacheKeys, (std::vector<std::string>{"new_v_cache0", "new_v_cache1"}));
    EXPECT_EQ(keys.positionKeys, (std::vector<std::string>{"new_position0", "new_position1"}));
    EXPECT_EQ(keys.transformerOut, "transformer_out");
    EXPECT_EQ(keys.eosLogit, "is_eos");
    const auto none = PocketTtsLayerKeys::aneKeys(0, Kind::conditioning);
    EXPECT_TRUE(none.cacheKeys.empty());
    // Zero layers give a present but empty list. An absent optional would not compare equal to an
    // empty vector, so this differs from the combined layout, where vCacheKeys is not set.
    EXPECT_EQ(none.vCacheKeys, std::vector<std::string>{});
    EXPECT_FALSE(none.transformerOut);

    struct Case {
        const char* name;
        std::optional<std::int64_t> number;
    };
    // The largest 64-bit value still parses and one more yields no number instead of wrapping. The
    // escaped character is a digit outside ASCII and does not count, and the minus in a-5 is part
    // of the name, so the result is 5.
    const Case cases[] = {{"new_position_7", 7}, {"var_0012", 12}, {"position", std::nullopt}, {"x9223372036854775807", INT64_MAX},
                          {"x9223372036854775808", std::nullopt}, {"pos\u0663", std::nullopt}, {"a-5", 5}, {"", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PocketTtsLayerKeys::trailingNumber(c.name), c.number);
    }
}

// Fills both sides of the description, because state matching compares input shapes with output
// shapes.
ModelDescription mimiModel(std::vector<std::pair<std::string, Shape>> inputs, std::vector<std::pair<std::string, Shape>> outs) {
    ModelDescription description;
    for (auto& [name, shape] : inputs) description.inputs[name] = array(shape);
    for (auto& [name, shape] : outs) description.outputs[name] = array(shape);
    return description;
}

TEST(PocketTtsMimiKeys, MatchesStateByNameThenByShape) {
    using Pair = PocketTtsMimiKeys::StatePair;
    // conv0_prev pairs with the output of its own name although the shapes differ. The two
    // attention caches share one shape, so var_3 goes to attn0_cache and var_12 to attn1_cache by
    // number. extra_state has no counterpart of either sort, and short has the audio length but
    // only two dimensions.
    const auto description = mimiModel(
        {{"latent", {1, 32}}, {"attn1_cache", {2, 8}}, {"attn0_cache", {2, 8}}, {"conv0_prev", {1, 4, 2}}, {"extra_state", {3}}},
        {{"audio", {1, 1, 1920}}, {"var_12", {2, 8}}, {"var_3", {2, 8}}, {"conv0_prev", {9}}, {"short", {1, 1920}}});
    const auto keys = PocketTtsMimiKeys::discover(description);
    EXPECT_EQ(keys.audioOutput, "audio");
    EXPECT_EQ(keys.stateMapping,
              (std::vector<Pair>{{"attn0_cache", "var_3"}, {"attn1_cache", "var_12"}, {"conv0_prev", "conv0_prev"}}));
    // extra_state keeps its shape entry although it is not in the mapping; the latent is an input
    // but not a state.
    EXPECT_EQ(keys.stateShapes.size(), 4u);
    EXPECT_TRUE(keys.stateShapes.contains("extra_state"));
    EXPECT_FALSE(keys.stateShapes.contains("latent"));

    // Numbered names before unnumbered ones, numerically; unnumbered ones by name.
    const auto ordered = PocketTtsMimiKeys::discover(mimiModel(
        {{"conv0_prev", {4}}, {"conv0_first", {4}}, {"res0_conv0_prev", {4}}, {"res0_conv0_first", {4}}},
        {{"out", {1, 1, 1920}}, {"b_state", {4}}, {"s10", {4}}, {"a_state", {4}}, {"s2", {4}}}));
    // All shapes are equal, so the order of both sides alone decides the pairs. The outputs run
    // s2, s10, a_state, b_state, while conv0_prev comes before conv0_first, which is not
    // alphabetical order.
    EXPECT_EQ(ordered.stateMapping, (std::vector<Pair>{{"conv0_prev", "s2"}, {"conv0_first", "s10"},
                                                        {"res0_conv0_prev", "a_state"}, {"res0_conv0_first", "b_state"}}));

    // A decoder without any state is accepted and simply has nothing to carry over.
    EXPECT_TRUE(PocketTtsMimiKeys::discover(mimiModel({{"latent", {1, 32}}}, {{"pcm", {1, 1, 1920}}})).stateMapping.empty());
}

TEST(PocketTtsMimiKeys, RefusesADecoderWithoutAudioOrWithAnUnmatchedState) {
    // The state input has an output of its shape, so the audio is the only thing lacking. Outputs
    // a and b end in 1920 but have two and four dimensions, and the rank must be three.
    const auto noAudio = thrown<PocketTtsMimiKeys::DiscoveryError>([] {
        PocketTtsMimiKeys::discover(mimiModel({{"conv0_prev", {4}}}, {{"x", {4}}, {"a", {1, 1920}}, {"b", {1, 1, 1, 1920}}}));
    });
    EXPECT_EQ(noAudio.errorCase(), PocketTtsMimiKeys::DiscoveryError::Case::missingAudioOutput);
    EXPECT_EQ(noAudio.description(), "PocketTTS Mimi decoder is missing a [1, 1, 1920] audio output");

    // An output serves one state input: attn0_cache takes only_one, and attn1_cache is left
    // without a partner and named in the error.
    const auto unmatched = thrown<PocketTtsMimiKeys::DiscoveryError>([] {
        PocketTtsMimiKeys::discover(mimiModel({{"attn0_cache", {1, 64, 2}}, {"attn1_cache", {1, 64, 2}}},
                                              {{"audio", {1, 1, 1920}}, {"only_one", {1, 64, 2}}}));
    });
    EXPECT_EQ(unmatched.errorCase(), PocketTtsMimiKeys::DiscoveryError::Case::unmatchedStateInput);
    EXPECT_EQ(unmatched.description(), "PocketTTS Mimi decoder: no output of shape [1, 64, 2] for state input 'attn1_cache'");
}

}  // namespace
}  // namespace sonavel
