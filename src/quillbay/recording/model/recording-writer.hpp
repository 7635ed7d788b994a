#pragma once
// One file of a recording: the mixer's stereo frames as AAC at 48 kHz and, in the screen
// movie, the screen's frames as H.264. Audio is placed exactly by its sample count, video
// in 1/600 s. The first append opens the file; nothing is written before it. A failure
// freezes the writer and finish reports it. Appends come from one queue, the mix queue;
// finish is called once, after the last append.

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/asset-writer.hpp"
#include "quillbay/recording/model/system-source.hpp"

namespace quillbay {

struct RecordingWriterSettings {
    using MakeAssetWriter =
        std::function<std::unique_ptr<platform::AssetWriter>(const std::filesystem::path&, platform::AssetFileType)>;
    double finishTimeoutSeconds = 30;  // on the steady clock
    MakeAssetWriter makeAssetWriter = platform::makeAssetWriter;
};

class RecordingWriter {
public:
    // The platform writer refused a track.
    class WriterError : public std::exception {
    public:
        const char* what() const noexcept override { return "cannotAddInput"; }
    };

    using MakeAssetWriter = RecordingWriterSettings::MakeAssetWriter;
    using Settings = RecordingWriterSettings;

    // Replaces whatever is at path. Throws platform::AssetWriterError or WriterError.
    RecordingWriter(std::filesystem::path path, platform::AssetFileType fileType, double sampleRate,
                    std::optional<SystemSource::VideoSize> video, Settings settings = {});

    // Interleaved stereo frames, the first being frame startSample of the recording.
    void appendAudio(std::span<const float> samples, std::int64_t startSample);
    // A frame shown recordingSeconds after the recording's origin; negative times are dropped.
    void appendVideo(const platform::VideoFrame& frame, double recordingSeconds);
    // None when the file is good, else why not. Blocks until the file is complete.
    std::optional<std::string> finish();

    // Audio the encoder is not ready for waits here, in order, up to this much; a source
    // that was held up hands over seconds at once, and none of it is lost. Only audio
    // arriving while this much already waits is dropped: the encoder is truly behind.
    static constexpr double heldAudioSeconds = 10;

    // The first failure's sentence; once set, nothing more is written.
    const std::optional<std::string>& failure() const { return failure_; }
    // The errno behind the failure (ENOSPC, EROFS, ...); 0 when none is known.
    int failureErrorNumber() const { return writer_ ? writer_->errorNumber() : 0; }
    // While the disk refuses the file and its bytes wait in memory: the errno; 0 while it takes them.
    int stalledErrorNumber() const { return writer_ ? writer_->stalledErrorNumber() : 0; }

    // Stereo frames dropped because the encoder could take no more.
    std::int64_t droppedAudioFrames() const { return droppedAudioFrames_; }
    // Video frames dropped for the same reason.
    std::int64_t droppedVideoFrames() const { return droppedVideoFrames_; }
    const std::filesystem::path& path() const { return path_; }

private:
    struct HeldAudio {
        std::vector<float> samples;
        std::int64_t startSample = 0;
    };

    bool startIfNeeded();
    // Hands over held audio while the encoder is ready; true when none is left.
    bool handOverHeld();

    std::filesystem::path path_;
    double sampleRate_;
    Settings settings_;
    std::unique_ptr<platform::AssetWriter> writer_;
    bool hasVideo_ = false;
    bool started_ = false;
    std::optional<std::string> failure_;
    std::deque<HeldAudio> held_;
    std::int64_t heldFrames_ = 0;
    std::int64_t droppedAudioFrames_ = 0;
    std::int64_t droppedVideoFrames_ = 0;
};

}  // namespace quillbay
