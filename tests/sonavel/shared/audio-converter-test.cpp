/*
 * Checks sample-rate conversion and mono mixdown on audio files, in-memory buffers, plain arrays
 * and captured sample buffers. Inputs are synthesised with command-line tools in a temporary
 * folder or computed in place, and results are compared with a sox reference, a formula or exact
 * values. The fixture swaps the system log sink for one held in memory, so a test can also tell
 * from the logged lines which path a call took. Failures are checked by error type or description,
 * and a file damaged late must still yield the audio before the damage.
 */
#include "sonavel/shared/audio-converter.hpp"

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "platform/audio/audio-file.hpp"
#include "platform/log/system-log.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using platform::AudioBuffer;
using platform::AudioCommonFormat;
using platform::AudioFormat;
using testsupport::runTool;

// Unwraps the result of make at once, so it may only be given a combination that make accepts.
AudioFormat format(AudioCommonFormat common, double rate, std::uint32_t channels, bool interleaved) {
    return *AudioFormat::make(common, rate, channels, interleaved);
}

// A float buffer whose sample at (channel c, frame i) is value(c, i).
template <class Value>
AudioBuffer floatBuffer(const AudioFormat& f, std::uint32_t frames, Value value) {
    auto buffer = *AudioBuffer::make(f, frames);
    buffer.setFrameLength(frames);
    for (std::uint32_t c = 0; c < f.channelCount(); ++c) {
        // The stride lets one loop fill both layouts: in a four-channel interleaved buffer, frame
        // 7 of a channel lies 28 floats from that channel's start, in a deinterleaved one 7.
        for (std::uint32_t i = 0; i < frames; ++i) buffer.channelData<float>(c)[i * buffer.stride()] = value(c, i);
    }
    return buffer;
}

// Captures the system log for one test.
class ConverterTest : public ::testing::Test {
protected:
    void SetUp() override { previous_ = platform::replaceSystemLogSink(sink_); }
    // Puts back the sink that SetUp displaced; otherwise later tests would log into this test's
    // memory.
    void TearDown() override { platform::replaceSystemLogSink(previous_); }
    std::vector<std::string> messages() const {
        std::vector<std::string> texts;
        // Other categories are skipped because the sink receives whatever else is logged
        // meanwhile, and the tests compare this list exactly.
        for (const auto& record : sink_->records()) {
            if (record.category == "AudioConverter") texts.push_back(record.message);
        }
        return texts;
    }
    std::shared_ptr<platform::MemoryLogSink> sink_ = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::SystemLogSink> previous_;
    testsupport::TemporaryFolder folder_;
};

