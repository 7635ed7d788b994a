#include "pipeline/note-writer.hpp"

#include <exception>

#include "tarnwick/store/store.hpp"

namespace pipeline::NoteWriter {

bool setSpeakers(const std::string& noteID, const std::filesystem::path& storeRoot,
                 const tarnwick::SpeakerNames::Map& speakers) {
    try {
        const tarnwick::Store store(storeRoot);
        std::optional<tarnwick::Note> note = store.noteById(noteID);
        if (!note) return false;
        note->speakers = tarnwick::SpeakerNames::normalized(speakers);
        store.writeNote(*note);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace pipeline::NoteWriter
