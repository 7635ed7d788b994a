// Joining the token streams of overlapping windows at their seams.

#include <algorithm>
#include <cmath>
#include <span>

#include "platform/unicode/unicode.hpp"
#include "sonavel/asr/parakeet/tdt/chunk-processor.hpp"
#include "sonavel/asr/parakeet/token-deduplication/sequence-matcher.hpp"

namespace sonavel {
namespace {

constexpr double mergingFrameSeconds = 0.08;

bool isWordInitial(std::string_view piece) { return piece.starts_with("\u2581") || piece.starts_with(" "); }

bool isPunctuationOrSymbol(char32_t scalar) { return platform::isPunctuation(scalar) || platform::isSymbol(scalar); }

bool isPunctuationOrSymbolPiece(std::string_view piece) {
    // Without this check the loop below would accept an empty piece as punctuation.
    if (piece.empty()) return false;
    for (const char32_t scalar : platform::toScalars(piece)) {
        if (!isPunctuationOrSymbol(scalar)) return false;
    }
    return true;
}

bool isPunctuationOrSpace(char32_t scalar) { return isPunctuationOrSymbol(scalar) || platform::isSpaceSeparatorOrTab(scalar); }

// A token together with its position in the whole left or right list. Matches count positions
// within the overlap lists, so mergeUsingMatches needs index to cut the full ones.
struct IndexedToken {
    std::size_t index;
    DecodedToken token;
    double start;
    double end;
};

// Times are compared in whole frames (twice the frame for the midpoint), so that rounding
// of frame × 0.08 never puts a token on the wrong side.
std::vector<DecodedToken> mergeByMidpoint(const std::vector<DecodedToken>& left, const std::vector<DecodedToken>& right,
                                          std::int64_t leftEndFrame, std::int64_t rightStartFrame,
                                          const std::optional<std::set<int>>& safe) {
    // With the left side ending at 111 and the right starting at 100 the doubled midpoint is 211:
    // a token at frame 105 (210) falls before the cut and is taken from the left, one at 106 (212)
    // from the right.
    const std::int64_t twiceMidpoint = leftEndFrame + rightStartFrame;
    const auto firstAtOrAfter = [&](const std::vector<DecodedToken>& tokens) {
        std::size_t i = 0;
        while (i < tokens.size() && 2 * tokens[i].timestamp < twiceMidpoint) ++i;
        return i;
    };
    std::size_t i = firstAtOrAfter(left);
    std::size_t d = firstAtOrAfter(right);
    if (safe) {
        // Both cuts move forward to a splice-safe token so that no word is split. The left one may
        // run to the end and keep the whole list; the right one stays where it was if no such
        // token follows, so its remaining tokens are not lost.
        if (i > 0 && i < left.size()) {
            while (i < left.size() && !safe->contains(left[i].token)) ++i;
        }
        if (d < right.size()) {
            std::size_t moved = d;
            while (moved < right.size() && !safe->contains(right[moved].token)) ++moved;
            if (moved < right.size()) d = moved;
        }
    }
    std::vector<DecodedToken> merged(left.begin(), left.begin() + std::ptrdiff_t(i));
    merged.insert(merged.end(), right.begin() + std::ptrdiff_t(d), right.end());
    return merged;
}

// The nearest position at or before endingAt whose id is splice-safe.
std::optional<std::size_t> wordInitialIndex(const std::vector<DecodedToken>& tokens, std::size_t endingAt,
                                            const std::set<int>& safe) {
    for (std::size_t i = endingAt + 1; i-- > 0;) {
        if (safe.contains(tokens[i].token)) return i;
    }
    return std::nullopt;
}

// Removes the result's last splice-safe token and everything after it.
bool popSeamWord(std::vector<DecodedToken>& tokens, const std::set<int>& safe) {
    // Without a splice-safe token the list stays untouched and the result is false, which sends
    // mergeUsingMatches to its other way of joining.
    for (std::size_t i = tokens.size(); i-- > 0;) {
        if (safe.contains(tokens[i].token)) {
            tokens.resize(i);
            return true;
        }
    }
    return false;
}

// Joins the lists along matched tokens: left up to the first match, then match by match, then
// right after the last one. There must be at least one match, and positions must rise on both
// sides, since the gap sizes are unsigned differences.
std::vector<DecodedToken> mergeUsingMatches(const std::vector<SequenceMatch>& matches, const std::vector<IndexedToken>& overlapLeft,
                                            const std::vector<IndexedToken>& overlapRight, const std::vector<DecodedToken>& left,
                                            const std::vector<DecodedToken>& right, const std::optional<std::set<int>>& safe,
                                            const std::optional<SeamWindows>& seam) {
    struct Anchor {
        std::size_t leftIndex;
        std::size_t rightIndex;
        DecodedToken token;
    };
    std::vector<Anchor> anchors;
    for (const auto& match : matches) {
        const auto& l = overlapLeft[match.leftStartIndex];
        const auto& r = overlapRight[match.rightStartIndex];
        DecodedToken anchor = l.token;
        // The token itself comes from the left, but its time may come from the right. With the
        // right window decoding from 100 and the left ending at 111, a match at 103 left and 104
        // right has depths 8 and 4 and keeps the left time; at 108 on both sides the right depth
        // of 8 exceeds 5 and the right time is used.
        if (seam) {
            const std::int64_t rightDepth = r.token.timestamp - seam->right.decodeStart;
            const std::int64_t leftDepth = seam->left.end - l.token.timestamp;
            if (!(rightDepth <= 5 && leftDepth >= rightDepth)) {
                anchor.timestamp = r.token.timestamp;
                anchor.duration = r.token.duration;
            }
        }
        anchors.push_back({l.index, r.index, anchor});
    }
    std::vector<DecodedToken> merged(left.begin(), left.begin() + std::ptrdiff_t(anchors.front().leftIndex));
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        merged.push_back(anchors[k].token);
        if (k + 1 == anchors.size()) break;
        // Between two matches the side with more tokens is taken whole, and a tie goes to the
        // left: one token on the left against two on the right yields the two.
        const std::size_t leftGap = anchors[k + 1].leftIndex - anchors[k].leftIndex - 1;
        const std::size_t rightGap = anchors[k + 1].rightIndex - anchors[k].rightIndex - 1;
        const bool fromRight = rightGap > leftGap;
        const auto& source = fromRight ? right : left;
        const std::size_t first = (fromRight ? anchors[k].rightIndex : anchors[k].leftIndex) + 1;
        const std::size_t count = fromRight ? rightGap : leftGap;
        // Left tokens move along with their match: if it went from frame 103 to 105, those after
        // it shift by 2. The limits below then hold them between the two matches, so the times
        // stay in order.
        const std::int64_t shift = fromRight ? 0 : anchors[k].token.timestamp - left[anchors[k].leftIndex].timestamp;
        for (std::size_t g = first; g < first + count; ++g) {
            DecodedToken token = source[g];
            if (seam) {
                token.timestamp = std::min(anchors[k + 1].token.timestamp, std::max(anchors[k].token.timestamp, token.timestamp + shift));
            }
            merged.push_back(token);
        }
    }
    const std::size_t lastLeft = anchors.back().leftIndex;
    const std::size_t lastRight = anchors.back().rightIndex;
    const std::size_t m = lastRight + 1;
    // When the last match is also the right list's last token, nothing is appended, not even left
    // tokens that come after that match.
    if (m >= right.size()) return merged;
    if (!safe || safe->contains(right[m].token)) {
        merged.insert(merged.end(), right.begin() + std::ptrdiff_t(m), right.end());
        return merged;
    }
    // The right token at m continues a word: take the word whole from the right window, or
    // complete it from the left one.
    if (const auto u = wordInitialIndex(right, lastRight, *safe); u && popSeamWord(merged, *safe)) {
        // The partly merged word was removed by popSeamWord, so the copy from the right, starting
        // at its own splice-safe token, replaces it instead of doubling it.
        merged.insert(merged.end(), right.begin() + std::ptrdiff_t(*u), right.end());
        return merged;
    }
    // Reached when either side lacks a word start to go back to. The left window's continuation
    // pieces finish the word, and the right's are skipped up to its next splice-safe token; if it
    // has none, they are appended after all.
    for (std::size_t i = lastLeft + 1; i < left.size() && !safe->contains(left[i].token); ++i) merged.push_back(left[i]);
    std::size_t next = m;
    while (next < right.size() && !safe->contains(right[next].token)) ++next;
    merged.insert(merged.end(), right.begin() + std::ptrdiff_t(next == right.size() ? m : next), right.end());
    return merged;
}

}  // namespace

