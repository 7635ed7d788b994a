/*
 * Runs one record stream at a time and replaces it when the input changes. Stream control goes
 * through controlQueue: start, stop, restartNow and the stream's change callback all put jobs
 * there, so the engine, its generation and the restart count need no lock. Audio takes a shorter
 * path, from the stream's callback through tap straight to onSamples. The outcome of a restart is
 * posted to the main queue. Callbacks and posted jobs hold Core weakly, so one that comes after
 * Core is gone does nothing.
 */
#include "quillbay/recording/model/mic-source.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/concurrency/serial-executor.hpp"

namespace quillbay {

namespace {

constexpr std::uint32_t tapFrames = 2048;
constexpr double nominalRate = 48000;

// With QUILLBAY_SILENT_MIC=1 the microphone hands on zeros, as a muted one does.
bool deliversDigitalSilence() {
    // The environment is read once, at the first buffer that asks; later changes to the variable
    // have no effect.
    static const bool silent = [] {
        const char* value = std::getenv("QUILLBAY_SILENT_MIC");
        return value && std::strcmp(value, "1") == 0;
    }();
    return silent;
}

}  // namespace

struct MicSource::Core : std::enable_shared_from_this<Core> {
    std::shared_ptr<platform::SoundServer> server;
    platform::MainQueue& mainQueue;
    decltype(MicSource::onSamples) onSamples;
    decltype(MicSource::onStopped) onStopped;
    decltype(MicSource::onRestarted) onRestarted;

    // On the control queue.
    std::unique_ptr<platform::RecordStream> engine;
    std::uint64_t engineGeneration = 0;
    bool running = false;
    int restarts = 0;
    bool handledChangeForThisEngine = false;

    // Guards the four fields below, which the stream's callbacks update while start and
    // diagnostics reset or read them from elsewhere.
    std::mutex diagLock;
    int buffers = 0;
    int configurationChanges = 0;
    std::optional<double> firstConfigurationChangeAfter;
    std::chrono::steady_clock::time_point engineStartedAt = std::chrono::steady_clock::now();

    // Last, so that it is joined before the fields its jobs use go.
    platform::SerialExecutor controlQueue;

    Core(std::shared_ptr<platform::SoundServer> server, platform::MainQueue& mainQueue)
        : server(std::move(server)), mainQueue(mainQueue) {}

    void tap(std::span<const float> interleaved, std::uint32_t channels, double hostSeconds) {
        {
            // Released before onSamples runs, so a slow callback does not keep others waiting for
            // the lock.
            std::lock_guard guard(diagLock);
            ++buffers;
        }
        if (interleaved.empty() || channels == 0) return;
        // Starts as zeros, which is all the silent mode needs. The division drops an incomplete
        // last frame: 7 samples in 2 channels give 3 frames, taken from indices 0, 2 and 4.
        std::vector<float> first(interleaved.size() / channels);
        if (!deliversDigitalSilence()) {
            for (std::size_t i = 0; i < first.size(); ++i) first[i] = interleaved[i * channels];
        }
        if (onSamples) onSamples(std::move(first), hostSeconds);
    }

    void configurationChanged(std::uint64_t generation, platform::RecordStreamChange change) {
        {
            std::lock_guard guard(diagLock);
            ++configurationChanges;
            if (!firstConfigurationChangeAfter)
                firstConfigurationChangeAfter =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - engineStartedAt).count();
        }
        std::weak_ptr<Core> weak = weak_from_this();
        // A restart after the server went away fails in turn; the reason says what happened.
        const char* reason = change == platform::RecordStreamChange::serverGone ? MicSource::soundServerGone
                                                                              : "the input device changed";
        // Posted rather than done here, so a change reported while attempt is still opening the
        // stream waits until that attempt is over.
        controlQueue.post([weak, generation, reason] {
            auto self = weak.lock();
            // A burst of changes from one stream costs one restart: the first raises the flag and
            // its restart moves the generation on, so later jobs of the old stream return here.
            if (!self || !self->running || generation != self->engineGeneration || self->handledChangeForThisEngine)
                return;
            self->handledChangeForThisEngine = true;
            self->restart(reason);
        });
    }

