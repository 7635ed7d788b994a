/*
 * Turns environment variables into recogniser settings, with most rules kept in parse functions
 * that take an optional string. The once-read getters go through readOnce, which stores the parsed
 * result in one process-wide OnceRead under its mutex; the other getters query the environment at
 * each call. A change to a once-read variable after its first use goes unnoticed until
 * resetOnceReadSwitchesForTesting empties the slots.
 */
#include "sonavel/asr/parakeet/streaming/nemotron/nemotron-streaming-switches.hpp"

#include <locale.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/text/decimal-integer.hpp"

namespace sonavel::NemotronStreamingSwitches {

namespace {

std::string lowercased(std::string_view text) {
    std::string result(text);
    // tolower is undefined for negative values other than EOF, which a plain char can hold for
    // non-ASCII bytes, hence the cast.
    for (auto& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

// The whole text as one float literal in the C locale: no leading white space, nothing after.
std::optional<float> parseWholeFloat(const std::string& text) {
    // strtof_l skips leading white space by itself, so that has to be refused beforehand; an empty
    // text would pass the end test below and count as 0.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    // Under a decimal-comma locale, parsing "0.01" would stop at the point and the text be
    // rejected; the fixed C locale prevents that. It is created once and kept for the process.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
    char* end = nullptr;
    float value = strtof_l(text.c_str(), &end, cLocale);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// An empty slot means not yet read; an unset variable still fills its slot, with the default.
struct OnceRead {
    std::mutex lock;
    std::optional<float> vadRmsThreshold;
    std::optional<std::int64_t> vadHangoverChunks;
    std::optional<float> rescueRmsThreshold;
    std::optional<bool> blankRescueEnabled;
    std::optional<bool> biasLogEnabled;
};

OnceRead& onceRead() {
    static OnceRead values;
    return values;
}

template <class T, class Parse>
T readOnce(std::optional<T> OnceRead::*slot, std::string_view name, Parse parse) {
    auto& values = onceRead();
    std::lock_guard guard(values.lock);
    auto& value = values.*slot;
    // Parsing happens under the lock, so concurrent first callers get one and the same value.
    if (!value) value = parse(environmentValue(name));
    return *value;
}

}  // namespace

std::optional<std::string> environmentValue(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

float parseVadRmsThreshold(const std::optional<std::string>& value) {
    if (!value) return 0;
    auto number = parseWholeFloat(*value);
    // The range test is negated as a whole so that NaN, for which both comparisons are false, also
    // gives 0.
    if (!number || !(*number > 0.0f && *number < 1.0f)) return 0;
    return *number;
}

std::int64_t parseVadHangoverChunks(const std::optional<std::string>& value) {
    if (!value || value->empty()) return 2;
    auto number = platform::parseDecimalInteger(*value);
    if (!number || *number < 1) return 2;
    return *number;
}

float parseRescueRmsThreshold(const std::optional<std::string>& value) {
    if (!value) return 0.0025f;
    // There is no range test here: "-1" and "inf" are returned as numbers, while "" gives 0.0025.
    return parseWholeFloat(*value).value_or(0.0025f);
}

bool parseBlankRescueEnabled(const std::optional<std::string>& value) {
    if (!value) return true;
    auto lower = lowercased(*value);
    // The variable disables, so a negative word leaves rescue on: "No" gives true, "1" gives
    // false.
    return lower == "0" || lower == "false" || lower == "no";
}

bool parseBiasLogEnabled(const std::optional<std::string>& value) {
    return value && !value->empty() && *value != "0" && lowercased(*value) != "false";
}

bool parseSmartSpeculativeEnabled(const std::optional<std::string>& value) {
    if (!value) return true;
    auto lower = lowercased(*value);
    return !(lower == "0" || lower == "false" || lower == "no");
}

float vadRmsThreshold() {
    return readOnce(&OnceRead::vadRmsThreshold, "SONAVEL_VAD_RMS_THRESHOLD", parseVadRmsThreshold);
}
std::int64_t vadHangoverChunks() {
    return readOnce(&OnceRead::vadHangoverChunks, "SONAVEL_VAD_HANGOVER_CHUNKS", parseVadHangoverChunks);
}
float rescueRmsThreshold() {
    return readOnce(&OnceRead::rescueRmsThreshold, "SONAVEL_RESCUE_RMS_THRESHOLD", parseRescueRmsThreshold);
}
bool blankRescueEnabled() {
    return readOnce(&OnceRead::blankRescueEnabled, "SONAVEL_DISABLE_BLANK_RESCUE", parseBlankRescueEnabled);
}
bool biasLogEnabled() { return readOnce(&OnceRead::biasLogEnabled, "SONAVEL_BIAS_LOG", parseBiasLogEnabled); }

bool smartSpeculativeEnabled() {
    return parseSmartSpeculativeEnabled(environmentValue("SONAVEL_ENABLE_SMART_SPECULATIVE"));
}
bool tripleStageDisabled() { return environmentValue("SONAVEL_DISABLE_TRIPLE_STAGE").has_value(); }
bool tokenPreallocDisabled() { return environmentValue("SONAVEL_DISABLE_TOKEN_PREALLOC").has_value(); }

void resetOnceReadSwitchesForTesting() {
    auto& values = onceRead();
    std::lock_guard guard(values.lock);
    values.vadRmsThreshold.reset();
    values.vadHangoverChunks.reset();
    values.rescueRmsThreshold.reset();
    values.blankRescueEnabled.reset();
    values.biasLogEnabled.reset();
}

}  // namespace sonavel::NemotronStreamingSwitches
