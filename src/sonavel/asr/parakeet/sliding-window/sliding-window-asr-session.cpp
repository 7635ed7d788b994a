/*
 * Keeps up to one sliding-window stream and one engine for each audio source, and hands out shared
 * pointers to them. Streams share one set of models, loaded on first need, while engines load
 * their own. One mutex covers both maps and the models and is held during loading, so other calls
 * wait meanwhile. cleanup cancels the streams, resets the engines and forgets everything, after
 * which the next stream loads the models again.
 */
#include "sonavel/asr/parakeet/sliding-window/sliding-window-asr-session.hpp"

namespace sonavel {

using Lock = std::lock_guard<std::mutex>;

namespace {

std::string sessionSourceName(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

}  // namespace

SlidingWindowAsrSession::SlidingWindowAsrSession() { logger_.info("Created new SlidingWindowAsrSession"); }

void SlidingWindowAsrSession::loadModels() {
    Lock lock(lock_);
    loadModelsLocked();
}

// Expects lock_ to be held already: createStream calls it from inside its own locked section, and
// locking this mutex twice on one thread would be an error.
void SlidingWindowAsrSession::loadModelsLocked() {
    if (loadedModels_) {
        logger_.info("Models already loaded, skipping initialization");
        return;
    }
    logger_.info("Loading ASR models for session...");
    const auto units = platform::ComputeUnits::cpuAndNeuralEngine;
    const auto folder = AsrModels::download(std::nullopt, false, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, units);
    // Assigned only once loading has returned, so a failed download or load leaves it empty and
    // the next call tries again.
    loadedModels_ = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8, units);
    logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source, SlidingWindowAsrConfig config) {
    Lock lock(lock_);
    // An existing stream is returned as it is, and the config passed in is then ignored.
    if (auto found = streams_.find(source); found != streams_.end()) {
        logger_.warning("Stream already exists for source: " + sessionSourceName(source) + ". Returning existing stream.");
        return found->second;
    }
    if (!loadedModels_) loadModelsLocked();
    if (!loadedModels_) throw SlidingWindowAsrError::modelsNotLoaded();
    logger_.info("Creating new stream for source: " + sessionSourceName(source));
    auto stream = std::make_shared<SlidingWindowAsrManager>(std::move(config));
    stream->loadModels(*loadedModels_);
    stream->startStreaming(source);
    // Stored only after loading and starting succeed; if either throws, the source stays free for
    // another attempt.
    streams_[source] = stream;
    return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
    Lock lock(lock_);
    auto found = streams_.find(source);
    return found == streams_.end() ? nullptr : found->second;
}

// Drops only the session's reference. A caller still holding the stream keeps it running; if none
// does, its destructor stops and joins the task here, under the lock.
void SlidingWindowAsrSession::removeStream(AudioSource source) {
    Lock lock(lock_);
    if (streams_.erase(source) > 0) logger_.info("Removed stream for source: " + sessionSourceName(source));
}

// The map is a copy, so later additions and removals do not show in it, but the streams are
// shared.
std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
    Lock lock(lock_);
    return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant, AudioSource source) {
    Lock lock(lock_);
    // A second request returns the first engine even when it asks for a different variant.
    if (auto found = engines_.find(source); found != engines_.end()) {
        logger_.warning("Engine already exists for source: " + sessionSourceName(source) + ". Returning existing engine.");
        return found->second;
    }
    logger_.info("Creating " + std::string(displayName(variant)) + " engine for source: " + sessionSourceName(source));
    std::shared_ptr<StreamingAsrManager> engine = createManager(variant);
    engine->loadModels();
    // source serves only as the key and is not passed to the engine. An engine whose loading
    // throws is not kept.
    engines_[source] = engine;
    return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
    Lock lock(lock_);
    auto found = engines_.find(source);
    return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
    Lock lock(lock_);
    if (engines_.erase(source) > 0) logger_.info("Removed engine for source: " + sessionSourceName(source));
}

void SlidingWindowAsrSession::cleanup() {
    Lock lock(lock_);
    logger_.info("Cleaning up SlidingWindowAsrSession...");
    for (const auto& [source, stream] : streams_) {
        // Waits for the stream's task to end. Callers may still hold the stream afterwards, but
        // its input is closed.
        stream->cancel();
        logger_.info("Cancelled stream for source: " + sessionSourceName(source));
    }
    for (const auto& [source, engine] : engines_) {
        try {
            engine->reset();
        } catch (...) {
            // A failed reset does not hold the clean-up up.
        }
        logger_.info("Reset engine for source: " + sessionSourceName(source));
    }
    streams_.clear();
    engines_.clear();
    loadedModels_.reset();
    logger_.info("SlidingWindowAsrSession cleanup complete");
}

// Takes the lock, so a call during loading waits for the outcome and does not report false midway.
bool SlidingWindowAsrSession::modelsLoaded() const {
    Lock lock(lock_);
    return loadedModels_.has_value();
}

}  // namespace sonavel
