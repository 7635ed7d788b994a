// The multilingual streaming recogniser's set-up: metadata, token tables, the mel front
// end, encoder caches, environment switches, the recogniser's initial state and its
// chunk-buffer copies.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "platform/json/json-value.hpp"
#include "platform/log/system-log.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/asr/parakeet/streaming/encoder-cache-manager.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-chunk-size.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-mel-extractor.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-multilingual-streaming-config.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-multilingual-tokenizer.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/tokenizer.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "support/audio-tools.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Config = NemotronMultilingualStreamingConfig;
using Manager = StreamingNemotronMultilingualAsrManager;
using platform::MultiArray;
using platform::MultiArrayDataType;

// Returns the message of an ASRError thrown by the action. Any other exception passes through and
// fails the test, and the fixed text marks an action that did not throw one.
std::string errorMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const ASRError& error) {
        return error.message();
    }
    return "(no ASRError)";
}

TEST(NemotronStreamingConfig, ReadsEveryKeyWithItsDefault) {
    Config defaults;
    // Each case lists just the fields that should differ from the defaults, including those
    // derived from another key.
    struct Case {
        std::string json;
        std::function<void(Config&)> expected;  // changes from the default configuration
    };
    // Derived fields: 56 mel frames give 56 × 10 = 560 ms and 56 + 9 = 65 total frames, and the
    // blank index follows the vocabulary size unless a usable one is given. A value of the wrong
    // type keeps the default: 8000.0 counts as whole, 80.5 does not. A list or dictionary with one
    // bad entry is ignored as a whole, and repeated tag ids merge.
    const std::vector<Case> cases = {
        {"{}", [](Config&) {}},
        {R"({"chunk_mel_frames": 56})",
         [](Config& c) {
             c.chunkMelFrames = 56;
             c.chunkMs = 560;
             c.totalMelFrames = 65;
         }},
        {R"({"chunk_mel_frames": 224, "pre_encode_cache": 16})",
         [](Config& c) {
             c.chunkMelFrames = 224;
             c.chunkMs = 2240;
             c.totalMelFrames = 233;  // the constant 9, not pre_encode_cache
             c.preEncodeCache = 16;
         }},
        {R"({"chunk_ms": 1000, "chunk_mel_frames": 112})", [](Config& c) { c.chunkMs = 1000; }},
        {R"({"vocab_size": 1024})",
         [](Config& c) {
             c.vocabSize = 1024;
             c.blankIdx = 1024;
         }},
        {R"({"vocab_size": 1024, "blank_idx": "7"})",
         [](Config& c) {
             c.vocabSize = 1024;
             c.blankIdx = 1024;
         }},
        {R"({"vocab_size": "many", "blank_idx": 5})", [](Config& c) { c.blankIdx = 5; }},
        {R"({"sample_rate": 8000.0, "mel_features": 80.5, "encoder_dim": null, "decoder_hidden": [1],)"
         R"( "decoder_layers": {"a": 1}, "num_prompts": true})",
         [](Config& c) { c.sampleRate = 8000; }},
        {R"({"cache_channel_shape": [1, 2, 3], "cache_time_shape": [1, "x"]})",
         [](Config& c) { c.cacheChannelShape = {1, 2, 3}; }},
        {R"({"cache_channel_shape": "1,2", "cache_time_shape": [4.0, 5]})", [](Config& c) { c.cacheTimeShape = {4, 5}; }},
        {R"({"prompt_dictionary": {"en": 3, "de": 4.0}, "default_prompt_id": 2})",
         [](Config& c) {
             c.promptDictionary = {{"en", 3}, {"de", 4}};
             c.defaultPromptId = 2;
         }},
        {R"({"prompt_dictionary": {"en": 3, "de": "x"}})", [](Config&) {}},
        {R"({"lang_tag_token_ids": [5, 5, 7]})", [](Config& c) { c.langTagTokenIds = {5, 7}; }},
        {R"({"lang_tag_token_ids": "5"})", [](Config&) {}},
        {R"({"unknown": 1, "total_mel_frames": 130})", [](Config& c) { c.totalMelFrames = 130; }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        Config expected;
        testCase.expected(expected);
        // Compares the whole configuration, so a key that changes some other field by accident
        // fails too.
        EXPECT_EQ(Config::fromJsonText(testCase.json), expected);
    }
    // 112 default mel frames × 160 samples per hop; with 56 frames the result is half of that.
    EXPECT_EQ(defaults.chunkSamples(), 17920);
    EXPECT_EQ(Config::fromJsonText(R"({"chunk_mel_frames": 56})").chunkSamples(), 8960);
}

TEST(NemotronStreamingConfig, RefusesWhatIsNotAnObject) {
    // All four are valid JSON, so they reach the check for an object and give an ASRError.
    // Malformed text fails earlier, in the parser, and keeps its own error type.
    for (std::string json : {"[1, 2]", "3", "\"text\"", "null"}) {
        SCOPED_TRACE(json);
        EXPECT_EQ(errorMessage([&] { Config::fromJsonText(json); }), "Invalid multilingual metadata.json format");
    }
    EXPECT_THROW(Config::fromJsonText("{not json"), platform::JsonError);
    testsupport::TemporaryFolder folder;
    // The folder is new and empty, so the file does not exist.
    EXPECT_ANY_THROW(Config::fromFile(folder / "metadata.json"));
}

// Parsing accepts any number; this separate check refuses those that cannot size or index a
// buffer.
TEST(NemotronStreamingConfig, ValidationNamesTheFirstKeyThatWouldSizeABufferWrongly) {
    struct Case {
        std::string json;
        std::string key;  // empty: usable
    };
    // Besides zero and negative values, the cases probe limits. 9223372036854775807 is the largest
    // 64-bit integer and would overflow when multiplied by the hop; 4294967296 and 2147483648 do
    // not fit in 32 signed bits; 65536 cubed is 2^48 elements. A blank index may equal the
    // vocabulary size, as the derived default does, but 101 for a size of 100 is one too far.
    const std::vector<Case> cases = {
        {"{}", ""},
        {R"({"chunk_mel_frames": 0})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": -3})", "chunk_mel_frames"},
        {R"({"chunk_mel_frames": 9223372036854775807})", "chunk_mel_frames"},
        {R"({"mel_features": 0})", "mel_features"},
        {R"({"total_mel_frames": 5, "pre_encode_cache": 9})", "pre_encode_cache"},
        {R"({"pre_encode_cache": -1})", "pre_encode_cache"},
        {R"({"vocab_size": 0})", "vocab_size"},
        {R"({"vocab_size": 100, "blank_idx": 101})", "blank_idx"},
        {R"({"blank_idx": -1})", "blank_idx"},
        {R"({"blank_idx": 4294967296})", "blank_idx"},
        {R"({"encoder_dim": 0})", "encoder_dim"},
        {R"({"decoder_hidden": -640})", "decoder_hidden"},
        {R"({"decoder_layers": 0})", "decoder_layers"},
        {R"({"cache_channel_shape": []})", "cache_channel_shape"},
        {R"({"cache_channel_shape": [1, 0, 4]})", "cache_channel_shape"},
        {R"({"cache_time_shape": [65536, 65536, 65536]})", "cache_time_shape"},
        {R"({"num_prompts": 0})", "num_prompts"},
        {R"({"default_prompt_id": 128})", "default_prompt_id"},
        {R"({"default_prompt_id": 2147483648})", "default_prompt_id"},
        {R"({"prompt_dictionary": {"en": -2}})", "prompt_dictionary"},
        {R"({"lang_tag_token_ids": [13087]})", "lang_tag_token_ids"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.json);
        auto problem = Config::fromJsonText(testCase.json).validationProblem();
        if (testCase.key.empty()) {
            // The streamed part is evaluated only when the check fails, so the empty optional is
            // not dereferenced.
            EXPECT_FALSE(problem) << *problem;
            continue;
        }
        // Stops the test here if there is no problem, because the next line dereferences it.
        ASSERT_TRUE(problem);
        // Looking for the key with its quotes rules out a match inside a longer key name.
        EXPECT_NE(problem->find("\"" + testCase.key + "\""), std::string::npos) << *problem;
        // The throwing form must name the same key in its ASRError.
        EXPECT_NE(errorMessage([&] { requireUsable(Config::fromJsonText(testCase.json)); }).find(testCase.key),
                  std::string::npos);
    }
}

