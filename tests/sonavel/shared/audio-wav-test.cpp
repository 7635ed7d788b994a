/*
 * Writes WAV files with AudioWAV::data and lets Python's wave module read them, so header and
 * samples are checked by an independent reader. Each case becomes a file, one Python process reads
 * them in order and prints a JSON list, and the list is matched to the cases by index. Two further
 * tests check the limits that the header's 32-bit fields set on the rate and the number of
 * samples.
 */
#include "sonavel/shared/audio-wav.hpp"

#include <cmath>
#include <sys/mman.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "support/support.hpp"

namespace sonavel {
namespace {

// Python's wave module reads each file; the byte rate and RIFF size come from the raw header.
constexpr const char* waveReader = R"(
import json, struct, sys, wave, array
out = []
for path in sys.argv[1:]:
    raw = open(path, 'rb').read()
    with wave.open(path, 'rb') as w:
        frames = array.array('h', w.readframes(w.getnframes()))
        out.append({'channels': w.getnchannels(), 'width': w.getsampwidth(), 'rate': w.getframerate(),
                    'byteRate': struct.unpack('<I', raw[28:32])[0], 'riffSize': struct.unpack('<I', raw[4:8])[0],
                    'length': len(raw), 'frames': list(frames)})
print(json.dumps(out))
)";

TEST(AudioWAV, WritesFilesThatPythonReadsBack) {
    const float nan = NAN;
    struct Case {
        const char* name;
        std::vector<float> samples;
        double rate;
        // Scales by the largest magnitude before conversion: with a peak of 0.5, -0.25 becomes
        // -0.5. With a peak of zero the samples simply stay zero.
        bool normalize;
        // Samples are clipped to the range -1 to 1, multiplied by 32767 and cut towards zero: 0.5
        // gives 16383.5 and so 16383, and -1.0 gives -32767.
        std::vector<int> frames;
        // The two are cut to whole numbers separately: 22050.5 gives a rate of 22050 but a byte
        // rate of 2 x 22050.5 = 44101, not 44100.
        std::int64_t rateField, byteRate;
    };
    const Case cases[] = {
        {"empty", {}, 16000, false, {}, 16000, 32000},
        {"empty normalised", {}, 16000, true, {}, 16000, 32000},
        {"normalised to the peak", {0.5f, -0.25f}, 24000, true, {32767, -16383}, 24000, 48000},
        {"all zero stays zero", {0, 0, 0}, 24000, true, {0, 0, 0}, 24000, 48000},
        {"clipped and truncated", {1.5f, -1.5f, 0.5f, -0.5f, -1.0f, 1.0f}, 16000, false, {32767, -32767, 16383, -16383, -32767, 32767}, 16000, 32000},
        {"not a number is silence", {nan, 0.25f, nan}, 16000, false, {0, 8191, 0}, 16000, 32000},
        {"not a number leaves the peak alone", {nan, 0.5f}, 16000, true, {0, 32767}, 16000, 32000},
        {"fractional rate", {0.0f}, 22050.5, false, {0}, 22050, 44101},
    };
    testsupport::TemporaryFolder folder;
    std::vector<std::string> command = {testsupport::systemPython(), "-c", waveReader};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto path = folder / ("case" + std::to_string(i) + ".wav");
        testsupport::writeFile(path, AudioWAV::data(cases[i].samples, cases[i].rate, cases[i].normalize));
        command.push_back(path.string());
    }
    auto result = testsupport::runCommand(command);
    ASSERT_EQ(result.status, 0) << result.error;
    auto files = platform::JsonValue::parse(result.output).asArray();
    ASSERT_EQ(files.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& file = files[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(file.at("channels").asInt64(), 1);
        EXPECT_EQ(file.at("width").asInt64(), 2);
        EXPECT_EQ(file.at("rate").asInt64(), c.rateField);
        EXPECT_EQ(file.at("byteRate").asInt64(), c.byteRate);
        auto dataSize = static_cast<std::int64_t>(2 * c.samples.size());
        // The RIFF size leaves out the first 8 bytes of the file, hence 36 here where the whole
        // header is 44.
        EXPECT_EQ(file.at("riffSize").asInt64(), 36 + dataSize);
        EXPECT_EQ(file.at("length").asInt64(), 44 + dataSize);
        std::vector<int> frames;
        for (const auto& frame : file.at("frames").asArray()) frames.push_back(static_cast<int>(frame.asInt64()));
        EXPECT_EQ(frames, c.frames);
    }
}

TEST(AudioWAV, RefusesRatesTheHeaderCannotHold) {
    // The byte rate, twice the sample rate, runs out first: 2147483648 would fit its own field,
    // but doubled it is 4294967296, one more than 32 bits hold.
    for (double rate : {double(NAN), double(INFINITY), -1.0, 2147483648.0, 4294967295.0}) {
        SCOPED_TRACE(rate);
        try {
            AudioWAV::data({}, rate, false);
            ADD_FAILURE() << "accepted";
        } catch (const AudioWAVError& error) {
            EXPECT_EQ(error.errorCase(), AudioWAVError::Case::sampleRateOutOfRange);
        }
    }
    EXPECT_EQ(AudioWAV::data({}, 2147483647.0, false).size(), 44u);  // twice it still fits
}

// The check comes before any sample is read, so untouched reserved pages stand in for them.
TEST(AudioWAV, RefusesSampleCountsWhoseSizeOverflowsTheHeader) {
    // One past the limit: 2147483630 samples are 4294967260 bytes of data, and with the 36 header
    // bytes that the RIFF size counts they make 4294967296, one too many for 32 bits.
    std::size_t count = AudioWAV::maximumSampleCount + 1;
    std::size_t bytes = count * sizeof(float);
    void* pages = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    std::span<const float> samples(static_cast<const float*>(pages), count);
    try {
        // Normalising needs the peak, which would walk through about 8 GiB of pages if the count
        // were not checked first.
        AudioWAV::data(samples, 24000, true);
        ADD_FAILURE() << "accepted";
    } catch (const AudioWAVError& error) {
        EXPECT_EQ(error.errorCase(), AudioWAVError::Case::tooManySamples);
        EXPECT_EQ(error.description(),
                  "A WAV file cannot hold 2147483630 samples: its data would exceed the 4 GiB its header can describe.");
    }
    munmap(pages, bytes);
}

}  // namespace
}  // namespace sonavel
