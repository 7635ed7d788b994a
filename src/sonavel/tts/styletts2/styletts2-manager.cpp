/*
 * Readies the models and the front end, then passes input along one chain: phonemizer, chunker,
 * text cleaner, synthesizer, with the reference recording turned into a mel beside it. The lock
 * guards the two members that change, store_ and parts_. A synthesis copies the shared pointers of
 * parts_ under the lock and works on the copy, so a cleanup() in the meantime does not destroy the
 * objects it is using. initialize() must have finished first, as it fills parts_ in its last step.
 */
#include "sonavel/tts/styletts2/styletts2-manager.hpp"

#include <set>
#include <string>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/audio-converter.hpp"
#include "sonavel/tts/shared/lexicon-asset-cache.hpp"
#include "sonavel/tts/shared/phoneme-chunker.hpp"
#include "sonavel/tts/styletts2/styletts2-constants.hpp"
#include "sonavel/tts/styletts2/styletts2-error.hpp"
#include "sonavel/tts/styletts2/styletts2-resource-downloader.hpp"
#include "sonavel/tts/styletts2/styletts2-text-cleaner.hpp"

namespace fs = std::filesystem;

namespace sonavel {

StyleTTS2Manager::Effects StyleTTS2Manager::Effects::live() { return {G2PModelSettings{}, StyleTTS2Phonemizer::liveGrammar()}; }

StyleTTS2Manager::StyleTTS2Manager(std::optional<fs::path> directory, platform::ComputeUnits computeUnits, Effects effects)
    : directory_(std::move(directory)), computeUnits_(computeUnits), effects_(std::move(effects)) {}

std::unique_ptr<StyleTTS2Manager> StyleTTS2Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                      platform::ComputeUnits computeUnits, Effects effects) {
    auto manager = std::make_unique<StyleTTS2Manager>(std::move(cacheDirectory), computeUnits, std::move(effects));
    // If this throws, the unique_ptr destroys the unready manager and the caller gets only the
    // exception.
    manager->initialize();
    return manager;
}

bool StyleTTS2Manager::isAvailable() const {
    const std::lock_guard hold(lock_);
    // One pointer can speak for all three parts because parts_ is filled and cleared as a whole.
    return parts_.synthesizer != nullptr;
}

StyleTTS2Manager::Parts StyleTTS2Manager::parts() const {
    const std::lock_guard hold(lock_);
    return parts_;
}

void StyleTTS2Manager::initialize() {
    if (isAvailable()) return;
    const auto& folders = effects_.g2p.folders;
    logger_.info(
        "StyleTTS2 phonemizer mirrors Kokoro: Misaki lexicon-cache lookup first, BART G2P CoreML for OOV. Pass IPA directly via "
        "synthesize(ipa:...) when you have a higher-quality phonemizer.");

    auto store = std::make_shared<StyleTTS2ModelStore>(directory_, computeUnits_, folders);
    // Loaded before it is put in store_, so a store whose load threw is never kept there.
    store->loadIfNeeded();
    {
        const std::lock_guard hold(lock_);
        // From here on cleanup() can unload the models, even if a later step of initialize()
        // throws and parts_ stays empty.
        store_ = store;
    }
    // These steps stand outside the try below: an exception from them ends initialize() and the
    // manager stays not ready.
    StyleTTS2ResourceDownloader::ensureG2PAssets(directory_, {}, folders);
    const fs::path kokoroFolder = StyleTTS2ResourceDownloader::ensureLexiconCache(directory_, folders);
    auto g2p = G2PModel::shared(directory_, effects_.g2p);
    g2p->load();

    std::set<std::string, std::less<>> allowedTokens;
    // The symbols the text cleaner has ids for become the allowed set given to the lexicon loader.
    for (const auto& [symbol, id] : StyleTTS2TextCleaner::dictionary()) allowedTokens.insert(symbol);
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    LexiconAssetCache lexiconCache;
    try {
        lexiconCache.ensureLoaded(kokoroFolder, allowedTokens, LexiconAssetCache::englishFileName(false));
        auto lexicons = lexiconCache.lexicons();
        // The sizes are read before the next statement moves both lexicons away.
        logger_.info(fmt::format("Loaded Misaki lexicon cache: {} lower entries, {} case-sensitive entries", lexicons.word.size(),
                                 lexicons.caseSensitive.size()));
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(lexicons.word), std::move(lexicons.caseSensitive), g2p,
                                                                 effects_.englishGrammar);
    } catch (const std::exception& error) {
        logger_.warning(fmt::format("Lexicon cache load failed ({}); falling back to G2P-only path", error.what()));
        // Empty lexicons leave the pronunciation to the G2P model. g2p is still valid here because
        // the try block copied the pointer and did not move it.
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(LexiconEntries{}, LexiconEntries{}, g2p, effects_.englishGrammar);
    }

    // Built without the lock and then assigned in one step, so a reader finds either no parts or
    // all three.
    Parts ready{std::move(phonemizer), std::make_shared<const StyleTTS2MelExtractor>(StyleTTS2MelExtractor::standard()),
                std::make_shared<const StyleTTS2Synthesizer>(store)};
    {
        const std::lock_guard hold(lock_);
        parts_ = std::move(ready);
    }
    logger_.info(fmt::format("StyleTTS2 ready (compute units: {})", platform::computeUnitsText(computeUnits_)));
}

