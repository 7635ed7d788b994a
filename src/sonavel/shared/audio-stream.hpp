#pragma once
// Turns audio arriving in pieces of any size into fixed-length, overlapping chunks for
// chunk-based recognisers: chunks of chunkDuration seconds starting every chunkSkip
// seconds, each with its start time on the stream's clock. Any thread may write or read.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/audio/audio-buffer.hpp"
#include "platform/audio/sample-buffer.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-converter.hpp"

namespace sonavel {

// Where live audio comes from.
enum class AudioSource { microphone, system };

enum class AudioStreamChunkingStrategy {
    useFixedSkip,  // chunks start exactly skipSize samples apart, none skipped within the capacity
    useMostRecent,  // each chunk is the newest chunkSize samples; chunks not fetched in time are dropped
};

enum class AudioStreamStartupStrategy {
    startSilent,  // the first chunk is padded with silence in front and comes after skipSize samples
    rampUpChunkSize,  // the first chunks are shorter and grow by skipSize up to chunkSize
    waitForFullChunk,  // the first chunk comes after chunkSize samples
};

class AudioStreamError : public std::exception {
public:
    enum class Case { bufferTooSmall, invalidChunkSkip, invalidChunkDuration };
    explicit AudioStreamError(Case errorCase);
    Case errorCase() const { return case_; }
    // The case's name, such as "AudioStreamError.invalidChunkSkip".
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::string description_;
};

class AudioStream {
public:
    struct Chunk {
        std::vector<float> chunk;
        double chunkStartTime = 0;  // seconds on the stream's clock
    };
    // Runs on the writing thread after the write; may call back into the stream and may throw.
    using ChunkConsumer = std::function<void(std::span<const float> chunk, double chunkStartTime)>;
    // Runs on a thread of its own per chunk; chunks may be processed out of order and at once.
    using AsyncChunkConsumer = std::function<void(std::vector<float> chunk, double chunkStartTime)>;

    // Seconds throughout; rates in Hz. An absent skip means chunkDuration (no overlap); an
    // absent capacity means chunkDuration + chunkSkip. Throws AudioStreamError.
    AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                double sampleRate, std::optional<double> bufferCapacitySeconds = std::nullopt);
    // Waits for the asynchronous consumers still running.
    ~AudioStream();
    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double chunkOverlap() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }
    bool hasNewChunk() const;

    // atTime places the samples so that they end at that stream time, padding a gap with
    // zeros or writing over what lay there. Throws the converter's errors or whatever the
    // bound consumer throws.
    void write(std::span<const float> samples, std::optional<double> atTime = std::nullopt);
    void write(const platform::AudioBuffer& buffer, std::optional<double> atTime = std::nullopt);
    void write(const platform::SampleBuffer& sampleBuffer, std::optional<double> atTime = std::nullopt);

    std::optional<Chunk> readChunkIfAvailable();
    // body(std::span<const float>, double) on the next chunk; nothing when none is ready.
    template <class Body>
    auto withChunkIfAvailable(Body&& body) -> std::optional<std::invoke_result_t<Body, std::span<const float>, double>> {
        auto chunk = readChunkIfAvailable();
        if (!chunk) return std::nullopt;
        return std::forward<Body>(body)(std::span<const float>(chunk->chunk), chunk->chunkStartTime);
    }

    void bind(ChunkConsumer consumer);
    void bindAsync(AsyncChunkConsumer consumer);
    void unbind();

private:
    using Consumer = std::variant<std::monostate, ChunkConsumer, AsyncChunkConsumer>;
    struct Delivery {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    bool hasNewChunkLocked() const { return writeIndex_ >= temporaryChunkSize_; }
    void forgetOldest(std::int64_t count);
    std::int64_t makeRoom(std::int64_t count, std::int64_t limit, std::int64_t landing);
    void append(const float* samples, std::int64_t count, std::int64_t limit, std::int64_t landing);
    Consumer consumer() const;
    void deliver(const Consumer& consumer, Chunk chunk);

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const std::int64_t chunkSize_;
    const std::int64_t skipSize_;
    const AudioStreamChunkingStrategy chunkingStrategy_;

    mutable std::shared_mutex lock_;  // guards everything below but the deliveries
    std::int64_t writeIndex_ = 0;  // valid samples at the front of buffer_; may dip below 0 while making room
    std::int64_t temporaryChunkSize_ = 0;  // length of the next chunk
    double bufferStartTime_ = 0;  // stream time of buffer_[0]
    std::vector<float> buffer_;
    Consumer consumer_;

    AudioConverter converter_;
    AppLogger logger_{"AudioStream"};
    std::mutex deliveriesLock_;
    std::list<Delivery> deliveries_;
};

}  // namespace sonavel
