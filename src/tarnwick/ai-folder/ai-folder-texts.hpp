/*
 * Keeps the wording for this platform in constants and, in departures, pairs each with the Mac
 * wording it replaces. The table refers to the constants themselves, so an edit to one carries
 * over into its row, while the Mac side is typed out and has to be kept in step by hand. Code that
 * shows a text uses the constant, as AIFolder::add does with sameFolder.
 */
#pragma once
// The AI folder's and catalogue's texts that say what is true on this computer, and the
// table of every one of them that departs from the other platform's wording.

#include "platform/text/departure.hpp"

namespace tarnwick::AIFolderTexts {

inline constexpr const char* claudeCodeSummary =
    "The Code tab in the Claude app. It can read a folder on this computer.";
inline constexpr const char* claudeCoworkSummary =
    "Cowork in the Claude app, on a paid plan. It can read a folder on this computer.";
inline constexpr const char* claudeChatSummary =
    "An ordinary Claude chat. It cannot open a folder on this computer, so you paste the words in.";
inline constexpr const char* codexSummary =
    "Codex in the ChatGPT app works in a local project. It can read a folder on this computer.";
inline constexpr const char* chatgptWorkSummary =
    "Work in the ChatGPT app, where your plan has it. It can read a folder on this computer.";
inline constexpr const char* chatgptChatSummary =
    "An ordinary ChatGPT chat. It cannot open a folder on this computer, so you paste the words in.";
inline constexpr const char* cursorSummary =
    "Cursor opens a folder on this computer, and its Agent reads the files in it.";
// Differs in the key as well: Ctrl-I here, Command-I in the paired row.
inline constexpr const char* cursorAgentStep =
    "Open Agent with Ctrl-I, type @, and pick the note and transcript files.";
// This prompt and the next two end in a colon in both wordings, so text put after them reads as
// the continuation.
inline constexpr const char* oneRecordingPrompt =
    "This folder is one recording from Quillbay, saved as plain files on this computer:";
inline constexpr const char* aiFolderPrompt =
    "This folder holds recordings from Quillbay, copied as plain files on this computer:";
inline constexpr const char* libraryPrompt =
    "This folder is my Quillbay library: every recording, saved as plain files on this computer:";
// The trailing space is part of the text and stands in the Mac wording too; without it, a sentence
// appended here would stick to this one.
inline constexpr const char* guideIntro =
    "This folder holds copies of recordings from Quillbay, an app that records and transcribes on this computer. ";
// Starts with a colon because AIFolder::add appends it directly to a sentence that names two ids,
// such as Talk and talk.
inline constexpr const char* sameFolder =
    ": the two would be the same folder where letter case is ignored (as on the file systems other computers share)";

// A new constant above needs a row here, or the table no longer covers all the texts. The left
// side has to repeat the Mac text exactly, trailing space and punctuation included.
inline constexpr platform::Departure departures[] = {
    {"The Code tab in the Claude app. It can read a folder on this Mac.", claudeCodeSummary},
    {"Cowork in the Claude app, on a paid plan. It can read a folder on this Mac.", claudeCoworkSummary},
    {"An ordinary Claude chat. It cannot open a folder on this Mac, so you paste the words in.", claudeChatSummary},
    {"Codex in the ChatGPT app works in a local project. It can read a folder on this Mac.", codexSummary},
    {"Work in the ChatGPT app, where your plan has it. It can read a folder on this Mac.", chatgptWorkSummary},
    {"An ordinary ChatGPT chat. It cannot open a folder on this Mac, so you paste the words in.", chatgptChatSummary},
    {"Cursor opens a folder on this Mac, and its Agent reads the files in it.", cursorSummary},
    {"Open Agent with Command-I, type @, and pick the note and transcript files.", cursorAgentStep},
    {"This folder is one recording from Quillbay, saved as plain files on this Mac:", oneRecordingPrompt},
    {"This folder holds recordings from Quillbay, copied as plain files on this Mac:", aiFolderPrompt},
    {"This folder is my Quillbay library: every recording, saved as plain files on this Mac:", libraryPrompt},
    {"This folder holds copies of recordings from Quillbay, a Mac app that records and transcribes on this Mac. ", guideIntro},
    {": on this Mac the two would be the same folder", sameFolder},
};

}  // namespace tarnwick::AIFolderTexts
