/*
 * Turns English text or ready phonemes into audio samples. Text is cut into sentences, each
 * sentence is normalised and phonemised in the voice's accent, and the phonemes are cut into
 * chunks that are synthesised in turn and joined; ready phonemes enter at the chunking step.
 * initialize() has to succeed before text can be phonemised. The ready flag and the two cached
 * phonemizers are shared between threads under lock_, which is released during slow loading.
 */
#include "sonavel/tts/dadedid/dadedid-manager.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/dadedid/dadedid-error.hpp"
#include "sonavel/tts/dadedid/dadedid-synthesizer.hpp"
#include "sonavel/tts/kokoro-ane/g2p/english/misaki-british-fallback.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"
#include "sonavel/tts/shared/phoneme-chunker.hpp"
#include "sonavel/tts/shared/synthesis-text-normalizer.hpp"

namespace fs = std::filesystem;

namespace sonavel {
namespace {

// When nothing more is found, found - at is still past the end, so substr() copies the whole
// remainder before the return. The searched string must not be empty, or the loop would not
// advance.
std::string replacing(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t at = 0;;) {
        const std::size_t found = text.find(from, at);
        out += text.substr(at, found - at);
        if (found == std::string_view::npos) return out;
        out += to;
        at = found + from.size();
    }
}

// Covers line feed, vertical tab, form feed and carriage return, then next line and the Unicode
// line and paragraph separators.
bool isNewline(char32_t scalar) {
    return (scalar >= 0x0A && scalar <= 0x0D) || scalar == 0x85 || scalar == 0x2028 || scalar == 0x2029;
}

}  // namespace

DadedidManager::Effects DadedidManager::Effects::live() {
    SynthesisTextNormalizer::installLibraryIfNone();
    return {G2PModelSettings{},
            [](std::string_view text) { return SynthesisTextNormalizer::spokenForm(text, SynthesisTextNormalizer::Language::english); }};
}

// The later initialisers read effects_, because the parameter has been moved from. Members are
// initialised in declaration order, so effects_ must stay declared before store_ and englishG2P_.
DadedidManager::DadedidManager(DadedidVersion version, DadedidVariant variant, std::optional<fs::path> directory,
                               platform::ComputeUnits computeUnits, Effects effects)
    : version_(version),
      effects_(std::move(effects)),
      store_(version, variant, directory, computeUnits, effects_.g2p.folders),
      englishG2P_(G2PModel::shared(directory, effects_.g2p)) {}

// The models are asked for on every call, the English front end only until it is ready. The lock
// is not held while assets load, so two first callers may both do that work.
void DadedidManager::initialize() {
    store_.loadIfNeeded();
    {
        const std::lock_guard hold(lock_);
        if (englishFrontendReady_) return;
    }
    KokoroAneResourceDownloader::ensureG2PAssets(store_.directory(), effects_.g2p.folders);
    englishG2P_->load();
    // Fetches the American lexicon ahead of time; the British one waits until ensurePhonemizer()
    // first needs it. The returned folder is not looked at here.
    KokoroAneResourceDownloader::ensureEnglishLexicon(store_.directory(), false, effects_.g2p.folders);
    const std::lock_guard hold(lock_);
    // Set last, so a step that throws leaves the flag false and the next call tries again.
    englishFrontendReady_ = true;
}

bool DadedidManager::isAvailable() const { return store_.hasModels(); }

// Drops the models and both phonemizers. The ready flag and the lexicon caches stay, so a later
// initialize() reloads the models and skips the front end.
void DadedidManager::cleanup() {
    store_.unload();
    const std::lock_guard hold(lock_);
    americanPhonemizer_.reset();
    britishPhonemizer_.reset();
}

void DadedidManager::checkVoice(DadedidVoice voice) const {
    const auto offered = voices();
    if (std::find(offered.begin(), offered.end(), voice) == offered.end()) {
        throw DadedidError::unsupportedVoice(std::string(rawValue(voice)), std::string(rawValue(version_)));
    }
}

