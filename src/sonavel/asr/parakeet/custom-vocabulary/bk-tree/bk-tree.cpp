/*
 * Indexes vocabulary terms by edit distance so that a fuzzy lookup can skip whole subtrees. Each
 * child hangs under its distance to the parent, and everything below that child has the same
 * distance to that parent. The constructor builds this shape and search relies on it to prune.
 */
#include "sonavel/asr/parakeet/custom-vocabulary/bk-tree/bk-tree.hpp"

#include <algorithm>

#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/string-utils.hpp"

namespace sonavel {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
    // Inserting one by one from the root gives the tree that bucketing by distance
    // recursively gives: each term descends by its distance to every node on its way.
    for (const CustomVocabularyTerm& term : terms) {
        auto node = std::make_unique<Node>(Node{term, term.textLowercased, {}});
        if (!root_) {
            root_ = std::move(node);
            continue;
        }
        Node* at = root_.get();
        for (;;) {
            int distance = StringUtils::levenshteinDistance(std::string_view(node->normalizedText),
                                                            std::string_view(at->normalizedText));
            auto child = at->children.find(distance);
            // One child per distance: a free slot takes the term, a taken one is descended into
            // and compared afresh. Equal texts have distance 0 and so chain under key 0, keeping
            // duplicates.
            if (child == at->children.end()) {
                at->children.emplace(distance, std::move(node));
                break;
            }
            at = child->second.get();
        }
    }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (!root_) return results;
    const std::string lowered = platform::lowercased(query);
    std::vector<const Node*> stack{root_.get()};
    while (!stack.empty()) {
        const Node* node = stack.back();
        stack.pop_back();
        int distance = StringUtils::levenshteinDistance(std::string_view(lowered), std::string_view(node->normalizedText));
        if (distance <= maxDistance) results.push_back({node->term, node->normalizedText, distance});
        // By the triangle inequality a match below a child needs a key within maxDistance of
        // distance: with distance 4 and maxDistance 1, only keys 3 to 5 are visited. Results come
        // in visiting order, not by closeness.
        for (const auto& [key, child] : node->children)
            if (key >= std::max(0, distance - maxDistance) && key <= distance + maxDistance) stack.push_back(child.get());
    }
    return results;
}

}  // namespace sonavel
