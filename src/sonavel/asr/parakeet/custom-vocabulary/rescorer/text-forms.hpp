#pragma once
// The text side of vocabulary rescoring: the comparison form of a text and the similarity
// of two texts, the comparison forms of a term and its aliases, carrying a capital over to
// a replacement, and locating recognised words in the transcript as UTF-8 byte ranges.
// Characters are extended grapheme clusters; case mappings are locale-free.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"

namespace sonavel {

// Whether a token text starts a word: it begins with "▁" or a space.
bool isWordBoundary(std::string_view token);
// The token without that first character when it starts a word.
std::string stripWordBoundaryPrefix(std::string_view token);

struct ByteRange {
    std::size_t lower = 0;
    std::size_t upper = 0;  // one past the last byte
    bool empty() const { return upper <= lower; }
    bool operator==(const ByteRange&) const = default;
};

namespace TextForms {

struct NormalizedForm {
    std::string normalized;  // never empty
    int wordCount = 0;  // pieces between single spaces
    std::optional<std::string> matchedAlias;  // absent for the term's own text
    bool operator==(const NormalizedForm&) const = default;
};

struct TermFormKey {
    std::string text;
    std::vector<std::string> aliases;  // empty when the term has none
    auto operator<=>(const TermFormKey&) const = default;
};

using TermForms = std::map<TermFormKey, std::vector<NormalizedForm>>;

// Lower-cased letters, marks, numbers, "-" and "'" with single spaces for runs of tabs,
// line feeds and spaces; every other character is dropped without a trace ("e.g." is "eg").
std::string normalizeForSimilarity(std::string_view text);
// normalizeForSimilarity after U+2019 becomes an apostrophe: the canonical key of a word.
std::string canonicalKey(std::string_view text);
// 1 − Levenshtein distance / longer length over characters, case-insensitive; 1 for two
// empty texts.
float stringSimilarity(std::string_view first, std::string_view second);
// Number of non-empty pieces between U+0020.
int wordCount(std::string_view normalized);

// The term's own text, then each alias; empty and repeated forms dropped (the first wins).
std::vector<NormalizedForm> normalizedForms(std::string_view canonicalTerm, const std::vector<std::string>& aliases);
// Per term: its forms together with the aliases of every term of the same lower-cased text.
TermForms prepareNormalizedForms(const CustomVocabularyContext& vocabulary);
TermFormKey termFormKey(const CustomVocabularyTerm& term);
// The prepared forms of the term, else computed against the vocabulary the same way.
std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term, const TermForms& prepared,
                                                 const CustomVocabularyContext& vocabulary);

// The replacement with its first character upper-cased when the original starts with an
// upper-case character and the replacement with a lower-case one.
std::string preserveCapitalization(std::string_view original, std::string_view replacement);

// The bytes between the offsets, when they are in range and fall on character boundaries.
std::optional<std::string> substring(std::string_view text, ByteRange range);
// The byte range of each base word in the text, when the words can be read out of it in
// exactly one way with nothing alphanumeric between, before or after them; quotation
// marks and sentence punctuation around a word are left out of its range.
std::vector<std::optional<ByteRange>> alignBaseWordsToUTF8Ranges(std::string_view baseText,
                                                                 const std::vector<std::string>& baseWords);

}  // namespace TextForms
}  // namespace sonavel
