/*
 * Checks the timestamp helpers in three ways: against numpy, against cases worked out by hand and
 * against bounds on random input. The numpy test fills two parallel lists, request lines and
 * checks, sends the requests to one Python process and runs check i on answer line i, so both
 * lists must grow together. The later tests turn token ids, frame weights and 16 kHz audio into
 * segments, sharing one piece table and the builders for weights and tone bursts. The generators
 * have fixed seeds, so a failing trial can be repeated.
 */
#include "sonavel/asr/paraformer/paraformer-timestamps.hpp"

#include <cmath>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel {
namespace {

using namespace ParaformerTimestamps;

// numpy's reading of each request line: "envelope <rate> <hop> values", "smooth <window>
// values", "percentile <q> values"; one answer line each.
std::vector<std::vector<double>> paraformerNumpyAnswers(const std::vector<std::string>& requests) {
    // An envelope needs more samples than one hop. At 16000 * 0.01 the hop is 160, so 160 samples
    // give nothing, 161 give one value and 1000 give six, the last 40 samples being left out.
    // Smoothing divides by a convolution of ones, so a value at the edge is averaged over only the
    // neighbours that exist. An even window widens to the next odd kernel: 4 becomes 5.
    const std::string oracle = R"(
import sys
import numpy as np
for line in sys.stdin:
    kind, arg, *rest = line.split()
    if kind == "envelope":
        rate, hop_sec = float(arg), float(rest[0])
        x = np.array(rest[1:], dtype=np.float64)
        hop = max(1, int(rate * hop_sec))
        n = len(x) // hop if hop < len(x) else 0
        out = np.sqrt((x[: n * hop].reshape(n, hop) ** 2).mean(axis=1)) if n else []
    elif kind == "smooth":
        window = int(arg)
        x = np.array(rest, dtype=np.float64)
        if window <= 1 or window >= len(x):
            out = x
        else:
            kernel = np.ones(2 * (window // 2) + 1)
            out = np.convolve(x, kernel, "same") / np.convolve(np.ones(len(x)), kernel, "same")
    else:
        x = np.array(rest, dtype=np.float32)
        out = [np.percentile(x, float(arg) * 100, method="lower")] if len(x) else [0.0]
    print(" ".join(repr(float(v)) for v in out))
)";
    std::string input;
    for (const auto& request : requests) input += request + "\n";
    const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", oracle}, input);
    // ASSERT_EQ needs a function that returns void, so a failed run is only recorded here. The
    // caller's comparison of the counts then stops the test if answers are lacking.
    EXPECT_EQ(result.status, 0) << result.error;
    std::vector<std::vector<double>> answers;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream values(line);
        // An answer without values arrives as a blank line and must still add an empty vector, or
        // every later answer would be matched with the wrong check.
        answers.emplace_back();
        for (double value; values >> value;) answers.back().push_back(value);
    }
    return answers;
}

std::string paraformerValuesText(std::span<const float> values) {
    std::ostringstream text;
    // Nine significant digits carry a 32-bit float through text without loss, so numpy starts from
    // the same values as the code under test.
    text.precision(9);
    for (const float value : values) text << ' ' << value;
    return text.str();
}

// One generator feeds all the signals in turn, so adding or moving a case changes the values of
// the cases after it.
TEST(ParaformerTimestampsTest, EnvelopeSmoothingAndPercentileAgreeWithNumpy) {
    std::mt19937 random(56);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    const auto signal = [&](std::size_t count) {
        std::vector<float> values(count);
        for (auto& value : values) value = noise(random);
        return values;
    };
    std::vector<std::string> requests;
    std::vector<std::function<void(const std::vector<double>&)>> checks;
    const auto expectNear = [](const std::vector<float>& got, const std::vector<double>& want, const std::string& what) {
        ASSERT_EQ(got.size(), want.size()) << what;
        // The margin is absolute near zero and relative for large values: 1e-5 around 0, 3e-5
        // around 2.
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << what << i;
    };
    // The counts sit on both sides of one hop of 160 samples. The last pair has a hop of 0.16
    // samples, which is raised to 1, so 50 samples give 50 values.
    const std::pair<std::size_t, double> envelopes[] = {{0, 0.01}, {160, 0.01}, {161, 0.01}, {1000, 0.01},
                                                        {16037, 0.01}, {50, 0.00001}};
    for (const auto& [count, hop] : envelopes) {
        const auto audio = signal(count);
        // to_string writes six decimals, just enough for the smallest hop here: 0.00001 becomes
        // 0.000010. A hop below 0.0000005 would reach numpy as 0.
        requests.push_back("envelope 16000 " + std::to_string(hop) + paraformerValuesText(audio));
        // The check runs after the loop has ended, so it must hold copies; a reference to audio or
        // count would dangle.
        checks.push_back([=](const std::vector<double>& want) {
            expectNear(energyEnvelope(audio, 16000, hop), want, "envelope " + std::to_string(count));
        });
    }
    // A window of 3 leaves 2 or 3 values as they are and first smooths 4. Windows of 1 and 0
    // change nothing either.
    const std::pair<std::size_t, int> smoothings[] = {{10, 3}, {2, 3}, {3, 3}, {4, 3}, {9, 4}, {12, 5}, {7, 1}, {7, 0}, {0, 3}};
    for (const auto& [count, window] : smoothings) {
        const auto values = signal(count);
        requests.push_back("smooth " + std::to_string(window) + paraformerValuesText(values));
        checks.push_back([=](const std::vector<double>& want) {
            expectNear(smooth(values, window), want, "smooth " + std::to_string(count) + "/" + std::to_string(window));
        });
    }
    // The lower neighbouring rank is taken: 1000 values at 0.1 give position 99.9 and sorted index
    // 99, and 5 values at 0.99 give 3.96 and index 3. With 11 values at 0.1 the position is index
    // 1 itself. No values give 0.
    const std::pair<std::size_t, float> percentiles[] = {{1000, 0.1f}, {11, 0.1f}, {10, 0.5f}, {7, 0.0f},
                                                         {7, 1.0f}, {5, 0.99f}, {1, 0.5f}, {0, 0.5f}};
    for (const auto& [count, q] : percentiles) {
        const auto values = signal(count);
        requests.push_back("percentile " + std::to_string(q) + paraformerValuesText(values));
        checks.push_back([=](const std::vector<double>& want) {
            expectNear({percentile(values, q)}, want, "percentile " + std::to_string(count));
        });
    }
    const auto answers = paraformerNumpyAnswers(requests);
    // The loop below indexes answers by check, so a short reply has to stop the test here.
    ASSERT_EQ(answers.size(), checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) checks[i](answers[i]);
}

// A fire comes when the running sum reaches the threshold, and then 1 is subtracted. The last case
// tells this apart from subtracting the threshold: at 0.5 the sum goes 0.5 (fire, down to -0.5),
// 0.0, 0.5 (fire), giving 0 and 2, where subtracting 0.5 would fire at all three.
TEST(ParaformerTimestampsTest, FiresTakeOneOffTheRunningSumNotTheThreshold) {
    struct Case {
        std::vector<float> alphas;
        float threshold;
        std::vector<int> fires;
    };
    // Three thirds add up to about 1, and the threshold of 0.9999 leaves room for rounding in that
    // sum.
    const float third = 1.0f / 3.0f;
    const std::vector<Case> cases = {
        {{}, 0.9999f, {}},
        {{0.5f, 0.5f, 0.5f, 0.5f}, 1.0f, {1, 3}},
        {{third, third, third}, 0.9999f, {2}},
        {{2.5f, 0.0f, 0.0f}, 0.9999f, {0, 1}},  // one fire per index; the rest carries on
        {{0.5f, 0.5f, 0.5f}, 0.5f, {0, 2}},
    };
    for (const auto& c : cases) EXPECT_EQ(cifWoHiddenFireIndices(c.alphas, c.threshold), c.fires);
}

// Weights that put a third on a frame fire once at its third upsampled step.
std::vector<float> paraformerFiringFrames(std::size_t frames, std::initializer_list<std::size_t> firing, float weight = 1.0f / 3.0f) {
    // Frame f covers upsampled steps 3f to 3f + 2, so frames 0, 2 and 4 fire at steps 2, 8 and 14.
    // Each index in firing must be below frames, because it is used unchecked.
    std::vector<float> alphas(frames);
    for (const auto frame : firing) alphas[frame] = weight;
    return alphas;
}

// Puts a 300 Hz tone of amplitude 0.5 between the given times, in seconds, and leaves exact zeros
// elsewhere. The bursts must end within the given length, since the writes are not bounds-checked.
std::vector<float> paraformerBursts(double seconds, std::initializer_list<std::pair<double, double>> bursts) {
    std::vector<float> audio(std::size_t(seconds * 16000));
    for (const auto& [from, to] : bursts) {
        // Rounding matters because a product such as seconds times 16000 can land just below a
        // whole number, and a plain cast would then move the edge by one sample.
        for (auto i = std::size_t(std::lround(from * 16000)); i < std::size_t(std::lround(to * 16000)); ++i)
            audio[i] = 0.5f * float(std::sin(2 * M_PI * 300 * double(i) / 16000));
    }
    return audio;
}

// Holds the kinds of piece that need their own treatment: sentence markers, the @@ continuation
// mark, the word-start mark with and without text, and plain letters. Id 12 is left out, and the
// first case below uses it as an id that has no piece.
const TokenIdMap paraformerPieces = {{0, "<blank>"}, {1, "<s>"},    {2, "</s>"},   {3, "a"},  {4, "b"},
                                     {5, "c"},       {6, "he@@"},   {7, "\u2581l@@"}, {8, "p"}, {9, "d@@"},
                                     {10, "\u2581"}, {11, ""}};

// An upsampled step lasts 0.02 s. Frames 0 and 2 fire at steps 2 and 8, and the 6 steps between
// them make the first token 0.12 s long. Cases with matching counts have one fire more than
// tokens, so that each token lies between two fires. In the rescaling case, two frames of weight 1
// fire six times, where two tokens need three.
TEST(ParaformerTimestampsTest, TokensMoveOntoTheNearestVoicedRunOrLieBackToBack) {
    struct Case {
        const char* name;
        std::vector<int> ids;
        std::vector<float> alphas;
        std::vector<float> audio;
        std::vector<TimestampedSegment> segments;
    };
    const auto silence = std::vector<float>(32000);
    const std::vector<Case> cases = {
        {"no usable piece", {0, 1, 2, 11, 12}, paraformerFiringFrames(10, {0, 2, 4}), silence, {}},
        {"silence: back to back from 0, the last at least 0.4 s", {3, 4}, paraformerFiringFrames(10, {0, 2, 4}), silence,
         {{0, 0.12, "a"}, {0.12, 0.52, "b"}}},
        {"no envelope below one block: nominal lengths cut at the end of the audio", {3, 4},
         paraformerFiringFrames(10, {0, 2, 4}), std::vector<float>(160, 0.5f), {{0, 0.01, "a"}, {0.01, 0.01, "b"}}},
        {"fires off by count are rescaled once", {3, 4}, paraformerFiringFrames(10, {0, 5}, 1.0f), silence,
         {{0, 0.28, "a"}, {0.28, 0.84, "b"}}},
        {"no weight: one fire after rescaling is too few", {3, 4}, std::vector<float>(10), silence, {}},
        {"no weights at all", {3}, {}, silence, {}},
        {"continuation marks join pieces", {6, 7, 8}, paraformerFiringFrames(10, {0, 2, 4, 6}), silence,
         {{0, 0.64, "help"}}},
        {"a last piece loses its mark; a bare word start is dropped", {3, 10, 9},
         paraformerFiringFrames(10, {0, 2, 4, 6}), silence, {{0, 0.12, "a"}, {0.24, 0.64, "d"}}},
        {"voiced bursts near the fires", {3, 4, 5}, paraformerFiringFrames(34, {5, 13, 22, 30}),
         paraformerBursts(2.0, {{0.30, 0.50}, {0.80, 1.00}, {1.30, 1.50}}),
         {{0.29, 0.50, "a"}, {0.79, 1.00, "b"}, {1.29, 1.50, "c"}}},
        // Runs 59-80 and 120-141 lie 61 frames either side of twice the fire frame (200).
        {"equal distances: the earlier run", {3}, paraformerFiringFrames(34, {16, 30}),
         paraformerBursts(2.0, {{0.60, 0.80}, {1.21, 1.41}}), {{0.59, 0.80, "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The qualified name is needed: the variable being declared is already in scope in its own
        // initialiser and hides the function.
        const auto segments = ParaformerTimestamps::segments(c.ids, paraformerPieces, c.alphas, c.audio);
        ASSERT_EQ(segments.size(), c.segments.size());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].text, c.segments[i].text);
            // The typical length comes from gaps held as 32-bit floats.
            EXPECT_NEAR(segments[i].startTime, c.segments[i].startTime, 1e-6) << i;
            EXPECT_NEAR(segments[i].endTime, c.segments[i].endTime, 1e-6) << i;
        }
    }
}

// Weights and audio are drawn independently, so their lengths seldom match: up to 60 frames of
// 0.06 s against up to 59999 samples, just under 3.75 s. Whatever the fires say, times must stay
// between 0 and the end of the audio. A trial may also yield no segments, and then checks nothing.
TEST(ParaformerTimestampsTest, SegmentsStayWithinTheAudioForAnyWeightsAndLoudness) {
    std::mt19937 random(5656);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        const std::size_t frames = 1 + random() % 60;
        std::vector<float> alphas(frames);
        for (auto& alpha : alphas) alpha = unit(random) < 0.6f ? 0.0f : 1.5f * unit(random);
        std::vector<float> audio(random() % 60000);
        // Loud and near-silent stretches of 3000 samples alternate, one loud to two quiet, so that
        // most longer signals contain both voiced runs and gaps.
        for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = (i / 3000) % 3 == 0 ? unit(random) - 0.5f : 0.001f * unit(random);
        std::vector<int> ids;
        for (std::size_t i = 0, n = 1 + random() % 12; i < n; ++i) ids.push_back(int(random() % 12));
        const double duration = double(audio.size()) / 16000;
        for (const auto& segment : ParaformerTimestamps::segments(ids, paraformerPieces, alphas, audio)) {
            EXPECT_FALSE(segment.text.empty());
            EXPECT_GE(segment.startTime, 0.0);
            EXPECT_LE(segment.endTime, duration);
        }
    }
}

}  // namespace
}  // namespace sonavel
