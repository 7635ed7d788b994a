#pragma once
// The one-row player of the note screen: a play and pause button, the progress drawn over
// the note's waveform, the recording's length, and the player's error line under the row.
// It draws the shared note player and sends it one command, toggle.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ui/view.hpp"
#include "quillbay/note/model/note-player.hpp"
#include "quillbay/store/status-document.hpp"

namespace quillbay {

struct NoteAudioTransport {
    NoteSummary note;
    NotePlayer* player = nullptr;  // observed
    std::vector<float> waveform;  // may be empty
    std::filesystem::path storeRoot;

    // "37 percent": the progress rounded to a whole percentage.
    static std::string positionValue(double progress);

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
    bool operator==(const NoteAudioTransport&) const = default;
};

}  // namespace quillbay
