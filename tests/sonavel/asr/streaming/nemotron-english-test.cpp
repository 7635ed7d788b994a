// The English streaming recogniser: its configuration and metadata reader, the chunk
// pipeline over a scripted transducer, finishing, reset, the load-time probe and the
// choice of folder.

#include <gtest/gtest.h>

#include <random>

#include "platform/json/json-value.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-asr-manager.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "streaming-audio.hpp"
#include "support/scripted-transducer.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using EnglishManager = StreamingNemotronAsrManager;
using platform::MultiArray;
using streamingtests::monoBuffer;
using streamingtests::tone;
using testsupport::ScriptedToken;
using testsupport::ScriptedTransducerOptions;

// Options for the English model layout: no prompt input, no encoder projection and the encoder
// bundle in its own subfolder. A script entry {4, 6} means token 6 on encoder frame 4, counted
// from the stream start. Eight mel frames make one encoder frame, so the default 16 give two
// frames a chunk. The models set names the decoding bundles to create; the default has separate
// decoder and joint.
ScriptedTransducerOptions english(std::vector<ScriptedToken> script, std::int64_t chunkMelFrames = 16,
                                  std::set<std::string> models = {"decoder", "joint"}) {
    return {.chunkMelFrames = chunkMelFrames,
            .encoderProjection = false,
            .models = std::move(models),
            .script = std::move(script),
            .promptInput = false,
            .encoderBundle = "encoder/encoder_int8.mlmodelc"};
}

// Returns the ASRError that the call throws, so that a test can check its case and its text. If
// nothing is thrown, the test is marked as failed and a substitute error is returned, which lets
// the caller's checks run on. Other exception types pass through.
template <class Call>
ASRError asrError(Call&& call) {
    try {
        call();
    } catch (const ASRError& error) {
        return error;
    }
    ADD_FAILURE() << "no ASRError";
    return ASRError::processingFailed("none");
}

TEST(NemotronStreamingConfig, ReaderDefaultsDifferFromTheBuiltInChunk) {
    NemotronStreamingConfig builtIn;
    // The struct's own defaults describe a 2240 ms chunk: 224 mel frames of 160 samples are 35840,
    // and 224 plus 9 cached frames are 233. The reader falls back to 112 and 121 instead, as the
    // first case below shows.
    EXPECT_EQ(builtIn.chunkMelFrames, 224);
    EXPECT_EQ(builtIn.totalMelFrames, 233);
    EXPECT_EQ(builtIn.chunkSamples(), 35840);
    struct Case {
        const char* json;
        std::int64_t chunkMelFrames, totalMelFrames, chunkMs, chunkSamples;
        std::vector<std::int64_t> timeShape;
    };
    // A value of the wrong kind falls back to its default: "56" as text and 56.5 both give 112,
    // while 56.0 counts as 56. Fields are read independently, so a chunk of 56 without the other
    // keys keeps a total of 121 and 1120 ms. A shape is taken whole or not at all: one text
    // element discards it, yet a shape of three numbers is accepted.
    for (const auto& c : std::vector<Case>{
             {"{}", 112, 121, 1120, 17920, {1, 24, 1024, 8}},
             {R"({"chunk_mel_frames": "56"})", 112, 121, 1120, 17920, {1, 24, 1024, 8}},
             {R"({"chunk_mel_frames": 56, "total_mel_frames": 65, "chunk_ms": 560})", 56, 65, 560, 8960, {1, 24, 1024, 8}},
             {R"({"chunk_mel_frames": 56.0, "cache_time_shape": [1, 2, 3]})", 56, 121, 1120, 8960, {1, 2, 3}},
             {R"({"chunk_mel_frames": 56.5, "cache_time_shape": [1, 24, "1024", 8]})", 112, 121, 1120, 17920, {1, 24, 1024, 8}},
         }) {
        SCOPED_TRACE(c.json);
        auto config = NemotronStreamingConfig::fromJsonText(c.json);
        EXPECT_EQ(config.chunkMelFrames, c.chunkMelFrames);
        EXPECT_EQ(config.totalMelFrames, c.totalMelFrames);
        EXPECT_EQ(config.chunkMs, c.chunkMs);
        EXPECT_EQ(config.chunkSamples(), c.chunkSamples);
        EXPECT_EQ(config.cacheTimeShape, c.timeShape);
        EXPECT_EQ(config.preEncodeCache, 9);
        EXPECT_EQ(config.blankIdx, 1024);
    }
    // An array is valid JSON of the wrong form and gives an ASRError. Bare numbers, bare strings
    // and cut text fail earlier, in the parser, with a JsonError.
    EXPECT_EQ(asrError([] { NemotronStreamingConfig::fromJsonText("[1, 2]"); }).description(),
              "ASR processing failed: Invalid metadata.json format");
    for (const char* bad : {"12", "\"text\"", R"({"chunk_ms": 11)"}) {
        EXPECT_THROW(NemotronStreamingConfig::fromJsonText(bad), platform::JsonError) << bad;
    }
}

