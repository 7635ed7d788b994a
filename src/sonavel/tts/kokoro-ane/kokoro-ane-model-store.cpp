/*
 * Loads the models, vocabulary, voice packs and language front ends of a speech engine and hands
 * them out. loadIfNeeded gathers a load in a Loaded value with the lock free, then publishes it
 * under the lock in one step; model, vocabulary and synthesizeV3 need that step first. Voice packs
 * and front ends are looked up under lock_, built unlocked and stored under lock_ again, so
 * callers that miss together may each build one and the last stored stays. cleanup() empties the
 * store and stops an unpublished load through loadStop_. lock_ is not recursive: no method may
 * call another locking one while holding it.
 */
#include "sonavel/tts/kokoro-ane/kokoro-ane-model-store.hpp"

#include <cmath>
#include <span>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "sonavel/tts/g2p/multilingual-g2p-model.hpp"
#include "sonavel/tts/kokoro-ane/g2p/french/french-g2p.hpp"
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-g2p.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-bert-tokenizer.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-g2p.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-g2pw-model.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-jieba-hmm.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-pinyin-dict.hpp"
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-polyphone-catalog.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-resource-downloader.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-error.hpp"
#include "sonavel/tts/kokoro-ane/v3/kokoro-ane-v3-pipeline.hpp"

namespace fs = std::filesystem;

namespace sonavel {

// What one load has produced before the store shows any of it. An exception on the way drops this
// value and leaves the store's members as they were. Version 3 leaves models empty, legacy leaves
// pipeline null.
struct KokoroAneModelStore::Loaded {
    std::map<KokoroAneStage, platform::Model> models;
    std::shared_ptr<KokoroAneV3Pipeline> pipeline;
    std::shared_ptr<const KokoroAneVocab> vocab;
    // Empty after a legacy load, which gets its default voice through voicePack() once
    // repoDirectory_ is published.
    std::optional<std::shared_ptr<const KokoroAneVoicePack>> defaultPack;  // version 3 loads it with the models
    fs::path repoDirectory;
};

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string bytesOf(const fs::path& file) { return platform::readFileContents(file); }

// A view, not a copy: the string must outlive it. A temporary passed in lives to the end of the
// full expression, which covers a parse call made in that same expression.
std::span<const std::byte> asBytes(const std::string& data) { return std::as_bytes(std::span(data.data(), data.size())); }

}  // namespace

// The initialisers are matched by position, so they must keep the order in which Effects declares
// its members.
KokoroAneModelStore::Effects KokoroAneModelStore::Effects::live() {
    return {[] { return platform::supportsLatestModelFeatures(); }, [] { return std::chrono::system_clock::now(); },
            KokoroAneV3Assets::Remote::live(), platform::FolderEnvironment::live()};
}

KokoroAneModelStore::KokoroAneModelStore(std::optional<fs::path> directory, KokoroAneComputeUnits computeUnits, KokoroAneVariant variant,
                                         KokoroAneVersion version, Effects effects)
    : directory_(std::move(directory)),
      computeUnits_(computeUnits),
      variant_(variant),
      version_(version),
      effects_(std::move(effects)),
      logger_("KokoroAneModelStore") {}

KokoroAneModelStore::~KokoroAneModelStore() = default;

// The default voice is not part of the answer: a legacy store whose default voice failed to load
// still reports true.
bool KokoroAneModelStore::isLoaded() const {
    const std::lock_guard hold(lock_);
    return vocab_ && (version_ == KokoroAneVersion::v3 ? v3Pipeline_ != nullptr : models_.size() == allKokoroAneStages.size());
}

