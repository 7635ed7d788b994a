#pragma once
// The Redudov engine: English text or an IPA phoneme string to 24 kHz mono samples, in two
// model sizes. Phonemes are cut into chunks of at most 240 characters; chunk i is spoken with
// the seed + i and chunks are joined by silences chosen by the punctuation ending the chunk
// before. The English front end is the StyleTTS2 phonemizer over the shared lexicon and
// neural G2P; when it cannot be had the engine still speaks phonemes. Operations may be
// called from any thread; the manager's lock is never held across a load or a synthesis.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/g2p/g2p-model.hpp"
#include "sonavel/tts/redudov/redudov-synthesizer.hpp"
#include "sonavel/tts/shared/english-text-normalizer.hpp"
#include "sonavel/tts/styletts2/styletts2-phonemizer.hpp"

namespace sonavel {

class RedudovManager {
public:
    struct Effects {
        // The environment ("CI") and folders of the neural G2P; the folders also place the cache.
        G2PModelSettings g2p;
        EnglishTextNormalizer::Grammar englishGrammar;
        static Effects live();
    };

    static constexpr int sampleRate = RedudovConstants::sampleRate;

    // Loads nothing. A speed that is not positive and finite fails each synthesis.
    RedudovManager(RedudovVariant variant, std::optional<std::filesystem::path> directory, platform::ComputeUnits computeUnits,
                   float noiseScale, float speed, Effects effects = Effects::live());
    // With the default noise scale and speed, initialised; initialize()'s error passes on.
    static std::unique_ptr<RedudovManager> downloadAndCreate(RedudovVariant variant, std::optional<std::filesystem::path> directory,
                                                             platform::ComputeUnits computeUnits, Effects effects = Effects::live());

    // Loads the models (their errors pass unchanged) and the front end (whose failure is
    // logged and leaves a front end of the G2P alone). Does nothing when ready.
    void initialize();
    bool isAvailable() const;
    void cleanup();

    // Phonemizer errors become RedudovError::phonemizationFailed.
    std::vector<float> synthesizeText(std::string_view text, std::uint64_t noiseSeed) const;
    // Phonemes in the models' symbol set; other scalars are dropped, nothing is expanded.
    std::vector<float> synthesizeIPA(std::string_view ipa, std::uint64_t noiseSeed) const;

    // Samples of silence after a chunk ending in that character (trailing spaces and tabs
    // ignored): ? 6720, ! 5760, . 5280, ; 3840, : 3120, , 2160, anything else 1920.
    static std::size_t pauseSamples(std::string_view previousChunk);

private:
    const AppLogger logger_{"RedudovManager"};
    const RedudovVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const platform::ComputeUnits computeUnits_;
    const float noiseScale_;
    const float speed_;
    const Effects effects_;

    mutable std::mutex lock_;
    std::shared_ptr<RedudovModelStore> store_;
    std::shared_ptr<const RedudovSynthesizer> synthesizer_;
    std::shared_ptr<const StyleTTS2Phonemizer> phonemizer_;
};

}  // namespace sonavel