bool ChunkProcessor::isPunctuationPiece(std::string_view piece) { return isPunctuationOrSymbolPiece(piece); }

std::optional<std::set<int>> ChunkProcessor::spliceSafeTokenIds(const TokenVocabulary& vocabulary) {
    // No set and an empty set mean different things to callers: without a set the merge may cut at
    // any token, while with an empty one seamGapProbes accepts no gap.
    if (vocabulary.empty()) return std::nullopt;
    std::set<int> ids;
    for (const auto& [id, piece] : vocabulary) {
        if (!piece.empty() && (isWordInitial(piece) || isPunctuationOrSymbolPiece(piece))) ids.insert(id);
    }
    return ids;
}

// Maps ids whose pieces differ only in case to one shared id, so that mergeChunks can match them.
// With "The" as 7 and "the" as 12, both map to 12, the lowercase form; with only "THE" as 3 and
// "The" as 7, both map to 3. Pieces without a variant are left out.
std::optional<std::map<int, int>> ChunkProcessor::caseVariantCanonicalIds(const TokenVocabulary& vocabulary) {
    if (vocabulary.empty()) return std::nullopt;
    std::map<std::string, std::vector<int>> groups;
    for (const auto& [id, piece] : vocabulary) groups[platform::lowercased(piece)].push_back(id);
    std::map<int, int> canonical;
    for (auto& [lower, ids] : groups) {
        if (ids.size() < 2) continue;
        std::ranges::sort(ids);  // "the first met": in id order, as the vocabulary is ordered by id
        int chosen = ids.front();
        for (const int id : ids) {
            if (vocabulary.at(id) == lower) {
                chosen = id;
                break;
            }
        }
        for (const int id : ids) canonical[id] = chosen;
    }
    if (canonical.empty()) return std::nullopt;
    return canonical;
}