// The first caller becomes the loader and runs the load on its own thread; callers that come
// meanwhile wait on its future. Both outcomes go through the promise before loadingTask_ is
// cleared, so a waiter gets either the finished store or the loader's exception.
void KokoroAneModelStore::loadIfNeeded(const platform::CancellationToken& cancellation) {
    std::shared_future<void> task;
    std::promise<void> promise;
    std::stop_token cleanupStop;
    {
        const std::lock_guard hold(lock_);
        // The test of isLoaded() written out, because calling it here would lock lock_ a second
        // time on the same thread. It shares one locked section with the choice between joining
        // and starting, so two callers cannot both become the loader.
        if (vocab_ && (version_ == KokoroAneVersion::v3 ? v3Pipeline_ != nullptr : models_.size() == allKokoroAneStages.size())) return;
        if (loadingTask_) {
            task = *loadingTask_;
        } else {
            // A stop request cannot be withdrawn. Without a new source, the first load after a
            // cancelled one would see the old request and cancel itself.
            if (loadStop_.stop_requested()) loadStop_ = std::stop_source();
            cleanupStop = loadStop_.get_token();
            loadingTask_ = promise.get_future().share();
        }
    }
    if (task.valid()) {
        task.get();  // the load in flight; its error is this caller's too
        return;
    }
    // Takes lock_ itself, so it may run only where the lock is free. In the catch block below it
    // is, since unwinding has already released the publishing scope's guard.
    const auto finish = [this] {
        const std::lock_guard hold(lock_);
        loadingTask_.reset();
    };
    try {
        Loaded loaded = version_ == KokoroAneVersion::v3 ? loadV3(cancellation, cleanupStop) : loadLegacy(cancellation, cleanupStop);
        {
            const std::lock_guard hold(lock_);
            // Checked under the same lock that cleanup() holds. A cleanup before this point makes
            // the load throw and publish nothing; one after it finds the new members and clears
            // them. Checking before taking the lock would leave a gap in which a cleaned store
            // fills up again.
            if (cleanupStop.stop_requested()) throw platform::CancellationError();
            models_ = std::move(loaded.models);
            v3Pipeline_ = std::move(loaded.pipeline);
            vocab_ = std::move(loaded.vocab);
            repoDirectory_ = loaded.repoDirectory;
            if (loaded.defaultPack) voicePacks_[std::string(defaultVoice(variant_))] = *loaded.defaultPack;
        }
        // Legacy: a default voice that cannot be had fails the load, yet the models stay loaded.
        if (version_ == KokoroAneVersion::legacy) voicePack(std::string(defaultVoice(variant_)));
        // Comes before finish(): a caller arriving between the two finds the store loaded, or on
        // the failure path joins the future and gets the same error. Once finish() has run after a
        // failure, the next caller starts a new load.
        promise.set_value();
    } catch (...) {
        promise.set_exception(std::current_exception());
        finish();
        throw;
    }
    finish();
}

// Rejects an unsupported runtime, variant or routing before anything is fetched, then gets the
// assets, the vocabulary, the default voice and last the pipeline. Nothing is stored in members
// here; the caller publishes the returned value.
KokoroAneModelStore::Loaded KokoroAneModelStore::loadV3(const platform::CancellationToken& cancellation, const std::stop_token& cleanupStop) {
    if (!effects_.supportsV3()) throw KokoroAneError::inputProcessingFailed("ANE-v3 requires macOS 15 / iOS 18 or newer");
    KokoroAneV3Assets::validateVariant(variant_);
    if (computeUnits_ != KokoroAneComputeUnits::defaultUnits() && computeUnits_ != KokoroAneComputeUnits::aneTailGpu() &&
        computeUnits_ != KokoroAneComputeUnits::aneTailCpu()) {
        throw KokoroAneError::inputProcessingFailed("ANE-v3 supports the default, aneTailGpu or aneTailCpu routing only");
    }
    // The routing's tail unit decides whether the fast vocoder is asked for: cpuAndGPU does, other
    // units do not.
    const bool fastVocoder = computeUnits_.tail == platform::ComputeUnits::cpuAndGPU;
    const fs::path root = KokoroAneV3Assets::ensure(variant_, directory_, fastVocoder, effects_.v3Remote, effects_.folders, cancellation);
    Loaded loaded;
    loaded.vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(root / "vocab.json"));
    // Fetched and parsed before the pipeline is built, so a default voice that cannot be had fails
    // the version 3 load as a whole, unlike the legacy load.
    const auto voice = KokoroAneV3Assets::ensureVoice(std::string(defaultVoice(variant_)), variant_, root, effects_.v3Remote);
    loaded.defaultPack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(voice));
    loaded.pipeline = std::make_shared<KokoroAneV3Pipeline>(root / "base", root / "fast", root / "decoder", computeUnits_);
    // Two separate reasons to give up: the caller's token, and a cleanup() of the store during the
    // load. loadIfNeeded tests the second once more under the lock, because it can still arrive
    // after this line.
    cancellation.throwIfCancelled();
    if (cleanupStop.stop_requested()) throw platform::CancellationError();
    loaded.repoDirectory = root;
    return loaded;
}

