/*
 * Checks AudioFile against audio that sox and ffmpeg generate at run time in a temporary folder.
 * Files are opened by path and read block by block into an AudioBuffer, where a read that leaves
 * zero frames marks the end. Expected samples come from ffmpeg's own decoding or from an
 * uninterrupted read of the same file. Further tests cover what the constructor refuses, a stream
 * that breaks halfway, and a buffer whose format does not fit.
 */
#include "platform/audio/audio-file.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

using testsupport::runTool;

// Every frame of the file, interleaved, read in blocks of an awkward size.
std::vector<float> readAll(AudioFile& file, std::uint32_t block = 1000) {
    auto buffer = AudioBuffer::make(file.processingFormat(), block);
    std::vector<float> interleaved;
    const std::uint32_t channels = file.processingFormat().channelCount();
    for (;;) {
        // Reading goes on from the file's current position, so only a freshly opened file yields
        // everything. A short block does not end the loop; only an empty one does.
        file.read(*buffer);
        if (buffer->frameLength() == 0) break;
        for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) {
            // Indexing by frame alone works because the processing format keeps each channel in
            // its own plane. Frame i of channel c lands at i * channels + c.
            for (std::uint32_t c = 0; c < channels; ++c) interleaved.push_back(buffer->channelData<float>(c)[i]);
        }
    }
    return interleaved;
}

TEST(AudioFile, DecodesEveryAcceptedFormatWithItsLengthAndRate) {
    testsupport::TemporaryFolder folder;
    // 1.2345 s at 44.1 kHz: 54 441 frames, a different tone on each channel.
    const auto stereo = folder / "source-stereo.wav";
    runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", stereo.string(), "synth", "1.2345", "sine", "440",
             "sine", "660", "gain", "-6"});
    const auto six = folder / "source-six.wav";
    runTool({"sox", "-n", "-r", "44100", "-c", "6", "-b", "16", six.string(), "synth", "1.2345", "sine", "200", "sine",
             "300", "sine", "400", "sine", "500", "sine", "600", "sine", "700", "gain", "-10"});

    struct Case {
        std::string name;
        std::filesystem::path source;
        std::vector<std::string> encoder;
        double rate;
        std::uint32_t channels;
        // Counted at the decoded rate: Opus decodes at 48 kHz, so 54441 frames at 44.1 kHz become
        // 54441 * 48000 / 44100 = 59255.5, given as 59256.
        std::int64_t frames;
        // The 44 frames allowed for AAC in MP4 are one millisecond at 44.1 kHz; the other rows
        // must match to the frame.
        std::int64_t tolerance;  // frames
    };
    const std::vector<Case> cases = {
        // ffmpeg's MP4 muxer rounds the edit list to milliseconds.
        {"a.m4a", stereo, {"-c:a", "aac"}, 44100, 2, 54441, 44},
        {"a.mp4", stereo, {"-c:a", "aac"}, 44100, 2, 54441, 44},
        {"alac.m4a", stereo, {"-c:a", "alac"}, 44100, 2, 54441, 0},
        {"a.mp3", stereo, {"-c:a", "libmp3lame"}, 44100, 2, 54441, 0},
        {"a.wav", stereo, {"-c:a", "pcm_s16le"}, 44100, 2, 54441, 0},
        {"s24.wav", stereo, {"-c:a", "pcm_s24le"}, 44100, 2, 54441, 0},
        {"six.wav", six, {"-c:a", "pcm_s16le"}, 44100, 6, 54441, 0},
        {"a.flac", stereo, {"-c:a", "flac"}, 44100, 2, 54441, 0},
        {"a.opus", stereo, {"-c:a", "libopus"}, 48000, 2, 59256, 0},
        {"a.ogg", stereo, {"-c:a", "libvorbis"}, 44100, 2, 54441, 0},
        {"a.webm", stereo, {"-c:a", "libopus"}, 48000, 2, 59256, 0},
        {"a.aiff", stereo, {"-c:a", "pcm_s16be"}, 44100, 2, 54441, 0},
        {"a.aif", stereo, {"-c:a", "pcm_s16be"}, 44100, 2, 54441, 0},
        {"a.caf", stereo, {"-c:a", "pcm_s16le"}, 44100, 2, 54441, 0},
        {"float.caf", stereo, {"-c:a", "pcm_f32le"}, 44100, 2, 54441, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        // ffmpeg applies options to the next file named, so the encoder options must come after
        // the input and before the output path.
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-i", c.source.string()};
        command.insert(command.end(), c.encoder.begin(), c.encoder.end());
        command.push_back(path.string());
        runTool(command);

        AudioFile file(path);
        // Whatever the file stores, the processing format is float32 in separate planes; only rate
        // and channel count follow the file.
        EXPECT_EQ(file.processingFormat(), *AudioFormat::make(AudioCommonFormat::float32, c.rate, c.channels, false));
        EXPECT_NEAR(double(file.length()), double(c.frames), double(c.tolerance));
        std::vector<float> samples = readAll(file);
        ASSERT_EQ(std::int64_t(samples.size()), file.length() * c.channels) << "reads deliver exactly the length";
        EXPECT_EQ(file.framePosition(), file.length());

        // The same samples as ffmpeg's own decoding, channels in order.
        std::vector<float> reference = testsupport::decodeWithFfmpeg(path);
        // The reference may be longer but not shorter, or the loop below would read past its end.
        ASSERT_GE(reference.size(), samples.size());
        double worst = 0;
        // The limit of 1e-6 lies far below one 16-bit step, 1 / 32768 or about 3e-5, so an error
        // of a single such step fails.
        for (std::size_t i = 0; i < samples.size(); ++i) worst = std::max(worst, double(std::fabs(samples[i] - reference[i])));
        EXPECT_LT(worst, 1e-6);
    }
}

