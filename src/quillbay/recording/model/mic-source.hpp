#pragma once
// The default microphone as one record stream on the sound server, each buffer reduced to
// its first channel and handed on with its time on the capture clock. Another default
// input, or the server suspending, moving or ending the stream, restarts it on a fresh
// stream, at most twice per start; the owner is told on the main queue when a restart
// succeeded or when the source gave up. Recordings and dictation each own one.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/sound-server.hpp"
#include "platform/concurrency/main-queue.hpp"

namespace quillbay {

class MicSource {
public:
    // The reason a source gives up when its sound server went away, instead of a device change.
    static constexpr const char* soundServerGone = "the sound server stopped";

    struct Started {
        double sampleRate = 0;  // Hz of the samples handed on
    };

    struct Diagnostics {
        int buffers = 0;  // delivered since the last start
        int configurationChanges = 0;  // since the last start
        std::optional<double> firstConfigurationChangeAfter;  // seconds from the stream's start
        bool engineRunning = false;
        int restarts = 0;
    };

    class Failure : public std::exception {
    public:
        enum class Kind { engine, noInput };
        static Failure engine(std::string description) { return Failure(Kind::engine, std::move(description)); }
        static Failure noInput() { return Failure(Kind::noInput, "the input device reports no audio channels"); }

        Kind kind() const { return kind_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        Failure(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
        Kind kind_;
        std::string description_;
    };

    // Set before start and left alone while running. onSamples runs on the server's thread.
    std::function<void(std::vector<float> samples, std::optional<double> hostSeconds)> onSamples;
    std::function<void(const std::string& reason)> onStopped;
    std::function<void(Started started)> onRestarted;

    explicit MicSource(std::shared_ptr<platform::SoundServer> server = platform::SoundServer::shared(),
                       platform::MainQueue& mainQueue = platform::MainQueue::shared());
    ~MicSource();
    MicSource(const MicSource&) = delete;
    MicSource& operator=(const MicSource&) = delete;

    // Throws Failure.
    Started start();
    // No callback runs after stop, and the source never restarts on its own again.
    void stop();
    // A fresh stream, for a microphone that delivers nothing or only digital silence.
    void restartNow(std::string reason);
    Diagnostics diagnostics();

private:
    struct Core;
    std::shared_ptr<Core> core_;
};

}  // namespace quillbay
