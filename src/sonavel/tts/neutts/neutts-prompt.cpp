/*
 * Turns text, a speaker reference and an emotion into the id sequence for the prefill, and turns
 * generated ids back into codec codes. buildIds normalises and encodes both texts, frames them
 * with special tokens and appends the reference codes, shifted to start at the id of
 * "<|speech_0|>". extractCodes undoes the same shift, so both must be given the same tokenizer. An
 * unknown emotion, an absent special token or an overlong prompt is thrown as PromptError, a
 * reference of the wrong shape as JsonError.
 */
#include "sonavel/tts/neutts/neutts-prompt.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/json/json-value.hpp"
#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/neutts/neutts-bpe-tokenizer.hpp"
#include "sonavel/tts/neutts/neutts-constants.hpp"

namespace sonavel::NeuTtsPrompt {
namespace {

using platform::JsonValue;

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement that contains the sought string
    // is not replaced again. from must not be empty, or the loop would not end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Changes ASCII letters only and does not depend on the locale; 'h' (104) becomes 'H' (72).
std::string upper(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; });
    return result;
}

void append(std::vector<std::int32_t>& ids, const std::vector<std::int32_t>& more) { ids.insert(ids.end(), more.begin(), more.end()); }

}  // namespace

SpeakerReference SpeakerReference::fromJson(std::string_view json) {
    const JsonValue root = JsonValue::parse(json);
    if (root.kind() != JsonValue::Kind::object) throw platform::JsonError("speaker reference is not an object");
    const JsonValue* codes = root.find("codes");
    const JsonValue* text = root.find("text");
    if (!codes || codes->kind() != JsonValue::Kind::array) throw platform::JsonError("speaker reference has no \"codes\" array");
    if (!text || text->kind() != JsonValue::Kind::string) throw platform::JsonError("speaker reference has no \"text\" string");
    SpeakerReference reference;
    reference.text = text->asString();
    reference.codes.reserve(codes->asArray().size());
    for (const JsonValue& code : codes->asArray()) {
        // A single bad code rejects the whole reference rather than leaving a gap in the sequence.
        if (code.kind() != JsonValue::Kind::integer || code.asInt64() < std::numeric_limits<std::int32_t>::min() ||
            code.asInt64() > std::numeric_limits<std::int32_t>::max()) {
            throw platform::JsonError("speaker reference has a code that is no integer");
        }
        reference.codes.push_back(static_cast<std::int32_t>(code.asInt64()));
    }
    return reference;
}

// Writes the two keys fromJson requires, so the output can be read back.
std::string SpeakerReference::toJson() const {
    JsonValue::Array list;
    list.reserve(codes.size());
    for (std::int32_t code : codes) list.push_back(JsonValue::integer(code));
    return JsonValue::object({{"codes", JsonValue::array(std::move(list))}, {"text", JsonValue::string(text)}}).dump();
}

PromptError PromptError::unknownSpeaker(std::string speaker) {
    return {Case::unknownSpeaker,
            fmt::format("Unknown speaker '{}'. Available: {}", speaker, fmt::join(NeuTtsConstants::speakers, ", "))};
}

PromptError PromptError::unknownEmotion(std::string emotion) {
    return {Case::unknownEmotion,
            fmt::format("Unknown emotion '{}'. Available: {}", emotion, fmt::join(NeuTtsConstants::emotions, ", "))};
}

PromptError PromptError::missingSpecialToken(std::string token) {
    return {Case::missingSpecialToken, fmt::format("Special token {} missing from tokenizer vocabulary", token)};
}

PromptError PromptError::promptTooLong(std::int64_t count, std::int64_t limit) {
    return {Case::promptTooLong, fmt::format("Prompt is {} tokens; prefill window is {}. Use shorter text.", count, limit)};
}

