#pragma once
// A metric tree over the edit distance between the lower-cased texts of vocabulary terms:
// the terms within distance k of a text, found without comparing it with every term.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"

namespace sonavel {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;  // the term's lower-cased text
        int distance = 0;  // edit distance from the query
    };

    // The first term is the root; each later one sits under the child of its distance.
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // The terms within maxDistance of the lower-cased query, in visiting order.
    std::vector<SearchResult> search(std::string_view query, int maxDistance) const;
    bool isEmpty() const { return root_ == nullptr; }
    int count() const { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::map<int, std::unique_ptr<Node>> children;  // every term below key k is at distance k
    };

    std::unique_ptr<Node> root_;
    int termCount_ = 0;
};

}  // namespace sonavel
