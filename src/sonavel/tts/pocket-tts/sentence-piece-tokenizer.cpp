/*
 * Reads a SentencePiece model into score tables and a byte trie, then splits text into the ids of
 * the best-scoring sequence of pieces. The constructor fills the tables that encoding reads.
 * encode turns spaces into the meta symbol and passes the result to viterbiDecode, which scores
 * positions from left to right and then walks back from the end to collect ids. NFC text follows
 * the trie and other text goes through lookup span by span, so the trie and pieceToId_ must hold
 * the same keys.
 */
#include "sonavel/tts/pocket-tts/sentence-piece-tokenizer.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "platform/sentencepiece/sentencepiece-model.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

constexpr std::string_view metaSymbol = "\u2581";

// The byte length of the UTF-8 sequence a lead byte opens.
std::size_t sequenceLength(unsigned char lead) {
    // The lead byte 0xE2 of the meta symbol gives 0xE after the shift by 4, hence 3. Bytes that
    // match none of the tests count as 4, and the caller caps the length at the bytes left.
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    return 4;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::string_view modelData) {
    // Zero is a valid id, so a byte without a piece has to be marked by -1.
    byteToId_.fill(-1);
    const auto model = platform::readSentencePieceModel(modelData);
    std::optional<float> lowestNormal;
    for (std::size_t i = 0; i < model.pieces.size(); ++i) {
        const auto& piece = model.pieces[i];
        const int id = static_cast<int>(i);
        using Kind = platform::SentencePiecePiece::Kind;
        float score = piece.score;
        switch (piece.kind) {
            case Kind::normal:
            case Kind::userDefined:
                // When two pieces share one NFC form, the later id replaces the earlier one.
                pieceToId_[platform::normalizedNfc(piece.text)] = id;
                maxPieceLength_ = std::max(maxPieceLength_, platform::toScalars(piece.text).size());
                if (piece.kind == Kind::normal) {
                    lowestNormal = std::min(lowestNormal.value_or(piece.score), piece.score);
                } else {
                    // Longer user-defined pieces score higher, whatever the file holds.
                    score = 0.1f * (static_cast<float>(piece.text.size()) - 1.0f);
                }
                break;
            case Kind::unknown:
                // The first unknown piece gives the id; later ones still take up a slot in
                // scores_.
                if (!unknownId_) unknownId_ = id;
                break;
            case Kind::byte:
                if (const auto byte = platform::sentencePieceByteValue(piece.text); byte && model.byteFallback) {
                    byteToId_[*byte] = id;
                    hasBytePieces_ = true;
                }
                break;
            case Kind::control:
            case Kind::unused: break;
        }
        // Runs for control, unused and byte pieces too, because scores_ is indexed by id and
        // pieceCount is its size.
        scores_.push_back(score);
    }
    // Keeps an unknown scalar 10 below the worst normal piece: a lowest score of -12.5 gives
    // -22.5. User-defined scores do not count towards the minimum.
    unknownScore_ = lowestNormal ? *lowestNormal - 10.0f : -10.0f;

    // The trie: every edge of every piece's path, each node numbered as it is first reached.
    trie_.ids.assign(1, -1);
    std::size_t totalBytes = 0;
    for (const auto& entry : pieceToId_) totalBytes += entry.first.size();
    // Each byte adds at most one edge, so at least half the slots stay empty and the probe loop in
    // Trie::child comes to an end. Five bytes give bit_ceil(12), which is 16 slots; the power of
    // two is what lets the mask replace a modulo.
    trie_.edges.resize(std::bit_ceil(2 * totalBytes + 2));
    for (const auto& [text, id] : pieceToId_) {
        std::uint32_t node = 0;
        for (const char c : text) {
            std::uint32_t next = trie_.child(node, static_cast<unsigned char>(c));
            if (next == Trie::none) {
                // The new node's number is the size of ids before the push, so that it indexes its
                // own entry.
                next = static_cast<std::uint32_t>(trie_.ids.size());
                trie_.ids.push_back(-1);
                const std::uint64_t key = std::uint64_t{node} << 8 | static_cast<unsigned char>(c);
                // Linear probing from the hashed slot, in the same steps as Trie::child; the two
                // must stay alike or stored edges would not be found.
                std::size_t slot = trie_.slotOf(key);
                while (trie_.edges[slot].key != Trie::empty) slot = (slot + 1) & (trie_.edges.size() - 1);
                trie_.edges[slot] = {key, next};
            }
            node = next;
        }
        trie_.ids[node] = id;
    }
}

std::optional<int> SentencePieceTokenizer::lookup(std::string_view text, bool mayCompose) const {
    // A span that cannot compose is looked up by its bytes as they stand, which spares the
    // normalisation and a temporary string.
    const auto found = mayCompose ? pieceToId_.find(platform::normalizedNfc(text)) : pieceToId_.find(text);
    if (found == pieceToId_.end()) return std::nullopt;
    return found->second;
}

std::vector<int> SentencePieceTokenizer::encode(std::string_view text) const {
    // Without this, empty text would be encoded as a lone meta symbol.
    if (text.empty()) return {};
    std::string prepared(metaSymbol);
    prepared.reserve(text.size() * 2 + 3);
    for (const char c : text) {
        if (c == ' ') {
            prepared += metaSymbol;
        } else {
            prepared += c;
        }
    }
    return viterbiDecode(prepared);
}

