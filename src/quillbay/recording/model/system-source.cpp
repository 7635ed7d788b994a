/*
 * Captures the first display's picture and the default output's sound and passes them to the
 * handlers copied at start(). Opening runs on a side thread under a time limit, and only a start
 * that ends in time without failing stores its streams in Shared. Output counts only while Shared
 * holds streams and the callback's generation number is the latest. The capture ends through
 * stop() or by itself, and whichever takes the streams out of Shared first closes them.
 */
#include "quillbay/recording/model/system-source.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <thread>

namespace quillbay {

namespace {

// Runs job on a thread of its own and waits for it until seconds have passed on the
// steady clock. A job still running then finishes on its own; late tells it, once done,
// that nobody waited for it.
class TimedJob {
public:
    // True when the job ended in time.
    static bool run(double seconds, std::function<void(const std::function<bool()>& abandoned)> job) {
        auto state = std::make_shared<State>();
        // The thread holds the state too, so it stays valid after a timed-out run() has returned.
        // The job must catch its own exceptions: one leaving this thread would end the program.
        std::thread([state, job = std::move(job)] {
            job([state] {
                std::lock_guard guard(state->lock);
                return state->abandoned;
            });
            std::lock_guard guard(state->lock);
            state->done = true;
            state->finished.notify_all();
        }).detach();
        std::unique_lock guard(state->lock);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // The predicate covers a job that ended before the wait began, as well as spurious
        // wakeups.
        if (state->finished.wait_until(guard, deadline, [&] { return state->done; })) return true;
        state->abandoned = true;
        return false;
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
        bool abandoned = false;
    };
};

}  // namespace

// What one start opened; dropping it stops both.
struct SystemSource::Running {
    std::unique_ptr<platform::ScreenCapture> screen;
    std::unique_ptr<platform::RecordStream> monitor;
};

struct SystemSource::Shared {
    std::mutex lock;
    std::uint64_t generation = 0;  // of the start whose outputs count
    std::unique_ptr<Running> running;
    std::optional<VideoSize> videoSize;
    decltype(SystemSource::onAudio) onAudio;
    decltype(SystemSource::onVideo) onVideo;
    decltype(SystemSource::onStopped) onStopped;

    // False while no streams are stored, so from the moment stop() takes them, and for callbacks
    // of an earlier start.
    bool isCurrent(std::uint64_t start) {
        std::lock_guard guard(lock);
        return running && generation == start;
    }