// A sentence ends at a line break, or at white space directly after ".", "!", "?" or an ellipsis.
// "Hi. You ok?\nYes" gives "Hi.", "You ok?" and "Yes", while "3.14" stays whole because no white
// space follows its point.
std::vector<std::string> DadedidManager::sentences(std::string_view text) {
    std::vector<std::string> found;
    std::string current;
    // Views the input text and not current, so it remains valid when current is moved away.
    std::string_view last;  // the character appended last
    bool skipping = false;  // white space after a sentence's end
    const auto finish = [&] {
        found.push_back(std::move(current));
        current.clear();
        last = {};
        skipping = true;
    };
    for (const auto character : platform::graphemeClusters(text)) {
        const auto scalars = platform::toScalars(character);
        // The first scalar decides for the whole cluster; a carriage return with its line feed is
        // one cluster and so counts as one break.
        const char32_t first = scalars.empty() ? 0 : scalars.front();
        const bool whiteSpace = platform::isWhiteSpace(first);
        // Swallows further breaks and spaces, so blank lines add no sentences.
        if (skipping && whiteSpace) continue;
        skipping = false;
        if (isNewline(first)) {
            finish();
        } else if (whiteSpace && (last == "." || last == "!" || last == "?" || last == "\u2026")) {
            finish();
        } else {
            current += character;
            last = character;
        }
    }
    // The remainder is added even when empty; the loop below removes whatever is empty after
    // trimming.
    found.push_back(std::move(current));
    std::vector<std::string> trimmed;
    for (const auto& sentence : found) {
        if (auto kept = platform::trimmingSpacesAndTabs(sentence); !kept.empty()) trimmed.push_back(std::move(kept));
    }
    return trimmed;
}

std::vector<std::string> DadedidManager::chunks(std::string_view phonemes) {
    return PhonemeChunker::chunk(phonemes, DadedidConstants::maxPhonemeLength, PhonemeChunker::defaultBoundaryPunctuation(), true);
}

// Returns the phonemizer for one accent, building it on first use. One built without a lexicon is
// returned but not stored, so a later call tries the lexicon again.
std::shared_ptr<const KokoroAneEnglishPhonemizer> DadedidManager::ensurePhonemizer(bool british) {
    {
        const std::lock_guard hold(lock_);
        // stored refers to the member itself; the returned pointer is copied while the lock is
        // still held.
        if (const auto& stored = british ? britishPhonemizer_ : americanPhonemizer_) return stored;
    }
    const std::string accent = british ? "British" : "American";
    std::shared_ptr<const KokoroAneVocab> vocab;
    try {
        vocab = store_.vocabulary();
    } catch (const std::exception& error) {
        logger_.warning(fmt::format("{} English lexicon unavailable ({}); using BART G2P only", accent, error.what()));
        return std::make_shared<const KokoroAneEnglishPhonemizer>(LexiconEntries{}, LexiconEntries{}, std::unordered_map<std::string, std::string>{},
                                                                  KokoroAneEnglishPhonemizer::CharacterSet{}, british);
    }
    KokoroAneEnglishPhonemizer::CharacterSet punctuation;
    std::set<std::string, std::less<>> keys;
    for (const auto& [key, id] : vocab->map()) {
        keys.insert(key);
        const auto scalars = platform::toScalars(key);
        const char32_t first = scalars.empty() ? 0 : scalars.front();
        // Vocabulary keys that start with no letter, number or white space serve as punctuation:
        // "," is taken, "a" is not.
        if (!platform::isLetter(first) && !platform::isNumber(first) && !platform::isWhiteSpace(first)) punctuation.insert(key);
    }
    const auto withoutLexicon = [&] {
        return std::make_shared<const KokoroAneEnglishPhonemizer>(LexiconEntries{}, LexiconEntries{}, std::unordered_map<std::string, std::string>{},
                                                                  punctuation, british);
    };
    const auto folder = KokoroAneResourceDownloader::ensureEnglishLexicon(store_.directory(), british, effects_.g2p.folders);
    if (!folder) return withoutLexicon();
    LexiconAssetCache& cache = british ? britishLexiconCache_ : americanLexiconCache_;
    try {
        cache.ensureLoaded(*folder, keys, LexiconAssetCache::englishFileName(british));
    } catch (const std::exception& error) {
        logger_.warning(fmt::format("{} English lexicon unavailable ({}); using BART G2P only", accent, error.what()));
        return withoutLexicon();
    }
    auto lexicons = cache.lexicons();
    auto phonemizer = std::make_shared<const KokoroAneEnglishPhonemizer>(std::move(lexicons.word), std::move(lexicons.caseSensitive),
                                                                         std::unordered_map<std::string, std::string>{}, punctuation, british);
    // Locked again only to store the result. If two threads built one at the same time, the later
    // one replaces the earlier, and each caller keeps a usable pointer.
    const std::lock_guard hold(lock_);
    (british ? britishPhonemizer_ : americanPhonemizer_) = phonemizer;
    return phonemizer;
}

