#pragma once
// What every live recogniser of the speech package offers, so that a caller drives any of
// them the same way: load, append audio, process, finish, reset, clean up. Each
// implementation serialises its own operations; callbacks may be called from any thread,
// synchronously from inside those operations.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/audio/audio-buffer.hpp"
#include "platform/concurrency/cancellation.hpp"

namespace sonavel {

using PartialTranscriptCallback = std::function<void(const std::string&)>;

class StreamingAsrManager {
public:
    virtual ~StreamingAsrManager() = default;

    // A name for people, for example in logs.
    virtual std::string displayName() const = 0;
    // Downloads the models into the default cache when missing, then loads them.
    virtual void loadModels() = 0;
    // Converts to 16 kHz mono float and buffers; runs no model. A conversion error leaves
    // the buffer as it was.
    virtual void appendAudio(const platform::AudioBuffer& buffer) = 0;
    // Runs every complete chunk of buffered audio; less than a chunk stays.
    virtual void processBufferedAudio(const platform::CancellationToken& cancellation = {}) = 0;
    // Processes the rest as a last chunk; the transcript since the last reset or finish.
    virtual std::string finish(const platform::CancellationToken& cancellation = {}) = 0;
    // Forgets audio, transcript and model state; loaded models stay.
    virtual void reset() = 0;
    // Resets and releases the models; never throws.
    virtual void cleanup() = 0;
    virtual void setPartialTranscriptCallback(PartialTranscriptCallback callback) = 0;
    // Empty before the models are loaded.
    virtual std::string getPartialTranscript() = 0;
};

// Per-token and per-utterance detail some recognisers hand out.
class StreamingAsrTokenTimestampProvider {
public:
    virtual ~StreamingAsrTokenTimestampProvider() = default;
    // Start of every emitted token, milliseconds, in emission order.
    virtual std::vector<std::int64_t> getTokenTimestampsMs() = 0;
};

class StreamingAsrRawTokenProvider {
public:
    virtual ~StreamingAsrRawTokenProvider() = default;
    // The vocabulary piece of every emitted token, in emission order.
    virtual std::vector<std::string> getRawTokenStrings() = 0;
};

class StreamingAsrEouProvider {
public:
    virtual ~StreamingAsrEouProvider() = default;
    // When each end of utterance was confirmed, milliseconds.
    virtual std::vector<std::int64_t> getEouTimestampsMs() = 0;
};

}  // namespace sonavel
