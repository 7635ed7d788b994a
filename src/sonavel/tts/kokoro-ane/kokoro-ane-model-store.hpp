#pragma once
// Everything one Kokoro engine loads for its language: the seven legacy stage models or the
// version 3 pipeline, the phoneme vocabulary, voice packs and the language front ends, each
// loaded once, lazily, and kept until cleanup(). Operations are serialised by a private lock
// that is never held across a download, a file load or a model load; concurrent callers of
// loadIfNeeded wait on the one load in flight. Only synthesizeV3 keeps the store busy for
// its whole run.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/concurrency/cancellation.hpp"
#include "platform/folders/folders.hpp"
#include "platform/ml/model.hpp"
#include "sonavel/shared/app-logger.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-custom-lexicon.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-compute-units.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-constants.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-lexicon.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-pauses.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-synthesis-result.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-vocab.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-voice-pack.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-assets.hpp"

namespace sonavel {

class FrenchG2P;
class JapaneseG2P;
class KokoroAneV3Pipeline;
class MandarinG2P;
class MandarinG2pwModel;

class KokoroAneModelStore {
public:
    // What the store reaches for outside itself.
    struct Effects {
        // Whether the model runtime can run version 3 bundles.
        std::function<bool()> supportsV3;
        // The clock of the Spanish lexicon's retry pause.
        std::function<std::chrono::system_clock::time_point()> now;
        KokoroAneV3Assets::Remote v3Remote;
        platform::FolderEnvironment folders;
        static Effects live();
    };

    static constexpr std::chrono::seconds spanishRetryPause{300};

    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits, KokoroAneVariant variant,
                        KokoroAneVersion version, Effects effects = Effects::live());
    ~KokoroAneModelStore();
    KokoroAneModelStore(const KokoroAneModelStore&) = delete;
    KokoroAneModelStore& operator=(const KokoroAneModelStore&) = delete;

    KokoroAneVersion version() const { return version_; }
    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    KokoroAneVariant variant() const { return variant_; }
    const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }
    // Legacy: seven stage models and the vocabulary; version 3: the pipeline and the vocabulary.
    bool isLoaded() const;

    // One load shared by concurrent callers, who all see its error; a failed load is not kept,
    // so the next call starts afresh. Throws KokoroAneError, KokoroAneV3Error, download, file
    // and model errors, and platform::CancellationError.
    void loadIfNeeded(const platform::CancellationToken& cancellation = {});

    // Cached, else fetched (version 3 assets or the legacy downloader) and loaded.
    std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& name);
    // KokoroAneError::modelNotLoaded with the bundle name before loading.
    platform::Model model(KokoroAneStage stage) const;
    // KokoroAneError::modelNotLoaded("vocab.json") before loading.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;

    // One version 3 run; the store and the pipeline stay locked throughout. Throws
    // modelNotLoaded("ANE-v3") before loading, KokoroAneV3Error::invalidInput for ids, style or
    // speed out of bounds, and the pipeline's errors.
    KokoroAneSynthesisResult synthesizeV3(const std::vector<std::int32_t>& inputIds, const std::vector<float>& styleS,
                                          const std::vector<float>& styleTimbre, float speed, const std::vector<KokoroAnePauses::Span>& pauses);

    // Drops everything loaded and cancels a load in flight; the Mandarin custom lexicon stays.
    void cleanup();

    // The language front ends, built on first use. Each refuses a store of another language
    // with KokoroAneError::inputProcessingFailed.
    std::shared_ptr<const MandarinG2P> mandarinG2PPipeline();
    std::shared_ptr<JapaneseG2P> japaneseG2PPipeline();
    std::shared_ptr<FrenchG2P> frenchG2PPipeline();
    // The empty lexicon, after one warning, when none can be had; no new attempt for 300 s then.
    KokoroAneLexicon spanishLexicon();
    // Kept, and put into the Mandarin front end at once when there is one.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);

    // The version 3 pipeline's timings by model key, as stage timings.
    static KokoroAneStageTimings v3Timings(const std::map<std::string, double>& timings);

private:
    struct Loaded;
    Loaded loadV3(const platform::CancellationToken& cancellation, const std::stop_token& cleanupStop);
    Loaded loadLegacy(const platform::CancellationToken& cancellation, const std::stop_token& cleanupStop);
    std::filesystem::path requireRepoDirectory(const std::string& what) const;
    std::shared_ptr<MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory) const;

    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;
    const KokoroAneVersion version_;
    const Effects effects_;
    AppLogger logger_;

    mutable std::mutex lock_;
    std::optional<std::shared_future<void>> loadingTask_;
    std::stop_source loadStop_;  // requested by cleanup()
    std::map<KokoroAneStage, platform::Model> models_;
    std::shared_ptr<KokoroAneV3Pipeline> v3Pipeline_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;

    std::shared_ptr<const MandarinG2P> mandarinG2P_;
    std::shared_ptr<JapaneseG2P> japaneseG2P_;
    std::shared_ptr<FrenchG2P> frenchG2P_;
    std::optional<KokoroAneLexicon> spanishLexiconCache_;
    std::optional<std::chrono::system_clock::time_point> spanishLexiconRetryAfter_;
    MandarinCustomLexicon mandarinCustomLexicon_ = MandarinCustomLexicon::empty();
};

}  // namespace sonavel
