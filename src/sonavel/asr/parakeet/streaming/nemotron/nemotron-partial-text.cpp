/*
 * Turns token ids into transcript text incrementally: textOf appends only the ids beyond those
 * already recorded, then cuts the requested prefix from the shared string. text_ and lengthAfter_
 * must change together, and a caller that alters an earlier id has to call invalidateFrom first,
 * or the stale text stays.
 */
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-partial-text.hpp"

#include <algorithm>

#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-multilingual-tokenizer.hpp"

namespace sonavel {

namespace {
constexpr std::string_view wordStartMark = "\xE2\x96\x81";  // U+2581
}

std::string NemotronPartialText::textOf(std::span<const std::int64_t> ids, std::size_t count,
                                        const NemotronMultilingualTokenizer& tokenizer) {
    count = std::min(count, ids.size());
    for (std::size_t i = lengthAfter_.size(); i < count; ++i) {
        const std::string* piece = tokenizer.langTagTokenIds().contains(ids[i]) ? nullptr : tokenizer.piece(ids[i]);
        if (piece != nullptr) {
            for (std::size_t at = 0; at < piece->size();) {
                char c = (*piece)[at];
                if (piece->compare(at, wordStartMark.size(), wordStartMark) == 0) {
                    c = ' ';
                    at += wordStartMark.size();
                } else {
                    ++at;
                }
                if (text_.empty() && (c == ' ' || c == '\t')) continue;
                if (c == ' ' && !text_.empty() && text_.back() == ' ') continue;
                text_ += c;
            }
        }
        // Every id gets an entry, even a tag or an unknown one that adds no text, so indexes here
        // match indexes in ids.
        lengthAfter_.push_back(text_.size());
    }
    // Only the returned copy is trimmed, since a later word may need the stored space: pieces
    // "▁he", "llo", "▁" give lengths 2, 5, 6, and count 3 returns "hello".
    std::size_t length = count == 0 ? 0 : lengthAfter_[count - 1];
    while (length > 0 && (text_[length - 1] == ' ' || text_[length - 1] == '\t')) --length;
    return text_.substr(0, length);
}

void NemotronPartialText::invalidateFrom(std::size_t index) {
    if (index >= lengthAfter_.size()) return;
    text_.resize(index == 0 ? 0 : lengthAfter_[index - 1]);
    lengthAfter_.resize(index);
}

void NemotronPartialText::clear() {
    text_.clear();
    lengthAfter_.clear();
}

}  // namespace sonavel
