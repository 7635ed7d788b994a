// The session of several audio sources over one TDT bundle, against the loopback hub.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../tdt/tdt-scripted-models.hpp"
#include "sonavel/asr/parakeet/sliding-window/sliding-window-asr-session.hpp"
#include "sonavel/asr/parakeet/streaming/eou/streaming-eou-asr-manager.hpp"
#include "sonavel/asr/streaming/eou-test-models.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "support/environment.hpp"
#include "support/log-capture.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedToken;

// Mono at 16 kHz, the rate the recognisers work at, so no conversion affects the comparisons. The
// span must not be longer than a 32-bit frame count can express.
platform::AudioBuffer sessionBuffer(std::span<const float> samples) {
    auto buffer = *platform::AudioBuffer::make(*platform::AudioFormat::monoFloat32(16000), std::uint32_t(samples.size()));
    buffer.setFrameLength(std::uint32_t(samples.size()));
    std::ranges::copy(samples, buffer.channelData<float>(0));
    return buffer;
}

// A token every few frames, ids from first.
std::vector<float> sessionSpeech(int first, std::int64_t frames) {
    // Tokens fall on frames 3, 10, 17 and so on, with ids counting up and not wrapping. From id 10
    // over 120 frames that is 17 tokens, ids 10 to 26; from 500 over 90 frames it is ids 500 to
    // 511. The two sources share no id, so audio crossing between them would show in the text.
    std::vector<std::optional<ScriptedToken>> layout(static_cast<std::size_t>(frames));
    for (std::int64_t f = 3, id = first; f + 3 < frames; f += 7, ++id) layout[std::size_t(f)] = ScriptedToken{int(id), 0.9f, 1};
    return testing::scriptedAudio(layout);
}

SlidingWindowAsrConfig sessionWindows() {
    SlidingWindowAsrConfig config;
    // A window of 1.28 + 2.56 + 1.28 = 5.12 s, so that even these short recordings run through
    // several windows.
    config.chunkSeconds = 2.56;
    config.leftContextSeconds = config.rightContextSeconds = 1.28;
    return config;
}

// Does not call startStreaming: a stream from createStream is already started, and a recogniser
// made by hand has to be started by the caller first.
std::string sessionTranscribe(SlidingWindowAsrManager& manager, const std::vector<float>& audio) {
    for (std::size_t at = 0; at < audio.size(); at += 4000) {
        manager.streamAudio(sessionBuffer(std::span(audio).subspan(at, std::min<std::size_t>(4000, audio.size() - at))));
    }
    return manager.finish();
}

class SlidingWindowSession : public sonavel::testing::HubFixture {
protected:
    void SetUp() override {
        // The base fixture goes first, since the repository folders served below belong to its
        // hub.
        HubFixture::SetUp();
        const Repo v3 = Repo::parakeetV3;
        const auto served = repository(v3) / (subPath(v3) ? *subPath(v3) : std::string());
        fs::create_directories(served);
        registry.emplace(served);
        // Called for the files it leaves in the served folder; the returned set is not needed,
        // because the session must download and load the models itself.
        testing::scriptedModelSet(*registry);
        const auto pieces = testing::scriptedVocabulary(AsrModelVersion::v3);
        nlohmann::json array = nlohmann::json::array();
        // The vocabulary is served as a JSON array whose position is the token id, so ids must run
        // from 0 without gaps.
        for (std::size_t id = 0; id < pieces.size(); ++id) array.push_back(pieces.at(int(id)));
        testsupport::writeFile(served / ModelNames::ASR::vocabularyFile, array.dump());
        // Stops here when a required file is absent, instead of letting a later download fail in a
        // way that is harder to trace.
        for (const auto& file : AsrModels::getRequiredModels(AsrModelVersion::v3)) {
            ASSERT_TRUE(fs::exists(served / file)) << file;
        }
        capture.emplace();  // after the hub's own capture, which it would otherwise replace
    }
    void TearDown() override {
        // Released before the base fixture is torn down, the reverse of the order in SetUp.
        capture.reset();
        HubFixture::TearDown();
    }
    std::size_t fetches(std::string_view file) {
        std::size_t count = 0;
        // Only the end of the path is compared, so the repository and revision in front of the
        // file name do not matter.
        for (const auto& request : fileRequests()) count += request.path.ends_with(file) ? 1 : 0;
        return count;
    }

    // Sends downloaded models into the fixture's folder instead of the user's own data directory.
    // The test that loads the bundle directly looks for it there.
    testsupport::ScopedEnvironmentVariable data{"XDG_DATA_HOME", (folder / "data").string()};
    std::optional<testing::ScriptedModelRegistry> registry;
    std::optional<testsupport::LogCapture> capture;
};

