#pragma once
// The builder of a language's classification grammar, shared by the files that add its
// classes: numbers (classifier.cpp), times and dates, measures, telephone numbers,
// electronic addresses and abbreviations.

#include "languages.hpp"
#include "text-fst.hpp"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace grammars {

// Costs of a token's readings: any class beats passing the token on as written.
inline constexpr float nameCost = 1;
inline constexpr float classCost = 0.2f;
inline constexpr float yearCost = 0.1f;
// Breaks a tie in favour of the reading that takes a final full stop into the token
// ("a.m.", "U.S.A.") over the one that leaves it as punctuation.
inline constexpr float leavesFullStop = 0.001f;
inline constexpr int lastLabel = 244;

inline bool isSpace(int b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }
inline bool isAsciiLetter(int b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
inline std::string quoted(const std::string& field, const std::string& value) { return field + ": \"" + value + "\" "; }

// Reads `word`, its ASCII letters in either case, and writes `out`.
void readAnyCase(TextFst& fst, State from, State to, std::string_view word, std::string_view out);
// Reads one or more spaces.
void readSpaces(TextFst& fst, State from, State to);

// What an integer scan knows of the number it read.
struct ScanEnd {
    int digits;
    bool zero;
    bool one;
    int trailingZeros;  // up to 6, counted with IntegerOptions::trackZeros
    int lastClass;      // English ordinal suffix the digits ask for: 1 st, 2 nd, 3 rd, 0 th
    bool roundMillions() const { return digits >= 7 && trailingZeros >= 6; }
};

struct IntegerOptions {
    bool grouped = true;
    bool trackZeros = false;
    bool trackSuffix = false;
};

class Builder {
public:
    explicit Builder(const Language& language) : lang_(language) {}
    TextFst build();

private:
    using ExitFor = std::function<State(const ScanEnd&)>;

    void readAny(State from, State to, const std::vector<std::string>& choices, const std::string& out = "");
    State fresh() { return fst_.add(); }
    // Reads a whole number as the language writes it (no leading zero, at most 19 digits)
    // and writes its digits.
    void scanInteger(State from, const ExitFor& exitFor, IntegerOptions options = {});
    // The same as a block for the verbaliser, `field { value: "12345" length: "5" }`, then on
    // where exitFor says. Returns the states that write the block's close.
    std::vector<State> wholeNumber(State from, const std::string& field, const ExitFor& exitFor, IntegerOptions options = {});
    // Digits after a decimal mark, copied; with notThree, not exactly three of them.
    void scanFraction(State from, State to, bool notThree = false);
    // The fields of a number with an optional sign, ending in `to`.
    enum class Kind { whole, decimal, either };
    // With closeLate, `to` is followed by a read before anything is written.
    void numberFields(State from, State to, Kind kind, bool withSign = true, bool closeLate = false);
    // A decimal number's fields after its sign: the whole part read into `wholeField` (or
    // 0 where it is missing and zeroWhenAbsent), the mark, the digits after it. Ends in
    // to(whole part below two).
    void decimalFields(State from, const std::string& wholeField, const std::function<State(bool)>& to, bool zeroWhenAbsent = false);
    // Reads a number from `min` to `max` in one or two digits (a leading zero allowed where
    // `padded`) and writes `field: "value" `, ending in to(value).
    void smallNumber(State from, int min, int max, bool padded, const std::string& field, const std::function<State(int)>& to);

    void addCardinals(State in, State out);
    void addDecimals(State in, State out);
    void addPercentages(State in, State out);
    void addMoney(State in, State out);
    // The amount of money after `open` in the currencies given (whose amounts read alike);
    // each way it can end calls finish with the state there and the words still to write.
    using Finish = std::function<void(const Currency&, State end, const std::string& words)>;
    void moneyAmount(State open, const std::vector<const Currency*>& currencies, const Finish& finish);
    void addOrdinals(State in, State out);
    void addYears(State in, State out);

    void addTimes(State in, State out);
    void addDates(State in, State out);
    void addMeasures(State in, State out, State beforePunctuation);
    void addTelephones(State in, State out);
    void addAddresses(State in, State out);
    void addAbbreviations(State in, State out);

    enum class NameKind { any, numberClass, otherClass };
    void addNames(State in, State out, NameKind kind);
    void addMark(State from, State to, const std::string& mark);

    const Language& lang_;
    TextFst fst_;
    // Where words run together: where a class ends whose last character is not ASCII (which
    // an ASCII token may follow), and where one may start whose first character is not.
    State otherOut_ = -1;
    State anyIn_ = -1;
    // States whose writes wait for the next read (TextFst::readFirst), once all arcs are in.
    std::vector<State> delayed_;
};

const std::vector<std::string>& closingMarks();
const std::vector<std::string>& minusSigns();

}  // namespace grammars
