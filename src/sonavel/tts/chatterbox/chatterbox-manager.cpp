/*
 * Loads the model set on first use and runs each synthesis on a shared, immutable copy of the
 * pointer to it. The mutex guards that pointer alone: it is held for the whole load but not during
 * synthesis. Once set, the pointer is not replaced or cleared here.
 */
#include "sonavel/tts/chatterbox/chatterbox-manager.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"

namespace sonavel {
namespace {

const AppLogger& managerLogger() {
    static const AppLogger logger("ChatterboxManager");
    return logger;
}

}  // namespace

ChatterboxManager::ChatterboxManager() : ChatterboxManager(Configuration{}) {}

ChatterboxManager::ChatterboxManager(Configuration configuration) : configuration_(std::move(configuration)) {}

void ChatterboxManager::initialize(const DownloadProgressHandler& progressHandler) {
    // Held through the load, so that two first calls download once.
    std::lock_guard guard(lock_);
    if (models_) return;
    // The pointer is assigned only after the load has returned, so an exception leaves it null and
    // a later call loads again.
    models_ = std::make_shared<const ChatterboxModels>(
        ChatterboxModels::load(configuration_.directory, progressHandler, configuration_.dimensions, configuration_.environment));
    managerLogger().info("Chatterbox Multilingual models ready");
}

bool ChatterboxManager::isInitialized() const {
    std::lock_guard guard(lock_);
    return models_ != nullptr;
}

ChatterboxManager::Audio ChatterboxManager::synthesize(std::string_view text, std::string_view language,
                                                       const ChatterboxSamplingSettings& settings, std::uint64_t seed) {
    // Must run before the lock below is taken, since initialize locks the same mutex, which is not
    // recursive.
    initialize();
    std::shared_ptr<const ChatterboxModels> models;
    {
        std::lock_guard guard(lock_);
        // The copied pointer keeps the models alive for this call and lets the lock go before the
        // long work starts.
        models = models_;
    }
    if (!models) throw ChatterboxError::processingFailed("models unavailable");
    auto result = ChatterboxSynthesizer(std::move(models)).synthesize(text, language, settings, seed);
    managerLogger().info(timingLine(result));
    return {.samples = std::move(result.samples), .sampleRate = ChatterboxConstants::sampleRate};
}

std::string ChatterboxManager::timingLine(const ChatterboxSynthesizer::Result& result) {
    // Fractions are cut off, not rounded: 0.0129 s prints as 12.
    const auto milliseconds = [](double seconds) { return static_cast<std::int64_t>(seconds * 1000.0); };
    // The count shown is of speech tokens, but the time per token is divided by all generated
    // tokens, the stop token included: 2 s over 100 of them gives 20.0 ms. The floor of 1 avoids a
    // division by zero.
    return fmt::format("Synthesized {:.2f}s ({} tokens): prefill {}ms, decode {:.1f}ms/token, flow {}ms, vocoder {}ms",
                       static_cast<double>(result.samples.size()) / 24000.0, result.speechTokenCount, milliseconds(result.prefillSeconds),
                       result.decodeSeconds * 1000.0 / static_cast<double>(std::max<std::int64_t>(result.generatedTokenCount, 1)),
                       milliseconds(result.flowSeconds), milliseconds(result.vocoderSeconds));
}

}  // namespace sonavel
