// Set-up and preparation of the offline clustering diarizer.

#include "sonavel/diarizer/offline/offline-diarizer-manager.hpp"

#include <chrono>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "platform/concurrency/channel.hpp"
#include "platform/concurrency/task-group.hpp"
#include "platform/errors/domain-error.hpp"
#include "platform/time/elapsed.hpp"
#include "sonavel/diarizer/offline/offline-segmentation-processor.hpp"
#include "sonavel/shared/audio-source-factory.hpp"
#include "sonavel/shared/download/model-hub-loading.hpp"
#include "sonavel/shared/download/repo.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/shared/zero-copy-feature-provider.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Error = OfflineDiarizationError;

using platform::secondsSince;

std::string describe(const std::exception_ptr& error) { return platform::errorDescription(error); }

// <folder>/speaker-diarization with everything below it; a missing folder is no error.
void purgeDiarizerRepo(const fs::path& folder) { fs::remove_all(folder / folderName(Repo::diarizer)); }

}  // namespace

// Returns a copy taken under the lock, so later set-up cannot change it in the caller's hands. A
// call made during a load waits for that load to end, because prepareModels holds the same lock
// throughout.
std::optional<OfflineDiarizerModels> OfflineDiarizerManager::models() const {
    std::lock_guard guard(setUpLock_);
    return models_;
}

// setUpLock_ is a plain std::mutex, which a thread must not lock twice. Code that already holds it
// has to call the Locked variants instead of the public methods.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
    std::lock_guard guard(setUpLock_);
    initializeLocked(std::move(models));
}

// The caller must hold setUpLock_. This is the one place that replaces models_ and spanEmbedder_,
// so the two always come from the same set.
void OfflineDiarizerManager::initializeLocked(OfflineDiarizerModels models) {
    // The warning for one desktop system version never applies here.
    spanEmbedder_ = std::make_shared<OfflineSpanEmbedder>(models, config_);
    // Moved only after the embedder has taken its copy. If building the embedder throws, models_
    // still holds the previous set.
    models_ = std::move(models);
    logger_.info("Offline diarizer models initialized");
}

// Holds the lock over the whole load, so a second caller waits and then finds the finished set
// instead of starting its own load.
void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<platform::ModelConfiguration>& configuration,
                                           bool forceRedownload, const TransferContext& context) {
    std::lock_guard guard(setUpLock_);
    prepareModelsLocked(directory, configuration, forceRedownload, context);
}

// Loads in at most two attempts: once over what the folder holds, then once more after deleting
// the repository. The caller must hold setUpLock_. If both attempts fail to load, an earlier set
// stays in models_, since only initializeLocked replaces it.
void OfflineDiarizerManager::prepareModelsLocked(const std::optional<fs::path>& directory,
                                                 const std::optional<platform::ModelConfiguration>& configuration,
                                                 bool forceRedownload, const TransferContext& context) {
    // A loaded set wins over the arguments: without forceRedownload, another directory or
    // configuration has no effect here.
    if (!forceRedownload && models_) {
        logger_.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    // The normalisation works on the path's text alone and does not touch the disk: "a/../b"
    // becomes "b".
    const fs::path folder =
        (directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt)).lexically_normal();
    if (forceRedownload) {
        try {
            purgeDiarizerRepo(folder);
        } catch (...) {
            // A failed purge is only logged, and the load below goes on with whatever is left in
            // the folder.
            logger_.warning("Failed to purge diarizer cache during forced reload: " + describe(std::current_exception()));
        }
    }
    // Keeps the failure beyond its catch block, so that the decision to give up or retry is made
    // outside it and the original exception can still be rethrown.
    std::exception_ptr first;
    try {
        auto models = OfflineDiarizerModels::load(folder, configuration, {}, context);
        // Passes a copy, because the prewarm below still needs the set. Prewarm failures are
        // swallowed, so they cannot send a good load into the purge and retry.
        initializeLocked(models);
        prewarmModelsIfNeeded(models);
        logger_.info("Offline diarizer models loaded from " + folder.string());
        return;
    } catch (...) {
        first = std::current_exception();
    }
    logger_.error("Initial offline diarizer model load failed: " + describe(first));
    // Deleting the repository cannot cure these, and offline it would lose models for good.
    if (ModelHub::failureKeepsModelCache(first)) std::rethrow_exception(first);
    logger_.info("Attempting fallback download and compilation");
    try {
        purgeDiarizerRepo(folder);
    } catch (...) {
        logger_.warning("Failed to remove cached diarizer repo before fallback: " + describe(std::current_exception()));
    }
    // The last attempt. The caller gets this failure, while the first one is found only in the
    // log.
    try {
        auto models = OfflineDiarizerModels::load(folder, configuration, {}, context);
        initializeLocked(models);
        prewarmModelsIfNeeded(models);
        logger_.info(fmt::format("Fallback download + compile completed in {:.2f}s at {}", models.compilationDuration,
                                 folder.string()));
    } catch (...) {
        logger_.error("Fallback offline diarizer model load failed: " + describe(std::current_exception()));
        throw;
    }
}

