/*
 * Takes text through three stages: resolveFrontend turns it into phonemes, synthesizeDetailed cuts
 * these into chunks, and runChain encodes a chunk, picks its style and runs the models, calling
 * itself on two halves when the audio would grow too long. The joined result is returned as it is
 * or packed as WAV bytes. The settings that callers may change sit behind one lock, which is taken
 * just long enough to copy or replace them. Slow work such as loading, downloading and predicting
 * happens between those short holds, so two threads may do the same preparation at once.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-manager.hpp"

#include <cmath>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/tts/kokoro-ane/g2p/french/french-g2p.hpp"
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-cutlet.hpp"
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-g2p.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-g2p.hpp"
#include "sonavel/tts/kokoro-ane/g2p/spanish/spanish-g2p.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"
#include "sonavel/tts/kokoro-ane/pipeline/kokoro-ane-synthesizer.hpp"

namespace fs = std::filesystem;

namespace sonavel {
namespace {

using Language = SynthesisTextNormalizer::Language;

// Replaces each U+027E with a capital T and copies all other bytes unchanged. Comparing byte by
// byte is enough, since in UTF-8 the two-byte form of this character cannot match in the middle of
// another one.
std::string withoutFlaps(std::string_view phonemes) {
    static constexpr std::string_view flap = "\u027E";
    std::string out;
    out.reserve(phonemes.size());
    for (std::size_t at = 0; at < phonemes.size();) {
        if (phonemes.substr(at, flap.size()) == flap) {
            out += 'T';
            at += flap.size();
        } else {
            out += phonemes[at++];
        }
    }
    return out;
}

}  // namespace

KokoroAneManager::Effects KokoroAneManager::Effects::live() {
    // Comes first so that a normaliser library is installed before either text function below can
    // be called.
    SynthesisTextNormalizer::installLibraryIfNone();
    return {[](std::string_view text, Language language) { return SynthesisTextNormalizer::normalize(text, language); },
            [](std::string_view text) { return SynthesisTextNormalizer::spokenForm(text, Language::english); },
            [] { return reportedSystemVersion(); }, G2PModelSettings{}};
}

// The initialisers run in the order the members are declared, and they lean on it: the store reads
// effects_, and the English G2P asks the finished store for its directory. Moving store_ or
// englishG2P_ further up in the class would read members not yet built. The parameter effects is
// already moved from by then, so the code after it must use effects_.
KokoroAneManager::KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice, std::optional<fs::path> directory,
                                   KokoroAneComputeUnits computeUnits, std::shared_ptr<KokoroAneModelStore> modelStore,
                                   KokoroAneVersion version, Effects effects)
    : variant_(variant),
      effects_(std::move(effects)),
      logger_("KokoroAneManager"),
      store_(modelStore ? std::move(modelStore)
                        : std::make_shared<KokoroAneModelStore>(std::move(directory), computeUnits, variant, version,
                                                                [&] {
                                                                    auto store = KokoroAneModelStore::Effects::live();
                                                                    // A store built here takes its folders from the G2P
                                                                    // settings, so that both look in the same places. A
                                                                    // store handed in keeps its own.
                                                                    store.folders = effects_.g2p.folders;
                                                                    return store;
                                                                }())),
      englishG2P_(G2PModel::shared(store_->directory(), effects_.g2p)),
      defaultVoice_(defaultVoice ? std::move(*defaultVoice) : std::string(sonavel::defaultVoice(variant))) {}

// The version arrives as one number, major before the point and minor as its first decimal. An
// unknown version counts as not affected.
bool KokoroAneManager::hasKnownBnnsCrash(std::optional<double> systemVersion) {
    if (!systemVersion) return false;
    const double major = std::floor(*systemVersion);
    // The small addend makes up for binary rounding: 26.4 minus 26 times 10 comes out just below
    // 4, and floor alone would give 3. Further decimals are dropped, so 26.41 also counts as minor
    // 4.
    const int minor = static_cast<int>(std::floor((*systemVersion - major) * 10.0 + 1e-6));
    return major == 26.0 && (minor == 4 || minor == 5);
}

// The crash warning goes to the log and stops nothing. Models come before the front end and voices
// last, and a failure at one step leaves the later ones undone. The calls can be repeated, because
// the front ends are also fetched on demand when text arrives.
void KokoroAneManager::initialize(const std::vector<std::string>& preloadVoices, const platform::CancellationToken& cancellation) {
    if (hasKnownBnnsCrash(effects_.systemVersion())) {
        logger_.warning(
            "This OS build has a known Apple BNNS bug that can intermittently crash Kokoro synthesis (EXC_BAD_ACCESS in libBNNS) regardless "
            "of compute-unit routing. macOS 26.6 fixes it; on iOS the 26.6 line still crashes.");
    }
    store_->loadIfNeeded(cancellation);
    switch (variant_) {
        case KokoroAneVariant::english: prepareEnglishFrontend(); break;
        // The returned lexicon is dropped here; resolveFrontend asks the store for it again. The
        // call is made now so that a failure shows at start-up and not at the first text.
        case KokoroAneVariant::spanish: store_->spanishLexicon(); break;
        case KokoroAneVariant::french:
            store_->frenchG2PPipeline();
            KokoroAneResourceDownloader::ensureMultilingualG2PAssets(store_->directory(), effects_.g2p.folders);
            break;
        case KokoroAneVariant::mandarin:
        case KokoroAneVariant::japanese: break;  // built at first use
    }
    for (const auto& name : preloadVoices) store_->voicePack(name);
}

bool KokoroAneManager::isAvailable() const { return store_->isLoaded(); }

void KokoroAneManager::setDefaultVoice(std::string voice) {
    const std::lock_guard hold(lock_);
    defaultVoice_ = std::move(voice);
}

// The new words and the reset belong under one hold of the lock, so that no caller finds the new
// map beside the old phonemizer. A call that already holds the old phonemizer finishes with it, as
// it shares ownership.
void KokoroAneManager::setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon) {
    const std::lock_guard hold(lock_);
    englishCustomLexicon_ = std::move(lexicon);
    englishPhonemizer_.reset();
}

void KokoroAneManager::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) { store_->setMandarinCustomLexicon(std::move(lexicon)); }

std::int32_t KokoroAneManager::pauseFrames(std::chrono::nanoseconds duration) {
    const double milliseconds = static_cast<double>(duration.count()) / 1e6;
    const double frames = std::round(milliseconds / 25.0);  // halves away from zero
    // Both limits are tested while the value is still a double, so a huge duration never reaches
    // the cast to 32 bits. A duration of 60 ms gives 2.4 and so 2 frames; zero and negative ones
    // give 1.
    if (frames > 2000) return 2000;
    if (frames <= 1) return 1;
    return static_cast<std::int32_t>(frames);
}

// Replaces the whole table: a mark that is absent from the new map loses its earlier pause. The
// table is built before the lock is taken, and a run that has already copied the old one keeps it.
void KokoroAneManager::setPunctuationPauses(const std::map<std::string, std::chrono::nanoseconds>& pauses) {
    KokoroAnePauses::PauseTable table;
    for (const auto& [mark, duration] : pauses) table[mark] = pauseFrames(duration);
    const std::lock_guard hold(lock_);
    punctuationPauses_ = std::move(table);
}

KokoroAnePauses::PauseTable KokoroAneManager::punctuationPauses() const {
    const std::lock_guard hold(lock_);
    return punctuationPauses_;
}

// The flag is checked under the lock, but the work runs without it, so two first callers may both
// do the work. The flag is set last: if a step throws, it stays false and the next call tries
// again.
void KokoroAneManager::prepareEnglishFrontend() {
    {
        const std::lock_guard hold(lock_);
        if (englishFrontendReady_) return;
    }
    KokoroAneResourceDownloader::ensureG2PAssets(store_->directory(), effects_.g2p.folders);
    englishG2P_->load();
    // The returned folder is not looked at, because a missing lexicon is no failure here;
    // ensureEnglishPhonemizer handles that case.
    KokoroAneResourceDownloader::ensureEnglishLexicon(store_->directory(), false, effects_.g2p.folders);
    const std::lock_guard hold(lock_);
    englishFrontendReady_ = true;
}

// Returns the kept phonemizer or builds one from the vocabulary, the lexicon cache and the custom
// words. When the lexicon can't be had, the caller gets a lesser phonemizer that isn't stored, so
// the next call tries the full build again. Cancellation is passed on and never turned into that
// fallback.
std::shared_ptr<const KokoroAneEnglishPhonemizer> KokoroAneManager::ensureEnglishPhonemizer() {
    std::unordered_map<std::string, std::string> custom;
    {
        const std::lock_guard hold(lock_);
        if (englishPhonemizer_) return englishPhonemizer_;
        // Copied under the lock, so the long build below works on a fixed set of words while a
        // setter may replace the member.
        custom = englishCustomLexicon_;
    }
    // Without a lexicon the words all go to the neural G2P; this one is not kept.
    const auto lexiconless = [&](KokoroAneEnglishPhonemizer::CharacterSet punctuation) {
        return std::make_shared<const KokoroAneEnglishPhonemizer>(LexiconEntries{}, LexiconEntries{}, custom, std::move(punctuation), false);
    };
    // Call this from inside a catch block and nowhere else: both the bare throw and
    // std::current_exception refer to the exception being handled at that moment.
    const auto unavailable = [&](const std::exception& error, KokoroAneEnglishPhonemizer::CharacterSet punctuation) {
        if (platform::isCancellation(std::current_exception())) throw;
        logger_.warning(fmt::format("English lexicon unavailable ({}); using BART G2P only", error.what()));
        return lexiconless(std::move(punctuation));
    };

    std::shared_ptr<const KokoroAneVocab> vocab;
    try {
        store_->loadIfNeeded();
        vocab = store_->vocabulary();
    } catch (const std::exception& error) {
        // The vocabulary could not be read, so there are no punctuation symbols to pass on.
        return unavailable(error, {});
    }
    KokoroAneEnglishPhonemizer::CharacterSet punctuation;
    std::set<std::string, std::less<>> tokens;
    for (const auto& [symbol, id] : vocab->map()) {
        tokens.insert(symbol);
        const auto scalars = platform::toScalars(symbol);
        if (scalars.empty()) continue;
        const char32_t scalar = scalars.front();
        // The first scalar decides for the whole symbol: a comma is kept as punctuation, while
        // "a", "1" and a space are not. An empty symbol was skipped above, since it has no first
        // scalar to test.
        if (!platform::isLetter(scalar) && !platform::isNumber(scalar) && !platform::isWhiteSpace(scalar)) punctuation.insert(symbol);
    }
    const auto folder = KokoroAneResourceDownloader::ensureEnglishLexicon(store_->directory(), false, effects_.g2p.folders);
    if (!folder) return lexiconless(punctuation);
    try {
        englishLexiconCache_.ensureLoaded(*folder, tokens, "us_lexicon_cache.json");
    } catch (const std::exception& error) {
        return unavailable(error, punctuation);
    }
    const auto lexicons = englishLexiconCache_.lexicons();
    auto phonemizer = std::make_shared<const KokoroAneEnglishPhonemizer>(lexicons.word, lexicons.caseSensitive, custom, punctuation, false);
    // Two threads may get here with a phonemizer each. The later one stays as the member, and both
    // return the one they built.
    const std::lock_guard hold(lock_);
    englishPhonemizer_ = phonemizer;
    return phonemizer;
}

// Flaps are replaced after phonemizing, so the change covers words from the lexicon as well as
// those from the neural G2P. The callback holds its own share of the model.
std::string KokoroAneManager::phonemizeEnglish(std::string_view normalized) {
    const auto phonemizer = ensureEnglishPhonemizer();
    const auto g2p = englishG2P_;
    return withoutFlaps(phonemizer->phonemize(normalized, [g2p](const std::string& key) { return g2p->phonemize(key); }));
}

// Prepares the English side itself, since initialize does so for the English variant alone and
// this may be called on a manager of another language.
std::string KokoroAneManager::englishPhonemes(std::string_view text) {
    prepareEnglishFrontend();
    return phonemizeEnglish(EnglishTextNormalizer::normalizeForFrontend(text, effects_.englishGrammar));
}

std::string KokoroAneManager::phonemes(std::string_view text) { return resolveFrontend(text).phonemes; }

// Chooses the front end by variant. An empty normalizedText in the answer means that the input was
// taken as phonemes already; Mandarin is the one branch that fills in punctuation sources, which
// runChain later uses to find the pauses.
KokoroAneManager::FrontendAnswer KokoroAneManager::resolveFrontend(std::string_view text) {
    switch (variant_) {
        case KokoroAneVariant::english: {
            std::string normalized = EnglishTextNormalizer::normalizeForFrontend(text, effects_.englishGrammar);
            std::string phonemes = phonemizeEnglish(normalized);
            return {std::move(normalized), std::move(phonemes), std::nullopt};
        }
        case KokoroAneVariant::mandarin: {
            store_->loadIfNeeded();
            std::string normalized = effects_.normalize(text, Language::mandarin);
            // Text without Hanzi is taken as ready phonemes. It is the normalised form that goes
            // on, not the text as typed.
            if (!MandarinG2P::looksLikeHanzi(normalized)) return {std::nullopt, std::move(normalized), std::nullopt};
            auto traced = store_->mandarinG2PPipeline()->phonemizeTracingPunctuation(normalized);
            return {std::move(normalized), std::move(traced.phonemes), std::move(traced.punctuationSources)};
        }
        case KokoroAneVariant::japanese: {
            // Tested on the raw text, before folding or normalising could change a phoneme string.
            // Empty text is kept out of this shortcut and takes the ordinary path.
            if (!text.empty() && KokoroAneFrontendText::looksLikePrecomputedJapaneseIPA(text)) return {std::nullopt, std::string(text), std::nullopt};
            std::string normalized = effects_.normalize(JapaneseCutlet::foldingHalfWidthForms(text), Language::japanese);
            std::string phonemes = store_->japaneseG2PPipeline()->phonemize(normalized);
            return {std::move(normalized), std::move(phonemes), std::nullopt};
        }
        case KokoroAneVariant::spanish: {
            std::string normalized = effects_.normalize(text, Language::spanish);
            const auto lexicon = store_->spanishLexicon();
            // The original text is passed along for the error message, so the user sees what was
            // typed and not its normalised form.
            std::string phonemes = KokoroAneFrontendText::nonEmpty(SpanishG2P::phonemize(normalized, lexicon), text);
            return {std::move(normalized), std::move(phonemes), std::nullopt};
        }
        case KokoroAneVariant::french: {
            std::string normalized = effects_.normalize(text, Language::french);
            std::string phonemes = KokoroAneFrontendText::nonEmpty(store_->frenchG2PPipeline()->phonemize(normalized), text);
            return {std::move(normalized), std::move(phonemes), std::nullopt};
        }
    }
    // Reached when variant_ holds a value that none of the cases names.
    throw KokoroAneError::inputProcessingFailed("unknown language pack");
}

// Runs one phoneme string through the models. If the result would exceed the frame cap, the string
// is split in two and each piece goes through this method again, so one call can end in several
// model runs. The recursion ends when a piece fits or can't be split further.
KokoroAneSynthesisResult KokoroAneManager::runChain(const std::string& phonemes, const std::optional<std::string>& normalizedText,
                                                    const std::optional<std::string>& voice, float speed,
                                                    const std::optional<KokoroAnePauses::Sources>& sources,
                                                    const platform::CancellationToken& cancellation) {
    store_->loadIfNeeded(cancellation);
    const auto vocab = store_->vocabulary();
    std::string voiceName;
    KokoroAnePauses::PauseTable table;
    {
        // This hold must end before the store is used and before the recursion below: the mutex
        // isn't recursive, and a nested call locks it again.
        const std::lock_guard hold(lock_);
        voiceName = voice ? *voice : defaultVoice_;
        table = punctuationPauses_;
    }
    const auto pack = store_->voicePack(voiceName);
    const auto inputIds = vocab->encode(phonemes);
    // The style is picked by the length of this run, so the pieces of a split string are each
    // given the style for their own length.
    const auto styles = pack->slice(static_cast<long>(KokoroAneVocab::phonemeLength(phonemes)));
    const auto spans = KokoroAnePauses::spans(phonemes, *vocab, sources, table);

    KokoroAneSynthesisResult result;
    try {
        if (store_->version() == KokoroAneVersion::v3) {
            result = store_->synthesizeV3(inputIds, styles.styleS, styles.styleTimbre, speed, spans);
        } else {
            const auto store = store_;
            // A stage whose model fails with a KokoroAneError is reported as absent, which leaves
            // the decision to the synthesizer. Other exceptions pass through. The lambda shares
            // ownership of the store, so it doesn't depend on this object.
            const KokoroAneSynthesizer::StageModels models = [store](KokoroAneStage stage) -> std::optional<platform::Model> {
                try {
                    return store->model(stage);
                } catch (const KokoroAneError&) {
                    return std::nullopt;
                }
            };
            result = KokoroAneSynthesizer::synthesize(inputIds, styles.styleS, styles.styleTimbre, speed, spans, models, cancellation);
        }
    } catch (const KokoroAneError& error) {
        // The frame cap is the one error that a shorter run can cure; the rest go straight to the
        // caller.
        if (error.errorCase() != KokoroAneError::Case::acousticFramesExceedCap) throw;
        auto pieces = KokoroAnePauses::split(phonemes, spans, sources);
        // With no place to split, the caller gets the original cap error, since a bare throw
        // repeats the exception being handled.
        if (!pieces) throw;
        std::vector<KokoroAneSynthesisResult> parts;
        for (const auto* piece : {&pieces->first, &pieces->second}) {
            cancellation.throwIfCancelled();
            parts.push_back(runChain(piece->phonemes, std::nullopt, voice, speed, piece->sources, cancellation));
        }
        result = KokoroAneSynthesisResult::concatenating(parts);
    }
    // Set at the end for both paths: after a split, the joined result must carry the whole string
    // and text, while the pieces were run with their own phonemes and no text.
    result.normalizedText = normalizedText;
    result.phonemes = phonemes;
    return result;
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeDetailed(std::string_view text, const std::optional<std::string>& voice, float speed,
                                                              const platform::CancellationToken& cancellation) {
    const auto answer = resolveFrontend(text);
    const auto chunks = KokoroAneFrontendText::chunks(answer.phonemes, answer.punctuationSources);
    // Covers no chunks as well as one: empty phonemes still go to runChain, which decides what
    // becomes of them. A string of 600 scalars is over the limit of 510 and takes the loop below.
    if (chunks.size() < 2) return runChain(answer.phonemes, answer.normalizedText, voice, speed, answer.punctuationSources, cancellation);
    std::vector<KokoroAneSynthesisResult> parts;
    for (const auto& chunk : chunks) {
        // Checked before each chunk, so a cancelled request starts no further run.
        cancellation.throwIfCancelled();
        parts.push_back(runChain(chunk.phonemes, std::nullopt, voice, speed, chunk.sources, cancellation));
    }
    auto joined = KokoroAneSynthesisResult::concatenating(parts);
    // The chunks were run without the text, so the full text and phonemes are put back on the
    // joined result.
    joined.normalizedText = answer.normalizedText;
    joined.phonemes = answer.phonemes;
    return joined;
}

std::string KokoroAneManager::wav(const KokoroAneSynthesisResult& result) {
    try {
        return AudioWAV::data(result.samples, result.sampleRate, false);
    } catch (const AudioWAVError& error) {
        // Translated so that callers of the WAV methods meet the engine's own error type.
        throw KokoroAneError::audioConversionFailed(error.what());
    }
}

std::string KokoroAneManager::synthesize(std::string_view text, const std::optional<std::string>& voice, float speed,
                                         const platform::CancellationToken& cancellation) {
    return wav(synthesizeDetailed(text, voice, speed, cancellation));
}

KokoroAneSynthesisResult KokoroAneManager::synthesizeFromPhonemesDetailed(std::string_view phonemes, const std::optional<std::string>& voice,
                                                                          float speed, const platform::CancellationToken& cancellation) {
    // Skips the front end and the chunking, and has no punctuation sources to give. The split at
    // the frame cap still applies.
    return runChain(std::string(phonemes), std::nullopt, voice, speed, std::nullopt, cancellation);
}

std::string KokoroAneManager::synthesizeFromPhonemes(std::string_view phonemes, const std::optional<std::string>& voice, float speed,
                                                     const platform::CancellationToken& cancellation) {
    return wav(synthesizeFromPhonemesDetailed(phonemes, voice, speed, cancellation));
}

void KokoroAneManager::cleanup() {
    // Done before the lock is taken, in keeping with the rule that the lock is not held across
    // store calls. englishFrontendReady_ stays set, and the phonemizer is built anew at the next
    // English call.
    store_->cleanup();
    const std::lock_guard hold(lock_);
    englishPhonemizer_.reset();
}

}  // namespace sonavel
