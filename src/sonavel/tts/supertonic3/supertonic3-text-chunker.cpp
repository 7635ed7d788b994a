/*
 * Splits text top down and packs the pieces greedily. Each level cuts its input at one kind of
 * boundary and hands the pieces to pack, which joins neighbours while they fit and passes a piece
 * that is too long to the next finer level through a callback. All levels append to the same
 * vector, so chunks come out in reading order. Nothing is kept between calls.
 */
#include "sonavel/tts/supertonic3/supertonic3-text-chunker.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <optional>

#include "platform/unicode/regular-expression.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel::Supertonic3TextChunker {
namespace {

using platform::RegularExpression;

// Matched as suffixes with exact case, so "etc." at the real end of a sentence also holds it
// together with the next one.
constexpr std::array<std::string_view, 21> sentenceEndExceptions = {
    "Dr.", "Mr.", "Mrs.", "Ms.", "Prof.", "Sr.", "Jr.", "St.", "Ave.", "Rd.", "Blvd.",
    "Dept.", "Inc.", "Ltd.", "Co.", "Corp.", "etc.", "vs.", "i.e.", "e.g.", "Ph.D."};

// The limit in Supertonic3UnicodeProcessor::encode counts code points after decomposition, tags
// included, so the two measures differ: an accented e is one character here and two there.
std::size_t characters(std::string_view text) { return platform::graphemeClusters(text).size(); }
std::string trimmed(std::string_view text) { return platform::trimmingWhitespaceAndNewlines(text); }

// A pattern that cannot be built leaves its step out.
std::optional<RegularExpression> compiled(std::string_view pattern) {
    try {
        return RegularExpression(pattern);
    } catch (const platform::RegularExpressionError&) {
        return std::nullopt;
    }
}

std::vector<std::string> splitParagraphs(std::string_view text) {
    // The greedy \s* takes a run of blank lines as one break, including lines that hold only
    // spaces.
    const auto blankLine = compiled("\\n\\s*\\n");
    if (!blankLine) return {std::string(text)};
    const auto matches = blankLine->allMatches(text);
    if (matches.empty()) return {std::string(text)};
    std::vector<std::string> paragraphs;
    std::size_t start = 0;
    for (const auto& match : matches) {
        paragraphs.emplace_back(text.substr(start, match.range().begin - start));
        start = match.range().end;
    }
    if (start < text.size()) paragraphs.emplace_back(text.substr(start));
    return paragraphs;
}

bool endsWithException(std::string_view candidate) {
    return std::any_of(sentenceEndExceptions.begin(), sentenceEndExceptions.end(),
                       [candidate](std::string_view exception) { return candidate.ends_with(exception); });
}

std::vector<std::string> splitSentences(std::string_view text) {
    const auto sentenceEnd = compiled("([.!?])\\s+");
    if (!sentenceEnd) return {std::string(text)};
    std::vector<std::string> sentences;
    std::size_t cursor = 0;
    for (const auto& match : sentenceEnd->allMatches(text)) {
        // Rebuilds the sentence so far up to its mark, without the white space that follows, so
        // that the suffix test can work.
        const std::string candidate = trimmed(text.substr(cursor, match.range().begin - cursor)) + std::string(*match.text(1));
        // cursor stays put, so the abbreviation remains in the sentence being gathered. "Mr. Lee
        // left. He ran." skips the match after "Mr", yields "Mr. Lee left. " at the second, and
        // leaves "He ran." as the remainder.
        if (endsWithException(candidate)) continue;
        sentences.emplace_back(text.substr(cursor, match.range().end - cursor));
        cursor = match.range().end;
    }
    if (sentences.empty()) return {std::string(text)};
    if (cursor < text.size()) sentences.emplace_back(text.substr(cursor));
    return sentences;
}

// The packing every level shares: pieces joined by separator while the chunk stays within
// maxLen; a piece longer than maxLen flushes the chunk and goes to the next level down.
void pack(const std::vector<std::string>& pieces, std::string_view separator, std::size_t maxLen, std::vector<std::string>& chunks,
          const std::function<void(const std::string&)>& packLonger) {
    std::string current;
    // Does nothing for an empty chunk, so it can be called freely before a long piece and at the
    // end.
    const auto emit = [&] {
        std::string done = trimmed(current);
        if (!done.empty()) chunks.push_back(std::move(done));
        current.clear();
    };
    for (const auto& raw : pieces) {
        const std::string piece = trimmed(raw);
        if (piece.empty()) continue;
        const std::size_t length = characters(piece);
        if (length > maxLen) {
            // The gathered chunk must go out before the long piece is split, or the text would
            // change order.
            emit();
            packLonger(piece);
        } else if (!current.empty() && characters(current) + characters(separator) + length > maxLen) {
            // With maxLen 10, "abcd" and "efghi" joined by ", " would need 4 + 2 + 5 = 11, so a
            // new chunk starts; a four-letter piece makes 10 and still fits.
            emit();
            current = piece;
        } else if (!current.empty()) {
            current.append(separator).append(piece);
        } else {
            current = piece;
        }
    }
    emit();
}

void packWords(const std::string& text, std::size_t maxLen, std::vector<std::string>& chunks) {
    std::vector<std::string> words;
    std::string word;
    for (const char32_t scalar : platform::toScalars(text)) {
        if (platform::isWhitespaceOrNewline(scalar)) {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is cleared before the next word.
            word.clear();
        } else {
            platform::appendUtf8(word, scalar);
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    // Words are the finest level: a longer one is stored whole, which ends the descent.
    pack(words, " ", maxLen, chunks, [&chunks](const std::string& longWord) { chunks.push_back(longWord); });
}

void packCommas(const std::string& text, std::size_t maxLen, std::vector<std::string>& chunks) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    // A byte search is enough, as no byte of a multi-byte UTF-8 character equals a comma. The
    // commas are dropped here and return through pack's separator, so a comma that falls between
    // two chunks is not in the output.
    for (std::size_t comma = text.find(','); comma != std::string::npos; comma = text.find(',', start)) {
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    pieces.push_back(text.substr(start));
    pack(pieces, ", ", maxLen, chunks, [maxLen, &chunks](const std::string& piece) { packWords(piece, maxLen, chunks); });
}

void packSentences(const std::string& text, std::size_t maxLen, std::vector<std::string>& chunks) {
    pack(splitSentences(text), " ", maxLen, chunks, [maxLen, &chunks](const std::string& sentence) { packCommas(sentence, maxLen, chunks); });
}

}  // namespace

std::vector<std::string> chunk(std::string_view text, std::size_t maxLen) {
    const std::string whole = trimmed(text);
    std::vector<std::string> chunks;
    if (whole.empty()) return chunks;
    for (const auto& raw : splitParagraphs(whole)) {
        std::string paragraph = trimmed(raw);
        if (paragraph.empty()) continue;
        // A paragraph that fits keeps its inner line breaks and spacing; only longer ones are
        // taken apart and rejoined. With maxLen 0 every word becomes its own chunk.
        if (characters(paragraph) > maxLen) {
            packSentences(paragraph, maxLen, chunks);
        } else {
            chunks.push_back(std::move(paragraph));
        }
    }
    return chunks;
}

}  // namespace sonavel::Supertonic3TextChunker
