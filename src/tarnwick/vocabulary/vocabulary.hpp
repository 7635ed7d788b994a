#pragma once
// The store's vocabulary file: the names and jargon the enhanced transcript should spell right.

#include <string_view>

namespace tarnwick {

struct Vocabulary {
    // Lives directly in the store root.
    static constexpr std::string_view fileName = "vocabulary.md";

    // What a new vocabulary file starts with. The example items sit in a fence, so they
    // count for nothing; new terms go under the last heading.
    static constexpr std::string_view templateText =
    "# Vocabulary\n"
    "\n"
    "Names and jargon the enhanced transcript should get right. Nemotron has\n"
    "never heard of your colleagues or your company, so it spells them\n"
    "phonetically — and no amount of re-recording fixes that. Listing a term\n"
    "here gives the enhanced pass something to match the audio against.\n"
    "\n"
    "Write one term per list item. After a colon, the spellings it tends to come\n"
    "back as instead:\n"
    "\n"
    "```\n"
    "- NVIDIA\n"
    "- Frühmark-Zell: Fruhmark-Zell, Frumark Zell, Frumark Sell\n"
    "- RQ Lantern\n"
    "```\n"
    "\n"
    "Those are fenced off as examples, so they count for nothing — add yours\n"
    "under the heading at the bottom instead. Everything outside a list item —\n"
    "this paragraph included — is ignored, so write whatever notes to yourself\n"
    "you like.\n"
    "\n"
    "Two things worth knowing. Terms apply to the **enhanced transcript** only:\n"
    "run it on a note from the transcript view, and re-run it after changing\n"
    "this file to reprocess an old note. And the matching is Latin-script — a\n"
    "Chinese name will not be corrected by this.\n"
    "\n"
    "## Your terms\n";
};

}  // namespace tarnwick
