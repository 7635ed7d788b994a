/*
 * Walks the text once from left to right, and at each position where some word ends asks the
 * dictionary for the words that can start there. Each candidate becomes a node holding the
 * cheapest total cost up to its end and a link to the node before it, so the best split is found
 * at the end by following links backwards. Positions are byte offsets into the UTF-8 text
 * throughout. The left-to-right order matters: the nodes ending at a position must all be present
 * before words starting there are added.
 */
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-tokenizer.hpp"

#include <limits>
#include <set>
#include <unordered_map>

#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

// The offset and length count bytes, so they can be added to dictionary match lengths directly. A
// three-byte kana at the start of the text has offset 0 and length 3.
struct Scalar {
    std::size_t offset;
    std::size_t length;
    char32_t value;
};

std::vector<Scalar> scalarsOf(std::string_view text) {
    std::vector<Scalar> scalars;
    for (const auto slice : platform::scalarSlices(text)) {
        const auto value = platform::toScalars(slice);
        scalars.push_back({static_cast<std::size_t>(slice.data() - text.data()), slice.size(), value.front()});
    }
    return scalars;
}

struct Candidate {
    std::int64_t byteLength, leftID, rightID, cost, featureOffset;
    bool isUnknown;
};

// The cost is the total of the whole path up to and including this node, not the word's own. The
// link to the previous node is an index into the lattice's node list, which stays valid as the
// list grows, and is -1 for the start node.
struct Node {
    std::size_t start, end;
    std::int64_t cost;
    std::int64_t rightID;
    std::int64_t featureOffset;
    bool isUnknown;
    std::int64_t charType;
    std::int64_t previous;
};

class Lattice {
public:
    explicit Lattice(const JapaneseMecabDictionary& dictionary) : dictionary_(dictionary) {
        // Node 0 stands for the start of the text: no width, cost 0 and right context id 0. It
        // ends at offset 0, so the first word has a predecessor.
        nodes_.push_back({0, 0, 0, 0, -1, false, 0, -1});
        endingAt_[0] = {0};
    }

    const std::vector<std::size_t>* endingAt(std::size_t position) const {
        const auto found = endingAt_.find(position);
        return found == endingAt_.end() || found->second.empty() ? nullptr : &found->second;
    }

    // White space: the nodes ending before it end after it too.
    void carryOver(std::size_t from, std::size_t to) {
        // In "A B" the node for A ends at 1 and is then also listed at 2, so B connects straight
        // to A. Leading blanks carry the start node along in the same way.
        const auto carried = endingAt_[from];
        auto& target = endingAt_[to];
        target.insert(target.end(), carried.begin(), carried.end());
    }

    // Some node must already end at start, because the lookup throws otherwise; tokenize checks
    // this first.
    void add(std::size_t start, const Candidate& candidate, std::int64_t charType) {
        const auto& predecessors = endingAt_.at(start);
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        std::int64_t chosen = -1;
        for (std::size_t q : predecessors) {
            const auto total = nodes_[q].cost + candidate.cost + connection(nodes_[q].rightID, candidate.leftID);
            if (total < best) {  // on equal totals the earlier node stays
                best = total;
                chosen = static_cast<std::int64_t>(q);
            }
        }
        const std::size_t end = start + static_cast<std::size_t>(candidate.byteLength);
        nodes_.push_back({start, end, best, candidate.rightID, candidate.featureOffset, candidate.isUnknown, charType, chosen});
        endingAt_[end].push_back(nodes_.size() - 1);
    }

    // The cheapest path to the end, in text order; empty when none reaches it.
    std::vector<const Node*> bestPath(std::size_t end) const {
        const auto* last = endingAt(end);
        if (!last) return {};
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        std::int64_t winner = -1;
        for (std::size_t index : *last) {
            // The start node reaches the end when the text is blank, and it is no word.
            if (index == 0) continue;
            const auto& node = nodes_[index];
            const auto total = node.cost + endConnection(node.rightID);
            if (total < best) {
                best = total;
                winner = static_cast<std::int64_t>(index);
            }
        }
        std::vector<const Node*> path;
        // Stops before index 0, so the start node stays out of the path, and with no winner (-1)
        // the path is empty.
        for (auto index = winner; index >= 1; index = nodes_[static_cast<std::size_t>(index)].previous) {
            path.push_back(&nodes_[static_cast<std::size_t>(index)]);
        }
        return {path.rbegin(), path.rend()};
    }

private:
    // Ids beyond the matrix cost 0, since connectionCost accepts only ids within it.
    std::int64_t connection(std::int64_t rightIDOfLeft, std::int64_t leftIDOfRight) const {
        if (rightIDOfLeft < dictionary_.leftSize() && leftIDOfRight < dictionary_.rightSize()) {
            return dictionary_.connectionCost(rightIDOfLeft, leftIDOfRight);
        }
        return 0;
    }