TEST_F(SlidingWindowSession, StreamsShareOneBundleAndKeepTheirOwnAudio) {
    SlidingWindowAsrSession session;
    auto microphone = session.createStream(AudioSource::microphone, sessionWindows());
    auto system = session.createStream(AudioSource::system, sessionWindows());
    EXPECT_NE(microphone, system);
    // One vocabulary request for two streams shows that the second one reused the bundle already
    // in memory or on disk; the log count below rules out a second load.
    EXPECT_EQ(fetches(std::string(ModelNames::ASR::vocabularyFile)), 1u);
    EXPECT_EQ(capture->count("Loading ASR models for session..."), 1u);
    EXPECT_EQ(session.activeStreams().size(), 2u);
    EXPECT_EQ(microphone->source(), AudioSource::microphone);
    EXPECT_EQ(system->source(), AudioSource::system);

    const auto first = sessionSpeech(10, 120), second = sessionSpeech(500, 90);
    const auto heardFirst = sessionTranscribe(*microphone, first);
    const auto heardSecond = sessionTranscribe(*system, second);
    EXPECT_FALSE(heardFirst.empty());
    EXPECT_NE(heardFirst, heardSecond);
    // Each alone, on a recogniser of its own over the same models.
    for (const auto& [audio, heard] : {std::pair{first, heardFirst}, std::pair{second, heardSecond}}) {
        SlidingWindowAsrManager alone(sessionWindows());
        // Reads the files the session has already downloaded, so both sides decode with the same
        // models and differ only in sharing them.
        alone.loadModels(AsrModels::load(folder / "data/Sonavel/Models" / folderName(Repo::parakeetV3)));
        alone.startStreaming();
        EXPECT_EQ(sessionTranscribe(alone, audio), heard);
    }

    // A second creation for a source returns the first, whatever it asks for.
    auto again = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig{});
    EXPECT_EQ(again, microphone);
    EXPECT_TRUE(capture->contains("Stream already exists for source: microphone. Returning existing stream."));
    capture->clear();
    session.removeStream(AudioSource::microphone);
    // Removing twice is allowed: the second call finds nothing, and the message is logged once.
    session.removeStream(AudioSource::microphone);
    EXPECT_EQ(capture->count("Removed stream for source: microphone"), 1u);
    EXPECT_EQ(session.getStream(AudioSource::microphone), nullptr);
}

TEST_F(SlidingWindowSession, EnginesAndCleanUp) {
    eoutests::EouTestModels eou(repository(Repo::parakeetEou160) / "160ms", 2, {{0, {5}}});
    SlidingWindowAsrSession session;
    auto engine = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone);
    ASSERT_NE(dynamic_cast<StreamingEouAsrManager*>(engine.get()), nullptr);
    EXPECT_TRUE(capture->contains("Creating Parakeet EOU 120M (160ms) engine for source: microphone"));
    // The existing engine is returned even though another variant is asked for. The hub has no
    // models for that variant, as the failing call below shows, so this also proves that no load
    // was tried.
    EXPECT_EQ(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone), engine);
    EXPECT_TRUE(capture->contains("Engine already exists for source: microphone. Returning existing engine."));
    EXPECT_FALSE(session.modelsLoaded());  // catalogue recognisers load their own models
    // A catalogue recogniser whose models cannot be had leaves no entry.
    EXPECT_ANY_THROW(session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system));
    EXPECT_EQ(session.getEngine(AudioSource::system), nullptr);

    // A stream that cannot start leaves no entry and keeps the bundle.
    auto tooLong = sessionWindows();
    // The window would be 14 + 2 * 1.28 = 16.56 s. The models are loaded before the start is
    // refused, so the bundle is there afterwards although no stream is.
    tooLong.chunkSeconds = 14.0;
    EXPECT_THROW(session.createStream(AudioSource::system, tooLong), SlidingWindowAsrError);
    EXPECT_EQ(session.getStream(AudioSource::system), nullptr);
    EXPECT_TRUE(session.modelsLoaded());
    capture->clear();
    auto stream = session.createStream(AudioSource::system, sessionWindows());
    EXPECT_EQ(capture->count("Loading ASR models for session..."), 0u);
    // 2,560 samples are 160 ms at 16 kHz. The engine needs some text of its own, or the empty
    // transcript after cleanup would prove nothing.
    engine->appendAudio(sessionBuffer(std::vector<float>(2560, 0.1f)));
    engine->processBufferedAudio();
    ASSERT_EQ(engine->getPartialTranscript(), "ok");

    capture->clear();
    session.cleanup();
    // The whole list is compared, so the order counts as well: streams are cancelled before
    // engines are reset.
    EXPECT_EQ(capture->messages("SlidingWindowSession"),
              (std::vector<std::string>{"Cleaning up SlidingWindowAsrSession...", "Cancelled stream for source: system",
                                        "Reset engine for source: microphone", "SlidingWindowAsrSession cleanup complete"}));
    // The test still holds the engine, so it can be asked after the session has let go of it.
    EXPECT_EQ(engine->getPartialTranscript(), "");  // reset, models kept
    EXPECT_TRUE(session.activeStreams().empty());
    EXPECT_EQ(session.getEngine(AudioSource::microphone), nullptr);
    EXPECT_FALSE(session.modelsLoaded());

    capture->clear();
    // cleanup dropped the bundle but left the session usable, so the next stream loads the models
    // again.
    session.createStream(AudioSource::system, sessionWindows());
    EXPECT_EQ(capture->count("Loading ASR models for session..."), 1u);

    SlidingWindowAsrSession empty;
    capture->clear();
    // With nothing created, cleanup logs only its first and last message and needs no models.
    empty.cleanup();
    EXPECT_EQ(capture->messages("SlidingWindowSession"),
              (std::vector<std::string>{"Cleaning up SlidingWindowAsrSession...", "SlidingWindowAsrSession cleanup complete"}));
}

}  // namespace
}  // namespace sonavel
