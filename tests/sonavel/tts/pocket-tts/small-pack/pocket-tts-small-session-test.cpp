/*
 * Speaks short texts through a manager and its session on a TinyPack, whose scripted models let
 * the expected audio be worked out by hand. A test picks the end-of-speech steps, cache length and
 * voice length, loads the pack, enqueues texts, finishes the input and drains the frame channel to
 * its end or its error. Frame counts, indexes, noise samples and error texts are then compared
 * with values derived from those options. The manager tests turn to loading, voice caching, file
 * output and set-up from a pack already on disk.
 */
#include "sonavel/tts/pocket-tts/small-pack/pocket-tts-small-manager.hpp"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/log/system-log.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-safetensors.hpp"
#include "sonavel/tts/shared/seeded-random.hpp"
#include "support/support.hpp"
#include "tiny-pack.hpp"

namespace sonavel {
namespace {

namespace fs = std::filesystem;
using testing::TinyPack;
using Options = testing::TinyPackOptions;
using Frame = PocketTtsSmallSession::AudioFrame;

// The log lines of a test, all levels.
class Logged {
public:
    Logged() : sink_(std::make_shared<platform::MemoryLogSink>()), previous_(platform::replaceSystemLogSink(sink_)) {}
    // Runs also when a failed ASSERT leaves the test early, so later tests get their own sink
    // back.
    ~Logged() { platform::replaceSystemLogSink(previous_); }
    // Compares whole messages, so the expected text has to be complete; a part of a message does
    // not match.
    bool contains(std::string_view message) const {
        for (const auto& record : sink_->records())
            if (record.message == message) return true;
        return false;
    }

private:
    // Has to stay declared before previous_: members are initialised in declaration order, and the
    // initialiser of previous_ installs sink_.
    std::shared_ptr<platform::MemoryLogSink> sink_;
    std::shared_ptr<platform::SystemLogSink> previous_;
};

// The pack must outlive the manager, because voices are read from its folder when a session is
// made, not by load.
std::unique_ptr<PocketTtsSmallManager> loaded(const TinyPack& pack) {
    auto manager = std::make_unique<PocketTtsSmallManager>(PocketTtsSmallModel::english2m);
    manager->load(pack.path());
    return manager;
}

// An empty error means the channel ended normally; frames that came before an error are kept
// beside it.
struct Spoken {
    std::vector<Frame> frames;
    std::string error;
};

// Reads until the channel ends. A failure in generation arrives as an exception from next(), after
// the frames already delivered.
Spoken drain(platform::ChannelReceiver<Frame> frames) {
    Spoken run;
    try {
        while (auto frame = frames.next()) run.frames.push_back(std::move(*frame));
    } catch (const std::exception& error) {
        run.error = error.what();
    }
    return run;
}

// Only drain catches, so an exception from makeSession or enqueue fails the test instead of
// landing in the error field. The session is a local that lives until drain has returned, and
// finish() comes first because otherwise the channel would have no reason to end.
Spoken speak(PocketTtsSmallManager& manager, const std::vector<std::string>& texts, std::uint64_t seed = 7, float temperature = 0.7f) {
    auto session = manager.makeSession(std::nullopt, temperature, seed);
    for (const auto& text : texts) session->enqueue(text);
    session->finish();
    return drain(*session->frames());
}

// The noise each frame carries in samples 3 to 5, in order.
std::vector<float> noiseOf(const std::vector<Frame>& frames) {
    // Takes three values a frame, so 7 frames give 21; each frame must have at least 6 samples.
    std::vector<float> noise;
    for (const auto& frame : frames) noise.insert(noise.end(), frame.samples.begin() + 3, frame.samples.begin() + 6);
    return noise;
}

TEST(PocketTtsSmallSession, EndOfSpeechTails) {
    // "Hi there." is one short chunk: 3 frames after EOS, plus the pack's extra.
    struct Case {
        int tailExtra;
        std::size_t frames;  // EOS at step 4
    };
    // The frames number 4 + 3 + tailExtra. With -3 the tail is empty and steps 0 to 3 are heard;
    // with -2 one more frame follows, making 5; with 0 all three follow, making 7.
    for (const auto& c : {Case{-3, 4}, Case{-2, 5}, Case{0, 7}}) {
        SCOPED_TRACE(c.tailExtra);
        TinyPack pack(Options{.kvCacheLen = 64, .eosSteps = std::set<int>{1, 4}, .eosTailExtra = c.tailExtra, .voicePromptLength = 3});
        auto manager = loaded(pack);
        const Spoken run = speak(*manager, {"Hi there."});
        EXPECT_EQ(run.error, "");
        ASSERT_EQ(run.frames.size(), c.frames);  // the EOS at step 1 is before the minimum of 2
        for (std::size_t f = 0; f < run.frames.size(); ++f) {
            EXPECT_EQ(run.frames[f].frameIndex, static_cast<std::int64_t>(f));
            EXPECT_EQ(run.frames[f].chunkCount, 1);
            EXPECT_EQ(run.frames[f].utteranceIndex, 0);
        }

        // Python's wave module reads the result, so the header is checked by a reader that shares
        // no code with the writer. At 8 samples a frame, the 7-frame case must report 56 samples,
        // mono, 2 bytes each.
        const std::string wav = manager->synthesize("Hi there.", std::nullopt, 0.7f, 7, false);
        testsupport::TemporaryFolder folder;
        testsupport::writeFile(folder / "out.wav", wav);
        const auto read = testsupport::runCommand(
            {testsupport::systemPython(), "-c",
             "import sys, wave\nw = wave.open(sys.argv[1])\nprint(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())",
             (folder / "out.wav").string()});
        ASSERT_EQ(read.status, 0) << read.error;
        EXPECT_EQ(read.output, fmt::format("24000 1 2 {}\n", c.frames * 8));
    }
}

TEST(PocketTtsSmallSession, NoiseIsTheSeedsSequenceAcrossChunksAndTexts) {
    // No end of speech, so that no frame is computed and dropped: every draw shows in the audio.
    TinyPack pack(Options{.kvCacheLen = 512, .eosSteps = std::set<int>{}, .voicePromptLength = 3});
    auto manager = loaded(pack);
    const Spoken run = speak(*manager, {"Hi there. How are you today my good friend?", "  ", "Bye."}, 1234, 0.7f);
    ASSERT_EQ(run.error, "");
    std::set<std::int64_t> utterances;
    // A set folds the frames of one text together, leaving one entry for each utterance that
    // produced sound.
    for (const auto& frame : run.frames) utterances.insert(*frame.utteranceIndex);
    EXPECT_EQ(utterances, (std::set<std::int64_t>{0, 1}));  // the blank text takes no index
    SeededRNG rng(1234);
    std::vector<float> expected(noiseOf(run.frames).size());
    // One uninterrupted fill from a fresh generator. If a chunk or a text restarted the seed, or a
    // blank text used up draws, the values would part from this sequence at that point.
    fillFlowNoise(rng, 0.7f, expected);
    const auto noise = noiseOf(run.frames);
    for (std::size_t i = 0; i < noise.size(); ++i) EXPECT_NEAR(noise[i], expected[i], 1e-3f * (1 + std::abs(expected[i]))) << i;

    // A temperature of 0 makes the noise exactly zero, so the seed does not matter and the
    // comparison needs no tolerance.
    const Spoken silent = speak(*manager, {"Hi there."}, 99, 0.0f);
    for (float value : noiseOf(silent.frames)) EXPECT_EQ(value, 0.0f);

    // Streamed frames joined are the samples, for one seed.
    auto stream = manager->synthesizeStreaming("Hi there. Bye.", std::nullopt, 0.7f, 5);
    std::vector<float> joined;
    for (const auto& frame : drain(stream.frames).frames) joined.insert(joined.end(), frame.samples.begin(), frame.samples.end());
    EXPECT_EQ(joined, manager->synthesizeSamples("Hi there. Bye.", std::nullopt, 0.7f, 5, false));
}

TEST(PocketTtsSmallSession, ChunkEndings) {
    // Installed before the first pack so that the frame limit warning of the first case is caught.
    Logged log;
    {
        // No EOS under the estimate: 50 frames (2 words), a warning, and the next text follows.
        TinyPack pack(Options{.kvCacheLen = 128, .eosSteps = std::set<int>{}, .voicePromptLength = 3});
        auto manager = loaded(pack);
        const Spoken run = speak(*manager, {"Hi there.", "Bye now."});
        EXPECT_EQ(run.error, "");
        // Both texts run to the limit, 50 frames each: the warning ends the chunk, not the
        // session.
        EXPECT_EQ(run.frames.size(), 100u);
        EXPECT_TRUE(log.contains("Small chunk 0 reached the frame limit (50) without EOS"));
    }
    {
        // The cache sets the budget and runs out first: the frames, then the error.
        TinyPack pack(Options{.kvCacheLen = 32, .eosSteps = std::set<int>{}, .voicePromptLength = 3});
        auto manager = loaded(pack);
        const Spoken run = speak(*manager, {"Hi there.", "Bye now."});
        ASSERT_FALSE(run.frames.empty());
        // Each frame takes one cache position, so the position where conditioning ended is the
        // capacity less the frames heard: 23 frames would mean position 9. Deriving it this way
        // keeps the test independent of how many tokens the trained tokenizer makes.
        const auto position = 32 - static_cast<std::int64_t>(run.frames.size());
        EXPECT_EQ(run.error, fmt::format("Processing failed: PocketTTS generation exhausted the KV cache before completing the text: "
                                         "conditioning ended at position {}, capacity 32",
                                         position));
        // The error ends the session, so the second text gives no frame.
        for (const auto& frame : run.frames) EXPECT_EQ(frame.utteranceIndex, 0);
    }
    {
        TinyPack pack(Options{.kvCacheLen = 32, .voicePromptLength = 31});
        auto manager = loaded(pack);
        EXPECT_EQ(speak(*manager, {" ", "Hi."}).error,
                  "Processing failed: PocketTTS voice conditioning uses 31 of 32 cache positions, leaving too little room for generation");
    }
    {
        TinyPack pack(Options{.voicePromptLength = 3});
        auto manager = loaded(pack);
        // Finishing without a text is not an error: the channel just ends.
        const Spoken run = speak(*manager, {});
        EXPECT_TRUE(run.frames.empty());
        EXPECT_EQ(run.error, "");
    }
}

TEST(PocketTtsSmallSession, ADroppedReaderStopsGeneration) {
    TinyPack pack(Options{.kvCacheLen = 128, .eosSteps = std::set<int>{}, .voicePromptLength = 3});
    auto manager = loaded(pack);
    auto session = manager->makeSession(std::nullopt, 0.7f, 1);
    auto frames = session->frames();
    EXPECT_FALSE(session->frames().has_value());  // handed over once
    std::string text;
    for (int i = 0; i < 20; ++i) text += "Hi there. ";
    session->enqueue(text);  // 20 chunks of 50 frames
    // Waiting for one frame makes sure generation has begun before the reader is dropped.
    ASSERT_TRUE(frames->next().has_value());
    frames.reset();  // the only reader goes
    session->cancel();
    // Read once cancel has returned and compared again after the session is destroyed, so no model
    // step may run after cancel returns. The full text would have taken 20 * 50 = 1000 frames.
    const int made = pack.calls().frames;
    session->enqueue("More text.");  // ignored: the input is finished
    session.reset();
    EXPECT_LT(made, 1000);
    EXPECT_EQ(pack.calls().frames, made);
}

TEST(PocketTtsSmallManager, LoadsVoicesOnceAndKeepsThePackOnAFailedLoad) {
    TinyPack pack(Options{.voicePromptLength = 3});
    PocketTtsSmallManager manager(PocketTtsSmallModel::english2m);
    EXPECT_FALSE(manager.isInitialized());
    EXPECT_FALSE(manager.arch().has_value());
    // Written as try and catch because the description is checked too; ADD_FAILURE reports the
    // case where nothing is thrown.
    try {
        manager.makeSession();
        ADD_FAILURE();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.description(), "Model PocketTTS small model not initialized not found");
    }
    EXPECT_EQ(manager.defaultVoice(), PocketTtsConstants::defaultVoice);
    manager.load(pack.path());
    EXPECT_EQ(manager.arch()->dModel, 4);
    EXPECT_EQ(manager.availableVoices(), std::vector<std::string>{"alba"});
    EXPECT_TRUE(manager.synthesizeSamples(" \n ").empty());
    EXPECT_EQ(manager.synthesize("  ").size(), 44u);  // a header without sample data
    manager.makeSession("al/ba");  // looked for without the slash, cached as given
    // With the file gone, a session for this voice can only come from the cache.
    fs::remove(pack.path() / "constants_bin" / "alba.safetensors");
    EXPECT_NO_THROW(manager.makeSession("al/ba"));  // from the cache
    EXPECT_THROW(manager.makeSession("/alba"), PocketTtsConstantsLoadError);  // another name: not cached

