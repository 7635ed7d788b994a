/*
 * Stands in for the voice service behind a note screen, answering from a copy of the pose. The
 * choices from voiceChoices lead the screen to confirm(), which yields the pose's change; the
 * steps a pose cannot contain throw, and the harmless ones do nothing.
 */
#include "quillbay/harness/posed-note-voices.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace quillbay::harness {

namespace {

class ShotNoteVoices final : public NoteDetail::Voices {
public:
    explicit ShotNoteVoices(NoteVoicesPose pose) : pose_(std::move(pose)) {}

    std::optional<pipeline::SpeakerRenamed> renameSpeaker(const std::string&, std::int64_t, const std::string&) override {
        return std::nullopt;
    }
    void blockMoved(const std::string&, const std::vector<std::int64_t>&) override {}
    tarnwick::VoiceChange confirm(const std::string&, std::int64_t speaker) override {
        if (!pose_.confirmed || pose_.confirmed->speaker != speaker)
            throw std::logic_error("the shot confirms no speaker " + std::to_string(speaker));
        // Only the change is handed back: pose_ is const, so display() reads the same before and
        // after the confirmation.
        return pose_.confirmed->change;
    }
    tarnwick::VoiceChange notThem(const std::string&, std::int64_t speaker) override {
        throw std::logic_error("the shot rules out no speaker " + std::to_string(speaker));
    }
    tarnwick::VoiceChange accept(const std::string&, std::int64_t speaker, const std::string&) override {
        throw std::logic_error("the shot accepts no suggestion for speaker " + std::to_string(speaker));
    }
    void undo(const std::string&) override {}
    pipeline::VoiceDisplay display(const std::string&) override { return pose_.display; }

private:
    const NoteVoicesPose pose_;
};

}  // namespace

std::shared_ptr<NoteDetail::Voices> voicesInPose(NoteVoicesPose pose) { return std::make_shared<ShotNoteVoices>(std::move(pose)); }

// The chip must name the same speaker as the pose's confirmed number, or the choice ends in the
// throw of confirm().
std::vector<MenuChoice> voiceChoices(const NoteVoicesPose& pose) {
    if (!pose.confirmed) return {};
    return {{pose.confirmed->chip, "Confirm"}};
}

}  // namespace quillbay::harness
