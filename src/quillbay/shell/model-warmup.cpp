#include "quillbay/shell/model-warmup.hpp"

#include <exception>

#include <fmt/format.h>

#include "pipeline/nemotron-model-loader.hpp"
#include "pipeline/speaker-diarizer.hpp"
#include "pipeline/vocabulary-boost.hpp"
#include "quillbay/program/trace.hpp"

namespace quillbay::shell {

namespace {

// The error's sentence when the load throws, none when it succeeds.
std::optional<std::string> messageOf(const std::function<void(const platform::CancellationToken&)>& load,
                                     const platform::CancellationToken& token) {
    try {
        if (load) load(token);
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    } catch (...) {
        return std::string("unknown error");
    }
}

}  // namespace

ModelWarmupEffects ModelWarmupEffects::live() {
    ModelWarmupEffects live;
    // Each load runs on the warm-up's own thread for it, not on one more that it would wait
    // for: the threads alive at once during a start are what the C library keeps a stack and
    // an arena for afterwards. The warm-up is cancelled only as the program ends.
    live.loadRecogniser = [](const platform::CancellationToken& token) {
        pipeline::NemotronModelLoader::shared().modelsOnThisThread(token);
    };
    live.loadDiarizer = [](const platform::CancellationToken& token) {
        pipeline::DiarizerLoader::shared().modelsOnThisThread(token);
    };
    live.warmVocabulary = [](const platform::CancellationToken& token) {
        pipeline::CtcModelLoader::shared().modelsOnThisThread(token);
    };
    live.isDownloaded = [](transcription::ModelFeature feature) {
        return transcription::SonavelModelProvisioning().isDownloaded(feature);
    };
    live.mainQueue = &platform::MainQueue::shared();
    live.scheduler = platform::Scheduler::shared();
    live.trace = [](const std::function<std::string()>& message) { program::Trace::log(message); };
    return live;
}

ModelWarmup& ModelWarmup::shared() {
    static ModelWarmup warmup(ModelWarmupEffects::live());
    return warmup;
}

ModelWarmup::ModelWarmup(ModelWarmupEffects effects)
    : effects_(std::move(effects)), cap_(*effects_.mainQueue, effects_.scheduler) {}

ModelWarmup::~ModelWarmup() {
    self_.reset();
    cap_.invalidate();
    cancel_.cancel();
}

std::string ModelWarmup::timeOutSentence() { return fmt::format("the models did not load within {}s", capSeconds); }

void ModelWarmup::start() {
    if (started_) return;
    started_ = true;
    startedAt_ = effects_.scheduler->now();

    const std::weak_ptr<ModelWarmup*> weak = self_;
    effects_.mainQueue->post([weak] {
        if (auto self = weak.lock()) (*self)->armCap();
    });
    loadsRunning_ = 2;
    load_ = std::jthread([this, token = cancel_.token(), weak] { loadBoth(token, weak); });
    vocabulary_ = std::jthread([this, token = cancel_.token(), weak] {
        if (auto message = messageOf(effects_.warmVocabulary, token); message && !token.isCancelled()) {
            if (effects_.trace) effects_.trace([&] { return "vocabulary boost model failed to load: " + *message; });
        }
        // Only the last of the loads to end says so.
        if (token.isCancelled() || --loadsRunning_ > 0) return;
        effects_.mainQueue->post([weak] {
            if (auto self = weak.lock()) (*self)->loadsEnded();
        });
    });
}

void ModelWarmup::whenLoadsEnded(std::function<void()> then) {
    if (started_ && loadsRunning_ == 0) {
        if (then) then();
        return;
    }
    whenLoadsEnded_ = std::move(then);
}

void ModelWarmup::loadsEnded() {
    if (!whenLoadsEnded_) return;
    auto then = std::move(whenLoadsEnded_);
    whenLoadsEnded_ = nullptr;
    then();
}

void ModelWarmup::loadBoth(platform::CancellationToken token, std::weak_ptr<ModelWarmup*> weak) {
    std::optional<std::string> diarizer;
    std::jthread diarizerLoad([&] { diarizer = messageOf(effects_.loadDiarizer, token); });
    std::optional<std::string> recogniser = messageOf(effects_.loadRecogniser, token);
    diarizerLoad.join();
    if (token.isCancelled()) return;
    // The recogniser's failure wins; only one message is kept.
    std::optional<std::string> message = recogniser ? recogniser : diarizer;
    const bool last = --loadsRunning_ == 0;
    effects_.mainQueue->post([weak, message, last] {
        auto self = weak.lock();
        if (!self) return;
        ModelWarmup& warmup = **self;
        // Settled already (the models were still to be fetched): the loads' end is still told.
        if (warmup.isReady_ && message && warmup.effects_.trace)
            warmup.effects_.trace([&] { return "the live models failed to load after the warm-up settled: " + *message; });
        warmup.settle(message);
        if (last) warmup.loadsEnded();
    });
}

void ModelWarmup::armCap() {
    // Both are asked, whatever the first answers.
    const bool live = effects_.isDownloaded && effects_.isDownloaded(transcription::ModelFeature::live);
    const bool speakerLabels = effects_.isDownloaded && effects_.isDownloaded(transcription::ModelFeature::speakerLabels);
    if (!live || !speakerLabels) {
        settle(std::string(stillDownloading));
        return;
    }
    cap_.scheduleOnce(std::chrono::seconds(capSeconds), [weak = std::weak_ptr<ModelWarmup*>(self_)] {
        if (auto self = weak.lock()) (*self)->settle(timeOutSentence());
    });
}

void ModelWarmup::settle(std::optional<std::string> message) {
    if (isReady_) return;
    // The message first, so that an observer woken by isReady already sees it.
    assign(failure_, message);
    assign(isReady_, true);
    cap_.invalidate();
    const double elapsed =
        startedAt_ ? std::chrono::duration<double>(effects_.scheduler->now() - *startedAt_).count() : 0.0;
    if (effects_.trace) effects_.trace([&] {
        std::string line = fmt::format("model warm-up settled after {:.1f}s", elapsed);
        if (message) line += ", with: " + *message;
        return line;
    });
}

}  // namespace quillbay::shell
