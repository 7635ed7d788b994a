#include "sonavel/tts/shared/phoneme-chunker.hpp"

#include <stdexcept>

#include "platform/unicode/unicode.hpp"

namespace sonavel::PhonemeChunker {
namespace {

// Cutting looks at an item's first scalar; trimming demands that every scalar is white space.
// The two differ for a space carrying a combining mark.
bool isWhitespace(std::string_view item) {
    const auto scalars = platform::toScalars(item);
    return !scalars.empty() && platform::isWhiteSpace(scalars.front());
}

bool isTrimmed(std::string_view item) {
    for (char32_t scalar : platform::toScalars(item)) {
        if (!platform::isWhitespaceOrNewline(scalar)) return false;
    }
    return true;
}

void appendTrimmed(std::vector<ChunkRange>& ranges, const std::vector<std::string_view>& items, std::size_t lower,
                   std::size_t upper) {
    while (lower < upper && isTrimmed(items[lower])) ++lower;
    while (upper > lower && isTrimmed(items[upper - 1])) --upper;
    if (lower < upper) ranges.push_back({lower, upper});
}

}  // namespace

const BoundarySet& defaultBoundaryPunctuation() {
    static const BoundarySet set = {",", ".", ";", ":", "!", "?", "\u2026", "\u2014", "/"};
    return set;
}

std::vector<ChunkRange> chunkRanges(const std::vector<std::string_view>& items, std::size_t maxLength,
                                    const BoundarySet& boundaryPunctuation) {
    if (maxLength == 0) throw std::invalid_argument("PhonemeChunker needs a maximum length of at least 1");
    std::vector<ChunkRange> ranges;
    const std::size_t count = items.size();
    if (count <= maxLength) {
        appendTrimmed(ranges, items, 0, count);
        return ranges;
    }
    std::size_t start = 0;
    while (start < count && isWhitespace(items[start])) ++start;
    while (count - start > maxLength) {
        const std::size_t limit = start + maxLength;
        std::size_t cut = limit;  // a hard cut inside a word when nothing better is in reach
        // The start itself is never a candidate, so every pass moves on by one item at least.
        for (std::size_t i = limit - 1; i > start; --i) {
            if (isWhitespace(items[i]) || boundaryPunctuation.contains(items[i])) {
                cut = i + 1;
                break;
            }
        }
        appendTrimmed(ranges, items, start, cut);
        start = cut;
        while (start < count && isWhitespace(items[start])) ++start;
    }
    if (start < count) appendTrimmed(ranges, items, start, count);
    return ranges;
}

std::vector<std::string> chunk(std::string_view text, std::size_t maxLength, const BoundarySet& boundaryPunctuation,
                               bool countsUnicodeScalars) {
    const auto items = countsUnicodeScalars ? platform::scalarSlices(text) : platform::graphemeClusters(text);
    std::vector<std::string> pieces;
    for (const auto& range : chunkRanges(items, maxLength, boundaryPunctuation)) {
        // Items are consecutive slices of the text, so a range is one slice of it.
        const char* begin = items[range.lowerBound].data();
        const char* end = items[range.upperBound - 1].data() + items[range.upperBound - 1].size();
        pieces.emplace_back(begin, end);
    }
    return pieces;
}

}  // namespace sonavel::PhonemeChunker
