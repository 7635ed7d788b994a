/*
 * Keeps each text as a named constant that the drawing code shows directly, and lists the same
 * constants again as the replacements in departures. Because the table refers to the constants
 * instead of repeating their words, an edit to a text reaches the window and the table together. A
 * text added here needs its own row in the table as well, since nothing links the two by itself.
 */
#pragma once
// The walk-through's texts that say what is true on this desktop, and the table of every one
// of them that departs from the other platform's wording.

#include "platform/text/departure.hpp"

namespace quillbay::onboarding::texts {

inline constexpr const char* nothingLeaves = "Nothing you record leaves this computer — no account, no upload, no cloud.";
inline constexpr const char* transcribedHere =
    "It records only while you have pressed record, and the audio is transcribed here on this computer.";
// Opens the copy of the screen-recording step, in whichever stage that step is.
inline constexpr const char* systemAudioWhy =
    "Quillbay hears what this computer plays through the sound server, and reads the screen of this X session. With it, "
    "a call comes out with both voices in the transcript.";
inline constexpr const char* dictationPrivate =
    "Speak a phrase and it's typed into whatever you're writing in. Nothing leaves this computer.";
// The notice for the remedy stage: the reading says access was asked for and not granted, and no
// reopening is awaited.
inline constexpr const char* screenRemedy =
    "Quillbay could not read the screen of this session. Screen and system audio need an X11 session (XWayland "
    "included); log in to one, then try again.";
// The notice for the waiting stage. It is also read aloud when it appears, so it has to make sense
// without the picture around it.
inline constexpr const char* screenWaiting =
    "Quillbay could not read the screen of this session yet. Reopen it once you are in an X11 session — the tour "
    "picks up right here.";
// Labels the remedy stage's main button, which runs the same callback as the first request.
inline constexpr const char* tryAgain = "Try again";
// Shown on the preferences step only after an attempt to set the login item has reported a
// failure.
inline constexpr const char* loginFailure =
    "Quillbay could not add itself to your login items. Add it to the programs your desktop starts at login, in its "
    "startup applications settings.";

// Empty: the other platform's text is not shown here at all.
inline constexpr platform::Departure departures[] = {
    {"Nothing you record leaves this Mac — no account, no upload, no cloud.", nothingLeaves},
    {"It records only while you have pressed record, and the audio is transcribed here on this Mac.", transcribedHere},
    {"macOS puts what your Mac plays behind a Screen Recording permission. With it, a call comes out with both voices "
     "in the transcript.",
     systemAudioWhy},
    {"Granting it restarts Quillbay — macOS only hands out this permission when an app starts.", ""},
    {"Speak a phrase and it's typed into whatever you're writing in. Nothing leaves your Mac.", dictationPrivate},
    {"System Settings → Privacy & Security → Screen Recording → turn on “Quillbay”, then reopen it — the grant only "
     "applies after a restart.",
     screenRemedy},
    {"Turn on Quillbay in System Settings. macOS will ask to reopen it — the tour picks up right here.", screenWaiting},
    {"Open Screen Recording", tryAgain},
    {"Open System Settings", ""},
    {"Quillbay could not add itself to your login items. System Settings → General → Login Items & Extensions → Open at "
     "Login → add Quillbay.",
     loginFailure},
};

}  // namespace quillbay::onboarding::texts