std::vector<int> SentencePieceTokenizer::viterbiDecode(std::string_view prepared) const {
    // A span of NFC text is NFC itself, so its bytes are its lookup key as they stand.
    const bool normalized = platform::isNormalizedNfc(prepared);
    // Byte offsets of the scalars; for text to normalise, whether a scalar may take part in
    // canonical composition (nothing below U+0300 composes with what follows it).
    std::vector<std::size_t> offsets;
    offsets.reserve(prepared.size() + 1);
    std::vector<bool> composing;
    for (std::size_t at = 0; at < prepared.size();) {
        offsets.push_back(at);
        // The cap keeps a sequence cut off at the end of the text from reaching past it.
        const auto length = std::min(sequenceLength(static_cast<unsigned char>(prepared[at])), prepared.size() - at);
        if (!normalized) {
            const auto scalars = platform::toScalars(prepared.substr(at, length));
            composing.push_back(scalars.empty() || scalars.front() >= 0x300);
        }
        at += length;
    }
    const std::size_t n = offsets.size();
    // The end offset closes the last scalar, so offsets[i + length] is also valid when the span
    // reaches the end.
    offsets.push_back(prepared.size());
    if (n == 0) return {};

    constexpr float lowest = -std::numeric_limits<float>::infinity();
    std::vector<float> best(n + 1, lowest);
    std::vector<std::pair<int, std::size_t>> back(n + 1, {0, 0});
    best[0] = 0;
    // A piece of `length` scalars from i, found in increasing length: only a better score replaces.
    const auto offer = [&](std::size_t i, std::size_t length, int id) {
        const float candidate = best[i] + scores_[static_cast<std::size_t>(id)];
        // The strict comparison settles ties in favour of the earlier offer. Starts are visited in
        // rising order, so of two equal scores ending at 3, a last piece starting at 1 stays ahead
        // of one starting at 2.
        if (best[i + length] < candidate) {
            best[i + length] = candidate;
            back[i + length] = {id, i};
        }
    };
    // The node after the bytes of scalar j from `node`; none where no piece goes on.
    const auto descend = [&](std::uint32_t node, std::size_t j) {
        for (std::size_t at = offsets[j]; at < offsets[j + 1] && node != Trie::none; ++at) node = trie_.child(node, static_cast<unsigned char>(prepared[at]));
        return node;
    };
    for (std::size_t i = 0; i < n; ++i) {
        bool singleFound = false;
        const std::size_t longest = std::min(maxPieceLength_, n - i);
        if (normalized) {
            // Down the trie scalar by scalar, as long as some piece goes on.
            std::uint32_t node = 0;
            for (std::size_t length = 1; length <= longest; ++length) {
                node = descend(node, i + length - 1);
                if (node == Trie::none) break;
                if (const int id = trie_.ids[node]; id >= 0) {
                    singleFound = singleFound || length == 1;
                    offer(i, length, id);
                }
            }
        } else {
            bool mayCompose = false;
            for (std::size_t length = 1; length <= longest; ++length) {
                // Stays true for the longer spans from the same start, since they contain the
                // composing scalar as well.
                mayCompose = mayCompose || composing[i + length - 1];
                const auto id = lookup(prepared.substr(offsets[i], offsets[i + length] - offsets[i]), mayCompose);
                // A miss does not end the loop: unlike the trie, the hash table cannot tell
                // whether a longer piece begins with this span.
                if (!id) continue;
                singleFound = singleFound || length == 1;
                offer(i, length, *id);
            }
        }
        // Where no single-scalar piece matches, an unknown step still leads to i + 1, so the walk
        // back finds a path from the end to 0.
        if (!singleFound) {
            const float candidate = best[i] + unknownScore_;
            if (best[i + 1] < candidate) {
                best[i + 1] = candidate;
                back[i + 1] = {-1, i};
            }
        }
    }

    std::vector<int> reversed;
    bool inUnknownRun = false;
    for (std::size_t position = n; position > 0;) {
        const auto [id, previous] = back[position];
        position = previous;
        if (id >= 0) {
            reversed.push_back(id);
            inUnknownRun = false;
            continue;
        }
        const std::string_view scalar = prepared.substr(offsets[previous], offsets[previous + 1] - offsets[previous]);
        std::vector<int> bytes;
        if (hasBytePieces_) {
            for (const char c : scalar) {
                const int byteId = byteToId_[static_cast<unsigned char>(c)];
                // Byte fallback is all or nothing: one byte without a piece sends the whole scalar
                // to the unknown id.
                if (byteId < 0) {
                    bytes.clear();
                    break;
                }
                bytes.push_back(byteId);
            }
        }
        if (!bytes.empty()) {
            // Appended backwards, because the final reversal turns the whole list round and would
            // otherwise swap the bytes of a scalar.
            reversed.insert(reversed.end(), bytes.rbegin(), bytes.rend());
            inUnknownRun = false;
        } else if (unknownId_ && !inUnknownRun) {
            reversed.push_back(*unknownId_);
            inUnknownRun = true;
        }
    }
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}

}  // namespace sonavel