    testsupport::TemporaryFolder empty;
    EXPECT_THROW(manager.load(empty.path()), PocketTTSError);
    EXPECT_NO_THROW(manager.makeSession("al/ba"));  // the pack and its voice cache remain
    // Succeeds although the voice file is missing, since load does not read it; the next
    // makeSession does, and fails.
    manager.load(pack.path());
    EXPECT_THROW(manager.makeSession("al/ba"), PocketTtsConstantsLoadError);  // a new load reads voices again

}

TEST(PocketTtsSmallManager, ConditioningVoicesAndTheFile) {
    TinyPack pack(Options{.kvCacheLen = 64, .eosSteps = std::set<int>{2}});
    fs::create_directories(pack.path() / "voices");
    // A conditioning voice of 3 rows of 4.
    std::string data(48, '\0');
    // The sizes have to agree: 1 * 3 * 4 floats of 4 bytes are the 48 bytes of data.
    const std::string header = R"({"emb": {"dtype": "F32", "shape": [1, 3, 4], "data_offsets": [0, 48]}})";
    const std::uint64_t length = header.size();
    // A safetensors file starts with the header's length as 8 bytes, then the JSON, then the data
    // that the offsets count into.
    testsupport::writeFile(pack.path() / "voices" / "reader.safetensors", std::string(reinterpret_cast<const char*>(&length), 8) + header + data);
    PocketTtsSmallManager manager(PocketTtsSmallModel::english2m, "reader");
    manager.load(pack.path());
    // The number of prefills so far is the index of the next one. The voice's 3 rows fit in one
    // call of up to 4, so that entry is 3.
    const auto before = pack.calls().validLens.size();
    const Spoken run = speak(manager, {"Hi there."});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(pack.calls().validLens[before], 3);  // the voice's rows were prefilled first

    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "out.wav";
    // Existing content must be replaced entirely, which the byte comparison below would show.
    testsupport::writeFile(file, "an older file");
    manager.synthesizeToFile("Hi there.", file, std::nullopt, 0.7f, 3);
    EXPECT_EQ(testsupport::readFile(file), manager.synthesize("Hi there.", std::nullopt, 0.7f, 3, true));
}

TEST(PocketTtsSmallManager, InitializeUsesACompletePackWithoutTheHub) {
    TinyPack pack(Options{.voicePromptLength = 3, .subfolder = "Models/pocket-tts/v4/english_2m_2026-10"});
    for (const char* bundle : {"pocket_state.mlmodelc", "mimi_decoder.mlmodelc"}) testsupport::writeFile(pack.path() / bundle / "model.mil", "");
    PocketTtsSmallManager manager(PocketTtsSmallModel::english2m);
    // Gets the root, not path(), so the manager has to find the pack in its subfolder itself.
    manager.initialize(pack.root());  // no hub is running
    EXPECT_TRUE(manager.isInitialized());
}

}  // namespace
}  // namespace sonavel
