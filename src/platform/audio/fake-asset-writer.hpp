#pragma once
// An asset writer in memory, for tests: it records every append and does what the test's
// script says. The state outlives the writer, so a test can read it after the writer has
// been handed over and destroyed.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/asset-writer.hpp"

namespace platform {

class FakeAssetWriter final : public AssetWriter {
public:
    struct Append {
        enum class Kind { audio, video };
        Kind kind = Kind::audio;
        std::int64_t time = 0;  // startSample, or the video presentation time
        std::vector<float> samples;  // audio only
        int width = 0;  // video only
        int height = 0;
    };

    struct State {
        std::mutex lock;
        // The script.
        bool refusesAudioTrack = false;
        bool refusesVideoTrack = false;
        std::optional<std::string> startFailure;  // startWriting fails with this
        bool audioReady = true;
        bool videoReady = true;
        std::optional<std::string> appendFailure;  // every append fails with this
        int failureErrorNumber = 0;  // the errno the failures report
        int stalledErrorNumber = 0;  // while set, the disk refuses the file and appends are held
        std::optional<std::string> finishFailure;  // finishing ends failed with this
        bool finishNeverCompletes = false;
        // What happened.
        std::filesystem::path path;
        AssetFileType type = AssetFileType::appleM4A;
        std::optional<AudioTrackSettings> audioTrack;
        std::optional<VideoTrackSettings> videoTrack;
        bool started = false;
        bool finished = false;
        std::vector<Append> appends;
        std::function<void()> heldCompletion;  // when finishing never completes
    };

    FakeAssetWriter(std::shared_ptr<State> state, std::filesystem::path path, AssetFileType type);

    bool addAudioTrack(const AudioTrackSettings& settings) override;
    bool addVideoTrack(const VideoTrackSettings& settings) override;
    bool startWriting() override;
    bool isReadyForMoreAudio() const override;
    bool isReadyForMoreVideo() const override;
    bool appendAudio(std::span<const float> interleaved, std::int64_t startSample) override;
    bool appendVideo(const VideoFrame& frame, std::int64_t presentationTime) override;
    void finishWriting(std::function<void()> completion) override;
    Status status() const override;
    std::optional<std::string> errorDescription() const override;
    int errorNumber() const override;
    int stalledErrorNumber() const override;

private:
    bool append(Append append);

    std::shared_ptr<State> state_;
    Status status_ = Status::unknown;
    std::optional<std::string> error_;
};

}  // namespace platform
