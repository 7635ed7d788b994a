#pragma once
// The island's texts that say what is true on this desktop, and the table of every one of
// them that departs from the other platform's wording.

#include "platform/text/departure.hpp"
#include "platform/text/desktop-texts.hpp"
#include "quillbay/recording/model/recording-texts.hpp"

namespace quillbay::island::texts {

// The record gate's sentence, as the recorder words it.
inline constexpr std::string_view preparing = recording::texts::modelsLoadingDetail;
inline constexpr const char* starting = "Opening the microphone";
inline constexpr const char* systemAudio = "System audio";
inline constexpr const char* systemAudioHelp = "Also recording this computer's audio output";
inline constexpr const char* revealStore = "Reveal the store in the file manager";
using platform::desktopTexts::showInFileManager;
inline constexpr const char* screenAllowLabel = "Log in to an X11 session to record the screen, then reopen Quillbay";
inline constexpr const char* screenNeeded = "Needs an X11 session to read the screen. Log in to one, then reopen Quillbay.";
inline constexpr const char* screenNeededHelp = "Quillbay cannot read the screen of this session";

inline constexpr platform::Departure departures[] = {
    // The sound server asks nobody: the microphone simply opens.
    {"If macOS asks, allow the microphone", starting},
    {"Mac audio", systemAudio},
    {"Also recording this Mac's audio output", systemAudioHelp},
    {"Reveal the store in Finder", revealStore},
    {"Allow Screen Recording in System Settings, then reopen Quillbay", screenAllowLabel},
    {"Needs Screen Recording permission. Grant it, then reopen Quillbay.", screenNeeded},
    {"Quillbay does not have Screen Recording permission", screenNeededHelp},
};

}  // namespace quillbay::island::texts
