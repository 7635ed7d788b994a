/*
 * Sends text through C functions installed at run time and returns the input unchanged when a
 * function is absent or gives no result. The function table is shared by the whole process, so
 * install must run before normalisation has any effect. Sentence normalisation first swaps certain
 * ambiguous words for placeholder characters, chosen with the tagger's help, so that the library
 * does not see them, and puts them back afterwards. The tn functions skip this masking.
 */
#include "sonavel/itn/text-normalizer.hpp"

#include "platform/unicode/unicode.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace sonavel {
namespace {

// lock guards functions; both are reached through installed().
struct Installed {
    std::mutex lock;
    TextNormalizer::CInterface functions;
};

// Built on first use, which C++ makes thread-safe and which also serves callers running during
// static initialisation.
Installed& installed() {
    static Installed instance;
    return instance;
}

// Returns a copy, so the lock is not held while the library works. A call that already has its
// copy keeps using it after a later install.
TextNormalizer::CInterface functions() {
    const std::lock_guard hold(installed().lock);
    return installed().functions;
}

// A NUL inside the text ends it, as the C string does.
std::string cString(std::string_view text) { return std::string(text.substr(0, text.find('\0'))); }

// The library's text, released once; none when it gave none.
std::optional<std::string> taken(char* result, void (*freeString)(char*)) {
    if (result == nullptr) return std::nullopt;
    // Copied first, because the buffer may not be read after freeString.
    std::string text(result);
    freeString(result);
    return text;
}

// Gives none when the function is not installed or returns null; callers then fall back to their
// input.
std::optional<std::string> callText(char* (*function)(const char*), std::string_view text) {
    TextNormalizer::CInterface installedFunctions = functions();
    if (function == nullptr || installedFunctions.freeString == nullptr) return std::nullopt;
    // The temporary string lives until the end of this statement, so its pointer stays valid
    // throughout the library call.
    return taken(function(cString(text).c_str()), installedFunctions.freeString);
}

// Words that can name a symbol or be meant literally. Entries must be lower case, since the lookup
// lowers the word first.
const std::set<std::string>& ambiguousWords() {
    static const std::set<std::string> words = {"period", "dash", "colon", "pipe", "slash", "dot", "plus", "hash", "percent"};
    return words;
}

// Splits at the space character alone and skips empty pieces, so "a  b" gives "a" and "b". The
// views point into text, which must outlive them.
std::vector<std::string_view> wordsBetweenSpaces(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t space = text.find(' ', start);
        std::size_t end = space == std::string_view::npos ? text.size() : space;
        if (end > start) words.push_back(text.substr(start, end - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return words;
}

// The search resumes behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty, or the loop would not end.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Masks, calls the library and unmasks; call is the part in which the two sentence variants
// differ.
std::string sentence(const TextNormalizer& normalizer, std::string_view text,
                     const std::function<std::optional<std::string>(std::string_view)>& call) {
    TextNormalizer::Masked masked = normalizer.maskAmbiguousWords(text);
    std::optional<std::string> normalized = call(masked.text);
    // The caller's own text, not the masked one, so no placeholder gets out.
    if (!normalized) return std::string(text);
    for (const auto& [placeholder, word] : masked.restore) {
        std::string mark;
        platform::appendUtf8(mark, placeholder);
        *normalized = replacedAll(std::move(*normalized), mark, word);
    }
    return *normalized;
}

}  // namespace

void TextNormalizer::install(const CInterface& given) {
    const std::lock_guard hold(installed().lock);
    // Without freeString no result could be released, so such a table is dropped whole. Installing
    // an empty table thus switches the library off.
    installed().functions = given.freeString != nullptr ? given : CInterface{};
}

TextNormalizer::TextNormalizer(std::shared_ptr<const LexicalTagger> tagger) : tagger_(std::move(tagger)) {}

TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

// Replaces the ambiguous words that the tagger can classify and records how to restore them. With
// the rule-based tagger, "the trial period ended" becomes "the trial", U+E000, "ended", because
// "trial" marks the next word as a noun. Text without an ambiguous word comes back exactly as
// given; otherwise the words are joined again with single spaces, even if none was masked.
TextNormalizer::Masked TextNormalizer::maskAmbiguousWords(std::string_view text) const {
    std::vector<std::string_view> words = wordsBetweenSpaces(text);
    auto isAmbiguous = [](std::string_view word) { return ambiguousWords().contains(platform::lowercased(word)); };
    if (std::none_of(words.begin(), words.end(), isAmbiguous)) return {std::string(text), {}};
    // Placeholders are private-use scalars the text does not hold, so that unmasking never
    // rewrites a private-use character of the caller's.
    std::u32string scalars = platform::toScalars(text);
    std::set<char32_t> present(scalars.begin(), scalars.end());
    char32_t next = 0xE000;
    Masked masked;
    std::vector<std::string> out;
    for (std::string_view word : words) {
        bool mask = false;
        // A lone word has no context to judge by, and without a tagger nothing is masked.
        if (isAmbiguous(word) && words.size() > 1 && tagger_) {
            std::optional<LexicalClass> lexical = tagger_->tag(text, text.find(word));
            // No class, or other, leaves the word visible to the library, which may then turn it
            // into a symbol.
            mask = lexical && *lexical != LexicalClass::other;
        }
        if (!mask) {
            out.emplace_back(word);
            continue;
        }
        while (present.contains(next) && next < 0xF8FF) ++next;
        std::string placeholder;
        platform::appendUtf8(placeholder, next);
        // Keeps the original spelling, capitals included, for the way back.
        masked.restore[next] = std::string(word);
        out.push_back(placeholder);
        // Moves on, so the next masked word does not take the placeholder just used.
        ++next;
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) masked.text += ' ';
        masked.text += out[i];
    }
    return masked;
}

std::string TextNormalizer::normalize(std::string_view text) const {
    return callText(functions().normalize, text).value_or(std::string(text));
}

std::string TextNormalizer::normalizeSentence(std::string_view text) const {
    return sentence(*this, text, [](std::string_view masked) { return callText(functions().normalizeSentence, masked); });
}

std::string TextNormalizer::normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const {
    return sentence(*this, text, [maxSpanTokens](std::string_view masked) -> std::optional<std::string> {
        // One copy serves both checks and both calls, so the result is released by the freeString
        // of the table that made it.
        CInterface installedFunctions = functions();
        if (installedFunctions.normalizeSentenceWithOptions == nullptr || installedFunctions.freeString == nullptr)
            return std::nullopt;
        return taken(installedFunctions.normalizeSentenceWithOptions(cString(masked).c_str(), 0, maxSpanTokens, 0),
                     installedFunctions.freeString);
    });
}

// An unchanged text returns the result as it is, metrics included. A changed one returns a copy
// with the new text and no performance metrics; the other fields are carried over.
ASRResult TextNormalizer::normalize(const ASRResult& result) const {
    std::string text = normalizeSentence(result.text);
    if (text == result.text) return result;
    ASRResult normalized = result;
    normalized.text = std::move(text);
    normalized.performanceMetrics.reset();
    return normalized;
}

std::string TextNormalizer::tnNormalize(std::string_view text) const {
    return callText(functions().tnNormalize, text).value_or(std::string(text));
}

std::string TextNormalizer::tnNormalizeSentence(std::string_view text) const {
    return callText(functions().tnNormalizeSentence, text).value_or(std::string(text));
}

// Does nothing when the library offers no addRule.
void TextNormalizer::addRule(std::string_view spoken, std::string_view written) const {
    if (auto add = functions().addRule) add(cString(spoken).c_str(), cString(written).c_str());
}

// False also when the library has no removeRule, so false alone does not show that the rule was
// unknown.
bool TextNormalizer::removeRule(std::string_view spoken) const {
    auto remove = functions().removeRule;
    return remove != nullptr && remove(cString(spoken).c_str());
}

void TextNormalizer::clearRules() const {
    if (auto clear = functions().clearRules) clear();
}

// 0 also stands for a library without ruleCount.
std::int64_t TextNormalizer::ruleCount() const {
    auto count = functions().ruleCount;
    return count != nullptr ? static_cast<std::int64_t>(count()) : 0;
}

std::optional<std::string> TextNormalizer::version() const {
    auto version = functions().version;
    const char* text = version != nullptr ? version() : nullptr;
    if (text == nullptr) return std::nullopt;
    // Only copied: unlike the normalised texts, this pointer is not handed to freeString.
    return std::string(text);
}

}  // namespace sonavel