TEST(NemotronStreamingConfig, ValuesARecogniserCannotRunOnAreNamed) {
    struct Case {
        const char* json;
        const char* key;
    };
    // Reading accepts all of these; only validationProblem rejects them, and its text must contain
    // the key. The large chunk length is the smallest whose product with 160 passes the signed
    // 64-bit limit: 57646075230342349 * 160 = 9223372036854775840. A blank index of 4294967296 is
    // 2^32, one more than 32 bits can hold. A cache of 122 frames exceeds the default total of
    // 121.
    for (const auto& c : std::vector<Case>{{R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
                                           {R"({"chunk_mel_frames": 57646075230342349})", "chunk_mel_frames"},
                                           {R"({"pre_encode_cache": -1})", "pre_encode_cache"},
                                           {R"({"pre_encode_cache": 122})", "pre_encode_cache"},
                                           {R"({"mel_features": 0})", "mel_features"},
                                           {R"({"cache_channel_shape": [1, 0, 70]})", "cache_channel_shape"},
                                           {R"({"cache_time_shape": []})", "cache_time_shape"},
                                           {R"({"blank_idx": 4294967296})", "blank_idx"},
                                           {R"({"decoder_hidden": 0})", "decoder_hidden"}}) {
        auto problem = NemotronStreamingConfig::fromJsonText(c.json).validationProblem();
        ASSERT_TRUE(problem.has_value()) << c.json;
        EXPECT_NE(problem->find(c.key), std::string::npos) << *problem;
    }
    // The bound is inclusive: a cache as long as the default total of 121 frames still passes.
    EXPECT_FALSE(NemotronStreamingConfig::fromJsonText(R"({"pre_encode_cache": 121})").validationProblem());
    EXPECT_FALSE(NemotronStreamingConfig{}.validationProblem());
}

// Checks both mel cache helpers against a copy made element by element. The encoder input has 7
// columns, 2 for the cache and 5 for the chunk, and the random values make a shifted or swapped
// column show up.
TEST(NemotronMelCache, PrependAndExtractMatchAPlainColumnCopy) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-3, 3);
    NemotronStreamingConfig config;
    config.melFeatures = 3;
    config.chunkMelFrames = 5;
    config.preEncodeCache = 2;
    config.totalMelFrames = 7;
    auto array = [&](std::size_t columns) {
        auto mel = MultiArray::make({1, 3, columns}, platform::MultiArrayDataType::float32);  // padded rows
        std::vector<float> values(mel->count());
        for (auto& v : values) v = value(random);
        platform::writeFloats(*mel, values);
        return mel;
    };
    // Reads the array out as a dense list first, so band * columns + column is the right index
    // even though the stored rows are padded.
    auto at = [](const MultiArray& mel, std::size_t band, std::size_t column) {
        return platform::readFloats(mel)[band * mel.shape()[2] + column];
    };
    // Covers a chunk that is one column short, exact or one too long, each with an empty, a
    // half-filled and a full cache.
    for (std::size_t chunkColumns : {4u, 5u, 6u}) {
        for (std::size_t cachedColumns : {0u, 1u, 2u}) {
            SCOPED_TRACE(::testing::Message() << chunkColumns << " chunk columns, " << cachedColumns << " cached");
            auto chunk = array(chunkColumns);
            // No cached columns means a null cache, not an array with zero columns.
            auto cache = cachedColumns > 0 ? array(cachedColumns) : nullptr;
            auto input = EnglishManager::prependMelCache(cache.get(), *chunk, config);
            ASSERT_EQ(input->shape(), (MultiArray::Shape{1, 3, 7}));
            for (std::size_t b = 0; b < 3; ++b) {
                for (std::size_t j = 0; j < 7; ++j) {
                    float expected = 0;
                    // Cached columns start at column 0, so with a single one column 1 stays zero.
                    if (j < cachedColumns) expected = at(*cache, b, j);
                    // The chunk starts at column 2 however much is cached. With 4 chunk columns
                    // the last input column stays zero; with 6 the sixth is left out.
                    if (j >= 2 && j - 2 < std::min<std::size_t>(5, chunkColumns)) expected = at(*chunk, b, j - 2);
                    EXPECT_EQ(at(*input, b, j), expected) << b << ", " << j;
                }
            }
            // The next cache is the end of the chunk as it came, not of the input built above: for
            // 6 chunk columns it takes columns 4 and 5, including the one the input left out.
            auto next = EnglishManager::extractMelCache(*chunk, config);
            ASSERT_EQ(next->shape(), (MultiArray::Shape{1, 3, 2}));
            for (std::size_t b = 0; b < 3; ++b) {
                for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(at(*next, b, j), at(*chunk, b, chunkColumns - 2 + j));
            }
        }
    }
}

