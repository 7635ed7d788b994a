/*
 * Drives AudioStream with numbered samples and checks which chunks come out, in what order and
 * with what start time. The first test is a table: each case builds one stream and runs its steps
 * on it, so a step depends on what the earlier ones left behind. The other tests cover refused
 * sizes, bound consumers, conversion of other formats and readers on several threads. Every stream
 * runs at 16 kHz, so 8000 samples are half a second.
 */
#include "sonavel/shared/audio-stream.hpp"

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace sonavel {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Stretches of a chunk: `count` values counting up from `first`, or zeros when first is 0.
struct Run {
    float first;
    std::int64_t count;
};
struct ExpectedChunk {
    std::vector<Run> runs;
    double time;
};
// One write of `count` values counting up from `first`, then, when `read`, every chunk
// that can be read.
struct Step {
    std::int64_t count;
    float first;
    // When set, this is the time at which the write ends, not where it begins: 1600 samples ending
    // at 11.35 s begin at 11.25 s. When empty, the samples follow the current end.
    std::optional<double> atTime;
    bool read;
    std::vector<ExpectedChunk> chunks;
};

std::vector<float> values(const std::vector<Run>& runs) {
    std::vector<float> samples;
    for (const Run& run : runs) {
        // Whole numbers this small are exact in a float, so chunks can be compared for equality.
        for (std::int64_t i = 0; i < run.count; ++i) samples.push_back(run.first == 0 ? 0.0f : run.first + float(i));
    }
    return samples;
}

TEST(AudioStream, ChunksAndOverlapsByStrategy) {
    struct Case {
        std::string name;
        double chunk;
        // Empty makes the skip as long as the chunk, so chunks meet without overlap.
        std::optional<double> skip;
        // useFixedSkip gives out every chunk still held, one skip apart; useMostRecent passes over
        // the backlog, so 40000 unread samples yield one chunk, 24001 to 40000.
        Chunking chunking;
        // Decides the first chunk. With 8000 samples of a 16000 sample chunk, waitForFullChunk
        // gives nothing, startSilent puts 8000 zeros in front and so starts at 9.5 s, and
        // rampUpChunkSize gives the 8000 alone at 10.0 s.
        Startup startup;
        // Seconds of audio kept. When empty, the fixed skip cases fit a chunk plus a skip: of
        // 40000 samples the last 24000 count, so the first chunk begins with 16001 at 11.0 s. With
        // 3.0 s all of them stay.
        std::optional<double> capacity;
        std::vector<Step> steps;
    };
    // 16 kHz, stream start 10 s; sample n of the input has the value n + 1.
    const std::vector<Case> cases = {
        {"fixed skip, wait for a full chunk", 1.0, 0.5, Chunking::useFixedSkip, Startup::waitForFullChunk, {},
         {{15999, 1, {}, true, {}},
          {1, 16000, {}, true, {{{{1, 16000}}, 10.0}}},
          {8000, 16001, {}, true, {{{{8001, 16000}}, 10.5}}},
          {8000, 24001, {}, true, {{{{16001, 16000}}, 11.0}}}}},
        {"start silent", 1.0, 0.5, Chunking::useFixedSkip, Startup::startSilent, {},
         {{8000, 1, {}, true, {{{{0, 8000}, {1, 8000}}, 9.5}}}, {8000, 8001, {}, true, {{{{1, 16000}}, 10.0}}}}},
        {"ramp up the chunk size", 1.0, 0.5, Chunking::useFixedSkip, Startup::rampUpChunkSize, {},
         {{8000, 1, {}, true, {{{{1, 8000}}, 10.0}}},
          {8000, 8001, {}, true, {{{{1, 16000}}, 10.0}}},
          {8000, 16001, {}, true, {{{{8001, 16000}}, 10.5}}}}},
        {"no overlap", 0.5, {}, Chunking::useFixedSkip, Startup::waitForFullChunk, {},
         {{12000, 1, {}, true, {{{{1, 8000}}, 10.0}}}, {4000, 12001, {}, true, {{{{8001, 8000}}, 10.5}}}}},
        {"a write beyond the capacity loses its oldest samples", 0.5, {}, Chunking::useFixedSkip,
         Startup::waitForFullChunk, {},
         {{20000, 1, {}, true, {{{{4001, 8000}}, 10.25}, {{{12001, 8000}}, 10.75}}}}},
        {"fixed skip with a slow reader keeps the newest capacity", 1.0, 0.5, Chunking::useFixedSkip, Startup::waitForFullChunk,
         {},
         {{40000, 1, {}, false, {}},
          {0, 0, {}, true, {{{{16001, 16000}}, 11.0}, {{{24001, 16000}}, 11.5}}}}},
        {"most recent with a slow reader", 1.0, 0.5, Chunking::useMostRecent, Startup::waitForFullChunk, {},
         {{10000, 1, {}, false, {}},
          {30000, 10001, {}, true, {{{{24001, 16000}}, 11.5}}},
          {8000, 40001, {}, true, {{{{32001, 16000}}, 12.0}}}}},
        {"most recent reading on time", 1.0, 0.25, Chunking::useMostRecent, Startup::waitForFullChunk, {},
         {{16000, 1, {}, true, {{{{1, 16000}}, 10.0}}}, {4000, 16001, {}, true, {{{{4001, 16000}}, 10.25}}}}},
        {"a timed write past the end pads with zeros", 1.0, 0.5, Chunking::useFixedSkip, Startup::waitForFullChunk, {},
         {{16000, 1, {}, true, {{{{1, 16000}}, 10.0}}},
          // Ends at 11.35 s: 0.25 s (4000 samples) after the current end plus its own length.
          {1600, 50001, 11.35, false, {}},
          {2400, 16001, {}, true, {{{{8001, 8000}, {0, 4000}, {50001, 1600}, {16001, 2400}}, 10.5}}}}},
        {"a timed write before the end writes over what lay there", 1.0, 0.5, Chunking::useFixedSkip,
         Startup::waitForFullChunk, {},
         {{16000, 1, {}, false, {}},
          {1000, 50001, 10.5, false, {}},
          {8000, 16001, {}, true, {{{{1, 7000}, {50001, 1000}, {16001, 8000}}, 10.0}}}}},
        {"a larger capacity keeps more for a slow reader", 1.0, 0.5, Chunking::useFixedSkip, Startup::waitForFullChunk, 3.0,
         {{40000, 1, {}, false, {}},
          {0, 0, {}, true,
           {{{{1, 16000}}, 10.0}, {{{8001, 16000}}, 10.5}, {{{16001, 16000}}, 11.0}, {{{24001, 16000}}, 11.5}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioStream stream(c.chunk, c.skip, 10.0, c.chunking, c.startup, 16000, c.capacity);
        for (std::size_t s = 0; s < c.steps.size(); ++s) {
            SCOPED_TRACE("step " + std::to_string(s));
            const Step& step = c.steps[s];
            stream.write(values({{step.first, step.count}}), step.atTime);
            std::vector<AudioStream::Chunk> chunks;
            // Reads until the stream has nothing left, so a chunk too many shows up in the count
            // below. Without a read the list stays empty, and the step must expect no chunks.
            while (step.read) {
                auto chunk = stream.readChunkIfAvailable();
                if (!chunk) break;
                chunks.push_back(*chunk);
            }
            ASSERT_EQ(chunks.size(), step.chunks.size());
            for (std::size_t i = 0; i < chunks.size(); ++i) {
                EXPECT_EQ(chunks[i].chunk, values(step.chunks[i].runs)) << "chunk " << i;
                EXPECT_NEAR(chunks[i].chunkStartTime, step.chunks[i].time, 1e-9) << "chunk " << i;
            }
        }
    }
}

// At 16 kHz 0.00001 s is 0.16 of a sample: as a skip it would not advance, as a chunk it would
// hold nothing. A capacity of 0.2 s is 3200 samples against a chunk of 8000.
TEST(AudioStream, RefusesSizesThatCannotChunk) {
    struct Case {
        std::string name;
        double chunk;
        std::optional<double> skip, capacity;
        AudioStreamError::Case expected;
    };
    const std::vector<Case> cases = {
        {"skip longer than the chunk", 0.5, 0.6, {}, AudioStreamError::Case::invalidChunkSkip},
        {"no skip", 0.5, 0.00001, {}, AudioStreamError::Case::invalidChunkSkip},
        {"a chunk of no samples", 0.00001, {}, {}, AudioStreamError::Case::invalidChunkDuration},
        {"capacity below a chunk", 0.5, {}, 0.2, AudioStreamError::Case::bufferTooSmall},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            AudioStream stream(c.chunk, c.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, c.capacity);
            ADD_FAILURE() << "made";
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error.errorCase(), c.expected);
        }
    }
    // Sizes that do fit: the overlap is the chunk less the skip, 16000 - 8000 = 8000 samples.
    AudioStream stream(1.0, 0.5, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    EXPECT_EQ(stream.chunkSize(), 16000);
    EXPECT_EQ(stream.skipSize(), 8000);
    EXPECT_EQ(stream.overlapSize(), 8000);
    EXPECT_DOUBLE_EQ(stream.chunkOverlap(), 0.5);
}

TEST(AudioStream, BoundConsumersGetChunksRightAfterEachWrite) {
    AudioStream stream(0.5, 0.25, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    std::vector<double> times;
    stream.bind([&](std::span<const float> chunk, double time) {
        EXPECT_EQ(chunk.size(), 8000u);
        times.push_back(time);
        if (times.size() == 2) stream.unbind();  // consumers may call back into the stream
    });
    stream.write(std::vector<float>{});
    EXPECT_TRUE(times.empty());
    // 12000 samples complete two chunks at once, starting at samples 0 and 4000, so this one write
    // must call the consumer twice.
    stream.write(std::vector<float>(12000, 0.1f));
    EXPECT_EQ(times, (std::vector<double>{0.0, 0.25}));
    stream.write(std::vector<float>(4000, 0.1f));
    EXPECT_EQ(times.size(), 2u);
    EXPECT_TRUE(stream.hasNewChunk()) << "the third chunk waits once unbound";

    stream.bind([](std::span<const float>, double) { throw std::runtime_error("consumer failed"); });
    // Binding alone delivers nothing: the waiting chunk goes out with the next write, even one of
    // 100 samples, and the consumer's exception reaches the caller of that write.
    EXPECT_THROW(stream.write(std::vector<float>(100, 0.1f)), std::runtime_error);

    // Atomic and declared outside the block, since deliveries run on other threads and count into
    // it until the stream is destroyed.
    std::atomic<int> delivered = 0;
    {
        AudioStream detached(0.5, 0.25, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
        detached.bindAsync([&](std::vector<float> chunk, double) { delivered += chunk.size() == 8000; });
        // 36000 samples hold (36000 - 8000) / 4000 + 1 = 8 chunks.
        for (int i = 0; i < 9; ++i) detached.write(std::vector<float>(4000, 0.1f));
    }
    EXPECT_EQ(delivered, 8) << "every chunk reached its own thread before the stream went";
}

TEST(AudioStream, HandsAReadyChunkToAFunction) {
    AudioStream stream(0.5, {}, 2.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    auto measure = [](std::span<const float> chunk, double time) { return double(chunk.size()) + time; };
    EXPECT_FALSE(stream.withChunkIfAvailable(measure));
    stream.write(std::vector<float>(8000, 0.1f));
    // The function's result comes back in an optional: 8000 samples plus a start of 2.0 s. The
    // call also consumes the chunk, as the next check shows.
    EXPECT_EQ(stream.withChunkIfAvailable(measure), 8002.0);
    EXPECT_FALSE(stream.hasNewChunk());
}

TEST(AudioStream, ConvertsBuffersInOtherFormats) {
    AudioStream stream(0.5, {}, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    auto format = *platform::AudioFormat::make(platform::AudioCommonFormat::float32, 48000, 2, true);
    auto buffer = *platform::AudioBuffer::make(format, 30000);
    buffer.setFrameLength(30000);
    // Both interleaved channels lie behind channel 0, so 30000 frames are 60000 floats. Equal
    // channels average to the same 0.25.
    std::fill(buffer.channelData<float>(0), buffer.channelData<float>(0) + 60000, 0.25f);
    stream.write(buffer);  // about 10 000 samples at 16 kHz
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_NEAR(chunk->chunk[4000], 0.25f, 1e-4f);
    EXPECT_FALSE(stream.readChunkIfAvailable());

    const platform::StreamDescription capture{16000, 1, 16, false, true};
    std::vector<std::int16_t> pcm(8000, 16384);
    std::vector<std::byte> bytes(pcm.size() * 2);
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    stream.write(platform::SampleBuffer(capture, 8000, bytes));
    chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // The chunk opens with the roughly 2000 samples left from the first buffer, so its end is
    // where the new audio must be: 16384 / 32768 = 0.5.
    EXPECT_EQ(chunk->chunk.back(), 0.5f);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.5);
}

TEST(AudioStream, RacingReadersTakeEachChunkOnce) {
    // 60 s of capacity against the 5 s written, so no chunk is lost to a full buffer and the count
    // is exact.
    AudioStream stream(0.1, 0.05, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, 60.0);
    std::mutex lock;
    // A multiset keeps repeats, so a chunk taken twice raises the count instead of vanishing.
    std::multiset<double> starts;
    std::atomic<bool> writing = true;
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            for (;;) {
                // The flag is read before draining. Read afterwards, it could turn false between a
                // reader's last empty read and the check, and chunks written in that gap would be
                // left behind.
                bool last = !writing;
                while (auto chunk = stream.readChunkIfAvailable()) {
                    std::lock_guard guard(lock);
                    starts.insert(chunk->chunkStartTime);
                }
                if (last) return;
            }
        });
    }
    for (int i = 0; i < 500; ++i) stream.write(std::vector<float>(160, 0.1f));  // 5 s
    writing = false;
    for (auto& reader : readers) reader.join();
    // Chunks of 1600 samples every 800 in 80 000 samples: 99 of them, each once.
    EXPECT_EQ(starts.size(), 99u);
    EXPECT_EQ(std::set<double>(starts.begin(), starts.end()).size(), 99u);
}

}  // namespace
}  // namespace sonavel
