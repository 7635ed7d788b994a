/*
 * Brings text, phonemes or ready token ids to one common form and sends them through
 * synthesizeCore(), which reads the prompt clip, decides between one pass and several spans, and
 * starts the span loop. initialize() has to succeed first; it publishes the model store and the
 * synthesizer together under the lock. Each synthesis works on its own copy of those two pointers,
 * so a parallel cleanup() cannot destroy the objects under it, although it does unload the store
 * they share. The G2P is kept separately and is needed by the text path alone.
 */
#include "sonavel/tts/luxtts/luxtts-manager.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/shared/number-text.hpp"
#include "sonavel/tts/luxtts/luxtts-continuation.hpp"
#include "sonavel/tts/luxtts/luxtts-error.hpp"
#include "sonavel/tts/luxtts/luxtts-mel-extractor.hpp"

namespace fs = std::filesystem;

namespace sonavel {

using namespace LuxTtsConstants;

LuxTtsManager::Effects LuxTtsManager::Effects::live() { return {platform::FolderEnvironment::live(), [] { return LuxTtsG2p(); }}; }

LuxTtsManager::LuxTtsManager(std::optional<fs::path> directory, std::string variant, std::optional<platform::ComputeUnits> computeUnitsOverride,
                             Effects effects)
    : directory_(std::move(directory)), variant_(std::move(variant)), computeUnitsOverride_(computeUnitsOverride), effects_(std::move(effects)) {}

// When initialize() throws, the unique_ptr destroys the unfinished manager and the error reaches
// the caller.
std::unique_ptr<LuxTtsManager> LuxTtsManager::downloadAndCreate(std::optional<fs::path> cacheDirectory, std::string variant,
                                                                std::optional<platform::ComputeUnits> computeUnitsOverride, Effects effects) {
    auto manager = std::make_unique<LuxTtsManager>(std::move(cacheDirectory), std::move(variant), computeUnitsOverride, std::move(effects));
    manager->initialize();
    return manager;
}

// Copies both pointers under one lock, so a caller sees a matching pair or none, and the copy
// keeps the objects alive after the members are cleared.
LuxTtsManager::Loaded LuxTtsManager::loaded() const {
    const std::lock_guard hold(lock_);
    return loaded_;
}

bool LuxTtsManager::isAvailable() const { return loaded().synthesizer != nullptr; }

// Loading runs without the lock and the members are set only after it has succeeded, so an
// exception leaves the earlier state in place. Two first calls at the same time may each load a
// store; the one that finishes last is kept.
void LuxTtsManager::initialize(const DownloadProgressHandler& progressHandler) {
    if (isAvailable()) return;
    auto store = std::make_shared<LuxTtsModelStore>(directory_, variant_, computeUnitsOverride_, effects_.folders);
    store->loadIfNeeded(progressHandler);
    auto synthesizer = std::make_shared<const LuxTtsSynthesizer>(store);
    {
        const std::lock_guard hold(lock_);
        loaded_ = {std::move(store), std::move(synthesizer)};
    }
    logger_.info("LuxTTS ready (variant: " + variant_ + ")");
}

// The store is moved out under the lock and unloaded after it is released, so isAvailable() does
// not wait for the unload. A second call finds no store and does nothing.
void LuxTtsManager::cleanup() {
    std::shared_ptr<LuxTtsModelStore> store;
    {
        const std::lock_guard hold(lock_);
        store = std::move(loaded_.store);
        loaded_ = {};
    }
    if (store) store->unload();
}

// When the builder throws, nothing has been stored, and the next call tries again.
std::shared_ptr<const LuxTtsG2p> LuxTtsManager::englishG2p() {
    {
        const std::lock_guard hold(lock_);
        if (g2p_) return g2p_;
    }
    // Built outside the lock: two first calls may each build one, and the later is kept.
    auto made = std::make_shared<const LuxTtsG2p>(effects_.makeG2p());
    const std::lock_guard hold(lock_);
    g2p_ = std::move(made);
    return g2p_;
}

std::shared_ptr<const LuxTtsTokenizer> LuxTtsManager::tokenizerOf(const Loaded& loaded) const {
    // The store's own notInitialized when it was unloaded under us.
    if (!loaded.store) throw LuxTtsError::notInitialized();
    return loaded.store->tokenizer();
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeText(std::string_view text, const fs::path& promptAudio, std::string_view promptText, float speed,
                                                    std::uint64_t seed, int maxRedraws, const platform::CancellationToken& cancellation) {
    const Loaded ready = loaded();
    // Checked before the G2P is built, so an unready manager reports notInitialized and not a
    // problem with the G2P resources.
    if (!ready.store) throw LuxTtsError::notInitialized();
    const auto g2p = englishG2p();
    const auto tokenizer = tokenizerOf(ready);
    auto tokenIds = tokenizer->tokenIds(g2p->phonemize(text));
    auto promptTokenIds = tokenizer->tokenIds(g2p->phonemize(promptText));
    // Over the text as given: marks the normaliser removes still grant their pauses.
    auto positions = LuxTtsContinuation::textPausePositions(text);
    return synthesizeCore(ready, std::move(tokenIds), promptAudio, std::move(promptTokenIds), speed, seed, maxRedraws, std::move(positions),
                          cancellation);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizePhonemes(std::string_view phonemes, const fs::path& promptAudio, std::string_view promptPhonemes,
                                                        float speed, std::uint64_t seed, int maxRedraws, int extraPauseAllowance,
                                                        const platform::CancellationToken& cancellation) {
    const Loaded ready = loaded();
    if (!ready.store) throw LuxTtsError::notInitialized();
    const auto tokenizer = tokenizerOf(ready);
    return synthesizeCore(ready, tokenizer->tokenIds(phonemes), promptAudio, tokenizer->tokenIds(promptPhonemes), speed, seed, maxRedraws,
                          extraPausePositions(extraPauseAllowance), cancellation);
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeTokens(std::span<const std::int64_t> tokenIds, const fs::path& promptAudio,
                                                      std::span<const std::int64_t> promptTokenIds, float speed, std::uint64_t seed, int maxRedraws,
                                                      int extraPauseAllowance, const platform::CancellationToken& cancellation) {
    // No check is needed before this call because synthesizeCore() tests both pointers itself. The
    // temporary copy from loaded() lives until the call has returned.
    return synthesizeCore(loaded(), {tokenIds.begin(), tokenIds.end()}, promptAudio, {promptTokenIds.begin(), promptTokenIds.end()}, speed, seed,
                          maxRedraws, extraPausePositions(extraPauseAllowance), cancellation);
}

// Places each position in the middle of its equal share: an allowance of 4 gives 0.125, 0.375,
// 0.625 and 0.875, so none falls on the very start or end of the text.
std::vector<double> LuxTtsManager::extraPausePositions(int allowance) {
    std::vector<double> positions;
    for (int k = 0; k < allowance; ++k) positions.push_back((k + 0.5) / allowance);
    return positions;
}

bool LuxTtsManager::fitsOnePass(std::size_t textTokens, std::size_t promptTokens, std::size_t promptSamples, float speed) {
    // One slot stays reserved besides the two token lists: with 102 text tokens, 153 prompt tokens
    // just fill the 256 slots and 154 are too many.
    if (textTokens > continuationSpanTokens || promptTokens + textTokens + 1 > maxTokens) return false;
    // Without prompt tokens or with a speed of zero or less the division below has no meaning; the
    // token limits alone then decide.
    if (promptSamples < 128 || promptTokens == 0 || speed <= 0) return true;
    const auto promptFrames = static_cast<double>(LuxTtsMelExtractor::frameCount(std::min(promptSamples, maxPromptSamples)));
    // The prompt's frames per token are applied to the text: 400 frames for 100 prompt tokens are
    // 4 per token, so 50 text tokens at speed 1 need 200 frames, and 400 at speed 0.5. Prompt and
    // generated frames share one limit, while the vocoder limit concerns the generated part alone.
    const double generated = std::ceil(promptFrames / static_cast<double>(promptTokens) * static_cast<double>(textTokens) / static_cast<double>(speed));
    return promptFrames + generated <= static_cast<double>(maxFrames) && generated <= static_cast<double>(vocoderBuckets.back());
}

LuxTtsSynthesisResult LuxTtsManager::synthesizeCore(const Loaded& ready, std::vector<std::int64_t> tokenIds, const fs::path& promptAudio,
                                                    std::vector<std::int64_t> promptTokenIds, float speed, std::uint64_t seed, int maxRedraws,
                                                    std::vector<double> extraPausePositions,
                                                    const platform::CancellationToken& cancellation) const {
    if (!ready.store || !ready.synthesizer) throw LuxTtsError::notInitialized();
    // Serves twice: it brings the clip to the mel sample rate here, and the span loop uses it
    // again to turn a finished span into the next prompt.
    const AudioConverter converter(static_cast<double>(melSampleRate));
    std::vector<float> clip;
    // Whatever standard exception the reader throws becomes invalidPromptAudio with the path and
    // the reason, so callers handle one error type.
    try {
        clip = converter.resampleAudioFile(promptAudio);
    } catch (const std::exception& error) {
        throw LuxTtsError::invalidPromptAudio("cannot load " + promptAudio.string() + ": " + error.what());
    }
    // Only a warning: the clip is passed on at full length, and the frame counts are capped
    // separately.
    if (clip.size() > maxPromptSamples) {
        logger_.warning(fmt::format("LuxTTS prompt is {:.1f} s; only the first {} s condition the model while the whole transcript sets the "
                                    "duration ratio \u2014 trim the clip and transcript to match",
                                    static_cast<double>(clip.size()) / melSampleRate, doubleText(maxPromptSeconds)));
    }
    const auto tokenizer = tokenizerOf(ready);

    LuxTtsContinuation::TokenSet pauseTokenIds, boundaryTokenIds;
    // The ids come from the loaded vocabulary, and a mark it does not contain is skipped.
    for (const char* mark : {",", ".", ";", ":", "!", "?", "-"}) {
        if (const auto found = tokenizer->tokenToId().find(mark); found != tokenizer->tokenToId().end()) pauseTokenIds.insert(found->second);
    }
    // Copied before the space is added: a span may be cut after a space, but a space does not
    // justify a pause.
    boundaryTokenIds = pauseTokenIds;
    if (const auto space = tokenizer->tokenToId().find(" "); space != tokenizer->tokenToId().end()) boundaryTokenIds.insert(space->second);

    // Capped in the same way as in fitsOnePass(), so that the decision and the span plan rest on
    // the same frame count.
    const auto promptFrames = static_cast<long long>(LuxTtsMelExtractor::frameCount(std::min(clip.size(), maxPromptSamples)));
    std::vector<LuxTtsContinuation::TokenIds> spans;
    if (fitsOnePass(tokenIds.size(), promptTokenIds.size(), clip.size(), speed)) {
        spans.push_back(std::move(tokenIds));
    } else {
        spans = LuxTtsContinuation::planSpans(tokenIds, static_cast<long long>(promptTokenIds.size()), promptFrames, speed, boundaryTokenIds);
    }
    // Filled by position, so the order must follow the fields of SpanRequest. The two token sets
    // have the same type, and swapping them would compile unnoticed. The moves come last because
    // the sizes of the prompt tokens and the clip are still read above.
    LuxTtsContinuation::SpanRequest request{std::move(spans),     std::move(promptTokenIds), std::move(clip), std::move(pauseTokenIds),
                                            std::move(boundaryTokenIds), speed,                seed,            maxRedraws,
                                            std::move(extraPausePositions)};
    return LuxTtsContinuation::synthesizeSpans(*ready.synthesizer, converter, request, cancellation);
}

}  // namespace sonavel
