#include "transcription/model-catalogue.hpp"

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/support.hpp"

namespace transcription {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file, std::string_view bytes = "x") {
    fs::create_directories(file.parent_path());
    testsupport::writeFile(file, bytes);
}

// A complete streaming diarizer folder under base, its weights marker holding marker.
void speakerModel(const fs::path& base, std::optional<std::string> marker) {
    const fs::path folder = base / "nemotron-3-diarization";
    touch(folder / "monolithic/v2/Nemotron3Diarizer_fast.mlmodelc/coremldata.bin");
    touch(folder / "learnable_sil_emb.bin");
    if (marker) touch(folder / ".sonavel-nemotron3-weights", *marker);
}

TEST(ModelCatalogue, FeaturesByRawValue) {
    for (ModelFeature feature : allModelFeatures) EXPECT_EQ(modelFeature(rawValue(feature)), feature);
    EXPECT_EQ(modelFeature("speakerlabels"), std::nullopt);
    EXPECT_EQ(title(ModelFeature::speakerRecognition), "Speaker recognition");
    EXPECT_EQ(detail(ModelFeature::speakerLabels), "Who spoke when");
}

TEST(ModelCatalogue, PresenceOfTheSpeakerModels) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;
        bool present;
    };
    const std::vector<Case> cases = {
        {"current release", "ga-2026-09-23", true},
        {"with a line feed", "ga-2026-09-23\n", true},
        {"another release", "ga-2025-01-01", false},
        {"empty marker", "", false},
        {"no marker", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder base;
        speakerModel(base.path(), c.marker);
        EXPECT_EQ(SonavelModelProvisioning::isPresent(ModelFeature::speakerLabels, base.path()), c.present);
    }
    testsupport::TemporaryFolder base;
    EXPECT_FALSE(VoiceModel::isPresent(base.path()));
    EXPECT_EQ(VoiceModel::modelURL(base.path()), base / "speaker-diarization" / "wespeaker_v2.mlmodelc");
    touch(VoiceModel::modelURL(base.path()) / "coremldata.bin");
    EXPECT_TRUE(VoiceModel::isPresent(base.path()));
    EXPECT_TRUE(SonavelModelProvisioning::isPresent(ModelFeature::speakerRecognition, base.path()));
    EXPECT_FALSE(SonavelModelProvisioning::isPresent(ModelFeature::live, base.path()));
    touch(base / "nemotron-multilingual/multilingual/1120ms/metadata.json");
    EXPECT_TRUE(SonavelModelProvisioning::isPresent(ModelFeature::live, base.path()));
    EXPECT_FALSE(SonavelModelProvisioning::isPresent(ModelFeature::enhanced, base.path()));
}

TEST(ModelCatalogue, TheBundleIsUsedOnlyWhereItHoldsTheModels) {
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable data("XDG_DATA_HOME", (folder / "data").string());
    const fs::path cache = folder / "data" / "Sonavel" / "Models";
    EXPECT_EQ(ModelLocation::cacheModelsBase(), cache);
    EXPECT_EQ(SpeakerModel::base(), cache);
    EXPECT_EQ(VoiceModel::base(), cache);

    const fs::path bundle = folder / "bundle";
    ModelLocation::setBundleModelsBase(bundle);
    speakerModel(bundle, "old");  // incomplete for speaker labels
    EXPECT_EQ(SpeakerModel::base(), cache);
    EXPECT_EQ(ModelLocation::resolvedBase("nemotron-3-diarization"), bundle);  // only existence counts here
    EXPECT_EQ(ModelLocation::resolvedBase("silero-vad"), cache);
    speakerModel(bundle, "ga-2026-09-23");
    EXPECT_EQ(SpeakerModel::base(), bundle);
    EXPECT_EQ(VoiceModel::base(), cache);
    touch(VoiceModel::modelURL(bundle) / "coremldata.bin");
    EXPECT_EQ(VoiceModel::base(), bundle);
    ModelLocation::setBundleModelsBase(std::nullopt);
}

}  // namespace
}  // namespace transcription