TEST(NemotronStreamingConfig, LanguageCodesFindTheirPrompt) {
    Config config;
    config.promptDictionary = {{"auto", 101}, {"en-US", 3}, {"en", 4}, {"pt-BR", 7}, {"de", 9}};
    // Lookup ignores case and treats "_" as "-", so "en_us" finds "en-US". Failing that, the
    // language part alone is tried: "en-GB" gives "en", which is 4. Empty parts are skipped, so
    // "-de" and "de-" both give 9. What is left over, including a missing code and a bare "-",
    // gets the default 101.
    const std::vector<std::pair<std::optional<std::string>, std::int64_t>> cases = {
        {std::nullopt, 101}, {"", 101},   {"auto", 101}, {"xx", 101}, {"en_us", 3}, {"en-GB", 4}, {"EN", 4},
        {"pt_br", 7},        {"PT-br", 7}, {"de-AT", 9},  {"-de", 9},  {"de-", 9},   {"en-US", 3}, {"-", 101},
    };
    for (const auto& [code, id] : cases) {
        SCOPED_TRACE(code.value_or("(none)"));
        EXPECT_EQ(config.promptId(code), id);
    }
    // With no dictionary at all, any code ends at the default prompt.
    EXPECT_EQ(Config{}.promptId(std::string("fr")), 101);
}

TEST(NemotronChunkSizes, RawValuesRepositoriesAndFolders) {
    EXPECT_EQ(nemotronChunkSize(2240), NemotronChunkSize::ms2240);
    EXPECT_EQ(nemotronChunkSize(560), NemotronChunkSize::ms560);
    // A duration that matches no chunk size gives an empty result, not the nearest size.
    EXPECT_FALSE(nemotronChunkSize(1000));
    EXPECT_EQ(subdirectory(NemotronChunkSize::ms560), "nemotron_coreml_560ms");
    EXPECT_EQ(subdirectory(NemotronChunkSize::ms2240), "nemotron_coreml_2240ms");
    EXPECT_EQ(repo(NemotronChunkSize::ms1120), Repo::nemotronStreaming1120);
    // The list starts with the longest chunk, so code that walks it meets the sizes in falling
    // order.
    EXPECT_EQ(allNemotronChunkSizes[0], NemotronChunkSize::ms2240);
    EXPECT_EQ(allNemotronChunkSizes[2], NemotronChunkSize::ms560);
}

// U+2581, the SentencePiece sign for the start of a word; decoding turns it into a space.
const std::string mark = "\xE2\x96\x81";

TEST(StreamingTokenizer, ReadsDecimalKeysAndDecodesPieces) {
    // The keys test what counts as a decimal number: a sign and leading zeros are allowed, while
    // letters and the empty key are passed over without an error.
    auto table = Tokenizer::fromJsonText(R"({"1": "a", "2": "b", "x": "c", "": "d", "+7": "seven", "-3": "m", "07": "z"})");
    EXPECT_EQ(table.vocabulary().size(), 4u);  // 1, 2, -3 and 7; "x" and "" are skipped
    EXPECT_EQ(table.rawToken(7), "z");  // "+7" and "07" collide: the later one in the file stays
    EXPECT_EQ(table.rawToken(-3), "m");
    EXPECT_FALSE(table.rawToken(99));

    // Doubled braces are literal ones for fmt, and {0} inserts the marker.
    auto words = Tokenizer::fromJsonText(
        fmt::format(R"({{"0": "{0}Hello", "1": "{0}world", "2": "{0}a", "3": "{0}{0}{0}b", "4": "\t"}})", mark));
    struct Case {
        std::vector<std::int64_t> ids;
        std::string text;
    };
    // Id 42 has no piece and adds nothing. "▁a" and "▁▁▁b" join to " a   b", which loses its
    // leading space but keeps the inner three. The tabs around "Hello" are trimmed as well.
    const std::vector<Case> cases = {
        {{0, 1}, "Hello world"}, {{0, 42, 1}, "Hello world"}, {{2, 3}, "a   b"}, {{}, ""}, {{4, 0, 4}, "Hello"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.text);
        EXPECT_EQ(words.decode(testCase.ids), testCase.text);
    }
    // JSON of the wrong shape gives an ASRError, whether the root is an array or a piece is a
    // number; broken JSON keeps the parser's error.
    EXPECT_THROW(Tokenizer::fromJsonText(R"(["a"])"), ASRError);
    EXPECT_THROW(Tokenizer::fromJsonText(R"({"1": 2})"), ASRError);
    EXPECT_THROW(Tokenizer::fromJsonText("{"), platform::JsonError);
}

TEST(StreamingTokenizer, MultilingualDecodingDropsTagsAndNamesTheFirstLanguage) {
    auto table = Tokenizer::fromJsonText(fmt::format(
        R"({{"10": "<de>", "11": "<en>", "1": "{0}Hallo", "2": "{0}a", "3": "{0}{0}{0}b", "12": "<ja>"}})", mark));
    // Id 13 is registered as a tag although the table has no piece for it.
    NemotronMultilingualTokenizer tokenizer(table, {10, 11, 12, 13});
    struct Case {
        std::vector<std::int64_t> ids;
        NemotronMultilingualDecoded decoded;
    };
    // Tags leave the text, and the first one with a piece names the language: for 13, 11, 1 that
    // is "en". A tag after the words counts too. The spaces between "a" and "b" shrink to one
    // here.
    const std::vector<Case> cases = {
        {{10, 11, 1}, {"Hallo", "de"}},
        {{13, 11, 1}, {"Hallo", "en"}},  // 13 is a tag without a piece
        {{2, 3}, {"a b", std::nullopt}},
        {{}, {"", std::nullopt}},
        {{1, 12}, {"Hallo", "ja"}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.decoded.text);
        EXPECT_EQ(tokenizer.decode(testCase.ids), testCase.decoded);
    }
    // The plain table decodes the same ids with all three spaces, so the collapsing belongs to the
    // multilingual tokenizer.
    EXPECT_EQ(table.decode(std::vector<std::int64_t>{2, 3}), "a   b");
    EXPECT_EQ(tokenizer.langTagTokenId("de"), 10);
    EXPECT_FALSE(tokenizer.langTagTokenId("DE"));
    EXPECT_FALSE(tokenizer.langTagTokenId("fr"));
    // Brackets go only as a pair: "<de" stays whole, and a single "<" or ">" cannot serve as both
    // ends, while "<>" leaves an empty string.
    const std::vector<std::pair<std::string, std::string>> brackets = {
        {"<de>", "de"}, {"<>", ""}, {"<", "<"}, {"de", "de"}, {"<de", "<de"}, {">", ">"}};
    for (const auto& [in, out] : brackets) EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets(in), out) << in;
}

// Gives the mel tests real speech, made on the spot by the command-line tools espeak-ng and sox,
// which must be installed.
class NemotronMelFrontEnd : public ::testing::Test {
protected:
    std::vector<float> speech() {
        auto wav = folder_ / "speech.wav";
        auto raw = folder_ / "speech.f32";
        testsupport::runTool({"espeak-ng", "-w", wav.string(), "Quillbay hears both sides of the call."});
        // Converts to 16 kHz mono 32-bit floats with no header, so the file can be read straight
        // into a vector of samples.
        testsupport::runTool({"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "float", "-b", "32", "-t", "raw",
                              raw.string()});
        return testsupport::readFloats(raw);
    }
    testsupport::TemporaryFolder folder_;
};