// Added tokens win over a vocabulary entry of the same text. encode does not recognise special
// tokens, so their ids have to come from here.
std::int32_t special(const NeuTtsBpeTokenizer& tokenizer, std::string_view token) {
    const std::string key(token);
    if (const auto added = tokenizer.addedTokens().find(key); added != tokenizer.addedTokens().end()) return added->second;
    if (const auto entry = tokenizer.vocab().find(key); entry != tokenizer.vocab().end()) return entry->second;
    throw PromptError::missingSpecialToken(key);
}

std::string normalizedText(std::string_view text) {
    std::string result(text);
    // NFKC leaves curly quotes unchanged, so they are made straight by hand first.
    replaceAll(result, "\u2018", "'");
    replaceAll(result, "\u2019", "'");
    replaceAll(result, "\u201C", "\"");
    replaceAll(result, "\u201D", "\"");
    return platform::normalizedNfkc(result);
}

std::vector<std::int32_t> buildIds(const NeuTtsBpeTokenizer& tokenizer, std::string_view text, const SpeakerReference& reference,
                                   std::string_view emotion) {
    // Checked before any encoding and by exact match, so "Happy" is refused where "happy" passes.
    if (std::find(NeuTtsConstants::emotions.begin(), NeuTtsConstants::emotions.end(), emotion) == NeuTtsConstants::emotions.end())
        throw PromptError::unknownEmotion(std::string(emotion));
    const std::string referenceText = normalizedText(reference.text);
    const std::string spokenText = normalizedText(text);

    std::vector<std::int32_t> textIds;
    if (emotion == "neutral") {
        // Encoded as one string, so the joining space can end up in one piece with the first
        // spoken word.
        textIds = tokenizer.encode(referenceText + " " + spokenText);
    } else {
        // Any other emotion puts its own token between the texts, "happy" giving "<|HAPPY|>"; the
        // two are then encoded apart, with no space added.
        const std::int32_t emotionId = special(tokenizer, "<|" + upper(emotion) + "|>");
        textIds = tokenizer.encode(referenceText);
        textIds.push_back(emotionId);
        append(textIds, tokenizer.encode(spokenText));
    }

    const std::int32_t speechZero = special(tokenizer, "<|speech_0|>");
    const std::int32_t promptStart = special(tokenizer, "<|TEXT_PROMPT_START|>");
    const std::int32_t promptEnd = special(tokenizer, "<|TEXT_PROMPT_END|>");
    const std::int32_t generationStart = special(tokenizer, "<|SPEECH_GENERATION_START|>");

    std::vector<std::int32_t> ids;
    // The 3 are the prompt start, prompt end and generation start tokens.
    ids.reserve(textIds.size() + reference.codes.size() + 3);
    ids.push_back(promptStart);
    append(ids, textIds);
    ids.push_back(promptEnd);
    ids.push_back(generationStart);
    // A code becomes the id that many places past speechZero: with a base of 1000, code 5 gives
    // 1005.
    for (std::int32_t code : reference.codes) ids.push_back(static_cast<std::int32_t>(std::int64_t{speechZero} + code));
    // The count covers the reference's text and codes too, so a long reference leaves less room
    // for the spoken text. Exactly 768 ids still pass.
    if (ids.size() > std::size_t(NeuTtsConstants::prefillLength))
        throw PromptError::promptTooLong(std::int64_t(ids.size()), NeuTtsConstants::prefillLength);
    return ids;
}

std::vector<std::int32_t> extractCodes(const NeuTtsBpeTokenizer& tokenizer, const std::vector<std::int32_t>& ids) {
    const std::int64_t speechZero = special(tokenizer, "<|speech_0|>");
    std::vector<std::int32_t> codes;
    for (std::int32_t id : ids) {
        // With a base of 1000, id 1000 gives code 0 and id 66535 gives code 65535, while 999 and
        // 66536 fall outside and are dropped without an error. The subtraction is done in 64 bits,
        // so it cannot overflow.
        const std::int64_t code = std::int64_t{id} - speechZero;
        if (code >= 0 && code < NeuTtsConstants::codebookSize) codes.push_back(static_cast<std::int32_t>(code));
    }
    return codes;
}

}  // namespace sonavel::NeuTtsPrompt
