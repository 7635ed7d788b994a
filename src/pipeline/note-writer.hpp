#pragma once
// Writes what the pipeline decides into the notes of a store. Every call opens the store
// afresh from its root and does blocking file work.

#include <filesystem>
#include <string>

#include "tarnwick/voices/speaker-names.hpp"

namespace pipeline::NoteWriter {

// Puts the normalised map in place of the note's speaker names and rewrites only its note
// file; whether the note was found and written.
bool setSpeakers(const std::string& noteID, const std::filesystem::path& storeRoot,
                 const tarnwick::SpeakerNames::Map& speakers);

}  // namespace pipeline::NoteWriter
