/*
 * Builds the fixed table of AI apps with the steps a person follows in each, and answers look-ups
 * by mode id and by the text form of an access kind. The table is made on the first call of
 * catalogue() and stays in place afterwards, which lets mode() return references into it instead
 * of copies. Look-ups are linear scans with exact comparison, so ids are case-sensitive.
 */
#include "tarnwick/ai-folder/ai-app-catalogue.hpp"
#include "tarnwick/ai-folder/ai-folder-texts.hpp"

namespace tarnwick {
namespace {

// Gives a mode its own id as guide anchor, so changing an id here also changes the fragment that
// its guide link uses.
AIMode modeOf(std::string id, std::string name, AIAccess access, std::string summary, std::vector<std::string> steps) {
    // Copied before the return because the braces are evaluated left to right: by the time the
    // last member is reached, id has already been moved from.
    std::string anchor = id;
    return {std::move(id), std::move(name), access, std::move(summary), std::move(steps), std::move(anchor)};
}

std::vector<AIApp> makeCatalogue() {
    using enum AIAccess;
    // Entries are filled by position: id, name, bundle identifiers, application names, modes. The
    // two string lists are neighbours of the same type, so swapping them would compile and only
    // spoil detection. Mode ids share one search across the apps, so a duplicate would hide the
    // later mode.
    return {
        {"claude",
         "Claude",
         {"com.anthropic.claudefordesktop"},
         {"Claude.app"},
         {modeOf("claude-code", "Claude Code", localFolder,
                 AIFolderTexts::claudeCodeSummary,
                 {"Open the Claude app, choose the Code tab, and set the environment to Local.",
                  "Use the project folder picker to choose the folder Quillbay showed you.",
                  "Choose Manual permissions, then paste what Quillbay copied and send it."}),
          modeOf("claude-cowork", "Claude Cowork", localFolder,
                 AIFolderTexts::claudeCoworkSummary,
                 {"Open the Claude app, sign in, and choose Cowork in the message box.",
                  "Give Cowork the folder Quillbay showed you. Check it before you approve.",
                  "Paste what Quillbay copied and send it. Keep approval prompts on."}),
          modeOf("claude-chat", "Claude Chat", pasteOnly,
                 AIFolderTexts::claudeChatSummary,
                 {"Open Claude and start a new chat.",
                  "Paste what Quillbay copied, or attach the transcript file instead.",
                  "Ask your question, and check the answer against the transcript."})}},
        {"chatgpt",
         "ChatGPT",
         {"com.openai.chat", "com.openai.codex"},
         {"ChatGPT.app", "Codex.app"},
         {modeOf("codex", "Codex", localFolder,
                 AIFolderTexts::codexSummary,
                 {"In the ChatGPT app, create or choose a local project for your notes.",
                  "In the project menu, choose Edit project, then Add folder, and pick the folder Quillbay showed you.",
                  "Start a Codex chat in that project, then paste what Quillbay copied and send it."}),
          modeOf("chatgpt-work", "ChatGPT Work", localFolder,
                 AIFolderTexts::chatgptWorkSummary,
                 {"Open the ChatGPT app and choose Work.",
                  "Use a local project, and attach the folder Quillbay showed you.",
                  "Paste what Quillbay copied and send it. If Work cannot see the folder, use Codex."}),
          modeOf("chatgpt-chat", "ChatGPT Chat", pasteOnly,
                 AIFolderTexts::chatgptChatSummary,
                 {"Open ChatGPT and start a new chat.",
                  "Paste what Quillbay copied, or attach the transcript file instead.",
                  "Ask your question. The chat gets a copy of the words, not access to your files."})}},
        {"cursor",
         "Cursor",
         {"com.todesktop.230313mzl4w4u92"},
         {"Cursor.app"},
         {modeOf("cursor", "Cursor", localFolder,
                 AIFolderTexts::cursorSummary,
                 {"Open the folder Quillbay showed you in Cursor, and check the files are listed.",
                  AIFolderTexts::cursorAgentStep,
                  "Paste what Quillbay copied and send it."})}},
        // Stands for any app the catalogue does not name; never detected as installed.
        {"other",
         "Something else",
         {},
         {},
         {modeOf("other", "Another AI app", pasteOnly,
                 "Any other AI app. Quillbay copies the words for you to paste, with no folder needed.",
                 {"Open your AI app and start a new conversation.",
                  "Paste what Quillbay copied, or attach the transcript file if the app takes files.",
                  "Ask your question, and check the answer against the transcript."})}},
    };
}

}  // namespace

// Any value other than localFolder reads as "pasteOnly", so a further enumerator would need its
// own case here as well as a place in allAIAccesses.
std::string_view rawValue(AIAccess access) { return access == AIAccess::localFolder ? "localFolder" : "pasteOnly"; }

std::optional<AIAccess> aiAccessFromRawValue(std::string_view text) {
    // Comparing against rawValue keeps both directions in step without a second table;
    // "localfolder" or an empty text matches neither value and gives none.
    for (AIAccess access : allAIAccesses) {
        if (rawValue(access) == text) return access;
    }
    return std::nullopt;
}

const std::vector<AIApp>& AIApp::catalogue() {
    // A function-local static is initialised once even when several threads make the first call
    // together, and being const it never reallocates under the references handed out.
    static const std::vector<AIApp> apps = makeCatalogue();
    return apps;
}

std::optional<AIApp::ModeMatch> AIApp::mode(std::string_view id) {
    for (const AIApp& app : catalogue()) {
        for (const AIMode& mode : app.modes) {
            // The match refers to the catalogue's own elements, so it stays valid after this
            // function returns. For "codex" the scan passes the three Claude modes and returns the
            // ChatGPT app with its first mode.
            if (mode.id == id) return ModeMatch{app, mode};
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick
