/*
 * Drives the CTC recogniser over an encoder and a head written as closures, so window cuts,
 * decoding and errors can be checked against exact numbers. Both closures share one Script: a test
 * sets token ids and output sizes there, transcribes, then reads back the lengths and mel inputs
 * the models received. The fixture registers the models by name before writing the folder that
 * load reads. At 16 kHz a mel frame is 160 samples, an encoder frame 8 mel frames and a CTC frame
 * half an encoder frame, or 40 ms. The remaining tests cover greedy decoding, result records,
 * normalisation against numpy and asset checks.
 */
#include "sonavel/asr/nemotron-transcribe-lite/nemotron-transcribe-lite-manager.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <mutex>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "sonavel/shared/asr-error.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using platform::MultiArray;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;

// State shared between a test and the model closures, which hold it by shared_ptr. Tests change
// the settings between transcriptions, and the recorded vectors keep growing until a test clears
// them. The closures take the lock before they append.
struct Script {
    std::mutex lock;
    std::vector<std::int32_t> encoderLengths, ctcLengths;
    std::vector<std::vector<float>> encoderInputs;  // "mel" of every encoder call
    // In encoder frames, so a window whose context begins at mel frame 3600 is listed as 3600 / 8
    // = 450. The head picks an entry by its call number, which ties this list to the order the
    // windows are run in.
    std::vector<std::int64_t> contextStarts;  // the CTC windows' first encoder frames, as the test expects them
    std::map<std::int64_t, std::int32_t> ids;  // token id by CTC frame of the whole signal; blank elsewhere
    // 600 is a full window of 4800 mel frames divided by 8. A smaller number makes the encoder
    // return too little for its window.
    std::size_t encoderFrames = 600;  // frames of "states" the encoder gives
    // Two CTC frames for each of the 600 encoder frames.
    std::size_t ctcFrames = 1200;  // frames of "token_ids" the CTC head gives
};

// The encoder: state channel c < 128 of frame t is the mean of mel band c over frames 8 t to
// 8 t + 7; other channels are 0.
platform::BuiltInModel encoderModel(std::shared_ptr<Script> script, MultiArrayDataType type) {
    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    main.inputs["mel"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 128, 4800})};
    main.inputs["enc_len"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)};
    main.run = [script, type](const platform::FeatureProvider& inputs, platform::ModelState*) {
        const auto mel = platform::readFloats(*inputs.requiredFeature("mel"));
        // Read at each call rather than captured when the model is built, so a test can change the
        // output size after the models are registered and loaded.
        const std::size_t frames = script->encoderFrames;
        {
            std::lock_guard guard(script->lock);
            script->encoderLengths.push_back(platform::readInt32s(*inputs.requiredFeature("enc_len"))[0]);
            script->encoderInputs.push_back(mel);
        }
        // Channel-major: frame t of channel c lies at c * frames + t, matching the {1, 1280,
        // frames} shape given below.
        std::vector<float> states(1280 * frames, 0.0f);
        for (std::size_t c = 0; c < 128; ++c) {
            // The second condition keeps the sum inside the 4800 mel frames of the input, whatever
            // frame count a test sets.
            for (std::size_t t = 0; t < frames && 8 * t < 4800; ++t) {
                float sum = 0;
                for (std::size_t f = 8 * t; f < 8 * t + 8; ++f) sum += mel[c * 4800 + f];
                states[c * frames + t] = sum / 8;
            }
        }
        // The values are computed in float and converted on writing, so the float32 and float16
        // encoders differ by rounding alone.
        auto out = MultiArray::make({1, 1280, frames}, type);
        platform::writeFloats(*out, states);
        return platform::BuiltInModel::Outputs{{"states", out}};
    };
    return model;
}

