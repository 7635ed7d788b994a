/*
 * Runs the offline diarizer end to end on synthetic recordings in which each voice is a tone, with
 * small built-in models in place of trained ones. The fixture publishes those models in a local
 * repository, and the manager under test downloads, loads and runs them. Because the script of
 * turns is known, the result can be scored exactly, both by the C++ scorer and by a Python one.
 * Further tests cover the model cache, concurrent loading, temporary files, and the embedding and
 * clustering steps called on their own.
 */
#include "sonavel/diarizer/offline/offline-diarizer-manager.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../../shared/download/hub-fixture.hpp"
#include "../tone-voices.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/diarizer/diarization-der.hpp"
#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/shared/download/model-hub.hpp"
#include "support/rttm.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::ToneTurn;

// Each group of three bytes becomes four characters of six bits. The psi table below has 128 * 4 =
// 512 bytes, which is 170 full groups and two bytes over, so its text has 684 characters and ends
// in one equals sign.
std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to an unsigned byte comes first because a negative char would otherwise spread
        // its sign over the upper bits of the group.
        std::uint32_t group = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) group |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) group |= std::uint32_t(std::uint8_t(bytes[i + 2]));
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        // A missing second or third byte is marked by padding here, while its bits in the group
        // stay zero.
        text += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
    }
    return text;
}

// Turns without overlapping speech; every turn lasts long enough to be embedded.
const std::vector<ToneTurn> script = {
    {0, 0.5, 6.0}, {1, 7.0, 13.5}, {2, 14.5, 20.0}, {0, 21.0, 25.0}, {1, 26.0, 29.5},
};

// Each test starts with a complete repository to download from and its own cache folder, so a test
// may delete or damage cached files freely.
class OfflineDiarizerManagerTest : public testing::HubFixture {
protected:
    // The base fixture is set up first because repository and serve depend on it.
    void SetUp() override {
        HubFixture::SetUp();
        const Repo repo = Repo::diarizer;
        const std::vector<std::pair<std::string, platform::BuiltInModel>> set = {
            {"Segmentation", testing::toneOfflineSegmentationModel()},
            {"FBank", testing::toneFbankModel()},
            {"Embedding", testing::toneOfflineEmbeddingModel()},
            {"PldaRho", testing::projectionPldaRhoModel()},
        };
        for (const auto& [name, model] : set) {
            // The bundle on disk refers to the model by its registered name, so both calls must
            // use the same string, and the registration must last as long as a test may load the
            // bundle.
            platform::registerBuiltInModel("test-offline-" + name, model);
            platform::writeBuiltInModelBundle(repository(repo) / (name + ".mlmodelc"), "test-offline-" + name);
        }
        std::string psi;
        for (int i = 0; i < 128; ++i) {
            // Two is exact in both float and double, which lets a later test compare the loaded
            // values without a tolerance.
            const float value = 2.0f;
            psi.append(reinterpret_cast<const char*>(&value), 4);
        }
        serve(repo, "plda-parameters.json", "{\"tensors\": {\"psi\": {\"data_base64\": \"" + base64(psi) + "\"}}}");
    }
    void TearDown() override {
        // These names must match the set registered in SetUp, or a model would stay registered
        // after the test.
        for (const char* name : {"Segmentation", "FBank", "Embedding", "PldaRho"}) {
            platform::unregisterBuiltInModel(std::string("test-offline-") + name);
        }
        HubFixture::TearDown();
    }
    // Returns a manager whose models are already downloaded and loaded. The false argument means
    // the cache is used where it exists instead of being cleared first.
    std::unique_ptr<OfflineDiarizerManager> ready(OfflineDiarizerConfig config = {}) {
        auto manager = std::make_unique<OfflineDiarizerManager>(std::move(config));
        manager->prepareModels(models, std::nullopt, false, context());
        return manager;
    }
    // The base class is constructed before this member, so models already has its value here.
    const fs::path cached = models / "speaker-diarization";
};

std::vector<DERSpeakerSegment> hypothesis(const DiarizationResult& result) {
    std::vector<DERSpeakerSegment> turns;
    for (const auto& segment : result.segments) {
        turns.push_back({segment.speakerId, segment.startTimeSeconds, segment.endTimeSeconds});
    }
    return turns;
}

