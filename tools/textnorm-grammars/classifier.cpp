/*
 * Builds one weighted transducer for a language, which reads text byte by byte and writes it as
 * `tokens { ... }` blocks, the cheapest path deciding between readings of the same text. The build
 * lays out the states that stand between tokens, and the add methods then hang their readings
 * between an entry state and an exit state. Number readings lean on a shared integer scan, which
 * tells a callback what it learnt of the digits and goes on from the state the callback picks.
 * States whose writes should wait are gathered in `delayed_` on the way and dealt with once, after
 * the last arc is in.
 */
#include "classifier.hpp"

#include "classifier-builder.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <tuple>

namespace grammars {
namespace {

const std::vector<std::string> openingMarks = {"(", "[", "{", "\"", "'", "«", "“", "‘", "¿", "¡"};
// Characters that belong to numbers where Japanese and Mandarin run words together.
const std::vector<std::string> numberSymbols = {"¥", "€", "£", "₹", "％"};

}  // namespace

// The second sign is U+2212, several bytes long in UTF-8, so the signs are read as strings and not
// as single arcs.
const std::vector<std::string>& minusSigns() {
    static const std::vector<std::string> signs = {"-", "−"};
    return signs;
}

// The straight quotes are here and among the opening marks too. In a spaced language the place
// decides: opening marks loop on the state before a token, closing marks on the state after it.
const std::vector<std::string>& closingMarks() {
    static const std::vector<std::string> marks = {".", ",", "!", "?", ";", ":", ")", "]", "}", "\"", "'", "»", "”", "’", "…"};
    return marks;
}

void Builder::readAny(State from, State to, const std::vector<std::string>& choices, const std::string& out) {
    for (const std::string& choice : choices) fst_.transduce(from, to, choice, out);
}

// Reads and writes in step, a byte of each per arc, and fills up the shorter side with label 0,
// which reads or writes nothing. "jpg" written as "jpeg" takes four arcs: three read a letter and
// write "jpe", the last reads nothing and writes "g".
void readAnyCase(TextFst& fst, State from, State to, std::string_view word, std::string_view out) {
    std::size_t steps = std::max(word.size(), out.size());
    if (steps == 0) {
        fst.epsilon(from, to);
        return;
    }
    for (std::size_t i = 0; i < steps; ++i) {
        // The last step lands on the caller's `to`. The steps before it get states of their own,
        // so that words read between the same two states cannot mix.
        State next = i + 1 == steps ? to : fst.add();
        int output = i < out.size() ? static_cast<unsigned char>(out[i]) : 0;
        if (i >= word.size()) {
            fst.arc(from, next, 0, output);
        } else {
            int c = static_cast<unsigned char>(word[i]);
            fst.arc(from, next, c, output);
            // The two cases of an ASCII letter differ in bit 0x20 alone, so the flip gives the
            // other case. The test is needed because the flip would turn a digit or a full stop
            // into an unrelated byte.
            if (isAsciiLetter(c)) fst.arc(from, next, c ^ 0x20, output);
        }
        from = next;
    }
}

// Takes blanks but no tabs or line breaks, and writes nothing for them. The loop sits on a state
// of its own, so neither `from` nor `to` gains one.
void readSpaces(TextFst& fst, State from, State to) {
    State more = fst.add();
    fst.arc(from, more, ' ', 0);
    fst.arc(more, more, ' ', 0);
    fst.epsilon(more, to);
}

void Builder::smallNumber(State from, int min, int max, bool padded, const std::string& field, const std::function<State(int)>& to) {
    // A tree of the written forms: the field opens with the first digit, a leading zero
    // writes nothing, each form ends with its own value.
    std::map<std::string, State> read;
    // Gives the state for a written prefix, made once, so that "1", "10" and "12" share their
    // first arc. The prefix one character shorter must already be in `read`, or `at` throws, which
    // is why the loop below asks for the prefixes shortest first.
    auto nodeAfter = [&](const std::string& written) {
        auto [node, added] = read.try_emplace(written, 0);
        if (!added) return node->second;
        node->second = fresh();
        State before = written.size() == 1 ? from : read.at(written.substr(0, written.size() - 1));
        char c = written.back();
        std::string out = written.size() == 1 ? field + ": \"" + (c == '0' ? "" : std::string(1, c)) : std::string(1, c);
        fst_.transduce(before, node->second, std::string(1, c), out);
        return node->second;
    };
    for (int value = min; value <= max; ++value) {
        std::string digits = std::to_string(value);
        // Where `padded`, 7 is taken as "7" and as "07", and `to` is called once for each form. An
        // empty string means there is no second form.
        for (const std::string& written : {digits, padded && value < 10 ? "0" + digits : std::string()}) {
            if (written.empty()) continue;
            for (std::size_t n = 1; n < written.size(); ++n) nodeAfter(written.substr(0, n));
            // A first "0" has written no digit, so the form "0" gets it here. "07" opens the field
            // on its "0", writes 7 on the next digit and gets the closing quote here; "00" has its
            // 0 from the second digit.
            fst_.write(nodeAfter(written), to(value), (written == "0" ? "0" : "") + std::string("\" "));
        }
    }
}

// Works breadth first: each distinct `Scan` becomes one state, with arcs to the scans one digit or
// separator further on, and the limits on digits and groups keep their number finite. `exitFor` is
// called once for each accepting scan, so the same digit count may come up more than once, and a
// negative answer gives that number no exit.
void Builder::scanInteger(State from, const ExitFor& exitFor, IntegerOptions options) {
    // What has to be remembered between bytes. A field that affects the arcs leaving a state, or
    // what its exit is told, must be in `key()`, or scans that differ would be merged into one
    // state.
    struct Scan {
        int form = 0;  // 0 plain, 1 groups of three, 2 Indian groups
        // Index into the language's separators, -1 until one is read. It is kept so that a number
        // sticks to the separator it began with.
        int separator = -1;
        int inGroup = 0;
        bool lastGroup = false;  // Indian: the final group of three
        int digits = 0;
        int value = 0;     // 0 nothing yet, 1 "0", 2 "1", 3 anything else
        // Zeros at the end so far, at most 6. Without `trackZeros` it stays 0, which keeps the
        // number of states down.
        int zeros = 0;
        // The last digit if it is 1, 2 or 3, otherwise 0; set with `trackSuffix`.
        int last = 0;
        bool tenIsOne = false;
        auto key() const { return std::tuple(form, separator, inGroup, lastGroup, digits, value, zeros, last, tenIsOne); }
    };
    const std::vector<std::string>& separators = lang_.groupSeparators;
    std::map<decltype(Scan{}.key()), State> states;
    std::deque<std::pair<Scan, State>> queue;
    auto stateOf = [&](const Scan& scan) {
        auto [it, added] = states.try_emplace(scan.key(), 0);
        if (added) {
            it->second = fresh();
            queue.emplace_back(scan, it->second);
        }
        return it->second;
    };
    // The forms run side by side. A grouped form accepts nothing without a separator, so "1234" is
    // left to the plain form and not read twice.
    std::vector<int> forms = {0};
    if (options.grouped && !separators.empty()) forms.push_back(1);
    if (options.grouped && lang_.indianGrouping) forms.push_back(2);
    for (int form : forms) {
        Scan start;
        start.form = form;
        fst_.epsilon(from, stateOf(start));
    }
    while (!queue.empty()) {
        // Copied out, because the pop destroys the front element.
        auto [scan, state] = queue.front();
        queue.pop_front();
        // A grouped number must have a separator and end on a full group of three: "1,234" is
        // taken and "1,23" is not. In the Indian form that group must also be the one chosen as
        // the last.
        bool accepting = scan.digits >= 1 &&
                         (scan.form == 0 || (scan.separator >= 0 && scan.inGroup == 3 && (scan.form == 1 || scan.lastGroup)));
        if (accepting) {
            // A tens digit of 1 overrules the last digit: "112" gives class 0 for "th", while
            // "122" gives 2 for "nd".
            int lastClass = scan.tenIsOne ? 0 : scan.last;
            State exit = exitFor({scan.digits, scan.value == 1, scan.value == 2, scan.zeros, lastClass});
            if (exit >= 0) fst_.epsilon(state, exit);
        }
        int groupLimit = scan.form == 1 ? 3 : scan.form == 2 ? (scan.lastGroup ? 3 : 2) : 19;
        // Nothing may follow a leading 0 (`value` is 1), so "0" stands alone and "05" is left to
        // the digit strings in addCardinals.
        if (scan.digits < 19 && scan.value != 1 && scan.inGroup < groupLimit) {
            for (int d = 0; d <= 9; ++d) {
                Scan next = scan;
                ++next.digits;
                ++next.inGroup;
                next.value = scan.digits == 0 ? (d == 0 ? 1 : d == 1 ? 2 : 3) : 3;
                if (scan.digits == 0 && d == 0 && scan.form != 0) continue;
                if (options.trackZeros) next.zeros = d == 0 ? std::min(scan.zeros + 1, 6) : 0;
                if (options.trackSuffix) {
                    next.tenIsOne = scan.digits > 0 && scan.last == 1;
                    next.last = d >= 1 && d <= 3 ? d : 0;
                }
                fst_.arc(state, stateOf(next), '0' + d, '0' + d);
            }
        }
        // The first group may be short, later ones must be full before the next separator.
        // "12,345,678" passes as groups of three, "12,34,567" as Indian groups, and no separator
        // may follow the last Indian group.
        bool groupDone = scan.separator < 0 ? scan.inGroup >= 1 : (scan.form == 1 ? scan.inGroup == 3 : !scan.lastGroup && scan.inGroup == 2);
        if (scan.form != 0 && scan.value != 1 && groupDone) {
            for (int s = 0; s < static_cast<int>(separators.size()); ++s) {
                if (scan.separator >= 0 && scan.separator != s) continue;
                // At the separator it is not yet known whether the next Indian group is the last,
                // so both are tried. In "1,23,456" the path that took "23" for the last group
                // stops at the second comma, one digit short of three.
                for (bool lastGroup : scan.form == 2 ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
                    Scan next = scan;
                    next.separator = s;
                    next.inGroup = 0;
                    next.lastGroup = lastGroup;
                    fst_.read(state, stateOf(next), separators[static_cast<std::size_t>(s)]);
                }
            }
        }
    }
}

// The digits go straight from the scan into `value`, and `length` comes after them because their
// count is known only at the end: "1,234" gives `value: "1234" length: "4"`. The closing states
// are returned so that a caller with something still to read can put them in `delayed_`.
std::vector<State> Builder::wholeNumber(State from, const std::string& field, const ExitFor& exitFor, IntegerOptions options) {
    State open = fst_.write(from, field + " { value: \"");
    std::map<std::pair<int, State>, State> closes;
    scanInteger(
        open,
        [&](const ScanEnd& end) -> State {
            State to = exitFor(end);
            if (to < 0) return -1;
            // One close for each digit count and target: plain and grouped scans of equal length
            // share it, while numbers that go on to different states keep separate ones.
            auto [close, added] = closes.try_emplace({end.digits, to}, 0);
            if (added) {
                close->second = fresh();
                fst_.write(close->second, to, "\" length: \"" + std::to_string(end.digits) + "\" } ");
            }
            return close->second;
        },
        options);
    std::vector<State> states;
    for (const auto& entry : closes) states.push_back(entry.second);
    return states;
}

// The last counting state loops, so a fraction may be of any length, and its digits are copied
// with their zeros. With `notThree` the state after three digits gets no exit: "3.14" and "3.1416"
// pass, "3.141" does not, as its point could be separating a group.
void Builder::scanFraction(State from, State to, bool notThree) {
    // States after one, two, three and four or more digits.
    State counted[4] = {fresh(), fresh(), fresh(), fresh()};
    for (int d = 0; d <= 9; ++d) {
        fst_.arc(from, counted[0], '0' + d, '0' + d);
        for (int i = 0; i < 3; ++i) fst_.arc(counted[i], counted[i + 1], '0' + d, '0' + d);
        fst_.arc(counted[3], counted[3], '0' + d, '0' + d);
    }
    for (int i = 0; i < 4; ++i)
        if (!notThree || i != 2) fst_.epsilon(counted[i], to);
}

// Writes the sign, the whole part and the fraction in that order, without the block around them,
// which the caller opens and closes. `closeLate` matters to the whole-number reading alone:
// decimalFields always delays its closes, since it has the mark to read next.
void Builder::numberFields(State from, State to, Kind kind, bool withSign, bool closeLate) {
    State unsigned_ = fresh();
    fst_.epsilon(from, unsigned_);
    if (withSign) readAny(from, unsigned_, minusSigns(), quoted("negative", lang_.minus));
    if (kind != Kind::decimal)
        for (State close : wholeNumber(unsigned_, "integer", [&](const ScanEnd&) { return to; }))
            if (closeLate) delayed_.push_back(close);
    if (kind == Kind::whole) return;
    decimalFields(unsigned_, "integer_part", [to](bool) { return to; });
}

void Builder::decimalFields(State from, const std::string& wholeField, const std::function<State(bool)>& to, bool zeroWhenAbsent) {
    // A whole part, or none (".5"), then the decimal mark and the digits after it; the whole
    // part's close is written once the mark is read. Two copies where the ends differ by
    // whether the whole part is below two.
    const std::array<State, 2> ends = {to(false), to(true)};
    const int copies = ends[0] == ends[1] ? 1 : 2;
    for (int belowTwo = 0; belowTwo < copies; ++belowTwo) {
        auto exit = [&](State whole) {
            // With two copies, a whole part of 0 or 1 leaves by the second and a larger one by the
            // first; the copy it does not belong to refuses it with -1.
            return [whole, belowTwo, copies](const ScanEnd& e) { return copies == 1 || (e.zero || e.one) == (belowTwo == 1) ? whole : -1; };
        };
        State whole = fresh();
        for (State close : wholeNumber(from, wholeField, exit(whole))) delayed_.push_back(close);
        // A missing whole part counts as below two, so ".5" is added to one copy and keeps company
        // with 0 and 1.
        if (copies == 1 || belowTwo == 1) {
            if (zeroWhenAbsent) fst_.write(from, whole, wholeField + " { length: \"1\" value: \"0\" } ");
            else fst_.epsilon(from, whole);
        }
        State fraction = fresh();
        fst_.transduce(whole, fraction, lang_.decimalMark, "fractional_part: \"");
        State fractionDone = fresh();
        scanFraction(fraction, fractionDone);
        fst_.write(fractionDone, ends[static_cast<std::size_t>(belowTwo)], "\" ");
        if (lang_.pointReadsAsDecimal) {
            // "3.14" where the point cannot be a group separator: a plain whole part and a
            // fraction of other than three digits.
            State plainDone = fresh();
            // Grouping is off so that the point read next is the sole mark in the number:
            // "1.234.5" finds no way through here.
            for (State close : wholeNumber(from, wholeField, exit(plainDone), {.grouped = false})) delayed_.push_back(close);
            State point = fresh();
            fst_.transduce(plainDone, point, ".", "fractional_part: \"");
            scanFraction(point, fractionDone, true);
            if (copies == 1 || belowTwo == 1) {
                if (zeroWhenAbsent) fst_.write(from, plainDone, wholeField + " { length: \"1\" value: \"0\" } ");
                else fst_.epsilon(from, plainDone);
            }
        }
    }
}

void Builder::addCardinals(State in, State out) {
    State open = fst_.write(in, "tokens { cardinal { ", classCost);
    State fields = fresh();
    numberFields(open, fields, Kind::whole);
    fst_.write(fields, out, "} } ");
    // A digit string with a leading zero is read digit by digit.
    State digits = fresh();
    // Needs a second digit, so a lone "0" stays with the whole numbers above, which in turn refuse
    // digits after a leading 0. "007" becomes `digits: "007"`, with no sign and no limit on its
    // length.
    fst_.transduce(in, digits, "0", "tokens { cardinal { digits: \"0", classCost);
    State more = fresh();
    for (int d = 0; d <= 9; ++d) {
        fst_.arc(digits, more, '0' + d, '0' + d);
        fst_.arc(more, more, '0' + d, '0' + d);
    }
    fst_.write(more, out, "\" } } ");
}

// A mark and at least one digit after it are required. Where the mark is a point, "3.14" writes
// `integer_part { value: "3" length: "1" } fractional_part: "14"` inside the block.
void Builder::addDecimals(State in, State out) {
    State open = fst_.write(in, "tokens { decimal { ", classCost);
    State fields = fresh();
    numberFields(open, fields, Kind::decimal);
    fst_.write(fields, out, "} } ");
}

void Builder::addPercentages(State in, State out) {
    State open = fst_.write(in, "tokens { measure { ", classCost);
    // Where the language says the unit first it is written ahead of the number, and the sign read
    // later then writes nothing.
    if (lang_.percentFirst) open = fst_.write(open, quoted("units", lang_.percent));
    State number = fresh();
    // The number may close late because a per cent sign has to be read before the next write.
    numberFields(open, number, Kind::either, true, true);
    State spaced = fresh();
    fst_.epsilon(number, spaced);
    fst_.arc(number, spaced, ' ', 0);
    State done = fresh();
    readAny(spaced, done, {"%", "％"}, lang_.percentFirst ? "" : quoted("units", lang_.percent));
    fst_.write(done, out, "} } ");
}

// An amount of money: the symbol before or after the number, the major unit agreeing with
// the number, and two decimal digits read as the minor unit.
void Builder::addMoney(State in, State out) {
    // The symbol first: the amount's words are written as it is read.
    for (const Currency& currency : lang_.currencies) {
        // The currency is known before the amount starts, so each one gets its own copy of the
        // amount, with its words in place. One space at most may stand between the two.
        State symbol = fst_.read(in, currency.symbol);
        State start = fresh();
        fst_.epsilon(symbol, start);
        fst_.arc(symbol, start, ' ', 0);
        State close = fresh();
        fst_.write(close, out, "} } ");
        moneyAmount(fst_.write(start, "tokens { money { ", classCost), {&currency},
                    [&](const Currency&, State end, const std::string& words) { fst_.write(end, close, words); });
    }
    // The symbol last: currencies whose amounts read alike share the reading up to it, and
    // the words that depend on it wait for it (and for the space that may come before it).
    std::map<std::pair<std::string, bool>, std::vector<const Currency*>> alike;
    // moneyAmount takes the field name and the split for round millions from the first currency in
    // its list, so currencies may share a list only if they agree on both. That is what the key
    // holds.
    for (const Currency& currency : lang_.currencies) alike[{currency.form, !currency.ofMillions.empty()}].push_back(&currency);
    for (const auto& entry : alike) {
        std::map<State, State> spacedAfter;
        moneyAmount(fst_.write(in, "tokens { money { ", classCost), entry.second,
                    [&](const Currency& currency, State end, const std::string& words) {
                        // Several currencies finish at the same `end`, so the state after the
                        // optional space is made once for each end and shared.
                        auto [spaced, added] = spacedAfter.try_emplace(end, 0);
                        if (added) {
                            spaced->second = fresh();
                            fst_.arc(end, spaced->second, ' ', 0);
                        }
                        State symbol = fresh();
                        fst_.read(end, symbol, currency.symbol);
                        fst_.read(spaced->second, symbol, currency.symbol);
                        fst_.write(symbol, out, words + "} } ");
                    });
    }
}

// Offers three readings from `open`: a whole amount with or without cents, cents alone, and a
// decimal. The scan leaves its field open, so the words given to `finish` after a whole amount or
// cents in digits begin with the closing quote; after a decimal they do not, as its fields are
// closed already.
void Builder::moneyAmount(State open, const std::vector<const Currency*>& currencies, const Finish& finish) {
    const Currency& first = *currencies.front();
    // The whole amount; its unit agrees with it.
    State afterOne = fresh(), afterMany = fresh(), afterMillions = fresh();
    scanInteger(
        fst_.write(open, first.form + ": \""),
        [&](const ScanEnd& e) {
            // 0 takes the plural and 1 the singular. 2000000 has seven digits and ends in six
            // zeros, so it takes the `ofMillions` word where there is one; 2500000 ends in five
            // and takes the plural.
            if (e.zero) return afterMany;
            if (e.one) return afterOne;
            return e.roundMillions() && !first.ofMillions.empty() ? afterMillions : afterMany;
        },
        {.trackZeros = !first.ofMillions.empty()});
    // Cents follow the language's mark, or a point where that may mark decimals: "2.50 $".
    std::vector<std::string> centMarks = {lang_.decimalMark};
    if (lang_.pointReadsAsDecimal) centMarks.push_back(".");
    for (const Currency* currency : currencies) {
        std::string connector = lang_.minorConnector.empty() ? "" : quoted("words", lang_.minorConnector);
        bool yuan = lang_.code == "zh" && currency->symbol == "¥";
        // After the mark: the major unit's word, then the cents.
        State cents = fresh();
        State centsAlone = fresh();
        for (auto [after, unit] : {std::pair{afterOne, currency->singular}, {afterMany, currency->plural}, {afterMillions, currency->ofMillions}}) {
            if (unit.empty()) continue;
            finish(*currency, after, "\" " + quoted("currency", unit));
            State mark = fresh();
            for (const std::string& m : centMarks) fst_.read(after, mark, m);
            // The major unit's word is written here, so the cents after it can be shared by the
            // singular, the plural and the millions.
            fst_.write(mark, cents, "\" " + quoted("currency", unit) + (yuan ? "" : connector));
            // A whole amount followed by ".00" is the whole amount.
            State zeroCents = fresh();
            // The cents readings below have no path for "00", so it goes this way and no cents are
            // said.
            fst_.read(mark, zeroCents, "00");
            finish(*currency, zeroCents, "\" " + quoted("currency", unit));
        }
        // Cents alone where the whole part is 0 or missing.
        for (const std::string& m : centMarks) {
            fst_.read(open, centsAlone, m);
            fst_.read(open, centsAlone, "0" + m);
        }
        if (yuan) {
            // 角 and 分: tenths and hundredths of a yuan, 零 for a missing tenth.
            for (int tenth = 0; tenth <= 9; ++tenth)
                for (int hundredth = 0; hundredth <= 9; ++hundredth) {
                    if (tenth == 0 && hundredth == 0) continue;
                    std::string digits = {static_cast<char>('0' + tenth), static_cast<char>('0' + hundredth)};
                    std::string words;
                    if (tenth != 0) words += quoted("integer", std::to_string(tenth)) + quoted("currency", "角");
                    std::string fen = hundredth == 0 ? "" : quoted("integer", std::to_string(hundredth)) + quoted("currency", "分");
                    State withWhole = fresh(), alone = fresh();
                    fst_.read(cents, withWhole, digits);
                    fst_.read(centsAlone, alone, digits);
                    // 零 is said only after a whole part: "05" gives 零, 5, 分 after a number of
                    // yuan, but just 5, 分 when the cents stand alone.
                    finish(*currency, withWhole, words + (tenth == 0 ? quoted("words", "零") : "") + fen);
                    finish(*currency, alone, words + fen);
                }
            continue;
        }
        // Two digits of cents, a leading zero dropped, the unit agreeing with them.
        std::string minorField = currency->minorForm + ": \"";
        State digits = fresh(), leadingZero = fresh(), tens = fresh(), oneCent = fresh(), manyCents = fresh();
        fst_.write(cents, digits, minorField);
        fst_.write(centsAlone, digits, minorField);
        // "05" drops its zero and goes to the plural with 5, "01" goes to the singular, and "50"
        // passes through `tens` to the plural. A second 0 after the first has no arc.
        fst_.arc(digits, leadingZero, '0', 0);
        fst_.arc(leadingZero, oneCent, '1', '1');
        for (int d = 1; d <= 9; ++d) {
            if (d >= 2) fst_.arc(leadingZero, manyCents, '0' + d, '0' + d);
            fst_.arc(digits, tens, '0' + d, '0' + d);
        }
        for (int d = 0; d <= 9; ++d) fst_.arc(tens, manyCents, '0' + d, '0' + d);
        finish(*currency, oneCent, "\" " + quoted("currency", currency->minorSingular));
        finish(*currency, manyCents, "\" " + quoted("currency", currency->minorPlural));
    }
    // Any other fraction: the amount as a decimal, the unit in the plural.
    State decimalOpen = fresh();
    // "2.50" can be read as cents and as a decimal; the extra cost leaves it to the cents. "2.5"
    // and "2.505" do not have two digits after the mark, so they come out as decimals.
    fst_.epsilon(open, decimalOpen, 0.05f);
    State decimal = fresh();
    numberFields(decimalOpen, decimal, Kind::decimal, false);
    for (const Currency* currency : currencies) finish(*currency, decimal, quoted("currency", currency->plural));
}

void Builder::addOrdinals(State in, State out) {
    State open = fst_.write(in, "tokens { ordinal { ", classCost);
    // The number, then its suffix, then the block's end: the number's close waits for the suffix.
    auto number = [&](const std::string& field, const ExitFor& exitFor, IntegerOptions options = {}) {
        for (State close : wholeNumber(open, field, exitFor, options)) delayed_.push_back(close);
    };
    auto suffixes = [&](State from, const std::vector<std::string>& endings) {
        State done = fresh();
        fst_.write(done, out, "} } ");
        readAny(from, done, endings);
    };
    auto one = [&](const std::string& field) {
        State read = fresh();
        fst_.transduce(open, read, "1", field + " { length: \"1\" value: \"1\" } ");
        return read;
    };
    if (lang_.code == "en") {
        // The suffix must be the one the number asks for: 21st, 22nd, 23rd, 24th, 11th.
        State st = fresh(), nd = fresh(), rd = fresh(), th = fresh();
        // The scan chooses the exit and each exit takes one suffix, so "21st" is read and "21th"
        // is not.
        number("ordinal", [&](const ScanEnd& e) { return e.lastClass == 1 ? st : e.lastClass == 2 ? nd : e.lastClass == 3 ? rd : th; },
               {.trackSuffix = true});
        suffixes(st, {"st"});
        suffixes(nd, {"nd"});
        suffixes(rd, {"rd"});
        suffixes(th, {"th"});
    } else if (lang_.code == "es") {
        for (bool feminine : {false, true}) {
            State read = fresh();
            // Each gender writes a field of its own, before the ending is known, so the number is
            // scanned twice and the ending decides which path survives. 0 is refused.
            number(feminine ? "ordinal_feminine" : "ordinal", [&](const ScanEnd& e) { return e.zero ? -1 : read; });
            suffixes(read, feminine ? std::vector<std::string>{".ª", "ª"} : std::vector<std::string>{".º", "º"});
        }
    } else if (lang_.code == "fr") {
        // 1 has its own endings and is kept out of the general reading below: "1er" and "1re" are
        // read, "1e" is not.
        suffixes(one("ordinal"), {"er"});
        suffixes(one("ordinal_feminine"), {"re", "ère"});
        State read = fresh();
        number("ordinal", [&](const ScanEnd& e) { return e.zero || e.one ? -1 : read; });
        suffixes(read, {"e", "ème"});
    }
}

// English reads four digits from 1000 to 2099 standing alone as a year.
void Builder::addYears(State in, State out) {
    if (!lang_.yearsAlone) return;
    // At 0.1 against the 0.2 of `classCost`, "1999" comes out as a year and not as a cardinal.
    State open = fst_.write(in, "tokens { date { year: \"", yearCost);
    State done = fresh();
    fst_.write(done, out, "\" } } ");
    auto digitsFrom = [&](State from, int count) {
        for (int i = 0; i < count; ++i) {
            State next = i + 1 == count ? done : fresh();
            for (int d = 0; d <= 9; ++d) fst_.arc(from, next, '0' + d, '0' + d);
            from = next;
        }
    };
    // 1 with three more digits covers 1000 to 1999, and 20 with two more covers 2000 to 2099.
    // "2100" fits neither and is left to the cardinals.
    digitsFrom(fst_.copy(open, "1"), 3);
    digitsFrom(fst_.copy(open, "20"), 2);
}

// A token passed on as written. Where words run together (ja, zh) a token is a run of
// characters of one kind: ASCII and the number symbols, or the other characters.
void Builder::addNames(State in, State out, NameKind kind) {
    // A run of the other kind costs by its characters, so that a class may take some of
    // them (a date's 日, ㈱) for less than leaving them to the run.
    bool byCharacter = kind == NameKind::otherClass;
    // The small opening cost favours one long run over several short ones: three characters cost
    // 3.01 as one token and 3.02 as two.
    State open = fst_.write(in, "tokens { name: \"", byCharacter ? 0.01f : nameCost);
    State run = fresh();
    fst_.write(run, out, "\" } ");
    auto copyByte = [&](State from, State to, int b) { fst_.arc(from, to, b, b); };
    if (kind == NameKind::any) {
        // Bytes are copied undecoded, so a longer character simply takes several arcs. The upper
        // bound is 0xF4, the highest lead byte of UTF-8.
        for (int b = 1; b <= lastLabel; ++b)
            if (!isSpace(b)) {
                copyByte(open, run, b);
                copyByte(run, run, b);
            }
        return;
    }
    // Each character of a run starts from this state, so the cost on the way into it is paid once
    // per character.
    State runStart = fresh();
    fst_.epsilon(open, runStart, byCharacter ? nameCost : 0);
    fst_.epsilon(run, runStart, byCharacter ? nameCost : 0);
    if (kind == NameKind::numberClass) {
        for (int b = 1; b < 0x80; ++b)
            if (!isSpace(b)) copyByte(runStart, run, b);
        for (const std::string& symbol : numberSymbols) fst_.transduce(runStart, run, symbol, symbol);
        return;
    }
    // One UTF-8 character other than the number symbols.
    auto continuations = [&](State from, State to, std::vector<int> except) {
        for (int b = 0x80; b <= 0xBF; ++b)
            if (std::find(except.begin(), except.end(), b) == except.end()) copyByte(from, to, b);
    };
    // Named for the continuation bytes still due: lead bytes C2 to DF are followed by one, E0 to
    // EF by two and F0 to F4 by three.
    State need1 = fresh(), need2 = fresh(), need3 = fresh();
    continuations(need1, run, {});
    continuations(need2, need1, {});
    continuations(need3, need2, {});
    State afterC2 = fresh(), afterE2 = fresh(), afterE282 = fresh(), afterEF = fresh(), afterEFBC = fresh();
    for (int b = 0xC2; b <= 0xDF; ++b) copyByte(runStart, b == 0xC2 ? afterC2 : need1, b);
    // The number symbols are left out by their bytes: £ and ¥ are C2 A3 and C2 A5, € and ₹ are E2
    // 82 AC and E2 82 B9, ％ is EF BC 85. These exceptions must be kept in step with
    // `numberSymbols`, or a symbol could be taken by both kinds of run or by neither.
    continuations(afterC2, run, {0xA3, 0xA5});
    for (int b = 0xE0; b <= 0xEF; ++b) copyByte(runStart, b == 0xE2 ? afterE2 : b == 0xEF ? afterEF : need2, b);
    copyByte(afterE2, afterE282, 0x82);
    continuations(afterE2, need1, {0x82});
    continuations(afterE282, run, {0xAC, 0xB9});
    copyByte(afterEF, afterEFBC, 0xBC);
    continuations(afterEF, need1, {0xBC});
    continuations(afterEFBC, run, {0x85});
    for (int b = 0xF0; b <= 0xF4; ++b) copyByte(runStart, need3, b);
}

void Builder::addMark(State from, State to, const std::string& mark) {
    fst_.transduce(from, to, mark, "tokens { name: \"" + mark + "\" } ");
}

TextFst Builder::build() {
    // A token may start at `between` and has just ended at `after`. Both are final, so empty text
    // is accepted and text may end with or without white space.
    State between = fst_.start();
    State after = fresh();
    fst_.final(between);
    fst_.final(after);
    auto spaces = [&](State from, State to) {
        for (int b = 1; b <= lastLabel; ++b)
            if (isSpace(b)) fst_.arc(from, to, b, 0);
    };
    State coreIn = between;
    State coreOut = after;
    // Both must be set before the add methods run, which use them as they stand. In a spaced
    // language they are the ordinary entry and exit.
    otherOut_ = after;
    anyIn_ = between;
    std::vector<State> tokenStarts = {between};
    if (lang_.spaced) {
        spaces(between, between);
        // White space is the way back from `after` to `between`, so two words in a row need a
        // space between them, while marks may cling to either side of a token.
        spaces(after, between);
        for (const std::string& mark : closingMarks()) addMark(after, after, mark);
        for (const std::string& mark : openingMarks) addMark(between, between, mark);
        addNames(between, after, NameKind::any);
    } else {
        // After a token of ASCII kind, after one of the other kind, and after white space
        // that follows ASCII: a space is kept only between two ASCII-kind tokens.
        State afterOther = fresh();
        State pendingSpace = fresh();
        fst_.final(afterOther);
        fst_.final(pendingSpace);
        coreIn = fresh();
        // `after` has no way into this state, so an ASCII token cannot directly follow another:
        // "123" is not cut into "12" and "3".
        fst_.epsilon(between, coreIn);
        fst_.epsilon(afterOther, coreIn);
        State otherIn = fresh();
        fst_.epsilon(between, otherIn);
        fst_.epsilon(after, otherIn);
        fst_.epsilon(pendingSpace, otherIn);
        spaces(between, between);
        spaces(afterOther, between);
        spaces(after, pendingSpace);
        spaces(pendingSpace, pendingSpace);
        // A space before a token of the other kind could also be kept by passing through
        // `between`; this cost makes dropping it the cheaper way.
        fst_.write(pendingSpace, between, "tokens { name: \" \" } ", 0.01f);
        for (const std::string& mark : closingMarks()) {
            addMark(after, after, mark);
            addMark(afterOther, after, mark);
        }
        for (const std::string& mark : openingMarks) {
            addMark(between, between, mark);
            addMark(afterOther, between, mark);
        }
        addNames(coreIn, after, NameKind::numberClass);
        addNames(otherIn, afterOther, NameKind::otherClass);
        tokenStarts = {between, after, afterOther, pendingSpace};
        // After a class whose last character is of the other kind, either kind may follow.
        otherOut_ = fresh();
        fst_.final(otherOut_);
        fst_.epsilon(otherOut_, afterOther);
        fst_.epsilon(otherOut_, otherIn);
        // Has to be in the list before `anyIn_` is linked up, so that a class starting with a
        // character of the other kind may directly follow one that ends with such a character.
        tokenStarts.push_back(otherOut_);
        anyIn_ = fresh();
        for (State from : tokenStarts) fst_.epsilon(from, anyIn_);
    }
    addCardinals(coreIn, coreOut);
    addDecimals(coreIn, coreOut);
    addPercentages(coreIn, coreOut);
    addMoney(coreIn, coreOut);
    addOrdinals(coreIn, coreOut);
    addYears(coreIn, coreOut);
    addTimes(coreIn, coreOut);
    addDates(coreIn, coreOut);
    // Where only punctuation or the end of the text may follow a token.
    State beforePunctuation = fresh();
    // No white space is read from here, so a reading that ends in this state is lost if a word
    // follows; after a closing mark the text goes on as usual.
    fst_.final(beforePunctuation);
    for (const std::string& mark : closingMarks()) addMark(beforePunctuation, coreOut, mark);
    addMeasures(coreIn, coreOut, beforePunctuation);
    addTelephones(coreIn, coreOut);
    addAddresses(coreIn, coreOut);
    addAbbreviations(coreIn, coreOut);
    // Tokens open with a write, so without this each start would branch into the openings of the
    // classes before a byte had been read. readFirst has to come last, when the arcs are complete.
    delayed_.insert(delayed_.end(), tokenStarts.begin(), tokenStarts.end());
    fst_.readFirst(delayed_);
    // A member is not moved from on its own, hence the explicit move. It leaves the builder spent,
    // so build() is for one call.
    return std::move(fst_);
}

TextFst classifier(const std::string& code) { return Builder(language(code)).build(); }

}  // namespace grammars