class NemotronEnglish : public ::testing::Test {
protected:
    // Builds a scripted model in a new numbered folder and loads it. Only the newest transducer is
    // kept, so calls() and failOnce() concern the manager loaded last, and the tests finish with
    // an earlier manager before they load another.
    std::unique_ptr<EnglishManager> loaded(ScriptedTransducerOptions options) {
        transducer.reset();
        transducer.emplace(folder / ("model" + std::to_string(loads++)), std::move(options));
        auto manager = std::make_unique<EnglishManager>();
        manager->loadModels(transducer->folder());
        return manager;
    }
    // Two encoder frames (2560 samples) a chunk with the default options.
    static std::vector<float> speech(std::size_t chunks, std::size_t chunkSamples = 2560) {
        return tone(chunks * chunkSamples, 0.05f);
    }

    // Declared before the transducer, so it is destroyed after it and the model's folder outlives
    // the object that uses it.
    testsupport::TemporaryFolder folder;
    std::optional<testsupport::ScriptedTransducer> transducer;
    int loads = 0;
};

// Three chunks of two frames cover frames 0 to 5. The first chunk emits three tokens, two of them
// on frame 1, the second none and the third the last two.
TEST_F(NemotronEnglish, TranscribesTheScriptWithTimesFromTheStreamStart) {
    auto manager = loaded(english({{0, 0}, {1, 1}, {1, 2}, {4, 6}, {5, 7}}));
    EXPECT_EQ(manager->displayName(), "Nemotron 0.6B (1120ms)");  // the folder's metadata has no chunk_ms
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    // Process returns an empty string even when tokens were decoded; the text arrives through the
    // callback and from finish.
    EXPECT_EQ(manager->process(monoBuffer(speech(3))), "");
    EXPECT_EQ(manager->processedChunks(), 3);
    EXPECT_EQ(manager->absoluteFrameBase(), 6);
    auto timings = manager->getTokenTimings();
    ASSERT_EQ(timings.size(), 5u);
    EXPECT_EQ(timings[2].token, "s");
    // An encoder frame lasts 0.08 s, so the token on frame 4 runs from 0.32 to 0.4.
    EXPECT_DOUBLE_EQ(timings[3].startTime, 0.32);
    EXPECT_DOUBLE_EQ(timings[3].endTime, 0.4);
    EXPECT_EQ(timings[3].confidence, 1.0f);
    EXPECT_EQ(partials, (std::vector<std::string>{"hello worlds", "hello worlds again!"}));  // the second chunk emits nothing
    // The buffer is empty by now, so finish adds no chunk and the timings must equal those read
    // before it.
    auto result = manager->finishWithTokenTimings();
    EXPECT_EQ(result.text, "hello worlds again!");
    EXPECT_EQ(result.tokenTimings, timings);
}

TEST_F(NemotronEnglish, TimingsStartAtTheFrameBase) {
    // Four frames a chunk: after seven chunks the base is 28; frame 3 of the eighth is 31.
    auto manager = loaded(english({{31, 5}}, 32));
    manager->process(monoBuffer(speech(8, 5120)));
    auto timings = manager->getTokenTimings();
    ASSERT_EQ(timings.size(), 1u);
    // 31 frames of 0.08 s are 2.48 s. Without the base, frame 3 of the chunk would give 0.24.
    EXPECT_DOUBLE_EQ(timings[0].startTime, 2.48);
    EXPECT_DOUBLE_EQ(timings[0].endTime, 2.56);
    EXPECT_EQ(timings[0].token, "<de>");
}