// Joins two neighbouring windows, trying the most reliable evidence first: plain joining if they
// do not overlap, then one long run of equal tokens, then scattered common tokens, and last a cut
// at the midpoint. An empty side returns the other unchanged.
std::vector<DecodedToken> ChunkProcessor::mergeChunks(const std::vector<DecodedToken>& left, const std::vector<DecodedToken>& right,
                                                      const std::optional<std::set<int>>& spliceSafeTokenIds,
                                                      const std::optional<std::map<int, int>>& caseVariantIds,
                                                      const std::optional<SeamWindows>& seam) const {
    if (left.empty()) return right;
    if (right.empty()) return left;
    // Whole frames: frame × 0.08 + 0.08 can round past (frame + 1) × 0.08, which would take
    // adjacent windows for overlapping ones.
    const std::int64_t leftEndFrame = left.back().timestamp + 1;
    const std::int64_t rightStartFrame = right.front().timestamp;
    if (leftEndFrame <= rightStartFrame) {
        std::vector<DecodedToken> joined = left;
        joined.insert(joined.end(), right.begin(), right.end());
        return joined;
    }
    const auto indexed = [](const std::vector<DecodedToken>& tokens, std::size_t i) {
        const double start = double(tokens[i].timestamp) * mergingFrameSeconds;
        return IndexedToken{i, tokens[i], start, start + mergingFrameSeconds};
    };
    std::vector<IndexedToken> overlapLeft;
    for (std::size_t i = 0; i < left.size(); ++i) {
        // With an overlap of 2 s and the right side starting at frame 100, a left token at 75 ends
        // 1.92 s earlier and counts, while one at 73 ends 2.08 s earlier and does not.
        if (double(left[i].timestamp + 1 - rightStartFrame) * mergingFrameSeconds > -overlapSeconds_) overlapLeft.push_back(indexed(left, i));
    }
    std::vector<IndexedToken> overlapRight;
    for (std::size_t i = 0; i < right.size(); ++i) {
        if (double(right[i].timestamp - leftEndFrame) * mergingFrameSeconds < overlapSeconds_) overlapRight.push_back(indexed(right, i));
    }
    if (overlapLeft.size() < 2 || overlapRight.size() < 2) {
        return mergeByMidpoint(left, right, leftEndFrame, rightStartFrame, spliceSafeTokenIds);
    }
    const double tolerance = overlapSeconds_ * 0.5;
    const auto agree = [&](const IndexedToken& a, const IndexedToken& b) {
        bool same = a.token.token == b.token.token;
        if (!same && caseVariantIds && !caseVariantIds->empty()) {
            const auto x = caseVariantIds->find(a.token.token);
            const auto y = caseVariantIds->find(b.token.token);
            same = x != caseVariantIds->end() && y != caseVariantIds->end() && x->second == y->second;
        }
        // Equal tokens must also lie close in time: with an overlap of 2 s the tolerance is 1 s,
        // so 12 frames apart (0.96 s) agree and 13 (1.04 s) do not.
        return same && double(std::abs(a.token.timestamp - b.token.timestamp)) * mergingFrameSeconds < tolerance;
    };
    std::size_t bestLength = 0;
    std::size_t bestLeft = 0;
    std::size_t bestRight = 0;
    for (std::size_t i = 0; i < overlapLeft.size(); ++i) {
        for (std::size_t l = 0; l < overlapRight.size(); ++l) {
            std::size_t length = 0;
            while (i + length < overlapLeft.size() && l + length < overlapRight.size() &&
                   agree(overlapLeft[i + length], overlapRight[l + length])) {
                ++length;
            }
            if (length > bestLength) {
                bestLength = length;
                bestLeft = i;
                bestRight = l;
            }
        }
    }
    // A run counts if it covers half of the left overlap, rounded down: 4 of 9 tokens are enough.
    // Among equally long runs the first found is used, as only a longer one replaces it.
    if (bestLength > 0 && bestLength >= std::max<std::size_t>(1, overlapLeft.size() / 2)) {
        std::vector<SequenceMatch> run;
        for (std::size_t k = 0; k < bestLength; ++k) run.push_back({bestLeft + k, bestRight + k, 1});
        return mergeUsingMatches(run, overlapLeft, overlapRight, left, right, spliceSafeTokenIds, seam);
    }
    // Unlike a run, these matches may have other tokens between them, which mergeUsingMatches
    // fills in from one side.
    const auto common = SequenceMatcher::findLongestCommonSubsequence(std::span<const IndexedToken>(overlapLeft),
                                                                      std::span<const IndexedToken>(overlapRight), agree);
    if (common.empty()) return mergeByMidpoint(left, right, leftEndFrame, rightStartFrame, spliceSafeTokenIds);
    return mergeUsingMatches(common, overlapLeft, overlapRight, left, right, spliceSafeTokenIds, seam);
}

