#pragma once
// The LuxTTS engine: English text, LuxTTS phonemes or token ids spoken in the voice of a short
// prompt clip whose transcript the caller supplies, as 48 kHz mono samples. A text that fits
// one pass is spoken in one; a longer one as continuation spans, each pass re-drawn while it
// pauses where the text does not. Operations may be called from any thread; the manager's lock
// guards its state only, never a download, a model load or a synthesis.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/shared/download/download-types.hpp"
#include "sonavel/tts/luxtts/g2p/luxtts-g2p.hpp"
#include "sonavel/tts/luxtts/luxtts-constants.hpp"
#include "sonavel/tts/luxtts/luxtts-model-store.hpp"
#include "sonavel/tts/luxtts/luxtts-synthesizer.hpp"

namespace sonavel {

class LuxTtsManager {
public:
    struct Effects {
        // Where the default cache root lies.
        platform::FolderEnvironment folders;
        // Builds the G2P of the text operations (live: from the resource bundle); its errors
        // reach the call that needed it.
        std::function<LuxTtsG2p()> makeG2p;
        static Effects live();
    };

    // Loads nothing. directory: the cache root of the "luxtts" folder (none: the synthesis
    // cache's "Models"). variant: "gpu" or "ane", usually ModelNames::LuxTts::defaultVariant().
    LuxTtsManager(std::optional<std::filesystem::path> directory, std::string variant,
                  std::optional<platform::ComputeUnits> computeUnitsOverride = std::nullopt, Effects effects = Effects::live());
    // A manager that initialize() has readied; its errors pass on.
    static std::unique_ptr<LuxTtsManager> downloadAndCreate(std::optional<std::filesystem::path> cacheDirectory, std::string variant,
                                                            std::optional<platform::ComputeUnits> computeUnitsOverride = std::nullopt,
                                                            Effects effects = Effects::live());

    bool isAvailable() const;
    // Downloads what the cache lacks and loads the models; does nothing when ready. The model
    // store's errors pass on and leave the manager as it was.
    void initialize(const DownloadProgressHandler& progressHandler = {});

    // Every synthesis throws LuxTtsError::notInitialized before initialize() and after
    // cleanup(), invalidPromptAudio for a clip that cannot be read, and passes on the errors of
    // span planning and of the synthesizer; a cancelled token stops it before the next pass.
    // text and promptText are English; missing G2P resources fail here and nowhere else.
    LuxTtsSynthesisResult synthesizeText(std::string_view text, const std::filesystem::path& promptAudio, std::string_view promptText,
                                         float speed = LuxTtsConstants::defaultSpeed, std::uint64_t seed = LuxTtsConstants::defaultSeed,
                                         int maxRedraws = LuxTtsConstants::spuriousPauseRetries,
                                         const platform::CancellationToken& cancellation = {});
    // The G2P of the text operations, made on first use and kept, also across cleanup().
    std::shared_ptr<const LuxTtsG2p> englishG2p();
    // extraPauseAllowance: pauses the phonemes do not show, spread evenly over the text.
    LuxTtsSynthesisResult synthesizePhonemes(std::string_view phonemes, const std::filesystem::path& promptAudio, std::string_view promptPhonemes,
                                             float speed = LuxTtsConstants::defaultSpeed, std::uint64_t seed = LuxTtsConstants::defaultSeed,
                                             int maxRedraws = LuxTtsConstants::spuriousPauseRetries, int extraPauseAllowance = 0,
                                             const platform::CancellationToken& cancellation = {});
    LuxTtsSynthesisResult synthesizeTokens(std::span<const std::int64_t> tokenIds, const std::filesystem::path& promptAudio,
                                           std::span<const std::int64_t> promptTokenIds, float speed = LuxTtsConstants::defaultSpeed,
                                           std::uint64_t seed = LuxTtsConstants::defaultSeed,
                                           int maxRedraws = LuxTtsConstants::spuriousPauseRetries, int extraPauseAllowance = 0,
                                           const platform::CancellationToken& cancellation = {});
    // Unloads the models; initialize() may run again.
    void cleanup();

    // (k + 0.5) / N for k < N: N positions spread evenly; none for N <= 0.
    static std::vector<double> extraPausePositions(int allowance);
    // Whether the text is spoken in one pass: at most 102 text tokens that fit the 256 slots and,
    // when the length estimate can be formed, generated frames that fit 1024 frames and the
    // largest vocoder.
    static bool fitsOnePass(std::size_t textTokens, std::size_t promptTokens, std::size_t promptSamples, float speed);

private:
    struct Loaded {
        std::shared_ptr<LuxTtsModelStore> store;
        std::shared_ptr<const LuxTtsSynthesizer> synthesizer;
    };
    Loaded loaded() const;
    std::shared_ptr<const LuxTtsTokenizer> tokenizerOf(const Loaded& loaded) const;
    LuxTtsSynthesisResult synthesizeCore(const Loaded& loaded, std::vector<std::int64_t> tokenIds, const std::filesystem::path& promptAudio,
                                         std::vector<std::int64_t> promptTokenIds, float speed, std::uint64_t seed, int maxRedraws,
                                         std::vector<double> extraPausePositions, const platform::CancellationToken& cancellation) const;

    const AppLogger logger_{"LuxTtsManager"};
    const std::optional<std::filesystem::path> directory_;
    const std::string variant_;
    const std::optional<platform::ComputeUnits> computeUnitsOverride_;
    const Effects effects_;

    mutable std::mutex lock_;
    Loaded loaded_;
    std::shared_ptr<const LuxTtsG2p> g2p_;
};

}  // namespace sonavel