TEST_F(NemotronMelFrontEnd, ChunksMatchADoublePrecisionComputationOfTheRecipe) {
    auto samples = speech();
    // Guards the slices below: 4000 + 17920 must fit, and subtracting 9000 from the unsigned size
    // must not wrap.
    ASSERT_GT(samples.size(), 17920u * 2) << "espeak-ng spoke";
    // A full chunk, a chunk cut short, and odd lengths at the frame-count edges.
    const std::vector<std::pair<std::size_t, std::size_t>> pieces = {
        {4000, 17920}, {samples.size() - 9000, 8960}, {5000, 48}, {3000, 1}};
    NemotronMelExtractor extractor(128);
    // Builds a JSON list by hand for the reference script. The paths go in without escaping, so
    // the temporary folder's name must hold no quotes or backslashes.
    std::string manifest = "[";
    // The results are kept so that one run of the script can serve all the chunks.
    std::vector<std::shared_ptr<MultiArray>> results;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::span<const float> chunk(samples.data() + pieces[i].first, pieces[i].second);
        auto input = folder_ / fmt::format("chunk-{}.f32", i);
        testsupport::writeFloats(input, chunk);
        results.push_back(extractor.melSpectrogram(chunk));
        manifest += fmt::format(
            R"({}{{"signal": "{}", "output": "{}", "variant": "flat", "sampleRate": 16000, "nMels": 128, "nFFT": 512,)"
            R"( "hopLength": 160, "winLength": 400, "preemph": 0.97, "padTo": 1, "logFloor": 5.960464477539063e-08,)"
            R"( "logFloorMode": "additive", "windowPeriodic": false, "padding": "center", "lastAudioSample": 0,)"
            R"( "expectedFrameCount": null}})",
            i ? ", " : "", input.string(), (folder_ / fmt::format("golden-{}.f64", i)).string());
    }
    manifest += "]";
    // The manifest goes in on standard input; the script writes one file of doubles per chunk and
    // prints two numbers for each.
    auto oracle = testsupport::runCommand(
        {testsupport::systemPython(), (testsupport::sourceDirectory() / "tests/sonavel/shared/log-mel-oracle.py").string()},
        manifest);
    // Without a successful run there are no reference files to read, so the test stops and shows
    // the script's error.
    ASSERT_EQ(oracle.status, 0) << oracle.error;
    std::istringstream counts(oracle.output);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE(pieces[i].second);
        int melLength = 0, numFrames = 0;
        // Both numbers must be read to stay in step with the chunks, although just the second is
        // compared.
        counts >> melLength >> numFrames;
        // Worked through: 17920 + 112 = 18032, and 18032 / 160 rounds down to 112, plus 1 is 113
        // frames. For 48 samples it is 160 / 160 + 1 = 2, and for one sample 0 + 1 = 1.
        const auto frames = static_cast<std::size_t>((pieces[i].second + 112) / 160 + 1);
        EXPECT_EQ(std::size_t(numFrames), frames);
        ASSERT_EQ(results[i]->shape(), (MultiArray::Shape{1, 128, frames}));
        auto bytes = testsupport::readFile(folder_ / fmt::format("golden-{}.f64", i));
        // The file is a bare run of doubles; copying the bytes avoids reading them through a
        // pointer of the wrong type or alignment.
        std::vector<double> golden(bytes.size() / sizeof(double));
        std::memcpy(golden.data(), bytes.data(), bytes.size());
        auto values = platform::readFloats(*results[i]);
        // Has to stop on a mismatch, since the loops below index both arrays by the same
        // positions.
        ASSERT_EQ(values.size(), golden.size());
        int failures = 0;
        for (std::size_t t = 0; t < frames; ++t) {
            // The loudest band of the frame sets the scale for the tolerance. Values are stored
            // band by band, so band m of frame t is at m × frames + t.
            double peak = 0;
            for (std::size_t m = 0; m < 128; ++m) peak = std::max(peak, std::exp(golden[m * frames + t]));
            for (std::size_t m = 0; m < 128; ++m) {
                // Both sides leave the log domain first, because near the floor a tiny difference
                // in energy becomes a large one in its logarithm.
                double expected = std::exp(golden[m * frames + t]), actual = std::exp(double(values[m * frames + t]));
                // The three terms allow a relative error, one scaled to the frame's peak for weak
                // bands, and a small absolute one. The counter moves only on a mismatch; the first
                // three are printed, and the check after the loops reports the total.
                if (std::fabs(actual - expected) > 1e-4 * expected + 1e-6 * peak + 1e-9 && failures++ < 3) {
                    ADD_FAILURE() << "frame " << t << " band " << m << ": " << actual << " vs " << expected;
                }
            }
        }
        EXPECT_EQ(failures, 0);
    }
}

TEST_F(NemotronMelFrontEnd, SilenceGivesTheFloorAndNothingGivesZeros) {
    NemotronMelExtractor extractor(128);
    EXPECT_EQ(extractor.hopLength(), 160);
    auto silent = extractor.melSpectrogram(std::vector<float>(17920, 0.0f));
    ASSERT_EQ(silent->shape(), (MultiArray::Shape{1, 128, 113}));
    // Zero energy plus the floor of 2^-24 (5.96e-08) has the natural logarithm -24 × 0.693147 =
    // -16.635532.
    for (float value : platform::readFloats(*silent)) ASSERT_NEAR(value, -16.635532f, 1e-5f);
    // No samples at all still give one frame, but filled with zeros and not with the log floor, so
    // empty input can be told from silence.
    auto empty = extractor.melSpectrogram({});
    ASSERT_EQ(empty->shape(), (MultiArray::Shape{1, 128, 1}));
    for (float value : platform::readFloats(*empty)) ASSERT_EQ(value, 0.0f);
    // 47 samples stop one short of the second frame that 48 would give.
    EXPECT_EQ(extractor.melSpectrogram(std::vector<float>(47, 0.1f))->shape()[2], 1u);
    // Two full chunks in one call give 225 frames, not 2 × 113 = 226, because the extra closing
    // frame appears once.
    EXPECT_EQ(extractor.melSpectrogram(std::vector<float>(35840, 0.1f))->shape()[2], 225u);
}

