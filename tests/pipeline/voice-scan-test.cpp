/*
 * Drives scans, which fingerprint stored notes that have audio but no voice file yet. A test files
 * notes with tone audio, scripts the turns a diarizer would find and calls `runScan` with a
 * compute step that uses the real fingerprinting code, or calls `scan`, which goes through the
 * shared models and their checks. Hooks in the scripted diarizer change the state in the middle of
 * a note. The progress reports are compared as one list, and what a scan leaves behind is read
 * from the voice files and the log.
 */
#include "pipeline/voice-scan.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "pipeline-fixtures.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-test-model.hpp"
#include "transcription/model-catalogue.hpp"
#include "pipeline/voice-recognition-service.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/store/store.hpp"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using Progress = std::vector<VoiceScanProgress>;

TEST(VoiceScanInStore, OnlyPathsStrictlyInsideTheStore) {
    const fs::path root = "/stores/quill";
    struct Case {
        std::optional<std::string> path;
        std::optional<fs::path> placed;
    };
    // Dot segments are resolved first, so "notes/./a/../b/b.m4a" becomes notes/b/b.m4a and is
    // accepted. An absolute path is refused even when it points below the root. "../quill-other"
    // would pass a plain comparison of leading characters, as /stores/quill-other begins with
    // /stores/quill. "." and "notes/.." end at the root itself, which is not strictly inside it.
    const std::vector<Case> cases = {
        {"notes/a/a.m4a", root / "notes/a/a.m4a"},
        {"notes/./a/../b/b.m4a", root / "notes/b/b.m4a"},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"/stores/quill/notes/a.m4a", std::nullopt},
        {"../quill-other/a.m4a", std::nullopt},
        {"notes/../../a.m4a", std::nullopt},
        {".", std::nullopt},
        {"notes/..", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.value_or("(none)"));
        EXPECT_EQ(VoiceScan::inStore(root, c.path), c.placed);
        // A trailing slash on the root must make no difference to the answer.
        EXPECT_EQ(VoiceScan::inStore("/stores/quill/", c.path), c.placed);
    }
}

// A store with notes whose audio a scripted diarizer "hears": the note's audio length in
// whole seconds picks its turns.
class VoiceScanTest : public testing::VoiceServiceFixture {
protected:
    // The length is also the key into `script`, so notes that should be heard differently need
    // different lengths in whole seconds.
    void note(const std::string& id, const std::optional<std::string>& transcript, double seconds,
              std::vector<testing::Tone> mic, std::vector<testing::Tone> system = {}, const tarnwick::SpeakerNames::Map& names = {}) {
        const fs::path audio = folder / (id + ".wav");
        testing::makeTones(audio, seconds, {mic, system});
        testing::fileNote(root, id, transcript, audio, names);
    }
    // Only the diarizer is replaced; the fingerprints still come from the note's own tones. Script
    // and hooks are read through `this` at each call, so a test can change them between scans.
    VoiceRecognitionService::ScanCompute compute() {
        return [this](const VoiceScan::Job& job, const platform::CancellationToken& token) {
            return VoiceScan::fingerprints(job, fingerprinter, false, token, diarize());
        };
    }
    VoiceScan::Diarize diarize() {
        return [this](const std::vector<float>& samples, const std::string& prefix, bool, const platform::CancellationToken& token) {
            // Checked ahead of the hook, so a cancellation made by the hook is not noticed in this
            // call but only after it.
            token.throwIfCancelled();
            if (onDiarize) onDiarize(prefix);
            // Rounded, so that a few samples more or less do not miss the key.
            const auto seconds = static_cast<int>(std::lround(double(samples.size()) / 16000));
            std::vector<SpeakerTurn> turns;
            // A length or prefix missing from the script gives an empty list, so a channel without
            // an entry simply has no speakers. Each turn is copied, and the prefix added below
            // never gets into the script.
            for (SpeakerTurn turn : script[seconds][prefix]) {
                turn.speaker = prefix + turn.speaker;
                turns.push_back(turn);
            }
            return turns;
        };
    }
    std::function<void(const VoiceScanProgress&)> recorder() {
        return [this](const VoiceScanProgress& report) {
            // Stored before the hook runs, so `reports.back()` already names the note at hand
            // while it is being diarized.
            reports.push_back(report);
            if (onReport) onReport(report);
        };
    }

