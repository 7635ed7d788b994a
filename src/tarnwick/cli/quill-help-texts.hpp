#pragma once
// The help paragraphs that say what the options do on this computer, and the table of every
// one that departs from the other platform's wording: file access here follows the files'
// own permissions, and no tool fetches a memo that only the cloud holds.

#include "platform/text/departure.hpp"

namespace tarnwick::QuillHelpTexts {

inline constexpr const char* responsibleOption =
    "  --responsible PATH  The program that runs this command, echoed in the document\n"
    "                      and named in the steps of an unreadable library. Linux\n"
    "                      grants file access by the files' own permissions, not by\n"
    "                      the program that launched the command";

inline constexpr const char* voiceMemosSource =
    "voice-memos reads a Voice Memos library copied into ~/Library (Linux has none of\n"
    "its own); the user running it needs read access to its files.\n";

inline constexpr const char* downloadOption =
    "  --download                voice-memos only: wait for each memo whose audio is\n"
    "                            still a cloud placeholder to arrive; nothing on\n"
    "                            Linux fetches it, a sync client may";

inline constexpr platform::Departure departures[] = {
    {"  --responsible PATH  The .app bundle macOS attributes this process's file access\n"
     "                      to. Named in the Full Disk Access remedy, because the thing\n"
     "                      that has to appear in that list is whatever launched this\n"
     "                      command, never the interpreter",
     responsibleOption},
    {"voice-memos reads the macOS Voice Memos library (needs Full Disk Access).\n", voiceMemosSource},
    {"  --download                voice-memos only: materialize iCloud-evicted memos\n"
     "                            (can pull a lot of data)",
     downloadOption},
};

}  // namespace tarnwick::QuillHelpTexts