TEST(EncoderCaches, InitialCachesAndExtraction) {
    Config config;
    auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    // The element counts are the products of the default shapes, so a changed default shows up
    // here.
    EXPECT_EQ(caches.channel->count(), 1376256u);
    EXPECT_EQ(caches.time->count(), 196608u);
    EXPECT_EQ(caches.len->count(), 1u);
    EXPECT_EQ(caches.len->dataType(), MultiArrayDataType::int32);
    // A stream must start from zeroed caches, as there is no earlier audio.
    for (float value : platform::readFloats(*caches.time)) ASSERT_EQ(value, 0.0f);
    // A negative dimension is refused instead of being turned into a huge unsigned size.
    EXPECT_THROW(EncoderCacheManager::createInitialCaches({{1, 2}, {-1}, {1}}), std::invalid_argument);

    auto len = EncoderCacheManager::createZeroArray({1}, MultiArrayDataType::int32);
    platform::DictionaryFeatureProvider output({{"cache_len_out", len}});
    // The output holds just one of the three names. Missing ones come back empty, without an
    // exception, and do not stop the others from being found.
    auto extracted = EncoderCacheManager::extractCachesFromOutput(output, "cache_channel_out", "cache_time_out",
                                                                  "cache_len_out");
    EXPECT_FALSE(extracted.channel);
    EXPECT_FALSE(extracted.time);
    // Compares the pointers: the array from the output is handed on, not copied.
    EXPECT_EQ(extracted.len, len);
}

TEST(NemotronSwitches, EachVariableKeepsItsOwnRule) {
    namespace S = NemotronStreamingSwitches;
    using Value = std::optional<std::string>;
    // Accepted values lie strictly between 0 and 1, so "1" and "-0.5" mean off. The whole text
    // must be a number: a space on either side is enough to refuse it.
    const std::vector<std::pair<Value, float>> thresholds = {
        {std::nullopt, 0},  {"0.01", 0.01f}, {"1e-3", 0.001f}, {"1", 0},     {"0", 0},    {"-0.5", 0},
        {"abc", 0},         {" 0.01", 0},    {"0.01 ", 0},      {"", 0},      {"inf", 0},  {"nan", 0},
    };
    for (const auto& [value, expected] : thresholds) EXPECT_EQ(S::parseVadRmsThreshold(value), expected) << value.value_or("unset");
    // Takes whole numbers from 1 up, with an optional plus sign. All else, including a number too
    // large for 64 bits, gives the default of 2.
    const std::vector<std::pair<Value, std::int64_t>> hangovers = {
        {std::nullopt, 2}, {"3", 3}, {"+4", 4}, {"1", 1}, {"0", 2}, {"-1", 2}, {"2.5", 2}, {" 3", 2}, {"3 ", 2}, {"", 2},
        {"99999999999999999999", 2},
    };
    for (const auto& [value, expected] : hangovers) EXPECT_EQ(S::parseVadHangoverChunks(value), expected) << value.value_or("unset");
    // Unlike the threshold above, this one has no range check: 0 and -1 pass as they are, and only
    // text that is not a number falls back to 0.0025.
    const std::vector<std::pair<Value, float>> rescue = {
        {std::nullopt, 0.0025f}, {"0.01", 0.01f}, {"0", 0}, {"-1", -1}, {" 0.1", 0.0025f}, {"0.1x", 0.0025f}};
    for (const auto& [value, expected] : rescue) EXPECT_EQ(S::parseRescueRmsThreshold(value), expected) << value.value_or("unset");
    // Checked apart from the table because NaN is not equal even to itself.
    EXPECT_TRUE(std::isnan(S::parseRescueRmsThreshold("nan")));
    // The variable disables the rescue, so the result is reversed: "no", "false" and "0" in any
    // case leave it on, while an empty value counts as set and turns it off.
    const std::vector<std::pair<Value, bool>> rescueEnabled = {
        {std::nullopt, true}, {"no", true}, {"FALSE", true}, {"0", true}, {"1", false}, {"yes", false}, {"true", false},
        {"", false}};
    for (const auto& [value, expected] : rescueEnabled) EXPECT_EQ(S::parseBlankRescueEnabled(value), expected) << value.value_or("unset");
    // Here an empty value means off, unlike the rescue switch, where it counts as set.
    const std::vector<std::pair<Value, bool>> biasLog = {
        {std::nullopt, false}, {"1", true}, {"0", false}, {"False", false}, {"", false}, {"yes", true}};
    for (const auto& [value, expected] : biasLog) EXPECT_EQ(S::parseBiasLogEnabled(value), expected) << value.value_or("unset");
    // On by default, and only a clear no, false or 0 turns it off; an empty value leaves it on.
    const std::vector<std::pair<Value, bool>> speculative = {
        {std::nullopt, true}, {"No", false}, {"FALSE", false}, {"0", false}, {"1", true}, {"true", true}, {"", true}};
    for (const auto& [value, expected] : speculative) EXPECT_EQ(S::parseSmartSpeculativeEnabled(value), expected) << value.value_or("unset");
}

