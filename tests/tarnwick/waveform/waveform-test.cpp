/*
 * Checks the path from audio to the short waveform text: samples are mixed to mono at 8 kHz, cut
 * into equal steps, reduced to one peak per step on a scale of 0 to 100, and written as two
 * base-36 digits per bar. The peak scan and the text format are tested on literal values. Whole
 * files are then compared with bars worked out separately by ffmpeg and numpy. The last tests
 * cover silence, input that gives no bars, and a header that lies about its length.
 */
#include "tarnwick/waveform/waveform.hpp"

#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "support/audio-tools.hpp"
#include "support/support.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testsupport::runTool;
using testsupport::TemporaryFolder;

TEST(Waveform, PeaksOfSamples) {
    std::vector<std::int16_t> twenty(20);
    for (int i = 0; i < 20; ++i) twenty[i] = std::int16_t(i * 1000 - 9000);
    std::vector<int> twentyBars;
    // The step is never below one sample, so with 20 samples each is its own bar. The first,
    // -9000, gives 9000 / 32767 * 100 = 27.47, hence 27.
    for (int i = 0; i < 20; ++i) twentyBars.push_back(int(std::nearbyint(std::abs(i * 1000 - 9000) / 32767.0 * 100)));
    twentyBars.resize(32, 0);  // fewer samples than bars: the rest are 0

    // 100 samples over 32 bars give a step of 100 / 32 = 3, so only the first 96 are scanned.
    std::vector<std::int16_t> hundred(100, 0);
    hundred[97] = 32767;  // beyond 32 steps of 3: never looked at
    // 164 / 32767 * 100 is 0.5005 and rounds up to 1, while 163 gives 0.497 and rounds to 0.
    // Together they pin the rounding from both sides.
    hundred[3] = 164;     // bar 1
    hundred[6] = 163;     // bar 2
    // The magnitude 32768 does not fit in 16 bits, so it must be widened before the sign is
    // dropped. The result, 100.003, rounds to 100.
    hundred[90] = -32768;  // bar 30
    std::vector<int> hundredBars(32, 0);
    hundredBars[1] = 1;
    hundredBars[30] = 100;

    struct Case {
        std::string name;
        std::vector<std::int16_t> samples;
        std::vector<int> bars;
    };
    const std::vector<Case> cases = {
        {"twenty samples", twenty, twentyBars},
        {"a hundred samples", hundred, hundredBars},
        {"no samples", {}, {}},
        {"one sample", {32767}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Waveform::peaks(c.samples, 32), c.bars);
    }
    // With a single bar all three samples share one step, and the largest magnitude decides it.
    EXPECT_EQ(Waveform::peaks(std::vector<std::int16_t>{32767, -32768, 10000}, 1), std::vector<int>{100});
}

