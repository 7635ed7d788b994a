// Word pieces: how vocabulary pieces form words, and how a re-decoded seam between the
// accepted tokens and a new window is reconciled word by word.

#include <algorithm>
#include <cstdlib>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/tdt/asr-manager.hpp"
#include "sonavel/shared/string-utils.hpp"

namespace sonavel {
namespace {

constexpr std::string_view wordMark = "\u2581";
constexpr std::string_view rightSingleQuote = "\u2019";
// Bounds the gap allowed between a word and the counterpart found by counting words back from a
// later match; 2 frames of 80 ms are 160 ms.
constexpr int alignmentToleranceFrames = 2;
// Japanese tokens count as settled only when more than 12 frames (0.96 s) older than the newest
// one.
constexpr int japaneseStableMarginFrames = 12;

bool isBoundaryPiece(std::string_view piece) { return piece.starts_with(wordMark) || piece.starts_with(' '); }

bool isJoinerPiece(std::string_view piece) { return piece == "'" || piece == rightSingleQuote || piece == "-"; }

// Empty text is not punctuation; without the size check all_of would say that it is. A bare word
// mark therefore counts as a word start in startsWordPiece.
bool onlyPunctuation(std::string_view text) {
    const auto scalars = platform::toScalars(text);
    return !scalars.empty() && std::ranges::all_of(scalars, platform::isPunctuation);
}

// A continuation piece that belongs to a word: blank, or holding a letter (any scalar
// that is not punctuation).
bool holdsWordText(std::string_view piece) {
    const auto trimmed = platform::trimmedView(piece, platform::isSpaceSeparatorOrTab);
    return trimmed.empty() || !onlyPunctuation(trimmed);
}

// The search resumes after the inserted text, so a replacement is not scanned again. An empty from
// would match at every position and never end the loop.
std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The wordExtent walk from index a itself.
std::size_t extentFrom(const std::vector<std::string>& pieces, std::size_t a) {
    // With "▁don", "'", "t", "." and a = 1, the apostrophe joins "t" and a becomes 3; the full
    // stop then ends the word, so 3 is returned.
    while (a < pieces.size()) {
        const auto& piece = pieces[a];
        if (isBoundaryPiece(piece)) break;
        if (holdsWordText(piece)) {
            ++a;
            continue;
        }
        // A joiner belongs to the word only when word text follows directly. A hyphen at the end
        // of the list or before a boundary piece stays outside.
        const bool joinsNext = isJoinerPiece(piece) && a + 1 < pieces.size() && !isBoundaryPiece(pieces[a + 1]) &&
                               holdsWordText(pieces[a + 1]);
        if (!joinsNext) break;
        a += 2;
    }
    return a;
}

bool stripsFromCore(char32_t scalar) { return platform::isSpaceSeparatorOrTab(scalar) || platform::isPunctuation(scalar); }

std::size_t characterCount(std::string_view text) { return platform::graphemeClusters(text).size(); }

// An empty string is a prefix of everything, so callers rule out empty spellings first.
bool eitherStartsWithOther(std::string_view first, std::string_view second) {
    return first.starts_with(second) || second.starts_with(first);
}

}  // namespace

// Scans from the end and stops at the first boundary piece found. Unlike startsWordPiece it also
// accepts a boundary piece of pure punctuation. A boundary at index 0 gives none, because nothing
// would be left before it.
std::optional<std::size_t> AsrManager::trailingWordStartIndex(const std::vector<std::string>& pieces) {
    for (std::size_t i = pieces.size(); i-- > 0;) {
        if (isBoundaryPiece(pieces[i])) return i >= 1 ? std::optional(i) : std::nullopt;
    }
    return std::nullopt;
}

bool AsrManager::isPunctuationPiece(std::string_view piece) {
    if (piece.starts_with(wordMark)) piece.remove_prefix(wordMark.size());
    return onlyPunctuation(platform::trimmedView(piece, platform::isSpaceSeparatorOrTab));
}

// A boundary piece with letters, or a bare mark, starts a word; "▁," does not, so stray
// punctuation never becomes a word of its own.
bool AsrManager::startsWordPiece(const std::vector<std::string>& pieces, std::size_t index) {
    if (index >= pieces.size() || !isBoundaryPiece(pieces[index])) return false;
    if (!isPunctuationPiece(pieces[index])) return true;
    // A boundary joiner opens a word when letters follow it ("▁-" then "year").
    const auto bare = platform::trimmingSpacesAndTabs(replacingAll(pieces[index], wordMark, ""));
    return isJoinerPiece(bare) && index + 1 < pieces.size() && !isBoundaryPiece(pieces[index + 1]) &&
           !isPunctuationPiece(pieces[index + 1]);
}

// The piece at from is taken without a test, so the result is at least from + 1 and loops that
// step by it always advance.
std::size_t AsrManager::wordExtent(const std::vector<std::string>& pieces, std::size_t from) {
    return extentFrom(pieces, from + 1);
}

// Marks become blanks before trimming so that the leading one is stripped with the outer
// punctuation, while inner joiners survive: "▁Don", "’", "t", "," gives "don't". Pieces with only
// marks and punctuation give an empty core, which callers must handle.
std::string AsrManager::wordCore(std::span<const std::string> pieces) {
    std::string joined;
    for (const auto& piece : pieces) joined += piece;
    joined = replacingAll(replacingAll(std::move(joined), wordMark, " "), rightSingleQuote, "'");
    return platform::trimming(platform::lowercased(joined), stripsFromCore);
}

std::vector<AsrManager::WordRecord> AsrManager::words(const std::vector<std::string>& pieces, const std::vector<int>& timestamps,
                                                      std::size_t upTo) {
    // Lists of unequal length are read only as far as the shortest.
    const std::size_t n = std::min({upTo, pieces.size(), timestamps.size()});
    std::vector<WordRecord> records;
    for (std::size_t i = 0; i < n;) {
        if (!startsWordPiece(pieces, i)) {
            ++i;
            continue;
        }
        // The extent is measured on the whole list, so it is cut back to n; a word that straddles
        // upTo is recorded with the part before it.
        const std::size_t end = std::min(wordExtent(pieces, i), n);
        records.push_back({wordCore(std::span(pieces).subspan(i, end - i)), timestamps[i], i});
        i = end;
    }
    return records;
}

std::vector<std::string> AsrManager::firstWordPieces(const std::vector<std::string>& pieces) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (startsWordPiece(pieces, i)) return {pieces.begin() + std::ptrdiff_t(i), pieces.begin() + std::ptrdiff_t(wordExtent(pieces, i))};
    }
    return {};
}

