#pragma once
// In-place edits of the vocabulary file for the editor: adding a word or a misheard spelling
// and removing either touch only the lines concerned; every other byte of the file (prose,
// headings, fenced examples, other items, line ends) stays as it was.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct VocabularyEdit {
    // Why an entry cannot be applied, in the editor's words, or none. heard is absent when a
    // plain word is added.
    static std::optional<std::string> problem(const std::optional<std::string>& heard, std::string_view written);

    // Runs of white space and line breaks as one space, none at either end: how an entry
    // is written.
    static std::string collapsed(std::string_view text);

    static std::string addingWord(std::string_view word, std::string_view text);
    // Records heard as a spelling of written, moving it from any other term.
    static std::string addingReplacement(std::string_view heard, std::string_view written, std::string_view text);
    // Deletes every item line of the term (case-insensitive), duplicates included.
    static std::string removingTerm(std::string_view term, std::string_view text);
    static std::string removingAlias(std::string_view alias, std::string_view term, std::string_view text);
};

struct VocabularyRow {
    enum class Kind { word, alias };
    Kind kind = Kind::word;
    std::string text;  // the term of a word row, the misheard spelling of an alias row
    std::string term;  // the term an alias row belongs to; empty for a word row

    static VocabularyRow word(std::string term) { return {Kind::word, std::move(term), {}}; }
    static VocabularyRow alias(std::string heard, std::string term) { return {Kind::alias, std::move(heard), std::move(term)}; }
    const std::string& sortText() const { return text; }
    bool operator==(const VocabularyRow&) const = default;

    // Every term and its distinct spellings, sorted by their text in the current locale's
    // case-insensitive order (equal ones in file order).
    static std::vector<VocabularyRow> rows(std::string_view text);
};

}  // namespace tarnwick
