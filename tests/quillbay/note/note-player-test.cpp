/*
 * Exercises note playback in two layers: the preparation of a mono buffer from an audio file, and
 * the player that toggles, seeks and stops notes on top of it. Buffers are compared with a
 * separate numpy calculation. The player runs against a fake sound server and a hand-turned clock,
 * so a test first moves the audio, then lets the ticker and the main queue run, and only then
 * reads progress. The fake server's stream records show what was scheduled and which streams are
 * still open.
 */
#include "quillbay/note/model/note-player.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "platform/audio/channel-math.hpp"
#include "platform/capture/fake-sound-server.hpp"
#include "support/audio-tools.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

// A stereo float WAV whose channels are sines of the given amplitudes.
void makeStereoTone(const std::filesystem::path& file, double seconds, double left, double right, int rate = 16000) {
    std::filesystem::create_directories(file.parent_path());
    // The remix step gives each output channel one of the two sines, scaled by its own volume. The
    // different frequencies keep the channels distinct, so a fold that dropped or doubled one
    // would not match the reference.
    testsupport::runTool({"sox", "-n", "-r", std::to_string(rate), "-b", "32", "-e", "floating-point", "-c", "2",
                          file.string(), "synth", std::to_string(seconds), "sine", "440", "sine", "660", "remix",
                          "1v" + std::to_string(left), "2v" + std::to_string(right)});
}

// numpy's reading of the playback mix: the channels summed and scaled to a 0.9 peak, at
// most four times louder, from frame first on for count frames (all when negative).
std::vector<float> referenceMix(const std::filesystem::path& file, long first, long count) {
    testsupport::TemporaryFolder out;
    // The range is cut before the peak is measured, so the gain belongs to the excerpt and not to
    // the whole file. Silence keeps a gain of 1, which avoids dividing by zero.
    const std::string script =
        "import sys, numpy, scipy.io.wavfile as w\n"
        "rate, data = w.read(sys.argv[1])\n"
        "first, count = int(sys.argv[2]), int(sys.argv[3])\n"
        "data = data.astype(numpy.float64)\n"
        "data = data[first:] if count < 0 else data[first:first + count]\n"
        "mono = data.sum(axis=1)\n"
        "peak = numpy.abs(mono).max()\n"
        "gain = min(0.9 / peak, 4.0) if peak > 0 else 1.0\n"
        "(mono * gain).astype(numpy.float32).tofile(sys.argv[4])\n";
    auto result = testsupport::runCommand({testsupport::systemPython(), "-c", script, file.string(), std::to_string(first),
                                           std::to_string(count), (out / "mix.f32").string()});
    // EXPECT is used because a failing ASSERT returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_EQ(result.status, 0) << result.output;
    return testsupport::readFloats(out / "mix.f32");
}

std::vector<float> samplesOf(const platform::AudioBuffer& buffer) {
    const float* data = buffer.channelData<float>(0);
    return {data, data + buffer.frameLength()};
}

float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
    // A length mismatch yields infinity, which fails every tolerance below, while the loop stops
    // at the shorter vector and never reads past its end.
    float worst = a.size() == b.size() ? 0.0f : INFINITY;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

TEST(MonoPlayerBuffer, FoldsTheChannelsAsNumpyDoes) {
    testsupport::TemporaryFolder folder;
    const auto loud = folder / "loud.wav";
    const auto quiet = folder / "quiet.wav";
    makeStereoTone(loud, 2, 0.5, 0.3);
    makeStereoTone(quiet, 1, 0.02, 0.01);

    auto whole = MonoPlayer::monoBuffer(loud, 100, std::nullopt);  // without a length the start is not applied
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->format().channelCount(), 1u);
    EXPECT_EQ(whole->format().sampleRate(), 16000);
    EXPECT_LT(largestDifference(samplesOf(*whole), referenceMix(loud, 0, -1)), 1e-5);

    // Peak 0.03: the gain stops at 4.
    auto soft = MonoPlayer::monoBuffer(quiet, 0, std::nullopt);
    ASSERT_TRUE(soft);
    const auto softSamples = samplesOf(*soft);
    EXPECT_LT(largestDifference(softSamples, referenceMix(quiet, 0, -1)), 1e-6);
    // The summed peak is about 0.03, and reaching 0.9 would take a gain of 30. With the cap of 4
    // it ends near 0.12, so 0.13 is a bound that an uncapped gain would break.
    float peak = 0;
    for (float s : softSamples) peak = std::max(peak, std::fabs(s));
    EXPECT_LT(peak, 0.13f);

    // At 16000 frames a second, 0.5 s is frame 8000 and 0.25 s is 4000 frames, the same numbers
    // the reference is given.
    auto stretch = MonoPlayer::monoBuffer(loud, 0.5, 0.25);
    ASSERT_TRUE(stretch);
    EXPECT_EQ(stretch->frameLength(), 4000u);
    EXPECT_LT(largestDifference(samplesOf(*stretch), referenceMix(loud, 8000, 4000)), 1e-5);
    // The start is frame 30400 of 32000, so 1600 frames remain of the 80000 asked for.
    auto tail = MonoPlayer::monoBuffer(loud, 1.9, 5);  // cut at the end of the file
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->frameLength(), 1600u);

    struct Refused {
        double start;
        std::optional<double> length;
    };
    // Start 2 is exactly the end of the file, so nothing is left to read. A length of 0.00001 s is
    // 0.16 of a frame, which is refused just as zero and negative lengths are.
    for (const Refused& r : {Refused{2, 1.0}, Refused{30, 1.0}, Refused{0, 0.0}, Refused{0.5, -1.0}, Refused{0, 0.00001}}) {
        EXPECT_FALSE(MonoPlayer::monoBuffer(loud, r.start, r.length)) << r.start;
    }
    testsupport::writeFile(folder / "broken.wav", "RIFF but not really");
    EXPECT_FALSE(MonoPlayer::monoBuffer(folder / "broken.wav", 0, std::nullopt));
    EXPECT_FALSE(MonoPlayer::make(folder / "absent.wav", 0, std::nullopt, std::make_shared<platform::FakeSoundServer>()));
}

