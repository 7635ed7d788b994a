/*
 * Checks the engine that keeps the key and value cache inside the model's state: prefill in
 * blocks, single steps, capacity errors, and saving and restoring half-precision snapshots. The
 * fixture loads the prefill and generate functions of a scripted model, with a log that lets tests
 * see the inputs of each block. The last test runs a whole session on this engine beside one that
 * passes caches as inputs and outputs, and expects equal frames from equal texts and seed.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-state-engine.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/ml/float16.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-session.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-text-chunking.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-models.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-tokenizer.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using namespace PocketTtsSynthesizer;
using Engine = PocketTtsStateEngine;
using Kind = PocketTtsLayerKeys::ModelKind;

// Turns either error type into its text so that a test can compare whole messages. An action that
// does not throw gives "no error", which then shows up in the failed comparison; other exceptions
// pass through to gtest.
std::string statePayload(const std::function<void()>& action) {
    try {
        action();
    } catch (const PocketTTSError& error) {
        return error.payload();
    } catch (const Engine::StateError& error) {
        return error.what();
    }
    return "no error";
}

class StateEngineTest : public ::testing::Test {
protected:
    PocketTtsStateModels models(std::function<float(std::int64_t)> eos, bool reportsPosition = false) {
        const auto name = std::to_string(count++);
        platform::registerBuiltInModel("pocket-state-" + name, testing::scriptedStateModel(geometry, std::move(eos), reportsPosition, log));
        const auto bundle = folder / ("pocket_state" + name + ".mlmodelc");
        platform::writeBuiltInModelBundle(bundle, "pocket-state-" + name);
        // One bundle is loaded twice, once per function name. The registered name is needed only
        // until both loads are done.
        PocketTtsStateModels loaded{platform::Model::load(bundle, {.functionName = "prefill"}),
                                    platform::Model::load(bundle, {.functionName = "generate"})};
        platform::unregisterBuiltInModel("pocket-state-" + name);
        return loaded;
    }

    testsupport::TemporaryFolder folder;
    PocketTtsCacheGeometry geometry = testing::smallPocketGeometry();
    std::shared_ptr<testing::PredictionLog> log = std::make_shared<testing::PredictionLog>();
    int count = 0;
};

TEST(PocketTtsStateEngine, Contiguity) {
    struct Case {
        std::vector<std::size_t> shape, strides;
        bool contiguous;
    };
    // Strides must equal the product of the later dimensions: 16 * 64 = 1024, and 512 * 1024 =
    // 524288. A rank mismatch fails, and so does {1, 4} with strides {5, 1}, although a dimension
    // of size 1 never uses its stride. A scalar with no dimensions passes.
    const Case cases[] = {
        {{2, 3, 4}, {12, 4, 1}, true},   {{2, 3, 4}, {12, 4, 2}, false}, {{}, {}, true},
        {{2, 3}, {3, 1, 1}, false},      {{1, 512, 16, 64}, {524288, 1024, 64, 1}, true}, {{1, 4}, {5, 1}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(Engine::isContiguous(c.shape, c.strides), c.contiguous) << c.shape.size() << " " << c.strides.size();
}

TEST_F(StateEngineTest, PrefillsInBlocksAndStepsWithinTheCapacity) {
    for (const bool reportsPosition : {false, true}) {
        SCOPED_TRACE(reportsPosition ? "new_position" : "counted");
        // The log outlives the loop pass, so the second pass would otherwise see the first one's
        // records as well.
        log->clear();
        Engine engine(models([](std::int64_t) { return -10.0f; }, reportsPosition), 2, geometry);
        // An empty prefill must run no prediction; it would show as a third record below.
        engine.prefill({}, 0);
        std::vector<float> flat(300 * 1024);
        // The integer division makes every value of a row a quarter of its row number, so a value
        // tells which row it came from.
        for (std::size_t k = 0; k < flat.size(); ++k) flat[k] = static_cast<float>(k / 1024) * 0.25f;
        engine.prefill(flat, 300);
        EXPECT_EQ(engine.position(), 300.0f);
        const auto records = log->records();
        // 300 rows split into a full block of 256 and a rest of 44.
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].validLength, 256.0f);
        EXPECT_EQ(records[1].validLength, 44.0f);
        // Row 43 of the second block is row 256 + 43 = 299 of the input, and the rows behind it
        // must be zero padding.
        EXPECT_EQ(records[1].conditioning[43 * 1024], 299 * 0.25f);
        EXPECT_TRUE(std::all_of(records[1].conditioning.begin() + 44 * 1024, records[1].conditioning.end(), [](float v) { return v == 0; }));
        // 300 + 213 = 513 is one more than fits, the smallest request that must fail.
        EXPECT_EQ(statePayload([&] { engine.prefill(flat, 213); }),
                  "PocketTTS KV cache capacity exceeded: position 300, requested 213 additional position(s), capacity 512");
    }
    // The logit is the position the step wrote to, so the test can see which position the model
    // was given.
    Engine engine(models([](std::int64_t p) { return static_cast<float>(p); }), 2, geometry);
    std::vector<float> flat(511 * 1024, 0.5f);
    engine.prefill(flat, 511);
    const std::vector<float> sequence(32, 0.25f), noise(32, 0.0f);
    const auto frame = engine.generateFrame(sequence, noise);
    // The step sees 511, the last free position, and the engine counts on to 512 afterwards. The
    // next step must then fail before it writes.
    EXPECT_EQ(frame.eosLogit, 511.0f);
    EXPECT_EQ(frame.latent.size(), 32u);
    EXPECT_EQ(engine.position(), 512.0f);
    EXPECT_EQ(statePayload([&] { engine.generateFrame(sequence, noise); }),
              "PocketTTS KV cache capacity exceeded: position 512, requested 1 additional position(s), capacity 512");
    engine.prefill({}, 0);  // nothing asked: nothing checked
}

TEST_F(StateEngineTest, RestoresAndCapturesNonContiguousBuffersUnchanged) {
    Engine engine(models([](std::int64_t) { return -10.0f; }), 2, geometry);
    engine.resetToZero();
    const auto zero = engine.captureSnapshot();
    ASSERT_EQ(zero.kBuffers.size(), 2u);
    // 512 positions times 2 heads of 4 make 4096 values per layer.
    EXPECT_EQ(zero.kBuffers[1], std::vector<std::uint16_t>(512 * 8, 0));
    EXPECT_EQ(zero.position, 0.0f);

    Engine::Fp16Snapshot pattern;
    for (int layer = 0; layer < 2; ++layer) {
        std::vector<std::uint16_t> keys(512 * 8), values(512 * 8);
        for (std::size_t k = 0; k < keys.size(); ++k) {
            // These are raw bit patterns, not rounded numbers. The largest is 4095 * 7 + 1 =
            // 28666, so nothing wraps in 16 bits. Adding the layer tells the two key buffers
            // apart, and the other factor tells keys from values.
            keys[k] = static_cast<std::uint16_t>(k * 7 + static_cast<std::size_t>(layer));
            values[k] = static_cast<std::uint16_t>(k * 3 + 1);
        }
        pattern.kBuffers.push_back(keys);
        pattern.vBuffers.push_back(values);
    }
    pattern.position = 17;
    engine.reset(pattern);
    EXPECT_EQ(engine.captureSnapshot(), pattern);

    auto wrong = pattern;
    // Half of the 4096 values the model's buffer holds.
    wrong.kBuffers[0].resize(512 * 4);
    try {
        engine.reset(wrong);
        ADD_FAILURE() << "written";
    } catch (const Engine::StateError& error) {
        EXPECT_EQ(error.errorCase(), Engine::StateError::Case::stateBufferMismatch);
        EXPECT_EQ(error.name(), "k_cache0");
        // Expected is the size in the snapshot and actual the size of the model's buffer, not the
        // other way round.
        EXPECT_EQ(error.expected(), 2048);
        EXPECT_EQ(error.actual(), 4096);
    }
    // The refused reset must leave the position from the earlier good one.
    EXPECT_EQ(engine.position(), 17.0f);
}

TEST_F(StateEngineTest, HalfPrecisionSnapshotsOfAVoiceFileMatchNumpy) {
    PocketTtsVoiceCacheSnapshot voice;
    voice.cacheSeqLen = 3;
    for (int layer = 0; layer < 2; ++layer) {
        PocketTtsVoiceCacheSnapshot::LayerCache cache;
        // 3 positions of 16 floats. Entry 5 becomes about 65517.5, above the largest half, 65504,
        // but below 65520, where rounding turns to infinity, so it must come out as 65504.
        for (int k = 0; k < 48; ++k) cache.cache.push_back(0.1f * static_cast<float>(k) - 2.0f + 1e-4f * static_cast<float>(layer) + 65519.0f * (k == 5));
        // The layers disagree on purpose, 3 and 2, and the snapshot's position must come out as 3.
        cache.offset = 3 - layer;
        voice.layers.push_back(cache);
    }
    const auto snapshot = Engine::fp16Snapshot(voice, 2, geometry);
    EXPECT_EQ(snapshot.position, 3.0f);
    std::ostringstream script;
    script << "import numpy as np, sys\n"
           << "v = np.array([float(x) for x in sys.argv[1].split()], dtype=np.float32)\n"
           << "print(' '.join(str(int(b)) for b in v.astype(np.float16).view(np.uint16)))\n";
    // The text form rounds the floats; feed numpy the values as the engine saw them.
    std::string exact;
    for (const float v : voice.layers[1].cache) {
        std::ostringstream one;
        // Nine significant digits are enough to bring any 32-bit float back exactly.
        one.precision(9);
        one << v;
        exact += one.str() + " ";
    }
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", script.str(), exact});
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream bits(result.output);
    std::vector<std::uint16_t> expected;
    for (unsigned value; bits >> value;) expected.push_back(static_cast<std::uint16_t>(value));
    ASSERT_EQ(expected.size(), 48u);
    // The voice holds all keys first and then all values: entries 0 to 23 are 3 positions of 8 key
    // values, 24 to 47 the values.
    for (std::size_t k = 0; k < 24; ++k) {
        EXPECT_EQ(snapshot.kBuffers[1][k], expected[k]) << k;
        EXPECT_EQ(snapshot.vBuffers[1][k], expected[24 + k]) << k;
    }
    // The first entry past the voice's three positions; the unused part of the buffer must be
    // zero.
    EXPECT_EQ(snapshot.kBuffers[1][24], 0);

    EXPECT_EQ(statePayload([&] { Engine::fp16Snapshot(voice, 6, geometry); }), "voice snapshot layer count 2 != model layer count 6");
    // The caches still hold three rows, so the message shows that the capacity check answers
    // first.
    voice.cacheSeqLen = 513;
    EXPECT_EQ(statePayload([&] { Engine::fp16Snapshot(voice, 2, geometry); }), "voice snapshot seqLen 513 exceeds capacity 512");
    // A voice with no positions and no data is valid and gives an empty, zeroed cache.
    voice.cacheSeqLen = 0;
    voice.layers[0].cache.clear();
    voice.layers[1].cache.clear();
    EXPECT_EQ(Engine::fp16Snapshot(voice, 2, geometry).kBuffers[0], std::vector<std::uint16_t>(512 * 8, 0));
}

// The stateful path against the IO path over models computing the same function of the same
// float16 cache rows: the same frames for the same texts and seed.
TEST_F(StateEngineTest, StatefulAndIoSessionsSpeakAlike) {
    const auto constants = std::make_shared<PocketTtsConstantsBundle>(PocketTtsConstantsBundle{
        std::vector<float>(32, 0.5f), std::vector<float>(600 * 1024), SentencePieceTokenizer(testing::englishSentencePieceModel(folder.path())),
        std::vector<float>(1024, 0.25f)});
    // Multiples of 0.125 are exact in half precision, so the table's own values lose nothing
    // there.
    for (std::size_t k = 0; k < constants->textEmbedTable.size(); ++k) constants->textEmbedTable[k] = static_cast<float>(k % 13) * 0.125f;
    const auto half = platform::MultiArrayDataType::float16;
    const auto flow = testing::loadedModel(folder.path(), "flow_decoder", testing::scriptedFlowDecoder());
    const auto mimi = testing::loadedModel(folder.path(), "mimi_decoder", testing::countingMimiDecoder());
    const auto mimiKeys = PocketTtsMimiKeys::discover(mimi);
    const auto keys = PocketTtsLayerKeys::aneKeys(2, Kind::conditioning);
    // A cloned voice of three rows.
    PocketTtsVoiceData voice;
    voice.promptLength = 3;
    for (std::size_t k = 0; k < 3 * 1024; ++k) voice.audioPrompt.push_back(static_cast<float>(k % 7) * 0.25f);

    const auto speak = [&](const std::function<float(std::int64_t)>& eos, const std::vector<std::string>& texts) {
        // Read without advancing; the call to models further down advances it, so the next call of
        // speak gets new file names.
        const auto name = std::to_string(count);
        const auto cond = testing::loadedModel(folder.path(), "cond_prefill_ane" + name, testing::scriptedConditioner(geometry, true, true, nullptr, half));
        const auto step = testing::loadedModel(folder.path(), "flowlm_step_ane" + name, testing::scriptedFlowStep(geometry, true, eos, nullptr, half));
        // The IO session needs its voice already written to a cache, while the stateful one takes
        // the raw voice and has to fill its own.
        auto ioVoice = prefillKVCache(voice, {}, constants->bosBeforeVoice, cond, keys, &cond, keys, true, geometry);
        PocketTtsSession io(
            PocketTtsSession::IOModels{std::move(ioVoice), loadMimiInitialState(folder / "none", mimiKeys), constants,
                                       ConditioningModels{cond, cond, true, keys, keys},
                                       FrameModels{step, flow, mimi, PocketTtsLayerKeys::aneKeys(2, Kind::flowLM), mimiKeys,
                                                   createBosEmbedding(constants->bosEmbedding), constants->bosEmbedding, 0.7f, geometry}},
            21, PocketTtsLanguage::english, 512);
        PocketTtsSession stateful(PocketTtsSession::StateModels{models(eos), voice, loadMimiInitialState(folder / "none", mimiKeys), constants, mimi,
                                                                mimiKeys, 0.7f, geometry},
                                  21, PocketTtsLanguage::english, 512);
        std::vector<std::vector<AudioFrame>> spoken;
        // Both sessions have the same seed, language and capacity, so a difference in the frames
        // comes from the cache path.
        for (auto* session : {&io, &stateful}) {
            // One row placed before the voice plus its three rows.
            EXPECT_EQ(session->voiceCachePosition(), 4);
            session->start();
            for (const auto& text : texts) session->enqueue(text);
            session->finish();
            spoken.push_back(session->frames().drain());
        }
        // Two empty results would also compare equal, so this rules that out.
        EXPECT_FALSE(spoken[0].empty());
        EXPECT_EQ(spoken[0], spoken[1]);
        return spoken[0].size();
    };
    // Budgets from the word estimate, over two texts: the noise and the Mimi state run on alike.
    EXPECT_EQ(speak([](std::int64_t) { return -10.0f; }, {"Yes, we walked home.", "It was late."}),
              static_cast<std::size_t>(estimateMaxFrames("Yes, we walked home.") + estimateMaxFrames("It was late.")));
    // An end of speech and its tail. (The stateful step draws its noise before it knows the tail
    // is over, so the two noise streams part after it: one text here.)
    const std::string text = "Yes, we walked home along the river.";
    // Four voice positions plus the text's tokens give the position of step 0. Step 10 reports the
    // end of speech, and two tail steps make 13 frames.
    const auto start = 4 + static_cast<std::int64_t>(constants->tokenizer.encode(normalizeText(text, false, PocketTtsLanguage::english).text).size());
    EXPECT_EQ(speak([start](std::int64_t p) { return p == start + 10 ? 0.0f : -10.0f; }, {text}), 13u);
}

}  // namespace
}  // namespace sonavel
