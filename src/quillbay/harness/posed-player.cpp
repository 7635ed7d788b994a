/*
 * Puts a note player at a chosen moment by seeking in a silent file written for the purpose. One
 * advance of the manual clock and a drain of the queue let the player publish its position, which
 * is then checked against the pose. The sound server from posedSoundServer and the file share one
 * rate.
 */
#include "quillbay/harness/posed-player.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "quillbay/harness/private-folder.hpp"
#include "quillbay/note/model/note-player.hpp"

namespace quillbay::harness {

namespace {

// Low enough that a long note's silence is small, and every thousandth of a second a frame.
constexpr double posedRate = 1000;

void requirePlayer(bool reached, const char* what) {
    if (!reached) throw std::logic_error(std::string("the note player's calls do not reach the pose's ") + what);
}

}  // namespace

std::shared_ptr<platform::FakeSoundServer> posedSoundServer() {
    auto server = std::make_shared<platform::FakeSoundServer>();
    server->addSink(platform::fakeSoundDevice("posed", posedRate, 1));
    server->setDefaultSink("posed");
    return server;
}

void putPlayerInPose(NotePlayer& player, const NoteSummary& note, const PlayerPose& pose, platform::ManualScheduler& clock,
                     platform::MainQueue& queue) {
    const double frames = std::round(pose.length * posedRate);
    // A length of 2.5 gives 2500 frames and passes; 1.2344 rounds to 1234 frames, which is 1.234
    // seconds, and throws. A length that rounds to no frames throws too.
    requirePlayer(frames > 0 && frames / posedRate == pose.length && pose.at >= 0 && pose.at < pose.length, "length");
    // The audio is read in full as it loads.
    const PrivateFolder store("quillbay-posed-player");
    writeSilence(store.path / "audio.wav", static_cast<std::size_t>(frames), posedRate);
    // Only the media name changes in the copy; the id stays, as the loadedID() check below needs.
    NoteSummary heard = note;
    heard.media = "audio.wav";
    player.setBlockStarts(pose.blockStarts);
    player.seek(heard, pose.at, store.path);
    clock.advance(platform::Scheduler::seconds(NotePlayer::tickSeconds));
    queue.runPending();
    requirePlayer(player.playing() && player.loadedID() == note.id && !player.error(), "playing");
    // An exact comparison of doubles: 30 seconds into 120 must read as 0.25.
    requirePlayer(player.progress() == pose.at / pose.length, "moment");
    requirePlayer(player.currentBlockStart() == NotePlayer::blockAt(pose.blockStarts, pose.at), "block");
}

}  // namespace quillbay::harness