// Needs a completed initialize(). The accent follows from the voice and picks both the phonemizer
// and the treatment of words the model predicts.
std::string DadedidManager::phonemes(std::string_view text, DadedidVoice voice) {
    {
        const std::lock_guard hold(lock_);
        if (!englishFrontendReady_) throw DadedidError::notInitialized();
    }
    const bool british = isBritish(voice);
    const auto phonemizer = ensurePhonemizer(british);
    const std::string normalized = EnglishTextNormalizer::normalizeForFrontend(text, effects_.englishGrammar);
    const auto g2p = englishG2P_;
    const std::string spoken = phonemizer->phonemize(normalized, [g2p, british](const std::string& word) -> std::optional<std::vector<std::string>> {
        auto predicted = g2p->phonemize(word);
        // An American prediction, or a missing one, passes through unchanged. For British the
        // pieces are joined first, so the conversion sees the whole word and can match across
        // piece borders.
        if (!british || !predicted) return predicted;
        std::string joined;
        for (const auto& piece : *predicted) joined += piece;
        return std::vector<std::string>{MisakiBritishFallback::fromAmerican(joined)};
    });
    // Rewrites the flap sign as "T" and the glottal stop as "t", in either accent.
    return replacing(replacing(spoken, "\u027E", "T"), "\u0294", "t");
}

// Sentences are phonemised and chunked one by one, so no chunk holds parts of two sentences. The
// voice is checked first, before any costly work.
std::vector<float> DadedidManager::synthesizeText(std::string_view text, DadedidVoice voice, float speed, std::uint64_t noiseSeed,
                                                  const platform::CancellationToken& cancellation) {
    checkVoice(voice);
    std::vector<std::string> all;
    for (const auto& sentence : sentences(text)) {
        for (auto& chunk : chunks(phonemes(sentence, voice))) all.push_back(std::move(chunk));
    }
    return synthesizeChunks(all, voice, speed, noiseSeed, cancellation);
}

std::vector<float> DadedidManager::synthesizePhonemes(std::string_view phonemes, DadedidVoice voice, float speed, std::uint64_t noiseSeed,
                                                      const platform::CancellationToken& cancellation) {
    checkVoice(voice);
    return synthesizeChunks(chunks(phonemes), voice, speed, noiseSeed, cancellation);
}

std::vector<float> DadedidManager::synthesizeChunks(const std::vector<std::string>& chunks, DadedidVoice voice, float speed,
                                                    std::uint64_t noiseSeed, const platform::CancellationToken& cancellation) const {
    const auto [text, acoustic] = store_.models();
    const auto vocab = store_.vocabulary();
    // The voice is handed on for 1.2 alone; for 1.0 the synthesizer receives no voice.
    const std::optional<DadedidVoice> voiceInput = version_ == DadedidVersion::v12 ? std::optional(voice) : std::nullopt;
    std::vector<float> samples;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // Asked once per chunk, so a chunk already under way finishes before a cancellation takes
        // effect.
        cancellation.throwIfCancelled();
        const auto ids = vocab->encode(chunks[i]);
        // Two of the ids are the boundaries, so fewer than three means the chunk holds no phoneme
        // to speak.
        if (ids.size() < 3) continue;
        // The seed moves with the chunk's index, skipped chunks included: from seed 7 the third
        // chunk uses 9. The same input and seed therefore give each chunk the same noise seed
        // again.
        const auto audio = DadedidSynthesizer::synthesize(ids, voiceInput, speed, noiseSeed + i, text, acoustic);
        samples.insert(samples.end(), audio.begin(), audio.end());
    }
    // Also reached when there were no chunks at all, as with empty text.
    if (samples.empty()) throw DadedidError::inputProcessingFailed("no speakable phonemes in input");
    return samples;
}

}  // namespace sonavel
