#pragma once
// The note store as the AI hand-off and the AI folder read it: one note by its id (the
// direct place first, one shared scan else), its transcript file and text, and a path
// spelled under the root the way the store was opened. Nothing here writes or throws:
// every failure is "nothing", and the caller decides what the user is told.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/store/note.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {

struct LocatedNote {
    std::filesystem::path path;  // the note's Markdown file
    Note note;
};

struct AITranscript {
    std::filesystem::path file;  // as the boundary check resolved it
    std::string text;  // the whole file, ill-formed UTF-8 replaced by U+FFFD; not trimmed
};

// The note whose front-matter id is exactly id. A plain id is tried at its home first; else
// scanned is filled with the store's readable notes, once, and searched in order.
std::optional<LocatedNote> aiLocateNote(const Store& store, std::string_view id,
                                        std::optional<std::vector<LocatedNote>>& scanned);
// The note's transcript as a regular file inside the transcript boundary of its home.
std::optional<std::filesystem::path> aiTranscriptFile(const Store& store, const Note& note,
                                                      const std::filesystem::path& notePath);
// None also when the file cannot be read or holds nothing but white space.
std::optional<AITranscript> aiTranscript(const Store& store, const Note& note, const std::filesystem::path& notePath);
// A path under the resolved root, spelled under the root as the store was made; any other
// path comes back unchanged.
std::filesystem::path aiSpelled(const Store& store, const std::filesystem::path& path);

}  // namespace tarnwick
