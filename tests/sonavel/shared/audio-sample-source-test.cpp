/*
 * Tests where audio samples come from: the parser that decides whether a wav file can be read in
 * place, the sources that copy samples out of memory or a mapped file, and the factory that either
 * maps a file or converts it. The parser is fed byte strings assembled by small helpers, so
 * offsets can be worked out by hand. Factory tests use real files made by command-line tools,
 * point TMPDIR at an empty folder and capture the log. That lets them check that a conversion
 * keeps one temporary file until cleanup and that a failure leaves none.
 */
#include "sonavel/shared/audio-sample-source.hpp"

#include <cstring>
#include <random>
#include <regex>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log/system-log.hpp"
#include "sonavel/shared/audio-source-factory.hpp"
#include "support/audio-tools.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

using testsupport::runTool;

// Low byte first: 0x1234 becomes 34 12. The braces build the string from two characters, so zero
// bytes are kept.
std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(std::uint16_t(v & 0xFFFF)) + le16(std::uint16_t(v >> 16)); }

// A chunk with its pad byte; declaredSize overrides the size field.
std::string chunk(const std::string& id, const std::string& body, std::optional<std::uint32_t> declaredSize = {}) {
    // The size field counts the body without its pad byte: a 3-byte body declares 3 and occupies 8
    // + 3 + 1 = 12 bytes.
    std::string bytes = id + le32(declaredSize.value_or(std::uint32_t(body.size()))) + body;
    if (body.size() % 2) bytes += '\0';
    return bytes;
}

std::string fmtChunk(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
    // The body is 16 bytes, 24 with the chunk header. For 16-bit mono at 16000 Hz the byte rate is
    // 16000 × 1 × 16 / 8 = 32000 and a frame takes 2 bytes.
    return chunk("fmt ", le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
                             le16(std::uint16_t(channels * bits / 8)) + le16(bits));
}

// WAVE_FORMAT_EXTENSIBLE: 16 common bytes, extension size, valid bits, channel mask, sub-format GUID.
std::string extensibleChunk(std::uint16_t subFormat, std::uint16_t channels, std::uint32_t rate) {
    // The body must come to 40 bytes: 16 common ones, 2 for the extension size and the 22 it
    // announces. The explicit length of 14 is needed because the literal contains zero bytes, at
    // which a plain conversion to a string would stop.
    std::string body = le16(0xFFFE) + le16(channels) + le32(rate) + le32(rate * channels * 2) + le16(channels * 2) +
                       le16(16) + le16(22) + le16(16) + le32(4) + le16(subFormat) +
                       std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return chunk("fmt ", body);
}

