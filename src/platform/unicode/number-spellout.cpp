#include "platform/unicode/number-spellout.hpp"

#include <limits>
#include <memory>
#include <mutex>

#include <unicode/rbnf.h>

namespace platform {
namespace {

// ICU's formatters are not safe for concurrent use; one process-wide instance per rule set.
class SpellOut {
public:
    explicit SpellOut(const char* ruleSet) {
        UErrorCode status = U_ZERO_ERROR;
        format_ = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icu::Locale("en_US_POSIX"), status);
        if (U_SUCCESS(status) && ruleSet) format_->setDefaultRuleSet(icu::UnicodeString(ruleSet, -1, US_INV), status);
        if (U_FAILURE(status)) format_.reset();
    }

    std::optional<std::string> operator()(std::int64_t value) const {
        if (!format_) return std::nullopt;
        std::lock_guard lock(mutex_);
        icu::UnicodeString words;
        format_->format(static_cast<int64_t>(value), words);
        if (words.isEmpty()) return std::nullopt;
        std::string out;
        words.toUTF8String(out);
        return out;
    }

private:
    std::unique_ptr<icu::RuleBasedNumberFormat> format_;
    mutable std::mutex mutex_;
};

const SpellOut& cardinalWords() {
    static const SpellOut instance(nullptr);
    return instance;
}

const SpellOut& ordinalWords() {
    static const SpellOut instance("%spellout-ordinal");
    return instance;
}

// ICU formats signed 64-bit values only. Beyond them CLDR's rule for every magnitude from
// 10^18 up applies: the number in digits grouped by threes.
std::string groupedDigits(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

constexpr auto largestSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

std::optional<std::string> spelledOutCardinal(bool negative, std::uint64_t magnitude) {
    std::optional<std::string> words;
    if (magnitude > largestSigned) {
        words = groupedDigits(magnitude);
    } else {
        words = cardinalWords()(static_cast<std::int64_t>(magnitude));
    }
    // CLDR's rule for a negative number is "minus " and the words of its magnitude.
    if (words && negative && magnitude != 0) return "minus " + *words;
    return words;
}

std::optional<std::string> spelledOutCardinal(std::int64_t value) {
    const bool negative = value < 0;
    const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return spelledOutCardinal(negative, magnitude);
}

std::optional<std::string> spelledOutOrdinal(std::uint64_t value) {
    if (value > largestSigned) return groupedDigits(value) + ".";
    return ordinalWords()(static_cast<std::int64_t>(value));
}

}  // namespace platform
