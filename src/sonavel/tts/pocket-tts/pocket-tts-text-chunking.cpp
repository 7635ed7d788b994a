/*
 * Cuts text into chunks whose tokens, together with the voice and the frames they are expected to
 * produce, fit the model's cache. Text is first cleaned to single spaces, then split into
 * sentences; a sentence that is too large is split at clause marks, and a clause that is still too
 * large between words. Small neighbours are afterwards joined up to a preferred size. One fit test
 * serves these stages and measures text in its normalised form, the form the generator encodes.
 * Characters and words are mostly held as views, so the string they came from must outlive them.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-text-chunking.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "platform/unicode/regular-expression.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/pocket-tts/pocket-tts-constants-loader.hpp"
#include "sonavel/tts/pocket-tts/sentence-piece-tokenizer.hpp"

namespace sonavel::PocketTtsSynthesizer {
namespace {

using Characters = std::vector<std::string_view>;

// A character's properties are those of its first scalar.
char32_t firstScalar(std::string_view character) {
    // A UTF-8 scalar takes at most four bytes, so the cut keeps the first one whole; damage to a
    // later one does not matter because just the front is returned.
    const auto scalars = platform::toScalars(character.substr(0, std::min<std::size_t>(character.size(), 4)));
    return scalars.empty() ? U'\0' : scalars.front();
}
bool isLetter(std::string_view character) { return platform::isLetter(firstScalar(character)); }
bool isNumber(std::string_view character) { return platform::hasNumericType(firstScalar(character)); }
bool isUppercase(std::string_view character) { return platform::isUppercase(firstScalar(character)); }
bool isWhiteSpace(std::string_view character) {
    const char32_t scalar = firstScalar(character);
    return platform::isWhiteSpace(scalar) || platform::isWhitespaceOrNewline(scalar);
}
bool isSpaceOrTab(std::string_view character) { return platform::isSpaceSeparatorOrTab(firstScalar(character)); }

bool isClosingPunctuation(std::string_view character) {
    static const std::set<std::string_view> closing = {"\"", "'", ")", "]", "\u00BB", "\u201D", "\u2019"};
    return closing.contains(character);
}
bool isSentenceMark(std::string_view character) { return character == "." || character == "!" || character == "?"; }

const std::set<std::string, std::less<>>& abbreviationsFor(PocketTtsLanguage language) {
    // Entries are lower case and lack their final period, because splitSentences strips that
    // period and lowers the word before the lookup. Inner periods stay, as in "e.g".
    static const std::set<std::string, std::less<>> english = {
        "dr",  "mr",  "mrs", "ms",  "prof", "sr",  "jr",   "st",  "vs",  "etc", "inc", "ltd",  "co",
        "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt", "cpl", "pvt",
        "capt", "lt",  "col", "maj", "cmdr", "adm", "rev", "sen", "rep", "e.g", "i.e"};
    static const std::set<std::string, std::less<>> french = {
        "m",  "mm", "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",  "drs", "pr", "prs", "me",
        "mes", "st", "ste", "sts", "stes", "etc", "cf", "ibid", "op", "cit", "ndlr", "nb", "p", "pp",
        "vol", "chap", "tome", "fig", "av", "bd", "bld", "rte", "no", "nos"};
    return language == PocketTtsLanguage::french24L ? french : english;
}

std::string joined(const Characters& characters, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t k = from; k < to; ++k) text += characters[k];
    return text;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement that contains the pattern is
    // not replaced again. The pattern must not be empty, since an empty one matches at each
    // position and the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string cleaned(std::string_view text, PocketTtsLanguage language) {
    std::string result = platform::trimmingWhitespaceAndNewlines(text);
    replaceAll(result, "\u2018", "'");
    replaceAll(result, "\u2019", "'");
    replaceAll(result, "\u201C", "\"");
    replaceAll(result, "\u201D", "\"");
    if (language == PocketTtsLanguage::french24L) {
        replaceAll(result, "\u00AB", "\"");
        replaceAll(result, "\u00BB", "\"");
        replaceAll(result, "\u00A0", " ");
        replaceAll(result, "\u202F", " ");
    }
    // Comes last so that spaces made from the French no-break spaces collapse too. Later steps
    // that look for a plain ' ' depend on this: a line break inside a sentence becomes a word gap
    // they can see.
    static const platform::RegularExpression whiteSpaceRun("\\s+");
    return whiteSpaceRun.replacingMatches(result, [](const platform::RegexMatch&) { return std::string(" "); });
}

std::vector<std::string_view> spaceSeparated(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further space the piece runs to the end, and start then becomes size + 1,
        // which ends the loop. Runs of spaces give empty pieces that are dropped: "a  b" yields
        // "a" and "b".
        const auto space = std::min(text.find(' ', start), text.size());
        if (space > start) pieces.push_back(text.substr(start, space - start));
        start = space + 1;
    }
    return pieces;
}

std::string joinedWords(const std::vector<std::string_view>& words, std::size_t from, std::size_t to) {
    std::string text;
    for (std::size_t k = from; k < to; ++k) {
        if (k > from) text += ' ';
        text += words[k];
    }
    return text;
}

std::int64_t tokenCount(const SentencePieceTokenizer& tokenizer, std::string_view text) {
    return text.empty() ? 0 : static_cast<std::int64_t>(tokenizer.encode(text).size());
}

// The limits a candidate text is held to.
struct FitTest {
    // Held by reference, so a FitTest must not outlive the tokenizer it was made with.
    const SentencePieceTokenizer& tokenizer;
    std::int64_t maxTokens;
    // When absent, the cache check is skipped and the token limit alone decides.
    std::optional<std::int64_t> voiceCachePosition;
    PocketTtsLanguage language;
    std::int64_t cacheLen;

    bool operator()(std::string_view text, bool isMidSentence = false) const {
        // Normalising can add a capital, a period or leading spaces, so the count is taken on the
        // result rather than on the raw candidate.
        const auto normalized = normalizeText(text, isMidSentence, language).text;
        const auto count = tokenCount(tokenizer, normalized);
        if (count > maxTokens) return false;
        // The voice, the text and the generated frames share one cache. 40 tokens in 20 words
        // beside a voice of 126 positions need 40 + 126 + 150 = 316, which fits a length of 512.
        return !voiceCachePosition || count + *voiceCachePosition + estimateRequiredCacheFrames(normalized) <= cacheLen;
    }
};

// The fewest pieces, found backwards: the starts of the pieces from the last one back, after n.
std::vector<std::size_t> backwardBoundaries(const std::vector<std::string_view>& words, const FitTest& fits) {
    const std::size_t n = words.size();
    // The list runs downwards from n to 0, so it has one entry more than there are pieces, and
    // entry k is the earliest word from which k pieces can cover the rest. With 10 words and at
    // most 4 fitting together it becomes {10, 6, 2, 0}.
    std::vector<std::size_t> boundaries = {n};
    for (std::size_t end = n; end > 0;) {
        std::size_t start = 0;
        if (end > 1) {
            // The first start tried is end - 2, so a single word is accepted untested. That
            // guarantees progress even when one word alone is too large.
            for (std::size_t s = end - 1; s-- > 0;) {
                if (!fits(joinedWords(words, s, end))) {
                    start = s + 1;
                    break;
                }
            }
        }
        boundaries.push_back(start);
        end = start;
    }
    return boundaries;
}

// The ends of m pieces whose token counts come closest to an even share, each moved back until it fits.
std::vector<std::size_t> balancedEnds(const std::vector<std::string_view>& words, const std::vector<std::size_t>& boundaries,
                                      const std::vector<std::int64_t>& prefix, std::size_t m, const FitTest& fits) {
    const std::size_t n = words.size();
    std::vector<std::size_t> ends;
    std::size_t start = 0;
    for (std::size_t k = 0; k + 1 < m; ++k) {
        const std::size_t remaining = m - k - 1;
        // The share is worked out again from the tokens still left, so a piece that came out long
        // or short is evened out over the following ones.
        const double target = static_cast<double>(prefix[n] - prefix[start]) / static_cast<double>(m - k);
        // An end before lo would leave more words than the remaining pieces can hold, and one
        // after hi would leave some piece without a word. For 10 words in 3 pieces with boundaries
        // {10, 6, 2, 0}, the first end lies between 2 and 8.
        const std::size_t lo = std::max(boundaries[remaining], start + 1);
        const std::size_t hi = n - remaining;
        const auto distance = [&](std::size_t end) {
            return std::abs(static_cast<double>(prefix[end] - prefix[start]) - target);
        };
        std::size_t i = lo;
        bool stopped = false;
        // Prefix sums do not fall, so the distance shrinks and then grows, and the walk can stop
        // at the first end that is no better. In the same example, at one token per word, the
        // target is 3.33 and the walk goes from 2 to 3 and stops, as 4 is farther off.
        while (i < hi) {
            if (distance(i + 1) < distance(i)) {
                ++i;
            } else {
                stopped = true;
                break;
            }
        }
        // From here the end moves back until the piece fits, but not below lo. A piece may
        // therefore still be too large, which everyPieceFits finds out afterwards.
        std::size_t end = stopped ? i : std::max(lo, hi);
        while (end > lo && !fits(joinedWords(words, start, end))) --end;
        ends.push_back(end);
        start = end;
    }
    ends.push_back(n);
    return ends;
}

// Fills each piece from the front until the next word no longer fits, giving {4, 8, 10} for 10
// words with room for 4. The first word of a piece is taken untested, so the loop advances even
// past an oversized word.
std::vector<std::size_t> forwardGreedyEnds(const std::vector<std::string_view>& words, const FitTest& fits) {
    const std::size_t n = words.size();
    std::vector<std::size_t> ends;
    for (std::size_t start = 0; start < n;) {
        std::size_t end = start + 1;
        for (std::size_t candidate = start + 2; candidate <= n && fits(joinedWords(words, start, candidate)); ++candidate)
            end = candidate;
        ends.push_back(end);
        start = end;
    }
    return ends;
}

bool everyPieceFits(const std::vector<std::string_view>& words, const std::vector<std::size_t>& ends, const FitTest& fits) {
    std::size_t start = 0;
    for (const auto end : ends) {
        // A single word cannot be divided here, so it is let through; testing it would reject a
        // division that has no better alternative.
        if (end - start > 1 && !fits(joinedWords(words, start, end))) return false;
        start = end;
    }
    return true;
}

// A last piece of one word takes the previous piece's last word, when both still fit.
void mendOrphan(std::vector<std::string>& pieces, const FitTest& fits) {
    if (pieces.size() < 2) return;
    auto& last = pieces.back();
    auto& before = pieces[pieces.size() - 2];
    const auto lastWords = spaceSeparated(last);
    const auto beforeWords = spaceSeparated(before);
    if (lastWords.size() != 1 || beforeWords.size() < 2) return;
    // Both new strings are built before either piece is overwritten, because the words are views
    // into those pieces. "one two three" and "four" become "one two" and "three four".
    auto shortened = joinedWords(beforeWords, 0, beforeWords.size() - 1);
    auto lengthened = std::string(beforeWords.back()) + " " + last;
    if (!fits(shortened) || !fits(lengthened)) return;
    before = std::move(shortened);
    last = std::move(lengthened);
}

}  // namespace

std::int64_t estimateRequiredCacheFrames(std::string_view text) {
    std::int64_t words = 0;
    bool inWord = false;
    for (const auto character : platform::graphemeClusters(text)) {
        const bool white = isWhiteSpace(character);
        if (!white && !inWord) ++words;
        inWord = !white;
    }
    // Half a second per word plus two seconds, at 12.5 frames per second, rounded up: 10 words
    // give 7 seconds and 88 frames. Even an empty text asks for 25.
    const double seconds = static_cast<double>(words) * 0.5 + 2.0;
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(seconds * 12.5)));
}

std::string withTerminalPunctuation(std::string_view text) {
    const auto characters = platform::graphemeClusters(text);
    std::size_t coreEnd = characters.size();
    while (coreEnd > 0 && (characters[coreEnd - 1] == " " || isClosingPunctuation(characters[coreEnd - 1]))) --coreEnd;
    // Nothing but spaces and closing marks, or no text at all, is returned unchanged instead of
    // gaining a period.
    if (coreEnd == 0) return std::string(text);
    const auto last = characters[coreEnd - 1];
    if (isSentenceMark(last) || last == "\u2026") return std::string(text);
    const auto isClauseEnd = [](std::string_view c) {
        return c == "," || c == ";" || c == ":" || c == "\u2014" || c == "\u2013" || c == "-";
    };
    if (isClauseEnd(last)) {
        // A whole run of clause marks and spaces gives way to one period, and the closing marks
        // are put back behind it, so that wait," becomes wait." while spaces among them are
        // dropped. Text made up of clause marks alone becomes empty.
        std::size_t kept = coreEnd;
        while (kept > 0 && (characters[kept - 1] == " " || isClauseEnd(characters[kept - 1]))) --kept;
        if (kept == 0) return {};
        auto result = joined(characters, 0, kept) + ".";
        for (std::size_t k = coreEnd; k < characters.size(); ++k)
            if (isClosingPunctuation(characters[k])) result += characters[k];
        return result;
    }
    // Here the period goes after any closing marks: He said "yes" becomes He said "yes".
    return std::string(text) + ".";
}

NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language) {
    auto result = cleaned(text, language);
    // A piece from inside a sentence keeps its case and its ending, since a capital or a period
    // would present it as a sentence of its own.
    if (!isMidSentence) {
        const auto characters = platform::graphemeClusters(result);
        if (!characters.empty() && isLetter(characters.front())) {
            const auto first = characters.front();
            // Uppercasing may change the byte length, so the old first character is cut off by its
            // own size. The characters are views into result and must not be used after this
            // assignment.
            result = platform::uppercased(first) + result.substr(first.size());
        }
        result = withTerminalPunctuation(result);
    }
    // Short text gets eight leading spaces and its own count of frames after end of speech. Pieces
    // from inside a sentence are exempt however few words they have.
    const auto words = static_cast<std::int64_t>(spaceSeparated(result).size());
    if (!isMidSentence && words < PocketTtsConstants::shortTextWordThreshold)
        return {std::string(8, ' ') + result, PocketTtsConstants::shortTextPadFrames};
    return {std::move(result), PocketTtsConstants::longTextExtraFrames};
}

std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language) {
    const auto& abbreviations = abbreviationsFor(language);
    const auto characters = platform::graphemeClusters(text);
    std::vector<std::string> sentences;
    std::string current;
    const auto endSentence = [&] {
        auto trimmed = platform::trimmingSpacesAndTabs(current);
        if (!trimmed.empty()) sentences.push_back(std::move(trimmed));
        current.clear();
    };
    for (std::size_t k = 0; k < characters.size(); ++k) {
        const auto character = characters[k];
        current += character;
        if (!isSentenceMark(character)) continue;
        const bool isLast = k + 1 == characters.size();
        // In a run such as "?!" or "..." the last mark decides, so the run stays with its
        // sentence.
        if (!isLast && isSentenceMark(characters[k + 1])) continue;
        // A period is ambiguous where the other marks are not. "Dr. Smith paid 3.50. He left."
        // gives two sentences: "Dr" is an abbreviation, the period in 3.50 is followed by a digit,
        // and the next one by a space.
        if (character == ".") {
            auto before = platform::trimmingSpacesAndTabs(current);
            before.pop_back();  // this period
            const auto words = spaceSeparated(before);
            const std::string_view lastWord = words.empty() ? std::string_view(before) : words.back();
            // An abbreviation holds the sentence open even at the end of the text; the closing
            // call after the loop then collects it.
            if (abbreviations.contains(platform::lowercased(lastWord))) continue;
            const auto wordCharacters = platform::graphemeClusters(lastWord);
            // A single capital is taken for an initial, as in "J. Smith".
            if (wordCharacters.size() == 1 && isUppercase(wordCharacters.front())) continue;
            if (isLast) {
                endSentence();
                continue;
            }
            if (isLetter(characters[k + 1]) || isNumber(characters[k + 1])) continue;
        } else if (isLast) {
            endSentence();
            continue;
        }
        while (k + 1 < characters.size() && isClosingPunctuation(characters[k + 1])) current += characters[++k];
        // Closing quotes and brackets after the mark were taken in first, so "Go!" keeps its final
        // quote instead of passing it to the next sentence.
        endSentence();
    }
    // Collects whatever follows the last sentence end, including text without a final mark.
    endSentence();
    return sentences;
}

std::vector<ClausePart> clauseParts(std::string_view text) {
    const auto characters = platform::graphemeClusters(text);
    std::vector<ClausePart> parts;
    std::string current;
    bool pendingSpace = false;
    std::vector<bool> brackets;
    const auto flush = [&] {
        const auto trimmed = platform::trimmingSpacesAndTabs(current);
        if (!trimmed.empty()) {
            const auto currentCharacters = platform::graphemeClusters(current);
            // Trimming removes the spaces at a part's edges, so spaced records whether one stood
            // before it, at its own start or at the end of the previous part. Rejoining then
            // restores "a:b" without a space and "a: b" with one.
            const bool spaced = pendingSpace || isSpaceOrTab(currentCharacters.front());
            parts.push_back({trimmed, spaced});
            pendingSpace = isSpaceOrTab(currentCharacters.back());
        } else if (!current.empty()) {
            pendingSpace = true;
        }
        current.clear();
    };
    for (std::size_t k = 0; k < characters.size(); ++k) {
        const auto character = characters[k];
        const bool spaceBefore = k > 0 && characters[k - 1] == " ";
        const bool spaceAfter = k + 1 < characters.size() && characters[k + 1] == " ";
        if (character == "(" || character == "[") {
            // The stack remembers whether each open bracket followed a space, so the closing one
            // splits only in that case. "word (aside) more" gives three parts, while "f(x) y"
            // stays in one.
            brackets.push_back(spaceBefore);
            // An opening bracket begins the next part, so the flush comes before it is added; the
            // other marks end their part and are added first.
            if (spaceBefore) flush();
        }
        current += character;
        if (character == "\u2013" || character == "-") {
            // A dash counts as a clause mark only with a space on both sides, which keeps
            // "well-known" together.
            if (spaceBefore && spaceAfter) flush();
        } else if (character == ")" || character == "]") {
            if (!brackets.empty()) {
                const bool opened = brackets.back();
                brackets.pop_back();
                if (opened && spaceAfter) flush();
            }
        } else if (character == "\u2026") {
            if (spaceAfter) flush();
        } else if (character == ",") {
            // A comma between two numeric characters belongs to the number, as in 1,000.
            const bool betweenNumbers = k > 0 && k + 1 < characters.size() && isNumber(characters[k - 1]) && isNumber(characters[k + 1]);
            if (!betweenNumbers) flush();
        } else if (character == ";" || character == ":" || character == "\u2014") {
            flush();
        }
    }
    flush();
    return parts;
}

std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               std::int64_t maxTokens, std::optional<std::int64_t> voiceCachePosition,
                                               PocketTtsLanguage language, std::int64_t cacheLen) {
    const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language, cacheLen};
    const auto words = spaceSeparated(text);
    if (words.size() < 2) return {std::string(text)};
    const auto boundaries = backwardBoundaries(words, fits);
    const std::size_t pieceCount = boundaries.size() - 1;
    // One piece means the whole text fits already, so it goes back with its original spacing.
    if (pieceCount < 2) return {std::string(text)};

    // Entry j holds the tokens of the first j words, so a difference gives the size of a range.
    // Words are counted one by one, which is an estimate that serves the balancing; the fit tests
    // count the joined text.
    std::vector<std::int64_t> prefix = {0};
    for (const auto word : words) prefix.push_back(prefix.back() + tokenCount(tokenizer, word));
    auto ends = balancedEnds(words, boundaries, prefix, pieceCount, fits);
    // Balancing can leave a piece that does not fit, and filling from the front is the fallback,
    // at the cost of uneven pieces.
    if (!everyPieceFits(words, ends, fits)) ends = forwardGreedyEnds(words, fits);

    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (const auto end : ends) {
        pieces.push_back(joinedWords(words, start, end));
        start = end;
    }
    mendOrphan(pieces, fits);
    return pieces;
}

std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                std::int64_t maxTokens, std::optional<std::int64_t> voiceCachePosition,
                                                PocketTtsLanguage language, std::int64_t cacheLen) {
    const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language, cacheLen};
    std::vector<std::string> result;
    std::string current;
    for (const auto& part : clauseParts(sentence)) {
        // Clauses are packed into the current piece as long as the joined text fits, so a sentence
        // is cut at fewer places than it has clause marks.
        auto candidate = current.empty() ? part.text : current + (part.spaced ? " " : "") + part.text;
        if (fits(candidate)) {
            current = std::move(candidate);
            continue;
        }
        if (!current.empty()) result.push_back(std::move(current));
        current.clear();
        // The candidate may have failed because of what stood before the part, so the part is
        // tried alone before being cut between words.
        if (fits(part.text)) {
            current = part.text;
        } else {
            for (auto& piece : splitAtWordBoundaries(part.text, tokenizer, maxTokens, voiceCachePosition, language, cacheLen))
                result.push_back(std::move(piece));
        }
    }
    if (!current.empty()) result.push_back(std::move(current));
    // A sentence without clause parts is handed back as it is, so the result has at least one
    // entry.
    if (result.empty()) result.emplace_back(sentence);
    return result;
}

std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             std::int64_t maxTokens, std::optional<std::int64_t> preferredMaxTokens,
                                             std::optional<std::int64_t> voiceCachePosition, PocketTtsLanguage language,
                                             std::int64_t cacheLen) {
    // Two limits apply: budget bounds what is joined, while maxTokens bounds what a single piece
    // may hold. A sentence above the preferred size but within maxTokens is therefore left whole.
    const std::int64_t budget = preferredMaxTokens && *preferredMaxTokens < maxTokens ? *preferredMaxTokens : maxTokens;
    const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language, cacheLen};
    const auto clean = cleaned(text, language);
    if (tokenCount(tokenizer, clean) <= budget && fits(clean)) return {{clean, false}};

    std::vector<TextChunk> pieces;
    for (auto& sentence : splitSentences(clean, language)) {
        if (fits(sentence)) {
            pieces.push_back({std::move(sentence), false});
            continue;
        }
        bool first = true;
        for (auto& part : splitOversizedSentence(sentence, tokenizer, maxTokens, voiceCachePosition, language, cacheLen)) {
            // The first part still opens its sentence, so it is normalised like a full one; the
            // later parts are marked as continuing it.
            pieces.push_back({std::move(part), !first});
            first = false;
        }
    }
    // Blank text still gives one chunk, so callers can count on a non-empty list.
    if (pieces.empty()) return {{clean, false}};

    std::vector<TextChunk> chunks;
    TextChunk current = std::move(pieces.front());
    for (std::size_t k = 1; k < pieces.size(); ++k) {
        auto& next = pieces[k];
        // Joining needs equal flags, because one chunk is normalised in one way. A sentence after
        // the tail of a split one thus starts a new chunk. With a budget of 50, pieces of 20, 25
        // and 30 tokens become one chunk of about 45 and one of 30.
        if (next.isMidSentence == current.isMidSentence) {
            auto candidate = current.text + " " + next.text;
            if (tokenCount(tokenizer, candidate) <= budget && fits(candidate, current.isMidSentence)) {
                current.text = std::move(candidate);
                continue;
            }
        }
        chunks.push_back(std::move(current));
        current = std::move(next);
    }
    chunks.push_back(std::move(current));
    return chunks;
}

std::int64_t effectiveMaxTokensPerChunk(std::int64_t requested, std::int64_t voiceCachePosition, std::int64_t cacheLen) {
    if (requested < 1) throw PocketTTSError::processingFailed("PocketTTS maxTokensPerChunk must be greater than zero");
    if (voiceCachePosition < 0) throw PocketTTSError::processingFailed("PocketTTS voice cache position cannot be negative");
    // One position is held back beyond the tokens: a cache of 512 with a voice of 126 leaves 385,
    // so a request for 50 stays 50 and one for 400 becomes 385. A voice of 511 leaves 0 and
    // throws.
    const std::int64_t room = cacheLen - voiceCachePosition - 1;
    if (room > 0) return std::min(room, requested);
    throw PocketTTSError::processingFailed(fmt::format(
        "PocketTTS voice conditioning uses {} of {} cache positions, leaving too little room for generation",
        voiceCachePosition, cacheLen));
}

std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice) {
    // Without a saved cache the position follows from the prompt, one more than its length, or 0
    // when there is no prompt.
    if (!voice.cacheSnapshot) return voice.promptLength <= 0 ? 0 : voice.promptLength + 1;
    const auto& layers = voice.cacheSnapshot->layers;
    if (layers.empty()) return voice.cacheSnapshot->cacheSeqLen;
    // Layers may differ in offset, and taking the largest keeps the estimate of free room from
    // exceeding that of the fullest layer.
    return std::max_element(layers.begin(), layers.end(), [](const auto& a, const auto& b) { return a.offset < b.offset; })->offset;
}

}  // namespace sonavel::PocketTtsSynthesizer
