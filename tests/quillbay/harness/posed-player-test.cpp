/*
 * Checks that a real NotePlayer can be put at a chosen moment of a note, using a fake sound server
 * and a manually driven clock. Each case builds a fresh rig and hands its player, note, clock and
 * queue to putPlayerInPose. The first test reads back the player and the server's streams and then
 * lets time pass; the second expects a throw for moments that playing cannot reach.
 */
#include "quillbay/harness/posed-player.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "quillbay/note/model/note-player.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"

namespace quillbay::harness {
namespace {

namespace fs = std::filesystem;

// What the pose leaves in the temporary directory, one of the test's own: other tests make
// posed players' folders in the shared one meanwhile.
int foldersLeft() {
    int left = 0;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().starts_with("quillbay-posed-player")) ++left;
    return left;
}

// Member order matters: the player is built from the server, queue and clock, so they must be
// declared before it, and it is destroyed before them.
struct Rig {
    platform::MainQueue queue;
    std::shared_ptr<platform::ManualScheduler> clock = std::make_shared<platform::ManualScheduler>();
    std::shared_ptr<platform::FakeSoundServer> server = posedSoundServer();
    NotePlayer player{server, queue, clock};
    NoteSummary note;
    Rig() { note.id = "n1"; }
};

// The player plays the note at the moment, on one open output that has played nothing,
// with the block heard then; the output never moves, so neither does the moment.
TEST(PosedPlayer, ThePlayerStandsAtThePosesMoment) {
    // The block heard is the last one starting at or before the moment. At 2.5 with starts 1, 2
    // and 3 it is 2, at exactly 3 it is 3, and at 0.5 with a first start of 1 there is none.
    struct Case {
        PlayerPose pose;
        std::optional<double> block;
    } cases[] = {
        {{0, 10, {}}, std::nullopt},
        {{0.5, 10, {1, 2}}, std::nullopt},
        {{2.5, 10, {1, 2, 3}}, 2},
        {{3, 10, {1, 2, 3}}, 3},
        {{81.4 + 1.0 / 60, 252, {0, 41, 86, 178, 217}}, 41},
        {{9.999, 10, {0}}, 0},
    };
    testsupport::TemporaryFolder temporary;
    testsupport::ScopedEnvironmentVariable inTemporary("TMPDIR", temporary.path().string());
    // The count starts from zero, so whatever is found at the end came from the cases.
    ASSERT_EQ(foldersLeft(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pose.at);
        Rig rig;
        putPlayerInPose(rig.player, rig.note, c.pose, *rig.clock, rig.queue);
        EXPECT_TRUE(rig.player.playing());
        EXPECT_EQ(rig.player.loadedID(), "n1");
        EXPECT_EQ(rig.player.progress(), c.pose.at / c.pose.length);
        EXPECT_EQ(rig.player.currentBlockStart(), c.block);
        EXPECT_EQ(rig.player.blockStarts(), c.pose.blockStarts);
        const auto outputs = rig.server->playbackStreams();
        // Fatal on a mismatch, since the lines below index the first stream.
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_TRUE(outputs[0].open && outputs[0].playing);
        EXPECT_EQ(outputs[0].playedFrames, 0);
        const double progress = rig.player.progress();
        // Forty ticks pass and the queued work is then run. Progress must not move, because the
        // output has still played 0 frames.
        for (int i = 0; i < 40; ++i) rig.clock->advance(platform::Scheduler::seconds(NotePlayer::tickSeconds));
        rig.queue.runPending();
        EXPECT_EQ(rig.player.progress(), progress);
        EXPECT_TRUE(rig.player.playing());
    }
    EXPECT_EQ(foldersLeft(), 0) << "the audio's folder goes once it is read";
}

TEST(PosedPlayer, AMomentThePlayersCallsCannotReachIsRefused) {
    // A moment must satisfy 0 <= at < length: 10 of 10 is refused, while 9.999 of 10 is reached in
    // the test above. The last case has a valid moment and fails for its server alone.
    struct Case {
        const char* name;
        PlayerPose pose;
        bool withOutput;
    } cases[] = {
        {"at the end", {10, 10, {}}, true},
        {"before the start", {-1, 10, {}}, true},
        {"no length", {0, 0, {}}, true},
        {"a length between frames", {1, 10.0005, {}}, true},
        {"no output to play on", {1, 10, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Shares the rig's queue and clock but has a bare server, without the output that
        // posedSoundServer supplies.
        NotePlayer silent(std::make_shared<platform::FakeSoundServer>(), rig.queue, rig.clock);
        EXPECT_THROW(putPlayerInPose(c.withOutput ? rig.player : silent, rig.note, c.pose, *rig.clock, rig.queue), std::logic_error);
    }
}

}  // namespace
}  // namespace quillbay::harness
