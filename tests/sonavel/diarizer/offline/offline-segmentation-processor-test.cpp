/*
 * Runs OfflineSegmentationProcessor against a scripted model and checks what goes into the model
 * and what comes out. The fixture registers the model, which notes each window and batch size in a
 * shared Script and answers with scores computed from the window's first sample, or with whatever
 * the script's override returns. Tests set the configuration and script, call run, then compare
 * the output with the recorded windows, with NumPy's results or with expected error texts. The
 * first recorded window belongs to a warm-up call, so window k of the output is entry k + 1 of the
 * record.
 */
#include "sonavel/diarizer/offline/offline-segmentation-processor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <mutex>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "../../shared/captured-log.hpp"
#include "platform/ml/built-in-models.hpp"
#include "platform/ml/multi-array-values.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::MultiArray;
using platform::MultiArrayDataType;

// Scores of frame f of a window as a function of the window's first sample, so that the
// test can recompute what the model gave.
float score(float firstSample, std::size_t frame, std::size_t k) {
    // Frame and class shift the sine by different amounts, so scores read from the wrong place
    // tend to differ. The factor keeps them within -4 to 4.
    return std::sin(firstSample * 7.0f + float(frame) * 1.3f + float(k) * 2.1f) * 4.0f;
}

// What the scripted model saw and how it answers.
struct Script {
    // The model holds this lock for its whole call, so the records of two calls cannot mix. The
    // override runs under it too and must not call reset(), as std::mutex cannot be locked twice
    // by one thread.
    std::mutex lock;
    std::vector<std::vector<float>> windows;  // every row of every call, warm-up included
    std::vector<std::size_t> batchSizes;
    std::size_t frames = 5;
    std::size_t classes = 7;
    std::string outputName = "segments";
    // When set, this replaces the computed scores. A null result leaves the model with no output
    // at all. The name is legal because override is a keyword only in certain places.
    std::function<std::shared_ptr<MultiArray>(std::size_t windows)> override;

    void reset() {
        std::lock_guard guard(lock);
        windows.clear();
        batchSizes.clear();
        frames = 5;
        classes = 7;
        outputName = "segments";
        override = {};
    }
};

// A source that records which samples were read.
class CountingSource final : public AudioSampleSource {
public:
    explicit CountingSource(std::vector<float> samples) : samples_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return samples_.sampleCount(); }
    void copySamples(float* destination, std::int64_t offset, std::int64_t count) const override {
        // Empty reads are left out, as they touch no sample. The list is mutable because the
        // interface makes this method const.
        if (count > 0) reads.emplace_back(offset, count);
        samples_.copySamples(destination, offset, count);
    }
    const std::vector<float>& samples() const { return samples_.samples(); }
    mutable std::vector<std::pair<std::int64_t, std::int64_t>> reads;

private:
    ArrayAudioSampleSource samples_;
};

class OfflineSegmentationProcessorTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::BuiltInModel model;
        // The lambda copies the shared pointer, so the script lives as long as the registered
        // model does.
        model.functions["main"].run = [script = script](const platform::FeatureProvider& inputs, platform::ModelState*) {
            std::lock_guard guard(script->lock);
            const auto audio = inputs.requiredFeature("audio");
            const std::size_t n = audio->shape()[0];
            // The audio has rank three, with windows first and samples last; the size in the
            // middle is not used.
            const std::size_t length = audio->shape()[2];
            const auto values = platform::readFloats(*audio);
            script->batchSizes.push_back(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Row i of the flat values spans i * length up to (i + 1) * length, which is one
                // full window with its zero padding.
                script->windows.emplace_back(values.begin() + std::ptrdiff_t(i * length),
                                             values.begin() + std::ptrdiff_t((i + 1) * length));
            }
            platform::BuiltInModel::Outputs outputs;
            if (script->override) {
                if (auto array = script->override(n)) outputs[script->outputName] = array;
                return outputs;
            }
            // Padded rows of 7 classes: the reader must go through the strides.
            auto scores = MultiArray::make({n, script->frames, script->classes}, MultiArrayDataType::float32);
            std::vector<float> all;
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t f = 0; f < script->frames; ++f) {
                    // Values are appended by window, then frame, then class, the order in which
                    // writeFloats is given them.
                    for (std::size_t k = 0; k < script->classes; ++k) all.push_back(score(values[i * length], f, k));
                }
            }
            platform::writeFloats(*scores, all);
            outputs[script->outputName] = scores;
            return outputs;
        };
        platform::registerBuiltInModel("test-offline-segmentation", std::move(model));
        // The bundle refers to the model by its registered name and must be on disk before the
        // load in the next step.
        platform::writeBuiltInModelBundle(folder / "Segmentation.mlmodelc", "test-offline-segmentation");
        segmentation.emplace(platform::Model::load(folder / "Segmentation.mlmodelc"));
        // At 1000 samples per second a window of 0.1 s has 100 samples, so a step ratio of 0.2
        // moves it by 20.
        config.segmentation.sampleRate = 1000;
        config.segmentation.windowDurationSeconds = 0.1;  // 100 samples
    }
    // The tests share one model name, so it is released here before the next SetUp registers it
    // with a new script.
    void TearDown() override { platform::unregisterBuiltInModel("test-offline-segmentation"); }

    SegmentationOutput run(const AudioSampleSource& source, const SegmentationChunkHandler& handler = {}) {
        return OfflineSegmentationProcessor().process(source, *segmentation, config, handler);
    }

    std::shared_ptr<Script> script = std::make_shared<Script>();
    testsupport::TemporaryFolder folder;
    std::optional<platform::Model> segmentation;
    OfflineDiarizerConfig config;
    testing::CapturedLog log;
};

// The generator is passed by reference, so a second call goes on in the sequence instead of
// repeating the samples.
std::vector<float> randomSamples(std::size_t count, std::mt19937& random) {
    std::uniform_real_distribution<float> value(-1, 1);
    std::vector<float> samples(count);
    for (auto& sample : samples) sample = value(random);
    return samples;
}

TEST_F(OfflineSegmentationProcessorTest, ShiftedWindowsEqualFreshReadsForAnyLengthAndStep) {
    std::mt19937 random(7);
    struct Case {
        double stepRatio;  // of the 100-sample window
        std::int64_t batchSize;
    };
    // The ratios cover heavy overlap, uneven steps, windows that just touch, and a step of 170
    // samples that leaves gaps of 70.
    const std::vector<Case> cases = {{0.2, 32}, {0.37, 4}, {0.99, 3}, {1.0, 32}, {1.7, 2}};
    for (const auto& test : cases) {
        for (int trial = 0; trial < 4; ++trial) {
            const std::size_t total = std::uniform_int_distribution<std::size_t>(1, 900)(random);
            // The random lengths can differ between standard libraries, so a failure has to name
            // the one it happened with.
            SCOPED_TRACE(::testing::Message() << test.stepRatio << " batch " << test.batchSize << " T " << total);
            config.segmentation.stepRatio = test.stepRatio;
            config.segmentation.batchSize = test.batchSize;
            // The step comes from the configuration itself, so the test uses the same rounding as
            // the processor's settings.
            const auto step = std::size_t(config.samplesPerStep());
            const CountingSource source(randomSamples(total, random));
            // The script outlives a trial, so old windows would spoil the counts below.
            script->windows.clear();
            script->batchSizes.clear();
            const auto output = run(source);

            // Rounds up, so that a window starts at each step within the recording: 250 samples
            // with a step of 100 give 3 windows, at 0, 100 and 200.
            const std::size_t expected = (total + step - 1) / step;
            ASSERT_EQ(output.numChunks, std::int64_t(expected));
            ASSERT_EQ(script->windows.size(), expected + 1);  // after the warm-up's window of zeros
            EXPECT_EQ(script->windows.front(), std::vector<float>(100, 0.0f));
            for (std::size_t k = 0; k < expected; ++k) {
                std::vector<float> fresh(100, 0.0f);
                // Whatever lies past the end of the recording stays zero.
                for (std::size_t i = 0; i < 100 && k * step + i < total; ++i) fresh[i] = source.samples()[k * step + i];
                ASSERT_EQ(script->windows[k + 1], fresh) << "window " << k;
                EXPECT_DOUBLE_EQ(output.chunkOffsets[k], double(k * step) / 1000);
            }
            // Each sample is read once; with steps beyond the window the gaps are never read.
            std::vector<int> reads(total, 0);
            for (const auto& [offset, count] : source.reads) {
                for (std::int64_t i = offset; i < offset + count; ++i) ++reads[std::size_t(i)];
            }
            for (std::size_t i = 0; i < total; ++i) {
                // With a step of 170, sample 120 falls in a gap and must have no read, while
                // sample 180 is the eleventh of the second window and must have one. Steps up to
                // 100 leave no gaps.
                const bool covered = i % step < 100;
                ASSERT_EQ(reads[i], covered ? 1 : 0) << "sample " << i;
            }
        }
    }
}