    // By audio length in seconds, then channel prefix: the turns, slots without prefix.
    std::map<int, std::map<std::string, std::vector<SpeakerTurn>>> script;
    // Runs inside the diarizer with the channel prefix. It may throw, which makes that channel
    // fail.
    std::function<void(const std::string&)> onDiarize;
    std::function<void(const VoiceScanProgress&)> onReport;
    Progress reports;
};

TEST_F(VoiceScanTest, NotesToScanAreThoseWithAudioInTheStoreAndNoVoiceFile) {
    note("2024-01-01-0900", "[speaker 1] a", 4, {});
    note("2024-01-03-0900", "[speaker 1] b", 4, {});
    // A note without a transcript is scanned too.
    note("2024-01-02-0900", std::nullopt, 4, {});
    testing::fileNote(root, "2024-01-04-0900", "no audio", std::nullopt);
    // Notes whose media path is absolute, climbs out, or names a missing file.
    testsupport::writeFile(folder / "x.wav", "x");
    // x.wav exists, so the first two are refused because of where they point; only the third names
    // nothing.
    const std::vector<std::string> refusedPaths = {(folder / "x.wav").string(), "../x.wav", "notes/none.wav"};
    for (std::size_t i = 0; i < refusedPaths.size(); ++i) {
        const std::string id = "2024-02-0" + std::to_string(i + 1) + "-0900";
        tarnwick::Note refused = testing::memo(id);
        // Set by hand and written as markdown, so the note holds exactly this path.
        refused.media = refusedPaths[i];
        fs::create_directories(root / "notes" / id);
        testsupport::writeFile(root / "notes" / id / (id + ".md"), refused.toMarkdown());
    }
    // A voice file without speakers is enough to take a note off the list.
    tarnwick::VoiceStore{voicesDir, std::nullopt}.save({}, "2024-01-01-0900");
    // Newest first by id, although the notes were filed in another order.
    EXPECT_EQ(service->notesToScan(), (std::vector<std::string>{"2024-01-03-0900", "2024-01-02-0900"}));
}

