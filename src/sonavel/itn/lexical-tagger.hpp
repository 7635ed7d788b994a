#pragma once
// The lexical class of a word in its sentence, as the text normaliser bridge asks for it.

#include <cstddef>
#include <optional>
#include <string_view>

namespace sonavel {

enum class LexicalClass { noun, verb, adjective, adverb, other };

class LexicalTagger {
public:
    virtual ~LexicalTagger() = default;
    // The class of the word that starts at byteOffset in text, or none when it cannot tell.
    virtual std::optional<LexicalClass> tag(std::string_view text, std::size_t byteOffset) const = 0;
};

// A small rule-based tagger of our own: a word after a determiner, a possessive, a number or
// an adjective-like word is a noun; after "to" or a modal it is a verb; otherwise it does
// not tell.
class RuleBasedLexicalTagger : public LexicalTagger {
public:
    std::optional<LexicalClass> tag(std::string_view text, std::size_t byteOffset) const override;
};

}  // namespace sonavel
