#pragma once
// What one request hands to an AI app: a short prompt pointing the app at a folder on this
// computer, the words themselves to paste, or why nothing can be handed over yet. Built for
// one recording, the AI folder or the whole library; reads the store only and never throws
// (an unreadable or missing file counts as missing).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarnwick/ai-folder/ai-app-catalogue.hpp"
#include "tarnwick/store/note.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {

// What is handed over.
struct AIScope {
    enum class Kind { recording, aiFolder, library };
    Kind kind = Kind::library;
    std::string noteId;  // recording only

    static AIScope recording(std::string noteId) { return {Kind::recording, std::move(noteId)}; }
    static AIScope aiFolder() { return {Kind::aiFolder, {}}; }
    static AIScope library() { return {Kind::library, {}}; }

    bool operator==(const AIScope&) const = default;
};

// Why nothing can be handed over.
struct AINotReady {
    enum class Reason {
        tooLongToPaste,
        // Never given by the builder: for callers that know a transcript is still being made.
        stillTranscribing,
        noTranscript,
        noteMissing,
        aiFolderEmpty,
        libraryEmpty,
        needsLocalFolderApp,
    };
    Reason reason = Reason::noTranscript;
    std::int64_t characters = 0;  // tooLongToPaste only: the count of the text

    static AINotReady tooLongToPaste(std::int64_t characters) { return {Reason::tooLongToPaste, characters}; }
    static AINotReady of(Reason reason) { return {reason, 0}; }

    bool operator==(const AINotReady&) const = default;
};

struct AIPayload {
    // Copy text; the AI app is to read folder.
    struct Prompt {
        std::string text;
        std::filesystem::path folder;
        bool operator==(const Prompt&) const = default;
    };
    // Copy text for pasting; file is the transcript the user may attach instead.
    struct Transcript {
        std::string text;
        std::optional<std::filesystem::path> file;
        bool operator==(const Transcript&) const = default;
    };

    std::variant<Prompt, Transcript, AINotReady> value;

    bool operator==(const AIPayload&) const = default;
};

// The payload for the scope with the mode's access.
AIPayload aiPayload(const AIScope& scope, const AIMode& mode, const Store& store);

namespace AIPayloadBuilder {

// The most user-perceived characters (grapheme clusters, the final line feed included) of
// an AI-folder text to paste.
inline constexpr std::int64_t pasteLimit = 200000;

AIPayload recording(const std::string& noteId, AIAccess access, const Store& store);
AIPayload aiFolder(AIAccess access, const Store& store);
AIPayload library(AIAccess access, const Store& store);

// The text to paste for one recording.
std::string pasteText(const Note& note, std::string_view transcript);
// "Recorded ..." and, when the note has a length, "Length: ...".
std::vector<std::string> header(const Note& note);
// The pieces between line breaks, empty ones dropped, joined by one space.
std::string oneLine(std::string_view text);

std::string recordingPrompt(const std::filesystem::path& folder, std::string_view transcriptName,
                            std::string_view noteName, const SpeakerNames::Map& speakers);
std::string aiFolderPrompt(const std::filesystem::path& folder, bool hasGuide);
std::string libraryPrompt(const std::filesystem::path& root, bool hasReadme, bool hasLegacy, bool hasAIFolder);

}  // namespace AIPayloadBuilder

}  // namespace tarnwick
