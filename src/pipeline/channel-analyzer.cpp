/*
 * Passes one channel's audio through a queue to a worker thread that feeds the recogniser and the
 * diarizer, and publishes their results under one mutex. prepare() loads the streams and starts
 * the worker, ingest() counts and queues samples, and collect() takes them off and lowers the
 * count. finish() closes the queue, gives a preparation under way limited time, then has a flusher
 * thread complete the streams. The streams are called without the lock, so worker and flusher must
 * take turns, which workerDone_ arranges.
 */
#include "pipeline/channel-analyzer.hpp"

#include <algorithm>

#include "transcription/model-catalogue.hpp"
#include "transcription/model-readiness-wait.hpp"
#include "transcription/nemotron-segments.hpp"
#include "transcription/speaker-turn-cleanup.hpp"

namespace pipeline {

ChannelAnalyzer::LoadedTranscriber ChannelAnalyzer::loadTranscriber(const platform::CancellationToken& token,
                                                                    NemotronModelLoader& loader) {
    try {
        const auto models = loader.models(token);
        auto transcriber = std::make_unique<sonavel::StreamingNemotronMultilingualAsrManager>();
        transcriber->loadFromShared(*models);
        transcriber->setLanguage(std::nullopt);
        return {std::move(transcriber), {}};
    } catch (const platform::CancellationError&) {
        // The empty problem keeps prepare() from listing a cancelled wait as a load failure.
        return {nullptr, {}};
    } catch (const std::exception& error) {
        return {nullptr, std::string(liveWordsProblem) + error.what()};
    }
}

ChannelAnalyzer::LoadedDiarizer ChannelAnalyzer::loadDiarizer(const std::string& prefix,
                                                              const platform::CancellationToken& token,
                                                              DiarizerLoader& loader) {
    try {
        return {std::make_unique<SpeakerDiarizer>(*loader.models(token), prefix), {}};
    } catch (const platform::CancellationError&) {
        return {nullptr, {}};
    } catch (const std::exception& error) {
        return {nullptr, std::string("speaker labels unavailable: ") + error.what()};
    }
}

std::vector<SpeakerTurn> ChannelAnalyzer::offlineTurns(std::span<const float> samples16k, const std::string& prefix,
                                                       bool shortRecordingFloor, const platform::CancellationToken& token,
                                                       DiarizerLoader& loader) {
    SpeakerDiarizer diarizer(*loader.models(token), prefix);
    for (std::size_t from = 0; from < samples16k.size(); from += offlinePieceSamples) {
        token.throwIfCancelled();
        // The last piece is whatever remains: 1,000,000 samples go over as 480,000, 480,000 and
        // 40,000.
        const std::size_t count = std::min(offlinePieceSamples, samples16k.size() - from);
        diarizer.diarizer_.appendAudio(samples16k.subspan(from, count));
        diarizer.feed(diarizer.diarizer_.processBufferedAudio());
    }
    // Finished before pruning, so that airtime is judged over the whole channel.
    const std::vector<SpeakerTurn> turns = diarizer.finish();
    return transcription::SpeakerTurnCleanup::pruningSpuriousSpeakers(turns, pruningAbsoluteFloorSeconds,
                                                                      pruningRelativeFloor, shortRecordingFloor);
}

namespace {

// Owns the recogniser stream and forwards to it, so that the analyzer depends on the interface
// alone and Effects can supply another stream.
class LiveTranscriber final : public ChannelAnalyzer::Transcriber {
public:
    explicit LiveTranscriber(std::unique_ptr<sonavel::StreamingNemotronMultilingualAsrManager> stream)
        : stream_(std::move(stream)) {}
    void process(std::span<const float> samples, const platform::CancellationToken& token) override {
        stream_->process(samples, token);
    }
    std::vector<sonavel::TokenTiming> tokenTimings() override { return stream_->getTokenTimings(); }
    std::vector<sonavel::TokenTiming> finishWithTokenTimings(const platform::CancellationToken& token) override {
        return stream_->finishWithTokenTimings(token).timings;
    }

private:
    std::unique_ptr<sonavel::StreamingNemotronMultilingualAsrManager> stream_;
};

class LiveDiarizer final : public ChannelAnalyzer::Diarizer {
public:
    explicit LiveDiarizer(std::unique_ptr<SpeakerDiarizer> stream) : stream_(std::move(stream)) {}
    std::optional<std::vector<SpeakerTurn>> append(std::span<const float> samples) override {
        return stream_->append(samples);
    }
    std::vector<SpeakerTurn> finish() override { return stream_->finish(); }

private:
    std::unique_ptr<SpeakerDiarizer> stream_;
};

}  // namespace

ChannelAnalyzer::Effects ChannelAnalyzer::Effects::over(NemotronModelLoader& transcriberModels,
                                                        DiarizerLoader& diarizerModels) {
    Effects effects;
    // The loader is captured by reference, here and for the diarizer, so both loaders must outlive
    // these effects and any analyzer holding them.
    effects.loadTranscriber = [&transcriberModels](const platform::CancellationToken& token) {
        auto loaded = ChannelAnalyzer::loadTranscriber(token, transcriberModels);
        std::unique_ptr<Transcriber> transcriber;
        // A missing stream must stay a null pointer, not a wrapper around null: prepare() and
        // collect() test the pointer to see what is running.
        if (loaded.transcriber) transcriber = std::make_unique<LiveTranscriber>(std::move(loaded.transcriber));
        return std::make_pair(std::move(transcriber), std::move(loaded.problem));
    };
    effects.loadDiarizer = [&diarizerModels](const std::string& prefix, const platform::CancellationToken& token) {
        auto loaded = ChannelAnalyzer::loadDiarizer(prefix, token, diarizerModels);
        std::unique_ptr<Diarizer> diarizer;
        if (loaded.diarizer) diarizer = std::make_unique<LiveDiarizer>(std::move(loaded.diarizer));
        return std::make_pair(std::move(diarizer), std::move(loaded.problem));
    };
    effects.modelsOnDisk = [] {
        using transcription::ModelFeature;
        const transcription::SonavelModelProvisioning provisioning;
        return provisioning.isDownloaded(ModelFeature::live) && provisioning.isDownloaded(ModelFeature::speakerLabels);
    };
    return effects;
}

// The result slot of one flush; its lock is never held together with the analyzer's.
struct ChannelAnalyzer::FlushBox {
    std::mutex lock;
    // None when the stream was absent or its flush threw; the list published by the worker then
    // stands.
    std::optional<std::vector<transcription::Segment>> segments;
    std::optional<std::vector<SpeakerTurn>> turns;
    bool finished = false;
};

// The queue's two ends are made as one pair, which the private constructor splits into feed_ and
// input_.
ChannelAnalyzer::ChannelAnalyzer(std::string prefix, Effects effects)
    : ChannelAnalyzer(std::move(prefix), std::move(effects), platform::makeChannel<std::vector<float>>()) {}

ChannelAnalyzer::ChannelAnalyzer(std::string prefix, Effects effects, Input input)
    : prefix_(std::move(prefix)),
      effects_(std::move(effects)),
      feed_(std::move(input.first)),
      input_(std::move(input.second)) {}

// These calls only ask the threads to end. The joins follow when the jthread members are
// destroyed, flusher_ first as the last declared. Both are declared after the fields they use, so
// those fields still exist while the threads wind down.
ChannelAnalyzer::~ChannelAnalyzer() {
    feed_.finish();
    flusher_.request_stop();
    collector_.request_stop();
}

double ChannelAnalyzer::secondsSince(Effects::Clock::time_point start) const {
    return std::chrono::duration<double>(effects_.now() - start).count();
}

ChannelAnalyzer::Readiness ChannelAnalyzer::prepare(const platform::CancellationToken& token,
                                                    const std::function<void(const std::string&)>& transcriberProblem) {
    {
        std::lock_guard guard(lock_);
        if (readiness_) return *readiness_;
        preparing_ = true;
    }
    // The diarizer loads on another thread while the recogniser loads on this one, so the wait is
    // that of the slower load. Capturing by reference holds because get(), or the future's
    // destructor if something throws first, waits for that thread.
    auto diarizerLoad = std::async(std::launch::async, [&] { return effects_.loadDiarizer(prefix_, token); });
    auto [transcriber, liveProblem] = effects_.loadTranscriber(token);
    // Called without lock_, so the callback can read the analyzer.
    if (!liveProblem.empty() && transcriberProblem && !token.isCancelled()) transcriberProblem(liveProblem);
    auto [diarizer, diarizerProblem] = diarizerLoad.get();

    Readiness readiness;
    for (auto* problem : {&liveProblem, &diarizerProblem}) {
        if (!problem->empty()) readiness.problems.push_back(std::move(*problem));
    }
    const bool cancelled = token.isCancelled();
    bool failed = false;
    {
        std::lock_guard guard(lock_);
        // finish() may have stopped waiting during the load. Testing finished_ and setting
        // running_ under one lock leaves two outcomes: performFinish() finds a running worker to
        // flush, or this branch drops the streams and starts none.
        if (finished_ || cancelled) {
            readiness.problems.emplace_back(lateStartProblem);
            failed = true;
        } else {
            readiness.transcribing = transcriber != nullptr;
            readiness.diarizing = diarizer != nullptr;
            transcriber_ = std::move(transcriber);
            diarizer_ = std::move(diarizer);
            running_ = transcriber_ || diarizer_;
            failed = !running_;
            // The new thread takes lock_ first, so it gets no further until this block has stored
            // readiness_.
            if (running_) collector_ = std::jthread([this](std::stop_token stop) { collect(std::move(stop)); });
        }
        if (failed) {
            prepareFailed_ = true;
            // Nothing will ever take what is queued: it is no backlog.
            queuedSamples_ = 0;
        }
        // Storing this ends the polling in performFinish() and makes later calls of prepare()
        // return early.
        readiness_ = readiness;
    }
    if (failed) feed_.finish();
    return readiness;
}

void ChannelAnalyzer::ingest(std::vector<float> samples) {
    {
        std::lock_guard guard(lock_);
        if (inputEnded_ || finished_ || prepareFailed_) return;
        // Counted before the send; otherwise the worker could take the samples and subtract them
        // first, leaving a negative count.
        queuedSamples_ += static_cast<std::int64_t>(samples.size());
    }
    feed_.send(std::move(samples));
}

std::vector<transcription::Segment> ChannelAnalyzer::segments() const {
    std::lock_guard guard(lock_);
    return segments_;
}

std::vector<SpeakerTurn> ChannelAnalyzer::turns() const {
    std::lock_guard guard(lock_);
    return turns_;
}

double ChannelAnalyzer::backlogSeconds() const {
    std::lock_guard guard(lock_);
    // 40,000 queued samples read as 2.5 seconds. The array being analysed is included, as the
    // count falls only after both streams have had it.
    return double(queuedSamples_) / sampleRate;
}

void ChannelAnalyzer::collect(std::stop_token stop) {
    Transcriber* transcriber = nullptr;
    Diarizer* diarizer = nullptr;
    {
        std::lock_guard guard(lock_);
        // Plain pointers let the model calls run without lock_, so readers of segments() and
        // turns() do not wait for recognition.
        transcriber = transcriber_.get();
        diarizer = diarizer_.get();
    }
    const platform::CancellationToken token(stop);
    transcription::NemotronSegmentBuilder builder(0);
    std::size_t timingsSeen = 0;
    while (auto samples = input_.next(token)) {
        bool changed = false;
        if (transcriber) {
            try {
                transcriber->process(*samples, token);
                const auto timings = transcriber->tokenTimings();
                // The list holds every token so far, so an unchanged length is taken as no new
                // words, which spares a rebuild and a signal.
                if (timings.size() != timingsSeen) {
                    auto words = builder.update(timings);
                    timingsSeen = timings.size();
                    std::lock_guard guard(lock_);
                    segments_ = std::move(words);
                    changed = true;
                }
            } catch (const std::exception&) {
                // This array's words are lost; the stream goes on.
            }
        }
        // Has its own try block, so a recogniser that throws does not keep the same samples from
        // the diarizer.
        if (diarizer) {
            try {
                if (auto turns = diarizer->append(*samples)) {
                    std::lock_guard guard(lock_);
                    turns_ = std::move(*turns);
                    changed = true;
                }
            } catch (const std::exception&) {
                // The turns stay as they were.
            }
        }
        {
            std::lock_guard guard(lock_);
            // Lowered even when a stream threw: flush() reads a falling count as progress, and a
            // skipped array would stay in the backlog for good.
            queuedSamples_ -= static_cast<std::int64_t>(samples->size());
        }
        if (changed) updates_.signal();
    }
    {
        std::lock_guard guard(lock_);
        // Set under lock_, so the flusher cannot test the flag and then miss the notification.
        workerDone_ = true;
    }
    workerEnded_.notify_all();
}

ChannelAnalyzer::Final ChannelAnalyzer::finish() {
    std::promise<Final> promise;
    std::shared_future<Final> finishing;
    bool runsHere = false;
    {
        std::lock_guard guard(lock_);
        // The first caller installs the shared future and does the work; later or concurrent
        // callers find it and block in get() for the same result.
        if (!finishing_) {
            finishing_ = promise.get_future().share();
            runsHere = true;
        }
        finishing = *finishing_;
    }
    // Runs outside lock_, which performFinish() takes itself.
    if (runsHere) promise.set_value(performFinish());
    return finishing.get();
}

ChannelAnalyzer::Final ChannelAnalyzer::performFinish() {
    bool preparationUnderWay = false;
    {
        std::lock_guard guard(lock_);
        // From here ingest() turns samples away, so queuedSamples_ can no longer grow.
        inputEnded_ = true;
        // preparing_ is never reset, so readiness_ must be tested too. If prepare() was never
        // called or has already ended, there is nothing to wait for.
        preparationUnderWay = preparing_ && !readiness_;
    }
    feed_.finish();

    const double limit = preparationUnderWay ? transcription::ModelReadinessWait::limit(effects_.modelsOnDisk()) : 0;
    const auto waitStart = effects_.now();
    auto ready = [&] {
        std::lock_guard guard(lock_);
        return readiness_.has_value();
    };
    // Both the time and the pause come from effects_, so a test can run this wait on its own
    // clock.
    while (transcription::ModelReadinessWait::keepWaiting(preparationUnderWay, ready(), secondsSince(waitStart), limit)) {
        effects_.sleep(pollInterval);
    }

    bool wasRunning = false;
    std::int64_t backlog = 0;
    {
        std::lock_guard guard(lock_);
        wasRunning = std::exchange(running_, false);
        // A preparation that ends after this sees the flag and starts no worker.
        finished_ = true;
        backlog = queuedSamples_;
    }
    if (wasRunning) return flush(static_cast<std::size_t>(std::max<std::int64_t>(backlog, 0)));
    // No worker was running, so no change will follow; this releases anyone blocked in
    // waitForUpdate().
    updates_.finish();
    std::lock_guard guard(lock_);
    return {segments_, turns_};
}

// Completes the streams on a separate thread while this one watches progress and time. Both share
// the box, so a flush that outlasts the wait still has a place to write.
ChannelAnalyzer::Final ChannelAnalyzer::flush(std::size_t backlog) {
    auto box = std::make_shared<FlushBox>();
    flusher_ = std::jthread([this, box](std::stop_token stop) {
        {
            std::unique_lock guard(lock_);
            // Returns false when stopped before the worker ended; the streams are then left alone,
            // as the worker may still be using them.
            if (!workerEnded_.wait(guard, stop, [&] { return workerDone_; })) return;
        }
        // Cut short while the worker was ending: its result would be dropped anyway.
        if (stop.stop_requested()) return;
        // The worker has ended: the streams are the flush's alone.
        const platform::CancellationToken token(stop);
        // Held in locals until both streams are done, so the box's lock is not held during a model
        // call.
        std::optional<std::vector<transcription::Segment>> segments;
        std::optional<std::vector<SpeakerTurn>> turns;
        if (transcriber_) {
            try {
                segments = transcription::NemotronSegments::segments(transcriber_->finishWithTokenTimings(token), 0);
            } catch (const std::exception&) {
            }
        }
        if (diarizer_ && !stop.stop_requested()) {
            try {
                turns = diarizer_->finish();
            } catch (const std::exception&) {
            }
        }
        std::lock_guard guard(box->lock);
        box->segments = std::move(segments);
        box->turns = std::move(turns);
        // Set even when both streams threw, so the loop below ends without running into its
        // limits.
        box->finished = true;
    });

    const auto start = effects_.now();
    auto lastProgress = start;
    std::size_t lastBacklog = backlog;
    auto finished = [&] {
        std::lock_guard guard(box->lock);
        return box->finished;
    };
    while (!finished()) {
        std::size_t queued = 0;
        {
            std::lock_guard guard(lock_);
            queued = static_cast<std::size_t>(std::max<std::int64_t>(queuedSamples_, 0));
        }
        // Only a new low counts as progress: from 32,000, a fall to 16,000 restarts the progress
        // time, but staying at 16,000 does not. Once the count is 0 nothing restarts it, so the
        // streams' own flush runs against the last restart.
        if (queued < lastBacklog) {
            lastProgress = effects_.now();
            lastBacklog = queued;
        }
        if (!transcription::ModelReadinessWait::keepFlushing(secondsSince(lastProgress), secondsSince(start))) break;
        effects_.sleep(pollInterval);
    }

    std::optional<std::vector<transcription::Segment>> segments;
    std::optional<std::vector<SpeakerTurn>> turns;
    bool flushed = false;
    {
        std::lock_guard guard(box->lock);
        // Read again together with the results, so a flush that ends just after the loop gave up
        // still counts.
        flushed = box->finished;
        segments = std::move(box->segments);
        turns = std::move(box->turns);
    }
    // A flush cut short is cancelled; what it produces later is dropped.
    if (!flushed) flusher_.request_stop();
    Final final;
    {
        std::lock_guard guard(lock_);
        // Without a flushed result the worker's last list is kept, so a flush cut short still
        // returns the live words.
        if (segments) segments_ = std::move(*segments);
        if (turns) turns_ = std::move(*turns);
        final = {segments_, turns_};
    }
    // Signalled before the updates end, so a waiting reader gets one more wake-up for the final
    // lists before waitForUpdate() returns false.
    updates_.signal();
    updates_.finish();
    return final;
}

}  // namespace pipeline