// The RIFF size covers the letters WAVE and the chunks, but not its own 8-byte header.
std::string riff(const std::string& chunks) { return "RIFF" + le32(std::uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

std::optional<PcmWavLayout> parse(const std::string& bytes, std::int64_t rate = 16000) {
    return PcmWavLayout::parse(std::as_bytes(std::span(bytes.data(), bytes.size())), rate);
}

TEST(PcmWavLayout, WalksChunksToTheDataOfA16BitMonoFile) {
    // This chunk is cut up again below: substr(8) drops id and size and leaves the 16 body bytes,
    // substr(10) drops the format tag as well.
    const std::string pcm = fmtChunk(1, 1, 16000, 16);
    const std::string data = chunk("data", std::string(10, '\x01'));
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<PcmWavLayout> expected;
    };
    // The expected numbers are the byte offset of the samples and their count. Plain: 12 header
    // bytes + 24 of format + 8 of data header = 44, and 10 bytes hold 5 samples. The list chunk
    // adds 8 + 26 = 34 to reach 78, the odd one 12 to reach 56, and an extensible format takes 48
    // bytes instead of 24, giving 68. Where the data claims 1000 bytes, the 7 present hold 3 whole
    // samples.
    const std::vector<Case> cases = {
        {"plain", riff(pcm + data), PcmWavLayout{44, 5}},
        {"a list chunk before the data", riff(pcm + chunk("LIST", std::string(26, 'i')) + data), PcmWavLayout{78, 5}},
        {"an odd-sized chunk and its pad byte", riff(chunk("junk", "abc") + pcm + data), PcmWavLayout{56, 5}},
        {"extensible with integer PCM", riff(extensibleChunk(1, 1, 16000) + data), PcmWavLayout{68, 5}},
        {"extensible with floats", riff(extensibleChunk(3, 1, 16000) + data), std::nullopt},
        {"a format chunk of 18 bytes", riff(chunk("fmt ", pcm.substr(8) + le16(0)) + data), PcmWavLayout{46, 5}},
        {"extensible but shorter than 40 bytes", riff(chunk("fmt ", le16(0xFFFE) + pcm.substr(10) + le16(0)) + data),
         std::nullopt},
        {"stereo", riff(fmtChunk(1, 2, 16000, 16) + data), std::nullopt},
        {"24-bit", riff(fmtChunk(1, 1, 16000, 24) + data), std::nullopt},
        {"another rate", riff(fmtChunk(1, 1, 48000, 16) + data), std::nullopt},
        {"data claims more than is there", riff(pcm + "data" + le32(1000) + std::string(7, '\x02')), PcmWavLayout{44, 3}},
        {"data before any format", riff(data + pcm), std::nullopt},
        {"a later format chunk decides", riff(fmtChunk(1, 2, 16000, 16) + pcm + data), PcmWavLayout{68, 5}},
        {"a later format chunk refuses", riff(pcm + fmtChunk(1, 2, 16000, 16) + data), std::nullopt},
        {"a chunk running past the end", riff(pcm + chunk("LIST", "ab", 4000)), std::nullopt},
        {"format chunk cut short", riff(pcm).substr(0, 30), std::nullopt},
        {"not RIFF", "RIFX" + riff(pcm + data).substr(4), std::nullopt},
        {"shorter than a header", "RIFF\0\0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse(c.bytes), c.expected);
    }
    // The plain file again, refused now because the caller asks for a rate other than the file's.
    EXPECT_EQ(parse(riff(pcm + data), 8000), std::nullopt);
}

TEST(AudioSampleSource, CopiesOnlyTheSamplesThatExist) {
    testsupport::TemporaryFolder folder;
    const std::vector<float> values = {0.5f, -0.25f, 0.125f, 1.0f};
    testsupport::writeFloats(folder / "floats.raw", values);
    std::string pcm;
    // Samples are scaled by 1 / 32768, so 16384 stands for 0.5. 1.0 has no 16-bit counterpart; the
    // nearest is 32767.
    for (std::int16_t v : {16384, -8192, 4096, 32767}) pcm += le16(std::uint16_t(v));
    testsupport::writeFile(folder / "pcm.wav", riff(fmtChunk(1, 1, 16000, 16) + chunk("data", pcm)));

    ArrayAudioSampleSource array(values);
    // No sample count is passed here, so the count of 4 checked below has to come from the 16
    // bytes of the file.
    DiskBackedAudioSampleSource floats(std::make_shared<platform::MappedFile>(folder / "floats.raw"), std::nullopt);
    // The samples begin at byte 44, after the headers written above, and the caller states their
    // count.
    DiskBackedAudioSampleSource pcm16(std::make_shared<platform::MappedFile>(folder / "pcm.wav"),
                                      DiskBackedAudioSampleSource::Pcm16{44}, 4);
    // These values are exact in float, which allows plain equality below.
    const std::vector<float> pcmValues = {0.5f, -0.25f, 0.125f, 32767.0f / 32768};

    struct Case {
        std::string name;
        std::int64_t offset, count;
        std::vector<int> expected;  // indices of copied samples, -1 where the destination stays untouched
    };
    // A negative offset moves the start to 0 without shortening the count: -5 with a count of 2
    // still copies samples 0 and 1. Asking for 6 from offset 2 copies the 2 that exist.
    const std::vector<Case> cases = {
        {"a negative offset counts as 0", -5, 2, {0, 1, -1, -1, -1, -1}},
        {"from the middle", 1, 2, {1, 2, -1, -1, -1, -1}},
        {"past the end only what exists", 2, 6, {2, 3, -1, -1, -1, -1}},
        {"at the end nothing", 4, 3, {-1, -1, -1, -1, -1, -1}},
        {"a count of 0 nothing", 0, 0, {-1, -1, -1, -1, -1, -1}},
    };
    struct Source {
        const AudioSampleSource* source;
        const std::vector<float>* values;
    };
    for (const auto& [source, expectedValues] : {Source{&array, &values}, Source{&floats, &values}, Source{&pcm16, &pcmValues}}) {
        ASSERT_EQ(source->sampleCount(), 4);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // 9 is none of the sample values, so a write beyond the copied part shows up.
            std::vector<float> destination(6, 9.0f);
            source->copySamples(destination.data(), c.offset, c.count);
            for (std::size_t i = 0; i < destination.size(); ++i) {
                EXPECT_EQ(destination[i], c.expected[i] < 0 ? 9.0f : (*expectedValues)[c.expected[i]]) << i;
            }
        }
    }
}

// Runs the factory with the temporary folder pointed at a test folder, capturing its log.
class AudioSourceFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { previousSink_ = platform::replaceSystemLogSink(sink_); }
    void TearDown() override { platform::replaceSystemLogSink(previousSink_); }

    std::vector<std::string> logged(platform::SystemLogType type) const {
        std::vector<std::string> lines;
        // Keeps the order of logging, which the tests rely on when they pick lines by index.
        for (const auto& record : sink_->records()) {
            if (record.category == "AudioSourceFactory" && record.type == type) lines.push_back(record.message);
        }
        return lines;
    }
    // The tools run with the machine's temporary folder: the sound library espeak-ng loads
    // makes its runtime folder under TMPDIR when none is recorded yet.
    static void runTool(const std::vector<std::string>& argv) {
        // Inside the fixture this hides the file-level runTool, so a test here gets the adjusted
        // environment without asking for it.
        std::vector<std::string> command{"env", "-u", "TMPDIR"};
        command.insert(command.end(), argv.begin(), argv.end());
        testsupport::runTool(command);
    }
    std::vector<std::filesystem::path> temporaryFiles() const {
        std::vector<std::filesystem::path> files;
        // Lists whatever lies in the redirected folder, so a stray file is noticed even if it
        // doesn't have the expected name.
        for (const auto& entry : std::filesystem::directory_iterator(temporary_.path())) files.push_back(entry.path());
        return files;
    }
    std::vector<float> samplesOf(const DiskBackedAudioSampleSource& source) const {
        std::vector<float> samples(std::size_t(source.sampleCount()));
        source.copySamples(samples.data(), 0, source.sampleCount());
        return samples;
    }
    std::string failure(const std::filesystem::path& file, int rate = 16000) const {
        try {
            AudioSourceFactory().makeDiskBackedSource(file, rate);
        } catch (const AudioSourceError& error) {
            return error.description();
        }
        return "no failure";
    }

    testsupport::TemporaryFolder folder_;
    testsupport::TemporaryFolder temporary_;
    // Has to be declared after temporary_, whose path it needs. Members are destroyed in reverse
    // order, so this override ends before the folder it names goes away.
    testsupport::ScopedEnvironmentVariable temporaryFolder_{"TMPDIR", temporary_.path().string()};
    std::shared_ptr<platform::MemoryLogSink> sink_ = std::make_shared<platform::MemoryLogSink>();
    std::shared_ptr<platform::SystemLogSink> previousSink_;
};