// Two spellings agree when one begins the other or when at most half of the longer one differs.
// "color" and "colour" have distance 1 and 2 ≤ 6 holds; "cat" and "dog" have distance 3 and 6 ≤ 3
// fails.
bool AsrManager::spellingsAgree(std::string_view first, std::string_view second) {
    if (first.empty() || second.empty()) return false;
    const std::size_t firstLength = characterCount(first);
    const std::size_t secondLength = characterCount(second);
    // One shared character is too little evidence: "a" would otherwise agree with every word that
    // begins with it.
    if (std::min(firstLength, secondLength) >= 2 && eitherStartsWithOther(first, second)) return true;
    return 2 * std::size_t(StringUtils::levenshteinDistance(first, second)) <= std::max(firstLength, secondLength);
}

// Empty and "<unk>" pieces are skipped because they say nothing about a word boundary; a list with
// nothing else does not open mid-word. The test is not applied to the Japanese model.
bool AsrManager::opensMidWord(const std::vector<std::string>& pieces, std::optional<AsrModelVersion> modelVersion) {
    if (modelVersion == AsrModelVersion::tdtJa) return false;
    const auto real = std::ranges::find_if(pieces, [](const std::string& piece) { return !piece.empty() && piece != "<unk>"; });
    return real != pieces.end() && !isBoundaryPiece(*real);
}