TEST(Waveform, EncodesAndDecodesTheText) {
    // Values are clamped to 0 to 100 first, so -5 becomes 00 and 250 becomes 2s. In base 36, 35 is
    // 0z, 36 is 10, and 100 is 2 * 36 + 28, hence 2s.
    EXPECT_EQ(Waveform::encode(std::vector<int>{-5, 0, 35, 36, 71, 72, 100, 250}), "00000z101z202s2s");
    EXPECT_EQ(Waveform::encode(std::vector<int>{}), "");
    struct Case {
        std::string text;
        std::vector<int> bars;
    };
    // A last character without a partner is dropped, and decoding ends at the first pair that is
    // not lower-case base 36, keeping the bars before it. The literal with the accented letter is
    // split because the hex escape would otherwise swallow the digits that follow.
    const Case cases[] = {
        {"", {}},
        {"2", {}},
        {"2s", {100}},
        {"zz", {100}},  // 1295 is capped
        {"00a", {0}},
        {"0a0B0c", {10}},  // stops at the upper-case B
        {"0a\xC3\xA9" "0b", {10}},
        {"000z101z202s", {0, 35, 36, 71, 72, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Waveform::decode(c.text), c.bars);
    }
}

// Bars computed by numpy from ffmpeg's own mono 8 kHz decode of the first seconds (its
// command line keeps the padding of the last packet): a second decoder, a second
// resampler and a second peak scan.
std::vector<int> oracleBars(const fs::path& file, double seconds) {
    // Samples are widened to 64 bits before abs, since -32768 has no positive 16-bit counterpart.
    // The step uses the same whole division as the code under test, and steps past the end print
    // 0.
    const char* script =
        "import subprocess, sys, numpy as np\n"
        "raw = subprocess.run(['ffmpeg', '-v', 'error', '-i', sys.argv[1], '-ac', '1', '-ar', '8000', '-t', sys.argv[2],\n"
        "                      '-f', 's16le', '-'], check=True, capture_output=True).stdout\n"
        "s = np.abs(np.frombuffer(raw, dtype='<i2').astype(np.int64))\n"
        "step = max(len(s) // 32, 1)\n"
        "print(' '.join(str(int(np.rint(s[i*step:(i+1)*step].max() / 32767 * 100))) if i * step < len(s) else '0'\n"
        "               for i in range(32)))\n";
    auto result = testsupport::runCommand({testsupport::systemPython(), "-c", script, file.string(), std::to_string(seconds)});
    // Throwing fails the test with the script's own error text; otherwise it would show up only as
    // a wrong number of bars.
    if (result.status != 0) throw std::runtime_error(result.error);
    std::istringstream words(result.output);
    std::vector<int> bars;
    for (int bar; words >> bar;) bars.push_back(bar);
    return bars;
}

TEST(Waveform, BarsOfAudioFilesAgreeWithAnIndependentDecode) {
    TemporaryFolder folder;
    // A rising and falling tremolo, so that every bar has its own height.
    auto stereo = folder / "stereo.wav";
    runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", stereo.string(), "synth", "4", "sine", "300", "sine", "500",
             "tremolo", "0.7", "90", "fade", "t", "1.5", "4", "1.5", "gain", "-1"});
    auto mono = folder / "mono.wav";
    runTool({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", mono.string(), "synth", "3", "sine", "220", "fade", "q", "0.2",
             "3", "2.5"});

    // The seconds are the length of the source and cut off any padding an encoder adds, which
    // would stretch the step. Four seconds are 32000 samples at 8 kHz, so each bar covers 1000.
    struct Case {
        std::string name;
        fs::path source;
        double seconds;
        std::vector<std::string> encoder;
    };
    const std::vector<Case> cases = {
        {"stereo.wav", stereo, 4, {}},
        {"a.m4a", stereo, 4, {"-c:a", "aac"}},
        {"a.mp3", stereo, 4, {"-c:a", "libmp3lame"}},
        {"a.flac", mono, 3, {"-c:a", "flac"}},
        {"a.opus", stereo, 4, {"-c:a", "libopus"}},
    };
    Store store(folder / "store");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = folder / c.name;
        // stereo.wav already exists as the source and is used directly; the other cases are
        // encoded from their source first.
        if (!fs::exists(file)) {
            std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-i", c.source.string()};
            command.insert(command.end(), c.encoder.begin(), c.encoder.end());
            command.push_back(file.string());
            runTool(command);
        }
        auto bars = Waveform::peaks(file, Waveform::buckets);
        auto expected = oracleBars(file, c.seconds);
        ASSERT_EQ(bars.size(), 32u);
        ASSERT_EQ(expected.size(), 32u);
        // Two resamplers, and for lossy formats two decoders, may differ slightly, so each bar may
        // be off by one.
        for (int i = 0; i < 32; ++i) EXPECT_NEAR(bars[i], expected[i], 1) << "bar " << i;
        // Keeps the comparison from passing on two near-silent decodes that agree with each other.
        EXPECT_GT(*std::max_element(bars.begin(), bars.end()), 50);

        auto text = Waveform::encoded(file);
        ASSERT_TRUE(text);
        EXPECT_EQ(Waveform::decode(*text), bars);
        EXPECT_EQ(store.waveformProvider()(file), text);  // the store's default provider
    }
}

