#pragma once
// What the grammars of each language read and say besides number words: how numbers are
// written (group separators, decimal mark), the words for signs, percentages and money.

#include <string>
#include <vector>

namespace grammars {

struct Currency {
    std::string symbol;
    std::string singular;  // after the number one
    std::string plural;
    std::string ofMillions;  // after a round million and above ("de euros"); empty: plural
    std::string form;        // the reader of the amount ("integer", "integer_feminine", ...)
    std::string minorSingular;  // empty: no minor unit, decimals are read as decimals
    std::string minorPlural;
    std::string minorForm;
};

struct Language {
    std::string code;
    bool spaced = true;                       // words written apart
    std::vector<std::string> groupSeparators;  // between groups of three digits
    std::string decimalMark;
    bool pointReadsAsDecimal = false;  // "." also marks decimals where it cannot group digits
    bool indianGrouping = false;       // also 12,34,567
    std::string minus;
    std::string percent;
    bool percentFirst = false;  // the percent word before the number (百分之五十)
    std::string minorConnector;  // between the major and the minor amount ("con")
    std::vector<Currency> currencies;
    bool yearsAlone = false;  // four digits from 1000 to 2099 standing alone read as a year
};

const Language& language(const std::string& code);
const std::vector<std::string>& languageCodes();

}  // namespace grammars
