/*
 * Turns text into audio frames spoken in a given voice, either as a stream or gathered into one
 * WAV. The gathering calls read the stream to its end, so both share one path. That path settles
 * voice, temperature and token budget on the caller's thread, then hands the text to a session in
 * the stateful placement, or cuts it into chunks for a Generator on a thread of its own. The
 * generator prefills a cache per chunk, and its frame loop sends samples through a channel that
 * also carries a failure to the reader. Copies of a stream share one holder, whose release stops
 * the thread.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-synthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "platform/random/random-bytes.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-model-store.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-session.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-text-chunking.hpp"
#include "sonavel/tts/shared/audio-post-processor.hpp"

namespace sonavel::PocketTtsSynthesizer {
namespace {

// The token budget and the chunk fitting are both measured against this length.
constexpr std::int64_t cacheLen = PocketTtsConstants::kvCacheMaxLen;

// Everything one streaming call copies out of the store before generation moves to its thread.
struct Generator {
    std::shared_ptr<const PocketTtsConstantsBundle> constants;
    PocketTtsVoiceData voiceData;
    std::vector<TextChunk> chunks;
    ConditioningModels conditioning;
    FrameModels frameModels;
    MimiState mimiState;
    SeededRNG rng;
    PocketTtsLanguage language{};

    // Runs on the worker thread. A stop leaves the loop early but still finishes the channel, so
    // the reader sees a normal end; an exception skips finish and is reported by startGenerator
    // instead.
    void generate(const platform::ChannelSender<AudioFrame>& frames, const std::stop_token& stop) {
        const auto chunkCount = static_cast<std::int64_t>(chunks.size());
        for (std::int64_t i = 0; i < chunkCount; ++i) {
            const auto& chunk = chunks[static_cast<std::size_t>(i)];
            // Besides the text to encode, this yields how many frames to keep after end of speech,
            // which the frame loop below needs.
            const auto normalized = normalizeText(chunk.text, chunk.isMidSentence, language);
            logger().info(fmt::format("Stream chunk {}/{}: '{}'", i + 1, chunkCount, normalized.text));
            const auto tokens = normalized.text.empty() ? std::vector<int>{} : constants->tokenizer.encode(normalized.text);
            const auto embeddings = embedTokens(tokens, *constants);
            const auto& cond = conditioning;
            auto state = prefillKVCache(voiceData, embeddings, constants->bosBeforeVoice, cond.condModel, cond.condLayerKeys,
                                        &cond.condPrefillModel, cond.condPrefillLayerKeys, cond.useCondPrefill, frameModels.geometry);
            const bool finished = runChunkFrames(
                state, chunk.text, normalized.framesAfterEos, frameModels, mimiState, rng, stop,
                [&](std::vector<float> samples, std::int64_t step) { frames.send({std::move(samples), step, i, chunkCount, std::nullopt}); },
                [&](std::int64_t step) { logger().info(fmt::format("Stream chunk {} EOS at step {}", i + 1, step)); });
            if (!finished) break;
        }
        frames.finish();
    }
};

FrameStream startGenerator(std::shared_ptr<Generator> generator) {
    auto [sender, receiver] = platform::makeChannel<AudioFrame>();
    auto worker = std::make_shared<std::jthread>([generator, sender](std::stop_token stop) {
        // An exception leaving a thread's function would terminate the program, so whatever
        // generation throws is passed to the reader through the channel.
        try {
            generator->generate(sender, stop);
        } catch (...) {
            sender.fail(std::current_exception());
        }
    });
    // A consumer that goes away stops the generation at its next check.
    std::weak_ptr<std::jthread> weakWorker = worker;
    // The handler holds the thread weakly, so it does not prolong the thread's life and does
    // nothing once the thread object is gone.
    sender.onTermination([weakWorker] {
        if (const auto running = weakWorker.lock()) running->request_stop();
    });
    return FrameStream(std::move(receiver), std::move(worker));
}

}  // namespace

// One per stream, shared by its copies. It cannot be copied itself, so the stop request and the
// release callback happen once, when the last stream copy goes.
struct FrameStream::Holder {
    Holder(platform::ChannelReceiver<AudioFrame> frames, std::shared_ptr<std::jthread> worker, std::function<void()> onRelease)
        : frames(std::move(frames)), worker(std::move(worker)), onRelease(std::move(onRelease)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    // Declared before worker and therefore destroyed after it: when the holder has the last
    // reference to the thread, the join happens while the receiver still exists.
    platform::ChannelReceiver<AudioFrame> frames;
    std::shared_ptr<std::jthread> worker;
    std::function<void()> onRelease;
    ~Holder() {
        // The last reader gone: generation stops at its next check and its thread is joined.
        if (worker) worker->request_stop();
        // This is still the destructor's body, so the callback runs after the stop request but
        // before the members, and with them the thread, are released.
        if (onRelease) onRelease();
    }
};

FrameStream::FrameStream(platform::ChannelReceiver<AudioFrame> frames, std::shared_ptr<std::jthread> worker,
                         std::function<void()> onRelease)
    : holder_(std::make_shared<Holder>(std::move(frames), std::move(worker), std::move(onRelease))) {}

std::optional<AudioFrame> FrameStream::next() const { return holder_->frames.next(); }

std::vector<AudioFrame> FrameStream::drain() const {
    std::vector<AudioFrame> frames;
    while (auto frame = next()) frames.push_back(std::move(*frame));
    return frames;
}

// Turns the platform's system_error into the error type the rest of synthesis throws.
std::uint64_t randomSeed() {
    try {
        return platform::randomUInt64();
    } catch (const std::system_error&) {
        throw PocketTTSError::processingFailed("No random bytes for a seed");
    }
}

bool runChunkFrames(KVCacheState& state, std::string_view text, std::int64_t framesAfterEos, const FrameModels& models,
                    MimiState& mimiState, SeededRNG& rng, const std::stop_token& stop,
                    const std::function<void(std::vector<float>, std::int64_t)>& deliver,
                    const std::function<void(std::int64_t)>& onEndOfSpeech) {
    const auto capacity = models.geometry.positions;
    const auto position = kvCachePosition(state);
    // Conditioning that already fills the cache gives room 0 rather than a negative count, so the
    // loop is skipped.
    const auto room = std::max<std::int64_t>(capacity - position, 0);
    const auto maxFrames = std::min(room, estimateMaxFrames(text));
    // Layer keys with separate value caches start from the BOS values, the other layout from a NaN
    // sequence; later steps feed back the previous latent.
    auto sequence = models.flowlmLayerKeys.vCacheKeys ? createSequenceFromLatent(models.bosEmbedding) : createNaNSequence();
    const std::int64_t tail = framesAfterEos + PocketTtsConstants::extraFramesAfterDetection;
    std::optional<std::int64_t> eosStep;
    for (std::int64_t step = 0; step < maxFrames; ++step) {
        if (stop.stop_requested()) return false;
        const auto [hidden, eosLogit] = runFlowLMStep(sequence, models.bosEmb, state, models.stepModel, models.flowlmLayerKeys, models.geometry);
        if (!eosStep && eosLogit > PocketTtsConstants::eosThreshold) {
            eosStep = step;
            onEndOfSpeech(step);
        }
        // With framesAfterEos 1 and 2 extra frames the tail is 3: end of speech at step 10 still
        // delivers steps 10, 11 and 12. Step 13 breaks after its flow step but before decoding,
        // which makes 13 frames in all.
        if (eosStep && step >= *eosStep + tail) break;
        const auto latent = flowDecode(*hidden, models.temperature, models.flowModel, rng);
        deliver(runMimiDecoder(latent, mimiState, models.mimiModel, models.mimiKeys), step);
        sequence = createSequenceFromLatent(latent);
    }
    // Tested before the exhaustion check, so that a cancelled chunk is not reported as one that
    // ran out of cache.
    if (stop.stop_requested()) return false;
    // Applies when the cache's room set the limit; reaching a smaller text estimate ends the chunk
    // normally. With room 100 and a tail of 3, end of speech at step 97 is complete because steps
    // 97 to 99 were delivered, while at step 98 the tail is cut short and this throws.
    if (maxFrames == room && (!eosStep || room < *eosStep + tail))
        throw PocketTTSError::processingFailed(fmt::format(
            "PocketTTS generation exhausted the KV cache before completing the text: conditioning ended at position {}, capacity {}",
            position, capacity));
    return true;
}

ConditioningModels conditioningModels(const PocketTtsModelStore& store) {
    auto condModel = store.condStep();
    auto condKeys = store.condStepLayerKeys();
    auto prefillKeys = store.condPrefillStepLayerKeys();
    const bool usePrefill = store.hasCondPrefill() && prefillKeys.has_value();
    // The fallback copies condModel, so this has to come before the return moves it away.
    auto prefillModel = usePrefill ? store.condPrefill() : condModel;
    return {std::move(condModel), std::move(prefillModel), usePrefill, std::move(condKeys), std::move(prefillKeys)};
}

FrameModels frameModels(const PocketTtsModelStore& store, float temperature) {
    const auto constants = store.constants();
    // The braces fill FrameModels by position. The first three members share one type, so swapping
    // two of them would still compile.
    return {store.flowlmStep(), store.flowDecoder(), store.mimiDecoder(), store.flowLMStepLayerKeys(), store.mimiDecoderKeys(),
            createBosEmbedding(constants->bosEmbedding), constants->bosEmbedding, temperature, store.geometry()};
}

FrameStream synthesizeStreaming(std::string_view text, const std::string& voice, std::optional<float> temperature,
                                std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
    const auto store = requiredModelStore();
    const auto voiceData = store->voiceData(voice);
    return synthesizeStreaming(text, voiceData, temperature.value_or(defaultTemperature(language)), seed, maxTokensPerChunk, language);
}

FrameStream synthesizeStreaming(std::string_view text, const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
                                std::optional<std::uint64_t> seed, std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
    const auto store = requiredModelStore();
    logger().info(fmt::format("PocketTTS streaming synthesis with custom voice: '{}'", text));
    const auto position = voiceCachePosition(voiceData);
    // Throws on the caller's thread, before any generation starts, when the voice leaves no room
    // for text.
    const auto budget = effectiveMaxTokensPerChunk(maxTokensPerChunk, position, cacheLen);
    const float resolvedTemperature = temperature.value_or(defaultTemperature(language));
    if (store->placement() == PocketTtsModelPlacement::aneState) {
        const auto session = makeStateSession(voiceData, resolvedTemperature, seed, language, budget);
        session->enqueue(std::string(text));
        session->finish();
        return PocketTtsSession::framesKeepingAlive(session);
    }

    const auto constants = store->constants();
    // 50 is the size that chunks are joined up to, budget the size a single sentence may reach:
    // with a budget of 120, short sentences are joined up to 50 tokens, while one of 90 stays
    // whole if the cache has room for it.
    auto chunks = chunkTextWithMetadata(text, constants->tokenizer, budget, std::min<std::int64_t>(budget, 50), position, language, cacheLen);
    auto cond = conditioningModels(*store);
    auto frames = frameModels(*store, resolvedTemperature);
    // Reads the keys out of frames, so it must run before frames is moved into the generator.
    auto mimiState = loadMimiInitialState(store->repoDir(), frames.mimiKeys);
    // The chunks own their text, because the caller's view may end once this returns. A random
    // seed is drawn only when none was given, and a failure to draw it still reaches the caller
    // directly.
    auto generator = std::make_shared<Generator>(Generator{constants, voiceData, std::move(chunks), std::move(cond), std::move(frames),
                                                           std::move(mimiState), SeededRNG(seed ? *seed : randomSeed()), language});
    return startGenerator(std::move(generator));
}

SynthesisResult synthesize(std::string_view text, const std::string& voice, std::optional<float> temperature,
                           std::optional<std::uint64_t> seed, bool deEss, std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
    const auto store = requiredModelStore();
    const auto voiceData = store->voiceData(voice);
    return synthesize(text, voiceData, temperature, seed, deEss, maxTokensPerChunk, language);
}

SynthesisResult synthesize(std::string_view text, const PocketTtsVoiceData& voiceData, std::optional<float> temperature,
                           std::optional<std::uint64_t> seed, bool deEss, std::int64_t maxTokensPerChunk, PocketTtsLanguage language) {
    logger().info(fmt::format("PocketTTS synthesizing with custom voice: '{}'", text));
    const auto start = std::chrono::steady_clock::now();
    const auto stream = synthesizeStreaming(text, voiceData, temperature.value_or(defaultTemperature(language)), seed, maxTokensPerChunk, language);
    SynthesisResult result;
    while (auto frame = stream.next()) {
        result.samples.insert(result.samples.end(), frame->samples.begin(), frame->samples.end());
        ++result.frameCount;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger().info(fmt::format("Generated {} frames in {:.2f}s", result.frameCount, elapsed));
    // Edits the samples in place ahead of encoding, so the WAV and the returned samples carry the
    // same processing.
    if (deEss) AudioPostProcessor::applyTtsPostProcessing(result.samples, 24000.0f, -3.0f, false);
    result.audio = AudioWAV::data(result.samples, 24000.0, true);
    logger().info(fmt::format("Audio duration: {:.2f}s", static_cast<double>(result.samples.size()) / 24000.0));
    return result;
}

}  // namespace sonavel::PocketTtsSynthesizer
