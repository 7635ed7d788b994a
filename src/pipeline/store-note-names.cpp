/*
 * Reads speaker names directly from a store's notes and leaves writing to the note writer, which
 * works under the store's lock.
 */
#include "pipeline/store-note-names.hpp"

#include "pipeline/note-writer.hpp"
#include "pipeline/voice-log.hpp"
#include "tarnwick/store/store.hpp"

namespace pipeline {

tarnwick::SpeakerNames::Map StoreNoteNames::speakers(const std::string& noteID) {
    try {
        // A failed read ends in the same empty map as a note without names.
        if (auto note = tarnwick::Store(storeRoot_).noteById(noteID)) return note->speakers;
    } catch (const std::exception&) {
    }
    return {};
}

void StoreNoteNames::setSpeakers(const std::string& noteID, const tarnwick::SpeakerNames::Map& speakers) {
    if (!NoteWriter::setSpeakers(noteID, storeRoot_, speakers)) {
        voiceLog().log(platform::SystemLogType::error, "could not write speaker names to note " + noteID, true);
    }
}

}  // namespace pipeline