TEST_F(ConverterTest, FilesMatchSoxVeryHighQualityResampling) {
    // Stereo at 44.1 kHz: speech on the left, a sweep on the right.
    const auto speech = folder_ / "speech.wav";
    runTool({"espeak-ng", "-w", speech.string(), "Filing the recording as a note, then reading it back."});
    const auto left = folder_ / "left.wav";
    runTool({"sox", speech.string(), "-r", "44100", left.string()});
    // The sweep must last as long as the speech, so its length comes from soxi. The output ends in
    // a newline, which is cut off before it becomes an argument.
    const std::string seconds = testsupport::runCommand({"soxi", "-D", left.string()}).output;
    const auto right = folder_ / "right.wav";
    runTool({"sox", "-n", "-r", "44100", "-c", "1", right.string(), "synth", seconds.substr(0, seconds.find('\n')),
             "sine", "200-6000", "vol", "0.3"});
    const auto stereo = folder_ / "stereo.wav";
    // -M places the two mono files side by side as channels instead of summing them, which leaves
    // the mixdown to the converter.
    runTool({"sox", "-M", left.string(), right.string(), stereo.string()});
    // Six channels at 48 kHz, a different tone on each.
    const auto six = folder_ / "six-channels.wav";
    runTool({"sox", "-n", "-r", "48000", "-c", "6", "-b", "24", six.string(), "synth", "2", "sine", "220", "sine", "330",
             "sine", "440", "sine", "550", "sine", "660", "sine", "770", "gain", "-12"});

    struct Case {
        std::string name;
        std::filesystem::path source;
        std::vector<std::string> encoder;
    };
    const std::vector<Case> cases = {
        {"speech.m4a", stereo, {"-c:a", "aac", "-b:a", "192k"}},
        {"speech.mp3", stereo, {"-c:a", "libmp3lame", "-q:a", "2"}},
        {"speech.flac", stereo, {"-c:a", "flac"}},
        {"tones.wav", six, {"-c:a", "pcm_s24le"}},
    };
    AudioConverter converter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fixture = folder_ / c.name;
        std::vector<std::string> encode = {"ffmpeg", "-v", "error", "-y", "-i", c.source.string()};
        encode.insert(encode.end(), c.encoder.begin(), c.encoder.end());
        // ffmpeg picks the container from the extension of this name, so the case names decide the
        // file type.
        encode.push_back(fixture.string());
        runTool(encode);

        // The reference: the same decoded audio, mixed to mono and resampled by sox.
        const auto decoded = folder_ / (c.name + ".decoded.wav");
        const auto reference = folder_ / (c.name + ".reference.f32");
        // The reference starts from the encoded fixture, so codec loss appears on both sides and
        // doesn't count as noise. Decoding to 32-bit float avoids rounding to 16 bits on the way.
        runTool({"ffmpeg", "-v", "error", "-i", fixture.string(), "-c:a", "pcm_f32le", decoded.string()});
        runTool({"sox", decoded.string(), "-e", "float", "-b", "32", "-c", "1", "-t", "raw", reference.string(), "rate",
                 "-v", "16000"});
        std::vector<float> expected = testsupport::readFloats(reference);

        std::vector<float> samples = converter.resampleAudioFile(fixture);
        platform::AudioFile file(fixture);
        // For the six-channel file this is 96000 × 16000 / 48000 = 32000 samples.
        const double expectedCount = double(file.length()) * 16000 / file.processingFormat().sampleRate();
        EXPECT_NEAR(double(samples.size()), expectedCount, 2.0);
        // 50 dB means an error power below 1/100000 of the signal's, or about 0.3 % in amplitude.
        EXPECT_GT(testsupport::signalToNoiseDb(expected, samples), 50.0);
    }
    EXPECT_TRUE(messages().empty()) << "no debug lines without debug";
}

TEST_F(ConverterTest, BuffersInTheTargetFormatSkipConversion) {
    // Debug logging is on, which gives the empty message list further down its meaning: the calls
    // before it ran no logged conversion.
    AudioConverter converter(16000.0, true);
    auto target = floatBuffer(format(AudioCommonFormat::float32, 16000, 1, false), 300,
                              [](auto, auto i) { return float(i) / 300; });
    auto samples = converter.resampleBuffer(target);
    ASSERT_EQ(samples.size(), 300u);
    // Compares bytes, not near values, since samples that are passed through stay bit-identical.
    EXPECT_EQ(std::memcmp(samples.data(), target.channelData<float>(0), 300 * sizeof(float)), 0);

    std::vector<float> plain = {0.1f, -0.2f, 0.3f};
    EXPECT_EQ(converter.resample(plain, 16000), plain);
    EXPECT_TRUE(converter.resample({}, 44100).empty());
    EXPECT_TRUE(messages().empty());

    // Stereo at the target rate still goes through the converter, which mixes it down.
    auto stereo = floatBuffer(format(AudioCommonFormat::float32, 16000, 2, false), 300,
                              [](auto c, auto i) { return c == 0 ? 0.5f : float(i) / 300; });
    samples = converter.resampleBuffer(stereo);
    ASSERT_EQ(samples.size(), 300u);
    // The mean of both channels: at i = 150 it is (0.5 + 0.5) × 0.5 = 0.5.
    for (std::size_t i = 0; i < 300; ++i) ASSERT_FLOAT_EQ(samples[i], (0.5f + float(i) / 300) * 0.5f);
    EXPECT_EQ(messages(), std::vector<std::string>{"Audio conversion: 300 samples → 300 samples, ratio: 1.0"});
}

