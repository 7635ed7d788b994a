/*
 * Puts one lock around loading, the loaded check and synthesis, so texts are spoken one after
 * another and a status query waits while a synthesis runs. The public calls take the lock and
 * share one private loader that expects it to be held. Each synthesis runs on a synthesizer made
 * for that call, and its audio is moved out to the caller.
 */
#include "sonavel/tts/chatterbox/nano/chatterbox-nano-manager.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"

namespace sonavel {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("ChatterboxNanoManager");
    return instance;
}

std::int64_t milliseconds(double seconds) { return static_cast<std::int64_t>(seconds * 1000); }

}  // namespace

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity)
    : ChatterboxNanoManager(outputCapacity, Setup{}) {}

ChatterboxNanoManager::ChatterboxNanoManager(ChatterboxNanoOutputCapacity outputCapacity, Setup setup)
    : outputCapacity_(outputCapacity), setup_(std::move(setup)) {}

void ChatterboxNanoManager::initialize(const DownloadProgressHandler& progressHandler) {
    const std::lock_guard lock(mutex_);
    initializeLocked(progressHandler);
}

// The caller must hold mutex_. The mutex is not recursive, so synthesize comes here instead of
// calling initialize. models_ is assigned only after load returns, so a throw leaves it empty and
// the next call loads again.
void ChatterboxNanoManager::initializeLocked(const DownloadProgressHandler& progressHandler) {
    if (models_) return;
    models_ = ChatterboxNanoModels::load(setup_.directory, outputCapacity_, progressHandler, setup_.environment, setup_.limits);
    logger().info(fmt::format("Chatterbox Nano models ready ({} capacity)", rawValue(outputCapacity_)));
}

bool ChatterboxNanoManager::isInitialized() const {
    const std::lock_guard lock(mutex_);
    return models_.has_value();
}

ChatterboxNanoManager::Audio ChatterboxNanoManager::synthesize(std::string_view text, float temperature, int topK, float topP,
                                                               float repetitionPenalty, std::uint64_t seed) {
    const std::lock_guard lock(mutex_);
    initializeLocked({});
    if (!models_) throw ChatterboxError::processingFailed("models unavailable");
    auto result = ChatterboxNanoSynthesizer(*models_, setup_.dimensions, setup_.clock)
                      .synthesize(text, temperature, topK, topP, repetitionPenalty, seed);
    // Must come before the samples are moved out, because the line derives the duration from their
    // count.
    logger().info(summaryLine(result));
    return {std::move(result.samples), ChatterboxNanoConstants::sampleRate};
}

// The token count includes the silence tail, while the decode average divides by the sampled
// tokens, stop token included. The max keeps a count of zero from dividing by zero. 60000 samples
// give 2.50s.
std::string ChatterboxNanoManager::summaryLine(const ChatterboxNanoSynthesizer::Result& result) {
    return fmt::format("Synthesized {:.2f}s ({} tokens): prefill {}ms, decode {:.1f}ms/token, flow {}ms, vocoder {}ms",
                       double(result.samples.size()) / 24000.0, result.speechTokenCount, milliseconds(result.prefillSeconds),
                       result.decodeSeconds * 1000 / std::max(result.generatedTokenCount, 1), milliseconds(result.flowSeconds),
                       milliseconds(result.vocoderSeconds));
}

}  // namespace sonavel
