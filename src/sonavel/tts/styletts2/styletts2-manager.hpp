#pragma once
// The StyleTTS2 engine: English text, a phoneme string or token ids, with a short recording of
// a reference speaker, to 24 kHz mono samples in that speaker's style. initialize() fetches
// and loads the eight stages, the English G2P files and the lexicon cache; long phoneme strings
// are cut into chunks of at most 255 characters, each spoken with the same seed and reference.
// Operations may be called from any thread; the manager's lock is never held across a
// download, a model load or a synthesis.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/g2p/g2p-model.hpp"
#include "sonavel/tts/shared/english-text-normalizer.hpp"
#include "sonavel/tts/styletts2/styletts2-mel-extractor.hpp"
#include "sonavel/tts/styletts2/styletts2-model-store.hpp"
#include "sonavel/tts/styletts2/styletts2-phonemizer.hpp"
#include "sonavel/tts/styletts2/styletts2-synthesizer.hpp"

namespace sonavel {

class StyleTTS2Manager {
public:
    struct Effects {
        // The environment ("CI") and folders of the neural G2P; the folders also place the cache.
        G2PModelSettings g2p;
        EnglishTextNormalizer::Grammar englishGrammar;
        static Effects live();
    };

    // Loads nothing. directory: the cache root of the "styletts2" and "kokoro" folders (none:
    // the synthesis cache's "Models").
    StyleTTS2Manager(std::optional<std::filesystem::path> directory, platform::ComputeUnits computeUnits, Effects effects = Effects::live());
    // A manager that initialize() has readied; its error passes on.
    static std::unique_ptr<StyleTTS2Manager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory,
                                                               platform::ComputeUnits computeUnits, Effects effects = Effects::live());

    // Does nothing when ready. Download, model and G2P errors pass unchanged and leave the
    // manager not ready; a lexicon cache that cannot be loaded leaves the G2P alone.
    void initialize();
    bool isAvailable() const;
    // Releases the models and the front end; initialize() may run again.
    void cleanup();

    // Every synthesis throws StyleTTS2Error::notInitialized when not ready, and
    // unsupportedReferenceAudio for a reference the converter cannot read or that gives no
    // mel frame.
    std::vector<float> synthesizeText(std::string_view text, const std::filesystem::path& referenceAudio, float alpha, float beta,
                                      std::uint64_t noiseSeed) const;
    // The phonemes as one chunk: more than 255 symbols fail with noBucketAvailable.
    std::vector<float> synthesizeIPA(std::string_view ipa, const std::filesystem::path& referenceAudio, float alpha, float beta,
                                     std::uint64_t noiseSeed) const;
    // Ids as given (a leading pad included if wanted).
    std::vector<float> synthesizeTokens(std::span<const std::int32_t> tokenIds, const std::filesystem::path& referenceAudio, float alpha,
                                        float beta, std::uint64_t noiseSeed) const;
    // With a reference mel made once by referenceMel(); its frames are not checked.
    std::vector<float> synthesizeTokens(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                        std::size_t referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed) const;
    // The reference's mel as the extractor gives it, zero frames included.
    StyleTTS2MelExtractor::Result referenceMel(const std::filesystem::path& referenceAudio) const;

private:
    struct Parts {
        std::shared_ptr<const StyleTTS2Phonemizer> phonemizer;
        std::shared_ptr<const StyleTTS2MelExtractor> melExtractor;
        std::shared_ptr<const StyleTTS2Synthesizer> synthesizer;
    };
    Parts parts() const;
    static std::vector<float> loadReferenceAudio(const std::filesystem::path& url);
    // The reference's mel, refused when it has no frame.
    static StyleTTS2MelExtractor::Result framedReference(const StyleTTS2MelExtractor& extractor, const std::filesystem::path& url);

    const AppLogger logger_{"StyleTTS2Manager"};
    const std::optional<std::filesystem::path> directory_;
    const platform::ComputeUnits computeUnits_;
    const Effects effects_;

    mutable std::mutex lock_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    Parts parts_;
};

}  // namespace sonavel
