#pragma once
// Writing one media file: an AAC track of interleaved float frames and, in a movie, an
// H.264 track of screen frames. Files are fragmented (the audio file every half second, the
// movie every 5 s, each fragment starting on a key frame) and every fragment is flushed to
// the disk as it is cut, so a file whose writer was killed, or whose machine lost power,
// still plays up to its last whole fragment. While it is being written the file is held
// under an exclusive flock(2), which tells recovery that its writer is alive. What the disk
// refuses (it is full, or turned read-only) is held in memory and written once it takes it
// again; only past a bound does the file fail. Encoding runs on the writer's own thread
// behind a bounded queue, screen frames converted to 4:2:0 a few frames ahead on a thread of
// their own; a track is "ready for more" while its part of the queue has room. The live
// writer runs FFmpeg; the fake one records what it is given.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/capture/screen-grabber.hpp"

namespace platform {

enum class AssetFileType {
    appleM4A,  // ".m4a": audio only
    quickTimeMovie,  // ".mov"
};

struct AudioTrackSettings {
    double sampleRate = 48000;  // Hz, of the frames appended and of the track
    std::uint32_t channelCount = 2;
    std::int64_t bitRate = 96000;  // bits per second of the AAC track
};

struct VideoTrackSettings {
    int width = 0;  // pixels, even; frames of another size are scaled to it
    int height = 0;
};

class AssetWriterError : public std::exception {
public:
    explicit AssetWriterError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class AssetWriter {
public:
    enum class Status { unknown, writing, completed, failed };

    static constexpr int videoTimeScale = 600;  // video presentation times count 1/600 s
    static constexpr double audioFragmentSeconds = 0.5;  // of the audio file
    static constexpr double movieFragmentSeconds = 5;  // of the movie, whose fragments begin on key frames
    static constexpr double audioQueueSeconds = 3;  // of queued audio before audio is not ready
    static constexpr std::size_t videoQueueFrames = 8;  // queued frames before video is not ready
    // Bytes of the file the disk refuses that wait in memory (about 45 minutes of the audio file).
    static constexpr std::size_t heldBytesLimit = std::size_t(32) << 20;

    virtual ~AssetWriter() = default;

    // Before startWriting; false when the track cannot be added (a second track of the
    // kind, a video track in an audio file, settings the encoder refuses).
    virtual bool addAudioTrack(const AudioTrackSettings& settings) = 0;
    virtual bool addVideoTrack(const VideoTrackSettings& settings) = 0;
    // Creates the file and writes its header; false, with the status failed, when it cannot.
    virtual bool startWriting() = 0;

    virtual bool isReadyForMoreAudio() const = 0;
    virtual bool isReadyForMoreVideo() const = 0;
    // Frames of the audio track, interleaved, the first presented at startSample / rate
    // seconds. A gap before startSample is filled with silence, frames before the end of
    // what was appended are dropped. False when the writer is not writing or has failed.
    virtual bool appendAudio(std::span<const float> interleaved, std::int64_t startSample) = 0;
    // A frame presented at presentationTime / videoTimeScale seconds; frames not later
    // than the previous one are dropped. False when the writer is not writing or has failed.
    virtual bool appendVideo(const VideoFrame& frame, std::int64_t presentationTime) = 0;
    // Encodes what is queued, completes the file and then calls completion on the
    // writer's thread. Nothing may be appended after.
    virtual void finishWriting(std::function<void()> completion) = 0;

    virtual Status status() const = 0;
    // Why the writer failed, in FFmpeg's words.
    virtual std::optional<std::string> errorDescription() const = 0;
    // The errno of the system call that failed the writer (ENOSPC, EROFS, ...); 0 when none did.
    virtual int errorNumber() const { return 0; }
    // While the disk refuses the file's bytes and they are held: its errno; 0 while it takes them.
    virtual int stalledErrorNumber() const { return 0; }
};

// A writer of path; nothing is created before startWriting. Throws AssetWriterError when
// the container cannot be set up.
std::unique_ptr<AssetWriter> makeAssetWriter(const std::filesystem::path& path, AssetFileType type);
// The same, holding at most heldBytesLimit bytes the disk refuses.
std::unique_ptr<AssetWriter> makeAssetWriterHolding(const std::filesystem::path& path, AssetFileType type,
                                                    std::size_t heldBytesLimit);

}  // namespace platform