// Hands out a copy, so a run keeps one consistent set even if initialize swaps models_ meanwhile.
OfflineDiarizerModels OfflineDiarizerManager::requireModels() {
    std::lock_guard guard(setUpLock_);
    if (!models_) prepareModelsLocked(std::nullopt, std::nullopt, false, {});
    if (!models_) throw Error::modelNotLoaded("offline-diarizer");
    return *models_;
}

// Runs each stage once on dummy input. The stages have separate try blocks, so a failure in
// segmentation does not skip the embedding stack, and no failure reaches the loader.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    const auto segmentationStart = Clock::now();
    try {
        prewarmSegmentationModel(models.segmentationModel);
        logger_.debug(fmt::format("Segmentation model prewarmed in {:.3f}s", secondsSince(segmentationStart)));
    } catch (...) {
        logger_.debug("Segmentation prewarm skipped: " + describe(std::current_exception()));
    }
    const auto embeddingStart = Clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger_.debug(fmt::format("Embedding stack prewarmed in {:.3f}s", secondsSince(embeddingStart)));
    } catch (...) {
        logger_.debug("Embedding prewarm skipped: " + describe(std::current_exception()));
    }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const platform::Model& model) const {
    // prepareModels does not validate the configuration, so the window count can be 0 or less
    // here; the floor of 1 keeps the array's last dimension positive. A 10 s window at 16000 Hz
    // gives 160000.
    const auto samples = std::size_t(std::max<std::int64_t>(config_.samplesPerWindow(), 1));
    const auto audio = platform::MultiArray::make({1, 1, samples}, platform::MultiArrayDataType::float32);
    model.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", audio}}));
}

// Builds a made-up segmentation of one chunk, one frame and one speaker with weight 1, laid over a
// window of zero samples, and sends it through the same kind of extractor that prepare uses.
void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                        std::make_shared<PLDATransform>(models.pldaRhoModel, models.pldaPsi), config_);
    SegmentationOutput silence;
    silence.logProbs = {{{0.0f}}};
    silence.speakerWeights = {{{1.0f}}};
    silence.numChunks = 1;
    silence.numFrames = 1;
    silence.numSpeakers = 1;
    silence.chunkOffsets = {0.0};
    // The single frame spans the whole window. The floor keeps its duration above zero when the
    // configured window is zero or negative.
    silence.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    // The clamp comes before the cast, since a negative count turned into size_t would ask for an
    // enormous vector.
    extractor.extractEmbeddings(std::vector<float>(std::size_t(std::max<std::int64_t>(config_.samplesPerWindow(), 0)), 0.0f),
                                silence);
}

// The token reaches preparation only. cluster takes none, so a cancellation that arrives during
// clustering does not interrupt it.
DiarizationResult OfflineDiarizerManager::process(std::span<const float> audio, const ProgressCallback& progressCallback,
                                                  const platform::CancellationToken& cancellation) {
    return cluster(prepare(audio, progressCallback, cancellation));
}

DiarizationResult OfflineDiarizerManager::process(std::shared_ptr<const AudioSampleSource> audioSource,
                                                  double audioLoadingSeconds, const ProgressCallback& progressCallback,
                                                  const platform::CancellationToken& cancellation) {
    return cluster(prepare(std::move(audioSource), audioLoadingSeconds, progressCallback, cancellation));
}

DiarizationResult OfflineDiarizerManager::process(const fs::path& url, const ProgressCallback& progressCallback,
                                                  const platform::CancellationToken& cancellation) {
    const AudioSourceFactory factory;
    auto made = factory.makeDiskBackedSource(url, int(config_.segmentation.sampleRate));
    const auto source = std::make_shared<const DiskBackedAudioSampleSource>(std::move(made.source));
    try {
        // Clustering has to finish before cleanup, because the prepared data still refers to this
        // source.
        auto result = cluster(prepare(source, made.loadDuration, progressCallback, cancellation));
        source->cleanup();
        return result;
    } catch (...) {
        source->cleanup();
        throw;
    }
}

PreparedDiarization OfflineDiarizerManager::prepare(std::span<const float> audio, const ProgressCallback& progressCallback,
                                                    const platform::CancellationToken& cancellation) {
    // Copies the samples into a source of its own, so the prepared result does not depend on the
    // caller's buffer. The loading time is 0 because the audio is already in memory.
    return prepare(std::make_shared<const ArrayAudioSampleSource>(std::vector<float>(audio.begin(), audio.end())), 0,
                   progressCallback, cancellation);
}