TEST_F(NemotronEnglish, AFrameStopsAfterTenTokens) {
    std::vector<ScriptedToken> script(11, ScriptedToken{0, 6});
    auto manager = loaded(english(script));
    manager->process(monoBuffer(speech(1)));
    EXPECT_EQ(manager->getTokenTimings().size(), 10u);
    // Frame 0 is left as soon as its tenth token is out, without another call that would return
    // the eleventh. That token is lost, and frame 1 gets a blank on its single call.
    EXPECT_EQ(transducer->calls()["joint"], 10 + 1);  // frame 1 asks once
}

TEST_F(NemotronEnglish, FinishPadsTheRestAndTheStreamContinuesAfterIt) {
    auto manager = loaded(english({{0, 0}, {3, 1}}));
    // 100 samples are far below the 2560 of a chunk, so they only wait in the buffer until finish
    // pads them to a full one.
    manager->process(monoBuffer(tone(100, 0.05f)));
    EXPECT_EQ(manager->bufferedSampleCount(), 100u);
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->finish(), "hello");
    EXPECT_EQ(manager->processedChunks(), 1);
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
    // The first finish took the text and timings with it, so a second one has nothing to return.
    auto second = manager->finishWithTokenTimings();
    EXPECT_EQ(second.text, "");
    EXPECT_TRUE(second.tokenTimings.empty());
    EXPECT_EQ(manager->processedChunks(), 1);  // an empty buffer runs no chunk
    EXPECT_TRUE(manager->getTokenTimings().empty());

    // The padded chunk moved the base to 2 and finish left it there, so this chunk covers frames 2
    // and 3.
    manager->process(monoBuffer(speech(1)));
    ASSERT_EQ(manager->getTokenTimings().size(), 1u);
    EXPECT_DOUBLE_EQ(manager->getTokenTimings()[0].startTime, 0.24);  // frame 3, after the two of the first chunk

    // Unlike finish, reset also returns the frame base to 0, so the script plays from its start
    // and the token of frame 0 comes again at 0.0.
    manager->reset();
    EXPECT_EQ(manager->absoluteFrameBase(), 0);
    manager->process(monoBuffer(speech(1)));
    ASSERT_EQ(manager->getTokenTimings().size(), 1u);
    EXPECT_DOUBLE_EQ(manager->getTokenTimings()[0].startTime, 0.0);
}

TEST_F(NemotronEnglish, ChunksWaitForTheirWholeLength) {
    auto manager = loaded(english({}, 112));
    // 112 mel frames of 160 samples are 17920. The two appends of 16000 and 1920 samples add up to
    // exactly that, so the chunk runs on the second and leaves nothing over.
    ASSERT_EQ(manager->config().chunkSamples(), 17920);
    manager->process(monoBuffer(tone(16000)));
    EXPECT_EQ(manager->processedChunks(), 0);
    EXPECT_EQ(manager->bufferedSampleCount(), 16000u);
    manager->process(monoBuffer(tone(1920)));
    EXPECT_EQ(manager->processedChunks(), 1);
    EXPECT_EQ(manager->bufferedSampleCount(), 0u);
}

TEST_F(NemotronEnglish, TheObserverSeesTheNonCacheOutputsAndTheFrameBase) {
    auto manager = loaded(english({}));
    std::vector<std::tuple<std::set<std::string>, std::int64_t, std::int64_t, std::int64_t>> seen;
    // The first and end frames count within the chunk, 0 to 2 each time, while the base holds the
    // frames of earlier chunks. An observer adds them to get a stream position: the second chunk
    // covers 2 + 0 up to 2 + 2. The encoder's cache outputs are not handed over.
    manager->setEncoderOutputCallback([&](const auto& outputs, std::int64_t first, std::int64_t end, std::int64_t base) {
        std::set<std::string> names;
        for (const auto& entry : outputs) names.insert(entry.first);
        seen.emplace_back(names, first, end, base);
    });
    manager->process(monoBuffer(speech(2)));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::get<0>(seen[1]), std::set<std::string>{"encoded"});
    EXPECT_EQ(std::get<1>(seen[1]), 0);
    EXPECT_EQ(std::get<2>(seen[1]), 2);
    EXPECT_EQ(std::get<3>(seen[1]), 2);
}

