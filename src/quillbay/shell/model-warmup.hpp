#pragma once
// Loads the live recording's speech models (the streaming recogniser and diarizer) once at
// launch, warms the vocabulary-boost model beside them, and publishes one verdict: settled,
// because both loaded, a load failed, the models are still being downloaded, or 60 s passed.
// The recording session's record gate and the tray menu follow it. Main thread only.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/concurrency/cancellation.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "platform/ui/state.hpp"
#include "transcription/model-catalogue.hpp"

namespace quillbay::shell {

struct ModelWarmupEffects {
    // Each loads its models once per process and throws the load's error; they run off the
    // main thread and stop waiting when the token is cancelled, but for one running the load
    // itself, which waits for its end.
    std::function<void(const platform::CancellationToken&)> loadRecogniser;
    std::function<void(const platform::CancellationToken&)> loadDiarizer;
    std::function<void(const platform::CancellationToken&)> warmVocabulary;
    // Whether a feature's model files are on disk; never fetches.
    std::function<bool(transcription::ModelFeature)> isDownloaded;
    platform::MainQueue* mainQueue = nullptr;
    std::shared_ptr<platform::Scheduler> scheduler;  // the clock of the cap and the elapsed time
    // A trace line, built only when tracing.
    std::function<void(const std::function<std::string()>&)> trace;

    static ModelWarmupEffects live();
};

class ModelWarmup : public platform::ui::ObservableObject {
public:
    static constexpr int capSeconds = 60;
    static constexpr std::string_view stillDownloading = "the models are still being downloaded";

    // The process's warm-up over the pipeline's shared loaders, made on first use.
    static ModelWarmup& shared();

    explicit ModelWarmup(ModelWarmupEffects effects);
    // Stops waiting for the loads (they go on in their loaders) and joins its threads.
    ~ModelWarmup() override;

    // The first call starts the warm-up; later calls do nothing. Returns at once.
    void start();

    // Settled: loaded, failed or given up. Once true it stays true.
    bool isReady() const { return isReady_; }
    // Why settling was not a plain success; none when both model sets loaded.
    const std::optional<std::string>& failure() const { return failure_; }

    // Calls then on the main thread once the warm-up's loads (the live models and the
    // vocabulary's) have all ended, whatever their outcome: at once when they have. Never
    // when the warm-up goes away first; a later call replaces the one waiting.
    void whenLoadsEnded(std::function<void()> then);

    // "the models did not load within 60s"
    static std::string timeOutSentence();

private:
    void armCap();
    void settle(std::optional<std::string> message);
    void loadBoth(platform::CancellationToken token, std::weak_ptr<ModelWarmup*> weak);
    void loadsEnded();

    ModelWarmupEffects effects_;
    bool isReady_ = false;
    std::optional<std::string> failure_;
    std::optional<platform::Scheduler::TimePoint> startedAt_;
    bool started_ = false;
    std::atomic<int> loadsRunning_ = 0;  // the live models' thread and the vocabulary's
    std::function<void()> whenLoadsEnded_;
    platform::MainQueueTimer cap_;
    platform::CancellationSource cancel_;
    std::jthread load_;
    std::jthread vocabulary_;
    // Lets posted settles find out that the warm-up is gone.
    std::shared_ptr<ModelWarmup*> self_ = std::make_shared<ModelWarmup*>(this);
};

}  // namespace quillbay::shell
