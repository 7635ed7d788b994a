#pragma once
// Number words from ICU's rule-based spell-out, the source of every group word the grammars
// read numbers with.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grammars {

// The words of each value of a digit group, indexed by value; none where the value is not
// read in that place.
using Table = std::vector<std::optional<std::string>>;

class Spellout {
public:
    // ruleSet: one of the locale's public rule sets ("%spellout-cardinal-feminine"), or none
    // for its default.
    explicit Spellout(const std::string& locale, const char* ruleSet = nullptr);
    ~Spellout();
    Spellout(Spellout&&) noexcept;
    // The words of n, without soft hyphens.
    std::string operator()(std::int64_t n) const;
    // The words of 0 to count - 1; value 0 as the empty text unless zeroWord is set.
    Table table(int count, bool zeroWord = false) const;

private:
    struct Format;
    std::unique_ptr<Format> format_;
};

// Hyphens become spaces (English words are written without hyphens).
std::string unhyphenated(std::string words);

}  // namespace grammars
