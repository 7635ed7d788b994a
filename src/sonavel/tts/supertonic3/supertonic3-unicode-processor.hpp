#pragma once
// Supertonic-3 reads code points, not phonemes: each chunk is decomposed (NFKD), cleaned of
// emoji and typographic variants, closed with a full stop when it does not end in punctuation,
// wrapped in its language's tags and turned into a row of 128 model ids with a length mask,
// through the repository's table unicode_indexer.json (element c is the id of code point c).
// Immutable once built; callable from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sonavel {

struct Supertonic3EncodedTexts {
    std::vector<std::vector<std::int64_t>> ids;  // per text 128 ids; 0 after the text
    std::vector<std::vector<float>> mask;        // per text one row of 128: 1.0 over the text, then 0.0
};

class Supertonic3UnicodeProcessor {
public:
    explicit Supertonic3UnicodeProcessor(std::vector<std::int64_t> indexer) : indexer_(std::move(indexer)) {}

    // Text i is in languages[i] (the spans have one length). Code points at or beyond the
    // table's end encode as -1. Throws Supertonic3Error: unsupportedLanguage for a code outside
    // the 32, textTooLong when a prepared text holds more than 128 code points (cutting it
    // would drop its end without a word).
    Supertonic3EncodedTexts encode(std::span<const std::string> texts, std::span<const std::string> languages) const;

    // Per length one row of maxLen values, the first min(length, maxLen) of them 1.0.
    static std::vector<std::vector<float>> mask(std::span<const std::size_t> lengths, std::size_t maxLen);

    const std::vector<std::int64_t>& indexer() const { return indexer_; }

private:
    static std::string preprocess(std::string_view text, std::string_view language);

    std::vector<std::int64_t> indexer_;
};

}  // namespace sonavel
