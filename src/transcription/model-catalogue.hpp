#pragma once
// The on-device model features and where their models are looked for: the application's
// own models folder when it carries them, else the download cache. The presence tests
// never fail; a missing or unreadable file is absence.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sonavel/diarizer/nemotron3/nemotron3-config.hpp"
#include "sonavel/shared/download/repo.hpp"

namespace transcription {

enum class ModelFeature { live, enhanced, speakerLabels, vocabulary, speakerRecognition };

inline constexpr std::array<ModelFeature, 5> allModelFeatures = {ModelFeature::live, ModelFeature::enhanced,
                                                                 ModelFeature::speakerLabels, ModelFeature::vocabulary,
                                                                 ModelFeature::speakerRecognition};

std::string_view rawValue(ModelFeature feature);
// Exactly a raw value, letter case included.
std::optional<ModelFeature> modelFeature(std::string_view rawValue);
std::string_view title(ModelFeature feature);
std::string_view detail(ModelFeature feature);

// The download state of one feature.
struct ModelState {
    enum class Kind { downloading, failed, awaiting, downloaded };

    Kind kind = Kind::awaiting;
    double fraction = 0;  // downloading: share completed, 0 to 1
    std::string message;  // failed: the error's description

    static ModelState downloading(double fraction) { return {Kind::downloading, fraction, {}}; }
    static ModelState failed(std::string message) { return {Kind::failed, 0, std::move(message)}; }
    static ModelState awaiting() { return {Kind::awaiting, 0, {}}; }
    static ModelState downloaded() { return {Kind::downloaded, 0, {}}; }

    bool operator==(const ModelState&) const = default;
};

// What can happen to a feature's download state.
struct ModelEvent {
    enum class Kind { present, progress, failed, startDownload, finished, unrunnable };

    Kind kind = Kind::present;
    bool found = false;  // present: the models are on disk
    double fraction = 0;  // progress: share completed
    std::string message;  // failed: the error's description

    static ModelEvent present(bool found) { return {Kind::present, found, 0, {}}; }
    static ModelEvent progress(double fraction) { return {Kind::progress, false, fraction, {}}; }
    static ModelEvent failed(std::string message) { return {Kind::failed, false, 0, std::move(message)}; }
    static ModelEvent startDownload() { return {Kind::startDownload, false, 0, {}}; }
    static ModelEvent finished() { return {Kind::finished, false, 0, {}}; }
    // On disk, but no backend here runs it: failed with the reason, unless downloading.
    static ModelEvent unrunnable(std::string message) { return {Kind::unrunnable, true, 0, std::move(message)}; }

    bool operator==(const ModelEvent&) const = default;
};

// A presence check never interrupts a running download, and a progress report never
// revives a download that already ended.
ModelState reduceModelState(const ModelState& state, const ModelEvent& event);

namespace ModelLocation {

// The models folder shipped with the application; none in this build, which ships no
// weights. Tests pose one with setBundleModelsBase.
std::optional<std::filesystem::path> bundleModelsBase();
void setBundleModelsBase(std::optional<std::filesystem::path> folder);
// <application support>/Sonavel/Models, computed each time, never created.
std::filesystem::path cacheModelsBase();
// The bundle base when something named folderName lies directly in it, else the cache base.
std::filesystem::path resolvedBase(std::string_view folderName);
// resolvedBase of the repository's folder, followed by that folder.
std::filesystem::path resolvedDirectory(sonavel::Repo repo);

}  // namespace ModelLocation

// The streaming diarizer's model.
namespace SpeakerModel {
sonavel::Nemotron3Config config();  // the fast preset
std::string_view folderName();
// The bundle base when it holds the complete model, else the cache base.
std::filesystem::path base();
}  // namespace SpeakerModel

// The voice-activity model.
namespace VoiceActivityModel {
std::string_view folderName();
std::filesystem::path modelURL(const std::filesystem::path& base);
bool isPresent(const std::filesystem::path& base);
// The bundle base when it carries the folder, else the cache base.
std::filesystem::path base();
}  // namespace VoiceActivityModel

// The speaker-embedding model behind voice fingerprints.
namespace VoiceModel {
std::string_view folderName();
std::string_view fileName();
std::filesystem::path modelURL(const std::filesystem::path& base);
// Whether the compiled model's "coremldata.bin" is there.
bool isPresent(const std::filesystem::path& base);
// The bundle base when the model is present there, else the cache base.
std::filesystem::path base();
}  // namespace VoiceModel

// How the model inventory reaches the models.
class ModelProvisioning {
public:
    // Called from any thread with the share completed, 0 to 1.
    using Progress = std::function<void(double fraction)>;

    virtual ~ModelProvisioning() = default;
    // Whether the feature's models are on disk. Never throws.
    virtual bool isDownloaded(ModelFeature feature) const = 0;
    // Blocks until the feature's models are on disk; throws the download's error.
    virtual void download(ModelFeature feature, const Progress& progress) const = 0;
    // For a feature on disk: why no backend here runs it, or none when one does (or when
    // that cannot be told). Reads no weights. Never throws.
    virtual std::optional<std::string> unrunnable(ModelFeature) const { return std::nullopt; }
};

// Over the speech package: the cache, or the application's own models folder where it
// carries them; downloads always go to the cache.
class SonavelModelProvisioning : public ModelProvisioning {
public:
    bool isDownloaded(ModelFeature feature) const override;
    void download(ModelFeature feature, const Progress& progress) const override;
    // Asks the model layer for the function names of the feature's first bundle.
    std::optional<std::string> unrunnable(ModelFeature feature) const override;

    // Whether the feature's model files are in the models folder base.
    static bool isPresent(ModelFeature feature, const std::filesystem::path& base);
    // The feature's download into the models folder `to`; what the speech package leaves
    // there after a failure stays for the next attempt.
    static void download(ModelFeature feature, const std::filesystem::path& to, const Progress& progress);
};

}  // namespace transcription
