#pragma once
// Cuts a text into chunks of at most a number of tokens of a caller's tokenizer, only after
// sentence ends; a sentence longer than the limit becomes a chunk of its own.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

// What a caller's tokenizer offers the chunker; both operations may throw.
class PhononChunkTokenizer {
public:
    virtual ~PhononChunkTokenizer() = default;
    virtual std::vector<std::int64_t> encode(const std::string& text) = 0;
    virtual std::string decode(std::span<const std::int64_t> ids) = 0;
};

namespace PhononTextChunker {

// The chunk size recommended to callers.
inline constexpr int maxTokensPerChunk = 50;

// Normalises the text first, then splits it.
std::vector<std::string> chunk(std::string_view text, PhononChunkTokenizer& tokenizer, int maxTokens);
// For text already normalised. A tokenizer error reaches the caller; no partial result.
std::vector<std::string> splitIntoBestSentences(std::string_view text, PhononChunkTokenizer& tokenizer, int maxTokens);

}  // namespace PhononTextChunker
}  // namespace sonavel
