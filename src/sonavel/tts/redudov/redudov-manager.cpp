/*
 * Turns text or phonemes into samples by passing them through a phonemizer, a chunker and a
 * synthesizer, and owns the loading of all three stages. initialize() publishes the synthesizer
 * first and the phonemizer second, so phoneme input can work without the English front end. Text
 * synthesis phonemizes and then takes the same path as phoneme input. The shared pointers are the
 * only state that changes; each operation copies what it needs under the lock and works on the
 * copy, so a concurrent cleanup() cannot destroy an object in use.
 */
#include "sonavel/tts/redudov/redudov-manager.hpp"

#include <set>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/redudov/redudov-error.hpp"
#include "sonavel/tts/shared/lexicon-asset-cache.hpp"
#include "sonavel/tts/shared/phoneme-chunker.hpp"
#include "sonavel/tts/styletts2/styletts2-resource-downloader.hpp"

namespace fs = std::filesystem;

namespace sonavel {

RedudovManager::Effects RedudovManager::Effects::live() { return {G2PModelSettings{}, StyleTTS2Phonemizer::liveGrammar()}; }

RedudovManager::RedudovManager(RedudovVariant variant, std::optional<fs::path> directory, platform::ComputeUnits computeUnits, float noiseScale,
                               float speed, Effects effects)
    : variant_(variant),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      noiseScale_(noiseScale),
      speed_(speed),
      effects_(std::move(effects)) {}

std::unique_ptr<RedudovManager> RedudovManager::downloadAndCreate(RedudovVariant variant, std::optional<fs::path> directory,
                                                                  platform::ComputeUnits computeUnits, Effects effects) {
    auto manager = std::make_unique<RedudovManager>(variant, std::move(directory), computeUnits, RedudovConstants::defaultNoiseScale,
                                                    RedudovConstants::defaultSpeed, std::move(effects));
    manager->initialize();
    return manager;
}

// The synthesizer alone decides this, so true does not promise that the phonemizer is set:
// initialize() stores that one later.
bool RedudovManager::isAvailable() const {
    const std::lock_guard hold(lock_);
    return synthesizer_ != nullptr;
}

void RedudovManager::initialize() {
    // Since only the synthesizer is tested, a front end that fell back to the G2P alone is not
    // tried again until cleanup() has run.
    if (isAvailable()) return;
    const auto& folders = effects_.g2p.folders;
    auto store = std::make_shared<RedudovModelStore>(variant_, directory_, computeUnits_, folders);
    // A throw here leaves the manager's members untouched, so initialize() can simply be called
    // again.
    store->loadIfNeeded();
    auto synthesizer = std::make_shared<const RedudovSynthesizer>(store, variant_);
    {
        // Published before the front end is tried: from here synthesizeIPA() works, while
        // synthesizeText() still throws notInitialized until the phonemizer is stored below.
        const std::lock_guard hold(lock_);
        store_ = store;
        synthesizer_ = synthesizer;
    }

    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    try {
        StyleTTS2ResourceDownloader::ensureG2PAssets(directory_, {}, folders);
        const fs::path kokoroFolder = StyleTTS2ResourceDownloader::ensureLexiconCache(directory_, folders);
        auto g2p = G2PModel::shared(directory_, effects_.g2p);
        g2p->load();
        // The symbols become one-scalar strings, the form in which the lexicon cache takes its
        // allowed tokens. The set also folds the symbol that stands twice in the table.
        std::set<std::string, std::less<>> allowedTokens;
        for (const char32_t scalar : RedudovSymbols::symbols()) allowedTokens.insert(platform::fromScalars(std::u32string(1, scalar)));
        LexiconAssetCache lexiconCache;
        lexiconCache.ensureLoaded(kokoroFolder, allowedTokens, LexiconAssetCache::englishFileName(false));
        auto lexicons = lexiconCache.lexicons();
        // Counted now because the word lexicon is moved into the phonemizer before the log line
        // needs the number.
        const std::size_t entries = lexicons.word.size();
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(std::move(lexicons.word), std::move(lexicons.caseSensitive), std::move(g2p),
                                                                 effects_.englishGrammar);
        logger_.info(fmt::format("Redudov {} ready \u2014 lexicon {} entries, compute {}", rawValue(variant_), entries,
                                 platform::computeUnitsText(computeUnits_)));
    } catch (const std::exception& error) {
        logger_.warning(fmt::format("English frontend load failed ({}); text synthesis unavailable, use synthesize(ipa:). Detail: {}",
                                    error.what(), error.what()));
        // The G2P of this manager's own folder: the one its downloads were made for.
        phonemizer = std::make_shared<const StyleTTS2Phonemizer>(LexiconEntries{}, LexiconEntries{}, G2PModel::shared(directory_, effects_.g2p),
                                                                 effects_.englishGrammar);
    }
    const std::lock_guard hold(lock_);
    phonemizer_ = std::move(phonemizer);
}

// Takes the store out under the manager's lock but unloads it after release, because unload()
// waits for the store's own lock, which a running download or model load may hold. A synthesis
// already under way keeps its synthesizer, yet its next request for the encoder throws
// notInitialized.
void RedudovManager::cleanup() {
    std::shared_ptr<RedudovModelStore> store;
    {
        const std::lock_guard hold(lock_);
        store = std::move(store_);
        store_.reset();
        synthesizer_.reset();
        phonemizer_.reset();
    }
    if (store) store->unload();
}

// Looks at the last grapheme cluster, so a mark with a combining scalar attached matches none of
// the cases. At 24 kHz a full stop gives 5280 / 24000 = 220 ms and the fallback 80 ms; an empty
// chunk also takes the fallback.
std::size_t RedudovManager::pauseSamples(std::string_view previousChunk) {
    const auto characters = platform::graphemeClusters(platform::trimmingSpacesAndTabs(previousChunk));
    const std::string last = characters.empty() ? std::string() : std::string(characters.back());
    if (last == "?") return 6720;
    if (last == "!") return 5760;
    if (last == ".") return 5280;
    if (last == ";") return 3840;
    if (last == ":") return 3120;
    if (last == ",") return 2160;
    return 1920;
}

// Only phonemizer errors are rewrapped; those of synthesizeIPA() pass unchanged because it is
// called outside the try. That call reads the synthesizer under a second lock, so a cleanup() in
// between ends in notInitialized.
std::vector<float> RedudovManager::synthesizeText(std::string_view text, std::uint64_t noiseSeed) const {
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
    {
        const std::lock_guard hold(lock_);
        phonemizer = phonemizer_;
    }
    if (!phonemizer) throw RedudovError::notInitialized();
    std::string phonemes;
    try {
        phonemes = phonemizer->phonemize(text);
    } catch (const std::exception& error) {
        throw RedudovError::phonemizationFailed(error.what());
    }
    return synthesizeIPA(phonemes, noiseSeed);
}

std::vector<float> RedudovManager::synthesizeIPA(std::string_view ipa, std::uint64_t noiseSeed) const {
    std::shared_ptr<const RedudovSynthesizer> synthesizer;
    {
        const std::lock_guard hold(lock_);
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw RedudovError::notInitialized();
    // Chunk ranges count grapheme clusters, not bytes, so a cut cannot part a letter from its
    // combining marks.
    const auto characters = platform::graphemeClusters(ipa);
    const auto ranges = PhonemeChunker::chunkRanges(characters, RedudovConstants::maxPhonemeChunkChars,
                                                    PhonemeChunker::defaultBoundaryPunctuation());
    if (ranges.empty()) throw RedudovError::inputProcessingFailed("no speakable phonemes in input");

    std::vector<float> samples;
    bool spoke = false;
    std::string previous;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        std::string chunk;
        for (std::size_t at = ranges[i].lowerBound; at < ranges[i].upperBound; ++at) chunk += characters[at];
        // Unknown scalars vanish here, and n known ones become 2n + 1 tokens. A chunk of 240 known
        // single scalars gives 481, within the encoder's 512.
        const auto tokens = RedudovSymbols::intersperse(RedudovSymbols::sequence(chunk));
        // A lone token is the blank that intersperse() returns for no ids, so such a chunk has
        // nothing to say and is skipped.
        if (tokens.size() > 1) {
            if (i > 0) samples.insert(samples.end(), pauseSamples(previous), 0.0f);
            // The seed follows the chunk's index, counting skipped chunks too, so a chunk's noise
            // does not depend on whether earlier ones were spoken. The unsigned sum wraps at its
            // upper end.
            const auto audio = synthesizer->synthesize(tokens, noiseScale_, speed_, noiseSeed + i);
            samples.insert(samples.end(), audio.begin(), audio.end());
            spoke = true;
        }
        // Kept for a skipped chunk as well, so its ending still chooses the next pause.
        previous = std::move(chunk);
    }
    // Reached when no chunk held a known symbol, although the chunker found ranges.
    if (!spoke) throw RedudovError::inputProcessingFailed("synthesis produced no audio");
    return samples;
}

}  // namespace sonavel
