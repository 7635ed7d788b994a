/*
 * Judges a word by the single word before it and never looks at the word itself. tag finds that
 * neighbour, lowers its case and searches two fixed lists, one pointing to a noun and one to a
 * verb.
 */
#include "sonavel/itn/lexical-tagger.hpp"

#include <algorithm>
#include <string>

namespace sonavel {
namespace {

// Changes only A to Z, whatever the locale; the bytes of multi-byte UTF-8 characters stay as they
// are.
std::string lowerAscii(std::string_view word) {
    std::string out(word);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Punctuation counts as part of a word, so "the," does not match "the".
bool isWordByte(char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r'; }

// The word that ends just before `end` (skipping the space before it).
std::string_view previousWord(std::string_view text, std::size_t end) {
    while (end > 0 && !isWordByte(text[end - 1])) --end;
    // For "in a period" and end 5, end has moved back to 4; start then moves to 3, giving "a".
    std::size_t start = end;
    while (start > 0 && isWordByte(text[start - 1])) --start;
    return text.substr(start, end - start);
}

bool isAmong(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace

std::optional<LexicalClass> RuleBasedLexicalTagger::tag(std::string_view text, std::size_t byteOffset) const {
    if (byteOffset > text.size()) return std::nullopt;
    std::string before = lowerAscii(previousWord(text, byteOffset));
    // No word comes before the offset, as at the start of the text.
    if (before.empty()) return std::nullopt;
    if (isAmong(before, {"the", "a", "an", "this", "that", "these", "those", "each", "every", "my", "your", "his",
                         "her", "its", "our", "their", "one", "no", "any", "some", "trial", "grace", "long", "short",
                         "first", "last", "next", "whole", "new", "old", "same", "dotted", "bullet", "plus", "minus"}))
        return LexicalClass::noun;
    if (isAmong(before, {"to", "will", "would", "can", "could", "should", "must", "might", "may", "shall", "i", "we",
                         "you", "they"}))
        return LexicalClass::verb;
    return std::nullopt;
}

}  // namespace sonavel
