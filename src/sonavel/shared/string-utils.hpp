#pragma once
// Edit distance for vocabulary boosting and word comparisons; splitting of texts.

#include <algorithm>
#include <numeric>
#include <string_view>
#include <vector>

namespace sonavel {

struct StringUtils {
    // Unit-cost edit distance between two sequences.
    template <class Element>
    static int levenshteinDistance(const std::vector<Element>& first, const std::vector<Element>& second) {
        if (first.empty()) return static_cast<int>(second.size());
        if (second.empty()) return static_cast<int>(first.size());
        // Two rows of the (first + 1) × (second + 1) table are enough.
        std::vector<int> previous(second.size() + 1), current(second.size() + 1);
        std::iota(previous.begin(), previous.end(), 0);
        for (std::size_t i = 1; i <= first.size(); ++i) {
            current[0] = static_cast<int>(i);
            for (std::size_t j = 1; j <= second.size(); ++j) {
                int substitution = previous[j - 1] + (first[i - 1] == second[j - 1] ? 0 : 1);
                current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            }
            std::swap(previous, current);
        }
        return previous.back();
    }

    // Over user-perceived characters; canonically equivalent characters are equal.
    static int levenshteinDistance(std::string_view first, std::string_view second);

    // The pieces of a text between separators, empty pieces dropped; views into the text.
    static std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);
};

}  // namespace sonavel
