#pragma once
// Plays one audio file, or a stretch of it, as a single mono signal (every channel summed
// and brought to a fixed peak) on the sound server's default output. The clip is decoded
// in full when the player is made; it is converted to the output's rate once per rate.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/audio/audio-buffer.hpp"
#include "platform/capture/sound-server.hpp"

namespace quillbay {

class MonoPlayer {
public:
    // Nothing when the clip cannot be read. Without a length the whole file plays and
    // start is not applied.
    static std::unique_ptr<MonoPlayer> make(const std::filesystem::path& file, double start, std::optional<double> length,
                                            std::shared_ptr<platform::SoundServer> server = platform::SoundServer::shared());
    ~MonoPlayer();
    MonoPlayer(const MonoPlayer&) = delete;
    MonoPlayer& operator=(const MonoPlayer&) = delete;

    // A finished clip plays again from its beginning; one paused resumes where it paused.
    // When the output cannot be opened nothing plays and nothing is reported.
    void play();
    // The schedule and the position stay.
    void pause();
    void stop();
    // Plays from the clamped time; a time at or past the end leaves the player stopped.
    void seek(double seconds);

    double duration() const;
    double currentTime() const;
    // False after a pause, and by itself once the data has been played to its end.
    bool isPlaying() const;
    bool isScheduled() const { return isScheduled_; }
    // The rate of the open output, when one is open.
    std::optional<double> outputSampleRate() const;

    // The frames read in the file's own rate, folded into one channel by the playback mix.
    static std::optional<platform::AudioBuffer> monoBuffer(const std::filesystem::path& file, double start,
                                                           std::optional<double> length);
    // The buffer itself at an equal rate; nothing when the conversion fails or gives no frames.
    static std::shared_ptr<const platform::AudioBuffer> resample(std::shared_ptr<const platform::AudioBuffer> buffer, double rate);
    // The first frame of the clip from seconds on; nothing at 0 or less, on the first frame,
    // or at or past the end. The clip is scheduled from there, never copied.
    static std::optional<std::uint32_t> sliceStart(const platform::AudioBuffer& buffer, double seconds);

private:
    // What the server's thread touches, kept alive by its callbacks.
    struct Shared {
        std::mutex endLock;
        bool reachedEnd = false;
        std::uint64_t playthrough = 0;  // raised by every stop and every scheduling
        std::uint64_t scheduled = 0;  // playthrough of the data on the stream
        bool moved = false;  // under endLock; the next play takes the output afresh
    };

    MonoPlayer(platform::AudioBuffer buffer, std::shared_ptr<platform::SoundServer> server);

    std::shared_ptr<platform::SoundServer> server_;
    std::shared_ptr<const platform::AudioBuffer> buffer_;
    std::shared_ptr<const platform::AudioBuffer> playbackBuffer_;
    std::unique_ptr<platform::PlaybackStream> stream_;
    std::shared_ptr<Shared> shared_;
    bool started_ = false;
    bool playing_ = false;  // the stream was told to play and not to pause since
    bool isScheduled_ = false;
    std::optional<double> pendingSeek_;
    double playheadOffset_ = 0;
    double streamStartSeconds_ = 0;  // the stream's played time when this schedule began
};

}  // namespace quillbay
