#pragma once
// The speaker names of the notes of one store, as voice recognition reads and writes
// them. No cache: every call opens the store afresh, so other writers are seen at once.

#include <filesystem>
#include <string>

#include "tarnwick/voices/recognition-session.hpp"

namespace pipeline {

class StoreNoteNames final : public tarnwick::NoteNames {
public:
    explicit StoreNoteNames(std::filesystem::path storeRoot) : storeRoot_(std::move(storeRoot)) {}

    // As stored; empty when the note is missing or cannot be read.
    tarnwick::SpeakerNames::Map speakers(const std::string& noteID) override;
    // Normalised into the note file alone; a note that could not be written is logged.
    void setSpeakers(const std::string& noteID, const tarnwick::SpeakerNames::Map& speakers) override;

    const std::filesystem::path& storeRoot() const { return storeRoot_; }

private:
    std::filesystem::path storeRoot_;
};

}  // namespace pipeline
