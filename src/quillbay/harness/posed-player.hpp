#pragma once
// A note player put at a moment of a note's audio through its own calls, for the harnesses
// and the tests of the screens that show one: silence of the audio's length, written into
// a folder of the harness's own as the store keeps a note's audio, is sought to the moment
// on a sound server of the harness's own, and one tick of the player's clock publishes how
// far it has got and the block being heard. The output never plays on, so the moment stays.

#include <memory>
#include <vector>

#include "platform/capture/fake-sound-server.hpp"
#include "platform/concurrency/main-queue.hpp"
#include "platform/concurrency/scheduler.hpp"
#include "quillbay/store/status-document.hpp"

namespace quillbay {
class NotePlayer;
}

namespace quillbay::harness {

struct PlayerPose {
    double at = 0;  // seconds into the audio, before its end
    double length = 0;  // of the audio, in whole thousandths of a second
    // The starts of the transcript's timed blocks, as the note screen sets them.
    std::vector<double> blockStarts;
    bool operator==(const PlayerPose&) const = default;
};

// A sound server whose one output runs at the rate the posed audio is written at.
std::shared_ptr<platform::FakeSoundServer> posedSoundServer();

// Puts the player, made on a posed sound server, the queue and the clock, playing the note
// at the pose's moment; the queue is drained, and the clock moved by one tick. Throws
// std::logic_error when the player's calls do not reach the moment.
void putPlayerInPose(NotePlayer& player, const NoteSummary& note, const PlayerPose& pose, platform::ManualScheduler& clock,
                     platform::MainQueue& queue);

}  // namespace quillbay::harness
