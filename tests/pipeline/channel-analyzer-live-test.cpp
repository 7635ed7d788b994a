// Two channel analyzers of one recording over the real recogniser and diarizer, their
// synthetic models fetched by the shared loaders from a loopback hub.

#include "pipeline/channel-analyzer.hpp"

#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <map>

#include <gtest/gtest.h>

#include "pipeline-fixtures.hpp"
#include "platform/ml/built-in-models.hpp"
#include "sonavel/diarizer/nemotron3/nemotron3-test-model.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "support/scripted-transducer.hpp"
#include "transcription/model-catalogue.hpp"
#include "transcription/nemotron-segments.hpp"

namespace pipeline {
namespace {

using Manager = sonavel::StreamingNemotronMultilingualAsrManager;

class LiveAnalysisOverTheHub : public sonavel::testing::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        transducer.emplace(repository(sonavel::Repo::nemotronMultilingual) / "multilingual/1120ms",
                           testsupport::ScriptedTransducerOptions{
                               .chunkMelFrames = 112, .models = {"decoder_joint"}, .script = {{3, 0}, {9, 1}}});
        const auto config = transcription::SpeakerModel::config();
        platform::registerBuiltInModel(diarizerModel, sonavel::testing::syntheticNemotron3Model(config));
        const auto diarizerRepo = repository(sonavel::Repo::nemotron3Diarization);
        platform::writeBuiltInModelBundle(diarizerRepo / config.hubSubdirectory() / config.modelFileName, diarizerModel);
        sonavel::testing::writeFloatFile(diarizerRepo / "learnable_sil_emb.bin",
                                         sonavel::testing::silenceEmbeddingValues(config.preEncoderDims));
    }
    void TearDown() override {
        platform::unregisterBuiltInModel(diarizerModel);
        HubFixture::TearDown();
    }

    // Every file of the hub fetched, with the number of times.
    std::map<std::string, int> fetchedFiles() {
        std::map<std::string, int> files;
        for (const auto& request : fileRequests()) ++files[request.path];
        return files;
    }

    const std::string diarizerModel = "analyzer-hub-nemotron3";
    std::optional<testsupport::ScriptedTransducer> transducer;
    std::atomic<int> recogniserLoads{0};
    std::atomic<int> diarizerLoads{0};
    NemotronModelLoader recogniser{[this] {
        ++recogniserLoads;
        return NemotronModelLoader::loadVariant(models, NemotronModelLoader::liveChunkMs);
    }};
    DiarizerLoader diarizer{[this] {
        ++diarizerLoads;
        return DiarizerLoader::loadFrom(models);
    }};
};

