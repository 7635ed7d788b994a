#pragma once
// Text cut for the flow model: chunks within a token limit and within the room the key-value
// cache leaves beside a voice, cut at sentences first, then clauses, then balanced word
// boundaries; each chunk's text prepared for the model, with the frames to run after end of
// speech. Every path that feeds text to the model, the small packs' included, goes through these
// functions, so they must cut identically everywhere. All are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/tts/pocket-tts/pocket-tts-constants.hpp"

namespace sonavel {

class SentencePieceTokenizer;
struct PocketTtsVoiceData;

namespace PocketTtsSynthesizer {

struct TextChunk {
    std::string text;            // as cut from the cleaned input, not yet normalised
    bool isMidSentence = false;  // a later piece of a sentence an earlier chunk began
    bool operator==(const TextChunk&) const = default;
};

// Chunks in text order; never empty (empty input gives one empty chunk). maxTokens is the hard
// limit, preferredMaxTokens the soft one that packing respects; voiceCachePosition, when given,
// also holds each chunk's tokens plus its estimated frames to the cache's room.
std::vector<TextChunk> chunkTextWithMetadata(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                             std::int64_t maxTokens, std::optional<std::int64_t> preferredMaxTokens,
                                             std::optional<std::int64_t> voiceCachePosition, PocketTtsLanguage language,
                                             std::int64_t cacheLen);

// Sentences end at ".", "!" or "?" (a run ends at its last mark) plus any closing quotes or
// brackets, but not after an abbreviation, an initial, or a period inside a word or number.
std::vector<std::string> splitSentences(std::string_view text, PocketTtsLanguage language);

// A sentence too long for the limits, cut at clause boundaries, then at words.
std::vector<std::string> splitOversizedSentence(std::string_view sentence, const SentencePieceTokenizer& tokenizer,
                                                std::int64_t maxTokens, std::optional<std::int64_t> voiceCachePosition,
                                                PocketTtsLanguage language, std::int64_t cacheLen);

// The fewest pieces cut at spaces, balanced by token count; a lone last word borrows one.
std::vector<std::string> splitAtWordBoundaries(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                               std::int64_t maxTokens, std::optional<std::int64_t> voiceCachePosition,
                                               PocketTtsLanguage language, std::int64_t cacheLen);

// Clauses with whether white space separated each from the one before, so they rejoin as written.
struct ClausePart {
    std::string text;
    bool spaced = false;
    bool operator==(const ClausePart&) const = default;
};
std::vector<ClausePart> clauseParts(std::string_view text);

// The text ending in a sentence mark: a trailing clause mark becomes ".", a bare end gets "."
// after any closing quotes or brackets.
std::string withTerminalPunctuation(std::string_view text);

struct NormalizedText {
    std::string text;
    std::int64_t framesAfterEos = 0;
    bool operator==(const NormalizedText&) const = default;
};
// Cleaned; unless mid-sentence, capitalised and given a final mark, and a text of under five
// words padded with eight leading spaces and three frames after end of speech (else one).
NormalizedText normalizeText(std::string_view text, bool isMidSentence, PocketTtsLanguage language);

// Frames the text is expected to need: half a second a word plus two seconds, at least one.
std::int64_t estimateRequiredCacheFrames(std::string_view text);

// The requested tokens per chunk cut to the cache's room beside the voice; throws
// PocketTTSError::processingFailed when there is no room or an argument is out of range.
std::int64_t effectiveMaxTokensPerChunk(std::int64_t requested, std::int64_t voiceCachePosition, std::int64_t cacheLen);

// Cache positions a voice's conditioning takes.
std::int64_t voiceCachePosition(const PocketTtsVoiceData& voice);

}  // namespace PocketTtsSynthesizer
}  // namespace sonavel
