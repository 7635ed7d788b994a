/*
 * Converts transcription records to and from JSON and joins decoded tokens into timed words. Lists
 * go through small helpers that convert element by element, with separate ones for plain strings.
 * buildWordTimings walks the tokens once: wordStart decides whether a token opens a word, and
 * trimmed cleans each word as it is closed. The keys written by a toJson must match those read by
 * its fromJson.
 */
#include "sonavel/shared/asr-result.hpp"

#include <string_view>

#include "platform/unicode/unicode.hpp"
#include "sonavel/shared/asr-constants.hpp"

namespace sonavel {
namespace {

using platform::JsonValue;

template <class Record>
JsonValue arrayOf(const std::vector<Record>& records) {
    JsonValue::Array values;
    for (const auto& record : records) values.push_back(record.toJson());
    return JsonValue::array(std::move(values));
}

// Chosen over the template above for lists of strings, since a non-template overload wins an equal
// match; std::string has no toJson to call.
JsonValue arrayOf(const std::vector<std::string>& texts) {
    JsonValue::Array values;
    for (const auto& text : texts) values.push_back(JsonValue::string(text));
    return JsonValue::array(std::move(values));
}

template <class Record>
std::vector<Record> recordsOf(const JsonValue& json) {
    std::vector<Record> records;
    // An element that fails to parse throws out of the loop, so a partial list is never returned.
    for (const auto& value : json.asArray()) records.push_back(Record::fromJson(value));
    return records;
}

std::vector<std::string> textsOf(const JsonValue& json) {
    std::vector<std::string> texts;
    for (const auto& value : json.asArray()) texts.push_back(value.asString());
    return texts;
}

// The tab needs its own test because Unicode classes it as a control character, not a space
// separator. Line feeds are control characters too, which is why they stay.
bool isTrimmed(char32_t scalar) {
    return scalar == U'\t' || platform::generalCategory(scalar) == platform::GeneralCategory::spaceSeparator;
}

// Without tabs and space separators at either end; line breaks stay.
std::string trimmed(std::string_view text) {
    // Works on scalars, not bytes, because a space separator such as U+3000 takes three bytes in
    // UTF-8.
    auto scalars = platform::toScalars(text);
    // The kept range is half open. For text of nothing but spaces, first reaches last and the
    // result is empty.
    std::size_t first = 0, last = scalars.size();
    while (first < last && isTrimmed(scalars[first])) ++first;
    while (last > first && isTrimmed(scalars[last - 1])) --last;
    return platform::fromScalars(std::u32string_view(scalars).substr(first, last - first));
}

// The first character of a token, when it is the word marker or a space.
std::optional<std::string_view> wordStart(std::string_view token) {
    // This quick prefix test also turns away the empty token, so front() below has an element to
    // return.
    if (!token.starts_with(ASRConstants::sentencePieceWordBoundary) && !token.starts_with(' ')) return std::nullopt;
    auto first = platform::graphemeClusters(token).front();
    // The whole first character must match. A space followed by a combining accent forms one
    // character with it, so such a token does not start a word.
    if (first != ASRConstants::sentencePieceWordBoundary && first != " ") return std::nullopt;
    return first;
}

}  // namespace

JsonValue TokenTiming::toJson() const {
    return JsonValue::object({
        {"token", JsonValue::string(token)},
        {"tokenId", JsonValue::integer(tokenId)},
        {"startTime", JsonValue::number(startTime)},
        {"endTime", JsonValue::number(endTime)},
        {"confidence", JsonValue::number(confidence)},
    });
}

TokenTiming TokenTiming::fromJson(const JsonValue& json) {
    // The values stand in the field order of the struct, so the two must be changed together.
    return {json.at("token").asString(), json.at("tokenId").asInt64(), json.at("startTime").asDouble(),
            json.at("endTime").asDouble(), json.at("confidence").asFloat()};
}

JsonValue WordTiming::toJson() const {
    return JsonValue::object({
        {"word", JsonValue::string(word)},
        {"startTime", JsonValue::number(startTime)},
        {"endTime", JsonValue::number(endTime)},
    });
}

WordTiming WordTiming::fromJson(const JsonValue& json) {
    return {json.at("word").asString(), json.at("startTime").asDouble(), json.at("endTime").asDouble()};
}

// Example: "▁he" 0.0–0.2, "llo" 0.2–0.4 and "▁you" 0.5–0.7 give "hello" 0.0–0.4 and "you" 0.5–0.7.
std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokens) {
    std::vector<WordTiming> words;
    WordTiming pending;
    // Stores the pending word unless trimming leaves nothing of it. It does not clear pending; the
    // loop overwrites all three fields right after the call.
    auto close = [&] {
        if (pending.word.empty()) return;
        auto word = trimmed(pending.word);
        if (!word.empty()) words.push_back({std::move(word), pending.startTime, pending.endTime});
    };
    for (const auto& token : tokens) {
        // Skipped before any state changes, so a blank between two pieces neither splits the word
        // nor moves its end time.
        if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
        auto marker = wordStart(token.token);
        // Continuing needs a word already begun. After a bare "▁" the pending word is still empty,
        // so a following "a" opens the word itself, with its own start time.
        if (!marker && !pending.word.empty()) {
            pending.word += token.token;
            pending.endTime = token.endTime;
            continue;
        }
        close();
        pending.word = marker ? token.token.substr(marker->size()) : token.token;
        pending.startTime = token.startTime;
        pending.endTime = token.endTime;
    }
    // No later token closes the last word, so it is stored here.
    close();
    return words;
}

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied,
                                   std::optional<std::vector<RescoringResult>> replacements) const {
    // Confidence, timings and metrics are carried over, so the token timings still describe the
    // text from before. Passing nullopt clears a vocabulary field.
    ASRResult result = *this;
    result.text = std::move(newText);
    result.ctcDetectedTerms = std::move(detected);
    result.ctcAppliedTerms = std::move(applied);
    result.ctcReplacements = std::move(replacements);
    return result;
}

