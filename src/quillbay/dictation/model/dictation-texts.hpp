#pragma once
// The words dictation shows in its pill.

namespace quillbay::dictation::DictationTexts {

inline constexpr const char* recordingInProgress = "Recording in progress";
inline constexpr const char* passwordField = "Can't dictate into a password field";
inline constexpr const char* microphoneUnavailable = "Microphone unavailable";
inline constexpr const char* didntCatchThat = "Didn't catch that";
// Followed by the reason in one line: the missing models, or the download's error.
inline constexpr const char* modelNotReady = "Dictation model not ready: ";
inline constexpr const char* listening = "Listening\u2026";
inline constexpr const char* typing = "Typing\u2026";
inline constexpr const char* gettingReady = "Getting ready\u2026";

}  // namespace quillbay::dictation::DictationTexts
