#pragma once
// The plain text rules of the user's vocabulary: wherever recognised words spell out a
// misheard spelling as whole words, the term takes their place. No audio or model needed.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/vocabulary/vocabulary.hpp"
#include "transcription/segment.hpp"

namespace transcription {

namespace VocabularyRescoring {

// One text rule.
struct Replacement {
    std::string original;  // one or more words separated by blanks
    std::string replacement;  // inserted exactly as written

    bool operator==(const Replacement&) const = default;
};

// One rule per misheard spelling (the spelling to the term), in file order of the terms
// and of their spellings; terms without spellings give none.
std::vector<Replacement> aliasReplacements(const std::vector<tarnwick::VocabularyTerm>& terms);

// The characters after the last letter or number (all of them when there is none).
std::string trailingPunctuation(std::string_view text);

}  // namespace VocabularyRescoring

namespace VocabularyAliases {

// The text with everything that is not a letter, mark or number removed from both ends,
// lower-cased: "(Kwor," has the key "kwor".
std::string wordKey(std::string_view text);
// The characters before the first letter or number (all of them when there is none).
std::string leadingRun(std::string_view text);
// The word keys of a rule's text split at blanks (U+0020 only), empty keys dropped.
std::vector<std::string> ruleWords(std::string_view original);

struct Applied {
    std::vector<Segment> segments;
    std::vector<std::string> applied;  // replacement texts used, each once, by first use
};

// One segment per word. At each position the rule of most words wins (equal lengths: the
// earlier rule) when the word keys (letters, marks and numbers inward from both ends,
// lower-cased) of the next segments equal its words; the matched segments become one
// that keeps the first one's leading and the last one's trailing punctuation.
Applied apply(const std::vector<VocabularyRescoring::Replacement>& rules, std::span<const Segment> segments);
// The same over the white-space separated words of a text: unchanged when nothing
// matched, else the words joined by single blanks.
std::string apply(const std::vector<VocabularyRescoring::Replacement>& rules, std::string_view text);

}  // namespace VocabularyAliases
}  // namespace transcription
