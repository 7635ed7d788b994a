#pragma once
// The prompt NeuTTS is prefilled with: the reference utterance's text and the text to speak
// (an emotion token between them unless neutral), framed by special tokens and followed by
// the reference's own codec codes as speech tokens, so that the model goes on in that voice.
// And the way back from generated ids to codec codes.

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

class NeuTtsBpeTokenizer;

namespace NeuTtsPrompt {

// A speaker reference file: {"codes": [...], "text": "..."}.
struct SpeakerReference {
    std::vector<std::int32_t> codes;  // codec codes of the reference utterance, in time order
    std::string text;                 // its transcript

    // Throws platform::JsonError for a file that is no object with integer "codes" and a text "text".
    static SpeakerReference fromJson(std::string_view json);
    std::string toJson() const;
    bool operator==(const SpeakerReference&) const = default;
};

class PromptError : public std::exception {
public:
    enum class Case { unknownSpeaker, unknownEmotion, missingSpecialToken, promptTooLong };

    static PromptError unknownSpeaker(std::string speaker);
    static PromptError unknownEmotion(std::string emotion);
    static PromptError missingSpecialToken(std::string token);
    static PromptError promptTooLong(std::int64_t count, std::int64_t limit);

    Case errorCase() const { return case_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    PromptError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}
    Case case_;
    std::string description_;
};

// A special token's id: from the added tokens, else the vocabulary. Throws PromptError
// (missingSpecialToken).
std::int32_t special(const NeuTtsBpeTokenizer& tokenizer, std::string_view token);

// Plain quotes, then compatibility composition (NFKC); nothing else changes.
std::string normalizedText(std::string_view text);

// At most 768 ids. Throws PromptError: unknownEmotion (before any lookup),
// missingSpecialToken, promptTooLong.
std::vector<std::int32_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text, const SpeakerReference& reference,
                                   std::string_view emotion);

// The codes of the speech tokens among ids, in order; other ids are skipped. Throws
// PromptError (missingSpecialToken) without "<|speech_0|>".
std::vector<std::int32_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<std::int32_t>& ids);

}  // namespace NeuTtsPrompt
}  // namespace sonavel
