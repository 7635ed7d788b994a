/*
 * Turns the outcome of a copy into text for the user. A success goes through copied(), while a
 * refusal is worded twice from the same reason, as a full sentence() and as a shortText() for a
 * pill. The refusals that a folder would solve end with switchSuggestion(), which names the mode
 * that folderMode() finds in the catalogue passed in.
 */
#include "quillbay/ai/model/ask-ai-words.hpp"
#include "quillbay/ai/model/ai-texts.hpp"

#include <algorithm>

#include "platform/unicode/number-format.hpp"

namespace quillbay::AskAIWords {
namespace {

using Reason = AINotReady::Reason;

std::optional<AIMode> firstFolderMode(const std::vector<AIMode>& modes) {
    for (const AIMode& mode : modes) {
        if (mode.access == AIAccess::localFolder) return mode;
    }
    return std::nullopt;
}

}  // namespace

std::string copied(const AskAI::Copied& copied) {
    // Two facts are compared here: what went on the pasteboard and what the mode can take. Only
    // words given to a folder mode get the special sentence; a prompt for a folder mode and words
    // for a pasting mode share the last one.
    const bool words = std::holds_alternative<AskAI::Copied::Transcript>(copied.kind);
    if (words && copied.mode.access == AIAccess::localFolder) {
        // A folder mode got the words, because no folder could be offered for the recording.
        return "Copied the transcript for " + copied.mode.name + ". Paste it there, no folder needed.";
    }
    return "Copied for " + copied.mode.name + ". Paste it there.";
}

// Searches twice: first within the app that holds the given mode, then through the whole
// catalogue. If the second app holds the mode and has a folder mode of its own, that one wins even
// when the first app has one too.
std::optional<AIMode> folderMode(const AIMode& insteadOf, const std::vector<AIApp>& catalogue) {
    for (const AIApp& app : catalogue) {
        const bool holds = std::any_of(app.modes.begin(), app.modes.end(),
                                       [&](const AIMode& mode) { return mode.id == insteadOf.id; });
        if (!holds) continue;
        if (auto mode = firstFolderMode(app.modes)) return mode;
        // The app holding this mode has no folder mode, so the search goes on in the second pass,
        // which is also where an id found in no app ends up.
        break;
    }
    for (const AIApp& app : catalogue) {
        if (auto mode = firstFolderMode(app.modes)) return mode;
    }
    return std::nullopt;
}

std::string switchSuggestion(const AIMode& from, const std::vector<AIApp>& catalogue) {
    const auto mode = folderMode(from, catalogue);
    if (!mode) return "Use an app that can open a folder.";
    return "Use an app that opens a folder, like " + mode->name + ".";
}

// The mode matters only to the two reasons that end in a suggestion, and the scope only to a
// missing transcript.
std::string sentence(const AINotReady& reason, const AIMode& mode, const AIScope& scope,
                     const std::vector<AIApp>& catalogue) {
    switch (reason.reason) {
        case Reason::tooLongToPaste:
            return "That's " + platform::formattedWholeNumber(reason.characters) +
                   " characters, too long to paste into a chat. " + switchSuggestion(mode, catalogue);
        case Reason::stillTranscribing:
            return "Enhanced transcript is still making this transcript. Try again when it's done.";
        case Reason::noTranscript:
            switch (scope.kind) {
                case AIScope::Kind::recording:
                    return "This recording has no transcript. Enhanced transcript, in the note's \u22EF menu, can make "
                           "one.";
                case AIScope::Kind::aiFolder: return "None of the recordings in the AI folder has a transcript.";
                case AIScope::Kind::library: return "None of your recordings has a transcript.";
            }
            // Reached only by a scope kind outside the enumerators; without it, control would fall
            // into the sentence for a missing note.
            break;
        case Reason::noteMissing: return "That recording isn't in your library any more.";
        case Reason::aiFolderEmpty: return "The AI folder is empty. Add recordings to it from the Library first.";
        case Reason::libraryEmpty: return "Your library is empty. Make a recording first.";
        case Reason::needsLocalFolderApp:
            return mode.name + ai::texts::cannotOpenAFolder + switchSuggestion(mode, catalogue);
    }
    // The switch has no default, which lets a compiler warn when a new reason has no case. A value
    // outside the enumerators gives an empty string.
    return {};
}

// Has one case per reason, like sentence(), so a new reason needs its words in both.
std::string shortText(const AINotReady& reason) {
    switch (reason.reason) {
        case Reason::tooLongToPaste: return "Too long to paste";
        case Reason::stillTranscribing: return "Transcribing\u2026";
        case Reason::noTranscript: return "No transcript";
        case Reason::noteMissing: return "Recording not found";
        case Reason::aiFolderEmpty: return "AI folder is empty";
        case Reason::libraryEmpty: return "Library is empty";
        case Reason::needsLocalFolderApp: return "Needs a folder app";
    }
    return {};
}

}  // namespace quillbay::AskAIWords