void StyleTTS2Manager::cleanup() {
    std::shared_ptr<StyleTTS2ModelStore> store;
    {
        const std::lock_guard hold(lock_);
        // Taken out under the lock but unloaded after its release, so other calls do not wait for
        // the unloading.
        store = std::move(store_);
        store_.reset();
        parts_ = {};
    }
    // Null when no store was kept or an earlier cleanup() already took it.
    if (store) store->unload();
}

std::vector<float> StyleTTS2Manager::loadReferenceAudio(const fs::path& url) {
    try {
        // The file is resampled to 24000 Hz. Any standard exception on the way becomes
        // unsupportedReferenceAudio and keeps only its message.
        return AudioConverter(static_cast<double>(StyleTTS2Constants::sampleRate)).resampleAudioFile(url);
    } catch (const std::exception& error) {
        throw StyleTTS2Error::unsupportedReferenceAudio(error.what());
    }
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::framedReference(const StyleTTS2MelExtractor& extractor, const fs::path& url) {
    auto reference = extractor.compute(loadReferenceAudio(url));
    if (reference.frames == 0) {
        // The message names the file without its folders.
        throw StyleTTS2Error::unsupportedReferenceAudio(fmt::format("reference audio at {} yielded 0 mel frames", url.filename().string()));
    }
    return reference;
}

std::vector<float> StyleTTS2Manager::synthesizeText(std::string_view text, const fs::path& referenceAudio, float alpha, float beta,
                                                    std::uint64_t noiseSeed) const {
    const Parts ready = parts();
    if (!ready.phonemizer) throw StyleTTS2Error::notInitialized();
    const std::string phonemes = ready.phonemizer->phonemize(text);
    const auto characters = platform::graphemeClusters(phonemes);
    // A chunk holds at most 255 characters, which leaves one token of the 256 bucket for the
    // leading pad. The ranges index characters, not bytes.
    const auto ranges = PhonemeChunker::chunkRanges(characters, StyleTTS2Constants::maxPhonemeChunkChars,
                                                    PhonemeChunker::defaultBoundaryPunctuation());
    if (!ready.melExtractor || !ready.synthesizer) throw StyleTTS2Error::notInitialized();
    // Computed once and shared by all chunks. It comes after phonemization, so an error in the
    // text shows before one in the recording.
    const auto reference = framedReference(*ready.melExtractor, referenceAudio);
    // Also taken when the chunker returns no range at all.
    if (ranges.size() < 2) {
        // The whole string, not the trimmed range: what the caller's phonemes are.
        return ready.synthesizer->synthesize(StyleTTS2TextCleaner::encode(phonemes, true), reference.mel, reference.frames, alpha, beta,
                                             noiseSeed);
    }
    std::vector<float> samples;
    for (const auto& range : ranges) {
        std::string chunk;
        // Rebuilt character by character, because the range bounds are no byte offsets into
        // phonemes.
        for (std::size_t i = range.lowerBound; i < range.upperBound; ++i) chunk += characters[i];
        const auto audio = ready.synthesizer->synthesize(StyleTTS2TextCleaner::encode(chunk, true), reference.mel, reference.frames, alpha,
                                                         beta, noiseSeed);
        // Chunks are joined end to end in text order, with no pause or crossfade added here.
        samples.insert(samples.end(), audio.begin(), audio.end());
    }
    return samples;
}

std::vector<float> StyleTTS2Manager::synthesizeIPA(std::string_view ipa, const fs::path& referenceAudio, float alpha, float beta,
                                                   std::uint64_t noiseSeed) const {
    // Skips the phonemizer and the chunker. The temporary ids live until the call returns, so the
    // span over them stays valid.
    return synthesizeTokens(StyleTTS2TextCleaner::encode(ipa, true), referenceAudio, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeTokens(std::span<const std::int32_t> tokenIds, const fs::path& referenceAudio, float alpha,
                                                      float beta, std::uint64_t noiseSeed) const {
    const Parts ready = parts();
    // The phonemizer is not needed for ids, so it is not checked.
    if (!ready.melExtractor || !ready.synthesizer) throw StyleTTS2Error::notInitialized();
    const auto reference = framedReference(*ready.melExtractor, referenceAudio);
    return ready.synthesizer->synthesize(tokenIds, reference.mel, reference.frames, alpha, beta, noiseSeed);
}

std::vector<float> StyleTTS2Manager::synthesizeTokens(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                                      std::size_t referenceMelFrames, float alpha, float beta,
                                                      std::uint64_t noiseSeed) const {
    const Parts ready = parts();
    // Only the synthesizer is needed: no file is read and no mel computed, which spares that work
    // when one reference serves many calls.
    if (!ready.synthesizer) throw StyleTTS2Error::notInitialized();
    return ready.synthesizer->synthesize(tokenIds, referenceMel, referenceMelFrames, alpha, beta, noiseSeed);
}

StyleTTS2MelExtractor::Result StyleTTS2Manager::referenceMel(const fs::path& referenceAudio) const {
    const Parts ready = parts();
    if (!ready.melExtractor) throw StyleTTS2Error::notInitialized();
    // Calls the extractor directly and not through framedReference(), so a recording too short for
    // a frame gives an empty result here and an error in the synthesis calls that take a file.
    return ready.melExtractor->compute(loadReferenceAudio(referenceAudio));
}

}  // namespace sonavel