JsonValue ASRResult::toJson() const {
    JsonValue::Object members = {
        {"text", JsonValue::string(text)},
        {"confidence", JsonValue::number(confidence)},
        {"duration", JsonValue::number(duration)},
        {"processingTime", JsonValue::number(processingTime)},
    };
    // Presence is tested, not size: an empty list is written as an empty array and reads back as
    // present.
    if (tokenTimings) members.emplace_back("tokenTimings", arrayOf(*tokenTimings));
    if (performanceMetrics) members.emplace_back("performanceMetrics", performanceMetrics->toJson());
    if (ctcDetectedTerms) members.emplace_back("ctcDetectedTerms", arrayOf(*ctcDetectedTerms));
    if (ctcAppliedTerms) members.emplace_back("ctcAppliedTerms", arrayOf(*ctcAppliedTerms));
    if (ctcReplacements) members.emplace_back("ctcReplacements", arrayOf(*ctcReplacements));
    return JsonValue::object(std::move(members));
}

ASRResult ASRResult::fromJson(const JsonValue& json) {
    ASRResult result;
    result.text = json.at("text").asString();
    result.confidence = json.at("confidence").asFloat();
    result.duration = json.at("duration").asDouble();
    result.processingTime = json.at("processingTime").asDouble();
    if (auto* value = json.findPresent("tokenTimings")) result.tokenTimings = recordsOf<TokenTiming>(*value);
    if (auto* value = json.findPresent("performanceMetrics")) result.performanceMetrics = ASRPerformanceMetrics::fromJson(*value);
    if (auto* value = json.findPresent("ctcDetectedTerms")) result.ctcDetectedTerms = textsOf(*value);
    if (auto* value = json.findPresent("ctcAppliedTerms")) result.ctcAppliedTerms = textsOf(*value);
    if (auto* value = json.findPresent("ctcReplacements")) result.ctcReplacements = recordsOf<RescoringResult>(*value);
    return result;
}

}  // namespace sonavel