TEST_F(ConverterTest, ThreeOrMoreChannelsAreMixedAndResampledLinearly) {
    AudioConverter converter(16000.0, true);
    auto value = [](std::uint32_t c, std::uint32_t i) { return std::sin(float(i) * 0.01f + float(c)) * 0.5f; };
    auto six = floatBuffer(format(AudioCommonFormat::float32, 48000, 6, false), 4800, value);
    auto samples = converter.resampleBuffer(six);
    ASSERT_EQ(samples.size(), 1600u);
    // The rate ratio is 48000 / 16000 = 3, so output i falls exactly on input frame 3i (output 10
    // on frame 30) and the plain mean can be compared without interpolation.
    for (std::uint32_t i = 0; i < 1600; ++i) {
        float sum = 0;
        for (std::uint32_t c = 0; c < 6; ++c) sum += value(c, 3 * i);
        ASSERT_FLOAT_EQ(samples[i], sum * (1.0f / 6)) << i;
    }
    EXPECT_EQ(messages(), std::vector<std::string>{"Manual resampling: 6 channels → mono, 48000.0Hz → 16000.0Hz"});

    // At the target rate only the mean is taken, without a log line.
    sink_->clear();
    // Interleaved this time, so reading a channel has to honour the stride.
    auto four = floatBuffer(format(AudioCommonFormat::float32, 16000, 4, true), 10, value);
    samples = converter.resampleBuffer(four);
    ASSERT_EQ(samples.size(), 10u);
    EXPECT_FLOAT_EQ(samples[7], (value(0, 7) + value(1, 7) + value(2, 7) + value(3, 7)) * 0.25f);
    EXPECT_TRUE(messages().empty());

    // Between samples the linear path interpolates: 3 frames at 16 kHz become 6 at 32 kHz.
    AudioConverter doubling(32000.0);
    auto ramp = floatBuffer(format(AudioCommonFormat::float32, 16000, 3, false), 3, [](auto, auto i) { return float(i); });
    // Output positions advance by 16000 / 32000 = 0.5 frame: 0, 0.5, 1, 1.5, 2 and 2.5. The last
    // lies past frame 2 and has no right neighbour, so the final value is held.
    EXPECT_EQ(doubling.resampleBuffer(ramp), (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2}));

    // Four channels lead to the manual path. The samples are left unset because the format alone
    // must be refused.
    auto integers = *AudioBuffer::make(format(AudioCommonFormat::int16, 48000, 4, true), 100);
    integers.setFrameLength(100);
    try {
        converter.resampleBuffer(integers);
        ADD_FAILURE() << "converted 16-bit channels on the manual path";
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.description(), "Failed to create conversion buffer");
    }
}

TEST_F(ConverterTest, ResamplesPlainArraysAndSampleBuffers) {
    AudioConverter converter;
    std::vector<float> tone(44100 * 2);
    // The phase is computed in double; in float it would lose precision as i grows and add noise
    // that the 90 dB limit counts.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * float(std::sin(2 * std::numbers::pi * 500 * double(i) / 44100));
    auto samples = converter.resample(tone, 44100);
    ASSERT_NEAR(double(samples.size()), 32000, 1);
    double signal = 0, noise = 0;
    // 500 samples at both ends are left out, where a resampling filter reaches past the signal.
    // Writing i + 500 < size avoids the unsigned wraparound that size - 500 would have for a short
    // result.
    for (std::size_t i = 500; i + 500 < samples.size(); ++i) {
        // The reference has no delay, so a shift counts as noise too: one sample is 2π × 500 /
        // 16000 ≈ 0.2 rad, which alone would pull the ratio down to about 14 dB.
        double expected = 0.4 * std::sin(2 * std::numbers::pi * 500 * double(i) / 16000);
        signal += expected * expected;
        noise += (expected - samples[i]) * (expected - samples[i]);
    }
    EXPECT_GT(10 * std::log10(signal / noise), 90.0);

    // Interleaved 16-bit stereo at 48 kHz, as a capture source hands it over.
    const platform::StreamDescription capture{48000, 2, 16, false, true};
    std::vector<std::int16_t> frames(2 * 4800);
    for (std::size_t i = 0; i < 4800; ++i) {
        frames[2 * i] = std::int16_t(8000 * std::sin(double(i) / 20));
        frames[2 * i + 1] = frames[2 * i];
    }
    // 9600 values of 2 bytes make 19200 bytes, exactly 4800 frames of 4 bytes; the last failure
    // case relies on that.
    std::vector<std::byte> bytes(frames.size() * 2);
    std::memcpy(bytes.data(), frames.data(), bytes.size());
    samples = converter.resampleSampleBuffer(platform::SampleBuffer(capture, 4800, bytes));
    EXPECT_NEAR(double(samples.size()), 1600, 1);

    // Zero frames with no bytes is valid input and gives an empty buffer instead of an error.
    auto empty = converter.extractAudioBuffer(platform::SampleBuffer(capture, 0, {}));
    EXPECT_EQ(empty.frameLength(), 0u);

    struct Case {
        std::string name;
        platform::SampleBuffer buffer;
        std::string description;
    };
    // The first two entries claim just 10 frames, so the bytes suffice and only the format can be
    // at fault. The last claims 4801 × 4 = 19204 bytes where 19200 exist.
    const std::vector<Case> cases = {
        {"no format", platform::SampleBuffer(std::nullopt, 10, bytes),
         "Sample buffer is missing a valid audio format description."},
        {"24-bit samples", platform::SampleBuffer(platform::StreamDescription{48000, 2, 24, false, true}, 10, bytes),
         "Failed to create a source audio format description for CMSampleBuffer."},
        {"fewer bytes than frames", platform::SampleBuffer(capture, 4801, bytes),
         "Failed to copy samples from CMSampleBuffer (status: -3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            converter.resampleSampleBuffer(c.buffer);
            ADD_FAILURE() << "converted";
        } catch (const AudioConverterError& error) {
            EXPECT_EQ(error.description(), c.description);
        }
    }
    EXPECT_EQ(AudioConverterError::conversionFailed(std::nullopt).description(), "Audio conversion failed: Unknown error");
}