TEST_F(OfflineSegmentationProcessorTest, ThirtyThreeWindowsTakeTwoPredictionsAfterTheWarmUp) {
    config.segmentation.stepRatio = 0.2;  // 20 samples
    std::mt19937 random(3);
    const ArrayAudioSampleSource source(randomSamples(33 * 20, random));
    const auto output = run(source);
    EXPECT_EQ(output.numChunks, 33);
    // 660 samples at a step of 20 make 33 windows: the warm-up's single one, then a batch of 32
    // and the one left over.
    EXPECT_EQ(script->batchSizes, (std::vector<std::size_t>{1, 32, 1}));
    EXPECT_EQ(output.numFrames, 5);
    // The 7 classes stand for combinations of 3 speakers, so the speaker count differs from the
    // class count.
    EXPECT_EQ(output.numSpeakers, 3);
    EXPECT_DOUBLE_EQ(output.frameDuration, 0.1 / 5);
}

TEST_F(OfflineSegmentationProcessorTest, LogProbabilitiesAreNumpysLogSoftmax) {
    config.segmentation.stepRatio = 0.5;
    std::mt19937 random(11);
    const ArrayAudioSampleSource source(randomSamples(480, random));
    const auto output = run(source);
    ASSERT_EQ(output.numChunks, 10);

    std::ostringstream input;
    // Nine significant digits bring a float back unchanged through text, so NumPy starts from the
    // same scores.
    input.precision(9);
    for (std::size_t w = 0; w < 10; ++w) {
        for (std::size_t f = 0; f < 5; ++f) {
            // The scores are computed again from each window's first sample, skipping the warm-up
            // at index 0.
            for (std::size_t k = 0; k < 7; ++k) input << score(script->windows[w + 1][0], f, k) << " ";
        }
    }
    // Subtracting the maximum before the exponential keeps it from overflowing. The script prints
    // the log-probabilities on one line and the best classes on the next, both flattened by
    // window, frame and class.
    const std::string oracle = R"(
import sys
import numpy as np
x = np.array(sys.stdin.read().split(), dtype=np.float64).reshape(10, 5, 7)
m = x.max(axis=2, keepdims=True)
logp = x - (m + np.log(np.exp(x - m).sum(axis=2, keepdims=True)))
print(" ".join(repr(float(v)) for v in logp.reshape(-1)))
print(" ".join(str(int(v)) for v in x.argmax(axis=2).reshape(-1)))
)";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input.str());
    ASSERT_EQ(result.status, 0) << result.error;
    std::istringstream lines(result.output);
    std::string logLine, argmaxLine;
    std::getline(lines, logLine);
    std::getline(lines, argmaxLine);
    std::istringstream logs(logLine), argmaxes(argmaxLine);
    for (std::size_t w = 0; w < 10; ++w) {
        for (std::size_t f = 0; f < 5; ++f) {
            for (std::size_t k = 0; k < 7; ++k) {
                double expected = 0;
                logs >> expected;
                // NumPy works in double precision while the scores are floats, hence the
                // tolerance.
                EXPECT_NEAR(output.logProbs[w][f][k], expected, 2e-6) << w << " " << f << " " << k;
            }
            std::size_t best = 0;
            argmaxes >> best;
            std::vector<float> weights(3, 0.0f);
            // The best class selects a powerset row listing its active speakers, and each of them
            // gets weight 1. A class with an empty row leaves all weights at 0.
            for (const auto speaker : OfflineSegmentationProcessor::powerset[best]) weights[speaker] = 1.0f;
            EXPECT_EQ(output.speakerWeights[w][f], weights) << w << " " << f;
        }
    }
}

