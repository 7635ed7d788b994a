#pragma once
// Cuts a long phoneme string into pieces no longer than a model call takes, preferring to
// cut after a space or a boundary mark so that each piece is a natural phrase.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::PhonemeChunker {

// Items (characters) compare as their UTF-8 text.
using BoundarySet = std::set<std::string, std::less<>>;

// , . ; : ! ? … — /
const BoundarySet& defaultBoundaryPunctuation();

// A half-open range of item positions.
struct ChunkRange {
    std::size_t lowerBound = 0;
    std::size_t upperBound = 0;
    std::size_t size() const { return upperBound - lowerBound; }
    bool operator==(const ChunkRange&) const = default;
};

// Ranges in order, never overlapping, never empty, none starting or ending with an item made
// only of white space, none longer than maxLength items. Throws std::invalid_argument for a
// maximum of 0.
std::vector<ChunkRange> chunkRanges(const std::vector<std::string_view>& items, std::size_t maxLength,
                                    const BoundarySet& boundaryPunctuation);

// The same on a text, the pieces as texts. The items are the text's user-perceived characters,
// or, with countsUnicodeScalars, its scalars (what the Kokoro vocabulary limits), so that a
// character of several scalars may be cut between them.
std::vector<std::string> chunk(std::string_view text, std::size_t maxLength, const BoundarySet& boundaryPunctuation,
                               bool countsUnicodeScalars);

}  // namespace sonavel::PhonemeChunker
