#pragma once
// The store's vocabulary file: the names and jargon the enhanced transcript should spell right.
// One term per list item ("- Term" or "* Term"), optionally followed by a colon and the
// comma-separated spellings the recogniser tends to produce instead; everything else in the
// file, and everything inside a fence, is the user's notes and is ignored.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct VocabularyTerm {
    std::string text;  // as written, trimmed
    std::vector<std::string> aliases;  // the misheard spellings in file order, trimmed, non-empty
    bool operator==(const VocabularyTerm&) const = default;
};

struct Vocabulary {
    // Lives directly in the store root.
    static constexpr std::string_view fileName = "vocabulary.md";
    // The fewest characters of a term that takes part in matching by sound.
    static constexpr int soundMatchMinimumLength = 3;

    struct ReadResult {
        enum class Kind { text, missing, unreadable };
        Kind kind = Kind::missing;
        std::string text;  // the whole file, for Kind::text
        bool operator==(const ReadResult&) const = default;
    };

    // The terms of <storeRoot>/vocabulary.md of at least minimumLength characters; none when
    // the file cannot be read or is not UTF-8. Never throws.
    static std::vector<VocabularyTerm> load(const std::filesystem::path& storeRoot, int minimumLength);
    // The terms of a text, in file order, the first of each lower-cased spelling kept.
    static std::vector<VocabularyTerm> parse(std::string_view text, int minimumLength);
    // The file for editing: missing only when nothing at all stands at the path (a link
    // whose target is gone is unreadable), so that failed content is never replaced.
    static ReadResult read(const std::filesystem::path& path);
    // Where edits go: the resolved target when the path is a symbolic link, so that the
    // link stays a link.
    static std::filesystem::path writeTarget(const std::filesystem::path& path);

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