PreparedDiarization OfflineDiarizerManager::prepare(std::shared_ptr<const AudioSampleSource> audioSource,
                                                    double audioLoadingSeconds, const ProgressCallback& progressCallback,
                                                    const platform::CancellationToken& cancellation) {
    // Checked before the models are fetched, so a bad configuration fails without a download.
    config_.validate();
    const OfflineDiarizerModels models = requireModels();

    // Started after requireModels, so prepareWallSeconds leaves out any model load.
    const auto start = Clock::now();
    const std::int64_t sampleCount = audioSource->sampleCount();
    const std::int64_t step = config_.samplesPerStep();
    // Rounds sampleCount / step up, with a minimum of 1: 400000 samples at a step of 16000 give
    // 399999 / 16000 + 1 = 25. Empty audio gives 1. Subtracting first avoids the overflow that
    // adding the step to a huge count could cause.
    const std::int64_t expected = std::max<std::int64_t>(1, sampleCount <= 0 ? 0 : (sampleCount - 1) / step + 1);

    auto [sender, receiver] = platform::makeChannel<SegmentationChunk>();
    // Each worker fills just one of these two, and they are read only after wait has returned, so
    // they need no lock.
    std::optional<std::pair<SegmentationOutput, double>> segmentation;
    std::optional<std::pair<std::vector<TimedEmbedding>, double>> embeddings;
    const AudioSampleSource& source = *audioSource;
    {
        // Two workers, because embedding reads the channel while segmentation is still filling it.
        // Their lambdas refer to locals of this function, so the group must end before those do.
        platform::TaskGroup workers(2, cancellation);
        // The worker gets its own copy of sender; the outer one stays usable for the failure path
        // after wait.
        workers.add([&, sender = sender](const platform::CancellationToken& token) {
            const auto workerStart = Clock::now();
            try {
                OfflineSegmentationProcessor processor;
                auto output = processor.process(
                    source, models.segmentationModel, config_,
                    [&](const SegmentationChunk& chunk) {
                        if (progressCallback) progressCallback(chunk.chunkIndex + 1, expected);
                        // The stream says no only once it has ended, when nobody reads any more.
                        return sender.send(chunk) ? SegmentationChunkContinuation::proceed
                                                  : SegmentationChunkContinuation::stop;
                    },
                    token);
                // Ends the stream, which tells the embedding worker that no more chunks will come.
                sender.finish();
                segmentation.emplace(std::move(output), secondsSince(workerStart));
            } catch (...) {
                // Passes the error to the reader, which would otherwise wait for chunks; the
                // rethrow reports it to the group as well.
                sender.fail(std::current_exception());
                throw;
            }
        });
        workers.add([&](const platform::CancellationToken& token) {
            // This time includes waiting for chunks, so it overlaps the segmentation time and the
            // two can add up to more than prepareWallSeconds.
            const auto workerStart = Clock::now();
            OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                std::make_shared<PLDATransform>(models.pldaRhoModel, models.pldaPsi),
                                                config_);
            auto extracted = extractor.extractEmbeddings(source, receiver, token);
            embeddings.emplace(std::move(extracted), secondsSince(workerStart));
        });
        try {
            workers.wait();
        } catch (...) {
            // Fails the stream from outside too, so that it is ended even if the segmentation
            // worker did not get to do so.
            sender.fail(std::current_exception());
            throw;
        }
    }
    if (!segmentation || !embeddings) {
        throw Error::processingFailed("Offline preparation workers ended without complete results");
    }
    logger_.debug("Segmentation completed in " + doubleText(segmentation->second) + "s (async)");
    logger_.debug(fmt::format("Embedding extraction produced {} vectors in {}s (async)", embeddings->first.size(),
                              doubleText(embeddings->second)));
    // The audio source can be moved only now, when no worker uses the reference to it any more.
    return PreparedDiarization{std::move(audioSource), std::move(segmentation->first), std::move(embeddings->first),
                               audioLoadingSeconds, segmentation->second, embeddings->second, secondsSince(start)};
}

// Holds setUpLock_ just long enough to load models if needed and pick up the embedder. The
// shared_ptr keeps that embedder alive if initialize replaces it meanwhile, and the slow embedding
// does not block set-up.
std::vector<std::vector<float>> OfflineDiarizerManager::embedSpans(const AudioSampleSource& audioSource,
                                                                   const std::vector<std::pair<double, double>>& spans) {
    config_.validate();
    std::shared_ptr<OfflineSpanEmbedder> embedder;
    {
        std::lock_guard guard(setUpLock_);
        if (!models_) prepareModelsLocked(std::nullopt, std::nullopt, false, {});
        embedder = spanEmbedder_;
    }
    if (!embedder) throw Error::modelNotLoaded("offline-diarizer");
    return embedder->embedSpans(audioSource, spans);
}

std::vector<std::vector<float>> OfflineDiarizerManager::OfflineSpanEmbedder::embedSpans(
    const AudioSampleSource& audioSource, const std::vector<std::pair<double, double>>& spans) {
    std::lock_guard guard(lock_);
    // Built under lock_, so two first callers cannot both create it; if construction throws, the
    // next call tries again. Unlike the extractor in prepare, it is given no PLDA transform.
    if (!extractor_) extractor_.emplace(models_.fbankModel, models_.embeddingModel, nullptr, config_);
    return extractor_->embedSpans(audioSource, spans);
}

}  // namespace sonavel
