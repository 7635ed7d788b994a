/*
 * Guards one lazily loaded model set with a mutex and runs synthesis on it. Loading and synthesis
 * both hold the lock from start to end, so concurrent calls queue, and isInitialized also waits
 * for a running one. Each synthesis builds a fresh synthesizer over the kept models, so the
 * manager itself holds nothing about a text between calls.
 */
#include "sonavel/tts/neutts/neutts-manager.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sonavel/shared/app-logger.hpp"

namespace sonavel {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("NeuTtsManager");
    return instance;
}

}  // namespace

NeuTtsManager::NeuTtsManager(std::optional<std::filesystem::path> directory, NeuTtsDimensions dimensions,
                             platform::FolderEnvironment environment, NeuTtsSynthesizer::Clock clock)
    : directory_(std::move(directory)), dimensions_(dimensions), environment_(std::move(environment)), clock_(std::move(clock)) {}

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    const std::lock_guard lock(mutex_);
    initializeLocked(progressHandler);
}

// The caller must hold mutex_.
void NeuTtsManager::initializeLocked(const DownloadProgressHandler& progressHandler) {
    if (models_) return;
    models_ = NeuTtsModels::load(directory_, progressHandler, environment_);
    logger().info("NeuTTS-2E models ready");
}

bool NeuTtsManager::isInitialized() const {
    const std::lock_guard lock(mutex_);
    return models_.has_value();
}

NeuTtsManager::Audio NeuTtsManager::synthesize(std::string_view text, std::string_view speaker, std::string_view emotion,
                                               float temperature, int topK, std::uint64_t seed) {
    const std::lock_guard lock(mutex_);
    // Not initialize(), which would lock the non-recursive mutex a second time.
    initializeLocked({});
    auto result = NeuTtsSynthesizer(*models_, dimensions_, clock_).synthesize(text, speaker, emotion, temperature, topK, seed);
    // Must come before the samples are moved out, as the summary counts them.
    logger().info(summaryLine(result));
    return {std::move(result.samples), NeuTtsConstants::sampleRate};
}

std::string NeuTtsManager::summaryLine(const NeuTtsSynthesizer::Result& result) {
    // 60000 samples / 24000 give 2.50s. The max keeps a result with no generated tokens from
    // dividing by zero; the casts cut fractions of a millisecond off, so 12.9 prints as 12.
    return fmt::format("Synthesized {:.2f}s ({} codes): prefill {}ms, decode {:.1f}ms/token, codec {}ms",
                       double(result.samples.size()) / 24000.0, result.codeCount, static_cast<std::int64_t>(result.prefillSeconds * 1000),
                       result.decodeSeconds * 1000 / std::max(result.generatedTokenCount, 1),
                       static_cast<std::int64_t>(result.codecSeconds * 1000));
}

}  // namespace sonavel
