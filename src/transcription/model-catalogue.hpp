#pragma once
// The on-device model features and where their models are looked for: the application's
// own models folder when it carries them, else the download cache. The presence tests
// never fail; a missing or unreadable file is absence.

#include <filesystem>
#include <optional>
#include <string_view>
#include <array>

#include "sonavel/diarizer/nemotron3/nemotron3-config.hpp"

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

namespace ModelLocation {

// The models folder shipped with the application; none in this build, which ships no
// weights. Tests pose one with setBundleModelsBase.
std::optional<std::filesystem::path> bundleModelsBase();
void setBundleModelsBase(std::optional<std::filesystem::path> folder);
// <application support>/Sonavel/Models, computed each time, never created.
std::filesystem::path cacheModelsBase();
// The bundle base when something named folderName lies directly in it, else the cache base.
std::filesystem::path resolvedBase(std::string_view folderName);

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

namespace SonavelModelProvisioning {
// Whether the feature's model files are in the models folder base.
bool isPresent(ModelFeature feature, const std::filesystem::path& base);
}  // namespace SonavelModelProvisioning

}  // namespace transcription
