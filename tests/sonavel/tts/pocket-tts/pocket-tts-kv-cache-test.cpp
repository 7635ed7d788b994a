/*
 * Exercises the key and value cache that conditioning fills and the flow step extends, using
 * scripted models with two layers and a small geometry. A state starts empty or from a voice
 * snapshot, prefill writes the voice and then the text, and each prediction returns new caches and
 * position counters that replace the old ones. The counters of all layers must agree, and position
 * plus new tokens must stay within 512. The combined layout keeps keys and values in one array,
 * the split layout in two, so several tests run both. Prediction logs show which inputs a model
 * received and whether it was called at all.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-kv-cache.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/ml/float16.hpp"
#include "platform/ml/model.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-flow.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-layer-keys.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-models.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using namespace PocketTtsSynthesizer;
using platform::MultiArray;
using platform::MultiArrayDataType;
using Kind = PocketTtsLayerKeys::ModelKind;
// Floats in one conditioning row; prompts and batches are flat arrays of such rows.
constexpr std::size_t embedding = 1024;

// Returns the message so that callers can compare it, or the text "no error" when nothing is
// thrown. Tests that only need some failure compare against that text. Other exception types are
// not caught and fail the test.
std::string cacheFailure(const std::function<void()>& action) {
    try {
        action();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.errorCase(), PocketTTSError::Case::processingFailed);
        return error.payload();
    }
    return "no error";
}

// Token k of a run: 1024 values that tell the token and the column apart.
std::vector<float> token(std::size_t k) {
    std::vector<float> row(embedding);
    // Steps of 1/64 are exact in float, so results can be compared without tolerance. For example,
    // column 3 of token(901) is 902 + 3/64 = 902.046875.
    for (std::size_t e = 0; e < embedding; ++e) row[e] = static_cast<float>(k + 1) + static_cast<float>(e) / 64.0f;
    return row;
}

// Holds a step model and a prefill model of the same layout with a log for each, so a test can see
// which path was taken. Members are initialized in the order declared: the folder, geometry and
// logs have to precede the models built from them, and the models have to precede the keys
// discovered from them.
struct ScriptedConditioning {
    testsupport::TemporaryFolder folder;
    PocketTtsCacheGeometry geometry = testing::smallPocketGeometry();
    std::shared_ptr<testing::PredictionLog> stepLog = std::make_shared<testing::PredictionLog>();
    std::shared_ptr<testing::PredictionLog> prefillLog = std::make_shared<testing::PredictionLog>();
    platform::Model step, prefill;
    PocketTtsLayerKeys stepKeys, prefillKeys;

    // The split layout uses fixed names for two layers, while the combined layout discovers its
    // names from the loaded model, which needs the small geometry to recognise the cache shape.
    explicit ScriptedConditioning(bool split)
        : step(testing::loadedModel(folder.path(), "cond_step", testing::scriptedConditioner(geometry, split, false, stepLog))),
          prefill(testing::loadedModel(folder.path(), "cond_prefill", testing::scriptedConditioner(geometry, split, true, prefillLog))),
          stepKeys(split ? PocketTtsLayerKeys::aneKeys(2, Kind::conditioning)
                         : PocketTtsLayerKeys::discover(step, Kind::conditioning, 2, "cond_step", geometry)),
          prefillKeys(split ? PocketTtsLayerKeys::aneKeys(2, Kind::conditioning)
                            : PocketTtsLayerKeys::discover(prefill, Kind::conditioning, 2, "cond_prefill", geometry)) {}

    // Hands over both models each time; fast selects whole blocks through the prefill model, and
    // otherwise the step model runs once per token.
    KVCacheState run(const PocketTtsVoiceData& voice, const std::vector<std::vector<float>>& text, const std::optional<std::vector<float>>& bos,
                     bool fast) {
        return prefillKVCache(voice, text, bos, step, stepKeys, &prefill, prefillKeys, fast, geometry);
    }
};

TEST(PocketTtsKvCache, CapacityAndPosition) {
    // The sum may reach 512 exactly, and a full cache still accepts a request for zero more.
    for (const auto& [position, more] : std::vector<std::pair<std::int64_t, std::int64_t>>{{512, 0}, {511, 1}, {0, 512}})
        EXPECT_NO_THROW(validateKVCacheCapacity(position, more)) << position << " + " << more;
    // One past the end fails from either side, and negative values are refused even where the sum
    // would fit.
    for (const auto& [position, more] : std::vector<std::pair<std::int64_t, std::int64_t>>{{512, 1}, {0, 513}, {-1, 0}, {0, -1}})
        EXPECT_NE(cacheFailure([&] { validateKVCacheCapacity(position, more); }), "no error") << position << " + " << more;
    EXPECT_EQ(cacheFailure([] { validateKVCacheCapacity(512, 1); }),
              "PocketTTS KV cache capacity exceeded: position 512, requested 1 additional position(s), capacity 512");

    auto state = emptyKVCacheState(2, false, testing::smallPocketGeometry());
    state.positions[0]->setValue(0, 3.0);
    // Fractions are dropped before the counters are compared, so 3.0 and 3.7 agree on 3, while 4.0
    // below does not.
    state.positions[1]->setValue(0, 3.7);
    EXPECT_EQ(kvCachePosition(state), 3);
    state.positions[1]->setValue(0, 4.0);
    EXPECT_EQ(cacheFailure([&] { kvCachePosition(state); }), "PocketTTS KV cache layer positions are inconsistent");
    // Zero layers in the split layout give an empty value list that is present. Without any
    // counter there is no position to read, which is an error and not position 0.
    const auto none = emptyKVCacheState(0, true);
    EXPECT_TRUE(none.caches.empty());
    EXPECT_TRUE(none.vCaches && none.vCaches->empty());
    EXPECT_EQ(cacheFailure([&] { kvCachePosition(none); }), "PocketTTS KV cache state has no position counters");
}

TEST(PocketTtsKvCache, SnapshotHalvesLandAtTheStartsOfTheKeyAndValueHalves) {
    const auto geometry = testing::smallPocketGeometry();
    // The width is the floats one position takes in a half, so this snapshot has 2 * 3 * 8 = 48
    // floats per layer.
    const std::size_t width = 8, length = 3;
    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = static_cast<std::int64_t>(length);
    for (int layer = 0; layer < 2; ++layer) {
        PocketTtsVoiceCacheSnapshot::LayerCache cache;
        // Layer 0 holds 0 to 47 and layer 1 holds 100 to 147, so a swapped layer or half would
        // show in the values.
        for (std::size_t k = 0; k < 2 * length * width; ++k) cache.cache.push_back(static_cast<float>(layer * 100 + static_cast<int>(k)));
        cache.offset = 3 + layer;  // different offsets are accepted, and read as inconsistent later
        snapshot.layers.push_back(cache);
    }
    // The snapshot packs its halves at 0 and 24, but the model's value half starts after all 512
    // positions, at 512 * 8 = 4096. Copying the snapshot as one block would put the values among
    // the keys.
    const std::size_t half = length * width, valueStart = 512 * width;
    const auto combined = kvCacheStateFromSnapshot(snapshot, 2, false, geometry);
    const auto split = kvCacheStateFromSnapshot(snapshot, 2, true, geometry);
    for (std::size_t layer = 0; layer < 2; ++layer) {
        const auto values = platform::readFloats(*combined.caches[layer]);
        const auto keys = platform::readFloats(*split.caches[layer]);
        const auto splitValues = platform::readFloats(*(*split.vCaches)[layer]);
        for (std::size_t k = 0; k < half; ++k) {
            EXPECT_EQ(values[k], snapshot.layers[layer].cache[k]);
            EXPECT_EQ(values[valueStart + k], snapshot.layers[layer].cache[half + k]);
            EXPECT_EQ(keys[k], snapshot.layers[layer].cache[k]);
            EXPECT_EQ(splitValues[k], snapshot.layers[layer].cache[half + k]);
        }
        // Position 3 is the first one the snapshot does not cover, and it must stay zero in both
        // halves.
        EXPECT_EQ(values[half], 0.0f);
        EXPECT_EQ(values[valueStart + half], 0.0f);
        EXPECT_EQ(combined.positions[layer]->value(0), 3.0 + static_cast<double>(layer));
    }
    EXPECT_EQ(cacheFailure([&] { kvCachePosition(combined); }), "PocketTTS KV cache layer positions are inconsistent");

    EXPECT_EQ(cacheFailure([&] { kvCacheStateFromSnapshot(snapshot, 6, false, geometry); }), "voice snapshot layer count 2 != model layer count 6");
    auto longest = snapshot;
    longest.cacheSeqLen = 512;
    // A snapshot that fills the model's capacity is still accepted, provided its float count
    // matches 2 * 512 * 8.
    for (auto& layer : longest.layers) layer.cache.assign(2 * 512 * width, 1.0f);
    EXPECT_NO_THROW(kvCacheStateFromSnapshot(longest, 2, false, geometry));
    // The arrays are left at 512 positions, so their size is wrong as well; the message shows that
    // capacity is checked before the float count.
    longest.cacheSeqLen = 513;
    EXPECT_EQ(cacheFailure([&] { kvCacheStateFromSnapshot(longest, 2, false, geometry); }), "voice snapshot seqLen 513 exceeds model capacity 512");
    auto damaged = snapshot;
    // Leaves 47 of 48 floats in the second layer, whose index the message names.
    damaged.layers[1].cache.pop_back();
    EXPECT_EQ(cacheFailure([&] { kvCacheStateFromSnapshot(damaged, 2, true, geometry); }), "voice snapshot layer 1 has 47 floats, expected 48");
}

TEST(PocketTtsKvCache, ACloneIsIndependentAndKeepsTheElementType) {
    auto state = emptyKVCacheState(1, true, testing::smallPocketGeometry());
    // A float16 array from a model, and a strided one: both copied element for element.
    auto half = MultiArray::make({2, 3}, MultiArrayDataType::float16, true, platform::MultiArrayLayout::dense);
    platform::writeFloats(*half, std::vector<float>{1, 2, 3, 4, 5, 6});
    auto padded = MultiArray::make({2, 3}, MultiArrayDataType::float32);  // rows padded to 16
    platform::writeFloats(*padded, std::vector<float>{7, 8, 9, 10, 11, 12});
    state.caches[0] = half;
    state.vCaches->at(0) = padded;
    state.positions[0]->setValue(0, 5);

    const auto copy = cloneKVCacheState(state);
    EXPECT_NE(copy.caches[0].get(), half.get());
    EXPECT_EQ(copy.caches[0]->dataType(), MultiArrayDataType::float16);
    // Six float16 elements of two bytes each; comparing bytes shows that they were copied without
    // conversion.
    EXPECT_EQ(std::memcmp(copy.caches[0]->dataPointer(), half->dataPointer(), 6 * 2), 0);
    EXPECT_EQ(platform::readFloats(*copy.vCaches->at(0)), (std::vector<float>{7, 8, 9, 10, 11, 12}));
    // Writes to the source after cloning. A copy that shared storage or counters would change with
    // it.
    platform::writeFloats(*half, std::vector<float>{0, 0, 0, 0, 0, 0});
    state.positions[0]->setValue(0, 9);
    EXPECT_EQ(platform::readFloats(*copy.caches[0]), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(kvCachePosition(copy), 5);
    // A state without value caches must not gain an empty list, as that would make it look like
    // the split layout.
    EXPECT_FALSE(cloneKVCacheState(emptyKVCacheState(1, false)).vCaches);
}

TEST(PocketTtsKvCache, BatchedAndPerTokenPrefillWriteTheSameCache) {
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "combined");
        ScriptedConditioning models(split);
        PocketTtsVoiceData voice;
        voice.promptLength = 3;
        for (std::size_t k = 0; k < 3; ++k) {
            // The numbers 900, 800 and 0 onwards keep prompt, marker and text rows distinct, so
            // the cache contents reveal the order they were written in.
            const auto row = token(900 + k);
            voice.audioPrompt.insert(voice.audioPrompt.end(), row.begin(), row.end());
        }
        const auto bos = token(800);
        std::vector<std::vector<float>> text;
        for (std::size_t k = 0; k < 300; ++k) text.push_back(token(k));

        // Both runs start from their own empty state. The first is recorded in the prefill log and
        // the second in the step log, which is why the two logs can be checked separately at the
        // end.
        const auto batched = models.run(voice, text, bos, true);
        const auto perToken = models.run(voice, text, bos, false);
        // One marker, three prompt rows and 300 text rows make 304 positions.
        EXPECT_EQ(kvCachePosition(batched), 304);
        EXPECT_EQ(kvCachePosition(perToken), 304);
        for (std::size_t layer = 0; layer < 2; ++layer) {
            // Compares the full arrays, so padding rows from a short block must not leave anything
            // behind after position 303.
            EXPECT_EQ(platform::readFloats(*batched.caches[layer]), platform::readFloats(*perToken.caches[layer]));
            if (split) {
                EXPECT_EQ(platform::readFloats(*(*batched.vCaches)[layer]), platform::readFloats(*(*perToken.vCaches)[layer]));
            }
        }
        // Position 0 holds the BOS-before-voice token, 1 to 3 the prompt, then the text.
        const auto keys = platform::readFloats(*batched.caches[1]);
        EXPECT_EQ(keys[0], testing::scriptedKey(bos, 0, 1));
        // The index is width * position + column. Position 2 holds the second prompt row,
        // token(901), and text row 299 lands at 4 + 299 = 303.
        EXPECT_EQ(keys[8 * 2 + 3], testing::scriptedKey(token(901), 3, 1));
        EXPECT_EQ(keys[8 * 303 + 7], testing::scriptedKey(token(299), 7, 1));

        // The voice in one block of 4, the text in 256 and 44, rows zero after the valid count.
        const auto blocks = models.prefillLog->records();
        // Voice and text are not joined into one block: 1 + 3 = 4 rows come first, then the 300
        // text rows split at 256.
        ASSERT_EQ(blocks.size(), 3u);
        EXPECT_EQ(blocks[0].validLength, 4.0f);
        EXPECT_EQ(blocks[1].validLength, 256.0f);
        EXPECT_EQ(blocks[2].validLength, 44.0f);
        // The last valid row of the final block has index 43, which is text row 256 + 43 = 299.
        EXPECT_EQ(blocks[2].conditioning[43 * embedding], token(299)[0]);
        EXPECT_TRUE(std::all_of(blocks[2].conditioning.begin() + 44 * embedding, blocks[2].conditioning.end(), [](float v) { return v == 0; }));
        EXPECT_EQ(models.stepLog->records().size(), 304u);
    }
}

TEST(PocketTtsKvCache, RunCondPrefillChecksTheWholeBatchFirst) {
    ScriptedConditioning models(false);
    auto state = emptyKVCacheState(2, false, models.geometry);
    // A count of zero returns without calling the model and leaves the counters alone.
    runCondPrefill({}, 0, state, models.prefill, models.prefillKeys, models.geometry);
    EXPECT_TRUE(models.prefillLog->records().empty());
    EXPECT_EQ(kvCachePosition(state), 0);

    // Fewer rows than tokens: the missing rows are zero.
    const auto row = token(0);
    runCondPrefill(row, 3, state, models.prefill, models.prefillKeys, models.geometry);
    EXPECT_EQ(kvCachePosition(state), 3);
    // Row 2 was not supplied, so its key is zero even though the position counts as written.
    EXPECT_EQ(platform::readFloats(*state.caches[0])[8 * 2], 0.0f);
    EXPECT_EQ(platform::readFloats(*state.caches[0])[0], row[0]);

    // Drops the earlier record, so an empty log afterwards can only mean that the refused batch
    // made no call.
    models.prefillLog->clear();
    std::vector<float> flat(600 * embedding, 1.0f);
    // The request exceeds capacity by one, as 3 + 510 = 513. A first block of 256 would have
    // fitted, so checking block by block would have written part of the batch before failing.
    EXPECT_EQ(cacheFailure([&] { runCondPrefill(flat, 510, state, models.prefill, models.prefillKeys, models.geometry); }),
              "PocketTTS KV cache capacity exceeded: position 3, requested 510 additional position(s), capacity 512");
    EXPECT_TRUE(models.prefillLog->records().empty());
}

TEST(PocketTtsKvCache, VoiceErrorsComeBeforeAnyPrediction) {
    ScriptedConditioning models(false);
    PocketTtsVoiceData cloned;
    // Two prompt rows and no snapshot: such a voice has to be run through the model and needs the
    // marker row in front.
    cloned.promptLength = 2;
    cloned.audioPrompt.assign(2 * embedding, 0.5f);
    // The missing marker is reported with or without text to follow.
    for (const bool withText : {false, true}) {
        const std::vector<std::vector<float>> text(withText ? 2 : 0, token(1));
        EXPECT_EQ(cacheFailure([&] { models.run(cloned, text, std::nullopt, false); }),
                  "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to get "
                  "constants_bin/bos_before_voice.bin");
    }
    EXPECT_EQ(cacheFailure([&] { models.run(cloned, {}, std::vector<float>(1023), true); }), "bos_before_voice has 1023 floats, expected 1024");
    auto shortPrompt = cloned;
    // Leaves 1029 floats where two rows need 2048.
    shortPrompt.audioPrompt.resize(embedding + 5);
    EXPECT_NE(cacheFailure([&] { models.run(shortPrompt, {}, token(0), true); }), "no error");
    // A text row of the wrong length is also refused before the voice is written, although the
    // voice itself is valid here.
    EXPECT_NE(cacheFailure([&] { models.run(cloned, {std::vector<float>(512)}, token(0), false); }), "no error");
    EXPECT_TRUE(models.stepLog->records().empty());
    EXPECT_TRUE(models.prefillLog->records().empty());

    // Nothing to write: no prediction at all.
    PocketTtsVoiceData silent;
    EXPECT_EQ(kvCachePosition(models.run(silent, {}, std::nullopt, false)), 0);
    PocketTtsVoiceData builtIn;
    // Two layers of 2 * 2 * 8 = 32 floats, each two positions long. The snapshot already contains
    // the voice, so no marker is needed and the state starts at position 2.
    builtIn.cacheSnapshot = PocketTtsVoiceCacheSnapshot{{{std::vector<float>(32, 1.0f), 2}, {std::vector<float>(32, 2.0f), 2}}, 2};
    EXPECT_EQ(kvCachePosition(models.run(builtIn, {}, std::nullopt, true)), 2);
    EXPECT_TRUE(models.stepLog->records().empty());
    EXPECT_TRUE(models.prefillLog->records().empty());
}

TEST(PocketTtsKvCache, FlowStepInputsFollowTheLayout) {
    const auto geometry = testing::smallPocketGeometry();
    testsupport::TemporaryFolder folder;
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "combined");
        auto log = std::make_shared<testing::PredictionLog>();
        const auto model = testing::loadedModel(folder.path(), split ? "flowlm_step_ane" : "flowlm_step",
                                                testing::scriptedFlowStep(geometry, split, [](std::int64_t p) { return -5.0f + static_cast<float>(p); }, log));
        const auto keys = split ? PocketTtsLayerKeys::aneKeys(2, Kind::flowLM)
                                : PocketTtsLayerKeys::discover(model, Kind::flowLM, 2, "flowlm_step", geometry);
        auto state = emptyKVCacheState(2, split, geometry);
        const std::vector<float> bos(32, 0.25f);
        // The call updates the state in place, moving the counters of both layers from 0 to 1.
        const auto result = runFlowLMStep(createNaNSequence(), createBosEmbedding(bos), state, model, keys, geometry);
        EXPECT_EQ(result.eosLogit, -5.0f);
        EXPECT_EQ(kvCachePosition(state), 1);
        // The NaN sequence took the BOS embedding where one was sent.
        EXPECT_EQ(platform::readFloats(*state.caches[0])[0], split ? 0.0f : 0.25f);
        // The split model takes no bos_emb input, although the caller passes the embedding in both
        // layouts. Input names count layers from 0.
        const std::set<std::string> expected = split ? std::set<std::string>{"sequence", "k_cache0", "v_cache0", "position0", "k_cache1", "v_cache1", "position1"}
                                                     : std::set<std::string>{"sequence", "bos_emb", "cache0", "position0", "cache1", "position1"};
        EXPECT_EQ(log->records().at(0).inputs, expected);

        // Full: the capacity fails before the keys are looked at.
        for (auto& position : state.positions) position->setValue(0, 512);
        PocketTtsLayerKeys noStepOutputs = keys;
        // Makes the keys unusable for a flow step, so two errors compete in the next call and the
        // message tells which check runs first.
        noStepOutputs.eosLogit.reset();
        EXPECT_EQ(cacheFailure([&] { runFlowLMStep(createNaNSequence(), createBosEmbedding(bos), state, model, noStepOutputs, geometry); }),
                  "PocketTTS KV cache capacity exceeded: position 512, requested 1 additional position(s), capacity 512");
        // Makes room again. All counters are set, because unequal ones would raise the
        // inconsistency error before the key check.
        for (auto& position : state.positions) position->setValue(0, 1);
        EXPECT_EQ(cacheFailure([&] { runFlowLMStep(createNaNSequence(), createBosEmbedding(bos), state, model, noStepOutputs, geometry); }),
                  "flowlm_step layer keys missing transformer/eos outputs");
    }
}

TEST(PocketTtsKvCache, ExtractionNamesTheFirstMissingOutput) {
    const auto geometry = testing::smallPocketGeometry();
    auto state = emptyKVCacheState(2, false, geometry);
    // Keys of the split layout are paired with a combined state on purpose, so the value outputs
    // are required by the keys but have no place in the state.
    const auto keys = PocketTtsLayerKeys::aneKeys(2, Kind::conditioning);
    const auto first = state.caches[0];
    auto array = [] { return MultiArray::make({1}, MultiArrayDataType::float32); };
    // Everything is present except the value cache of layer 1, so layer 0 can be stored completely
    // before the failure.
    platform::DictionaryFeatureProvider partial({{"new_k_cache0", array()}, {"new_position0", array()}, {"new_v_cache0", array()},
                                                 {"new_k_cache1", array()}, {"new_position1", array()}});
    EXPECT_EQ(cacheFailure([&] { extractCacheOutputs(partial, state, keys, "cond_step"); }), "Missing cond_step v-cache output: new_v_cache1");
    // The first layer was replaced; a value cache the state has no place for is dropped.
    EXPECT_NE(state.caches[0], first);
    EXPECT_FALSE(state.vCaches);
    // The value output is missing here too, so the message also shows that the position is looked
    // up before the value cache.
    platform::DictionaryFeatureProvider noPosition({{"new_k_cache0", array()}});
    EXPECT_EQ(cacheFailure([&] { extractCacheOutputs(noPosition, state, keys, "flowlm_step"); }), "Missing flowlm_step position output: new_position0");
}

}  // namespace
}  // namespace sonavel
