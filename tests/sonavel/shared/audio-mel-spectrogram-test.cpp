/*
 * Checks log-mel features in two ways: against values that can be worked out by hand, and against
 * a double-precision Python program. The hand-made cases pin down frame counts, padding,
 * pre-emphasis, extra frames and refused settings. The comparison runs several signals through
 * several configurations, keeps one job per pair and describes the jobs in a JSON manifest; the
 * program writes a golden file for each and prints the frame counts in the same order. Results
 * come band-major or frame-major, so index arithmetic has to follow the method that was called.
 */
#include "sonavel/shared/audio-mel-spectrogram.hpp"

#include <cmath>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using Config = AudioMelSpectrogram::Configuration;
using Mode = AudioMelSpectrogram::LogFloorMode;
using Padding = AudioMelSpectrogram::PaddingMode;

constexpr float standardFloorLog = -16.635532f;  // ln(2^-24)

TEST(AudioMelSpectrogram, GivesTheFrameCountsAndValuesOfTheStandardConfiguration) {
    AudioMelSpectrogram mel;
    std::vector<float> second(16000, 0.0f);
    auto flat = mel.computeFlat(second);
    // Centre padding gives 16000 / 160 + 1 = 101 frames, and 128 bands make 128 × 101 = 12928
    // values.
    EXPECT_EQ(flat.melLength, 101);
    EXPECT_EQ(flat.numFrames, 101);
    EXPECT_EQ(flat.mel.size(), 12928u);
    for (float value : flat.mel) ASSERT_NEAR(value, standardFloorLog, 1e-5f) << "silence gives ln(2^-24) everywhere";

    Config padded;
    // Rounds the frame count up to a multiple of 8: 101 becomes 104, or 128 × 104 = 13312 values,
    // while melLength keeps the number of real frames.
    padded.padTo = 8;
    auto eight = AudioMelSpectrogram(padded).computeFlat(second);
    EXPECT_EQ(eight.melLength, 101);
    EXPECT_EQ(eight.numFrames, 104);
    ASSERT_EQ(eight.mel.size(), 13312u);
    for (int band = 0; band < 128; ++band) {
        // Padding frames hold plain 0, not the log floor. In this layout a band is a row of 104
        // values, so frame 101 of band 1 is at 205.
        for (int frame = 101; frame < 104; ++frame) ASSERT_EQ(eight.mel[band * 104 + frame], 0.0f);
        ASSERT_NEAR(eight.mel[band * 104 + 100], standardFloorLog, 1e-5f);
    }

    struct Case {
        std::string name;
        std::size_t samples;
        Padding padding;
        int melLength, numFrames;
    };
    // With 300 samples, (300 - 512) / 160 truncates to -1, and adding 1 leaves no valid frame.
    // numFrames still doesn't drop below 1, so a block of 128 values comes back.
    const std::vector<Case> cases = {
        {"pre-padded 400 samples: (400 - 512) / 160 truncates to 0", 400, Padding::prePadded, 1, 1},
        {"pre-padded 300 samples", 300, Padding::prePadded, 0, 1},
        {"empty", 0, Padding::center, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = mel.computeFlatTransposed(std::vector<float>(c.samples, 0.25f), 0, c.padding);
        EXPECT_EQ(result.melLength, c.melLength);
        EXPECT_EQ(result.numFrames, c.numFrames);
        EXPECT_EQ(result.mel.size(), std::size_t(128 * c.numFrames));
    }
    auto empty = mel.computeFlat({});
    // An empty signal yields one frame of zeros rather than floor values, and a melLength of 0
    // marks it as invalid.
    EXPECT_EQ(empty.mel, std::vector<float>(128, 0.0f));
    EXPECT_EQ(empty.melLength, 0);
    EXPECT_EQ(empty.numFrames, 1);

    auto bank = mel.getFilterbank();
    ASSERT_EQ(bank.size(), 128u);
    for (const auto& row : bank) {
        // 512 / 2 + 1 = 257 bins; bin 0 is the constant component, which carries no weight in any
        // band.
        ASSERT_EQ(row.size(), 257u);
        EXPECT_EQ(row[0], 0.0f);
    }
    // The window keeps winLength, 400, and isn't widened to the 512 points of the transform.
    EXPECT_EQ(mel.getHannWindow().size(), 400u);
}

TEST(AudioMelSpectrogram, LastSampleOnlyChangesTheFirstPreEmphasisedSample) {
    // A window that keeps only the first sample of each pre-padded frame: the first
    // frame's power is x[0]² in every bin, so the bands reveal x[0] = audio[0] - 0.97 × last.
    Config config;
    // Transform, window and hop are equal, so frames neither overlap nor leave gaps: 64 samples
    // give (64 - 16) / 16 + 1 = 4 frames.
    config.nFFT = 16;
    config.winLength = 16;
    config.hopLength = 16;
    config.nMels = 4;
    config.window = std::vector<float>(16, 0.0f);
    (*config.window)[0] = 1.0f;
    // Each row has 16 / 2 + 1 = 9 bins.
    config.filterbank = std::vector<float>(4 * 9, 0.0f);
    for (int band = 0; band < 4; ++band) (*config.filterbank)[band * 9 + band] = 1.0f;  // band b sees bin b
    // Clamping takes the larger of power and floor, so unlike an added floor it leaves the first
    // frame's power untouched.
    config.logFloorMode = Mode::clamped;
    config.logFloor = 1e-30f;
    AudioMelSpectrogram mel(config);
    std::vector<float> audio(64, 0.0f);
    audio[0] = 0.5f;
    audio[1] = 0.25f;
    for (float last : {0.0f, 0.4f}) {
        SCOPED_TRACE(last);
        auto result = mel.computeFlatTransposed(audio, last, Padding::prePadded);
        // For last = 0.4 this is 0.5 - 0.388 = 0.112, a log power of about -4.38; for 0 it is ln
        // 0.25 ≈ -1.39.
        float first = 0.5f - 0.97f * last;
        for (int band = 0; band < 4; ++band) EXPECT_NEAR(result.mel[band], std::log(first * first), 1e-5f);
        // The next frame starts at 16, where x = audio[16] - 0.97 × audio[15] = 0.
        EXPECT_NEAR(result.mel[4], std::log(1e-30f), 1e-3f);
    }
}

TEST(AudioMelSpectrogram, ExpectedFramesBeyondTheSignalHoldTheFloor) {
    AudioMelSpectrogram mel;
    std::vector<float> audio(1600, 0.3f);
    auto natural = mel.computeFlatTransposed(audio);
    auto longer = mel.computeFlatTransposed(audio, 0, Padding::center, natural.melLength + 5);
    ASSERT_EQ(longer.melLength, natural.melLength + 5);
    // In frame-major order this is a prefix comparison: extra frames follow the natural ones and
    // must not disturb them.
    for (std::size_t i = 0; i < natural.mel.size(); ++i) ASSERT_EQ(longer.mel[i], natural.mel[i]);
    // 11 natural frames. Frame 11 (window from 11 × 160 + 56 = 1816 in the 2112 padded
    // samples) still overlaps the signal; frames from 13 start past the padded end.
    ASSERT_EQ(natural.melLength, 11);
    EXPECT_GT(longer.mel[11 * 128 + 2], standardFloorLog + 1);
    // Frame 13 starts at 13 × 160 + 56 = 2136, beyond 2112. Frame 12 starts at 1976, in the
    // padding after the signal ends at 1856, and isn't checked.
    for (int frame = 13; frame < longer.melLength; ++frame) {
        for (int band = 0; band < 128; ++band) ASSERT_NEAR(longer.mel[frame * 128 + band], standardFloorLog, 1e-5f);
    }
}

TEST(AudioMelSpectrogram, RefusesSettingsOutsideItsLimits) {
    // Starts from the default configuration and changes one setting, so a throw can be put down to
    // that setting alone.
    auto with = [](auto change) {
        Config config;
        change(config);
        return config;
    };
    EXPECT_THROW(AudioMelSpectrogram(with([](Config& c) { c.hopLength = 0; })), std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(with([](Config& c) { c.winLength = 513; })), std::invalid_argument);
    // Custom tables must match the sizes in the configuration: 400 window values here, and 128 ×
    // 257 filterbank weights where the next case gives 128 × 256.
    EXPECT_THROW(AudioMelSpectrogram(with([](Config& c) { c.window = std::vector<float>(10); })), std::invalid_argument);
    EXPECT_THROW(AudioMelSpectrogram(with([](Config& c) { c.filterbank = std::vector<float>(128 * 256); })),
                 std::invalid_argument);
}

// Features against the double-precision oracle, for several signals and settings.
class LogMelGoldens : public ::testing::Test {
protected:
    std::vector<float> soxSignal(const std::string& name, std::vector<std::string> synth) {
        auto path = folder_ / (name + ".f32");
        // Writes raw 32-bit floats without a header, the form readFloats is given here. The first
        // synth argument is the length in seconds.
        std::vector<std::string> command = {"sox", "-n", "-r", "16000", "-c", "1", "-e", "float", "-b", "32", "-t", "raw",
                                            path.string(), "synth"};
        command.insert(command.end(), synth.begin(), synth.end());
        testsupport::runTool(command);
        return testsupport::readFloats(path);
    }
    std::vector<float> speech() {
        auto wav = folder_ / "speech.wav";
        auto raw = folder_ / "speech.f32";
        testsupport::runTool({"espeak-ng", "-w", wav.string(), "The quick brown fox jumps over the lazy dog."});
        testsupport::runTool({"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "float", "-b", "32", "-t", "raw",
                              raw.string(), "rate", "-v", "16000"});
        return testsupport::readFloats(raw);
    }
    testsupport::TemporaryFolder folder_;
};

TEST_F(LogMelGoldens, MatchTheDoublePrecisionOracle) {
    struct Signal {
        std::string name;
        std::vector<float> samples;
    };
    std::vector<Signal> signals = {
        {"silence", std::vector<float>(8000, 0.0f)},
        {"tone", soxSignal("tone", {"1", "sine", "440", "vol", "0.5"})},
        {"two-tones", soxSignal("two-tones", {"0.7", "sine", "1000", "sine", "3500", "remix", "1,2", "vol", "0.4"})},
        {"chirp", soxSignal("chirp", {"1.3", "sine", "100-7000", "vol", "0.6"})},
        {"speech", speech()},
    };
    // Speech has to stay last in the list for this check. A synthesis that produced next to
    // nothing would otherwise pass as one more short signal.
    ASSERT_GT(signals.back().samples.size(), 16000u) << "espeak-ng spoke";

    struct Setting {
        std::string name;
        Config config;
        std::string variant;  // flat, flatTransposed, plain
        Padding padding = Padding::center;
        float lastSample = 0;
        int extraFrames = 0;  // beyond the natural count, as an expected frame count
    };
    Config standard;
    Config compact;
    compact.nMels = 80;
    // 400 isn't a power of two, and the window fills this transform completely, with no zero
    // padding around it.
    compact.nFFT = 400;
    compact.winLength = 400;
    compact.preemph = 0;
    compact.padTo = 8;
    compact.logFloor = 1e-5f;
    compact.logFloorMode = Mode::clamped;
    compact.windowPeriodic = true;
    Config narrowband;
    // The samples stay those generated at 16 kHz; this rate only changes which frequencies the
    // bins stand for, and the oracle is told the same rate.
    narrowband.sampleRate = 8000;
    narrowband.nFFT = 256;
    narrowband.winLength = 200;
    narrowband.hopLength = 80;
    narrowband.nMels = 40;
    Config plain;
    plain.nMels = 64;
    const std::vector<Setting> settings = {
        {"standard, band-major", standard, "flat"},
        {"standard, frame-major after a sample", standard, "flatTransposed", Padding::center, 0.3f},
        {"periodic window, clamped, pre-padded, extra frames", compact, "flatTransposed", Padding::prePadded, 0, 3},
        {"8 kHz", narrowband, "flat"},
        {"plain", plain, "plain"},
    };

    struct Job {
        std::string signal, setting, variant;
        std::vector<float> values;
        int melLength, numFrames, nMels;
        std::filesystem::path output;
    };
    std::vector<Job> jobs;
    std::string manifest = "[";
    for (const auto& signal : signals) {
        auto signalPath = folder_ / (signal.name + ".input.f32");
        testsupport::writeFloats(signalPath, signal.samples);
        for (const auto& setting : settings) {
            AudioMelSpectrogram mel(setting.config);
            Job job{signal.name, setting.name, setting.variant, {}, 0, 0, setting.config.nMels, {}};
            std::optional<int> expected;
            if (setting.variant == "plain") {
                auto result = mel.compute(signal.samples);
                // compute nests its result with an outer batch level; appending the rows of its
                // first entry gives the band-major order of computeFlat.
                for (const auto& row : result.mel.at(0)) job.values.insert(job.values.end(), row.begin(), row.end());
                job.melLength = job.numFrames = result.melLength;
            } else {
                AudioMelSpectrogram::FlatResult result;
                if (setting.variant == "flat") {
                    result = mel.computeFlat(signal.samples, setting.lastSample);
                } else {
                    if (setting.extraFrames) {
                        // The natural length is known only after a run, so a first pass measures
                        // it and the second asks for that many frames plus the extra ones.
                        expected = mel.computeFlatTransposed(signal.samples, setting.lastSample, setting.padding).melLength +
                                   setting.extraFrames;
                    }
                    result = mel.computeFlatTransposed(signal.samples, setting.lastSample, setting.padding, expected);
                }
                job.values = result.mel;
                job.melLength = result.melLength;
                job.numFrames = result.numFrames;
            }
            // The job isn't in the list yet, so the current size is a unique number for its file.
            job.output = folder_ / fmt::format("golden-{}.f64", jobs.size());
            const Config& c = setting.config;
            // Doubled braces print as single ones. Float settings are widened to double so the
            // text carries the value in use: 0.3f prints as 0.30000001192092896, not 0.3, and the
            // oracle computes with the same number.
            manifest += fmt::format(
                R"({}{{"signal": "{}", "output": "{}", "variant": "{}", "sampleRate": {}, "nMels": {}, "nFFT": {}, )"
                R"("hopLength": {}, "winLength": {}, "preemph": {}, "padTo": {}, "logFloor": {}, "logFloorMode": "{}", )"
                R"("windowPeriodic": {}, "padding": "{}", "lastAudioSample": {}, "expectedFrameCount": {}}})",
                jobs.empty() ? "" : ", ", signalPath.string(), job.output.string(), setting.variant, c.sampleRate,
                c.nMels, c.nFFT, c.hopLength, c.winLength, double(c.preemph), c.padTo, double(c.logFloor),
                c.logFloorMode == Mode::additive ? "additive" : "clamped", c.windowPeriodic ? "true" : "false",
                setting.padding == Padding::center ? "center" : "prePadded", double(setting.lastSample),
                expected ? std::to_string(*expected) : "null");
            jobs.push_back(std::move(job));
        }
    }
    manifest += "]";

    auto script = testsupport::sourceDirectory() / "tests/sonavel/shared/log-mel-oracle.py";
    auto oracle = testsupport::runCommand({testsupport::systemPython(), script.string()}, manifest);
    // Stops before the golden files are read, since a failed run may not have written them.
    ASSERT_EQ(oracle.status, 0) << oracle.error;
    std::istringstream counts(oracle.output);

    for (const auto& job : jobs) {
        SCOPED_TRACE(job.signal + ", " + job.setting);
        // If the output ends early, these stay at -1 and match no job.
        int melLength = -1, numFrames = -1;
        counts >> melLength >> numFrames;
        EXPECT_EQ(job.melLength, melLength);
        EXPECT_EQ(job.numFrames, numFrames);
        std::string bytes = testsupport::readFile(job.output);
        std::vector<double> golden(bytes.size() / sizeof(double));
        std::memcpy(golden.data(), bytes.data(), bytes.size());
        // Must hold before the loops below, which index both arrays with the same positions.
        ASSERT_EQ(golden.size(), job.values.size());

        // Compare energies: single-precision transforms leave an error relative to the
        // frame's strongest band, so weak bands of loud frames get that much room.
        const bool bandMajor = job.variant != "flatTransposed";
        const int frames = job.numFrames, bands = job.nMels;
        // With 51 frames and 128 bands, frame 2 of band 3 is at 3 × 51 + 2 = 155 band-major and at
        // 2 × 128 + 3 = 259 frame-major.
        auto at = [&](int frame, int band) {
            return bandMajor ? std::size_t(band) * frames + frame : std::size_t(frame) * bands + band;
        };
        int failures = 0;
        for (int frame = 0; frame < frames; ++frame) {
            double peak = 0;
            for (int band = 0; band < bands; ++band) peak = std::max(peak, std::exp(golden[at(frame, band)]));
            for (int band = 0; band < bands; ++band) {
                double expected = golden[at(frame, band)];
                double actual = job.values[at(frame, band)];
                // Padding frames must match exactly. Elsewhere a band of 0.01 beside a peak of 100
                // may be off by 1e-6 + 1e-4, about 1 % of itself, while the peak band gets about
                // 0.01 %.
                bool close = frame >= job.melLength
                                 ? actual == expected
                                 : std::fabs(std::exp(actual) - std::exp(expected)) <=
                                       1e-4 * std::exp(expected) + 1e-6 * peak + 1e-9;
                // The counter moves only on a mismatch and the first three are printed; the total
                // still fails the check after the loops.
                if (!close && failures++ < 3) {
                    ADD_FAILURE() << "frame " << frame << " band " << band << ": " << actual << " vs " << expected;
                }
            }
        }
        EXPECT_EQ(failures, 0);
    }
}

}  // namespace
}  // namespace sonavel