TEST_F(OfflineSegmentationProcessorTest, ClassesMapToSpeakersWithTiesToTheLowerClass) {
    struct Case {
        std::vector<float> scores;
        std::vector<float> weights;
    };
    const float nan = std::nanf("");
    const float infinity = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {{5, 1, 1, 1, 1, 1, 1}, {0, 0, 0}},
        {{0, 0, 0, 0, 0, 0, 9}, {0, 1, 1}},
        {{0, 3, 0, 0, 3, 0, 0}, {1, 0, 0}},  // a tie of 1 and 4
        {{0, 0, 0, 0, 0, 0, 0, 0, 9}, {1, 1, 1}},  // class 8 of a 9-class model counts as row 7
        {{nan, nan, nan, nan, nan, nan, nan}, {0, 0, 0}},
        {{-infinity, -infinity, -infinity, -infinity, -infinity, -infinity, -infinity}, {0, 0, 0}},
    };
    config.segmentation.stepRatio = 1;  // one window
    for (const auto& test : cases) {
        // The lambda refers to the current case, so it is valid for this pass of the loop alone.
        // The warm-up calls it as well, so the array is sized by the windows asked for.
        script->override = [&](std::size_t windows) {
            // Half precision makes the processor convert the scores; the small whole numbers,
            // infinities and NaN of the cases all survive that.
            auto array = MultiArray::make({windows, 1, test.scores.size()}, MultiArrayDataType::float16);
            std::vector<float> all;
            for (std::size_t i = 0; i < windows; ++i) all.insert(all.end(), test.scores.begin(), test.scores.end());
            platform::writeFloats(*array, all);
            return array;
        };
        const auto output = run(ArrayAudioSampleSource(std::vector<float>(50, 0.5f)));
        ASSERT_EQ(output.numChunks, 1);
        EXPECT_EQ(output.speakerWeights[0][0], test.weights);
    }
    const auto messages = log.messages("OfflineSegmentation");
    // The case with 9 classes causes this warning. It is searched for because the log also holds
    // messages of the other runs.
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Segmentation model returned 9 classes but only 8 powerset entries available"),
              messages.end());
}

TEST_F(OfflineSegmentationProcessorTest, AStopEndsDeliveryButNotSegmentation) {
    config.segmentation.stepRatio = 0.5;
    config.segmentation.batchSize = 2;
    std::mt19937 random(5);
    const ArrayAudioSampleSource source(randomSamples(500, random));
    std::vector<SegmentationChunk> delivered;
    const auto output = run(source, [&](const SegmentationChunk& chunk) {
        delivered.push_back(chunk);
        // Chunk 3 ends the second batch of two. Chunks 0 to 3 are delivered, yet all 10 windows of
        // the 500 samples must be in the output.
        return chunk.chunkIndex == 3 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
    });
    EXPECT_EQ(output.numChunks, 10);
    ASSERT_EQ(delivered.size(), 4u);
    for (std::size_t i = 0; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i].chunkIndex, std::int64_t(i));
        EXPECT_DOUBLE_EQ(delivered[i].chunkOffsetSeconds, output.chunkOffsets[i]);
        EXPECT_DOUBLE_EQ(delivered[i].frameDuration, output.frameDuration);
        EXPECT_EQ(delivered[i].logProbs, output.logProbs[i]);
        EXPECT_EQ(delivered[i].speakerWeights, output.speakerWeights[i]);
    }
}

