#pragma once
// Where two token sequences coincide: the longest suffix of one that is a prefix of the
// other, a bounded run common to the end of one and the start of the other, and a longest
// common subsequence. Equality is the caller's predicate, always asked with an element of
// the first sequence first.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace sonavel {

struct SequenceMatch {
    std::size_t leftStartIndex = 0;
    std::size_t rightStartIndex = 0;
    std::size_t length = 0;
    bool operator==(const SequenceMatch&) const = default;
};

namespace SequenceMatcher {

namespace detail {
template <class T, class U, class Matcher>
bool runMatches(std::span<const T> left, std::size_t leftStart, std::span<const U> right, std::size_t rightStart,
                std::size_t length, Matcher& matcher) {
    for (std::size_t k = 0; k < length; ++k) {
        if (!matcher(left[leftStart + k], right[rightStart + k])) return false;
    }
    return true;
}
}  // namespace detail

// The longest run, at least 2 and at most maxOverlap long, that ends previous and begins current.
template <class T, class U, class Matcher>
std::optional<SequenceMatch> findSuffixPrefixMatch(std::span<const T> previous, std::span<const U> current,
                                                   std::size_t maxOverlap, Matcher matcher) {
    const std::size_t p = previous.size();
    const std::size_t c = current.size();
    if (std::min(p, maxOverlap) < 2 || std::min(c, maxOverlap) < 2) return std::nullopt;
    for (std::size_t length = std::min({p, c, maxOverlap}); length >= 2; --length) {
        if (detail::runMatches(previous, p - length, current, 0, length, matcher)) return SequenceMatch{p - length, 0, length};
    }
    return std::nullopt;
}

// The longest run (at least 2) inside the last maxSearchLength elements of previous that
// starts at one of the first boundarySearchFrames positions of current; ties go to the
// smaller left start, then the smaller right start. A maxSearchLength below 2 finds nothing.
template <class T, class U, class Matcher>
std::optional<SequenceMatch> findBoundedSubstringMatch(std::span<const T> previous, std::span<const U> current,
                                                       std::size_t maxSearchLength, std::size_t boundarySearchFrames,
                                                       Matcher matcher) {
    const std::size_t p = previous.size();
    const std::size_t c = current.size();
    if (p < 2 || c < 2 || maxSearchLength < 2) return std::nullopt;
    const std::size_t firstLeft = p > maxSearchLength ? p - maxSearchLength : 0;
    for (std::size_t length = std::min(c, maxSearchLength); length >= 2; --length) {
        if (length > p) continue;
        const std::size_t rightEnd = std::min(c - length + 1, boundarySearchFrames);
        for (std::size_t left = firstLeft; left + length <= p; ++left) {
            for (std::size_t right = 0; right < rightEnd; ++right) {
                if (detail::runMatches(previous, left, current, right, length, matcher)) return SequenceMatch{left, right, length};
            }
        }
    }
    return std::nullopt;
}

// The pairs of a longest common subsequence, each a match of length 1, in ascending order.
// Walking back, a tie steps back in right.
template <class T, class U, class Matcher>
std::vector<SequenceMatch> findLongestCommonSubsequence(std::span<const T> left, std::span<const U> right, Matcher matcher) {
    const std::size_t n = left.size();
    const std::size_t m = right.size();
    if (n == 0 || m == 0) return {};
    std::vector<int> table((n + 1) * (m + 1), 0);
    const auto at = [&](std::size_t i, std::size_t j) -> int& { return table[i * (m + 1) + j]; };
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            at(i, j) = matcher(left[i - 1], right[j - 1]) ? at(i - 1, j - 1) + 1 : std::max(at(i - 1, j), at(i, j - 1));
        }
    }
    std::vector<SequenceMatch> matches;
    std::size_t i = n;
    std::size_t j = m;
    while (i > 0 && j > 0) {
        if (matcher(left[i - 1], right[j - 1])) {
            matches.push_back({i - 1, j - 1, 1});
            --i;
            --j;
        } else if (at(i - 1, j) > at(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(matches.begin(), matches.end());
    return matches;
}

}  // namespace SequenceMatcher
}  // namespace sonavel
