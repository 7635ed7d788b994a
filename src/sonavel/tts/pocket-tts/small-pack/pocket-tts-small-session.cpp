/*
 * Speaks queued texts on one thread and hands the audio out through a channel. enqueue feeds the
 * text channel, generateLoop splits each text into chunks, and generateChunk restores the voice
 * before it runs frames one by one. Once started, only the generation thread uses the engine, so
 * that needs no lock; the mutex guards just the hand-over of the frame reader. Finishing the input
 * lets queued texts play out, whereas a stop request drops them.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-flow.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-text-chunking.hpp"

namespace sonavel {
namespace {

const AppLogger& sessionLogger() {
    static const AppLogger instance("PocketTtsSmallSession");
    return instance;
}

// Built anew rather than replaced in place, which GCC 12 misreads as an overlapping copy.
std::string replacingAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string result;
    result.reserve(text.size());
    // The search resumes behind each match, so inserted text is not scanned again. from must not
    // be empty: an empty pattern would match at start forever.
    for (std::size_t start = 0;;) {
        const std::size_t at = text.find(from, start);
        result.append(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return result;
        result.append(to);
        start = at + from.size();
    }
}

}  // namespace

// Plain new is used because the constructor is private, out of reach of std::make_shared. The
// session comes back idle, and texts sent before start() wait in the channel.
std::shared_ptr<PocketTtsSmallSession> PocketTtsSmallSession::make(std::unique_ptr<PocketTtsSmallEngine> engine,
                                                                   Configuration configuration) {
    return std::shared_ptr<PocketTtsSmallSession>(
        new PocketTtsSmallSession(std::move(engine), std::move(configuration), platform::makeChannel<AudioFrame>()));
}

// The session keeps no reader of its own frames, so that the last consumer's going is seen.
PocketTtsSmallSession::PocketTtsSmallSession(std::unique_ptr<PocketTtsSmallEngine> engine, Configuration configuration,
                                             std::pair<platform::ChannelSender<AudioFrame>, platform::ChannelReceiver<AudioFrame>> frames)
    : engine_(std::move(engine)),
      configuration_(std::move(configuration)),
      frameOutput_(std::move(frames.first)),
      frames_(std::move(frames.second)) {}

// The generation thread works on this object's members, so it has to be joined before they are
// destroyed.
PocketTtsSmallSession::~PocketTtsSmallSession() { cancel(); }

// The exchange under the lock leaves the member empty, so two simultaneous callers cannot both
// receive the reader.
std::optional<platform::ChannelReceiver<PocketTtsSmallSession::AudioFrame>> PocketTtsSmallSession::frames() {
    std::lock_guard guard(lock_);
    return std::exchange(frames_, std::nullopt);
}

void PocketTtsSmallSession::enqueue(std::string text) { texts_.first.send(std::move(text)); }

void PocketTtsSmallSession::finish() { texts_.first.finish(); }

void PocketTtsSmallSession::cancel() {
    generation_.request_stop();
    texts_.first.finish();
    // A thread joining itself would deadlock or throw, hence the id test. joinable() is false when
    // start() was not called or an earlier cancel() has already joined.
    if (generation_.joinable() && generation_.get_id() != std::this_thread::get_id()) generation_.join();
}

void PocketTtsSmallSession::start() {
    generation_ = std::jthread([this](std::stop_token stop) { generateLoop(std::move(stop)); });
    // However the frames end (finished, failed, or their last reader gone), generation stops.
    // The handler may run on the generation thread itself, so it only asks; cancel() joins.
    frameOutput_.onTermination([stop = generation_.get_stop_source(), input = texts_.first]() mutable {
        // The handler holds its own copies of the stop source and the sender instead of this, so
        // it does not depend on the session's lifetime.
        stop.request_stop();
        input.finish();
    });
}

std::string PocketTtsSmallSession::normalized(std::string_view text) const {
    std::string result;
    if (configuration_.textNormalizer) {
        result = configuration_.textNormalizer(text);
    } else {
        result = replacingAll(text, "\u2013", ",");
        result = replacingAll(result, "\u2014", ",");
        result = replacingAll(result, "\u2019", "'");
        result = replacingAll(result, "\u2018", "'");
    }
    // Trimming follows a custom normalizer too, so a text of mere whitespace becomes empty and
    // generateLoop skips it.
    return platform::trimmingWhitespaceAndNewlines(result);
}

void PocketTtsSmallSession::generateLoop(std::stop_token stop) {
    const auto& state = configuration_.constants->state;
    std::int64_t utterance = 0;
    try {
        while (true) {
            const auto next = texts_.second.next(platform::CancellationToken(stop));
            if (!next || stop.stop_requested()) break;
            const std::string text = normalized(*next);
            // A skipped text does not use up an utterance index, so the indices in the frames stay
            // consecutive.
            if (text.empty()) continue;
            const std::int64_t maxTokens =
                PocketTtsSynthesizer::effectiveMaxTokensPerChunk(512, configuration_.voicePosition, state.kvCacheLen);
            // The second limit is capped at 50 but does not exceed the first: maxTokens 400 gives
            // 50, and 30 gives 30.
            const auto chunks = PocketTtsSynthesizer::chunkTextWithMetadata(
                text, configuration_.constants->tokenizer, maxTokens, std::min<std::int64_t>(maxTokens, 50),
                configuration_.voicePosition, PocketTtsLanguage::english, state.kvCacheLen);
            sessionLogger().info(fmt::format("Small session enqueued '{}', {} chunk(s)", text, chunks.size()));
            engine_->beginUtterance();
            const auto count = static_cast<std::int64_t>(chunks.size());
            for (std::int64_t i = 0; i < count && !stop.stop_requested(); ++i)
                generateChunk(chunks[i].text, chunks[i].isMidSentence, i, count, utterance, stop);
            ++utterance;
        }
        // A stop also ends here, so readers see a cancelled stream finish normally.
        frameOutput_.finish();
    } catch (...) {
        // An exception leaving the thread function would terminate the process, so it is passed to
        // the frame reader.
        frameOutput_.fail(std::current_exception());
    }
}

void PocketTtsSmallSession::generateChunk(const std::string& text, bool isMidSentence, std::int64_t chunkIndex,
                                          std::int64_t chunkCount, std::int64_t utteranceIndex, const std::stop_token& stop) {
    const auto& constants = *configuration_.constants;
    const auto& arch = constants.arch;
    const auto prepared = PocketTtsSynthesizer::normalizeText(text, isMidSentence, PocketTtsLanguage::english);
    const std::vector<int> tokens = constants.tokenizer.encode(prepared.text);
    const std::vector<std::int64_t> ids(tokens.begin(), tokens.end());
    // The reset drops the previous chunk's entries, prefill then adds this chunk's text, and only
    // after that does position() show what room is left for frames.
    engine_->reset(configuration_.voiceSnapshot);
    engine_->prefill(constants.embed(ids), static_cast<std::int64_t>(ids.size()));
    const auto position = static_cast<std::int64_t>(engine_->position());
    sessionLogger().info(fmt::format("Small chunk {}: '{}' ({} tokens, KV at {})", chunkIndex, prepared.text, ids.size(), position));

    const std::int64_t capacity = constants.state.kvCacheLen;
    const std::int64_t remaining = capacity - position;
    // The clamp to 0 keeps the budget from going negative when conditioning has already passed the
    // capacity.
    const std::int64_t budget = std::min(std::max<std::int64_t>(remaining, 0), PocketTtsSynthesizer::estimateMaxFrames(prepared.text));
    const std::int64_t tail = prepared.framesAfterEos + arch.framesAfterEosExtra();
    const std::vector<float> ramp = arch.fadeInRamp();

    // The first step starts from the BOS embedding; each later one takes the latent of the frame
    // before it.
    std::vector<float> sequence = constants.bosEmbedding;
    std::vector<float> noise(static_cast<std::size_t>(arch.ldim));
    bool eosSeen = false;
    std::int64_t eosStep = 0;
    for (std::int64_t step = 0; step < budget; ++step) {
        if (stop.stop_requested()) break;
        fillFlowNoise(configuration_.rng, configuration_.temperature, noise);
        auto frame = engine_->generateDecodeFrame(sequence, noise);
        // A high logit before minFramesBeforeEos is not remembered; a later frame has to exceed
        // the threshold again.
        if (!eosSeen && step >= arch.minFramesBeforeEos && frame.eosLogit > arch.eosThreshold) {
            sessionLogger().info(fmt::format("Small chunk {} EOS at step {}", chunkIndex, step));
            eosStep = step;
            eosSeen = true;
        }
        // The test precedes the send, so the frame at eosStep + tail is generated but not
        // delivered. EOS at step 40 with a tail of 3 sends frames up to 42.
        if (eosSeen && step >= eosStep + tail) break;
        if (step == 0)
            for (std::size_t i = 0; i < std::min(frame.audio.size(), ramp.size()); ++i) frame.audio[i] *= ramp[i];
        frameOutput_.send(AudioFrame{std::move(frame.audio), step, chunkIndex, chunkCount, utteranceIndex});
        if (step + 1 == budget) break;
        sequence = std::move(frame.latent);
    }

    if (stop.stop_requested()) return;
    // True when the cache, not the length estimate, set the budget. With 100 slots remaining and a
    // tail of 3, EOS at step 97 still fits because 97 + 3 is 100, while EOS at 98 throws. Hitting
    // the estimate alone only logs a warning.
    const bool cacheBound = remaining == budget || (remaining < 0 && budget == 0);
    if (cacheBound) {
        if (eosSeen && eosStep + tail <= remaining) return;
        throw PocketTTSError::processingFailed(fmt::format(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position {}, capacity {}",
            position, capacity));
    }
    if (!eosSeen) sessionLogger().warning(fmt::format("Small chunk {} reached the frame limit ({}) without EOS", chunkIndex, budget));
}

}  // namespace sonavel