// Loads each stage bundle in turn with the compute unit its stage is routed to, then the
// vocabulary from the same folder. The first bundle that is missing or fails to load ends the
// whole load.
KokoroAneModelStore::Loaded KokoroAneModelStore::loadLegacy(const platform::CancellationToken& cancellation, const std::stop_token& cleanupStop) {
    const fs::path folder = KokoroAneResourceDownloader::ensureModels(variant_, directory_, {}, effects_.folders);
    logger_.info("Loading 7 KokoroAne CoreML models from " + folder.string() + "...");
    const auto start = std::chrono::steady_clock::now();
    Loaded loaded;
    for (const auto stage : allKokoroAneStages) {
        const fs::path bundle = folder / bundleName(stage);
        std::error_code error;
        // With the error_code overload a failed lookup does not throw a filesystem error; it reads
        // as absent and is reported as modelNotLoaded with the bundle's name.
        if (!fs::exists(bundle, error)) throw KokoroAneError::modelNotLoaded(std::string(bundleName(stage)));
        platform::ModelConfiguration configuration;
        configuration.computeUnits = computeUnits_.of(stage);
        configuration.allowLowPrecisionAccumulationOnGPU = true;
        const auto stageStart = std::chrono::steady_clock::now();
        loaded.models.emplace(stage, platform::Model::load(bundle, configuration));
        logger_.info(fmt::format("  loaded {} in {:.1f} ms", bundleName(stage), millisecondsSince(stageStart)));
    }
    logger_.info(fmt::format("All 7 KokoroAne models loaded in {:.3f}s", millisecondsSince(start) / 1000.0));
    loaded.vocab = std::make_shared<const KokoroAneVocab>(KokoroAneVocab::load(folder / "vocab.json"));
    logger_.info(fmt::format("Loaded vocab ({} entries)", loaded.vocab->map().size()));
    // First look at either stop signal in this function, so a cancel that arrives while the stages
    // load takes effect here, after the last one.
    cancellation.throwIfCancelled();
    if (cleanupStop.stop_requested()) throw platform::CancellationError();
    loaded.repoDirectory = folder;
    return loaded;
}

// A cached pack is returned before the repository folder is looked at. Otherwise the folder must
// be known, which means a load has published it; loadIfNeeded relies on this when it calls here
// after publishing.
std::shared_ptr<const KokoroAneVoicePack> KokoroAneModelStore::voicePack(const std::string& name) {
    fs::path repo;
    {
        const std::lock_guard hold(lock_);
        if (const auto found = voicePacks_.find(name); found != voicePacks_.end()) return found->second;
        if (!repoDirectory_) throw KokoroAneError::modelNotLoaded("voice pack (repo not initialized)");
        // Copied so that the download and the parse can go on unlocked, even if cleanup() resets
        // the member meanwhile.
        repo = *repoDirectory_;
    }
    const fs::path file = version_ == KokoroAneVersion::v3 ? KokoroAneV3Assets::ensureVoice(name, variant_, repo, effects_.v3Remote)
                                                            : KokoroAneResourceDownloader::ensureVoicePack(name, repo, variant_);
    auto pack = std::make_shared<const KokoroAneVoicePack>(KokoroAneVoicePack::load(file));
    {
        const std::lock_guard hold(lock_);
        voicePacks_[name] = pack;
    }
    logger_.info("Loaded voice pack '" + name + "'");
    return pack;
}

// Version 3 loads fill no stage models, so on such a store this throws for every stage, loaded or
// not.
platform::Model KokoroAneModelStore::model(KokoroAneStage stage) const {
    const std::lock_guard hold(lock_);
    const auto found = models_.find(stage);
    if (found == models_.end()) throw KokoroAneError::modelNotLoaded(std::string(bundleName(stage)));
    return found->second;
}

// The caller shares ownership, so a vocabulary handed out stays valid after cleanup() drops the
// store's own reference.
std::shared_ptr<const KokoroAneVocab> KokoroAneModelStore::vocabulary() const {
    const std::lock_guard hold(lock_);
    if (!vocab_) throw KokoroAneError::modelNotLoaded("vocab.json");
    return vocab_;
}