TEST(MonoPlayerBuffer, ResamplesAndSlices) {
    // One second of a constant level makes the expected sample the same at any position and any
    // rate, so the checks need no reference signal.
    auto buffer = platform::ChannelMath::makeBuffer(16000, {std::vector<float>(16000, 0.25f)});
    ASSERT_TRUE(buffer);
    auto shared = std::make_shared<const platform::AudioBuffer>(std::move(*buffer));
    // Comparing shared pointers compares addresses, so this holds only if no copy was made.
    EXPECT_EQ(MonoPlayer::resample(shared, 16000), shared);  // the same rate: the buffer itself
    auto faster = MonoPlayer::resample(shared, 48000);
    ASSERT_TRUE(faster);
    EXPECT_EQ(faster->format().sampleRate(), 48000);
    EXPECT_NEAR(double(faster->frameLength()), 48000, 2);  // the resampler's delay is flushed: nothing is cut
    // Frame 47900 lies 100 frames before the end, where a tail lost in the resampler would show up
    // as silence.
    EXPECT_NEAR(faster->channelData<float>(0)[47900], 0.25f, 1e-3);
    EXPECT_NEAR(faster->channelData<float>(0)[24000], 0.25f, 1e-3);

    EXPECT_EQ(MonoPlayer::sliceStart(*shared, 0.25), 4000u);
    // Zero is refused as well, since there is nothing to cut off, and 0.00001 s does not reach the
    // first frame. The buffer lasts 1.0 s, so that start would leave an empty slice.
    for (double refused : {0.0, -1.0, 1.0, 3.0, 0.00001}) EXPECT_FALSE(MonoPlayer::sliceStart(*shared, refused)) << refused;
}

