/*
 * Runs a whole synthesis: the calling thread alternates between the language model and the depth
 * decoder, while a second thread turns finished frames into samples. Frames travel one way through
 * a queue, and the samples, first-audio time or failure come back in an outcome that is read only
 * after the thread is joined. The codec worker and the noise scratch belong to the runtime and are
 * reused, so one runtime can carry one synthesis at a time.
 */
#include "sonavel/tts/lfm3audio/lfm3audio-speech-runtime.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "platform/random/random-bytes.hpp"
#include "platform/time/elapsed.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-config.hpp"
#include "sonavel/asr/lfm3audio/lfm3audio-error.hpp"
#include "sonavel/shared/app-logger.hpp"

namespace sonavel {
namespace {

using Clock = std::chrono::steady_clock;

using platform::secondsSince;

const AppLogger& speechLogger() {
    static const AppLogger logger("LFM3AudioSpeech");
    return logger;
}

}  // namespace

std::string_view rawValue(LFM3AudioVoice voice) { return voice == LFM3AudioVoice::female ? "female" : "male"; }

// Inverse of rawValue; the match is exact, so other spellings or letter case give no value.
std::optional<LFM3AudioVoice> lfm3AudioVoiceFromRawValue(std::string_view raw) {
    if (raw == "female") return LFM3AudioVoice::female;
    if (raw == "male") return LFM3AudioVoice::male;
    return std::nullopt;
}

LFM3AudioSpeechRuntime::LFM3AudioSpeechRuntime(LFM3AudioSpeechModels models, std::shared_ptr<LFM3AudioDepthModel> coreAIDepth)
    : models_(std::move(models)), coreAIDepth_(std::move(coreAIDepth)) {
    if (const auto* depth = std::get_if<LFM3AudioSpeechModels::CoreMLDepth>(&models_.depth)) {
        coreMLDepth_ = std::make_unique<LFM3AudioDepthDecoder>(depth->depthIn, depth->depthPass, depth->tables, sampling_);
    }
    // Either decoder will do; when both are present, synthesize() uses the one passed in.
    if (!coreMLDepth_ && !coreAIDepth_) throw LFM3AudioError::invalidModel("no depth decoder loaded");
    codebook_ = {models_.codebook};
    codecWorker_ = std::make_unique<LFM3AudioCodecWorker>(models_.codec, models_.codecHead);
}

LFM3AudioSpeechRuntime::~LFM3AudioSpeechRuntime() = default;

namespace {

// What the codec thread hands back.
struct CodecOutcome {
    std::vector<float> samples;
    std::optional<Clock::time_point> firstAudio;
    // Carries an exception across the join, since one that left the thread's function would end
    // the process.
    std::exception_ptr failure;
};

// Runs on the codec thread until the queue ends, so onAudio is called there, often while later
// frames are still being generated.
void decodeFrames(LFM3AudioCodecWorker& codec, LFM3AudioFrameQueue& queue,
                  const std::function<void(const std::vector<float>&)>& onAudio, CodecOutcome& outcome) {
    try {
        while (auto batch = queue.next()) {
            std::vector<float> samples;
            for (std::size_t at = 0; at < batch->size();) {
                const std::size_t left = batch->size() - at;
                // Takes the largest call that fits: a batch of 31 frames goes as 25, 4, 1 and 1. A
                // missing larger function falls back to smaller ones.
                const std::size_t take = left >= 25 && codec.hasFunction(25) ? 25 : left >= 4 && codec.hasFunction(4) ? 4 : 1;
                const std::vector<LFM3AudioFrame> chunk(batch->begin() + std::ptrdiff_t(at),
                                                        batch->begin() + std::ptrdiff_t(at + take));
                at += take;
                const auto decoded = codec.decode(chunk, false);
                samples.insert(samples.end(), decoded.begin(), decoded.end());
            }
            if (samples.empty()) continue;
            // Stamped before the callback, so the time the listener takes does not count towards
            // the latency.
            if (!outcome.firstAudio) outcome.firstAudio = Clock::now();
            if (onAudio) onAudio(samples);
            outcome.samples.insert(outcome.samples.end(), samples.begin(), samples.end());
        }
        // Only after the last frame can the codec release the samples it held back for overlap.
        const auto tail = codec.push({}, true);
        if (!tail.empty()) {
            if (onAudio) onAudio(tail);
            outcome.samples.insert(outcome.samples.end(), tail.begin(), tail.end());
        }
    } catch (...) {
        outcome.failure = std::current_exception();
    }
}

}  // namespace

LFM3AudioSynthesis LFM3AudioSpeechRuntime::synthesize(LFM3AudioLanguageModel& languageModel,
                                                      const std::vector<std::int32_t>& promptIds,
                                                      std::optional<std::uint64_t> seed, int maxFrames,
                                                      const std::function<void(const std::vector<float>&)>& onAudio) {
    const auto start = Clock::now();
    // Must come before the thread starts, as from then on the worker is in that thread's hands.
    codecWorker_->reset();
    LFM3AudioFrameQueue queue;
    CodecOutcome outcome;
    // Joined on every way out: finishing the queue ends its loop.
    std::jthread codec([&] { decodeFrames(*codecWorker_, queue, onAudio, outcome); });
    // Declared after the thread and so destroyed before it: the queue is finished first, otherwise
    // the thread's own destructor would wait for a loop that never ends. On the normal path the
    // thread is already joined and the joinable test skips it.
    struct FinishOnExit {
        LFM3AudioFrameQueue& queue;
        std::jthread& thread;
        ~FinishOnExit() {
            queue.finish();
            if (thread.joinable()) thread.join();
        }
    } finishOnExit{queue, codec};

    // A given seed repeats the same sequence of draws.
    LFM3AudioRandom random{seed ? *seed : platform::randomUInt64()};
    languageModel.reset();
    LFM3AudioPresenceHistory history(sampling_.window);
    const auto suppressText = LFM3AudioWant::nextToken(LFM3AudioConfig::Token::placeholders());
    auto result = languageModel.feed(LFM3AudioRows::tokenIds(promptIds), LFM3AudioWant::lastHidden());

    int frames = 0, textTokens = 0;
    double lmTime = 0, depthTime = 0;
    bool audio = true, finished = false;
    // Tested after a frame or token is counted and before the next feed, so no model call is spent
    // on a result nobody reads. The frame that reaches maxFrames is still queued.
    const auto limitReached = [&] { return frames >= maxFrames || textTokens > maxTextTokens; };
    while (true) {
        if (audio) {
            auto t = Clock::now();
            const auto draw = LFM3AudioDepthFrame::draw(random, uniforms_);
            LFM3AudioFrame codes{};
            if (coreAIDepth_) {
                codes = coreAIDepth_->frame(result.lastHidden, draw, history.mask());
            } else if (coreMLDepth_) {
                codes = coreMLDepth_->frame(result.lastHidden, draw, history);
            } else {
                throw LFM3AudioError::speechNotLoaded();
            }
            depthTime += secondsSince(t);
            std::vector<std::uint16_t> rows;
            // An end code in a single codebook ends the audio stretch. That frame is not played,
            // counted or added to the history; the model is fed a frame made only of end codes and
            // then asked for text.
            if (std::find(codes.begin(), codes.end(), LFM3AudioCodebook::endOfAudio) != codes.end()) {
                LFM3AudioFrame ended;
                ended.fill(LFM3AudioCodebook::endOfAudio);
                rows = codebook_.embed(ended);
                audio = false;
            } else {
                history.push(codes);
                ++frames;
                queue.push(codes);
                rows = codebook_.embed(codes);
            }
            if (limitReached()) break;
            t = Clock::now();
            result = languageModel.feed(LFM3AudioRows::embeddingRows(std::move(rows)),
                                        audio ? LFM3AudioWant::lastHidden() : suppressText);
            lmTime += secondsSince(t);
        } else {
            const std::int32_t token = result.nextToken;
            if (LFM3AudioConfig::Token::eos().contains(token)) {
                // Only an end token sets this; stopping at a limit leaves the synthesis marked
                // unfinished.
                finished = true;
                break;
            }
            ++textTokens;
            // Text tokens are fed back but not kept, and the loop goes on with text until the
            // resume token switches it to audio frames.
            audio = token == LFM3AudioConfig::audioResume;
            if (limitReached()) break;
            const auto t = Clock::now();
            result = languageModel.feed(LFM3AudioRows::tokenIds({token}), audio ? LFM3AudioWant::lastHidden() : suppressText);
            lmTime += secondsSince(t);
        }
    }

    // Finishing before joining lets the codec thread drain the queue and return. Only after the
    // join may outcome be read without a lock.
    queue.finish();
    codec.join();
    // The loop above does not watch the codec, so its failure surfaces here, after generation has
    // ended.
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    // Milliseconds per frame; the lower bound of 1 avoids dividing by zero when no frame was made.
    // The prompt's feed is not part of lmTime.
    const double perFrame = 1000.0 / std::max(frames, 1);
    speechLogger().debug(fmt::format("TTS {} frames: LM {:.2f} ms/frame, depth {:.2f} ms/frame", frames, lmTime * perFrame,
                                     depthTime * perFrame));
    LFM3AudioSynthesis synthesis;
    synthesis.samples = std::move(outcome.samples);
    synthesis.frames = frames;
    synthesis.finished = finished;
    synthesis.processingTime = secondsSince(start);
    if (outcome.firstAudio) synthesis.firstAudioLatency = std::chrono::duration<double>(*outcome.firstAudio - start).count();
    return synthesis;
}

}  // namespace sonavel