// A chunk counts only once it has been decoded to its end. If it fails midway, its tokens, its
// place in the count and its audio must all go back to what they were, or a retry would repeat or
// lose text.
TEST_F(NemotronEnglish, AChunkThatFailsWhileDecodingIsTakenBackWhole) {
    const std::vector<ScriptedToken> script = {{0, 0}, {2, 1}, {3, 2}, {4, 6}};
    auto audio = speech(3);
    // The undisturbed run gives the expected result and must be finished first, because loading
    // the second manager replaces the transducer.
    auto clean = loaded(english(script));
    clean->process(monoBuffer(audio));
    const auto expectedTimings = clean->getTokenTimings();
    const auto expected = clean->finish();
    ASSERT_EQ(expected, "hello worlds again");

    auto manager = loaded(english(script));
    manager->appendAudio(monoBuffer(audio));
    // The first chunk takes three joint calls: token and blank on frame 0, blank on frame 1. The
    // fourth emits token 1 on frame 2, and the fifth fails.
    transducer->failOnce("joint", 5);  // chunk 2, after its first token
    EXPECT_THROW(manager->processBufferedAudio(), std::runtime_error);
    // "world" had already been decoded when the call failed, yet it must not show. The failed
    // chunk and the one after it are both still in the buffer.
    EXPECT_EQ(manager->getPartialTranscript(), "hello");
    EXPECT_EQ(manager->processedChunks(), 1);
    EXPECT_EQ(manager->bufferedSampleCount(), 2u * 2560);
    // The failure happens only once, so this call runs the two remaining chunks from the buffer
    // without new audio. Equal timings show that no decoding state of the failed attempt was left
    // behind.
    manager->processBufferedAudio();
    EXPECT_EQ(manager->getTokenTimings(), expectedTimings);
    EXPECT_EQ(manager->finish(), expected);
}

TEST_F(NemotronEnglish, TheFusedModelTakesEveryStep) {
    // All three bundles are present, so the call counts below show which one is preferred: the
    // fused model runs and the separate pair is not called at all.
    auto manager = loaded(english({{0, 0}, {1, 1}}, 16, {"decoder", "joint", "decoder_joint"}));
    manager->process(monoBuffer(speech(1)));
    EXPECT_EQ(manager->finish(), "hello world");
    EXPECT_GT(transducer->calls()["decoder_joint"], 0);
    EXPECT_EQ(transducer->calls()["decoder"] + transducer->calls()["joint"], 0);
}

TEST_F(NemotronEnglish, RandomBlocksGiveWhatOneAppendGives) {
    const std::vector<ScriptedToken> script = {{0, 0}, {3, 1}, {3, 2}, {6, 6}, {9, 7}};
    auto audio = speech(6);
    // The extra 700 samples do not fill a chunk, so finish also has a remainder to pad in both
    // ways of feeding.
    audio.resize(audio.size() + 700, 0.2f);
    auto whole = loaded(english(script));
    whole->process(monoBuffer(audio));
    auto expected = whole->finishWithTokenTimings();
    EXPECT_EQ(expected.text, "hello worlds again!");
    for (unsigned seed : {4u, 5u}) {
        auto pieces = loaded(english(script));
        // Blocks end at arbitrary places within a chunk, so samples have to carry over from one
        // call to the next. The fixed seeds make a failing split repeatable.
        for (const auto& block : streamingtests::randomBlocks(audio, 3000, seed)) pieces->process(monoBuffer(block));
        auto result = pieces->finishWithTokenTimings();
        EXPECT_EQ(result.text, expected.text) << seed;
        EXPECT_EQ(result.tokenTimings, expected.tokenTimings) << seed;
    }
}