TEST(NotePlayerBlocks, FindsTheBlockBeingHeard) {
    struct Case {
        std::vector<double> starts;
        double t;
        std::optional<double> expected;
    };
    // The answer is the last start that is not after t: 5.5 falls to 4, and 4 itself counts as
    // reached. A time before the first start, or an empty list, has no block, and a repeated start
    // does no harm.
    const Case cases[] = {
        {{}, 5, std::nullopt},
        {{2, 4, 8}, 1, std::nullopt},
        {{2, 4, 8}, 4, 4},
        {{2, 4, 8}, 5.5, 4},
        {{2, 4, 8}, 100, 8},
        {{2, 4, 4, 8}, 6, 4},
        {{0, 4}, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(NotePlayer::blockAt(c.starts, c.t), c.expected) << c.t;
}

// A store with two notes of two seconds of audio, a fake output at 48 kHz and a clock
// the test turns.
struct PlayerBench {
    testsupport::TemporaryFolder store;
    std::shared_ptr<platform::FakeSoundServer> server = std::make_shared<platform::FakeSoundServer>();
    std::shared_ptr<platform::ManualScheduler> scheduler = std::make_shared<platform::ManualScheduler>();
    platform::MainQueue queue;
    // Members are initialised in the order they are declared, so the server, scheduler and queue
    // must stay above the player that is built from them. It is also destroyed before they are.
    NotePlayer player{server, queue, scheduler};
    NoteSummary a, b;
    int changes = 0;

    PlayerBench() {
        // The sink runs at 48 kHz while the files are at 16 kHz, so a conversion is visible in the
        // frame counts: 2 s is 32000 frames in the file and 96000 once scheduled.
        server->addSink(platform::fakeSoundDevice("speakers", 48000, 2));
        server->setDefaultSink("speakers");
        makeStereoTone(store / "notes/a/a.wav", 2, 0.4, 0.2);
        makeStereoTone(store / "notes/b/b.wav", 2, 0.1, 0.1);
        a.id = "a";
        a.media = "notes/a/a.wav";
        b.id = "b";
        b.media = "notes/b/b.wav";
        // The callback captures this, so a bench must stay where it was constructed and not be
        // copied or moved.
        player.subscribe([this] { ++changes; });
    }

    void tick() {
        // The clock moves before the queue runs, so work posted during the advance is delivered in
        // the same tick and not in the next one.
        scheduler->advance(platform::Scheduler::seconds(NotePlayer::tickSeconds));
        queue.runPending();
    }
    // Plays seconds of audio and lets the ticker see it.
    void play(double seconds) {
        // The audio has to move first, otherwise the tick would report the position from before
        // this step.
        server->advancePlayback(seconds);
        tick();
    }
    std::vector<platform::FakeSoundServer::PlaybackRecord> streams() const { return server->playbackStreams(); }
};

TEST(NotePlayer, PausesResumesAndRestartsAfterTheEnd) {
    PlayerBench bench;
    bench.player.setBlockStarts({0, 0.4, 1.0});
    bench.player.toggle(bench.a, bench.store.path());
    EXPECT_TRUE(bench.player.playing());
    EXPECT_EQ(bench.player.loadedID(), "a");
    ASSERT_EQ(bench.streams().size(), 1u);
    // Converted once to the output's rate.
    EXPECT_NEAR(double(bench.streams()[0].scheduledFrames), 96000, 2);

    // Half a second of two gives 0.25, and 0.4 is the last block start not after 0.5.
    bench.play(0.5);
    EXPECT_NEAR(bench.player.progress(), 0.25, 0.01);
    EXPECT_EQ(bench.player.currentBlockStart(), 0.4);

    bench.player.toggle(bench.a, bench.store.path());  // pause
    EXPECT_FALSE(bench.player.playing());
    bench.play(0.5);  // nothing plays while paused; the tick settles the silent state
    EXPECT_EQ(bench.player.progress(), 0);
    EXPECT_EQ(bench.player.currentBlockStart(), std::nullopt);
    EXPECT_EQ(bench.player.loadedID(), "a");

    bench.player.toggle(bench.a, bench.store.path());  // resume where it paused
    EXPECT_TRUE(bench.player.playing());
    // The 0.5 s heard before the pause still counts although progress read 0 meanwhile: 0.5 plus
    // 0.6 is 1.1 s, or 0.55 of the note.
    bench.play(0.6);
    EXPECT_NEAR(bench.player.progress(), 0.55, 0.01);
    EXPECT_EQ(bench.player.currentBlockStart(), 1.0);
    EXPECT_EQ(bench.streams().size(), 1u);

    bench.play(5);  // to the end
    EXPECT_FALSE(bench.player.playing());
    EXPECT_EQ(bench.player.progress(), 0);
    const int settled = bench.changes;
    bench.tick();  // the ticker stopped with the end
    EXPECT_EQ(bench.changes, settled);

    // Unlike a resume, which kept the single stream, playing again after the end opens a second
    // one and counts from zero.
    bench.player.toggle(bench.a, bench.store.path());  // from the beginning
    ASSERT_EQ(bench.streams().size(), 2u);
    EXPECT_FALSE(bench.streams()[0].open);
    bench.play(0.2);
    EXPECT_NEAR(bench.player.progress(), 0.1, 0.01);
    EXPECT_EQ(bench.player.currentBlockStart(), 0.0);
}

TEST(NotePlayer, AnotherNoteReplacesThePlayingOne) {
    PlayerBench bench;
    bench.player.toggle(bench.a, bench.store.path());
    bench.play(0.5);
    bench.player.toggle(bench.b, bench.store.path());
    EXPECT_EQ(bench.player.loadedID(), "b");
    EXPECT_TRUE(bench.player.playing());
    ASSERT_EQ(bench.streams().size(), 2u);
    EXPECT_FALSE(bench.streams()[0].open);
    // A fresh count from the start of b gives 0.2 of 2 s; a position carried over from a would
    // give 0.35.
    bench.play(0.2);
    EXPECT_NEAR(bench.player.progress(), 0.1, 0.01);

    // Stopping forgets the loaded note and closes its stream, whereas a pause keeps the note
    // loaded.
    bench.player.stop();
    EXPECT_FALSE(bench.player.loadedID());
    EXPECT_FALSE(bench.player.playing());
    EXPECT_FALSE(bench.streams()[1].open);
}

TEST(NotePlayer, SeeksFromIdlePausedAndPastTheEnd) {
    PlayerBench bench;
    // Only the second half is scheduled, 1 s or 48000 frames. Progress still has to include the
    // skipped part, so it reads 0.5 before any audio has moved.
    bench.player.seek(bench.a, 1.0, bench.store.path());  // idle: loads and plays
    EXPECT_TRUE(bench.player.playing());
    ASSERT_EQ(bench.streams().size(), 1u);
    EXPECT_NEAR(double(bench.streams()[0].scheduledFrames), 48000, 2);
    bench.tick();
    EXPECT_NEAR(bench.player.progress(), 0.5, 0.01);

    bench.player.toggle(bench.a, bench.store.path());  // pause, then a seek plays again
    bench.player.seek(bench.a, 0.5, bench.store.path());
    EXPECT_TRUE(bench.player.playing());
    // The seek position wins over the paused one: 0.5 plus 0.1 is 0.6 s, or 0.3 of the note.
    bench.play(0.1);
    EXPECT_NEAR(bench.player.progress(), 0.3, 0.01);

    // An earlier schedule's end never ends the new one: 0.1 s were left of the first.
    bench.player.seek(bench.a, 1.9, bench.store.path());
    bench.player.seek(bench.a, 0.0, bench.store.path());
    bench.play(0.3);
    EXPECT_TRUE(bench.player.playing());
    EXPECT_NEAR(bench.player.progress(), 0.15, 0.01);

    // The stream is already closed before the tick, yet the note stays loaded.
    bench.player.seek(bench.a, 7, bench.store.path());  // past the end: stopped
    EXPECT_FALSE(bench.streams().back().open);
    bench.tick();
    EXPECT_FALSE(bench.player.playing());
    EXPECT_EQ(bench.player.loadedID(), "a");
}

TEST(NotePlayer, KeepsPlayingToTheEndWhenTheOutputMoves) {
    PlayerBench bench;
    bench.player.toggle(bench.a, bench.store.path());
    bench.play(0.5);
    // The move comes halfway through the first second; 0.5 s on either side of it must add up to
    // 1.0 s, or 0.5 of the note.
    ASSERT_TRUE(bench.server->movePlayback(0));
    bench.play(0.5);
    EXPECT_TRUE(bench.player.playing());
    EXPECT_NEAR(bench.player.progress(), 0.5, 0.01);
    // A pause and resume after the move reuses the stream and its queue.
    bench.player.toggle(bench.a, bench.store.path());
    bench.player.toggle(bench.a, bench.store.path());
    ASSERT_EQ(bench.streams().size(), 1u);
    EXPECT_NEAR(double(bench.streams()[0].scheduledFrames), 96000, 2);
    // One second is left after the move, so 1.5 s runs past the end and playback has to finish by
    // itself.
    bench.play(1.5);
    EXPECT_FALSE(bench.player.playing());
}

TEST(NotePlayer, ReportsNotesItCannotPlay) {
    PlayerBench bench;
    testsupport::writeFile(bench.store / "notes/a/broken.wav", "not audio");
    struct Case {
        std::optional<std::string> media;
        std::string_view error;
    };
    // Two failures are told apart. No path, an empty one or one outside the store counts as having
    // no audio, while a path inside the store whose file is missing or undecodable counts as
    // unplayable.
    const Case cases[] = {
        {std::nullopt, NotePlayer::noAudioText},
        {"", NotePlayer::noAudioText},
        {"/etc/passwd", NotePlayer::noAudioText},
        {"../outside.wav", NotePlayer::noAudioText},
        {"notes/a/missing.wav", NotePlayer::unplayableText},
        {"notes/a/broken.wav", NotePlayer::unplayableText},
    };
    for (const Case& c : cases) {
        NoteSummary note;
        note.id = "x";
        note.media = c.media;
        // A good note is started first, so each failure must also silence and unload what was
        // playing, not merely decline the new note.
        bench.player.toggle(bench.a, bench.store.path());
        bench.player.toggle(note, bench.store.path());
        EXPECT_EQ(bench.player.error(), std::string(c.error)) << c.media.value_or("none");
        EXPECT_FALSE(bench.player.playing());
        EXPECT_FALSE(bench.player.loadedID());
        // Seeking has to report the same error as toggling, even with nothing loaded.
        bench.player.seek(note, 1, bench.store.path());
        EXPECT_EQ(bench.player.error(), std::string(c.error));
    }
    const auto streams = bench.streams();
    EXPECT_TRUE(std::none_of(streams.begin(), streams.end(), [](auto& s) { return s.open; }));
    bench.player.toggle(bench.a, bench.store.path());  // a good note clears the error
    EXPECT_FALSE(bench.player.error());
    EXPECT_TRUE(bench.player.playing());
}

}  // namespace
}  // namespace quillbay