// The voice number serves as the speaker label. Voices 0 and 1 each speak twice, so the five turns
// carry three labels.
std::vector<DERSpeakerSegment> reference() {
    std::vector<DERSpeakerSegment> turns;
    for (const auto& turn : script) turns.push_back({std::to_string(turn.voice), turn.start, turn.end});
    return turns;
}

// The error rate of the independent Python scorer on RTTM files.
double pythonDER(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                 const fs::path& folder) {
    const auto rttm = [](const std::vector<DERSpeakerSegment>& turns) {
        std::vector<testsupport::RttmTurn> rows;
        for (const auto& turn : turns) rows.push_back({turn.speaker, turn.start, turn.end});
        return rows;
    };
    testsupport::writeRttm(folder / "ref.rttm", "script", rttm(ref));
    testsupport::writeRttm(folder / "hyp.rttm", "script", rttm(hyp));
    // The two numbers are the same as those given to DiarizationDER::compute, so that both scorers
    // judge under equal settings.
    const auto result = testsupport::runCommand({testsupport::systemPython(),
                                                 (testsupport::sourceDirectory() / "tests/support/rttm_der.py").string(),
                                                 "0.01", "0.5", (folder / "ref.rttm").string(),
                                                 (folder / "hyp.rttm").string()});
    // An ASSERT would not compile here, because it returns without a value and this function
    // returns a double.
    EXPECT_EQ(result.status, 0) << result.error;
    return platform::JsonValue::parse(result.output).at("der").asDouble();
}

TEST_F(OfflineDiarizerManagerTest, AScriptedThreeVoiceRecordingScoresNoError) {
    OfflineDiarizerConfig config;
    config.exposeChunkEmbeddings = true;
    // Setting a path makes the run also write its embeddings to a file, which is read back further
    // down.
    config.exportSettings.embeddingsPath = (folder / "embeddings.json").string();
    auto manager = ready(config);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto result = manager->process(testing::toneRecording(script, 30), [&](std::int64_t done, std::int64_t of) {
        progress.emplace_back(done, of);
    });

    const auto hyp = hypothesis(result);
    ASSERT_FALSE(hyp.empty());
    std::set<std::string> speakers;
    for (const auto& turn : hyp) speakers.insert(turn.speaker);
    EXPECT_EQ(speakers.size(), 3u);
    EXPECT_EQ(DiarizationDER::compute(reference(), hyp, 0.01, 0.5).der, 0.0);
    EXPECT_EQ(pythonDER(reference(), hyp, folder.path()), 0.0);

    // Windows start at 0, 2, 4 and so on up to 28 s, which makes 15; the last ones reach past the
    // end of the 30 s recording.
    ASSERT_EQ(progress.size(), 15u);  // a window every 2 s
    EXPECT_EQ(progress.front(), std::make_pair(std::int64_t(1), std::int64_t(15)));
    EXPECT_EQ(progress.back(), std::make_pair(std::int64_t(15), std::int64_t(15)));
    ASSERT_TRUE(result.timings);
    EXPECT_GE(result.timings->postProcessingSeconds, 0);
    // The samples are handed over in memory, so no loading time is counted; the test that
    // processes a file expects more than zero.
    EXPECT_EQ(result.timings->audioLoadingSeconds, 0);
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 3u);

    // Chunk embeddings name the clusters S1, S2, ...; the export holds the same rows.
    ASSERT_TRUE(result.chunkEmbeddings);
    ASSERT_FALSE(result.chunkEmbeddings->empty());
    for (const auto& chunk : *result.chunkEmbeddings) {
        EXPECT_EQ(chunk.speakerId.front(), 'S');
        // The projection is computed again from the embedding, which shows that both vectors in a
        // row belong together.
        const auto rho = testing::projectedRho(chunk.embedding256);
        ASSERT_EQ(chunk.rho128.size(), rho.size());
        for (std::size_t r = 0; r < rho.size(); ++r) EXPECT_NEAR(chunk.rho128[r], rho[r], 1e-5);
    }
    const auto exported = platform::JsonValue::parse(testsupport::readFile(folder / "embeddings.json"));
    ASSERT_EQ(exported.asArray().size(), result.chunkEmbeddings->size());
    const auto& row = exported.asArray().front().asObject();
    std::vector<std::string> keys;
    for (const auto& [key, value] : row) keys.push_back(key);
    // The comparison is by position, so the order of the keys in the file matters as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"chunkIndex", "speakerIndex", "startFrame", "endFrame", "startTime", "endTime",
                                              "embedding256", "rho128", "cluster"}));
    // The export counts clusters from zero and the public names count from one, so cluster 0 is
    // S1.
    EXPECT_EQ("S" + std::to_string(exported.asArray().front().at("cluster").asInt64() + 1),
              result.chunkEmbeddings->front().speakerId);
}

