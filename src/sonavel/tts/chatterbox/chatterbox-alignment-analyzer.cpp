/*
 * Detects speech that would stop early, linger or loop by reading the attention rows. Each step
 * appends trimmed rows to the alignment, finds the strongest text position of the newest one,
 * moves textPosition and latches complete near the end of the text; the tail and repetition sums
 * start only after that. Since state carries over, steps must be called in frame order.
 */
#include "sonavel/tts/chatterbox/chatterbox-alignment-analyzer.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace sonavel {

void ChatterboxAlignmentAnalyzer::step(std::span<float> logits, const std::vector<std::vector<float>>& alignRows,
                                       std::optional<std::int64_t> nextToken) {
    const std::int64_t length = textEnd - textStart;
    const auto width = static_cast<std::size_t>(std::max<std::int64_t>(length, 0));
    for (const auto& row : alignRows) {
        std::vector<float> kept(width, 0.0f);
        // A row shorter than textEnd leaves the positions it does not cover at 0.
        const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(row.size()), textEnd);
        for (std::int64_t k = textStart; k < end; ++k) kept[static_cast<std::size_t>(k - textStart)] = row[static_cast<std::size_t>(k)];
        // The alignment may not run ahead of the frames generated so far.
        for (std::int64_t k = currFramePos + 1; k < length; ++k) kept[static_cast<std::size_t>(k)] = 0.0f;
        alignment.push_back(std::move(kept));
    }

    // Ties go to the lowest position, and an all-zero row gives 0. The first call must bring at
    // least one row, because back() needs one.
    std::int64_t best = 0;
    float bestValue = -std::numeric_limits<float>::infinity();
    const auto& last = alignment.back();
    for (std::size_t k = 0; k < last.size(); ++k) {
        if (last[k] > bestValue) {
            bestValue = last[k];
            best = static_cast<std::int64_t>(k);
        }
    }
    // A jump outside the window is a discontinuity and is ignored.
    if (best - textPosition >= -3 && best - textPosition <= 6) textPosition = best;
    // Once true it stays true. With 20 text tokens it first holds when textPosition reaches 17.
    complete = complete || textPosition >= length - 3;
    // This step's rows are already appended, so the sums below begin with the next step's rows.
    if (complete && !completedAt) completedAt = alignment.size();

    bool longTail = false;
    bool alignmentRepetition = false;
    if (complete) {
        const std::size_t tailColumns = std::min<std::size_t>(3, width);
        std::array<float, 3> tailSums{};
        float headMaxima = 0.0f;
        for (std::size_t r = *completedAt; r < alignment.size(); ++r) {
            const auto& row = alignment[r];
            for (std::size_t c = 0; c < tailColumns; ++c) tailSums[c] += row[width - tailColumns + c];
            // width - 5 is unsigned and would wrap around for a text of fewer than five tokens.
            if (length > 5) {
                float rowMax = 0.0f;
                for (std::size_t c = 0; c < width - 5; ++c) rowMax = std::max(rowMax, row[c]);
                headMaxima += rowMax;
            }
        }
        // Each tail column is summed on its own: ten rows of 0.5 on the same token reach 5.
        longTail = tailColumns > 0 && *std::max_element(tailSums.begin(), tailSums.begin() + tailColumns) >= 5.0f;
        alignmentRepetition = length > 5 && headMaxima > 5.0f;
    }

    if (nextToken) {
        generatedTokens.push_back(*nextToken);
        if (generatedTokens.size() > tokenHistory) generatedTokens.erase(generatedTokens.begin());
    }
    // 4, 7, 7 triggers this, but 7, 7 alone does not, as three tokens must have been fed.
    const bool tokenRepetition = generatedTokens.size() >= 3 && generatedTokens.back() == generatedTokens[generatedTokens.size() - 2];

    const auto eos = static_cast<std::size_t>(eosIndex);
    if (length > 5 && best < length - 3) logits[eos] = suppressed;
    // Comes after the end token's suppression, so a forced stop overrides it.
    if (longTail || alignmentRepetition || tokenRepetition) {
        std::fill(logits.begin(), logits.end(), suppressed);
        logits[eos] = forced;
    }
    ++currFramePos;
}

}  // namespace sonavel