// The CTC head: ids scripted by CTC frame of the whole signal, placed where the recogniser's window
// arithmetic puts this window.
platform::BuiltInModel ctcModel(std::shared_ptr<Script> script) {
    platform::BuiltInModel model;
    auto& main = model.functions["main"];
    main.inputs["states"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1, 1280, 600})};
    main.inputs["enc_len"] = {.multiArrayConstraint = MultiArrayConstraint::fixed({1}, MultiArrayDataType::int32)};
    main.run = [script](const platform::FeatureProvider& inputs, platform::ModelState*) {
        std::lock_guard guard(script->lock);
        // The number of lengths recorded so far is this call's index. It has to be taken before
        // the push below, or the first window would use the second window's start.
        const std::size_t call = script->ctcLengths.size();
        script->ctcLengths.push_back(platform::readInt32s(*inputs.requiredFeature("enc_len"))[0]);
        // Doubling turns encoder frames into CTC frames: the second window starts at 450, so its
        // first output stands for CTC frame 900. Calls beyond the list start at 0, which lets
        // single-window tests leave contextStarts empty.
        const std::int64_t first = call < script->contextStarts.size() ? 2 * script->contextStarts[call] : 0;
        // 23862 is the blank, one past the last id of the 23862-piece vocabulary. Frames without a
        // scripted id keep it.
        std::vector<std::int32_t> ids(script->ctcFrames, 23862);
        for (std::size_t j = 0; j < ids.size(); ++j) {
            // The lookup uses the frame of the whole signal, so where two windows overlap both
            // report the same id for the same moment, as a real head would be expected to.
            const auto found = script->ids.find(first + std::int64_t(j));
            if (found != script->ids.end()) ids[j] = found->second;
        }
        auto out = MultiArray::make({1, script->ctcFrames}, MultiArrayDataType::int32);
        platform::writeInt32s(*out, ids);
        return platform::BuiltInModel::Outputs{{"token_ids", out}};
    };
    return model;
}

// Pieces: id 0 "<unk>", 1 "▁", 2 "▁the", 3 "re", 4 "▁cat", 5 "▁five", others "▁w<id>".
std::vector<std::string> vocabulary(std::size_t size = 23862) {
    // The filler pieces all begin with the word mark, so a scripted id such as 7 becomes a word of
    // its own, "w7". Of the named pieces "re" has no mark and continues the word before it.
    std::vector<std::string> pieces(size);
    for (std::size_t i = 0; i < size; ++i) pieces[i] = "\u2581w" + std::to_string(i);
    const char* named[] = {"<unk>", "\u2581", "\u2581the", "re", "\u2581cat", "\u2581five"};
    // The second bound allows vocabularies of fewer than six pieces.
    for (std::size_t i = 0; i < 6 && i < size; ++i) pieces[i] = named[i];
    return pieces;
}

std::string vocabularyJson(const std::vector<std::string>& pieces) {
    std::string json = "[";
    // Pieces are quoted without escaping, which holds as long as vocabulary() yields no quotes or
    // backslashes.
    for (std::size_t i = 0; i < pieces.size(); ++i) json += (i ? ",\"" : "\"") + pieces[i] + "\"";
    return json + "]";
}

// The mel tables through numpy's tofile: a symmetric Hann window and a triangular bank.
void writeTables(const fs::path& assets) {
    // The window is 400 float32 values, or 1600 bytes, and the bank 128 rows of 257 bins, or 32896
    // values. Two of the 130 centres are the outer ends and get no row. The asset test relies on
    // these sizes.
    const char* script = R"PY(
import sys
import numpy as np
folder = sys.argv[1]
np.hanning(400).astype('<f4').tofile(folder + "/mel_window.bin")
bins = np.arange(257)
centres = np.linspace(1, 250, 130)
bank = np.maximum(0, 1 - np.abs(bins[None, :] - centres[1:129, None]) / 3.0)
bank.astype('<f4').tofile(folder + "/mel_filterbank.bin")
)PY";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", script, assets.string()});
    ASSERT_EQ(result.status, 0) << result.error;
}