// Five seconds of AAC with 3000 bytes of garbage over its packets: from the first packet,
// or from the given fraction of the file.
std::filesystem::path damagedAac(const testsupport::TemporaryFolder& folder, const std::string& name,
                                 double fromFraction, bool atStartOfAudio) {
    const auto source = folder / (name + ".wav");
    const auto damaged = folder / (name + ".m4a");
    runTool({"sox", "-n", "-r", "44100", "-c", "1", source.string(), "synth", "5", "sine", "440", "gain", "-6"});
    // faststart moves the index ahead of the media data, so garbage written further back hits
    // packets and leaves the index readable.
    runTool({"ffmpeg", "-v", "error", "-i", source.string(), "-c:a", "aac", "-movflags", "+faststart", damaged.string()});
    std::string bytes = testsupport::readFile(damaged);
    // The letters mdat name the box that holds the packets; adding 4 steps over the name, since
    // overwriting it would lose the box itself. In this mode fromFraction is ignored.
    std::size_t from = atStartOfAudio ? bytes.find("mdat") + 4 : std::size_t(double(bytes.size()) * fromFraction);
    // A fixed seed gives the same garbage on each run. The start must lie at least 3000 bytes
    // before the end of the file.
    std::mt19937 random(11);
    for (std::size_t i = from; i < from + 3000; ++i) bytes[i] = char(random());
    testsupport::writeFile(damaged, bytes);
    return damaged;
}

TEST_F(ConverterTest, ReadFailuresFailTheFirstChunkAndAreReportedLater) {
    AudioConverter converter;
    auto early = damagedAac(folder_, "early", 0, true);
    // With nothing decoded yet there is no audio to fall back on, so the error reaches the caller.
    EXPECT_THROW(converter.resampleAudioFile(early), platform::AudioFileError);

    auto late = damagedAac(folder_, "late", 0.7, false);
    auto samples = converter.resampleAudioFile(late);
    // Damage at 70 % of the file leaves roughly 3.5 of the 5 seconds; bounds of 2 and 5 seconds
    // leave room for how the packets are spread.
    EXPECT_GT(samples.size(), 16000u * 2) << "the audio before the damage is kept";
    EXPECT_LT(samples.size(), 16000u * 5);
    auto logged = messages();
    // This converter runs without debug, so a read failure is reported regardless of that switch.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Audio file read failed after ", 0), 0u) << logged[0];
    EXPECT_NE(logged[0].find(" of 220500 frames; using the audio read before the failure: Could not read the audio file"),
              std::string::npos)
        << logged[0];
    // Logged as a warning, which the system log files under its error type.
    EXPECT_EQ(sink_->records()[0].type, platform::SystemLogType::error);
}

}  // namespace
}  // namespace sonavel