std::size_t AsrManager::stableTokenCount(const std::vector<std::string>& pieces, const std::vector<int>& timestamps,
                                         std::optional<AsrModelVersion> modelVersion) {
    // Everything before the trailing word is stable, and a list with a single word has no stable
    // token. An unknown model version takes this path too.
    if (modelVersion != AsrModelVersion::tdtJa) return trailingWordStartIndex(pieces).value_or(0);
    if (pieces.size() != timestamps.size() || pieces.empty()) return 0;
    const int latest = std::ranges::max(timestamps);
    // Frames 0, 5, 9, 20 give a limit of 8, so the first two tokens are stable. The search always
    // succeeds because the latest frame itself meets the limit.
    const auto first = std::ranges::find_if(timestamps, [&](int frame) { return frame >= latest - japaneseStableMarginFrames; });
    return std::size_t(first - timestamps.begin());
}

std::size_t AsrManager::stableStreamingTokenCount(const std::vector<int>& tokens, const std::vector<int>& timestamps) const {
    const auto attached = snapshot();
    std::vector<std::string> pieces;
    pieces.reserve(tokens.size());
    for (const int token : tokens) {
        const auto piece = attached->vocabulary.find(token);
        // An unknown id still adds an empty piece, which keeps pieces parallel to tokens and
        // timestamps.
        pieces.push_back(piece == attached->vocabulary.end() ? std::string() : piece->second);
    }
    return stableTokenCount(pieces, timestamps,
                            attached->asrModels ? std::optional(attached->asrModels->version) : std::nullopt);
}