class NemotronTranscribeLiteTest : public ::testing::Test {
protected:
    // Registration comes first because the bundles written by makeFolder refer to the models by
    // these names. The closures share the fixture's script, so whatever a test sets there reaches
    // both encoders and the head.
    void SetUp() override {
        platform::registerBuiltInModel("test-lite-encoder", encoderModel(script, MultiArrayDataType::float32));
        platform::registerBuiltInModel("test-lite-encoder-half", encoderModel(script, MultiArrayDataType::float16));
        platform::registerBuiltInModel("test-lite-ctc", ctcModel(script));
        makeFolder(models, "test-lite-encoder");
    }
    // The registry outlives a single test, so the names are removed here; otherwise the next
    // test's SetUp would meet closures tied to an earlier script.
    void TearDown() override {
        for (const char* name : {"test-lite-encoder", "test-lite-encoder-half", "test-lite-ctc"}) {
            platform::unregisterBuiltInModel(name);
        }
    }
    // Builds a folder in the layout load expects, around the named encoder. With packages set it
    // writes the two .mlpackage forms and no .mlmodelc, so load has to compile them. The models
    // folder has to be built first, since the others copy their assets from it, and a root can be
    // filled once because copy_file refuses an existing target.
    void makeFolder(const fs::path& root, const std::string& encoder, bool packages = false) {
        fs::create_directories(root / "coreml");
        fs::create_directories(root / "assets");
        if (packages) {
            platform::writeBuiltInModelPackage(root / "coreml/lite_encoder_w48.mlpackage", encoder);
            platform::writeBuiltInModelPackage(root / "coreml/lite_ctc_head_w48.mlpackage", "test-lite-ctc");
        } else {
            platform::writeBuiltInModelBundle(root / "coreml/lite_encoder_w48.mlmodelc", encoder);
            platform::writeBuiltInModelBundle(root / "coreml/lite_ctc_head_w48.mlmodelc", "test-lite-ctc");
        }
        // The tables are written once by numpy and copied to every further folder.
        if (root == models) {
            testsupport::writeFile(root / "assets/vocab.json", vocabularyJson(vocabulary()));
            writeTables(root / "assets");
            return;
        }
        // Copying spares a Python run per folder and gives each one its own files, so damaging an
        // asset in one leaves the originals intact.
        for (const char* asset : {"vocab.json", "mel_window.bin", "mel_filterbank.bin"}) {
            fs::copy_file(models / "assets" / asset, root / "assets" / asset);
        }
    }
    NemotronTranscribeLiteManager manager(const fs::path& root) {
        return NemotronTranscribeLiteManager(NemotronTranscribeLiteModels::load(root, platform::ComputeUnits::cpuOnly));
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    testsupport::TemporaryFolder folder;
    // Initialised from folder, so it has to stay declared after it.
    const fs::path models = folder / "lite";
};

std::vector<float> noise(std::size_t samples, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> value(0.0f, 0.1f);
    std::vector<float> audio(samples);
    // The sample's index comes from its address within the vector. The gain swings between 0.5 and
    // 1.5 about every 18850 samples (2π × 3000), so the level changes over time instead of staying
    // flat.
    for (auto& v : audio) v = value(random) * (1.0f + 0.5f * std::sin(float(&v - audio.data()) / 3000.0f));
    return audio;
}

TEST_F(NemotronTranscribeLiteTest, HundredSecondsRunFortySecondCoresAndDecodeAcrossSeams) {
    // 1,600,000 samples are 10000 mel frames: cores of 4000, 4000 and 2000 with up to 400 frames
    // of context on each side. In mel frames the contexts start at 0, 3600 and 7600, which divided
    // by 8 gives 0, 450 and 950.
    script->contextStarts = {0, 450, 950};
    // Keys are CTC frames of 40 ms. The first window reaches to frame 1099 and the second starts
    // at 900, so both see ids 7 and 8. Each word must still come out once, which holds only if
    // context frames are cut away before the cores are joined.
    const std::map<std::int64_t, std::int32_t> ids = {
        {10, 2}, {11, 3}, {14, 4},             // "there" at 0.40 s, "cat" at 0.56 s
        {999, 7}, {1000, 8}, {1001, 8},       // the last frame of the first core, a repeat after the seam
        {1500, 9}, {2010, 10}, {2499, 11},    // further seams and the very last CTC frame
    };
    script->ids = ids;
    const auto audio = noise(1'600'000, 117);
    auto recogniser = manager(models);
    const auto result = recogniser.transcribe(audio);
    // Context is included in these lengths: 4400, 4800 and 2400 mel frames divided by 8. They have
    // to be compared before the encode call further down adds more encoder lengths.
    EXPECT_EQ(script->encoderLengths, (std::vector<std::int32_t>{550, 600, 300}));
    EXPECT_EQ(script->ctcLengths, (std::vector<std::int32_t>{550, 600, 300}));
    EXPECT_EQ(NemotronTranscribeLiteManager::windows(10000, 4000, 400),
              (std::vector<NemotronTranscribeLiteManager::Window>{{0, 4000, 0, 4400}, {4000, 8000, 3600, 8400},
                                                                   {8000, 10000, 7600, 10000}}));
    // The same cut in encoder frames, with each bound of the mel windows divided by 8.
    EXPECT_EQ(NemotronTranscribeLiteManager::windows(1250, 500, 50),
              (std::vector<NemotronTranscribeLiteManager::Window>{{0, 500, 0, 550}, {500, 1000, 450, 1050},
                                                                   {1000, 1250, 950, 1250}}));
    std::vector<std::pair<std::string, double>> words;
    for (const auto& word : result.words) words.emplace_back(word.text, word.start);
    const std::vector<std::pair<std::string, double>> expected = {
        {"there", 0.40}, {"cat", 0.56}, {"w7", 39.96}, {"w8", 40.0}, {"w9", 60.0}, {"w10", 80.4}, {"w11", 99.96}};
    ASSERT_EQ(words.size(), expected.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
        EXPECT_EQ(words[i].first, expected[i].first);
        EXPECT_NEAR(words[i].second, expected[i].second, 1e-9);
    }
    EXPECT_EQ(result.text(), "there cat w7 w8 w9 w10 w11");
    EXPECT_DOUBLE_EQ(result.durationSeconds, 100.0);

    // Each window's mel input is the normalised signal from its context start, zeros past it.
    const auto& inputs = script->encoderInputs;
    ASSERT_EQ(inputs.size(), 3u);
    for (std::size_t band : {0u, 77u, 127u}) {
        // Neighbouring windows share 800 mel frames: 3600 to 4399 for the first pair, 7600 to 8399
        // for the second. Exact equality holds because the signal is normalised once as a whole;
        // statistics taken per window would give the shared frames different values.
        for (std::size_t t = 0; t < 800; t += 37) {
            EXPECT_EQ(inputs[1][band * 4800 + t], inputs[0][band * 4800 + 3600 + t]);
            EXPECT_EQ(inputs[2][band * 4800 + t], inputs[1][band * 4800 + 4000 + t]);
        }
        EXPECT_EQ(inputs[0][band * 4800 + 4400], 0.0f);
        EXPECT_EQ(inputs[2][band * 4800 + 2400], 0.0f);
        // Frame 2399 is the last real one of the third window (7600 + 2399 = 9999), so a signal
        // cut one frame short would show here.
        EXPECT_NE(inputs[2][band * 4800 + 2399], 0.0f);
    }

    // A half-precision encoder gives the same states within its rounding, and the same words.
    const auto states = recogniser.encode(audio);
    const auto halfFolder = folder / "half";
    makeFolder(halfFolder, "test-lite-encoder-half");
    // Sets the head's call index back to 0, so that the transcription by the half-precision
    // manager meets context starts 0, 450 and 950 again.
    script->ctcLengths.clear();
    auto half = manager(halfFolder);
    const auto halfStates = half.encode(audio);
    ASSERT_EQ(halfStates.frames, 1250);
    ASSERT_EQ(halfStates.states.size(), states.states.size());
    // The step of 97 shares no factor with the 1250 frames, so the samples move through different
    // frames and channels. A half float rounds by at most about 0.0005 of its normal-range value,
    // which leaves the tolerance room for a few such errors.
    for (std::size_t i = 0; i < states.states.size(); i += 97) {
        ASSERT_NEAR(halfStates.states[i], states.states[i], 2e-3 * std::max(1.0f, std::fabs(states.states[i]))) << i;
    }
    // Channel 5 at frame 700, inside the second core (500 to 999). Without a value known to be
    // non-zero, two all-zero results would pass the comparison above.
    EXPECT_NE(states.states[5 * 1250 + 700], 0.0f);
    EXPECT_EQ(half.transcribe(audio).text(), result.text());
}

TEST_F(NemotronTranscribeLiteTest, ShortAudioAndShortOutputs) {
    auto recogniser = manager(models);
    // 320 samples are two mel frames and 319 fall short of that. Two is also the least a standard
    // deviation with n - 1 in its divisor can work with.
    EXPECT_THROW(recogniser.transcribe(noise(319, 1)), ASRError);
    // Two mel frames round up to one encoder frame, which holds CTC frames 0 and 1. The id sits in
    // the last of them, at 0.04 s.
    script->ids = {{1, 5}};
    const auto result = recogniser.transcribe(noise(320, 2));
    EXPECT_EQ(script->encoderLengths, (std::vector<std::int32_t>{1}));
    EXPECT_EQ(script->ctcLengths, (std::vector<std::int32_t>{1}));
    ASSERT_EQ(result.words.size(), 1u);
    EXPECT_EQ(result.words[0].text, "five");
    EXPECT_DOUBLE_EQ(result.words[0].start, 0.04);

    // Outputs shorter than their window's core are refused, never read past.
    script->encoderFrames = 40;
    try {
        recogniser.transcribe(noise(64000, 3));  // 400 mel frames: a core of 50 encoder frames
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    }
    // The encoder gets its full output back, so the next failure can come only from the head.
    script->encoderFrames = 600;
    // One less than the 100 CTC frames that a core of 50 encoder frames needs.
    script->ctcFrames = 99;
    try {
        recogniser.transcribe(noise(64000, 3));
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
    }
}

TEST(NemotronTranscribeLiteDecodingTest, GreedyWords) {
    // Twelve pieces make 12 the first id past the end, which the last case uses.
    const auto pieces = vocabulary(12);
    struct Case {
        const char* name;
        std::vector<std::int32_t> ids;
        std::vector<NemotronTranscribeLiteManager::GreedyWord> words;
    };
    const std::int32_t blank = 23862;
    // The index of an id is its frame, so a word's start is index × 0.04: in the first case the
    // last 5 stands at index 3 and starts at 0.12. A word begins where its first piece does, even
    // when that is a bare mark: {1, 3} gives "re" at 0.0 although "re" itself comes at frame 1.
    const std::vector<Case> cases = {
        {"a blank separates a repeat", {5, 5, blank, 5}, {{0.0, "five"}, {0.12, "five"}}},
        {"a repeat collapses", {5, 5}, {{0.0, "five"}}},
        {"continuations join", {blank, blank, blank, blank, blank, blank, blank, blank, blank, blank, 2, 3, blank, blank, 4},
         {{0.40, "there"}, {0.56, "cat"}}},
        {"a first piece without the mark starts a word", {3, 4}, {{0.0, "re"}, {0.04, "cat"}}},
        {"special pieces are never emitted", {0, 5, 0}, {{0.04, "five"}}},
        {"a bare mark is dropped", {1, blank, 5}, {{0.08, "five"}}},
        {"a bare mark takes a continuation", {1, 3}, {{0.0, "re"}}},
        {"ids outside the vocabulary are ignored", {-3, 12, 400, 5}, {{0.12, "five"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto words = NemotronTranscribeLiteManager::greedyWords(c.ids, pieces);
        ASSERT_EQ(words.size(), c.words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text);
            EXPECT_NEAR(words[i].start, c.words[i].start, 1e-12);
        }
    }
}

TEST(NemotronTranscribeLiteDecodingTest, ResultRecords) {
    using Word = NemotronTranscribeLiteWord;
    // Neighbouring words with equal speakers form one turn, and a missing speaker counts as a
    // value of its own: a and b, then c, then d and e, which makes three.
    NemotronTranscribeLiteResult result{{Word{"a", 0.0, 0}, Word{"b", 0.5, 0}, Word{"c", 1.0, 1}, Word{"d", 1.5, std::nullopt},
                                         Word{"e", 2.0, std::nullopt}},
                                        3.0,
                                        {}};
    const auto turns = result.turns();
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[0].text(), "a b");
    EXPECT_EQ(turns[2].speaker, std::nullopt);
    EXPECT_DOUBLE_EQ(turns[2].start, 1.5);
    // No timing has been recorded yet, and the factor is 0 instead of a division by zero.
    EXPECT_EQ(result.rtfx(), 0.0);
    // 3.0 seconds of audio in 1.5 seconds of work gives 2.
    result.timings.totalSeconds = 1.5;
    EXPECT_DOUBLE_EQ(result.rtfx(), 2.0);
    // A missing speaker leaves the key out rather than writing null, and reading a record without
    // the key gives no speaker again.
    EXPECT_EQ(Word({"hi", 0.25, std::nullopt}).json(), R"({"text":"hi","start":0.25})");
    EXPECT_EQ(Word::fromJson(R"({"text":"hi","start":0.25,"speaker":2})"), Word({"hi", 0.25, 2}));
    EXPECT_EQ(Word::fromJson(R"({"text":"hi","start":0.25})"), Word({"hi", 0.25, std::nullopt}));
}

TEST(NemotronTranscribeLiteDecodingTest, PerFeatureNormalisationMatchesNumpy) {
    std::mt19937 random(116);
    std::normal_distribution<float> value(-3.0f, 2.0f);
    // The ninth frame lies past the valid length: it must not enter the mean or deviation, and its
    // output is zero. The input is frame by band and the output band by frame, hence the transpose
    // in the script.
    const std::int64_t frames = 9, valid = 8, bands = 5;
    std::vector<float> frameMajor(std::size_t(frames * bands));
    for (auto& v : frameMajor) v = value(random);
    const auto normalised = NemotronTranscribeLiteManager::normalizePerFeature(frameMajor, frames, valid, bands);
    std::ostringstream input;
    // Nine significant digits are enough to bring any float32 back exactly, so numpy works on the
    // same input.
    input.precision(9);
    for (float v : frameMajor) input << v << " ";
    const char* oracle = R"PY(
import sys
import numpy as np
x = np.array(sys.stdin.read().split(), dtype=np.float64).reshape(9, 5)
v = x[:8]
out = np.zeros((5, 9))
out[:, :8] = ((v - v.mean(axis=0)) / (v.std(axis=0, ddof=1) + 1e-5)).T
print(" ".join(repr(float(a)) for a in out.ravel()))
)PY";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input.str());
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream output(result.output);
    for (std::size_t i = 0; i < normalised.size(); ++i) {
        double expected = 0;
        ASSERT_TRUE(output >> expected);
        EXPECT_NEAR(normalised[i], expected, 1e-5) << i;
    }
}

TEST_F(NemotronTranscribeLiteTest, AssetsAreCheckedAtLoad) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> damage;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"a window of 1601 bytes",
         [](const fs::path& root) {
             // Takes the table from 1600 to 1601 bytes, which is no multiple of the four bytes of
             // a float.
             std::ofstream(root / "assets/mel_window.bin", std::ios::binary | std::ios::app).put('\0');
         },
         "ASR processing failed: mel_window.bin is not a float32 table"},
        {"a window of 399 values", [](const fs::path& root) { fs::resize_file(root / "assets/mel_window.bin", 1596); },
         "ASR processing failed: Unexpected mel table sizes: window 399, filterbank 32896"},
        {"a vocabulary of 23861 pieces",
         [](const fs::path& root) { testsupport::writeFile(root / "assets/vocab.json", vocabularyJson(vocabulary(23861))); },
         "ASR processing failed: Unexpected vocabulary size 23861, expected 23862"},
        {"a vocabulary object",
         [](const fs::path& root) { testsupport::writeFile(root / "assets/vocab.json", R"({"a": 1})"); },
         "ASR processing failed: Failed to parse vocab.json (expected a JSON array)"},
        {"no encoder", [](const fs::path& root) { fs::remove_all(root / "coreml/lite_encoder_w48.mlmodelc"); },
         "ASR processing failed: Nemotron 3.5 Transcribe Lite model not found: coreml/lite_encoder_w48.mlmodelc"},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case, so the damage of one cannot reach the next.
        const auto root = folder / ("damaged" + std::to_string(index++));
        makeFolder(root, "test-lite-encoder");
        c.damage(root);
        try {
            NemotronTranscribeLiteModels::load(root, platform::ComputeUnits::cpuOnly);
            ADD_FAILURE() << "loaded";
        } catch (const ASRError& error) {
            // The whole text is compared, so rewording a message in the loader means changing it
            // here too.
            EXPECT_EQ(error.description(), c.message);
        }
    }
    // A folder holding only the two packages loads after compiling them.
    const auto packages = folder / "packages";
    makeFolder(packages, "test-lite-encoder", true);
    const auto loaded = NemotronTranscribeLiteModels::load(packages, platform::ComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.vocabulary.size(), 23862u);
    // A symmetric window divides by 399 and gives about 0.99998 at index 200. A periodic one would
    // divide by 400 and give exactly 1, so this value tells them apart.
    EXPECT_FLOAT_EQ(loaded.melWindow[200], float(0.5 - 0.5 * std::cos(2 * std::numbers::pi * 200 / 399)));
    NemotronTranscribeLiteManager recogniser(loaded);
    EXPECT_NO_THROW(recogniser.warmup());
}

}  // namespace
}  // namespace sonavel