// Checks for a pipeline, validates the input unlocked, then locks again for the run. The early
// check makes an unloaded store report modelNotLoaded even when the input is bad too.
KokoroAneSynthesisResult KokoroAneModelStore::synthesizeV3(const std::vector<std::int32_t>& inputIds, const std::vector<float>& styleS,
                                                           const std::vector<float>& styleTimbre, float speed,
                                                           const std::vector<KokoroAnePauses::Span>& pauses) {
    {
        const std::lock_guard hold(lock_);
        if (!v3Pipeline_) throw KokoroAneError::modelNotLoaded("ANE-v3");
    }
    // The order matters: timbre values first, then the S values, together exactly 256. Swapped
    // halves would pass the size check unnoticed.
    std::vector<float> style(styleTimbre);
    style.insert(style.end(), styleS.begin(), styleS.end());
    bool valid = inputIds.size() >= 2 && inputIds.size() <= 512 && style.size() == 256 && std::isfinite(speed) && speed >= 0x1p-24f &&
                 speed <= 65504.0f;
    // Token ids run from 0 to 177 inclusive; one id outside, or one NaN or infinite style value
    // below, rejects the whole request.
    for (const auto id : inputIds) valid = valid && id >= 0 && id <= 177;
    for (const float value : style) valid = valid && std::isfinite(value);
    if (!valid) throw KokoroAneV3Error::invalidInput("Expected 2...512 valid tokens, finite 256-value style and positive speed");

    const std::lock_guard hold(lock_);
    if (!v3Pipeline_) throw KokoroAneError::modelNotLoaded("ANE-v3");  // cleaned up meanwhile
    // The store's lock is taken first and the pipeline's second; code that needs both must keep
    // this order or risk a deadlock. cleanup() needs the store's lock too, so it waits until the
    // run is over and cannot drop the pipeline under it.
    const std::lock_guard running(v3Pipeline_->lock());
    auto run = v3Pipeline_->run(inputIds, style, speed, pauses);
    KokoroAneSynthesisResult result;
    result.samples = std::move(run.samples);
    result.sampleRate = 24000;
    result.encoderTokens = static_cast<int>(inputIds.size());
    result.acousticFrames = run.acousticFrames;
    result.inputIds = inputIds;
    result.predictedDurations = std::move(run.predictedDurations);
    result.timings = v3Timings(run.timings);
    result.usedFastVocoder = run.usedFastVocoder;
    return result;
}

// Keys of one stage that carry a suffix are added up: Albert_a at 3 ms and Albert_b at 4 ms give
// albert = 7. The other stages are looked up by exact key, and a missing key counts as 0.
KokoroAneStageTimings KokoroAneModelStore::v3Timings(const std::map<std::string, double>& timings) {
    KokoroAneStageTimings stages;
    const auto entry = [&](const char* name) {
        const auto found = timings.find(name);
        return found == timings.end() ? 0.0 : found->second;
    };
    for (const auto& [name, milliseconds] : timings) {
        // The underscore keeps the match to Albert itself and its suffixed keys; PostAlbert is not
        // caught here and has its own entry below.
        if (name == "Albert" || name.starts_with("Albert_")) stages.albert += milliseconds;
        if (name.starts_with("Decoder_")) stages.decoder += milliseconds;
    }
    stages.postAlbert = entry("PostAlbert");
    stages.alignment = entry("Alignment");
    stages.prosody = entry("Prosody");
    stages.noise = entry("Noise");
    stages.vocoder = entry("Vocoder");
    stages.tail = entry("Tail");
    stages.nativeSource = entry("NativeSource");
    stages.generator = entry("SourceGenerator");
    return stages;
}

// Packs, vocabularies and front ends already handed out live on with their holders, as these are
// shared pointers. Resetting the Spanish retry time lets the next request try again at once.
void KokoroAneModelStore::cleanup() {
    const std::lock_guard hold(lock_);
    // loadingTask_ is left for the loader to clear. Until then new callers join the stopped load
    // and get its error, rather than starting a second one beside it.
    if (loadingTask_) loadStop_.request_stop();
    v3Pipeline_.reset();
    models_.clear();
    voicePacks_.clear();
    vocab_.reset();
    repoDirectory_.reset();
    mandarinG2P_.reset();
    japaneseG2P_.reset();
    frenchG2P_.reset();
    spanishLexiconCache_.reset();
    spanishLexiconRetryAfter_.reset();
}

// Returns a copy taken under the lock, so the caller can work with the path unlocked. The argument
// only names the part that was asked for in the error.
fs::path KokoroAneModelStore::requireRepoDirectory(const std::string& what) const {
    const std::lock_guard hold(lock_);
    if (!repoDirectory_) throw KokoroAneError::modelNotLoaded(what + " (repo not initialized)");
    return *repoDirectory_;
}