// Times are only ever raised, and the order of tokens stays: 10, 14, 12, 15 becomes 10, 14, 14,
// 15.
std::vector<DecodedToken> ChunkProcessor::enforceMonotonicTimestamps(std::vector<DecodedToken> tokens) {
    for (std::size_t i = 1; i < tokens.size(); ++i) tokens[i].timestamp = std::max(tokens[i].timestamp, tokens[i - 1].timestamp);
    return tokens;
}

// Removes one of two successive words that differ only in case, as a seam can leave them. Tokens
// are grouped into words, each word is compared with the last one kept, and the survivors are
// written out in order with all their tokens.
std::vector<DecodedToken> ChunkProcessor::collapseSeamWordDuplicates(const std::vector<DecodedToken>& tokens,
                                                                     const TokenVocabulary& vocabulary) const {
    if (vocabulary.empty() || tokens.size() <= 1) return tokens;
    const auto maxFrameGap = std::int64_t(std::llround(overlapSeconds_ / mergingFrameSeconds));
    struct Word {
        std::vector<DecodedToken> tokens;
        std::string core;
        std::int64_t startTimestamp;
        bool endsSentence;
    };
    const auto pieceOf = [&](int id) -> std::string_view {
        const auto found = vocabulary.find(id);
        return found == vocabulary.end() ? std::string_view() : std::string_view(found->second);
    };
    std::vector<Word> words;
    for (const auto& token : tokens) {
        // An unknown id has an empty piece and so joins the word before it; the first token opens
        // a word in any case.
        if (words.empty() || isWordInitial(pieceOf(token.token))) words.push_back({{}, {}, token.timestamp, false});
        words.back().tokens.push_back(token);
    }
    for (auto& word : words) {
        std::string text;
        for (const auto& token : word.tokens) {
            std::string_view piece = pieceOf(token.token);
            // The marker U+2581 takes three bytes in UTF-8.
            if (piece.starts_with("\u2581")) piece.remove_prefix(3);
            else if (piece.starts_with(" ")) piece.remove_prefix(1);
            text += piece;
        }
        word.core = platform::trimming(text, isPunctuationOrSpace);
        word.endsSentence = !text.empty() && std::string_view(".?!:").find(text.back()) != std::string_view::npos;
    }
    std::vector<bool> keep(words.size(), true);
    std::optional<std::size_t> base;
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (w == 0) {
            base = 0;
            continue;
        }
        const Word& b = words[*base];
        const Word& current = words[w];
        const auto scalars = platform::toScalars(current.core);
        // Identical words such as "the the" are left alone, since they may have been spoken. A
        // word after a sentence end is kept as well, so "the. The" survives.
        const bool candidate = !b.core.empty() && !current.core.empty() && b.core != current.core &&
                               platform::lowercased(b.core) == platform::lowercased(current.core) && !scalars.empty() &&
                               platform::isLetter(scalars.front()) && !b.endsSentence &&
                               current.startTimestamp - b.startTimestamp <= maxFrameGap;
        // The lowercase form wins: "The the" and "the The" both leave "the". If the later word has
        // a capital it is dropped, so "The THE" leaves "The". The base stays on the surviving
        // word, against which the next one is compared.
        if (!candidate) {
            base = w;
        } else if (current.core != platform::lowercased(current.core)) {
            keep[w] = false;
        } else {
            keep[*base] = false;
            base = w;
        }
    }
    std::vector<DecodedToken> kept;
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (keep[w]) kept.insert(kept.end(), words[w].tokens.begin(), words[w].tokens.end());
    }
    return kept;
}

}  // namespace sonavel