// Fed in 20 ms pieces, partly before preparation, each analyzer ends with what one stream
// of each model gives over the whole channel at once: the scripted words first (the blank
// rescue may hear them again later), its own turns.
TEST_F(LiveAnalysisOverTheHub, TwoChannelsShareOneLoadAndRecogniseEverything) {
    const std::map<std::string, std::vector<float>> channels = {{"mic:", testing::loudSpeech(16, 1, 8, 5)}, {"sys:", testing::loudSpeech(16, 2, 8, 5)}};
    // A clock that stands still: however slow the machine, no limit cuts the analysis short.
    auto effects = ChannelAnalyzer::Effects::over(recogniser, diarizer);
    effects.now = [] { return ChannelAnalyzer::Effects::Clock::time_point(); };
    std::map<std::string, std::unique_ptr<ChannelAnalyzer>> analyzers;
    for (const auto& [prefix, samples] : channels) analyzers[prefix] = std::make_unique<ChannelAnalyzer>(prefix, effects);
    constexpr std::size_t piece = 320;
    auto feed = [&](const std::string& prefix, std::size_t from, std::size_t to) {
        const auto& samples = channels.at(prefix);
        for (std::size_t at = from; at < to; at += piece) {
            analyzers[prefix]->ingest({samples.begin() + at, samples.begin() + std::min(to, at + piece)});
        }
    };
    // The microphone's whole channel arrives before preparation, half of the other's.
    const std::size_t count = channels.at("mic:").size();
    feed("mic:", 0, count);
    feed("sys:", 0, count / 2);
    EXPECT_GT(analyzers["mic:"]->backlogSeconds(), 15.9);

    auto micReady = std::async(std::launch::async, [&] { return analyzers["mic:"]->prepare(); });
    const auto sysReady = analyzers["sys:"]->prepare();
    EXPECT_EQ(micReady.get(), (ChannelAnalyzer::Readiness{true, true, {}}));
    EXPECT_EQ(sysReady, (ChannelAnalyzer::Readiness{true, true, {}}));
    EXPECT_EQ(recogniserLoads, 1);
    EXPECT_EQ(diarizerLoads, 1);
    const auto fetched = fetchedFiles();
    EXPECT_FALSE(fetched.empty());
    for (const auto& [path, times] : fetched) EXPECT_EQ(times, 1) << path;

    feed("sys:", count / 2, count);
    // The first words arrive while the rest is still queued.
    while (analyzers["mic:"]->segments().empty()) ASSERT_TRUE(analyzers["mic:"]->waitForUpdate());

    for (const auto& [prefix, samples] : channels) {
        SCOPED_TRACE(prefix);
        const auto final = analyzers[prefix]->finish();
        EXPECT_EQ(analyzers[prefix]->backlogSeconds(), 0);

        Manager stream;
        stream.loadFromShared(*recogniser.models());
        stream.setLanguage(std::nullopt);
        stream.process(samples);
        const auto words = transcription::NemotronSegments::segments(stream.finishWithTokenTimings().timings, 0);
        SpeakerDiarizer direct(*diarizer.models(), prefix);
        direct.append(samples);
        const auto turns = direct.finish();

        ASSERT_GE(final.segments.size(), 2u);
        EXPECT_EQ(final.segments[0].text, "hello");
        EXPECT_EQ(final.segments[1].text, "world");
        EXPECT_EQ(final.segments, words);
        ASSERT_FALSE(final.turns.empty());
        EXPECT_EQ(final.turns, turns);
        for (const auto& turn : final.turns) EXPECT_TRUE(turn.speaker.starts_with(prefix)) << turn.speaker;
    }
}

// A hub that cannot be reached, refusing every connection or accepting them and never
// answering (a dead proxy, dropped packets): the warm-up's load fails, and so does the one
// a later recording starts through both lanes, each with the sentence the user is shown,
// within the time the network takes to fail.
TEST_F(LiveAnalysisOverTheHub, AnUnreachableHubFailsEveryLoadWithTheLiveWordsSentence) {
    hub.reset();
    // Bound but never accepted: the kernel completes the connection, and nothing answers.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 64), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const double quietLimit = sonavel::HFClient::quietRequestLimit();
    EXPECT_LE(quietLimit, 60);
    sonavel::HFClient::setQuietRequestLimit(1);

    const auto bounded = [](auto work) {
        auto result = std::async(std::launch::async, std::move(work));
        EXPECT_EQ(result.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        return result.get();
    };
    const std::vector<std::string> bases = {"http://127.0.0.1:9", "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port))};
    for (const std::string& base : bases) {
        SCOPED_TRACE(base);
        sonavel::ModelRegistry::setBaseURL(base);
        // The warm-up's load.
        EXPECT_THROW(bounded([&] { return recogniser.models(); }), std::exception);
        // The recording's.
        auto effects = ChannelAnalyzer::Effects::over(recogniser, diarizer);
        ChannelAnalyzer mic("mic:", effects);
        ChannelAnalyzer sys("sys:", effects);
        auto micReady = std::async(std::launch::async, [&] { return mic.prepare(); });
        const auto sysReady = bounded([&] { return sys.prepare(); });
        ASSERT_EQ(micReady.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        for (const auto& readiness : {micReady.get(), sysReady}) {
            EXPECT_FALSE(readiness.transcribing);
            ASSERT_FALSE(readiness.problems.empty());
            EXPECT_TRUE(readiness.problems.front().starts_with("live words unavailable: ")) << readiness.problems.front();
        }
    }
    sonavel::HFClient::setQuietRequestLimit(quietLimit);
    ::close(silent);
}

}  // namespace
}  // namespace pipeline
