/*
 * Runs speech generation for a queue of texts on one background thread. Callers push strings into
 * a text channel; the loop trims and chunks each one, conditions the model on the chunk and sends
 * audio frames into a second channel. A session holds either IO models or state models, and
 * generateChunk picks the path from that. All stop requests go through the shared stop_ source,
 * while an exception in the loop fails the frame stream. The builders at the end load the models,
 * construct the session and start it.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-session.hpp"

#include <fmt/format.h>

#include "platform/concurrency/cancellation.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-model-store.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-text-chunking.hpp"

namespace sonavel {

using namespace PocketTtsSynthesizer;

namespace {
constexpr std::int64_t cacheLen = PocketTtsConstants::kvCacheMaxLen;
}

// The initialisers depend on the declaration order of the members: io_ is filled before the voice
// position is read from it, and that position is needed for the token limit. All cache layers are
// taken to stand at the same position, so the first one is read; a snapshot without positions
// counts as 0.
PocketTtsSession::PocketTtsSession(IOModels models, std::uint64_t seed, PocketTtsLanguage language, std::int64_t maxTokensPerChunk)
    : io_(std::move(models)),
      language_(language),
      voiceCachePosition_(io_->voiceKVSnapshot.positions.empty() ? 0
                                                                 : static_cast<std::int64_t>(io_->voiceKVSnapshot.positions.front()->value(0))),
      maxTokensPerChunk_(effectiveMaxTokensPerChunk(maxTokensPerChunk, voiceCachePosition_, cacheLen)),
      rng_(seed),
      texts_(platform::makeChannel<std::string>()),
      frameChannel_(platform::makeChannel<AudioFrame>()) {}

// Same dependency as above, with the position worked out from the voice data, because no cache has
// been filled yet at this point.
PocketTtsSession::PocketTtsSession(StateModels models, std::uint64_t seed, PocketTtsLanguage language, std::int64_t maxTokensPerChunk)
    : state_(std::move(models)),
      language_(language),
      voiceCachePosition_(PocketTtsSynthesizer::voiceCachePosition(state_->voiceData)),
      maxTokensPerChunk_(effectiveMaxTokensPerChunk(maxTokensPerChunk, voiceCachePosition_, cacheLen)),
      rng_(seed),
      texts_(platform::makeChannel<std::string>()),
      frameChannel_(platform::makeChannel<AudioFrame>()) {}

// The jthread's own destructor would signal only its own stop source, which the loop does not
// watch, and then wait for the loop. cancel() signals stop_ and closes the texts first, so that
// the wait can end.
PocketTtsSession::~PocketTtsSession() { cancel(); }

// The lock keeps the assignment of generation_ apart from the join in cancel(). The loop captures
// this, so the session must outlive the thread; the destructor sees to that by joining.
void PocketTtsSession::start() {
    std::lock_guard guard(lock_);
    generation_ = std::jthread([this] { generateLoop(stop_.get_token()); });
}

// The callback holds a copy of stop_, and copies of a stop_source share one stop state. It
// therefore works even if the stream outlives the session.
FrameStream PocketTtsSession::frames() const {
    // A reader that goes away stops the loop; it never waits for it.
    return FrameStream(frameChannel_.second, nullptr, [stop = stop_]() mutable { stop.request_stop(); });
}

FrameStream PocketTtsSession::framesKeepingAlive(std::shared_ptr<PocketTtsSession> session) {
    // Copied out before the session pointer is moved into the callback below; afterwards session
    // would be null. If the callback holds the last owner, letting go of it also runs the
    // destructor, which joins the loop.
    auto receiver = session->frameChannel_.second;
    return FrameStream(std::move(receiver), nullptr, [session = std::move(session)] { session->stop_.request_stop(); });
}

void PocketTtsSession::enqueue(std::string text) { texts_.first.send(std::move(text)); }

void PocketTtsSession::finish() { texts_.first.finish(); }

void PocketTtsSession::cancel() {
    std::lock_guard guard(lock_);
    // The stop request and the closing of the texts must come before the join, or the join could
    // wait for a loop that is itself waiting for text. A second call finds the thread no longer
    // joinable and returns. The id check keeps the generation thread from joining itself.
    stop_.request_stop();
    texts_.first.finish();
    if (generation_.joinable() && generation_.get_id() != std::this_thread::get_id()) generation_.join();
}

void PocketTtsSession::generateLoop(const std::stop_token& stop) {
    const auto& sender = frameChannel_.first;
    try {
        std::int64_t utteranceIndex = 0;
        const platform::CancellationToken cancellation(stop);
        while (const auto text = texts_.second.next(cancellation)) {
            // A text may be handed out just as the stop arrives, so this is checked again before
            // the work of chunking.
            if (stop.stop_requested()) break;
            const auto trimmed = platform::trimmingWhitespaceAndNewlines(*text);
            // A blank text takes no utterance index: "a", " ", "b" give frames with indices 0 and
            // 1.
            if (trimmed.empty()) continue;
            // The preferred chunk size is capped by the session's limit, which may have been
            // lowered because a long voice leaves less room in the cache.
            const auto chunks = chunkTextWithMetadata(trimmed, constants().tokenizer, maxTokensPerChunk_,
                                                      std::min<std::int64_t>(maxTokensPerChunk_, PocketTtsConstants::preferredTokensPerChunk),
                                                      voiceCachePosition_, language_, cacheLen);
            const auto count = static_cast<std::int64_t>(chunks.size());
            logger_.info(fmt::format("Session enqueued '{}', {} chunk(s)", trimmed, count));
            for (std::int64_t index = 0; index < count && !stop.stop_requested(); ++index)
                if (!generateChunk(chunks[static_cast<std::size_t>(index)], index, count, utteranceIndex, stop)) break;
            ++utteranceIndex;
        }
        sender.finish();
    } catch (...) {
        // An exception leaving the thread function would terminate the process, so it goes to the
        // frame reader instead. The loop ends here and texts still queued are not spoken.
        sender.fail(std::current_exception());
    }
}

bool PocketTtsSession::generateChunk(const TextChunk& chunk, std::int64_t chunkIndex, std::int64_t chunkCount, std::int64_t utteranceIndex,
                                     const std::stop_token& stop) {
    if (state_) {
        if (!platform::supportsLatestModelFeatures())
            throw PocketTTSError::processingFailed("PocketTTS `.aneState` placement requires macOS 15+/iOS 18+");
        return generateChunkStateful(chunk, chunkIndex, chunkCount, utteranceIndex, stop);
    }
    auto& io = *io_;
    const auto normalized = normalizeText(chunk.text, chunk.isMidSentence, language_);
    logger_.info(fmt::format("Session chunk {}: '{}'", chunkIndex, normalized.text));
    const auto& constants = *io.constants;
    const auto tokens = normalized.text.empty() ? std::vector<int>{} : constants.tokenizer.encode(normalized.text);
    const auto embeddings = embedTokens(tokens, constants);
    // The text is appended to this local clone, so the voice snapshot stays as it was for the next
    // chunk. The Mimi state and rng_ are passed as the session's own objects, because they carry
    // on from chunk to chunk.
    auto state = cloneKVCacheState(io.voiceKVSnapshot);
    const auto& geometry = io.frameModels.geometry;
    const auto& cond = io.conditioning;
    appendTextConditioning(state, embeddings, cond.condModel, cond.condLayerKeys, &cond.condPrefillModel,
                           cond.condPrefillLayerKeys, cond.useCondPrefill, geometry);
    return runChunkFrames(
        state, chunk.text, normalized.framesAfterEos, io.frameModels, io.mimiState, rng_, stop,
        [&](std::vector<float> samples, std::int64_t step) {
            frameChannel_.first.send({std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        },
        [&](std::int64_t step) { logger_.info(fmt::format("Session chunk {} EOS at step {}", chunkIndex, step)); });
}

namespace PocketTtsSynthesizer {

std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
                                              std::optional<std::uint64_t> seed, PocketTtsLanguage language) {
    const auto store = requiredModelStore();
    const float resolvedTemperature = temperature.value_or(defaultTemperature(language));
    // Decided before anything is loaded, since the stateful path needs other models and does its
    // voice conditioning later, on the generation thread.
    if (store->placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(voiceData, resolvedTemperature, seed, language, PocketTtsConstants::maxTokensPerChunk);

    const auto constants = store->constants();
    auto cond = conditioningModels(*store);
    auto frames = frameModels(*store, resolvedTemperature);
    auto mimiState = loadMimiInitialState(store->repoDir(), frames.mimiKeys);
    const std::uint64_t resolvedSeed = seed ? *seed : randomSeed();
    // The voice is conditioned here, on the caller's thread, so a failure throws from makeSession
    // and not through the frame stream. It uses cond and frames, which must not be moved into the
    // models before this call.
    auto snapshot = prefillKVCache(voiceData, {}, constants->bosBeforeVoice, cond.condModel, cond.condLayerKeys, &cond.condPrefillModel,
                                   cond.condPrefillLayerKeys, cond.useCondPrefill, frames.geometry);
    PocketTtsSession::IOModels models{std::move(snapshot), std::move(mimiState), constants, std::move(cond), std::move(frames)};
    const auto position = models.voiceKVSnapshot.positions.empty()
                              ? 0
                              : static_cast<std::int64_t>(models.voiceKVSnapshot.positions.front()->value(0));
    logger().info(fmt::format("Session voice prefill at position {}", position));
    auto session = std::make_shared<PocketTtsSession>(std::move(models), resolvedSeed, language, PocketTtsConstants::maxTokensPerChunk);
    session->start();
    return session;
}

// Only loads and checks; the engine and the voice snapshot are made by the first chunk. Errors in
// the voice data found there reach the caller through the frame stream.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData, float temperature, std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language, std::int64_t maxTokensPerChunk) {
    const auto store = requiredModelStore();
    if (!platform::supportsLatestModelFeatures())
        throw PocketTTSError::processingFailed(
            "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models).");
    const auto constants = store->constants();
    const auto stateModels = store->stateModels();
    const auto mimiModel = store->mimiDecoder();
    const auto mimiKeys = store->mimiDecoderKeys();
    const auto root = store->repoDir();
    auto mimiState = loadMimiInitialState(root, mimiKeys);
    const std::uint64_t resolvedSeed = seed ? *seed : randomSeed();
    auto session = std::make_shared<PocketTtsSession>(
        PocketTtsSession::StateModels{stateModels, voiceData, std::move(mimiState), constants, mimiModel, mimiKeys, temperature, store->geometry()},
        resolvedSeed, language, maxTokensPerChunk);
    session->start();
    return session;
}

}  // namespace PocketTtsSynthesizer

// Reached only from the generation loop, which is why engine_ and voiceSnapshot_ are filled on
// first use without a lock.
PocketTtsStateEngine& PocketTtsSession::stateEngine() {
    if (!engine_) {
        if (!state_) throw PocketTTSError::processingFailed("PocketTTS state session missing multifunction models");
        engine_ = std::make_unique<PocketTtsStateEngine>(state_->stateModels, state_->geometry.layers, state_->geometry);
    }
    return *engine_;
}

// Gives the cache contents with just the voice in them, made once and then reused. A ready-made
// cache is converted without running the model, a voice without a prompt gives an all-zero cache
// at position 0, and an audio prompt is run through the engine. The last two overwrite the
// engine's state, so the caller must reset the engine before adding text.
const PocketTtsStateEngine::Fp16Snapshot& PocketTtsSession::stateVoiceFp16Snapshot(PocketTtsStateEngine& engine) {
    if (voiceSnapshot_) return *voiceSnapshot_;
    if (!state_) throw PocketTTSError::processingFailed("PocketTTS state session missing voice data");
    const auto& voice = state_->voiceData;
    const auto width = static_cast<std::size_t>(state_->geometry.embeddingDim);
    if (voice.cacheSnapshot) {
        voiceSnapshot_ = PocketTtsStateEngine::fp16Snapshot(*voice.cacheSnapshot, state_->geometry.layers, state_->geometry);
    } else if (voice.promptLength < 1) {
        engine.resetToZero();
        voiceSnapshot_ = engine.captureSnapshot();
    } else {
        const auto& bos = state_->constants->bosBeforeVoice;
        if (!bos) throw PocketTTSError::processingFailed("PocketTTS cloned-voice prefill requires bos_before_voice constant. Re-download the language pack");
        // With promptLength 3 and width 4 the prompt must hold at least 12 floats; further ones
        // are ignored. The beginning-of-sequence values go in front, hence the promptLength + 1
        // rows in the prefill below.
        const auto promptValues = static_cast<std::size_t>(voice.promptLength) * width;
        if (voice.audioPrompt.size() < promptValues)
            throw PocketTTSError::processingFailed(fmt::format("PocketTTS voice prompt has {} floats, fewer than {} rows of {}",
                                                               voice.audioPrompt.size(), voice.promptLength, width));
        std::vector<float> flat(*bos);
        flat.insert(flat.end(), voice.audioPrompt.begin(), voice.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptValues));
        engine.resetToZero();
        engine.prefill(flat, voice.promptLength + 1);
        voiceSnapshot_ = engine.captureSnapshot();
    }
    logger_.info(fmt::format("Session state voice snapshot ready at position {}", static_cast<std::int64_t>(voiceSnapshot_->position)));
    return *voiceSnapshot_;
}

bool PocketTtsSession::generateChunkStateful(const TextChunk& chunk, std::int64_t chunkIndex, std::int64_t chunkCount,
                                             std::int64_t utteranceIndex, const std::stop_token& stop) {
    auto& engine = stateEngine();
    const auto& snapshot = stateVoiceFp16Snapshot(engine);
    auto& parts = *state_;
    const auto normalized = normalizeText(chunk.text, chunk.isMidSentence, language_);
    logger_.info(fmt::format("Session chunk {} (state): '{}'", chunkIndex, normalized.text));
    const auto tokens = normalized.text.empty() ? std::vector<int>{} : parts.constants->tokenizer.encode(normalized.text);
    std::vector<float> flat;
    for (const auto& vector : embedTokens(tokens, *parts.constants)) flat.insert(flat.end(), vector.begin(), vector.end());
    // Overwrites the cache buffers and the position, which removes the previous chunk's text and
    // frames. Without text the prefill does nothing and generation starts right after the voice.
    engine.reset(snapshot);
    engine.prefill(flat, static_cast<std::int64_t>(tokens.size()));
    const auto conditionEnd = static_cast<std::int64_t>(engine.position());
    logger_.info(fmt::format("State KV prefilled to position {}", conditionEnd));
    const auto capacity = parts.geometry.positions;
    // Each frame takes one cache position. With capacity 512 and conditioning ending at 200 there
    // is room for 312 frames, so an estimate of 400 is cut to 312 while one of 100 stands.
    const auto room = std::max<std::int64_t>(capacity - conditionEnd, 0);
    const auto maxFrames = std::min(room, estimateMaxFrames(chunk.text));
    const std::int64_t tail = normalized.framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::vector<float> sequence = parts.constants->bosEmbedding;
    std::optional<std::int64_t> eosStep;
    for (std::int64_t step = 0; step < maxFrames; ++step) {
        if (stop.stop_requested()) return false;
        std::array<float, PocketTtsConstants::latentDim> noise{};
        fillFlowNoise(rng_, parts.temperature, noise);
        auto frame = engine.generateFrame(sequence, noise);
        // Only the first end-of-speech signal sets eosStep; later ones do not extend the tail.
        // With eosStep 40 and a tail of 5, frames 40 to 44 are sent; the frame of step 45 is
        // generated but dropped before decoding.
        if (!eosStep && frame.eosLogit > PocketTtsConstants::eosThreshold) {
            logger_.info(fmt::format("Session chunk {} (state) EOS at step {}", chunkIndex, step));
            eosStep = step;
        } else if (eosStep && step >= *eosStep + tail) {
            break;
        }
        auto samples = runMimiDecoder(frame.latent, parts.mimiState, parts.mimiModel, parts.mimiKeys);
        frameChannel_.first.send({std::move(samples), step, chunkIndex, chunkCount, utteranceIndex});
        // Each latent is the input of the next step, the first step using the BOS embedding. It is
        // moved only after the decoder has read it.
        sequence = std::move(frame.latent);
    }
    // Tested before the capacity check, so that a stop during the last frame is not reported as an
    // exhausted cache.
    if (stop.stop_requested()) return false;
    // Running out of room is an error only if the tail was cut short. With room 45, eosStep 40 and
    // tail 5 the chunk is complete; with room 44 it throws, although its frames were already sent.
    // Reaching an estimate smaller than the room counts as a normal end, even without an
    // end-of-speech signal.
    if (maxFrames == room && (!eosStep || room < *eosStep + tail))
        throw PocketTTSError::processingFailed(fmt::format(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position {}, capacity {}",
            conditionEnd, capacity));
    return true;
}

}  // namespace sonavel