// A seek, forwards far, near, backwards, to the end and past it, hands out what reading
// from the start hands out there, whether the container seeks or the frames are decoded up
// to the spot. AAC fills bands with noise from a generator that a seek starts elsewhere, so
// there the audio matches but for that noise, far below the signal.
TEST(AudioFile, ASeekLandsWhereAReadFromTheStartWould) {
    testsupport::TemporaryFolder folder;
    const auto source = folder / "source.wav";
    // The first channel sweeps from 300 to 900 Hz, so a landing that is some frames off shows up.
    // A steady tone repeats itself and could hide an error of whole periods.
    runTool({"sox", "-n", "-r", "44100", "-c", "2", "-b", "16", source.string(), "synth", "7.3", "sine", "300-900", "sine",
             "500", "gain", "-6"});
    struct Case {
        std::string name;
        std::vector<std::string> encoder;
        bool noiseFilled;
    };
    const std::vector<Case> cases = {
        {"a.wav", {"-c:a", "pcm_s16le"}, false},  {"a.flac", {"-c:a", "flac"}, false},      {"alac.m4a", {"-c:a", "alac"}, false},
        {"a.m4a", {"-c:a", "aac"}, true},         {"a.mp3", {"-c:a", "libmp3lame"}, false}, {"a.ogg", {"-c:a", "libvorbis"}, false},
        {"a.opus", {"-c:a", "libopus"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder / c.name;
        std::vector<std::string> command = {"ffmpeg", "-v", "error", "-y", "-i", source.string()};
        command.insert(command.end(), c.encoder.begin(), c.encoder.end());
        command.push_back(path.string());
        runTool(command);
        // A separate object supplies the uninterrupted reading, so the seeks below start on one
        // that has not been read yet.
        AudioFile whole(path);
        const std::vector<float> all = readAll(whole);
        const std::int64_t length = whole.length();
        const std::uint32_t channels = whole.processingFormat().channelCount();
        const auto rate = static_cast<std::int64_t>(whole.processingFormat().sampleRate());

        AudioFile file(path);
        auto buffer = AudioBuffer::make(file.processingFormat(), 2000);
        // From the start, then on from wherever the last read left the file.
        const std::int64_t targets[] = {5 * rate + 17, 5 * rate + 17 + rate / 3, rate / 2, 0, length - 700, length, length + 99, 3 * rate};
        for (std::int64_t target : targets) {
            SCOPED_TRACE(target);
            file.seek(target);
            const std::int64_t landed = std::min(target, length);
            ASSERT_EQ(file.framePosition(), landed);
            file.read(*buffer);
            // For the target length - 700 this is min(2000, 700) = 700. At the end and past it, it
            // is 0 and the comparison loop does nothing.
            ASSERT_EQ(std::int64_t(buffer->frameLength()), std::min<std::int64_t>(2000, length - landed));
            double worst = 0, error = 0, signal = 0;
            for (std::uint32_t i = 0; i < buffer->frameLength(); ++i)
                for (std::uint32_t ch = 0; ch < channels; ++ch) {
                    const double expected = all[(landed + i) * channels + ch];
                    const double difference = buffer->channelData<float>(ch)[i] - expected;
                    worst = std::max(worst, std::fabs(difference));
                    error += difference * difference;
                    signal += expected * expected;
                }
            // AAC is judged by the energy of the whole block over both channels: the error may
            // reach 2 % of the signal's amplitude, about 34 dB below it.
            if (!c.noiseFilled) EXPECT_LT(worst, 1e-6);
            else EXPECT_LE(std::sqrt(error), 0.02 * std::sqrt(signal)) << "noise only";  // nothing read at the end: both 0
        }
    }
}

TEST(AudioFile, RefusesWhatIsNotAudioInAnAcceptedContainer) {
    testsupport::TemporaryFolder folder;
    const auto wav = folder / "tone.wav";
    runTool({"sox", "-n", "-r", "16000", "-c", "1", wav.string(), "synth", "0.2", "sine", "300"});
    testsupport::writeFile(folder / "text.wav", "just some words, not audio at all\n");
    // A concatenation list would make a general demuxer open the file it names.
    testsupport::writeFile(folder / "list.wav", "ffconcat version 1.0\nfile '" + wav.string() + "'\n");
    // The playlist names a valid WAV file, so a reader that followed it would open successfully
    // and fail the test.
    testsupport::writeFile(folder / "playlist.m4a", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + wav.string() +
                                                          "\n#EXT-X-ENDLIST\n");
    // This container can be read but holds only video, which must be reported differently from a
    // file that cannot be opened.
    runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=16x16:d=0.2", "-c:v", "mpeg4",
             (folder / "video.mp4").string()});

    struct Case {
        std::string name;
        AudioFileError::Case expected;
        std::string descriptionPart;
    };
    const std::vector<Case> cases = {
        {"missing.wav", AudioFileError::Case::openFailed, "No such file or directory"},
        {"text.wav", AudioFileError::Case::openFailed, "Could not open the audio file"},
        {"list.wav", AudioFileError::Case::openFailed, "Could not open the audio file"},
        {"playlist.m4a", AudioFileError::Case::openFailed, "Could not open the audio file"},
        {"video.mp4", AudioFileError::Case::noAudioTrack, "holds no audio track."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            AudioFile file(folder / c.name);
            // Reached only when the constructor returns. An exception of another type passes the
            // handler and fails the test as well.
            ADD_FAILURE() << "opened";
        } catch (const AudioFileError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
            EXPECT_NE(error.description().find(c.descriptionPart), std::string::npos) << error.description();
            EXPECT_NE(error.description().find((folder / c.name).string()), std::string::npos);
        }
    }
}