TEST_F(OfflineDiarizerManagerTest, ASpeakerCountBelowTheScriptIsReachedByKMeans) {
    // Three voices must fit into two labels, so two of them have to share one. The test checks
    // only the number of labels and leaves open which voices are merged.
    auto manager = ready(OfflineDiarizerConfig{}.withSpeakers(2));
    const auto result = manager->process(testing::toneRecording(script, 30));
    std::set<std::string> speakers;
    for (const auto& turn : hypothesis(result)) speakers.insert(turn.speaker);
    EXPECT_EQ(speakers.size(), 2u);
}

TEST_F(OfflineDiarizerManagerTest, AFileLeavesNoTemporarySourceOnSuccessOrFailure) {
    const fs::path wav = folder / "script.wav";
    testsupport::writeFile(wav, AudioWAV::data(testing::toneRecording(script, 30), 16000, false));
    const auto temporaries = [] {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
            // A reverse search limited to position 0 matches only names that begin with the
            // prefix.
            if (entry.path().filename().string().rfind("sonavel-streaming-", 0) == 0) ++count;
        }
        return count;
    };
    // The system's temporary folder is shared and may already hold such files, so the test
    // compares counts instead of expecting none.
    const std::size_t before = temporaries();
    auto manager = ready();
    const auto result = manager->process(wav);
    EXPECT_EQ(DiarizationDER::compute(reference(), hypothesis(result), 0.01, 0.5).der, 0.0);
    ASSERT_TRUE(result.timings);
    EXPECT_GT(result.timings->audioLoadingSeconds, 0);
    EXPECT_EQ(temporaries(), before);

    OfflineDiarizerConfig invalid;
    invalid.segmentation.stepRatio = 2;  // refused by the validation inside prepare
    OfflineDiarizerManager refusing(invalid);
    // Reusing the loaded models makes sure that the failure comes from the configuration and not
    // from missing models.
    refusing.initialize(*manager->models());
    EXPECT_THROW(refusing.process(wav), OfflineDiarizationError);
    EXPECT_EQ(temporaries(), before);
}

TEST_F(OfflineDiarizerManagerTest, OfflineAFailedLoadKeepsTheCachedModels) {
    // Only the download matters here: the returned manager is dropped at once and the filled cache
    // stays behind.
    ready();
    fs::remove_all(cached / "FBank.mlmodelc");
    ModelHub::setOfflineMode(true);
    OfflineDiarizerManager manager;
    EXPECT_ANY_THROW(manager.prepareModels(models, std::nullopt, false, context()));
    // The fallback deletes the repository folder, and offline nothing could be fetched to replace
    // it. The load must therefore fail without trying it, and the intact files must remain.
    EXPECT_FALSE(wasLogged("Attempting fallback download and compilation"));
    EXPECT_TRUE(fs::exists(cached / "Segmentation.mlmodelc" / "coremldata.bin"));
    EXPECT_TRUE(fs::exists(cached / "plda-parameters.json"));
    EXPECT_FALSE(manager.models());
}

TEST_F(OfflineDiarizerManagerTest, ABrokenCacheIsPurgedAndLoadedOnceMore) {
    auto manager = ready();
    // A psi file that no download would mend on its own: the manager's fallback removes the
    // repository folder and fetches it again.
    testsupport::writeFile(cached / "plda-parameters.json", "{\"tensors\": []}");
    // The first manager already holds its models in memory, so a new one is needed to make the
    // damaged file be read.
    OfflineDiarizerManager fresh;
    fresh.prepareModels(models, std::nullopt, false, context());
    EXPECT_TRUE(wasLogged("Attempting fallback download and compilation"));
    EXPECT_TRUE(fresh.models());
    // The values match those served by the fixture, so they came from a new download and not from
    // the damaged file.
    EXPECT_EQ(fresh.models()->pldaPsi, std::vector<double>(128, 2.0));

    // Forced: the folder goes first, then everything is fetched again.
    testsupport::writeFile(cached / "stale.bin", "old");
    fresh.prepareModels(models, std::nullopt, true, context());
    EXPECT_FALSE(fs::exists(cached / "stale.bin"));
    // With the log cleared, an empty request list shows that the forced run left a complete cache
    // and that the next load needs no network.
    hub->clearLog();
    fresh.prepareModels(models, std::nullopt, false, context());
    EXPECT_TRUE(hub->requests().empty());
}