TEST(Waveform, OppositeChannelsMixToSilence) {
    TemporaryFolder folder;
    auto tone = folder / "tone.wav";
    runTool({"sox", "-n", "-r", "22050", "-c", "1", "-b", "16", tone.string(), "synth", "1", "sine", "440", "gain", "-3"});
    auto opposite = folder / "opposite.wav";
    // The second channel is the first one inverted, so averaging the two cancels every sample.
    // Silence still gives a text, 32 bars of 00, and is not treated as missing audio.
    runTool({"sox", tone.string(), "-c", "2", opposite.string(), "remix", "1", "1v-1"});
    EXPECT_EQ(Waveform::encoded(opposite), std::string(64, '0'));
}

TEST(Waveform, WhatYieldsNoBars) {
    TemporaryFolder folder;
    testsupport::writeFile(folder / "text.m4a", "not audio at all");
    auto single = folder / "single.wav";
    // Two bytes of raw 16-bit little-endian audio, 0x2710, make exactly one sample of value 10000.
    auto made = testsupport::runCommand(
        {"sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1", "-", single.string()}, "\x10\x27");
    ASSERT_EQ(made.status, 0) << made.error;
    auto empty = folder / "empty.wav";
    runTool({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", empty.string(), "trim", "0", "0"});

    EXPECT_EQ(Waveform::monoSamples(folder / "text.m4a"), std::nullopt);
    EXPECT_EQ(Waveform::monoSamples(folder / "missing.wav"), std::nullopt);
    EXPECT_EQ(Waveform::monoSamples(empty), std::nullopt);
    // A single sample does decode, unlike the three files above. It fails one stage later, because
    // one sample is too few for bars.
    auto one = Waveform::monoSamples(single);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->size(), 1u);
    for (const auto& file : {folder / "text.m4a", empty, single}) {
        SCOPED_TRACE(file.filename().string());
        EXPECT_TRUE(Waveform::peaks(file, 32).empty());
        EXPECT_EQ(Waveform::encoded(file), std::nullopt);
    }
}

TEST(Waveform, AHeaderClaimingAnAbsurdLengthTakesNoMemoryUpFront) {
    TemporaryFolder folder;
    auto honest = folder / "honest.flac";
    runTool({"sox", "-n", "-r", "44100", "-c", "1", "-b", "16", honest.string(), "synth", "2", "sine", "300", "fade", "t", "1",
             "2", "1"});
    // FLAC's stream info keeps the total sample count in its last 36 bits at byte 18:
    // claim 2^36 - 1 samples, about 18 days.
    std::string bytes = testsupport::readFile(honest);
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    // The count begins in the low four bits of byte 21 and fills bytes 22 to 25. The high four
    // bits belong to the sample size, so they are kept by using OR.
    bytes[21] = char(bytes[21] | 0x0F);
    for (int i = 22; i < 26; ++i) bytes[i] = char(0xFF);
    auto lying = folder / "lying.flac";
    testsupport::writeFile(lying, bytes);

    auto samples = Waveform::monoSamples(lying);
    ASSERT_TRUE(samples);
    // What counts is the audio really there: 2 seconds at 8000 samples each.
    EXPECT_EQ(samples->size(), 16000u);
    // Reserving for the claimed length would mean about 12 billion samples at 8 kHz; the limit
    // here is 2^25, about 33 million.
    EXPECT_LE(samples->capacity(), std::size_t(1) << 25);
    EXPECT_EQ(Waveform::encoded(lying), Waveform::encoded(honest));
}

}  // namespace
}  // namespace tarnwick