TEST_F(VoiceScanTest, ScansNewestFirstAndTiesPrintedNumbersToDiarizedSpeakers) {
    // Three timed blocks of speaker 1: mic slot 0 and system slot 1 each cover two (2/3
    // both, the first id wins); speaker 2's blocks all lie in system slot 1.
    note("2024-01-02-0900",
         "[0:00] [speaker 1] One.\n[0:04] [speaker 1] Two.\n[0:05] [speaker 2] Three.\n[0:07] [speaker 2] Four.\n"
         "[0:08] [speaker 2] Five.\n[0:09] [speaker 1] Six.\n",
         12, {{0, 5, 440}}, {{5, 12, 1000}});
    script[12] = {{"mic:", {{"0", 0, 5}}}, {"sys:", {{"1", 5, 12}}}};
    // No transcript: the loudest speaker becomes number 1.
    note("2024-01-03-0900", std::nullopt, 9, {{0, 9, 440}});
    script[9] = {{"mic:", {{"0", 0, 9}}}};
    // Labels without times: nothing can be tied, the note is recorded without speakers.
    note("2024-01-01-0900", "[speaker 1] Hi.\n\n[speaker 2] Yo.\n", 6, {{0, 6, 700}});
    script[6] = {{"mic:", {{"0", 0, 6}}}};

    service->runScan(recorder(), compute());
    // One report comes before each note, with the number done so far, and a last one without a
    // note id closes the scan.
    EXPECT_EQ(reports, (Progress{{0, 3, "2024-01-03-0900"}, {1, 3, "2024-01-02-0900"}, {2, 3, "2024-01-01-0900"}, {3, 3, {}}}));
    const auto voices = service->voices();
    ASSERT_TRUE(voices.voices("2024-01-03-0900"));
    EXPECT_EQ(voices.voices("2024-01-03-0900")->speakers.size(), 1u);
    // There was no transcript with numbers, so the number 1 was given by the scan and is not
    // marked as labelled.
    EXPECT_FALSE(voices.voices("2024-01-03-0900")->labelled);
    const auto both = voices.voices("2024-01-02-0900");
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->labelled);
    ASSERT_EQ(both->speakers.size(), 2u);
    // The channels show which voice each number was tied to: 1 to the microphone's speaker, 2 to
    // the system's.
    EXPECT_EQ(both->speakers.at(1).channel, "mic");
    EXPECT_EQ(both->speakers.at(2).channel, "system");
    ASSERT_TRUE(voices.voices("2024-01-01-0900"));
    // The file is written even without speakers. Without it the note would come up again in every
    // scan.
    EXPECT_TRUE(voices.voices("2024-01-01-0900")->speakers.empty());
    EXPECT_TRUE(log.contains("scan: note 2024-01-02-0900: 2 speakers fingerprinted"));

    // Nothing is left: the next scan reports once.
    reports.clear();
    service->runScan(recorder(), compute());
    EXPECT_EQ(reports, (Progress{{0, 0, {}}}));
}

