/*
 * Ties each model feature to its texts, its files on disk and its download, and steps a model's
 * state from event to event. A lookup first chooses a models folder, the bundle's if one is set
 * and holds what is needed, otherwise the cache, and then checks for a few marker files in it
 * without loading a model. Downloads go to the cache unless the caller names a folder. The folder
 * names and chunk sizes used for checking, opening and downloading have to stay in step, or a
 * finished download would still count as absent.
 */
#include "transcription/model-catalogue.hpp"

#include <mutex>
#include <string>
#include <system_error>

#include "platform/files/regular-file.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/model.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/word-spotting/ctc-models.hpp"
#include "sonavel/asr/parakeet/streaming/nemotron/streaming-nemotron-multilingual-asr-manager.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-models.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/ml-model-configuration-utils.hpp"

namespace transcription {
namespace {

namespace fs = std::filesystem;

// The overload with an error code does not throw on a file system error but gives false, so a path
// that cannot be examined counts as absent.
bool isThere(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

// The language folder of the multilingual recogniser for automatic language detection.
constexpr std::string_view autoLanguageFolder = "multilingual";
constexpr std::string_view recogniserMetadata = "metadata.json";

struct BundleBase {
    std::mutex lock;
    std::optional<fs::path> folder;
};
// A function-local static is built on first use, and its initialisation is thread-safe, so the
// lock exists before anyone takes it.
BundleBase& bundleBase() {
    static BundleBase base;
    return base;
}

}  // namespace

std::string_view rawValue(ModelFeature feature) {
    switch (feature) {
        case ModelFeature::live: return "live";
        case ModelFeature::enhanced: return "enhanced";
        case ModelFeature::speakerLabels: return "speakerLabels";
        case ModelFeature::vocabulary: return "vocabulary";
        case ModelFeature::speakerRecognition: return "speakerRecognition";
    }
    // Reached only by a value outside the enumerators; the result is then an empty view.
    return {};
}

// Searches through rawValue, so the two directions cannot drift apart. The match is exact and
// case-sensitive, and unknown text gives nullopt.
std::optional<ModelFeature> modelFeature(std::string_view value) {
    for (ModelFeature feature : allModelFeatures) {
        if (rawValue(feature) == value) return feature;
    }
    return std::nullopt;
}

std::string_view title(ModelFeature feature) {
    switch (feature) {
        case ModelFeature::live: return "Live transcription";
        case ModelFeature::enhanced: return "Enhanced transcript";
        case ModelFeature::speakerLabels: return "Speaker labels";
        case ModelFeature::vocabulary: return "Proper nouns";
        case ModelFeature::speakerRecognition: return "Speaker recognition";
    }
    return {};
}

std::string_view detail(ModelFeature feature) {
    switch (feature) {
        case ModelFeature::live: return "Multilingual, on device";
        case ModelFeature::enhanced: return "Multilingual re-transcription";
        case ModelFeature::speakerLabels: return "Who spoke when";
        case ModelFeature::vocabulary: return "Names and jargon, in the enhanced transcript";
        case ModelFeature::speakerRecognition: return "Names people by voice";
    }
    return {};
}

// A pure function: the new state depends only on the old state and the event. Starting, finishing
// and failing apply in every state, while the other events depend on whether a download is
// running. For example, awaiting, startDownload, progress 0.4, finished gives awaiting,
// downloading 0, downloading 0.4, downloaded.
ModelState reduceModelState(const ModelState& state, const ModelEvent& event) {
    const bool downloading = state.kind == ModelState::Kind::downloading;
    switch (event.kind) {
        case ModelEvent::Kind::present:
            // During a download the files may be half there, so a presence check must not replace
            // the progress; finished or failed ends that state.
            if (downloading) return state;
            return event.found ? ModelState::downloaded() : ModelState::awaiting();
        // A report that arrives after the download failed or finished is dropped; otherwise it
        // would put the model back into downloading.
        case ModelEvent::Kind::progress: return downloading ? ModelState::downloading(event.fraction) : state;
        case ModelEvent::Kind::failed: return ModelState::failed(event.message);
        // Accepted from every state and starts at 0 again, which is how a failed model is retried.
        case ModelEvent::Kind::startDownload: return ModelState::downloading(0);
        case ModelEvent::Kind::finished: return ModelState::downloaded();
        // A verdict on files that are just being fetched is ignored, like a presence check.
        case ModelEvent::Kind::unrunnable: return downloading ? state : ModelState::failed(event.message);
    }
    return state;
}

namespace ModelLocation {

// Returns a copy made under the lock, so callers can go on using it while another thread sets a
// new folder.
std::optional<fs::path> bundleModelsBase() {
    std::lock_guard guard(bundleBase().lock);
    return bundleBase().folder;
}

void setBundleModelsBase(std::optional<fs::path> folder) {
    std::lock_guard guard(bundleBase().lock);
    bundleBase().folder = std::move(folder);
}

fs::path cacheModelsBase() { return sonavel::MLModelConfigurationUtils::defaultModelsDirectory(); }

// Decides for each model folder separately, so one model can come from the bundle and another from
// the cache. Only the folder's existence is tested, not its contents. The cache is also the answer
// when the model is in neither place.
fs::path resolvedBase(std::string_view folderName) {
    if (auto bundle = bundleModelsBase(); bundle && isThere(*bundle / folderName)) return *bundle;
    return cacheModelsBase();
}

fs::path resolvedDirectory(sonavel::Repo repo) {
    const std::string_view folder = sonavel::folderName(repo);
    return resolvedBase(folder) / folder;
}

}  // namespace ModelLocation

namespace SpeakerModel {

sonavel::Nemotron3Config config() { return sonavel::Nemotron3Config::fast(); }

std::string_view folderName() { return sonavel::folderName(sonavel::Repo::nemotron3Diarization); }

// Stricter than resolvedBase: the bundle is chosen only if it passes the full presence check. A
// bundled folder with a missing file or another weights version falls back to the cache.
fs::path base() {
    if (auto bundle = ModelLocation::bundleModelsBase();
        bundle && SonavelModelProvisioning::isPresent(ModelFeature::speakerLabels, *bundle)) {
        return *bundle;
    }
    return ModelLocation::cacheModelsBase();
}

}  // namespace SpeakerModel

namespace VoiceActivityModel {

std::string_view folderName() { return sonavel::folderName(sonavel::Repo::vad); }
fs::path modelURL(const fs::path& base) { return base / folderName() / sonavel::ModelNames::VAD::sileroVadFile; }
// The compiled model is itself a directory, so a file inside it is tested; an empty directory of
// the right name does not count as present.
bool isPresent(const fs::path& base) { return isThere(modelURL(base) / "coremldata.bin"); }
fs::path base() { return ModelLocation::resolvedBase(folderName()); }

}  // namespace VoiceActivityModel

namespace VoiceModel {

std::string_view folderName() { return sonavel::folderName(sonavel::Repo::diarizer); }
std::string_view fileName() { return sonavel::ModelNames::Diarizer::embeddingFile; }
fs::path modelURL(const fs::path& base) { return base / folderName() / fileName(); }
bool isPresent(const fs::path& base) { return isThere(modelURL(base) / "coremldata.bin"); }

// Asks for the model file itself and not just its folder, so an incomplete bundled folder does not
// hide a cached copy.
fs::path base() {
    if (auto bundle = ModelLocation::bundleModelsBase(); bundle && isPresent(*bundle)) return *bundle;
    return ModelLocation::cacheModelsBase();
}

}  // namespace VoiceModel

namespace {

// Present means the model, the silence embedding and a version file with the expected version.
// Files of another version count as absent, so they are not taken for the current weights.
bool speakerLabelsPresent(const fs::path& base) {
    const fs::path folder = base / SpeakerModel::folderName();
    const sonavel::Nemotron3Config config = SpeakerModel::config();
    const bool model = isThere(folder / config.hubSubdirectory() / config.modelFileName / "coremldata.bin");
    const bool silence = isThere(folder / sonavel::ModelNames::Nemotron3::silenceEmbeddingFile);
    // The version is read only beside the files it speaks for: before a first download none
    // is there, and the read would throw at every start.
    const fs::path versionFile = folder / sonavel::ModelNames::Nemotron3::weightsVersionFile;
    if (!model || !silence || !isThere(versionFile)) return false;
    std::string version;
    try {
        // The read is capped at 4096 bytes, and a failure to read means not present rather than an
        // error for the caller.
        version = platform::readRegularFile(versionFile, 4096);
    } catch (const std::exception&) {
        return false;
    }
    // Trimmed first, so a newline at the end of the file does not make the versions differ.
    return platform::trimmingWhitespaceAndNewlines(version) == sonavel::ModelNames::Nemotron3::weightsVersion;
}

// Both recognisers live in the same repository folder and differ only in the chunk folder, so one
// can be present without the other. The metadata file alone stands for the whole variant.
bool recogniserPresent(const fs::path& base, std::string_view chunkFolder) {
    return isThere(base / sonavel::folderName(sonavel::Repo::nemotronMultilingual) / autoLanguageFolder / chunkFolder /
                  recogniserMetadata);
}

// The CTC pair and its vocabulary, and the tokenizer.
bool vocabularyPresent(const fs::path& base) {
    const fs::path folder = base / sonavel::folderName(sonavel::Repo::parakeetCtc110m);
    return sonavel::CtcModels::modelsExist(folder) && isThere(folder / "tokenizer.json");
}

}  // namespace

// Checks only the folder it is given and does no fallback of its own, so the base functions can
// use it to test the bundle before choosing it.
bool SonavelModelProvisioning::isPresent(ModelFeature feature, const fs::path& base) {
    switch (feature) {
        case ModelFeature::live: return recogniserPresent(base, "1120ms");
        case ModelFeature::enhanced: return recogniserPresent(base, "2240ms");
        case ModelFeature::speakerLabels: return speakerLabelsPresent(base);
        case ModelFeature::vocabulary: return vocabularyPresent(base);
        case ModelFeature::speakerRecognition: return VoiceModel::isPresent(base);
    }
    return false;
}

namespace {

// The models folder the feature's models are looked for in.
fs::path featureBase(ModelFeature feature) {
    // Applies the plain folder rule; speaker labels and speaker recognition use their own stricter
    // base functions below.
    const auto resolved = [](sonavel::Repo repo) { return ModelLocation::resolvedBase(sonavel::folderName(repo)); };
    switch (feature) {
        case ModelFeature::live:
        case ModelFeature::enhanced: return resolved(sonavel::Repo::nemotronMultilingual);
        case ModelFeature::speakerLabels: return SpeakerModel::base();
        case ModelFeature::vocabulary: return resolved(sonavel::Repo::parakeetCtc110m);
        case ModelFeature::speakerRecognition: return VoiceModel::base();
    }
    return {};
}

// The bundle the feature's loader opens first.
fs::path firstBundle(ModelFeature feature, const fs::path& base) {
    // Builds the same path as recogniserPresent, but ends at the encoder, since this file is to be
    // opened and not just found.
    const auto recogniser = [&](std::string_view chunkFolder) {
        return base / sonavel::folderName(sonavel::Repo::nemotronMultilingual) / autoLanguageFolder / chunkFolder /
               sonavel::ModelNames::NemotronMultilingualStreaming::encoderFile;
    };
    switch (feature) {
        case ModelFeature::live: return recogniser("1120ms");
        case ModelFeature::enhanced: return recogniser("2240ms");
        case ModelFeature::speakerLabels: {
            const sonavel::Nemotron3Config config = SpeakerModel::config();
            return base / SpeakerModel::folderName() / config.hubSubdirectory() / config.modelFileName;
        }
        case ModelFeature::vocabulary:
            return base / sonavel::folderName(sonavel::Repo::parakeetCtc110m) / sonavel::ModelNames::CTC::melSpectrogramPath;
        case ModelFeature::speakerRecognition: return VoiceModel::modelURL(base);
    }
    return {};
}

}  // namespace

bool SonavelModelProvisioning::isDownloaded(ModelFeature feature) const { return isPresent(feature, featureBase(feature)); }

// Opens the feature's first bundle only to see whether that throws; the function names themselves
// are discarded. A nullopt means there is no final verdict against the model, not that it will
// run: a missing bundle gives the same answer.
std::optional<std::string> SonavelModelProvisioning::unrunnable(ModelFeature feature) const {
    try {
        platform::Model::functionNames(firstBundle(feature, featureBase(feature)));
    } catch (const platform::ModelError& error) {
        // Only this answer is final: a damaged or missing bundle is the download's business.
        if (error.errorCase() == platform::ModelError::Case::unsupportedBundle) return error.description();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void SonavelModelProvisioning::download(ModelFeature feature, const Progress& progress) const {
    // The bundle is never the target, even when one is set.
    download(feature, ModelLocation::cacheModelsBase(), progress);
}

void SonavelModelProvisioning::download(ModelFeature feature, const fs::path& to, const Progress& progress) {
    // Only the fraction reaches the caller, not the phase.
    const sonavel::DownloadProgressHandler handler = [progress](const sonavel::DownloadProgress& report) {
        if (progress) progress(report.fractionCompleted);
    };
    // Captures by reference, which holds because it is called only within this function.
    const auto fromHub = [&](sonavel::Repo repo) {
        sonavel::ModelHub::download(repo, to, std::nullopt, {}, sonavel::DownloadConfig{}, handler);
    };
    switch (feature) {
        case ModelFeature::live:
            // The 1120 here and the 2240 below belong to the "1120ms" and "2240ms" folders that
            // isPresent and firstBundle look in; change them together.
            sonavel::StreamingNemotronMultilingualAsrManager::downloadVariant("auto", 1120, to, handler);
            return;
        case ModelFeature::enhanced:
            sonavel::StreamingNemotronMultilingualAsrManager::downloadVariant("auto", 2240, to, handler);
            return;
        case ModelFeature::speakerLabels:
            // Fetched and loaded once; the loaded models go at once.
            sonavel::Nemotron3Models::loadFromHuggingFace(SpeakerModel::config(), to, platform::ComputeUnits::all, handler);
            return;
        case ModelFeature::vocabulary: fromHub(sonavel::Repo::parakeetCtc110m); return;
        case ModelFeature::speakerRecognition: fromHub(sonavel::Repo::diarizer); return;
    }
}

}  // namespace transcription
