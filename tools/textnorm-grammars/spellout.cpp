/*
 * Turns integers into words with ICU's RuleBasedNumberFormat, held by each Spellout in its own
 * Format, and gathers the words of consecutive values into tables.
 */
#include "spellout.hpp"

#include <unicode/locid.h>
#include <unicode/rbnf.h>
#include <unicode/unistr.h>

#include <stdexcept>

namespace grammars {

struct Spellout::Format {
    icu::RuleBasedNumberFormat rules;
    Format(const std::string& locale, UErrorCode& status) : rules(icu::URBNF_SPELLOUT, icu::Locale(locale.c_str()), status) {}
};

Spellout::Spellout(const std::string& locale, const char* ruleSet) {
    UErrorCode status = U_ZERO_ERROR;
    format_ = std::make_unique<Format>(locale, status);
    // Only error codes throw; ICU's warnings pass this test.
    if (U_FAILURE(status)) throw std::runtime_error("no spell-out rules for " + locale);
    if (ruleSet != nullptr) {
        format_->rules.setDefaultRuleSet(icu::UnicodeString::fromUTF8(ruleSet), status);
        if (U_FAILURE(status)) throw std::runtime_error(std::string("no rule set ") + ruleSet + " for " + locale);
    }
}

// Defined here because unique_ptr needs the complete Format to destroy it. A moved-from Spellout
// holds no Format and must not be called.
Spellout::~Spellout() = default;
Spellout::Spellout(Spellout&&) noexcept = default;

std::string Spellout::operator()(std::int64_t n) const {
    icu::UnicodeString words;
    format_->rules.format(static_cast<int64_t>(n), words);
    // Soft hyphens mark where German compounds may break; they are not spoken.
    words.findAndReplace(icu::UnicodeString(static_cast<UChar32>(0x00AD)), icu::UnicodeString());
    std::string out;
    words.toUTF8String(out);
    return out;
}

Table Spellout::table(int count, bool zeroWord) const {
    Table words;
    words.reserve(static_cast<std::size_t>(count));
    // An empty text is still an entry, unlike a missing one, so a zero group can be read and
    // writes nothing.
    for (int n = 0; n < count; ++n) words.push_back(n == 0 && !zeroWord ? std::string() : (*this)(n));
    return words;
}

std::string unhyphenated(std::string words) {
    // Replacing single bytes is enough: in UTF-8 the hyphen's byte never occurs inside another
    // character.
    for (char& c : words)
        if (c == '-') c = ' ';
    return words;
}

}  // namespace grammars
