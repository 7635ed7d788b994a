#pragma once
// The page of one named person: the name in a field that renames, the people model's
// rename, merge and delete questions, and the notes the user named them in and the notes
// recognition found them in, each openable, a recognised one with its Undo.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/view.hpp"
#include "quillbay/store/library-timeline.hpp"
#include "tarnwick/voices/voice-recognition.hpp"

namespace quillbay {

class PeopleModel;

struct PersonPage {
    PeopleModel* model = nullptr;
    tarnwick::PersonSummary summary;
    // The library's rows of the notes listed; a note may have none.
    std::map<std::string, LibraryRowModel> rows;
    std::function<void(const std::string& noteID)> onOpenNote;
    std::function<void()> onWantsTyping;

    // Note ids newest first: descending by their text, so "undated…" comes first.
    static std::vector<std::string> ordered(std::vector<std::string> ids);

    platform::ui::View body() const;
    operator platform::ui::View() const { return body(); }
};

}  // namespace quillbay