// Needs a published repository folder, so loadIfNeeded has to come first. The pinyin dictionaries
// are required and their errors reach the caller; the jieba tables and the g2pW model are
// optional, and the front end is built without them if they are absent or fail to load.
std::shared_ptr<const MandarinG2P> KokoroAneModelStore::mandarinG2PPipeline() {
    {
        const std::lock_guard hold(lock_);
        if (mandarinG2P_) return mandarinG2P_;
    }
    if (variant_ != KokoroAneVariant::mandarin) throw KokoroAneError::inputProcessingFailed("Mandarin G2P requested on a non-mandarin store");
    const fs::path repo = requireRepoDirectory("Mandarin G2P");
    const fs::path folder = KokoroAneResourceDownloader::ensureMandarinG2P(repo);
    auto singles = MandarinPinyinDict::parseSingles(asBytes(bytesOf(folder / "pinyin_single.bin")));
    auto phrases = MandarinPinyinDict::parsePhrases(asBytes(bytesOf(folder / "pinyin_phrases.bin")));
    MandarinPinyinDict dict(std::move(phrases), std::move(singles));

    std::optional<MandarinJiebaHmm> jieba;
    // Only loading the tables is inside the try. An exception from the ensure call itself is not
    // turned into a warning but leaves this method.
    if (const auto tables = KokoroAneResourceDownloader::ensureMandarinJiebaHmm(repo)) {
        try {
            jieba = MandarinJiebaHmm{MandarinJiebaHmmTables::load(*tables)};
            logger_.info(fmt::format("Loaded jieba HMM tables (emit chars={})", jieba->tables.emit.size()));
        } catch (const std::exception& error) {
            logger_.warning(fmt::format("Jieba HMM tables failed to parse ({}); HMM segmentation disabled.", error.what()));
        }
    }
    auto g2pw = loadG2pwIfAvailable(repo);
    // Noted before the moves below: a moved-from optional still reports a value while a moved-from
    // shared_ptr is null, so asking afterwards would give misleading log output.
    const bool hasJieba = jieba.has_value();
    const bool hasG2pw = g2pw != nullptr;
    auto front = std::make_shared<MandarinG2P>(std::move(dict), std::move(jieba), std::move(g2pw));
    const std::size_t phraseCount = front->dict().phrases.size();
    const std::size_t singleCount = front->dict().singles.size();
    {
        const std::lock_guard hold(lock_);
        // Read in the same locked section that publishes the front end. A setMandarinCustomLexicon
        // during the build has either stored its lexicon before this line or will find
        // mandarinG2P_ set and replace it, so no update is lost.
        front->customLexicon = mandarinCustomLexicon_;
        mandarinG2P_ = front;
    }
    logger_.info(fmt::format("Loaded Mandarin G2P (phrases={}, singles={}, jieba={}, g2pw={})", phraseCount, singleCount, hasJieba,
                             hasG2pw ? "on" : "off"));
    return front;
}

// Null means no model, whether its files are absent or something in them failed to load; the
// caller treats both alike. Only the second case logs a warning.
std::shared_ptr<MandarinG2pwModel> KokoroAneModelStore::loadG2pwIfAvailable(const fs::path& repoDirectory) const {
    const auto folder = KokoroAneResourceDownloader::ensureMandarinG2pw(repoDirectory);
    if (!folder) return nullptr;
    try {
        auto tokenizer = MandarinBertTokenizer::load(*folder / "vocab.txt");
        MandarinPolyphoneCatalog catalog(bytesOf(*folder / "POLYPHONIC_CHARS.txt"));
        platform::ModelConfiguration configuration;
        configuration.computeUnits = platform::ComputeUnits::cpuOnly;
        auto model = platform::Model::load(*folder / "g2pw.mlmodelc", configuration);
        return std::make_shared<MandarinG2pwModel>(std::move(model), std::move(tokenizer), std::move(catalog), 512);
    } catch (const std::exception& error) {
        logger_.warning(fmt::format("g2pW load failed ({}) \u2014 Mandarin G2P will run dict-only", error.what()));
        return nullptr;
    }
}

std::shared_ptr<JapaneseG2P> KokoroAneModelStore::japaneseG2PPipeline() {
    std::optional<fs::path> repo;
    {
        const std::lock_guard hold(lock_);
        if (japaneseG2P_) return japaneseG2P_;
        // Taken in the same locked section as the cache check. It may still be empty here, in
        // which case the folder is worked out from the variant and directory_ instead of throwing.
        repo = repoDirectory_;
    }
    if (variant_ != KokoroAneVariant::japanese) throw KokoroAneError::inputProcessingFailed("Japanese G2P requested on a non-japanese store");
    // Buildable before the models are loaded.
    if (!repo) repo = KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant::japanese, directory_, effects_.folders);
    const fs::path folder = KokoroAneResourceDownloader::ensureJapaneseG2P(*repo);
    auto front = std::make_shared<JapaneseG2P>(folder);
    {
        const std::lock_guard hold(lock_);
        japaneseG2P_ = front;
    }
    logger_.info("Loaded Japanese G2P (MeCab + Cutlet)");
    return front;
}