TEST_F(OfflineSegmentationProcessorTest, UnusableInputsAndOutputsAreRefused) {
    struct Case {
        std::string name;
        std::function<void(OfflineDiarizerConfig&, Script&)> setUp;
        std::size_t samples;
        std::string description;
    };
    const std::vector<Case> cases = {
        {"empty recording", [](auto&, auto&) {}, 0, "No speech detected in audio"},
        {"no batch", [](auto& c, auto&) { c.segmentation.batchSize = 0; }, 50,
         "Processing failed: Segmentation produced no analysis windows"},
        {"no output", [](auto&, auto& s) { s.override = [](std::size_t) { return nullptr; }; }, 50,
         "Processing failed: Segmentation model missing expected multiarray output. Available: []"},
        {"rank four",
         [](auto&, auto& s) {
             // The shape is fixed and ignores the window count; the rank alone must be enough for
             // the refusal.
             s.override = [](std::size_t) { return MultiArray::make({1, 2, 3, 4}, MultiArrayDataType::float32); };
         },
         50, "Processing failed: Unexpected segmentation output shape [1, 2, 3, 4]"},
        {"fewer rows than windows",
         [](auto&, auto& s) {
             // 250 samples at a step of 100 make one batch of 3, answered with 2 rows. The warm-up
             // gets 0 rows, and the expected text shows that this must not raise the error first.
             s.override = [](std::size_t n) { return MultiArray::make({n - 1, 5, 7}, MultiArrayDataType::float32); };
         },
         250, "Processing failed: Segmentation output holds 2 windows for a batch of 3"},
    };
    config.segmentation.stepRatio = 1;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        script->reset();
        // A case may change both configuration and script, so the script is reset before it and
        // the configuration restored after it.
        const auto saved = config;
        test.setUp(config, *script);
        try {
            run(ArrayAudioSampleSource(std::vector<float>(test.samples, 0.1f)));
            ADD_FAILURE() << "no error";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.description(), test.description);
        }
        config = saved;
    }
}

TEST_F(OfflineSegmentationProcessorTest, AnOutputNamedLogProbsIsAcceptedAndTheRunIsProfiled) {
    script->outputName = "log_probs";
    const auto level = AppLogger::minimumLevel();
    AppLogger::setMinimumLevel(AppLogger::Level::debug);
    // Standard error goes to a file for the run.
    const auto path = folder / "stderr.txt";
    // Text still buffered must leave before descriptor 2 is redirected, or it would land in the
    // file.
    std::fflush(stderr);
    const int saved = dup(2);
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, 2);
    SegmentationOutput output;
    try {
        // Exceptions are swallowed so that standard error and the log level get restored; the
        // checks below then report the failed run.
        output = run(ArrayAudioSampleSource(std::vector<float>(150, 0.25f)));
    } catch (...) {
    }
    // This flush must come before descriptor 2 is put back, so that buffered output of the run
    // still reaches the file.
    std::fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    ::close(file);
    AppLogger::setMinimumLevel(level);

    EXPECT_EQ(output.numChunks, 8);  // a 20-sample step over 150 samples
    const std::string written = testsupport::readFile(path);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(written.rfind("[Profiling] Segmentation timings: windows=8 prepareTotal=", 0), 0u) << written;
    EXPECT_EQ(written.back(), '\n');
    const auto messages = log.messages("OfflineSegmentation");
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "Offline segmentation: chunkSize=100, stepSize=20, totalSamples=150");
    // The file must equal the last log message with its prefix and newline, so nothing else may be
    // written to standard error during the run.
    EXPECT_EQ(written, "[Profiling] " + messages.back() + "\n");
}

}  // namespace
}  // namespace sonavel
