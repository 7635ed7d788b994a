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

PocketTtsSession::PocketTtsSession(IOModels models, std::uint64_t seed, PocketTtsLanguage language, std::int64_t maxTokensPerChunk)
    : models_(std::move(models)),
      language_(language),
      voiceCachePosition_(models_.voiceKVSnapshot.positions.empty()
                              ? 0
                              : static_cast<std::int64_t>(models_.voiceKVSnapshot.positions.front()->value(0))),
      maxTokensPerChunk_(effectiveMaxTokensPerChunk(maxTokensPerChunk, voiceCachePosition_, cacheLen)),
      rng_(seed),
      texts_(platform::makeChannel<std::string>()),
      frameChannel_(platform::makeChannel<AudioFrame>()) {}

PocketTtsSession::~PocketTtsSession() { cancel(); }

void PocketTtsSession::start() {
    std::lock_guard guard(lock_);
    generation_ = std::jthread([this] { generateLoop(stop_.get_token()); });
}

FrameStream PocketTtsSession::frames() const {
    // A reader that goes away stops the loop; it never waits for it.
    return FrameStream(frameChannel_.second, nullptr, [stop = stop_]() mutable { stop.request_stop(); });
}

void PocketTtsSession::enqueue(std::string text) { texts_.first.send(std::move(text)); }

void PocketTtsSession::finish() { texts_.first.finish(); }

void PocketTtsSession::cancel() {
    std::lock_guard guard(lock_);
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
            if (stop.stop_requested()) break;
            const auto trimmed = platform::trimmingWhitespaceAndNewlines(*text);
            if (trimmed.empty()) continue;
            const auto chunks = chunkTextWithMetadata(trimmed, models_.constants->tokenizer, maxTokensPerChunk_,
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
        sender.fail(std::current_exception());
    }
}

bool PocketTtsSession::generateChunk(const TextChunk& chunk, std::int64_t chunkIndex, std::int64_t chunkCount, std::int64_t utteranceIndex,
                                     const std::stop_token& stop) {
    const auto normalized = normalizeText(chunk.text, chunk.isMidSentence, language_);
    logger_.info(fmt::format("Session chunk {}: '{}'", chunkIndex, normalized.text));
    const auto& constants = *models_.constants;
    const auto tokens = normalized.text.empty() ? std::vector<int>{} : constants.tokenizer.encode(normalized.text);
    const auto embeddings = embedTokens(tokens, constants);
    auto state = cloneKVCacheState(models_.voiceKVSnapshot);
    const auto& geometry = models_.frameModels.geometry;
    appendTextConditioning(state, embeddings, models_.condModel, models_.condLayerKeys, &models_.condPrefillModel,
                           models_.condPrefillLayerKeys, models_.useCondPrefill, geometry);
    return runChunkFrames(
        state, chunk.text, normalized.framesAfterEos, models_.frameModels, models_.mimiState, rng_, stop,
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
    if (store->placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(voiceData, resolvedTemperature, seed, language, PocketTtsConstants::maxTokensPerChunk);

    const auto constants = store->constants();
    const auto condModel = store->condStep();
    const auto stepModel = store->flowlmStep();
    const auto flowModel = store->flowDecoder();
    const auto mimiModel = store->mimiDecoder();
    const auto condLayerKeys = store->condStepLayerKeys();
    const auto condPrefillLayerKeys = store->condPrefillStepLayerKeys();
    const bool useCondPrefill = store->hasCondPrefill() && condPrefillLayerKeys.has_value();
    const auto condPrefillModel = useCondPrefill ? store->condPrefill() : condModel;
    const auto flowlmKeys = store->flowLMStepLayerKeys();
    const auto mimiKeys = store->mimiDecoderKeys();
    const auto root = store->repoDir();
    const auto geometry = store->geometry();

    auto mimiState = loadMimiInitialState(root, mimiKeys);
    const std::uint64_t resolvedSeed = seed ? *seed : randomSeed();
    auto snapshot = prefillKVCache(voiceData, {}, constants->bosBeforeVoice, condModel, condLayerKeys, &condPrefillModel, condPrefillLayerKeys,
                                   useCondPrefill, geometry);
    PocketTtsSession::IOModels models{
        std::move(snapshot), std::move(mimiState), constants, condModel, condPrefillModel, useCondPrefill, condLayerKeys, condPrefillLayerKeys,
        FrameModels{stepModel, flowModel, mimiModel, flowlmKeys, mimiKeys, createBosEmbedding(constants->bosEmbedding), constants->bosEmbedding,
                    resolvedTemperature, geometry}};
    const auto position = models.voiceKVSnapshot.positions.empty()
                              ? 0
                              : static_cast<std::int64_t>(models.voiceKVSnapshot.positions.front()->value(0));
    logger().info(fmt::format("Session voice prefill at position {}", position));
    auto session = std::make_shared<PocketTtsSession>(std::move(models), resolvedSeed, language, PocketTtsConstants::maxTokensPerChunk);
    session->start();
    return session;
}

std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData&, float, std::optional<std::uint64_t>, PocketTtsLanguage,
                                                   std::int64_t) {
    requiredModelStore();
    throw PocketTTSError::processingFailed("PocketTTS sessions of the stateful placement are not available in this build");
}

}  // namespace PocketTtsSynthesizer
}  // namespace sonavel
