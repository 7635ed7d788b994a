/*
 * Splits a prompt by token ids rather than by characters. The prepared text is encoded once and
 * cut after runs of sentence-end ids, then the slices are decoded and packed in order into chunks
 * while the token count allows. Sizes come from that single encoding; the joined chunks are not
 * encoded again.
 */
#include "sonavel/tts/pocket-tts/phonon/phonon-text-chunker.hpp"

#include <unordered_set>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-text-normalizer.hpp"

namespace sonavel::PhononTextChunker {

std::vector<std::string> chunk(std::string_view text, PhononChunkTokenizer& tokenizer, int maxTokens) {
    return splitIntoBestSentences(PhononTextNormalizer::normalize(text), tokenizer, maxTokens);
}

std::vector<std::string> splitIntoBestSentences(std::string_view text, PhononChunkTokenizer& tokenizer, int maxTokens) {
    const std::string prompt = platform::trimming(PhononTextNormalizer::prepareTextPrompt(text).text, platform::isWhiteSpace);
    const std::vector<std::int64_t> ids = tokenizer.encode(prompt);

    // The first id of the marks is the tokenizer's word-start piece when it makes one.
    std::vector<std::int64_t> marks = tokenizer.encode(".!...?");
    // A lone id is kept, as removing it would leave no sentence ends to find.
    if (marks.size() > 1) marks.erase(marks.begin());
    const std::unordered_set<std::int64_t> sentenceEnds(marks.begin(), marks.end());

    std::vector<std::size_t> boundaries{0};
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Ends a run at its last mark, so "?!" in two tokens gives one boundary, after the "!".
        const bool endsRun = sentenceEnds.contains(ids[i]) && (i + 1 == ids.size() || !sentenceEnds.contains(ids[i + 1]));
        if (endsRun && i + 1 < ids.size()) boundaries.push_back(i + 1);
    }
    // Closes the last slice; an end mark at the very end was skipped above so that no empty slice
    // follows it.
    boundaries.push_back(ids.size());

    std::vector<std::string> chunks;
    std::string current;
    std::size_t count = 0;
    const auto finish = [&] { chunks.push_back(platform::trimming(current, platform::isWhiteSpace)); };
    for (std::size_t b = 0; b + 1 < boundaries.size(); ++b) {
        const std::span<const std::int64_t> slice(ids.data() + boundaries[b], boundaries[b + 1] - boundaries[b]);
        std::string segment = tokenizer.decode(slice);
        if (current.empty()) {
            current = std::move(segment);
            count = slice.size();
        } else if (static_cast<long long>(count + slice.size()) > maxTokens) {
            // With a limit of 50, segments of 30, 15 and 10 tokens give chunks of 45 and 10, since
            // 45 + 10 exceeds it.
            finish();
            current = std::move(segment);
            count = slice.size();
        } else {
            current += ' ' + segment;
            count += slice.size();
        }
    }
    if (!current.empty()) finish();
    return chunks;
}

}  // namespace sonavel::PhononTextChunker
