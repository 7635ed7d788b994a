/*
 * Finds the pairing of speaker slots under which a new window agrees best with the merged result.
 * alignment builds a table of how strongly each merged slot and window slot are active together,
 * lets Search try each permutation of the slots, and inverts the winner into the form the caller
 * indexes by window slot.
 */
#include "sonavel/diarizer/sortformer/offline/sortformer-speaker-stitcher.hpp"

#include <limits>
#include <numeric>
#include <utility>

namespace sonavel::SortformerSpeakerStitcher {
namespace {

// Holds the table by reference, so the table must outlive the search. It visits n! arrangements,
// 24 for four slots, and working[j] is the window slot tried for merged slot j.
struct Search {
    const std::vector<float>& scores;  // scores[j × n + k]: global slot j continued by window slot k
    std::size_t n;
    std::vector<std::size_t> working;
    std::vector<std::size_t> best;
    float bestScore = std::numeric_limits<float>::lowest();

    // The swap enumeration: at depth d, position d takes each of the remaining slots in turn.
    void visit(std::size_t depth) {
        if (depth == n) {
            float score = 0;
            for (std::size_t j = 0; j < n; ++j) score += scores[j * n + working[j]];
            // A sum that is not a number never compares greater, so best keeps the starting
            // arrangement in that case.
            if (score > bestScore) {
                bestScore = score;
                best = working;
            }
            return;
        }
        for (std::size_t i = 0; i < n - depth; ++i) {
            std::swap(working[depth], working[depth + i]);
            visit(depth + 1);
            // Undoes the swap, so the next i starts from the same arrangement and no permutation
            // is missed or repeated.
            std::swap(working[depth], working[depth + i]);
        }
    }
};

}  // namespace

std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window, std::int64_t frames,
                                    std::int64_t numSpeakers) {
    std::vector<std::int64_t> result(std::size_t(std::max<std::int64_t>(numSpeakers, 0)));
    std::iota(result.begin(), result.end(), 0);
    if (frames <= 0 || numSpeakers <= 0) return result;
    const auto n = std::size_t(numSpeakers);
    const auto f = std::size_t(frames);
    // Tested by division because f × n itself could wrap round and slip past the size check below.
    if (f > std::numeric_limits<std::size_t>::max() / n) return result;
    if (global.size() < f * n || window.size() < f * n) return result;

    std::vector<float> scores(n * n, 0.0f);
    for (std::size_t frame = 0; frame < f; ++frame) {
        for (std::size_t j = 0; j < n; ++j) {
            const float g = global[frame * n + j];
            if (g == 0) continue;
            // One frame with merged (0.9, 0.1) and window (0.2, 0.8) scores 0.18 + 0.08 = 0.26 for
            // the identity and 0.72 + 0.02 = 0.74 for the swap, so the swap wins.
            for (std::size_t k = 0; k < n; ++k) scores[j * n + k] += g * window[frame * n + k];
        }
    }

    Search search{scores, n, {}, {}};
    search.working.resize(n);
    std::iota(search.working.begin(), search.working.end(), std::size_t{0});
    search.best = search.working;
    search.visit(0);
    // Turns merged-to-window into window-to-merged: best {2, 0, 1} becomes result {1, 2, 0}.
    for (std::size_t j = 0; j < n; ++j) result[search.best[j]] = std::int64_t(j);
    return result;
}

}  // namespace sonavel::SortformerSpeakerStitcher
