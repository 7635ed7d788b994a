/*
 * Synthesises audio files with command-line tools, has DiarizerAudio::monoSamples extract one
 * channel at a requested rate, and checks what comes back. The stereo test puts a different tone
 * in each channel, so a spectrum tells which channel was returned. The second test covers inputs
 * that must yield an empty result rather than samples. Both keep their files in a temporary folder
 * of their own, and ffmpeg, sox and a Python with numpy have to be installed.
 */
#include "transcription/diarizer-audio.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace transcription {
namespace {

TEST(DiarizerAudio, OneChannelOfAStereoRecordingAtSixteenKilohertz) {
    testsupport::TemporaryFolder folder;
    const auto file = folder / "stereo.m4a";
    testsupport::runTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                          "sine=frequency=440:sample_rate=48000:duration=10", "-f", "lavfi", "-i",
                          "sine=frequency=1000:sample_rate=48000:duration=10", "-filter_complex",
                          "[0:a][1:a]join=inputs=2:channel_layout=stereo[a]", "-map", "[a]", "-c:a", "aac", "-b:a", "192k",
                          file.string()});
    const auto left = DiarizerAudio::monoSamples(0, file, DiarizerAudio::modelSampleRate);
    ASSERT_TRUE(left);
    // Ten seconds at 16,000 samples a second make 160,000; the tolerance of 160 samples is 10 ms.
    EXPECT_NEAR(double(left->size()), 160'000, 160);

    // numpy's FFT of what came back: the strongest frequency and how much of the energy
    // lies near 1 kHz.
    testsupport::writeFloats(folder / "left.f32", *left);
    // Cuts 1600 samples (0.1 s) off each end, then applies a Hann window of the remaining length,
    // so that edges do not smear energy into other frequencies. The shares count 30 Hz either side
    // of a tone.
    const char* script =
        "import sys, numpy as np\n"
        "x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)\n"
        "x = x[1600:-1600] * np.hanning(len(x) - 3200)\n"
        "p = np.abs(np.fft.rfft(x)) ** 2\n"
        "f = np.fft.rfftfreq(len(x), 1 / 16000)\n"
        "near = lambda c: p[(f > c - 30) & (f < c + 30)].sum() / p.sum()\n"
        "print(f[np.argmax(p)], near(440), near(1000))\n";
    const auto python = testsupport::runCommand({testsupport::systemPython(), "-c", script, (folder / "left.f32").string()});
    ASSERT_EQ(python.status, 0) << python.error;
    std::istringstream values(python.output);
    double peak = 0, at440 = 0, at1000 = 0;
    values >> peak >> at440 >> at1000;
    EXPECT_NEAR(peak, 440, 2);
    EXPECT_GT(at440, 0.99);
    // A mix of both channels would put a large share of the energy here, and swapped channels
    // nearly all of it.
    EXPECT_LT(at1000, 1e-4);

    const auto right = DiarizerAudio::monoSamples(1, file, 8000);
    ASSERT_TRUE(right);
    EXPECT_NEAR(double(right->size()), 80'000, 80);
}

TEST(DiarizerAudio, NothingForMissingChannelsAndUnreadableFiles) {
    testsupport::TemporaryFolder folder;
    const auto mono = folder / "mono.wav";
    testsupport::runTool({"sox", "-n", "-r", "16000", "-c", "1", mono.string(), "synth", "1", "sine", "300"});
    testsupport::writeFile(folder / "text.wav", "not audio at all");
    // Shows that the file itself is readable, so the two refusals after it come from the channel
    // number alone.
    EXPECT_TRUE(DiarizerAudio::monoSamples(0, mono, 16000));
    EXPECT_FALSE(DiarizerAudio::monoSamples(1, mono, 16000));
    EXPECT_FALSE(DiarizerAudio::monoSamples(-1, mono, 16000));
    EXPECT_FALSE(DiarizerAudio::monoSamples(0, folder / "text.wav", 16000));
    EXPECT_FALSE(DiarizerAudio::monoSamples(0, folder / "missing.wav", 16000));
}

}  // namespace
}  // namespace transcription