    // The end of text has left context id 0.
    std::int64_t endConnection(std::int64_t rightID) const {
        if (rightID < dictionary_.leftSize() && dictionary_.rightSize() >= 1) return dictionary_.connectionCost(rightID, 0);
        return 0;
    }

    const JapaneseMecabDictionary& dictionary_;
    std::vector<Node> nodes_;
    std::unordered_map<std::size_t, std::vector<std::size_t>> endingAt_;
};

// Collects the distinct byte lengths an unknown word at s may have, then offers each length with
// every unknown-word entry of the category. For three one-byte characters of one category, with
// group set and length 1, the lengths are 1 and 3.
void addUnknownCandidates(const JapaneseMecabDictionary& dictionary, const std::vector<Scalar>& scalars, std::size_t s,
                          const JapaneseMecabDictionary::CharInfo& info, std::vector<Candidate>& candidates) {
    const auto k = info.defaultCategory;
    // The test on k avoids an undefined shift. A category outside the 18 bits gives 0, which
    // matches no character, so the word falls back to a single character.
    const std::uint32_t bit = k < 32 ? (std::uint32_t{1} << k) & 0x3FFFF : 0;
    // Membership is tested on the mask, so a character with another default category still extends
    // the run if it also belongs to this one.
    const auto hasBit = [&](std::size_t index) { return (dictionary.charInfo(scalars[index].value).categoryMask & bit) != 0; };
    std::set<std::int64_t> lengths;
    if (info.group) {
        std::int64_t run = 0;
        for (std::size_t i = s; i < scalars.size() && hasBit(i); ++i) run += static_cast<std::int64_t>(scalars[i].length);
        if (run >= 1) lengths.insert(run);
    }
    std::int64_t prefix = 0;
    for (std::uint32_t j = 1; j <= info.length; ++j) {
        const std::size_t index = s + j - 1;
        if (index >= scalars.size() || !hasBit(index)) break;
        prefix += static_cast<std::int64_t>(scalars[index].length);
        lengths.insert(prefix);
    }
    // There is always at least one length, so the first character can stand as a word by itself.
    if (lengths.empty()) lengths.insert(static_cast<std::int64_t>(scalars[s].length));
    const auto& names = dictionary.categoryNames();
    const std::string name = k < names.size() ? names[k] : "DEFAULT";
    const auto unknownEntries = dictionary.unknown().entries(name);
    for (const auto length : lengths) {
        for (const auto& entry : unknownEntries) {
            candidates.push_back({length, entry.leftID, entry.rightID, entry.cost, entry.featureOffset, true});
        }
    }
}

}  // namespace

JapaneseTokenizer::JapaneseTokenizer(std::shared_ptr<const JapaneseMecabDictionary> dictionary)
    : dictionary_(std::move(dictionary)) {}

std::vector<JapaneseTokenizer::Word> JapaneseTokenizer::tokenize(std::string_view text) const {
    if (text.empty()) return {};
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    const auto scalars = scalarsOf(text);
    Lattice lattice(*dictionary_);
    for (std::size_t s = 0; s < scalars.size(); ++s) {
        const auto& scalar = scalars[s];
        // No word ends here, for example inside a longer match, so nothing can start here.
        if (!lattice.endingAt(scalar.offset)) continue;
        if (platform::isWhiteSpace(scalar.value)) {
            lattice.carryOver(scalar.offset, scalar.offset + scalar.length);
            continue;
        }
        std::vector<Candidate> candidates;
        for (const auto& entry : dictionary_->system().entries(bytes, scalar.offset)) {
            candidates.push_back({entry.byteLength, entry.leftID, entry.rightID, entry.cost, entry.featureOffset, false});
        }
        const auto info = dictionary_->charInfo(scalar.value);
        if (candidates.empty() || info.invoke) addUnknownCandidates(*dictionary_, scalars, s, info, candidates);
        for (const auto& candidate : candidates) lattice.add(scalar.offset, candidate, info.defaultCategory);
    }
    std::vector<Word> words;
    for (const auto* node : lattice.bestPath(text.size())) {
        Word word;
        word.surface = platform::fromScalars(platform::toScalars(text.substr(node->start, node->end - node->start)));
        // An unknown word's feature offset belongs to the unknown lexicon and would point at
        // unrelated text in the system one.
        if (!node->isUnknown) {
            const auto feature = dictionary_->system().feature(node->featureOffset);
            word.pron = feature.column2;
            word.kana = feature.column3;
        }
        word.charType = node->charType;
        word.isUnknown = node->isUnknown;
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace sonavel
