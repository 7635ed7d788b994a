#pragma once
// The voices of a shot's open note, reached through the note screen's own calls: the marks
// and suggestions are what its voice display reads, and the recognition banner is the
// change a step the screen takes yields, Confirm chosen from a speaker's chip, which a
// voice service of the harness's own answers. Nothing here reads or writes voice data.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pipeline/voice-recognition-service.hpp"
#include "quillbay/harness/resting-input.hpp"
#include "quillbay/note/model/note-detail.hpp"
#include "tarnwick/voices/voice-change.hpp"

namespace quillbay::harness {

struct NoteVoicesPose {
    // What the voice service keeps for the note.
    pipeline::VoiceDisplay display;
    // Set: this recognised speaker is confirmed from its chip (as the chip names it), and
    // the step changes what it says.
    struct Confirmed {
        std::int64_t speaker = 0;
        InputTarget chip;
        tarnwick::VoiceChange change;
        bool operator==(const Confirmed&) const = default;
    };
    std::optional<Confirmed> confirmed;
    bool operator==(const NoteVoicesPose&) const = default;
};

// A service that keeps the pose's display and answers the pose's confirmation with its
// change. A rename, a moved block or an undo changes nothing; a step the pose does not take
// throws std::logic_error, so a picture that reached another state fails.
std::shared_ptr<NoteDetail::Voices> voicesInPose(NoteVoicesPose pose);

// The choices a picture makes to take the pose's step.
std::vector<MenuChoice> voiceChoices(const NoteVoicesPose& pose);

}  // namespace quillbay::harness
