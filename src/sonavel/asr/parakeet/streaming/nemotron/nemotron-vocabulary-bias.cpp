/*
 * Proposes token ids that would start or continue a custom vocabulary term, each with a boost.
 * make turns the terms' surfaces into piece forms, indexes the token pieces by the same normal
 * form and builds a prefix tree over the forms. observe appends a known token's piece to a short
 * tail, and candidates looks up suffixes of that tail in the tree to find what may follow. The
 * list is cached until observe or resetMatchState drops it.
 */
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-vocabulary-bias.hpp"
#include "sonavel/asr/parakeet/custom-vocabulary/custom-vocabulary-context.hpp"

#include <algorithm>
#include <cmath>

#include "platform/unicode/unicode.hpp"

namespace sonavel {

namespace {

constexpr char32_t biasWordStartMark = U'\u2581';

bool isCJK(char32_t scalar) {
    return (scalar >= 0x3040 && scalar <= 0x30FF) || (scalar >= 0x3400 && scalar <= 0x4DBF) ||
           (scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0xAC00 && scalar <= 0xD7AF) ||
           (scalar >= 0xF900 && scalar <= 0xFAFF);
}

// Surfaces and token pieces must both pass through here, or the scalar comparison would miss pairs
// differing in case or in composed accents.
std::string normalForm(std::string_view text) { return platform::normalizedNfc(platform::lowercased(text)); }

bool isWhiteSpaceCharacter(std::string_view character) {
    auto scalars = platform::toScalars(character);
    return !scalars.empty() && platform::isWhitespaceOrNewline(scalars.front());
}

}  // namespace

// A weight above weightCap is not clamped but gives way to the default; one within it is returned
// even when zero or negative, which makes usableSurfaces drop the term.
float NemotronVocabularyBias::boost(const CustomVocabularyTerm& term, float defaultBoost) {
    if (term.weight && *term.weight <= weightCap) return *term.weight;  // NaN fails the test
    return defaultBoost;
}

std::vector<std::string> NemotronVocabularyBias::usableSurfaces(const CustomVocabularyTerm& term, float defaultBoost) {
    if (!(boost(term, defaultBoost) > 0)) return {};
    std::vector<std::string> surfaces = {term.text};
    if (term.aliases) surfaces.insert(surfaces.end(), term.aliases->begin(), term.aliases->end());
    std::vector<std::string> usable;
    for (const auto& surface : surfaces) {
        std::size_t characters = 0;
        for (auto character : platform::graphemeClusters(surface)) characters += isWhiteSpaceCharacter(character) ? 0 : 1;
        auto scalars = platform::toScalars(surface);
        const bool cjk = std::any_of(scalars.begin(), scalars.end(), isCJK);
        // Two characters suffice once a CJK scalar occurs: "東京" passes, "AI" does not. White space
        // is not counted.
        if (characters >= (cjk ? 2u : 3u)) usable.push_back(surface);
    }
    return usable;
}

std::u32string NemotronVocabularyBias::pieceForm(std::string_view surface) {
    const auto normal = normalForm(surface);
    const auto scalars = platform::toScalars(normal);
    // The first scalar decides for the whole surface: "New York" becomes "▁new▁york", whereas "東京
    // タワー" becomes "東京タワー" without marks.
    const bool markers = scalars.empty() || !isCJK(scalars.front());
    std::u32string form;
    bool wordStart = true;
    for (auto character : platform::graphemeClusters(normal)) {
        if (isWhiteSpaceCharacter(character)) {
            wordStart = true;
            continue;
        }
        if (markers && wordStart) form += biasWordStartMark;
        form += platform::toScalars(character);
        wordStart = false;
    }
    return form;
}

// Adds the tokens that spell a stretch of the form beginning at offset: for "▁new▁york" and offset
// 4, pieces such as "▁y" and "▁york" qualify, but the bare mark does not.
void NemotronVocabularyBias::accumulate(const Entry& entry, std::size_t offset, const IdsByPiece& idsByPiece,
                                        std::map<std::int64_t, float>& into) {
    const auto& form = entry.pieceForm;
    if (offset >= form.size()) return;
    std::u32string piece;
    std::size_t letters = 0;
    for (std::size_t i = offset; i < form.size(); ++i) {
        piece += form[i];
        if (form[i] != biasWordStartMark) ++letters;
        if (piece == std::u32string(1, biasWordStartMark)) continue;
        auto found = idsByPiece.find(piece);
        if (found == idsByPiece.end()) continue;
        // At the start of a marked term a piece needs two letters: "▁n" is passed over, "▁ne"
        // counts. Later offsets and forms without a leading mark are exempt.
        if (!(offset > 0 || form.front() != biasWordStartMark || letters >= 2)) continue;
        for (auto id : found->second) {
            // Where several terms propose one id, the highest boost is kept, not a sum.
            auto existing = into.find(id);
            if (existing == into.end() || entry.boost > existing->second) into[id] = entry.boost;
        }
    }
}

std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(const std::vector<CustomVocabularyTerm>& terms,
                                                                     const std::map<std::int64_t, std::string>& pieces,
                                                                     float defaultBoost) {
    std::unique_ptr<NemotronVocabularyBias> bias(new NemotronVocabularyBias());
    for (const auto& term : terms) {
        const float termBoost = boost(term, defaultBoost);
        for (const auto& surface : usableSurfaces(term, defaultBoost)) {
            bias->entries_.push_back({pieceForm(surface), termBoost});
            bias->tailCap_ = std::max(bias->tailCap_, bias->entries_.back().pieceForm.size());
        }
    }
    if (bias->entries_.empty()) return nullptr;
    for (const auto& [id, piece] : pieces) {
        // Language tags and other special tokens are never candidates.
        if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') continue;
        // Several ids can share a key, such as those of "New" and "new". A skipped special piece
        // is missing from pieceById_ too, so observing it leaves the tail alone.
        auto key = platform::toScalars(normalForm(piece));
        bias->idsByPiece_[key].push_back(id);
        bias->pieceById_[id] = key;
    }
    bias->nodes_.emplace_back();
    for (std::size_t k = 0; k < bias->entries_.size(); ++k) {
        std::size_t node = 0;
        for (char32_t scalar : bias->entries_[k].pieceForm) {
            auto child = bias->nodes_[node].children.find(scalar);
            std::size_t next;
            if (child == bias->nodes_[node].children.end()) {
                // Nodes refer to each other by index because emplace_back may move the vector.
                next = bias->nodes_.size();
                bias->nodes_[node].children[scalar] = next;
                bias->nodes_.emplace_back();
            } else {
                next = child->second;
            }
            node = next;
            bias->nodes_[node].entryIndices.push_back(k);
        }
    }
    // Needs idsByPiece_ filled. A term may begin after whatever was said, so candidates starts
    // from a copy of this result.
    for (const auto& entry : bias->entries_) accumulate(entry, 0, bias->idsByPiece_, bias->freshStartCandidates_);
    return bias;
}

void NemotronVocabularyBias::observe(std::int64_t tokenId) {
    auto found = pieceById_.find(tokenId);
    if (found == pieceById_.end()) return;
    tail_ += found->second;
    // No form is longer than tailCap_, so older scalars could not take part in a match.
    if (tail_.size() > tailCap_) tail_.erase(0, tail_.size() - tailCap_);
    cached_.reset();
}

void NemotronVocabularyBias::resetMatchState() {
    tail_.clear();
    cached_.reset();
}

// The returned reference is good only until the next observe of a known token or resetMatchState,
// which destroy the cached list.
const std::vector<NemotronVocabularyBias::Candidate>& NemotronVocabularyBias::candidates() {
    if (cached_) return *cached_;
    auto accumulated = freshStartCandidates_;
    const std::size_t n = tail_.size();
    for (std::size_t i = n - std::min(tailCap_, n); i < n; ++i) {
        std::size_t node = 0;
        bool walked = true;
        for (std::size_t j = i; j < n; ++j) {
            auto child = nodes_[node].children.find(tail_[j]);
            if (child == nodes_[node].children.end()) {
                walked = false;
                break;
            }
            node = child->second;
        }
        if (!walked) continue;
        // The suffix from i is a prefix of these forms, and n - i is the length already matched:
        // with a tail ending in "▁new", the rest of "▁new▁york" is scanned from 4. A completed
        // form adds nothing.
        for (auto index : nodes_[node].entryIndices) accumulate(entries_[index], n - i, idsByPiece_, accumulated);
    }
    std::vector<Candidate> list;
    list.reserve(accumulated.size());
    for (const auto& [id, boost] : accumulated) list.push_back({id, boost});
    cached_ = std::move(list);
    return *cached_;
}

}  // namespace sonavel