TEST(AudioFile, HandsOutTheFramesBeforeADecodingFailureThenFails) {
    testsupport::TemporaryFolder folder;
    const auto source = folder / "tone.wav";
    const auto damaged = folder / "damaged.m4a";
    runTool({"sox", "-n", "-r", "44100", "-c", "2", source.string(), "synth", "5", "sine", "440", "sine", "660", "gain",
             "-6"});
    runTool({"ffmpeg", "-v", "error", "-i", source.string(), "-c:a", "aac", damaged.string()});
    // Garbage over the middle of the AAC data; the sample tables stay intact.
    std::string bytes = testsupport::readFile(damaged);
    // The generator gives the same sequence for the same seed on every platform, so the garbage
    // does not change between runs.
    std::mt19937 random(7);
    // Overwrites 2000 bytes in place, so the file keeps its size and its offsets. It must hold
    // about 4000 bytes or more for the range to stay inside.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 2000; ++i) bytes[i] = char(random());
    testsupport::writeFile(damaged, bytes);

    AudioFile file(damaged);
    auto buffer = AudioBuffer::make(file.processingFormat(), 4096);
    std::int64_t frames = 0;
    try {
        for (;;) {
            file.read(*buffer);
            // An empty read would mean a regular end, and without this fatal check the loop would
            // then never stop.
            ASSERT_GT(buffer->frameLength(), 0u) << "ended without reporting the damage";
            // Counts only reads that returned, so frames decoded ahead of the damage must arrive
            // through a normal return and the exception must wait for a later call.
            frames += buffer->frameLength();
        }
    } catch (const AudioFileError& error) {
        EXPECT_EQ(error.errorCase(), AudioFileError::Case::readFailed);
    }
    // One second out of five is a cautious lower bound, as the damage starts halfway through the
    // file's bytes.
    EXPECT_GT(frames, 44100) << "the audio before the damage is delivered";
    EXPECT_LT(frames, file.length());
    EXPECT_EQ(file.framePosition(), frames);
    EXPECT_THROW(file.read(*buffer), AudioFileError) << "the failure stays";
}

TEST(AudioFile, RefusesABufferInAnotherFormat) {
    testsupport::TemporaryFolder folder;
    const auto wav = folder / "tone.wav";
    runTool({"sox", "-n", "-r", "16000", "-c", "1", wav.string(), "synth", "0.2", "sine", "300"});
    AudioFile file(wav);
    // Sample type and rate match the file; channel count and interleaving do not.
    auto interleavedStereo = AudioBuffer::make(*AudioFormat::make(AudioCommonFormat::float32, 16000, 2, true), 512);
    try {
        file.read(*interleavedStereo);
        ADD_FAILURE() << "read into a stereo buffer";
    } catch (const AudioFileError& error) {
        EXPECT_EQ(error.errorCase(), AudioFileError::Case::bufferFormatMismatch);
    }
    // The refused read must not have consumed any frames.
    EXPECT_EQ(file.framePosition(), 0);
}

}  // namespace
}  // namespace platform