    Started attempt() {
        const std::uint64_t generation = ++engineGeneration;
        std::weak_ptr<Core> weak = weak_from_this();
        // Shared with the audio callback, which outlives this call and reads the count on another
        // thread.
        auto channels = std::make_shared<std::atomic<std::uint32_t>>(0);
        platform::RecordStreamRequest request;
        request.device = platform::RecordStreamRequest::Device::defaultSource;
        // 2048 frames at 48000 Hz ask for reads of about 43 ms, whatever rate the stream then
        // reports.
        request.readSeconds = tapFrames / nominalRate;
        platform::RecordStreamCallbacks callbacks;
        // The stream tells its channel count only once open; what arrives before is dropped.
        callbacks.onAudio = [weak, channels](std::span<const float> interleaved, double hostSeconds) {
            if (auto self = weak.lock()) self->tap(interleaved, channels->load(), hostSeconds);
        };
        callbacks.onChange = [weak, generation](platform::RecordStreamChange change, const std::string&) {
            if (auto self = weak.lock()) self->configurationChanged(generation, change);
        };
        std::unique_ptr<platform::RecordStream> stream;
        try {
            stream = server->openRecordStream(request, std::move(callbacks));
        } catch (const platform::SoundServerError& error) {
            throw Failure::engine(error.what());
        }
        if (stream->channelCount() == 0 || !(stream->sampleRate() > 0)) {
            // The stream is not yet in engine, so tearDown would not reach it; it is stopped here
            // and running stays false.
            stream->stop();
            throw Failure::noInput();
        }
        channels->store(stream->channelCount());
        engine = std::move(stream);
        running = true;
        handledChangeForThisEngine = false;
        {
            std::lock_guard guard(diagLock);
            engineStartedAt = std::chrono::steady_clock::now();
        }
        return {engine->sampleRate()};
    }

    void tearDown() {
        // Makes repeated calls harmless, as when stopAndReport follows a restart that has already
        // torn the stream down.
        if (!running) return;
        engine->stop();
        engine.reset();
        running = false;
    }

    void restart(const std::string& reason) {
        if (!running) return;
        // The count is 0 and then 1 for the two restarts allowed; a third request finds 2 and
        // gives up with its own reason.
        if (restarts > 1) return stopAndReport(reason);
        ++restarts;
        tearDown();
        Started started;
        try {
            started = attempt();
        } catch (const Failure&) {
            // The owner hears the reason for the restart, not the error that made the new attempt
            // fail.
            return stopAndReport(reason);
        }
        std::weak_ptr<Core> weak = weak_from_this();
        mainQueue.post([weak, started] {
            auto self = weak.lock();
            if (self && self->onRestarted) self->onRestarted(started);
        });
    }

    void stopAndReport(const std::string& reason) {
        tearDown();
        std::weak_ptr<Core> weak = weak_from_this();
        mainQueue.post([weak, reason] {
            auto self = weak.lock();
            if (self && self->onStopped) self->onStopped(reason);
        });
    }
};

MicSource::MicSource(std::shared_ptr<platform::SoundServer> server, platform::MainQueue& mainQueue)
    : core_(std::make_shared<Core>(std::move(server), mainQueue)) {}

MicSource::~MicSource() {
    stop();
}

MicSource::Started MicSource::start() {
    return core_->controlQueue.run([this] {
        Core& core = *core_;
        // Core works on copies, so a callback replaced on the source takes effect at the next
        // start, while restarts keep the ones taken here.
        core.onSamples = onSamples;
        core.onStopped = onStopped;
        core.onRestarted = onRestarted;
        {
            std::lock_guard guard(core.diagLock);
            core.buffers = 0;
            core.configurationChanges = 0;
            core.firstConfigurationChangeAfter.reset();
        }
        core.restarts = 0;
        // A start while running replaces the stream; without this the old one would still be in
        // place during the new attempt.
        core.tearDown();
        return core.attempt();
    });
}

void MicSource::stop() {
    core_->controlQueue.run([this] { core_->tearDown(); });
}

void MicSource::restartNow(std::string reason) {
    std::weak_ptr<Core> weak = core_;
    // Counts toward the same limit of two as device changes do, and does nothing when the source
    // is not running.
    core_->controlQueue.post([weak, reason = std::move(reason)] {
        if (auto self = weak.lock()) self->restart(reason);
    });
}

MicSource::Diagnostics MicSource::diagnostics() {
    Diagnostics result;
    // The running flag and restart count belong to the control queue and the rest to diagLock, so
    // the two groups are read one after the other and may be moments apart.
    core_->controlQueue.run([&] {
        result.engineRunning = core_->running;
        result.restarts = core_->restarts;
    });
    std::lock_guard guard(core_->diagLock);
    result.buffers = core_->buffers;
    result.configurationChanges = core_->configurationChanges;
    result.firstConfigurationChangeAfter = core_->firstConfigurationChangeAfter;
    return result;
}

}  // namespace quillbay