TEST_F(OfflineDiarizerManagerTest, ConcurrentPreparesOnAFreshManagerLoadOnce) {
    // The automatic load reads the default models folder: this test's own, for this process.
    const fs::path data = folder / "data";
    const char* previous = std::getenv("XDG_DATA_HOME");
    // The text is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    OfflineDiarizerManager manager;
    const auto samples = testing::toneRecording({{0, 0.5, 4.0}}, 5);
    {
        // The threads join when this inner scope ends. All four calls are thus over before the
        // environment is restored and the log is read, and the captured references stay valid.
        std::vector<std::jthread> callers;
        for (int i = 0; i < 4; ++i) {
            callers.emplace_back([&] { EXPECT_FALSE(manager.prepare(samples).timedEmbeddings.empty()); });
        }
    }
    if (saved) {
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        ::unsetenv("XDG_DATA_HOME");
    }
    const auto messages = logged();
    const std::string loading = "Loading offline diarization models from " + (data / "Sonavel" / "Models").string();
    // Four callers share one manager without models, yet the loading message may appear only once:
    // the others must use the result of that load.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), loading), 1);
    EXPECT_TRUE(manager.models());
}

TEST_F(OfflineDiarizerManagerTest, SpansAreEmbeddedAsTheMeanOfTheirPieces) {
    auto manager = ready();
    const auto recording = testing::toneRecording(script, 30);
    const ArrayAudioSampleSource source(recording);
    // The first span lies inside a turn of voice 0 and the second is the whole turn of voice 2, so
    // both can be compared exactly. The third lasts 21.5 s and crosses several voices, so only its
    // size is checked.
    const auto embeddings = manager->embedSpans(source, {{1.0, 5.0}, {14.5, 20.0}, {7.5, 29.0}});
    ASSERT_EQ(embeddings.size(), 3u);
    EXPECT_EQ(embeddings[0], testing::voiceEmbedding(0));
    EXPECT_EQ(embeddings[1], testing::voiceEmbedding(2));
    EXPECT_EQ(embeddings[2].size(), 256u);  // the mean of three pieces of 7.17 s
    EXPECT_TRUE(manager->embedSpans(source, {}).empty());
}

TEST_F(OfflineDiarizerManagerTest, ClusteringWithoutEmbeddingsIsNoSpeech) {
    auto manager = ready();
    PreparedDiarization prepared;
    prepared.audioSource = std::make_shared<ArrayAudioSampleSource>(std::vector<float>(16000, 0.0f));
    // The error is caught by hand because its text is checked too, which EXPECT_THROW alone does
    // not do.
    try {
        manager->cluster(prepared);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.description(), "No speech detected in audio");
    }
    // A manager that never loaded models fails with the same error type; the message is not
    // compared here.
    EXPECT_THROW(OfflineDiarizerManager().cluster(prepared), OfflineDiarizationError);
}

TEST(OfflineChunkEmbeddingsTest, NamesFollowTheAssignmentsAndUnequalListsGiveNone) {
    TimedEmbedding timed{3, 1, 10, 20, {}, 6.0, 6.5, {0.5f}, {1.0}};
    const AppLogger logger("OfflineDiarizer");
    // Both entries share the same timed embedding, so any difference between the two names comes
    // from the assignments 0 and 4.
    const auto chunks = OfflineDiarizerManager::buildPublicChunkEmbeddings({timed, timed}, {0, 4}, logger);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].speakerId, "S1");
    // The name is the cluster number plus one, with no renumbering to close the gap between S1 and
    // S5.
    EXPECT_EQ(chunks[1].speakerId, "S5");
    EXPECT_EQ(chunks[1].chunkIndex, 3);
    EXPECT_EQ(chunks[1].startTimeSeconds, 6.0);
    EXPECT_TRUE(OfflineDiarizerManager::buildPublicChunkEmbeddings({timed}, {0, 1}, logger).empty());
}

}  // namespace
}  // namespace sonavel
