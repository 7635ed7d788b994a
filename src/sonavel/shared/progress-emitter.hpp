#pragma once
// Turns the progress of one long transcription into a stream of fractions from 0
// to 1. A session opens when a consumer asks for the stream (which then starts with
// 0.0), takes clamped reports while the work runs, and ends with 1.0 and a normal
// end, or with the work's failure. Each session has its own stream.

#include <exception>
#include <mutex>
#include <optional>

#include "platform/concurrency/channel.hpp"

namespace sonavel {

class ProgressEmitter {
public:
    using Stream = platform::ChannelReceiver<double>;

    // The open session's stream, or a new session's.
    Stream ensureSession();
    // Sends the progress clamped to 0 … 1 while a session is open; ignored otherwise.
    void report(double progress);
    // Sends 1.0 and ends the open session's stream normally.
    void finishSession();
    // Ends the open session's stream with the failure.
    void failSession(std::exception_ptr failure);

    // Destroying the emitter sends nothing more; an open stream then ends normally.

private:
    std::mutex lock_;
    std::optional<platform::ChannelSender<double>> continuation_;
    std::optional<Stream> streamStorage_;
    bool isActive_ = false;
};

}  // namespace sonavel
