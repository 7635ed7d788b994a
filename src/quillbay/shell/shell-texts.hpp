#pragma once
// The shell's visible texts, exactly as shown.

#include <string>
#include <string_view>

namespace quillbay::shell::texts {

// The tray item.
inline constexpr std::string_view trayToolTip = "Quillbay";
inline constexpr std::string_view stopRecording = "Stop recording";
inline constexpr std::string_view saving = "Saving\u2026";
inline constexpr std::string_view startRecording = "Start recording";
inline constexpr std::string_view library = "Library";
inline constexpr std::string_view settings = "Settings\u2026";
inline constexpr std::string_view welcomeTour = "Welcome Tour\u2026";
inline constexpr std::string_view checkForUpdates = "Check for Updates\u2026";
inline constexpr std::string_view openAtLogin = "Open at Login";
inline constexpr std::string_view glowWhileRecording = "Glow While Recording";
inline constexpr std::string_view glowWhileRecordingHelp = "A soft halo around the notch whenever you're recording";
inline constexpr std::string_view showTheDudid = "Show the Dudid";
inline constexpr std::string_view showTheDudidHelp = "Off: Quillbay lives in the menu bar alone";
inline constexpr std::string_view stealthMode = "Stealth Mode";
inline constexpr std::string_view stealthModeHelp = "Record with no timer, no dot and no glow on screen";
inline constexpr std::string_view aboutQuillbay = "About Quillbay";
inline std::string aboutDetail(const std::string& version, const std::string& licence, const std::string& store) {
    return "Version " + version + "\nLicence: " + licence + "\nYour notes are in " + store;
}
inline constexpr std::string_view quit = "Quit Quillbay";
// The help of an entry whose screen is not part of this build yet.
inline constexpr std::string_view notBuiltYet = "Not built yet";

// Open at login could not be changed.
inline constexpr std::string_view loginItemFailed = "Couldn't change your login items";
inline constexpr std::string_view loginItemFailedDetail =
    "Quillbay could not add itself to your login items. System Settings \u2192 General \u2192 Login Items & Extensions \u2192 "
    "Open at Login \u2192 add Quillbay.";
// The same, naming the file that is the login item here and why it could not change.
inline std::string loginItemFailedDetailNaming(const std::string& entry, const std::string& underlying) {
    return std::string(loginItemFailedDetail) + "\n\nOn this computer the login item is the file " + entry + " (" + underlying + ").";
}

// Quitting during a recording.
inline constexpr std::string_view recordingInProgress = "A recording is in progress.";
inline constexpr std::string_view recordingInProgressDetail =
    "Stop and save it, or discard it and quit. Discarding cannot be undone.";
inline constexpr std::string_view stopAndSave = "Stop and Save";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr std::string_view discardAndQuit = "Discard and Quit";
// Why shutdown waits, as the desktop's shutdown dialog may show it.
inline constexpr std::string_view shutdownInhibitorReason = "A recording is being filed";

// Said on standard error at the start.
inline constexpr std::string_view startedThroughSudo =
    "quillbay: start Quillbay as the desktop user, not through sudo: the sound server, the session bus and ~/quill belong to "
    "that user";
inline constexpr std::string_view waylandSession =
    "quillbay: in a Wayland session dictation hears the double tap and types only in X11 windows; log in to an X11 session to "
    "dictate everywhere";
inline constexpr std::string_view noSystemTray =
    "quillbay: this desktop shows no tray icons; hover the top centre of the screen to open Quillbay";

}  // namespace quillbay::shell::texts