// Needs no earlier loadIfNeeded, since the lexicon comes from directory_ and not from
// repoDirectory_.
std::shared_ptr<FrenchG2P> KokoroAneModelStore::frenchG2PPipeline() {
    {
        const std::lock_guard hold(lock_);
        if (frenchG2P_) return frenchG2P_;
    }
    if (variant_ != KokoroAneVariant::french) throw KokoroAneError::inputProcessingFailed("French G2P requested on a non-french store");
    const fs::path file = KokoroAneResourceDownloader::ensureLexiconCache("fr_lexicon_cache.json", directory_, effects_.folders);
    auto lexicon = KokoroAneLexicon::contentsOf(file);
    // Counted now because the lexicon is moved into the front end before the log line is written.
    const std::size_t entries = lexicon.lower.size();
    auto model = MultilingualG2PModel::shared(directory_, G2PModelSettings{liveEnvironment(), effects_.folders});
    // Captures copies and not this, so a front end still in use after the store is gone can go on
    // calling it.
    FrenchG2P::Fallback fallback = [model, directory = directory_, folders = effects_.folders](const std::string& word) -> std::optional<std::string> {
        // Done when a word needs the fallback, not while the front end is built; an error here
        // therefore surfaces during phonemization and not from frenchG2PPipeline().
        KokoroAneResourceDownloader::ensureMultilingualG2PAssets(directory, folders);
        const auto symbols = model->phonemize(word, MultilingualG2PLanguage::french);
        if (!symbols) return std::nullopt;
        // The symbols are joined without a separator: "b" and "o" become "bo".
        return fmt::format("{}", fmt::join(*symbols, ""));
    };
    auto front = std::make_shared<FrenchG2P>(std::move(lexicon), std::move(fallback));
    {
        const std::lock_guard hold(lock_);
        frenchG2P_ = front;
    }
    logger_.info(fmt::format("Loaded French G2P ({} lexicon entries)", entries));
    return front;
}

// Does not throw for a lexicon that cannot be fetched or parsed: the caller gets an empty one and
// goes on with spelling rules. Unlike the front ends it does not check the store's variant.
KokoroAneLexicon KokoroAneModelStore::spanishLexicon() {
    {
        const std::lock_guard hold(lock_);
        if (spanishLexiconCache_) return *spanishLexiconCache_;
        // With a failure at 12:00:00 requests up to 12:04:59 get the empty lexicon without an
        // attempt, and the one at 12:05:00 tries again. The cache is checked first, so an old
        // retry time cannot hide a loaded lexicon.
        if (spanishLexiconRetryAfter_ && effects_.now() < *spanishLexiconRetryAfter_) return KokoroAneLexicon::empty();
    }
    try {
        const fs::path file = KokoroAneResourceDownloader::ensureLexiconCache("es_lexicon_cache.json", directory_, effects_.folders);
        auto lexicon = KokoroAneLexicon::contentsOf(file);
        {
            const std::lock_guard hold(lock_);
            spanishLexiconCache_ = lexicon;
        }
        logger_.info(fmt::format("Loaded Spanish lexicon ({} exceptions)", lexicon.lower.size()));
        return lexicon;
    } catch (const std::exception& error) {
        logger_.warning(fmt::format("Spanish lexicon unavailable ({}); using spelling rules only", error.what()));
        const std::lock_guard hold(lock_);
        spanishLexiconRetryAfter_ = effects_.now() + spanishRetryPause;
        return KokoroAneLexicon::empty();
    }
}

void KokoroAneModelStore::setMandarinCustomLexicon(MandarinCustomLexicon lexicon) {
    const std::lock_guard hold(lock_);
    // Must stay a copy, as the parameter is moved from further down. With no front end built yet
    // this is all that happens, and mandarinG2PPipeline picks the value up when it publishes one.
    mandarinCustomLexicon_ = lexicon;
    if (mandarinG2P_) {
        // A fresh copy rather than a write under a reader's feet: the next text takes it.
        auto updated = std::make_shared<MandarinG2P>(*mandarinG2P_);
        updated->customLexicon = std::move(lexicon);
        mandarinG2P_ = std::move(updated);
    }
}

}  // namespace sonavel
