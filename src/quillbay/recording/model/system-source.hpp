#pragma once
// What the computer plays, and the screen when asked: the default output's monitor on the
// sound server (mono, 48 kHz) and frames of the first display from the screen grabber,
// both timed on the capture clock. The monitor carries everything the output plays,
// this process's own sound included: without routing there is no way to leave it out,
// and nothing of this process plays while it records. The monitored output vanishing or
// the display connection closing stops the source with its reason.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/capture/screen-grabber.hpp"
#include "platform/capture/sound-server.hpp"

namespace quillbay {

struct SystemSourceSettings {
    double startTimeoutSeconds = 6;  // on the steady clock, for start and for stop
};

class SystemSource {
public:
    struct VideoSize {
        int width = 0;  // pixels, even
        int height = 0;
        bool operator==(const VideoSize&) const = default;
    };

    class Failure : public std::exception {
    public:
        enum class Kind { noDisplay, timedOut, platform };
        static Failure noDisplay() { return Failure(Kind::noDisplay, "ScreenCaptureKit lists no display to capture"); }
        static Failure timedOut() { return Failure(Kind::timedOut, "ScreenCaptureKit did not start within 6 seconds"); }
        // The sound server's or the display server's own words.
        static Failure platform(std::string description) { return Failure(Kind::platform, std::move(description)); }

        Kind kind() const { return kind_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        Failure(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
        Kind kind_;
        std::string description_;
    };

    using Settings = SystemSourceSettings;

    // Set before start. onAudio and onVideo run on the servers' threads, each never twice
    // at once; onStopped on whichever thread learnt of the end.
    std::function<void(std::vector<float> samples, double seconds)> onAudio;
    std::function<void(const platform::VideoFrame& frame)> onVideo;
    std::function<void(const std::string& reason)> onStopped;

    SystemSource(bool captureVideo, bool captureAudio, std::shared_ptr<platform::SoundServer> soundServer,
                 std::shared_ptr<platform::ScreenGrabber> screenGrabber, Settings settings = {});
    ~SystemSource();
    SystemSource(const SystemSource&) = delete;
    SystemSource& operator=(const SystemSource&) = delete;

    // Throws Failure. A start that completes after its time-out leaves nothing running.
    void start();
    // Never throws; waits at most the time-out.
    void stop();

    bool capturesVideo() const { return captureVideo_; }
    bool capturesAudio() const { return captureAudio_; }
    // The size asked of the grabber, once started with video.
    std::optional<VideoSize> videoSize() const;

    // At most 1920 wide keeping the aspect, both sides even.
    static VideoSize videoSizeFor(double width, double height);

private:
    struct Running;
    struct Shared;

    bool captureVideo_;
    bool captureAudio_;
    std::shared_ptr<platform::SoundServer> soundServer_;
    std::shared_ptr<platform::ScreenGrabber> screenGrabber_;
    Settings settings_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quillbay
