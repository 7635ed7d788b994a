#pragma once
// The program's own texts that say what is true on this desktop, and the table of every one of
// them that departs from the other platform's wording.

#include <optional>
#include <string>
#include <string_view>

#include "platform/text/departure.hpp"

namespace quillbay::program::texts {

// The command-line tool's install could not write its link: after the folder's name.
inline constexpr std::string_view runInATerminal = " isn't writable. Run this in a terminal instead:\n";

inline constexpr std::string_view microphoneRefused =
    "The sound server (PipeWire or PulseAudio) refused Quillbay the microphone.";
// The desktop's sound settings app, by the name its menu shows.
inline constexpr std::string_view microphoneRemedyOpening = " Allow it and choose the input in ";
inline constexpr std::string_view microphoneRemedyClosing = ", then start the app again.";
inline constexpr std::string_view microphoneRemedyWithoutSettings =
    " No sound settings app is installed: install pavucontrol (or your desktop's sound settings), allow the "
    "microphone there, then start the app again.";

// A refused microphone's remedy: the sound server, and the settings app that changes it when
// one is installed (else which to install).
inline std::string microphoneRemedy(const std::optional<std::string>& soundSettings) {
    if (!soundSettings) return std::string(microphoneRefused) + std::string(microphoneRemedyWithoutSettings);
    return std::string(microphoneRefused) + std::string(microphoneRemedyOpening) + *soundSettings +
           std::string(microphoneRemedyClosing);
}

// Empty: not shown here at all.
inline constexpr platform::Departure departures[] = {
    {" isn't writable. Run this in Terminal instead:\n", runInATerminal},
    {"System Settings \u2192 Privacy & Security \u2192 Microphone \u2192 turn on \u201cQuillbay\u201d, then start the "
     "app again.",
     "The sound server (PipeWire or PulseAudio) refused Quillbay the microphone. Allow it and choose the input in "
     "<the sound settings app>, then start the app again."},
    // Speech recognition needs no grant here.
    {"System Settings \u2192 Privacy & Security \u2192 Speech Recognition \u2192 turn on \u201cQuillbay\u201d.", ""},
    // Grants here do not hang on how the program is signed.
    {"This build is not signed, so macOS cannot keep its Microphone or Screen Recording grants from one build to the "
     "next. See docs/signing.md.",
     ""},
    {"This build is ad-hoc signed, so macOS ties its Microphone and Screen Recording grants to this exact binary and "
     "every rebuild loses them, even though System Settings still shows them switched on. Sign with a stable "
     "certificate \u2014 see docs/signing.md.",
     ""},
};

}  // namespace quillbay::program::texts