TEST_F(AudioSourceFactoryTest, MapsA16kMonoPcmWavInPlace) {
    const auto wav = folder_ / "speech.wav";
    const auto speech = folder_ / "espeak.wav";
    runTool({"espeak-ng", "-w", speech.string(), "Mapped in place."});
    // ffmpeg writes a LIST chunk before the data.
    runTool({"ffmpeg", "-v", "error", "-i", speech.string(), "-ar", "16000", "-c:a", "pcm_s16le", wav.string()});
    auto made = AudioSourceFactory().makeDiskBackedSource(wav, 16000);
    // No temporary file together with a 16-bit encoding shows that the source reads the mapped wav
    // itself.
    EXPECT_FALSE(made.source.temporaryFileURL());
    EXPECT_TRUE(std::holds_alternative<DiskBackedAudioSampleSource::Pcm16>(made.source.encoding()));
    EXPECT_GE(made.loadDuration, 0);

    // ffmpeg's own reading of the samples, without headers, shows whether the offset found past
    // the LIST chunk is right.
    auto raw = testsupport::runCommand({"ffmpeg", "-v", "error", "-i", wav.string(), "-f", "s16le", "-"}).output;
    std::vector<std::int16_t> pcm(raw.size() / 2);
    std::memcpy(pcm.data(), raw.data(), raw.size());
    auto samples = samplesOf(made.source);
    ASSERT_EQ(samples.size(), pcm.size());
    // Exact equality is fine: dividing a 16-bit value by 2^15 loses nothing in a float.
    for (std::size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(samples[i], float(pcm[i]) / 32768) << i;
    EXPECT_EQ(logged(platform::SystemLogType::debug),
              std::vector<std::string>{"Mapped PCM wav in place: " + std::to_string(pcm.size()) + " samples"});

    made.source.cleanup();
    EXPECT_TRUE(std::filesystem::exists(wav)) << "the caller's file stays";
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, ConvertsOtherAudioIntoAPrivateTemporaryFile) {
    const auto tone = folder_ / "tone.wav";
    runTool({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", tone.string(), "synth", "1.5", "sine", "300-3000", "vol",
             "0.5"});
    const auto stereo = folder_ / "stereo.wav";
    runTool({"sox", tone.string(), "-c", "2", stereo.string()});
    const auto deep = folder_ / "deep.wav";
    runTool({"sox", tone.string(), "-b", "24", deep.string()});
    const auto aac = folder_ / "tone.m4a";
    runTool({"ffmpeg", "-v", "error", "-i", tone.string(), "-c:a", "aac", "-b:a", "192k", aac.string()});

    struct Case {
        std::filesystem::path file;
        int rate;
    };
    // Each case has something that rules out mapping: another rate, two channels, 24 bits or
    // compressed audio. The fixtures themselves are at 16 kHz, the source rate expected in the log
    // line.
    for (const Case& c : {Case{tone, 48000}, Case{stereo, 16000}, Case{deep, 16000}, Case{aac, 44100}}) {
        SCOPED_TRACE(c.file.filename().string() + " at " + std::to_string(c.rate));
        // Restarts the log so that the three lines and their positions belong to this case alone.
        sink_->clear();
        auto made = AudioSourceFactory().makeDiskBackedSource(c.file, c.rate);
        // Fatal on failure because the next line dereferences the result.
        ASSERT_TRUE(made.source.temporaryFileURL());
        const auto temporary = *made.source.temporaryFileURL();
        EXPECT_EQ(temporaryFiles(), std::vector{temporary});
        EXPECT_TRUE(std::regex_match(temporary.filename().string(),
                                     std::regex("sonavel-streaming-[0-9A-F-]{36}\\.raw")));
        struct stat status {};
        ASSERT_EQ(::stat(temporary.c_str(), &status), 0);
        // The mask drops the file type bits; the rest must let only the owner read and write.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        // Four bytes per float and no header: 24000 samples, for example, take 96000 bytes.
        EXPECT_EQ(std::int64_t(status.st_size), made.source.sampleCount() * 4);

        const auto decoded = folder_ / "decoded.wav";
        const auto reference = folder_ / "reference.f32";
        // -y is needed because every round writes to the same name.
        runTool({"ffmpeg", "-v", "error", "-y", "-i", c.file.string(), "-c:a", "pcm_f32le", decoded.string()});
        runTool({"sox", decoded.string(), "-e", "float", "-b", "32", "-c", "1", "-t", "raw", reference.string(), "rate",
                 "-v", std::to_string(c.rate)});
        EXPECT_GT(testsupport::signalToNoiseDb(testsupport::readFloats(reference), samplesOf(made.source)), 50.0);

        auto debug = logged(platform::SystemLogType::debug);
        ASSERT_EQ(debug.size(), 3u);
        EXPECT_EQ(debug[0].rfind("Streaming conversion 16000.0Hz×", 0), 0u) << debug[0];
        EXPECT_EQ(debug[1], fmt::format("Streaming audio temp file size={} bytes", status.st_size));
        EXPECT_EQ(debug[2], fmt::format("Streaming audio total samples={}", made.source.sampleCount()));

        // The samples, the size and the mode had to be read before this call, which removes the
        // file.
        made.source.cleanup();
        EXPECT_TRUE(temporaryFiles().empty());
    }
}

TEST_F(AudioSourceFactoryTest, FailuresLeaveNoTemporaryFileBehind) {
    testsupport::writeFile(folder_ / "notes.wav", "not audio");
    const auto source = folder_ / "long.wav";
    const auto damaged = folder_ / "damaged.m4a";
    runTool({"sox", "-n", "-r", "44100", "-c", "1", source.string(), "synth", "4", "sine", "440", "gain", "-6"});
    // Without faststart ffmpeg puts the index after the media data, so the middle of the file is
    // packets; the damage then surfaces while reading, not while opening.
    runTool({"ffmpeg", "-v", "error", "-i", source.string(), "-c:a", "aac", damaged.string()});
    std::string bytes = testsupport::readFile(damaged);
    std::mt19937 random(5);
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 3000; ++i) bytes[i] = char(random());
    testsupport::writeFile(damaged, bytes);

    struct Case {
        std::string name;
        std::filesystem::path file;
        int rate;
        std::string descriptionStart;
    };
    // The cases fail at different stages: opening the path, recognising the audio, reading it and
    // setting up the conversion. Only the start of the description is compared, which leaves out
    // details that follow it.
    const std::vector<Case> cases = {
        {"missing", folder_ / "missing.wav", 16000,
         "Processing failed: Streaming audio source creation failed: could not open " + (folder_ / "missing.wav").string() +
             ": No such file or directory"},
        {"not audio", folder_ / "notes.wav", 16000,
         "Processing failed: Streaming audio source creation failed: Could not open the audio file "},
        {"damaged in the middle", damaged, 16000, "Processing failed: Failed while reading audio: Could not read the audio file "},
        {"no rate to convert to", source, 0,
         "Processing failed: Unsupported audio format 1 ch, 44100 Hz, Float32, deinterleaved; failed to create converter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string description = failure(c.file, c.rate);
        // With position 0, rfind can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(description.rfind(c.descriptionStart, 0), 0u) << description;
        EXPECT_TRUE(temporaryFiles().empty());
    }
    auto errors = logged(platform::SystemLogType::error);
    // Four failures leave three error lines. The damaged file's line is the last, so the zero-rate
    // case that runs after it logs nothing under this type.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_EQ(errors[0].rfind("Streaming audio source creation failed: could not open", 0), 0u);
    EXPECT_EQ(errors[2].rfind("Streaming conversion failed before file mapping: Processing failed: Failed while reading audio", 0), 0u)
        << errors[2];

    // Overrides the fixture's TMPDIR for the rest of the test. The 44.1 kHz source needs
    // conversion to 16 kHz and so a temporary file, but the folder for it doesn't exist.
    testsupport::ScopedEnvironmentVariable nowhere("TMPDIR", (folder_ / "no-such-folder").string());
    std::string description = failure(source);
    EXPECT_EQ(description.rfind("Processing failed: Failed to create temporary audio buffer at " +
                                    (folder_ / "no-such-folder" / "sonavel-streaming-").string(),
                                0),
              0u)
        << description;
}

}  // namespace
}  // namespace sonavel