TEST_F(VoiceScanTest, ScansThatEndEarly) {
    // All three have the same length, so one script entry serves them all.
    for (const char* id : {"2024-01-01-0900", "2024-01-02-0900", "2024-01-03-0900"}) note(id, std::nullopt, 4, {{0, 4, 440}});
    script[4] = {{"mic:", {{"0", 0, 4}}}};
    struct Case {
        const char* name;
        std::function<void(platform::CancellationSource&)> onSecondNote;  // runs while the second note is diarized
        Progress reports;
        std::size_t voiceFiles;
    };
    // In each case the first note is finished and the second is interrupted. The interrupted note
    // is not counted, so the closing report says 1 of 3, and the third is never begun. The first
    // note's voice file remains, except where all voice data was deleted.
    const std::vector<Case> cases = {
        {"cancelled", [](platform::CancellationSource& source) { source.cancel(); },
         {{0, 3, "2024-01-03-0900"}, {1, 3, "2024-01-02-0900"}, {1, 3, {}}}, 1},
        {"all voice data deleted", [this](platform::CancellationSource&) { service->deleteAll(); },
         {{0, 3, "2024-01-03-0900"}, {1, 3, "2024-01-02-0900"}, {1, 3, {}}}, 0},
        {"recognition switched off", [this](platform::CancellationSource&) { defaults->setBool("speakerRecognitionEnabled", false); },
         {{0, 3, "2024-01-03-0900"}, {1, 3, "2024-01-02-0900"}, {1, 3, {}}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the files of the case before, so that all three notes are due again.
        service->deleteAll();
        defaults->setBool("speakerRecognitionEnabled", true);
        reports.clear();
        platform::CancellationSource source;
        int diarized = 0;
        onDiarize = [&](const std::string& prefix) {
            // Counts the microphone channel only, so the count goes up once for each note and 2
            // means the second note.
            if (prefix == "mic:" && ++diarized == 2) c.onSecondNote(source);
        };
        service->runScan(recorder(), compute(), source.token());
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(tarnwick::VoiceStore({voicesDir, std::nullopt}).noteIDs().size(), c.voiceFiles);
        // However a scan ends, it must clear its running mark, or no later scan could start.
        EXPECT_FALSE(service->isScanning());
    }
}

TEST_F(VoiceScanTest, AChannelThatFailsLeavesTheNoteForTheNextScan) {
    note("2024-01-01-0900", std::nullopt, 4, {{0, 4, 440}}, {{0, 4, 1000}});
    script[4] = {{"mic:", {{"0", 0, 4}}}, {"sys:", {{"0", 0, 4}}}};
    // The microphone channel works and the system channel fails, so half a result is at hand.
    onDiarize = [](const std::string& prefix) {
        if (prefix == "sys:") throw std::runtime_error("model fell over");
    };
    service->runScan(recorder(), compute());
    // A failed note still counts as done in the progress, so the scan reaches its total.
    EXPECT_EQ(reports, (Progress{{0, 1, "2024-01-01-0900"}, {1, 1, {}}}));
    EXPECT_TRUE(log.contains("scan: note 2024-01-01-0900 channel 1 not diarized: model fell over"));
    EXPECT_TRUE(log.contains("scan: note 2024-01-01-0900 failed and is left for the next scan"));
    // The half result is thrown away. Saving it would take the note off the list, and the other
    // channel's speakers would never be fingerprinted.
    EXPECT_FALSE(service->voices().voices("2024-01-01-0900"));
    EXPECT_EQ(service->notesToScan(), std::vector<std::string>{"2024-01-01-0900"});
}

TEST_F(VoiceScanTest, ANoteFingerprintedOrDeletedMeanwhileIsDropped) {
    note("2024-01-01-0900", std::nullopt, 4, {{0, 4, 440}});
    note("2024-01-02-0900", std::nullopt, 4, {{0, 4, 440}});
    script[4] = {{"mic:", {{"0", 0, 4}}}};
    onDiarize = [&](const std::string& prefix) {
        if (prefix != "mic:") return;
        if (reports.back().currentNoteID == "2024-01-02-0900") {
            // A save arrives while the scan is still working on the same note. It leaves a voice
            // file without speakers, which the scan would replace with one speaker if it did not
            // look again before writing.
            service->noteSaved("2024-01-02-0900", {{"x", 1}}, [] { return VoiceFingerprinter::Fingerprints{}; });
        } else {
            // The other note is deleted in the middle of its turn; the scan must not write a voice
            // file for a note that is gone.
            const auto plan = tarnwick::Store(root).planDelete("2024-01-01-0900");
            tarnwick::Store(root).deleteNote(*plan);
        }
    };
    service->runScan(recorder(), compute());
    // Dropped notes count as done too.
    EXPECT_EQ(reports, (Progress{{0, 2, "2024-01-02-0900"}, {1, 2, "2024-01-01-0900"}, {2, 2, {}}}));
    EXPECT_TRUE(service->voices().voices("2024-01-02-0900")->speakers.empty());  // as the save left it
    EXPECT_FALSE(service->voices().voices("2024-01-01-0900"));
}

TEST_F(VoiceScanTest, ScansThatCannotStart) {
    // Points the model cache into the temporary folder, so a speaker model installed on the
    // machine cannot change the result.
    testsupport::ScopedEnvironmentVariable data("XDG_DATA_HOME", (folder / "data").string());
    note("2024-01-01-0900", std::nullopt, 4, {{0, 4, 440}});
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string logged;
    };
    VoiceFingerprinter noModel(folder / "no-models");
    auto withoutModel = std::make_unique<VoiceRecognitionService>(root, tarnwick::VoiceStore{voicesDir, std::nullopt}, defaults, noModel);
    // The obstacles add up: the speaker model stays missing throughout, and the swapped service
    // without a voice model stays for the last case. Each case must still log its own reason.
    const std::vector<Case> cases = {
        {"speaker model missing", [] {}, "scan skipped: the speaker model is not downloaded"},
        {"voice model missing", [&] { service.swap(withoutModel); }, "scan skipped: the voice model is not downloaded"},
        {"recognition off", [&] { defaults->setBool("speakerRecognitionEnabled", false); }, "scan skipped: recognition is off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        reports.clear();
        service->scan(false, recorder());
        // A scan that cannot start still sends one report, with nothing to do, so whoever follows
        // the progress sees it end.
        EXPECT_EQ(reports, (Progress{{0, 0, {}}}));
        EXPECT_TRUE(log.contains(c.logged));
    }
}

TEST_F(VoiceScanTest, OneScanAtATime) {
    note("2024-01-01-0900", std::nullopt, 4, {{0, 4, 440}});
    script[4] = {{"mic:", {{"0", 0, 4}}}};
    Progress inner;
    // Both ways of starting a scan are tried while one is running. They have to return instead of
    // waiting, since the outer scan cannot go on until this hook is done.
    onDiarize = [&](const std::string&) {
        service->runScan([&](const VoiceScanProgress& report) { inner.push_back(report); }, compute());
        service->scan(false, [&](const VoiceScanProgress& report) { inner.push_back(report); });
    };
    service->runScan(recorder(), compute());
    // Unlike a scan that cannot start, a refused second one reports nothing, so it does not
    // disturb the progress of the first.
    EXPECT_TRUE(inner.empty());
    EXPECT_EQ(reports, (Progress{{0, 1, "2024-01-01-0900"}, {1, 1, {}}}));
    EXPECT_TRUE(log.contains("scan not started: one is already running"));
}

// The whole road of a scan, the shared diarizer loader included, over the streaming
// diarizer's synthetic bundle in the model cache (no hub is reachable: nothing may be
// fetched). Its probabilities stay low for audio within full scale, so the note is
// recorded with no speakers, which is what a scan does when nothing can be tied.
TEST_F(VoiceScanTest, AScanDiarizesWithTheSharedModels) {
    // Has to be set before the paths below are worked out, as the cache folder follows from it.
    testsupport::ScopedEnvironmentVariable data("XDG_DATA_HOME", (folder / "data").string());
    testsupport::ScopedEnvironmentVariable hub("REGISTRY_URL", "http://127.0.0.1:9");
    const auto config = transcription::SpeakerModel::config();
    const fs::path repository = transcription::ModelLocation::cacheModelsBase() / transcription::SpeakerModel::folderName();
    sonavel::testing::SyntheticNemotron3Options options;
    // The bundle on disk holds only a name; the registered model behind that name does the work.
    // Both must be in place before the scan loads it.
    platform::registerBuiltInModel("scan-diarizer", sonavel::testing::syntheticNemotron3Model(config, options));
    platform::writeBuiltInModelBundle(repository / config.hubSubdirectory() / config.modelFileName, "scan-diarizer");
    sonavel::testing::writeFloatFile(repository / "learnable_sil_emb.bin", sonavel::testing::silenceEmbeddingValues(config.preEncoderDims));
    testsupport::writeFile(repository / ".sonavel-nemotron3-weights", "ga-2026-09-23\n");

    note("2024-01-01-0900", std::nullopt, 6, {{0, 6, 440}}, {{0, 6, 1000}});
    service->scan(false, recorder());
    // Taken out before the checks, so a failed assertion does not leave the name registered for
    // later tests.
    platform::unregisterBuiltInModel("scan-diarizer");
    EXPECT_EQ(reports, (Progress{{0, 1, "2024-01-01-0900"}, {1, 1, {}}}));
    // Proves that the model was really run; the empty speaker list below would not show it.
    EXPECT_GT(*options.calls, 0);
    const auto voices = service->voices().voices("2024-01-01-0900");
    ASSERT_TRUE(voices);
    EXPECT_TRUE(voices->speakers.empty());
    // Tells a note recorded without speakers from one that failed.
    EXPECT_FALSE(log.contains("scan: note 2024-01-01-0900 failed and is left for the next scan"));
}

}  // namespace
}  // namespace pipeline
