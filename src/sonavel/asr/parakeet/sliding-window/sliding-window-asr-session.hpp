#pragma once
// Live recognition for several audio sources at once over one loaded TDT model bundle: at
// most one sliding-window recogniser per source, built on the shared models, and apart
// from them at most one catalogue recogniser per source.
//
// Operations are serialised by the session's lock, held across a creation, so that two
// creations for one source cannot both insert: the second returns the first's recogniser.

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "sonavel/asr/parakeet/sliding-window/sliding-window-asr-manager.hpp"
#include "sonavel/asr/parakeet/streaming/streaming-model-variant.hpp"
#include "sonavel/asr/parakeet/tdt/asr-models.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-stream.hpp"

namespace sonavel {

class SlidingWindowAsrSession {
public:
    SlidingWindowAsrSession();

    // Downloads (when needed) and loads the v3 bundle with the int8 encoder once.
    void loadModels();

    // The source's sliding-window recogniser, started; an existing one is returned as it
    // is (with a warning), whatever config says.
    std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, SlidingWindowAsrConfig config);
    std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
    // Forgets it without cancelling or resetting it: it ends with its last holder.
    void removeStream(AudioSource source);
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;

    // The source's catalogue recogniser with its models loaded; an existing one is
    // returned whatever variant is asked for.
    std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
    std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
    void removeEngine(AudioSource source);

    // Cancels the streams, resets the engines, forgets both and drops the models.
    void cleanup();

    bool modelsLoaded() const;

private:
    void loadModelsLocked();

    mutable std::mutex lock_;
    AppLogger logger_{"SlidingWindowSession"};
    std::optional<AsrModels> loadedModels_;
    std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
    std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace sonavel
