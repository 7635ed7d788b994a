#pragma once
// What the grammars of each language read and say besides number words: how numbers are
// written (group separators, decimal mark), the words for signs, percentages, money, times,
// dates, units, telephone numbers and addresses, and the language's abbreviations.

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

// The words a time is said with, besides its numbers.
struct ClockWords {
    std::string hour;          // after the hour when minutes follow ("Uhr", "y", "時")
    std::string hourOne;       // the same after the hours 0 and 1, where it differs ("heure")
    std::string onTheHour;     // after the hour in place of ":00" ("en punto"); empty: `hour`
    std::string leadingZero;   // before the minutes 1 to 9 ("oh")
    std::string afterMinutes;  // ("分", "मिनट")
};

// A part of a spoken date: a field of the date's tag and the words around it.
struct DatePart {
    std::string field;  // "day", "month", "year" or "comma" (the writer's comma, kept)
    std::string before;
    std::string after;
};

struct Unit {
    std::string symbol;  // as written after the number
    std::string singular;
    std::string plural;
    std::string before = {};  // said before the number (摂氏)
    bool feminine = false;
    std::string ofMillions = {};  // after a round million and more ("de kilómetros"); empty: plural
    bool beforePunctuation = false;  // only where punctuation or the end follows ("5 in.")
};

// How an electronic address's punctuation is said.
struct AddressWords {
    std::string at;
    std::string dot;
    std::string slash;
    std::string colon;
    std::string ampersand;
    std::string plus;
    std::string dash;
    std::string underscore;
    std::string tilde;
};

struct Abbreviation {
    std::string written;
    std::string spoken;
    bool beforeNumber = false;  // read only before a number ("No. 5")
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

    ClockWords clock;
    bool meridiem = false;  // 9:45am; ":00" says nothing before "AM"
    // Written dates besides yyyy-mm-dd: "m/d/y", "d.m.y", "d/m/y", and the month names
    // (English) or 年月日 (Japanese, Mandarin).
    std::string numericDate;
    bool monthNames = false;
    bool yearMonthDay = false;
    std::vector<std::string> months;  // spoken, January first; empty: the month's number
    std::vector<DatePart> dateLayout;

    std::vector<Unit> units;
    bool genderedNumbers = false;   // units read with integer_masculine or integer_feminine
    bool singularBelowTwo = false;  // 1,5 kilomètre; otherwise only 1 takes the singular
    std::string twoBeforeUnits;     // 两

    std::string plus;         // before a telephone number's country code
    std::string phoneGroups;  // between its digit groups
    AddressWords address;
    std::vector<Abbreviation> abbreviations;
};

const Language& language(const std::string& code);
const std::vector<std::string>& languageCodes();

}  // namespace grammars
