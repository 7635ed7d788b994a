#pragma once
// The recorder's texts that say what is true on this desktop, and the table of every one of
// them that departs from the other platform's wording.

#include <string>
#include <string_view>

#include "platform/text/departure.hpp"

namespace quillbay::recording::texts {

inline constexpr std::string_view modelsLoadingDetail = "One-time setup after an update. Nothing leaves this computer.";
// After "live words unavailable: " while the live recogniser waits for its download.
inline constexpr std::string_view liveModelNotDownloaded = "the live transcription model is not downloaded yet";
inline constexpr std::string_view noMicrophoneAnswer = "The sound server did not answer the microphone request.";

// The note a recording made broke the store's rules: said without the rules' own words
// (those go to the developer trace), with what the user can still do.
inline std::string noteBrokeTheStoresRules(std::string_view audioFile) {
    return "Saved the recording, but not the note: the note it made did not pass the store's checks. The audio is safe "
           "in " + std::string(audioFile) + " \u2014 run `quill ingest recordings` to turn it into a note.";
}

// Empty: not shown here at all.
inline constexpr platform::Departure departures[] = {
    {"One-time setup after an update. Nothing leaves your Mac.", modelsLoadingDetail},
    {"macOS did not answer the microphone request.", noMicrophoneAnswer},
};

}  // namespace quillbay::recording::texts