// Works in three steps: a walk over the current words finds how far they repeat the previous ones
// or where to cut, then the number of previous tokens to keep is settled, and finally leading
// current tokens that the kept ones already hold are dropped. Throughout, e is the count of
// current tokens given up so far and never moves back.
AsrManager::SeamDrops AsrManager::reconcileFinalWindowSeam(
    const std::vector<int>& previousTokens, const std::vector<int>& previousTimestamps, std::size_t trailingWordStart,
    const std::vector<int>& currentTokens, const std::vector<int>& currentTimestamps, const std::vector<std::string>& currentPieces,
    const std::vector<std::string>& previousPieces, const std::vector<std::string>& suppressedPieces,
    const std::vector<int>& suppressedTimestamps, std::size_t stableTokenFloor, int jitterFrames, int frameTolerance) {
    const std::size_t n = previousTokens.size();
    const std::size_t t = currentTokens.size();
    const std::size_t w = trailingWordStart;
    const auto& CP = currentPieces;
    const auto& CT = currentTimestamps;
    // The trailing word must have at least one token before it and all lists must be parallel.
    // Otherwise nothing is dropped; the indexing and the maximum below rely on this.
    if (w < 1 || w >= n || previousTimestamps.size() != n || previousPieces.size() != n || CT.size() != t || CP.size() != t ||
        t < 1) {
        return {};
    }
    const int cutFrame = previousTimestamps[w];
    const int lastPrevious = previousTimestamps[n - 1];
    // True when the window reaches beyond the previous text by more than the jitter. A cut in the
    // walk, or replacing a trailing word that has a spelling, requires it, since a window that
    // ends earlier could not supply the lost text.
    const bool runsPast = std::ranges::max(CT) > lastPrevious + jitterFrames;
    const auto within = [](int a, int b, int tolerance) { return std::abs(a - b) <= tolerance; };
    const auto skippablePunctuation = [&](std::size_t e) {
        return isPunctuationPiece(CP[e]) && !startsWordPiece(CP, e) && CT[e] <= cutFrame;
    };

    // Pieces before the first boundary or loose punctuation continue a word that began before this
    // window. The walk starts after them, so they are dropped from the current tokens.
    const std::size_t leadIn = extentFrom(CP, 0);
    const auto previousWords = words(previousPieces, previousTimestamps, w);
    const std::string trailCore = wordCore(std::span(previousPieces).subspan(w));
    const auto currentWords = words(CP, CT, t);

    // The walk over the current words: a STOP keeps the previous up to its trailing word
    // (or whole), a CUT cuts it at a word the current window decoded again.
    std::size_t e = leadIn;
    std::optional<std::size_t> cut;
    std::ptrdiff_t maxConfirmed = -1;
    while (e < t) {
        if (skippablePunctuation(e)) {
            ++e;
            continue;
        }
        if (!startsWordPiece(CP, e)) break;
        const std::size_t s = wordExtent(CP, e);
        const std::string core = wordCore(std::span(CP).subspan(e, s - e));
        const int f = CT[e];
        // Beyond the trailing word's frame there is nothing earlier left to compare with.
        if (f > cutFrame + jitterFrames || core.empty()) break;

        // Searched from the end so that the latest of several equal words is taken.
        const auto confirmed = std::ranges::find_if(previousWords.rbegin(), previousWords.rend(), [&](const WordRecord& word) {
            return word.core == core && within(word.frame, f, frameTolerance);
        });
        if (confirmed != previousWords.rend()) {
            maxConfirmed = std::max(maxConfirmed, std::ptrdiff_t(confirmed->start));
            e = s;
            continue;
        }
        // This may be the trailing word itself, whole or in part, which is settled after the walk.
        if (!trailCore.empty() && eitherStartsWithOther(core, trailCore)) break;

        // Aligned by the words that follow: a later current word matching a previous one
        // places this word that many words earlier.
        std::optional<std::size_t> counterpart;
        bool aligned = false;
        // The trailing word is appended as a last reference, so it can serve as an anchor too.
        std::vector<WordRecord> reference = previousWords;
        reference.push_back({trailCore, cutFrame, w});
        std::size_t j = 0;
        for (const auto& candidate : currentWords) {
            if (candidate.start < s || candidate.frame > cutFrame + frameTolerance) continue;
            for (std::size_t k = reference.size(); k-- > 0;) {
                if (reference[k].core != candidate.core || !within(reference[k].frame, candidate.frame, frameTolerance)) continue;
                aligned = true;
                // j counts the current words between this one and the match. With three previous
                // words the trailing one has k = 3; if the very next word matches it, j = 0 and
                // the index is 2, the last previous word.
                const auto index = std::ptrdiff_t(k) - 1 - std::ptrdiff_t(j);
                if (index >= 0 && within(previousWords[std::size_t(index)].frame, f, alignmentToleranceFrames)) {
                    counterpart = previousWords[std::size_t(index)].start;
                }
                break;
            }
            // The first match decides, even if it yields no counterpart; the nearest-word test
            // then takes over.
            if (aligned) break;
            ++j;
        }
        if (!counterpart) {
            // The nearest previous word, when close and spelled alike.
            if (previousWords.empty()) break;
            const WordRecord* nearest = nullptr;
            for (const auto& word : previousWords) {
                // On a tie the later word wins.
                if (!nearest || std::abs(word.frame - f) <= std::abs(nearest->frame - f)) nearest = &word;
            }
            const int distance = std::abs(nearest->frame - f);
            // A word at least as close to the trailing word is not matched here. With f = 100,
            // cutFrame = 103 and the nearest at 96, distance 4 ≥ 3 stops the walk.
            if (distance > jitterFrames || distance >= std::abs(cutFrame - f) || !spellingsAgree(core, nearest->core)) break;
            counterpart = nearest->start;
        }
        const std::size_t l = *counterpart;
        // Cutting at or before a confirmed word would throw away text that both windows agree on.
        if (maxConfirmed >= std::ptrdiff_t(l)) break;
        // The cut must leave a token and must not reach below the stable floor. e stays on the
        // current word, which replaces the previous text from l on; when the cut is not allowed,
        // the previous wording stays and this word is skipped.
        if (l >= 1 && l >= stableTokenFloor && runsPast) {
            cut = l;
            break;
        }
        e = s;
    }

    const std::vector<std::string> remaining(CP.begin() + std::ptrdiff_t(std::min(e, t)), CP.end());
    const std::string firstCore = wordCore(firstWordPieces(remaining));
    std::optional<std::size_t> firstStart;
    for (std::size_t i = e; i < t && !firstStart; ++i) {
        if (startsWordPiece(CP, i)) firstStart = i;
    }
    bool keepAll = true;
    if (runsPast && firstStart) {
        const bool near = CT[*firstStart] <= lastPrevious + jitterFrames;
        // The trailing word gives way to a different word close to it if that word extends it
        // ("read" to "readers"), or if the window does not open with the rest of a word, or if it
        // begins before the trailing word's frame.
        keepAll = !(!firstCore.empty() && !trailCore.empty() && firstCore != trailCore && near &&
                    (firstCore.starts_with(trailCore) || leadIn == 0 || CT[0] < cutFrame));
    }
    // A trailing word that is a bare word mark (the previous window ended right after it) is
    // completed by the current word at its frame, mark included: kept, the mark would be
    // there twice.
    if (!cut && trailCore.empty() && firstStart && !firstCore.empty() && within(CT[*firstStart], cutFrame, jitterFrames)) {
        keepAll = false;
    }
    const std::size_t keep = cut ? *cut : keepAll ? n : w;
    const int lastKeptFrame = keep > 0 ? previousTimestamps[keep - 1] : -1;

    bool trailingSuppressed = false;
    // A trailing word found among the suppressed words blocks the skipping of its repeat below.
    // Lists of unequal length are ignored.
    if (suppressedPieces.size() == suppressedTimestamps.size()) {
        for (const auto& word : words(suppressedPieces, suppressedTimestamps, suppressedPieces.size())) {
            if (word.core == trailCore && within(word.frame, cutFrame, frameTolerance)) trailingSuppressed = true;
        }
    }
    // The window decoded the trailing word again, which the previous keeps.
    if (!cut && keepAll && firstStart && firstCore == trailCore && !trailingSuppressed &&
        within(CT[*firstStart], cutFrame, frameTolerance)) {
        e = wordExtent(CP, *firstStart);
        // When the previous text already ends in punctuation, the marks after the repeated word go
        // with it; otherwise they stay and follow the kept word.
        if (isPunctuationPiece(previousPieces[n - 1])) {
            while (e < t && isPunctuationPiece(CP[e]) && !startsWordPiece(CP, e)) ++e;
        }
    }
    // Leading tokens the kept previous already holds at about the same frames. Each kept
    // token stands for one window token only, those dropped above included, so that a word
    // said twice ("readers read") is not taken for its own copy.
    std::vector<bool> used(keep, false);
    // Finds the unclaimed kept token with the same id and the closest frame within tolerance; on a
    // tie the earlier one.
    const auto holder = [&](std::size_t i) -> std::optional<std::size_t> {
        std::optional<std::size_t> best;
        for (std::size_t k = 0; k < keep; ++k) {
            if (used[k] || previousTokens[k] != currentTokens[i] || !within(previousTimestamps[k], CT[i], frameTolerance)) continue;
            if (!best || std::abs(previousTimestamps[k] - CT[i]) < std::abs(previousTimestamps[*best] - CT[i])) best = k;
        }
        return best;
    };
    // Tokens already given up claim their kept copies first, so a later repeat cannot match those.
    for (std::size_t i = 0; i < std::min(e, t); ++i) {
        if (const auto k = holder(i)) used[*k] = true;
    }
    while (e < t) {
        if (skippablePunctuation(e)) {
            ++e;
            continue;
        }
        if (CT[e] > lastKeptFrame + jitterFrames) break;
        // A word is dropped whole or not at all; a loose piece is tested alone.
        const std::size_t x = startsWordPiece(CP, e) ? wordExtent(CP, e) : e + 1;
        std::vector<std::size_t> holders;
        for (std::size_t i = e; i < x; ++i) {
            const auto k = holder(i);
            if (!k) break;
            used[*k] = true;
            holders.push_back(*k);
        }
        if (holders.size() != x - e) {
            // The claims of a partly matched word are released, and the word stays complete in the
            // current tokens.
            for (const std::size_t k : holders) used[k] = false;
            break;
        }
        e = x;
    }
    // With n = 10, a cut at 7 and e = 2, the caller drops three tokens from the end of the
    // previous list and two from the start of the current one.
    return {n - keep, e};
}

}  // namespace sonavel
