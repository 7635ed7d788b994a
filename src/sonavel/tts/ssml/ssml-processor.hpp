#pragma once
// Text with a small subset of SSML made plain for a synthesiser: <phoneme> elements become their
// content and a phonetic override for their word, <sub> its alias, <say-as> its spoken reading.
// Any other markup passes through untouched. Applying the overrides is up to the caller.

#include <string>
#include <string_view>
#include <vector>

namespace sonavel {

// Phonemes a caller fixed for one word.
struct TtsPhoneticOverride {
    int wordIndex = 0;                     // words before the element (see SSMLProcessor)
    std::vector<std::string> tokens;       // ph split at spaces, or whole
    std::vector<std::string> scalarTokens; // ph one scalar at a time, nothing trimmed
    std::string raw;                       // ph as written
    std::string word;                      // the content, trimmed of spaces and tabs
    bool operator==(const TtsPhoneticOverride&) const = default;
};

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending by word index
};

namespace SSMLProcessor {

// Never fails. The word index of an override counts the words of the text before its element
// as written, markup of earlier elements included; a word touching the element is not counted.
SSMLProcessingResult process(std::string_view text);

}  // namespace SSMLProcessor

// Whether a character counts as an emoji: some scalar has Emoji_Presentation or Emoji (which
// "#", "*" and the ASCII digits have too).
bool isEmoji(std::string_view character);

// Characters that count as part of a word: ' ʼ ‛ ‵ ′ (not ’).
bool isPhoneticApostrophe(std::string_view character);

}  // namespace sonavel
