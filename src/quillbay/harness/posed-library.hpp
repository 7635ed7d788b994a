#pragma once
// A library put in a fixed state through its own interface, for the render and film
// harnesses and the tests of the screens that show one: no refresh started, the AI folder
// kept as given, no model file read, a toast that stays, and a player that stays where it
// was put.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "quillbay/harness/posed-people.hpp"
#include "quillbay/harness/posed-player.hpp"
#include "quillbay/library/model/library-model.hpp"

namespace quillbay::harness {

// The fields in the order they are set.
struct LibraryPose {
    std::optional<StatusDocument> document;
    std::string query;
    Library::Screen screen = Library::Screen::notes;
    bool loading = false;
    std::optional<std::string> loadError;
    std::optional<std::string> openBlocker;
    std::optional<std::string> openNoteID;
    // Set: the note player plays the open note at this moment.
    std::optional<PlayerPose> player;
    // Set: the people model the library makes is put in this state.
    std::optional<PeoplePose> people;
    std::optional<Library::RunState> run;
    std::optional<Library::ToastMessage> posedToast;
    std::int64_t inboxWaiting = 0;
    std::optional<std::string> lastOpenedNoteID;  // none: the open note
    std::set<std::string> aiFolderMembers;
};

// Over the store of QuillStore::resolve() and the live effects, or the given ones. Its
// models read live downloaded, enhanced at 0.42 and the rest awaiting.
std::unique_ptr<Library> libraryInPose(LibraryPose pose);
std::unique_ptr<Library> libraryInPose(LibraryPose pose, QuillStore store, LibraryEffects effects);

}  // namespace quillbay::harness