    void stoppedOnItsOwn(std::uint64_t start, const std::string& reason) {
        std::shared_ptr<Running> ended;
        decltype(onStopped) tell;
        {
            std::lock_guard guard(lock);
            if (!running || generation != start) return;
            // Taking the streams out under the lock makes the end told once: if the monitor goes
            // and the screen capture then stops too, the second call finds running empty.
            ended = std::move(running);
            tell = onStopped;
        }
        // Called without the lock, so the handler may itself call stop() or videoSize(), which
        // take it.
        if (tell) tell(reason);
        // Stopping from inside the server's own callback could wait for that callback: elsewhere.
        std::thread([ended = std::move(ended)]() mutable { ended.reset(); }).detach();
    }
};

SystemSource::SystemSource(bool captureVideo, bool captureAudio, std::shared_ptr<platform::SoundServer> soundServer,
                           std::shared_ptr<platform::ScreenGrabber> screenGrabber, Settings settings)
    : captureVideo_(captureVideo),
      captureAudio_(captureAudio),
      soundServer_(std::move(soundServer)),
      screenGrabber_(std::move(screenGrabber)),
      settings_(settings),
      shared_(std::make_shared<Shared>()) {}

SystemSource::~SystemSource() {
    stop();
}

SystemSource::VideoSize SystemSource::videoSizeFor(double width, double height) {
    // Scales down to a width of 1920 but never up: 2560 by 1440 gives 0.75 and so 1920 by 1080. A
    // width below 1 skips the division.
    const double scale = width >= 1 ? std::min(1920 / width, 1.0) : 1.0;
    // Rounds first, so that a product just under 1920 doesn't fall to 1918, then clears the lowest
    // bit: 1367 by 769 becomes 1366 by 768.
    const auto even = [](double value) { return static_cast<int>(std::llround(value) & ~1LL); };
    return {even(width * scale), even(height * scale)};
}

// Keeps the size from the last start that succeeded, even after stop(); none if that start took no
// video.
std::optional<SystemSource::VideoSize> SystemSource::videoSize() const {
    std::lock_guard guard(shared_->lock);
    return shared_->videoSize;
}

void SystemSource::start() {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(shared_->lock);
        // The new number shuts out callbacks still arriving from an earlier start. A handler
        // assigned after this block has no effect until the next start.
        generation = ++shared_->generation;
        shared_->onAudio = onAudio;
        shared_->onVideo = onVideo;
        shared_->onStopped = onStopped;
    }
    // Shared owns the streams, so a strong pointer in a callback that a stream keeps would form a
    // cycle.
    std::weak_ptr<Shared> weak = shared_;
    // What the start's thread hands back; shared, since that thread may outlive this call.
    struct Outcome {
        std::mutex lock;
        std::unique_ptr<Running> running;
        std::optional<VideoSize> videoSize;
        std::optional<Failure> failure;
    };
    auto outcome = std::make_shared<Outcome>();
    const bool video = captureVideo_, audio = captureAudio_;
    auto grabber = screenGrabber_;
    auto server = soundServer_;
    // The job works on copies and doesn't touch this, because after a timeout it can outlive the
    // source.
    const bool inTime = TimedJob::run(settings_.startTimeoutSeconds, [=](const std::function<bool()>& abandoned) {
        auto running = std::make_unique<Running>();
        std::optional<VideoSize> size;
        try {
            if (video) {
                const auto displays = grabber->displays();
                if (displays.empty()) throw Failure::noDisplay();
                const platform::ScreenDisplay& first = displays.front();
                size = videoSizeFor(first.width, first.height);
                platform::ScreenCaptureSettings capture{size->width, size->height, 1.0 / 30};
                platform::ScreenCaptureCallbacks callbacks;
                callbacks.onFrame = [weak, generation](const platform::VideoFrame& frame) {
                    auto shared = weak.lock();
                    if (shared && shared->isCurrent(generation) && shared->onVideo) shared->onVideo(frame);
                };
                callbacks.onStopped = [weak, generation](const std::string& reason) {
                    if (auto shared = weak.lock()) shared->stoppedOnItsOwn(generation, reason);
                };
                running->screen = grabber->start(first, capture, std::move(callbacks));
            }
            if (audio) {
                platform::RecordStreamRequest request;
                request.device = platform::RecordStreamRequest::Device::defaultSinkMonitor;
                request.sampleRate = 48000;
                request.channelCount = 1;
                platform::RecordStreamCallbacks callbacks;
                callbacks.onAudio = [weak, generation](std::span<const float> samples, double hostSeconds) {
                    auto shared = weak.lock();
                    if (shared && shared->isCurrent(generation) && shared->onAudio)
                        shared->onAudio(std::vector<float>(samples.begin(), samples.end()), hostSeconds);
                };
                callbacks.onChange = [weak, generation](platform::RecordStreamChange change, const std::string& reason) {
                    // A suspended or moved monitor records on; one whose output or server went away cannot.
                    if (change != platform::RecordStreamChange::deviceRemoved &&
                        change != platform::RecordStreamChange::serverGone)
                        return;
                    if (auto shared = weak.lock()) shared->stoppedOnItsOwn(generation, reason);
                };
                running->monitor = server->openRecordStream(request, std::move(callbacks));
            }
        } catch (const Failure& failure) {
            // A Failure passes through unchanged, while other exceptions become Failure::platform
            // with their text. Either way running is dropped on return, which closes a screen
            // capture already open when the monitor fails.
            std::lock_guard guard(outcome->lock);
            outcome->failure = failure;
            return;
        } catch (const std::exception& error) {
            std::lock_guard guard(outcome->lock);
            outcome->failure = Failure::platform(error.what());
            return;
        }
        // Too late: what was opened is closed again, here, by dropping it.
        if (abandoned()) return;
        // Should the time run out between the check and this store, the streams are dropped with
        // the last holder of outcome.
        std::lock_guard guard(outcome->lock);
        outcome->running = std::move(running);
        outcome->videoSize = size;
    });
    if (!inTime) throw Failure::timedOut();
    std::lock_guard guard(outcome->lock);
    if (outcome->failure) throw *outcome->failure;
    std::lock_guard installed(shared_->lock);
    shared_->running = std::move(outcome->running);
    shared_->videoSize = outcome->videoSize;
}

void SystemSource::stop() {
    std::shared_ptr<Running> running;
    {
        std::lock_guard guard(shared_->lock);
        // Emptying the field makes isCurrent false, so output stops counting before the streams
        // have closed, and a second stop() returns at once.
        running = std::move(shared_->running);
    }
    if (!running) return;
    // A stop that hangs is left to finish on its own.
    TimedJob::run(settings_.startTimeoutSeconds, [running = std::move(running)](const std::function<bool()>&) mutable {
        running.reset();
    });
}

}  // namespace quillbay
