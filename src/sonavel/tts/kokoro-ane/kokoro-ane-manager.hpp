#pragma once
// The Kokoro engine of one language pack: text, or a ready phoneme string, to 24 kHz mono
// audio (a detailed result or WAV bytes). It routes the text through the language's front
// end, cuts long phoneme strings into runs of at most 510, runs the chain its model store's
// version names, and splits a run that would make too many frames at the pause nearest its
// middle. Its operations may be called from any thread; its own lock is never held across
// the model store, a download or a prediction.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/g2p/g2p-model.hpp"
#include "sonavel/tts/kokoro-ane/g2p/english/kokoro-ane-english-phonemizer.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-frontend-text.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-model-store.hpp"
#include "sonavel/tts/shared/english-text-normalizer.hpp"
#include "sonavel/tts/shared/lexicon-asset-cache.hpp"
#include "sonavel/tts/shared/synthesis-text-normalizer.hpp"

namespace sonavel {

class KokoroAneManager {
public:
    struct Effects {
        // Written to spoken form for "zh", "ja", "es" and "fr".
        std::function<std::string(std::string_view text, SynthesisTextNormalizer::Language language)> normalize;
        // The English grammar of the English normaliser.
        EnglishTextNormalizer::Grammar englishGrammar;
        // The running system's version, for the known-crash warning.
        std::function<std::optional<double>()> systemVersion;
        // The environment and folders of the English neural G2P.
        G2PModelSettings g2p;
        static Effects live();
    };

    // What a front end made of a text.
    struct FrontendAnswer {
        std::optional<std::string> normalizedText;
        std::string phonemes;
        std::optional<KokoroAnePauses::Sources> punctuationSources;  // Mandarin only
    };

    // Loads nothing. A given model store is used as it is; directory, computeUnits and version
    // then go unused.
    KokoroAneManager(KokoroAneVariant variant, std::optional<std::string> defaultVoice, std::optional<std::filesystem::path> directory,
                     KokoroAneComputeUnits computeUnits, std::shared_ptr<KokoroAneModelStore> modelStore, KokoroAneVersion version,
                     Effects effects = Effects::live());

    // Loads the models and the language's front end, then the voices named.
    void initialize(const std::vector<std::string>& preloadVoices = {}, const platform::CancellationToken& cancellation = {});
    bool isAvailable() const;
    // Used unchecked: a voice the language lacks fails only when its pack is fetched.
    void setDefaultVoice(std::string voice);
    // Replaces the English word overrides; the next English call builds a new phonemizer.
    void setEnglishCustomLexicon(std::unordered_map<std::string, std::string> lexicon);
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    // Durations become 25 ms frames, rounded half away from zero and held to 1 ... 2000.
    void setPunctuationPauses(const std::map<std::string, std::chrono::nanoseconds>& pauses);
    KokoroAnePauses::PauseTable punctuationPauses() const;
    const std::shared_ptr<KokoroAneModelStore>& store() const { return store_; }

    // The English neural G2P and lexicon in place and loaded, once.
    void prepareEnglishFrontend();
    // The English front end's phonemes whatever the variant.
    std::string englishPhonemes(std::string_view text);
    std::string phonemes(std::string_view text);
    FrontendAnswer resolveFrontend(std::string_view text);

    KokoroAneSynthesisResult synthesizeDetailed(std::string_view text, const std::optional<std::string>& voice, float speed,
                                                const platform::CancellationToken& cancellation = {});
    // WAV bytes: 16-bit PCM, mono, at the result's rate, not normalised.
    std::string synthesize(std::string_view text, const std::optional<std::string>& voice, float speed,
                           const platform::CancellationToken& cancellation = {});
    // One run of the phonemes as given: more than 510 fail with phonemeSequenceTooLong.
    KokoroAneSynthesisResult synthesizeFromPhonemesDetailed(std::string_view phonemes, const std::optional<std::string>& voice, float speed,
                                                            const platform::CancellationToken& cancellation = {});
    std::string synthesizeFromPhonemes(std::string_view phonemes, const std::optional<std::string>& voice, float speed,
                                       const platform::CancellationToken& cancellation = {});

    // Unloads the models and drops the English phonemizer; settings and the lexicon cache stay.
    void cleanup();

    // 0 s gives 1 frame, 0.0375 s 2, 100 s 2000.
    static std::int32_t pauseFrames(std::chrono::nanoseconds duration);
    // Whether the reported version is 26.4 or 26.5, which crash in the system's BNNS.
    static bool hasKnownBnnsCrash(std::optional<double> systemVersion);

private:
    std::shared_ptr<const KokoroAneEnglishPhonemizer> ensureEnglishPhonemizer();
    std::string phonemizeEnglish(std::string_view normalized);
    KokoroAneSynthesisResult runChain(const std::string& phonemes, const std::optional<std::string>& normalizedText,
                                      const std::optional<std::string>& voice, float speed,
                                      const std::optional<KokoroAnePauses::Sources>& sources, const platform::CancellationToken& cancellation);
    static std::string wav(const KokoroAneSynthesisResult& result);

    const KokoroAneVariant variant_;
    const Effects effects_;
    AppLogger logger_;
    std::shared_ptr<KokoroAneModelStore> store_;
    std::shared_ptr<G2PModel> englishG2P_;
    LexiconAssetCache englishLexiconCache_;

    mutable std::mutex lock_;
    std::string defaultVoice_;
    std::shared_ptr<const KokoroAneEnglishPhonemizer> englishPhonemizer_;
    std::unordered_map<std::string, std::string> englishCustomLexicon_;
    bool englishFrontendReady_ = false;
    KokoroAnePauses::PauseTable punctuationPauses_;
};

}  // namespace sonavel