TEST_F(NemotronEnglish, NothingRunsBeforeALoadOrOnAnUnusableFolder) {
    EnglishManager manager;
    // Before a load the name comes from the built-in configuration, hence 2240 ms and not the
    // reader's default of 1120.
    EXPECT_EQ(manager.displayName(), "Nemotron 0.6B (2240ms)");
    EXPECT_EQ(manager.getPartialTranscript(), "");
    EXPECT_EQ(asrError([&] { manager.process(monoBuffer(tone(10))); }).description(),
              "AsrManager not initialized. Call initialize() first.");
    // The refused call must not keep its samples, or they would come out ahead of the real audio
    // after a later load.
    EXPECT_EQ(manager.bufferedSampleCount(), 0u);
    EXPECT_EQ(manager.mlConfiguration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);

    transducer.emplace(folder / "bad", english({}));
    // Written after the transducer has built its folder, so that this metadata is the one the load
    // reads.
    testsupport::writeFile(transducer->folder() / "metadata.json", R"({"chunk_mel_frames": 0})");
    auto error = asrError([&] { manager.loadModels(transducer->folder()); });
    EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    EXPECT_NE(error.description().find("chunk_mel_frames"), std::string::npos);
    // A load that fails on its metadata leaves the configuration as it was, not half replaced by
    // the rejected values.
    EXPECT_EQ(manager.config(), NemotronStreamingConfig{});
}

// Loading runs the encoder once on fresh caches and treats all-zero output as a failed start. The
// manager is made here and not through loaded(), so that the error can be caught around loadModels
// alone.
TEST_F(NemotronEnglish, AnAllZeroProbeFailsTheLoad) {
    transducer.emplace(folder / "deaf", [] {
        auto options = english({});
        options.deafChunks = {0};  // fresh caches: the probe's chunk
        return options;
    }());
    EnglishManager manager;
    auto error = asrError([&] { manager.loadModels(transducer->folder()); });
    EXPECT_EQ(error.errorCase(), ASRError::Case::encoderInstantiationFailed);
    EXPECT_EQ(error.description(),
              "Encoder ANE program failed to instantiate: Nemotron int8 encoder returned all-zero output on a load-time "
              "probe — the ANE program did not instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This "
              "is a known cold-start failure; re-download or update the encoder model.");
}

class NemotronEnglishDownload : public sonavel::testing::HubFixture {};

TEST_F(NemotronEnglishDownload, TheChunkSizeChoosesTheFolderAndAZeroProbeFetchesNothingAgain) {
    // The repository's listing also holds a preprocessor and the fused model, which the download fetches.
    const std::set<std::string> served = {"decoder", "joint", "decoder_joint"};
    // The folder name says 560 ms, but the served model has 16 mel frames a chunk. That is why
    // 2560 samples are enough below for one chunk and its single token.
    testsupport::ScriptedTransducer served560(repository(Repo::nemotronStreaming560) / "nemotron_coreml_560ms",
                                              english({{0, 6}}, 16, served));
    serve(Repo::nemotronStreaming560, "nemotron_coreml_560ms/preprocessor.mlmodelc/coremldata.bin", "");
    serve(Repo::nemotronStreaming2240, "nemotron_coreml_2240ms/preprocessor.mlmodelc/coremldata.bin", "");
    // The chunk size given here picks both the repository and the cache folder,
    // nemotron-streaming/560ms. The manager further down is given none and uses 2240ms.
    EnglishManager manager(std::nullopt, NemotronChunkSize::ms560);
    manager.loadModels(models, std::nullopt, {});
    EXPECT_TRUE(fs::exists(models / "nemotron-streaming/560ms/encoder/encoder_int8.mlmodelc/coremldata.bin"));
    manager.process(monoBuffer(tone(2560, 0.05f)));
    EXPECT_EQ(manager.finish(), "again");

    auto deaf = english({}, 16, served);
    deaf.deafChunks = {0};
    testsupport::ScriptedTransducer served2240(repository(Repo::nemotronStreaming2240) / "nemotron_coreml_2240ms", deaf);
    EnglishManager defaultSize;
    // The 560 ms download also asked for a tokenizer, which would otherwise be counted below.
    hub->clearLog();
    EXPECT_THROW(defaultSize.loadModels(models, std::nullopt, {}), ASRError);
    // The files stay in the cache although the load failed.
    EXPECT_TRUE(fs::exists(models / "nemotron-streaming/2240ms/tokenizer.json"));
    std::size_t tokenizerFetches = 0;
    for (const auto& request : fileRequests()) tokenizerFetches += request.path.ends_with("tokenizer.json") ? 1 : 0;
    // Each download of the variant would ask for the tokenizer, so a single request shows that the
    // zero probe was reported without fetching the model a second time.
    EXPECT_EQ(tokenizerFetches, 1u);
}

}  // namespace
}  // namespace sonavel
