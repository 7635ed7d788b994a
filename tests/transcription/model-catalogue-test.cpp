/*
 * Small placeholder files are laid out in temporary folders, and the catalogue is asked which
 * features count as present and which base folder each model would load from. Presence depends on
 * particular files and, for the speaker labels, on what the marker file says. The remaining tests
 * need no disk: they cover looking features up by raw value and the table of model state changes.
 */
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
    // No value writes no file, whereas an empty string writes an empty one; the presence cases
    // below tell the two apart.
    if (marker) touch(folder / ".sonavel-nemotron3-weights", *marker);
}

TEST(ModelCatalogue, FeaturesByRawValue) {
    for (ModelFeature feature : allModelFeatures) EXPECT_EQ(modelFeature(rawValue(feature)), feature);
    // Lookup is by exact spelling: the all-lowercase form gives no feature.
    EXPECT_EQ(modelFeature("speakerlabels"), std::nullopt);
    EXPECT_EQ(title(ModelFeature::speakerRecognition), "Speaker recognition");
    EXPECT_EQ(detail(ModelFeature::speakerLabels), "Who spoke when");
}

TEST(ModelCatalogue, ReduceModelStateOverEveryStateAndEvent) {
    using S = ModelState;
    using E = ModelEvent;
    const S states[] = {S::downloading(0.4), S::failed("offline"), S::awaiting(), S::downloaded()};
    // Rows: events; columns: the states above.
    struct Row {
        E event;
        S expected[4];
    };
    // A presence check leaves a running download alone but overrules the other three states, a
    // failure included. Progress counts only while downloading, so a late report can't revive a
    // finished or failed one. Failure, start and finish apply from every state.
    const Row rows[] = {
        {E::present(true), {S::downloading(0.4), S::downloaded(), S::downloaded(), S::downloaded()}},
        {E::present(false), {S::downloading(0.4), S::awaiting(), S::awaiting(), S::awaiting()}},
        {E::progress(0.5), {S::downloading(0.5), S::failed("offline"), S::awaiting(), S::downloaded()}},
        {E::failed("disk full"), {S::failed("disk full"), S::failed("disk full"), S::failed("disk full"), S::failed("disk full")}},
        {E::startDownload(), {S::downloading(0), S::downloading(0), S::downloading(0), S::downloading(0)}},
        {E::finished(), {S::downloaded(), S::downloaded(), S::downloaded(), S::downloaded()}},
    };
    for (const Row& row : rows) {
        for (int i = 0; i < 4; ++i) {
            // Tens give the event kind and units the column, so 21 means kind 2 from the failed
            // state.
            SCOPED_TRACE(static_cast<int>(row.event.kind) * 10 + i);
            EXPECT_EQ(reduceModelState(states[i], row.event), row.expected[i]);
        }
    }
}

TEST(ModelCatalogue, PresenceOfTheSpeakerModels) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;
        bool present;
    };
    // All the model files exist in each case, so the marker alone decides. Its text must match the
    // expected release, except that a trailing line feed is accepted.
    const std::vector<Case> cases = {
        {"current release", "ga-2026-09-23", true},
        {"with a line feed", "ga-2026-09-23\n", true},
        {"another release", "ga-2025-01-01", false},
        {"empty marker", "", false},
        {"no marker", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case matters because speakerModel() deletes nothing: a marker left
        // from an earlier case would make "no marker" pass as present.
        testsupport::TemporaryFolder base;
        speakerModel(base.path(), c.marker);
        EXPECT_EQ(SonavelModelProvisioning::isPresent(ModelFeature::speakerLabels, base.path()), c.present);
    }
    // From here one folder fills up step by step, so the order of the checks counts: each touch
    // may complete one feature, and those still lacking files must stay absent.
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

    // The CTC pair, its vocabulary, then the tokenizer.
    const fs::path ctc = base / "parakeet-ctc-110m-coreml";
    touch(ctc / "MelSpectrogram.mlmodelc/coremldata.bin");
    touch(ctc / "AudioEncoder.mlmodelc/coremldata.bin");
    touch(ctc / "vocab.json");
    // Three of the four files are there; the missing tokenizer alone keeps the feature absent.
    EXPECT_FALSE(SonavelModelProvisioning::isPresent(ModelFeature::vocabulary, base.path()));
    touch(ctc / "tokenizer.json");
    EXPECT_TRUE(SonavelModelProvisioning::isPresent(ModelFeature::vocabulary, base.path()));
}

TEST(ModelCatalogue, TheBundleIsUsedOnlyWhereItHoldsTheModels) {
    testsupport::TemporaryFolder folder;
    // Points the cache into the temporary folder, so models installed for the current user can't
    // affect the result. It has to be set before the first base is asked for.
    testsupport::ScopedEnvironmentVariable data("XDG_DATA_HOME", (folder / "data").string());
    const fs::path cache = folder / "data" / "Sonavel" / "Models";
    EXPECT_EQ(ModelLocation::cacheModelsBase(), cache);
    EXPECT_EQ(SpeakerModel::base(), cache);
    EXPECT_EQ(VoiceModel::base(), cache);

    const fs::path bundle = folder / "bundle";
    ModelLocation::setBundleModelsBase(bundle);
    // The folder is complete but its marker doesn't match, so SpeakerModel falls back to the cache
    // although resolvedBase() accepts the bundle.
    speakerModel(bundle, "old");  // incomplete for speaker labels
    EXPECT_EQ(SpeakerModel::base(), cache);
    EXPECT_EQ(ModelLocation::resolvedBase("nemotron-3-diarization"), bundle);  // only existence counts here
    // The cache holds no such folder either: it is the answer whenever the bundle lacks one, not a
    // sign that the model is there.
    EXPECT_EQ(ModelLocation::resolvedBase("silero-vad"), cache);
    EXPECT_EQ(ModelLocation::resolvedDirectory(sonavel::Repo::nemotron3Diarization), bundle / "nemotron-3-diarization");
    EXPECT_EQ(ModelLocation::resolvedDirectory(sonavel::Repo::vad), cache / "silero-vad");
    speakerModel(bundle, "ga-2026-09-23");
    EXPECT_EQ(SpeakerModel::base(), bundle);
    // The choice is made model by model: the bundle now serves the diarizer, while the voice model
    // still comes from the cache.
    EXPECT_EQ(VoiceModel::base(), cache);
    touch(VoiceModel::modelURL(bundle) / "coremldata.bin");
    EXPECT_EQ(VoiceModel::base(), bundle);
    // The bundle base is static and outlives this test, so it is cleared before other tests in the
    // process ask for a base.
    ModelLocation::setBundleModelsBase(std::nullopt);
}

}  // namespace
}  // namespace transcription