TEST(NemotronSwitches, OnceReadSwitchesKeepTheirFirstValueUntilReset) {
    namespace S = NemotronStreamingSwitches;
    // Another test in the same process may already have read the switches, so the cache is cleared
    // before the first read.
    S::resetOnceReadSwitchesForTesting();
    {
        // The inner scope restores the variable before the next check, which can then succeed only
        // from the cached value.
        testsupport::ScopedEnvironmentVariable threshold("SONAVEL_VAD_RMS_THRESHOLD", "0.25");
        EXPECT_EQ(S::vadRmsThreshold(), 0.25f);
    }
    EXPECT_EQ(S::vadRmsThreshold(), 0.25f);  // read once per process
    S::resetOnceReadSwitchesForTesting();
    // After the reset the variable is read afresh, and being unset it gives 0.
    EXPECT_EQ(S::vadRmsThreshold(), 0.0f);
    {
        // Both values would read as "no" under the rules of some other switches; for these two the
        // mere presence of the variable disables the feature.
        testsupport::ScopedEnvironmentVariable prealloc("SONAVEL_DISABLE_TOKEN_PREALLOC", "");
        testsupport::ScopedEnvironmentVariable triple("SONAVEL_DISABLE_TRIPLE_STAGE", "0");
        EXPECT_TRUE(S::tokenPreallocDisabled());  // read at every use; presence counts
        EXPECT_TRUE(S::tripleStageDisabled());
    }
    // No reset is needed in between, because these two look at the environment at each call.
    EXPECT_FALSE(S::tokenPreallocDisabled());
    EXPECT_FALSE(S::tripleStageDisabled());
}

// Captures the speech package's log records for one test.
class LogCapture {
public:
    // Initialisation follows the declaration order below, so the new sink exists before it is
    // installed and the earlier one is kept for the destructor.
    LogCapture() : sink_(std::make_shared<platform::MemoryLogSink>()), previous_(platform::replaceSystemLogSink(sink_)) {}
    ~LogCapture() { platform::replaceSystemLogSink(previous_); }
    std::vector<std::string> messages() const {
        std::vector<std::string> result;
        for (const auto& record : sink_->records()) result.push_back(record.message);
        return result;
    }
    // Returns a copy, so records logged later do not change what a test already holds.
    std::vector<platform::SystemLogRecord> records() const { return sink_->records(); }

private:
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::shared_ptr<platform::SystemLogSink> previous_;
};

