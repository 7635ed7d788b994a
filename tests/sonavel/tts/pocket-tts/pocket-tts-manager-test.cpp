/*
 * Runs PocketTtsManager end to end against a synthetic pack served by a fixture hub, and mostly
 * compares its outputs with one another instead of with recorded audio. A test first writes a pack
 * to the hub, then builds a manager, calls initialize() and speaks; synthesis before initialize()
 * or after cleanup() must fail. Temperature 0 or a fixed seed makes runs repeatable, so the
 * whole-call, streaming, session and cloned-voice paths can be compared sample for sample.
 * Managers within one test share the fixture's models folder, so a pack fetched by one is already
 * there for the next.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-manager.hpp"

#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sonavel/shared/audio-wav.hpp"
#include "sonavel/shared/download/hub-fixture.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-test-pack.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-voice-cloner.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using namespace PocketTtsSynthesizer;
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;

// Flattens the frames in arrival order, so runs can be compared by sound alone, leaving aside
// frame fields such as utteranceIndex, which differ between a session and a stream.
std::vector<float> joined(const std::vector<AudioFrame>& frames) {
    std::vector<float> samples;
    for (const auto& frame : frames) samples.insert(samples.end(), frame.samples.begin(), frame.samples.end());
    return samples;
}

// Returns the error text so that a test can compare the whole message. A call that does not throw
// gives "no error", which then shows up as a mismatch; an exception of another type passes through
// and fails the test.
std::string managerFailure(const std::function<void()>& action) {
    try {
        action();
    } catch (const PocketTTSError& error) {
        return error.description();
    }
    return "no error";
}

class PocketTtsManagerTest : public testing::HubFixture {
protected:
    // The returned manager is not yet initialised. Its geometry comes from packGeometry for the
    // same language, so that it goes with the synthetic pack and not with a production one.
    std::unique_ptr<PocketTtsManager> manager(Language language = Language::english, Placement placement = Placement::gpu) {
        return std::make_unique<PocketTtsManager>("alba", language, models, PocketTtsPrecision::fp16, placement, PocketTtsComputeUnits{},
                                                  PocketTtsModelStore::Effects::live(), testing::packGeometry(language));
    }
    void servePack(Language language) { pack.write(repository(Repo::pocketTts), language); }

    testing::SyntheticPocketPack pack;
};

const std::string text = "The quick brown fox jumps over the lazy dog.";

TEST_F(PocketTtsManagerTest, SynthesizesWavOfTheScriptedFramesOnEachPlacement) {
    servePack(Language::english);
    for (const auto placement : {Placement::gpu, Placement::ane, Placement::aneState}) {
        SCOPED_TRACE(rawValue(placement));
        const auto tts = manager(Language::english, placement);
        tts->initialize();
        // No seed is passed, so temperature 0 is what lets the repeated calls below agree exactly.
        const auto detailed = tts->synthesizeDetailed(text, std::nullopt, 0.0f);
        // No end of speech from the scripted step: the word estimate's frames.
        EXPECT_EQ(detailed.frameCount, estimateMaxFrames(text));
        // A frame is 1920 samples, which at the 24000 Hz checked below is 80 ms of sound.
        EXPECT_EQ(detailed.samples.size(), static_cast<std::size_t>(detailed.frameCount) * 1920);
        EXPECT_FALSE(detailed.eosStep);
        EXPECT_EQ(tts->synthesize(text, std::nullopt, 0.0f), detailed.audio);

        // Streaming equals the whole call.
        EXPECT_EQ(joined(tts->synthesizeStreaming(text, std::nullopt, 0.0f).drain()), detailed.samples);

        const auto file = folder / "speech.wav";
        tts->synthesizeToFile(text, file, std::nullopt, 0.0f);
        // The returned bytes are already a complete WAV file, so writing to disk must add or
        // change nothing.
        EXPECT_EQ(testsupport::readFile(file), detailed.audio);
        // Python's wave module reads the file, so header and samples are checked by a decoder
        // outside this project. Type 'h' is a signed 16-bit integer, which agrees with the
        // expected sample width of 2 bytes.
        const auto script = "import wave, array, sys\n"
                            "w = wave.open(sys.argv[1])\n"
                            "a = array.array('h', w.readframes(w.getnframes()))\n"
                            "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes(), max(abs(v) for v in a), a[1000], a[5000])\n";
        const auto result = testsupport::runCommand({testsupport::systemPython(), "-c", script, file.string()});
        ASSERT_EQ(result.status, 0) << result.error;
        std::istringstream out(result.output);
        long rate = 0, channels = 0, width = 0, frames = 0, peak = 0, at1000 = 0, at5000 = 0;
        out >> rate >> channels >> width >> frames >> peak >> at1000 >> at5000;
        EXPECT_EQ(rate, 24000);
        EXPECT_EQ(channels, 1);
        EXPECT_EQ(width, 2);
        EXPECT_EQ(frames, 1920 * detailed.frameCount);
        EXPECT_EQ(peak, 32767);
        // The WAV is scaled to its loudest sample while detailed.samples stay unscaled, so the
        // expected value has to be rebuilt from the peak. With a peak of 0.5, a sample of 0.25
        // becomes 0.25 / 0.5 * 32767, about 16383; the tolerance of 1 covers rounding.
        float top = 0;
        for (const float v : detailed.samples) top = std::max(top, std::abs(v));
        EXPECT_NEAR(static_cast<double>(at1000), detailed.samples[1000] / top * 32767.0, 1.0);
        // Sample 5000 lies in the third frame (3840 to 5759), so the text must give at least three
        // frames.
        EXPECT_NEAR(static_cast<double>(at5000), detailed.samples[5000] / top * 32767.0, 1.0);
    }
}

// Speaks once through a manager's session and once through the free function on a separately built
// store. At temperature 0.7 the two agree only if both use the seed in the same way.
TEST_F(PocketTtsManagerTest, ASeededSessionSpeaksAsTheStreamOfTheSameSeed) {
    servePack(Language::english);
    const auto tts = manager();
    tts->initialize();
    // No voice is given, so the manager's default "alba" applies; the stream below has to name it.
    const auto session = tts->makeSession(std::nullopt, 0.7f, 99);
    session->enqueue(text);
    // Closes the input, so that drain() has an end to reach.
    session->finish();
    const auto frames = session->frames().drain();

    const auto store = std::make_shared<PocketTtsModelStore>(Language::english, models, PocketTtsPrecision::fp16, Placement::gpu,
                                                             PocketTtsComputeUnits{}, PocketTtsModelStore::Effects::live(),
                                                             testing::packGeometry(Language::english));
    store->loadIfNeeded();
    // The stream is drained inside the lambda, while the store is still bound.
    const auto streamed = withModelStore(store, [&] { return synthesizeStreaming(text, std::string("alba"), 0.7f, 99, 512, Language::english).drain(); });
    ASSERT_EQ(frames.size(), streamed.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].samples, streamed[k].samples) << k;
        EXPECT_EQ(frames[k].utteranceIndex, 0);
        EXPECT_FALSE(streamed[k].utteranceIndex);
    }
    // Outside a binding the synthesiser refuses before touching anything.
    EXPECT_EQ(managerFailure([&] { synthesizeStreaming(text, std::string("alba"), 0.7f, 99, 512, Language::english); }),
              "Processing failed: PocketTtsSynthesizer requires a model store context.");
}

TEST_F(PocketTtsManagerTest, ACloneSavedAndLoadedBackSpeaksTheSame) {
    servePack(Language::english);
    const auto tts = manager();
    tts->initialize();
    const auto reference = folder / "reference.wav";
    // The reference is stereo at 22050 Hz, so cloning has to cope with a format other than the
    // 24000 Hz mono that the manager writes.
    const auto made = testsupport::runCommand({"sox", "-n", "-r", "22050", "-c", "2", "-b", "16", reference.string(), "synth", "1.5", "sine", "300"});
    ASSERT_EQ(made.status, 0) << made.error;
    const auto voiceFile = folder / "voice.bin";
    const auto voice = tts->cloneVoiceToFile(reference, voiceFile);
    // 1.5 s at 24000 Hz is 36000 samples, or 18.75 frames of 1920, and the part frame counts as a
    // whole one.
    EXPECT_EQ(voice.promptLength, 19);
    const auto loaded = PocketTtsManager::loadClonedVoice(voiceFile);
    // Seed and temperature are fixed here, so the voice data is the one thing that can make two
    // results differ.
    const auto speak = [&](const PocketTtsVoiceData& data) {
        const auto session = tts->makeSession(data, 0.3f, 5);
        // A 19-frame prompt leaves the cache at 20; the extra position fits the BOS-before-voice
        // vector that the prefill requires.
        EXPECT_EQ(session->voiceCachePosition(), data.promptLength + 1);
        session->enqueue("Yes.");
        session->finish();
        return session->frames().drain();
    };
    EXPECT_EQ(speak(voice), speak(loaded));

    // A pack without the BOS-before-voice vector cannot speak a cloned voice.
    fs::remove(models / "Models/pocket-tts" / repoSubdirectory(Language::english) / "constants_bin/bos_before_voice.bin");
    // The hub's copy must go too, or initialize() would fetch the file back into the cached pack.
    fs::remove(repository(Repo::pocketTts) / repoSubdirectory(Language::english) / "constants_bin/bos_before_voice.bin");
    const auto older = manager();
    // Initialising still succeeds without the vector; the refusal comes when a session is opened
    // with a cloned voice.
    older->initialize();
    EXPECT_EQ(managerFailure([&] { older->makeSession(voice, 0.3f, 5); }),
              "Processing failed: PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language pack to get "
              "constants_bin/bos_before_voice.bin");
}

TEST_F(PocketTtsManagerTest, TheManagersRules) {
    servePack(Language::english);
    servePack(Language::german);
    const auto tts = manager();
    EXPECT_FALSE(tts->isAvailable());
    EXPECT_FALSE(tts->isVoiceCloningAvailable());
    const auto existing = folder / "kept.wav";
    testsupport::writeFile(existing, "earlier");
    struct Call {
        const char* name;
        std::function<void()> call;
    };
    // The stream and the session are neither drained nor fed here, so their errors must come from
    // the call itself.
    const Call calls[] = {
        {"synthesize", [&] { tts->synthesize(text); }},
        {"synthesizeStreaming", [&] { tts->synthesizeStreaming(text); }},
        {"makeSession", [&] { tts->makeSession(); }},
        {"synthesizeToFile", [&] { tts->synthesizeToFile(text, existing); }},
    };
    for (const auto& c : calls) EXPECT_EQ(managerFailure(c.call), "Model PocketTTS model not initialized not found") << c.name;
    EXPECT_EQ(testsupport::readFile(existing), "earlier");  // a failed call leaves the file as it was

    tts->initialize();
    // A repeated call must be harmless.
    tts->initialize();
    EXPECT_TRUE(tts->isAvailable());
    // Temperatures: English's default 0.3, an explicit 0 kept as 0, German's default 0.7.
    const auto sessionFrames = [&](PocketTtsManager& m, std::optional<float> temperature) {
        // The fixed seed leaves temperature as the only difference between two runs of one
        // manager.
        const auto session = m.makeSession(std::nullopt, temperature, 3);
        session->enqueue("Yes.");
        session->finish();
        return joined(session->frames().drain());
    };
    EXPECT_EQ(sessionFrames(*tts, std::nullopt), sessionFrames(*tts, 0.3f));
    // Shows that temperature does change the output; otherwise the equalities around it would hold
    // whatever the default was.
    EXPECT_NE(sessionFrames(*tts, 0.0f), sessionFrames(*tts, 0.3f));
    const auto german = manager(Language::german);
    german->initialize();
    EXPECT_EQ(sessionFrames(*german, std::nullopt), sessionFrames(*german, 0.7f));

    tts->setDefaultVoice("marius");
    EXPECT_ANY_THROW(tts->synthesize(text));  // unknown only when the store looks it up
    // Later calls pass no voice and would otherwise still ask for "marius".
    tts->setDefaultVoice("alba");
    tts->cleanup();
    EXPECT_EQ(managerFailure([&] { tts->synthesize(text); }), "Model PocketTTS model not initialized not found");
    tts->initialize();
    EXPECT_NO_THROW(tts->synthesize(text, std::nullopt, 0.0f));

    // Two managers on two threads, each with its own store.
    std::vector<float> english, germanSamples;
    // Each thread fills its own vector, and both are read only after the joins. The results must
    // then match the same calls made one after another.
    std::thread first([&] { english = tts->synthesizeDetailed(text, std::nullopt, 0.0f).samples; });
    std::thread second([&] { germanSamples = german->synthesizeDetailed(text, std::nullopt, 0.0f).samples; });
    first.join();
    second.join();
    EXPECT_EQ(english, tts->synthesizeDetailed(text, std::nullopt, 0.0f).samples);
    EXPECT_EQ(germanSamples, german->synthesizeDetailed(text, std::nullopt, 0.0f).samples);
}

}  // namespace
}  // namespace sonavel
