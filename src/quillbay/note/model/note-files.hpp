#pragma once
// The files a note's summary names (its transcript, audio and screen recording) are
// relative to the store root. These helpers turn such a path into a location inside the
// store and read the transcript; none of them ever gives a place outside the root, and
// none throws: a missing, unusable or unreadable path gives nothing or the empty text.

#include <filesystem>
#include <optional>
#include <string>

#include "quillbay/store/status-document.hpp"

namespace quillbay {

struct NoteFiles {
    // Nothing for an empty or absolute path, or one that, with "." and ".." taken out,
    // is not strictly inside the root (the root itself and a sibling such as "<root>-old"
    // are refused). A textual test: no symbolic link is followed.
    static std::optional<std::filesystem::path> resolve(const std::string& relative, const std::filesystem::path& root);
    // The transcript's text trimmed of white space and line breaks at both ends; the empty
    // text when there is none, it does not resolve, or it is not readable UTF-8.
    static std::string readTranscript(const NoteSummary& note, const std::filesystem::path& root);
    // The same file byte for byte, for code that rewrites it and compares with what is stored.
    static std::optional<std::string> readRawTranscript(const NoteSummary& note, const std::filesystem::path& root);
    // The screen recording, resolved like every other path; nothing without one.
    static std::optional<std::filesystem::path> video(const NoteSummary& note, const std::filesystem::path& storeRoot);
    static std::optional<std::filesystem::path> media(const NoteSummary& note, const std::filesystem::path& storeRoot);
};

}  // namespace quillbay