TEST(NemotronRecogniserState, ANewRecogniserHoldsTheDefaults) {
    Manager manager;
    EXPECT_EQ(manager.promptId(), 101);
    EXPECT_FALSE(manager.forcedPrefixEnabled());
    EXPECT_FALSE(manager.detectedLanguage());
    EXPECT_FALSE(manager.appendTerminalPunctuation());
    EXPECT_EQ(manager.lastDecodeStats(), (NemotronDecodeStats{0, std::nullopt, 0}));
    // One sum stands for seven counters: as none is negative, it is zero only if each of them is.
    EXPECT_EQ(manager.chunkCount() + manager.vadSkipCount() + manager.specWindowsTotal() + manager.specWindowsAllBlank() +
                  manager.specWindowsHitNonBlank() + manager.detectedBlankSpanCount() + manager.blankRescueCount(),
              0);
    EXPECT_EQ(manager.prepNanos() + manager.encNanos() + manager.decNanos(), 0u);
    EXPECT_EQ(manager.jointNoEncProjBatchedK(), 8);
    EXPECT_EQ(manager.inspect().lastToken, 13087);
    EXPECT_EQ(manager.mlConfiguration().computeUnits, platform::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(manager.config(), Config{});
    // A configuration passed to the constructor replaces the default compute units.
    Manager cpu(platform::ModelConfiguration{.computeUnits = platform::ComputeUnits::cpuOnly});
    EXPECT_EQ(cpu.mlConfiguration().computeUnits, platform::ComputeUnits::cpuOnly);
}

TEST(NemotronRecogniserState, ComputeUnitOverrideFollowsTheVariable) {
    AppLogger logger("NemotronMultilingualStreaming");
    // The flag is set to true, unlike in a fresh configuration, so the checks below can tell
    // whether the result came from this base or was built anew.
    platform::ModelConfiguration base{.computeUnits = platform::ComputeUnits::cpuAndNeuralEngine,
                                      .allowLowPrecisionAccumulationOnGPU = true};
    const char* name = "SONAVEL_TEST_ENCODER_CU";
    {
        // With the variable unset the base comes back unchanged and nothing is logged.
        LogCapture logs;
        auto same = Manager::computeUnitOverride(name, base, logger);
        EXPECT_EQ(same.computeUnits, base.computeUnits);
        EXPECT_TRUE(same.allowLowPrecisionAccumulationOnGPU);
        EXPECT_TRUE(logs.messages().empty());
    }
    struct Case {
        std::string value;
        platform::ComputeUnits units;
        int raw;
    };
    // Names match in any case, and "cpu" is short for "cpu_only". The last number is the raw value
    // shown in the log, as in Core ML's MLComputeUnits, where "all" is 2 and the Neural Engine
    // choice is 3.
    const std::vector<Case> cases = {{"cpu", platform::ComputeUnits::cpuOnly, 0},
                                     {"Cpu_Only", platform::ComputeUnits::cpuOnly, 0},
                                     {"cpu_and_gpu", platform::ComputeUnits::cpuAndGPU, 1},
                                     {"all", platform::ComputeUnits::all, 2},
                                     {"CPU_AND_NE", platform::ComputeUnits::cpuAndNeuralEngine, 3}};
    auto upper = [](std::string text) {
        // The cast matters: std::toupper is undefined for negative values, which a plain char can
        // hold.
        for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.value);
        LogCapture logs;
        testsupport::ScopedEnvironmentVariable variable(name, testCase.value);
        auto configuration = Manager::computeUnitOverride(name, base, logger);
        EXPECT_EQ(configuration.computeUnits, testCase.units);
        EXPECT_FALSE(configuration.allowLowPrecisionAccumulationOnGPU);  // only the units carry over
        // Must hold before the first message is indexed, and it also shows that the override is
        // logged once.
        ASSERT_EQ(logs.messages().size(), 1u);
        EXPECT_EQ(logs.messages()[0], fmt::format("{}={} → MLComputeUnits.{}", name,
                                                  upper(testCase.value), testCase.raw));
    }
    LogCapture logs;
    // "gpu" alone is not an accepted name, so the base is kept whole, its low-precision flag
    // included, and the value is reported in upper case.
    testsupport::ScopedEnvironmentVariable variable(name, "gpu");
    auto unchanged = Manager::computeUnitOverride(name, base, logger);
    EXPECT_TRUE(unchanged.allowLowPrecisionAccumulationOnGPU);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].message, "Unknown value for SONAVEL_TEST_ENCODER_CU: GPU; ignoring");
    EXPECT_EQ(logs.records()[0].type, platform::SystemLogType::error);  // warnings go out as errors
}

}  // namespace
}  // namespace sonavel
