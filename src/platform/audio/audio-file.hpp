#pragma once
// Reading audio files of the containers the store accepts (WAV, AIFF, CAF, FLAC, MP3,
// Ogg Vorbis and Opus, WebM, M4A/MP4 with AAC or ALAC) as 32-bit float samples.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/audio/audio-buffer.hpp"
#include "platform/audio/audio-format.hpp"

namespace platform {

class AudioFileError : public std::exception {
public:
    enum class Case { openFailed, noAudioTrack, unsupportedEncoding, readFailed, formatChanged, bufferFormatMismatch };
    AudioFileError(Case errorCase, std::filesystem::path path, std::string reason = {});
    Case errorCase() const { return case_; }
    const std::filesystem::path& path() const { return path_; }
    const std::string& reason() const { return reason_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Case case_;
    std::filesystem::path path_;
    std::string reason_;
    std::string description_;
};

// One open file, read front to back. Decoding happens in reads, a packet at a time, so
// memory stays bounded by the caller's buffer and one decoded packet.
class AudioFile {
public:
    // Throws AudioFileError when the file cannot be opened as audio.
    explicit AudioFile(const std::filesystem::path& path);
    ~AudioFile();
    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;

    const std::filesystem::path& path() const;
    // 32-bit float, the file's channels in separate planes, at the file's sample rate.
    const AudioFormat& processingFormat() const;
    // Frames of audio in the file, after encoder delay and padding are dropped. Taken from
    // the container where it records the exact count, else counted by decoding once at open.
    std::int64_t length() const;
    // Frames read so far.
    std::int64_t framePosition() const;

    // Reads up to frameCount frames (at most the buffer's capacity) from the current
    // position into the buffer, which must be in the processing format, and sets its
    // frame length; 0 frames at the end of the file. A decoding failure is thrown by the
    // read that reaches it, after every frame decoded before it has been handed out.
    void read(AudioBuffer& buffer, std::uint32_t frameCount);
    void read(AudioBuffer& buffer) { read(buffer, buffer.frameCapacity()); }
    // Moves to a frame (clamped to the length): the frames read from there are those a read
    // from the start would give there, but for the noise AAC fills some bands with, which
    // its decoder draws afresh. MP4 and lossless files seek; other files, and moves within
    // a second of the start or a short way forward, are decoded up to the frame.
    void seek(std::int64_t frame);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace platform
