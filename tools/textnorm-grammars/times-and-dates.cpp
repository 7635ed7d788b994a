// Times on a 24-hour clock (and English a.m./p.m.) and written dates, tagged by their
// numbers: the verbaliser says them in the language's words and order.

#include "classifier-builder.hpp"

#include <array>
#include <functional>

namespace grammars {
namespace {

// Indexed by month number less one. The short forms are cut from the first three letters, and the
// first letter is matched as the capital it is here.
const char* const monthNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                  "July",    "August",   "September", "October", "November", "December"};

}  // namespace

// An hour alone never closes the block: it needs minutes after a colon or, where the language has
// a meridiem, an "am" or "pm".
void Builder::addTimes(State in, State out) {
    State open = fst_.write(in, "tokens { time { ", classCost);
    State close = fresh();
    fst_.write(close, out, "} } ");
    State hours = fresh();
    smallNumber(open, 0, 23, true, "hours", [&](int) { return hours; });
    // Minutes 00 to 59, as written: the verbaliser says "05" otherwise than "5".
    auto minutes = [&](State from, const std::string& mark, State to) {
        State tens = fresh(), units = fresh();
        // The mark is read while the field's opening is written. The tens stop at 5, so "9:60"
        // finds no path.
        fst_.transduce(from, tens, mark, "minutes: \"");
        for (int d = 0; d <= 5; ++d) fst_.arc(tens, units, '0' + d, '0' + d);
        State done = fresh();
        for (int d = 0; d <= 9; ++d) fst_.arc(units, done, '0' + d, '0' + d);
        fst_.write(done, to, "\" ");
    };
    State clock = fresh();
    minutes(hours, ":", clock);
    fst_.epsilon(clock, close);
    if (!lang_.meridiem) return;
    // 9:45am, 9:45 P.M., 5pm, 11.05 a.m.: the meridiem in either case, with or without
    // full stops, after any spaces.
    State needsMeridiem = fresh();
    // "11.05" and a bare "5" may as well be a decimal and a count, so this state has no way to the
    // close except through a meridiem.
    minutes(hours, ".", needsMeridiem);
    fst_.epsilon(hours, needsMeridiem);
    for (State from : {clock, needsMeridiem}) {
        State spaced = fresh();
        // Lets the meridiem follow the digits directly, as in "9:45am".
        fst_.epsilon(from, spaced);
        readSpaces(fst_, from, spaced);
        for (const char* letter : {"a", "p"}) {
            std::string said = std::string(letter) == "a" ? "AM" : "PM";
            // Each letter has its own states, so what was read after "a" cannot end in the suffix
            // for "p". The suffix is written once the whole meridiem has been read.
            State done = fresh(), first = fresh(), point = fresh(), m = fresh();
            fst_.write(done, close, quoted("suffix", said));
            readAnyCase(fst_, spaced, first, letter, "");
            readAnyCase(fst_, first, done, "m", "");
            fst_.read(first, point, ".");
            readAnyCase(fst_, point, m, "m", "");
            fst_.read(m, done, ".");
            // The last full stop may stay unread, at the cost of leavesFullStop, so "5 p.m"
            // matches too; "5 pm" takes the other branch and does not pay it.
            fst_.epsilon(m, done, leavesFullStop);
        }
    }
}

// Every shape starts from the same open state and writes its fields in the order they are read:
// 1/5/2024 under "d/m/y" gives day 1, month 5, year 2024.
void Builder::addDates(State in, State out) {
    State open = fst_.write(in, "tokens { date { ", classCost);
    State close = fresh();
    fst_.write(close, out, "} } ");
    // Years 1000 to 9999, copied; the field opens with the first digit.
    auto year = [&](State from, State to) {
        State digits = fresh();
        for (int d = 1; d <= 9; ++d) {
            std::string digit(1, static_cast<char>('0' + d));
            // The first digit is written together with the field's opening, and three more are
            // copied below: exactly four digits, the first not 0.
            fst_.transduce(from, digits, digit, "year: \"" + digit);
        }
        for (int i = 0; i < 3; ++i) {
            State next = fresh();
            for (int d = 0; d <= 9; ++d) fst_.arc(digits, next, '0' + d, '0' + d);
            digits = next;
        }
        fst_.write(digits, to, "\" ");
    };
    auto number = [&](State from, const std::string& field, int max, State to) {
        smallNumber(from, 1, max, true, field, [to](int) { return to; });
    };
    // Three fields with one separator between them, each field read by its reader.
    using Field = std::function<void(State, State)>;
    // One type for all three readers lets the shapes below put them in any order.
    Field y = year;
    Field m = [&](State from, State to) { number(from, "month", 12, to); };
    Field d = [&](State from, State to) { number(from, "day", 31, to); };
    // Fresh states for each call keep the shapes apart, so a date cannot begin with one separator
    // and go on with another: "2024-05/01" does not match.
    auto numeric = [&](const Field& first, const Field& second, const Field& third, const std::string& separator) {
        State a = fresh(), b = fresh(), c = fresh(), e = fresh();
        first(open, a);
        fst_.read(a, b, separator);
        second(b, c);
        fst_.read(c, e, separator);
        third(e, close);
    };
    // Year first is read in every language. At most one of the shapes below is added, because
    // 5/1/2024 is May 1 in one order and 5 January in another.
    numeric(y, m, d, "-");
    if (lang_.numericDate == "m/d/y") numeric(m, d, y, "/");
    if (lang_.numericDate == "d/m/y") numeric(d, m, y, "/");
    if (lang_.numericDate == "d.m.y") numeric(d, m, y, ".");
    if (lang_.yearMonthDay) {
        // 2024年5月1日, 2024年5月, 2024年, 5月1日.
        State cjkClose = fresh();
        fst_.write(cjkClose, otherOut_, "} } ");
        State afterYear = fresh(), afterMonth = fresh(), monthFrom = fresh();
        year(open, afterYear);
        State yearMark = fresh();
        fst_.read(afterYear, yearMark, "年");
        fst_.epsilon(yearMark, cjkClose);
        // The month can be entered after the year's mark or straight from the opening, so one set
        // of states serves dates with and without a year.
        fst_.epsilon(yearMark, monthFrom);
        fst_.epsilon(open, monthFrom);
        State monthMark = fresh();
        m(monthFrom, afterMonth);
        fst_.read(afterMonth, monthMark, "月");
        fst_.epsilon(monthMark, cjkClose);
        State afterDay = fresh();
        d(monthMark, afterDay);
        fst_.read(afterDay, cjkClose, "日");
    }
    if (lang_.monthNames) {
        // May 1, 2024; Jan. 5th 2024; Sept 21: a capital first, then either case; a full
        // stop after the name; the day's suffix agreeing with it.
        State name = fresh();
        for (int month = 1; month <= 12; ++month) {
            std::string full = monthNames[month - 1];
            std::vector<std::string> forms = {full};
            // "May" is its own short form; adding it again would only double the path.
            if (full.size() > 3) forms.push_back(full.substr(0, 3));
            if (month == 9) forms.push_back("Sept");
            for (const std::string& form : forms) {
                State capital = fresh();
                // The month's number is written at the first letter and the other letters write
                // nothing. January, June and July all open on "J", each on its own branch, and the
                // later letters decide which survives.
                fst_.transduce(open, capital, form.substr(0, 1), quoted("month", std::to_string(month)));
                State rest = fresh();
                readAnyCase(fst_, capital, rest, form.substr(1), "");
                fst_.epsilon(rest, name);
                fst_.read(rest, name, ".");
            }
        }
        State day = fresh();
        readSpaces(fst_, name, day);
        std::array<State, 4> bySuffix = {fresh(), fresh(), fresh(), fresh()};
        smallNumber(day, 1, 31, true, "day", [&](int value) {
            int last = value % 10;
            // The index matches the suffix table below: 1, 2 and 3 for "st", "nd" and "rd",
            // otherwise 0 for "th". So 21 gives 1, while 12 gives 0 because its tens digit is 1,
            // and 30 gives 0.
            return bySuffix[static_cast<std::size_t>(value / 10 == 1 || last > 3 ? 0 : last)];
        });
        State dayDone = fresh();
        const char* suffixes[] = {"th", "st", "nd", "rd"};
        for (std::size_t s = 0; s < 4; ++s) {
            // The suffix is optional and writes nothing, so "May 1" and "May 1st" give the same
            // fields, while "May 1nd" does not match as a whole.
            fst_.epsilon(bySuffix[s], dayDone);
            fst_.read(bySuffix[s], dayDone, suffixes[s]);
        }
        fst_.epsilon(dayDone, close);
        State yearFrom = fresh(), comma = fresh();
        // No bare epsilon leads from the day to the year: with one, "May 12024" could split into
        // day 1 and year 2024.
        readSpaces(fst_, dayDone, yearFrom);
        // The comma becomes a field of its own. This path closes only after a year, so in "May 1,
        // we left" the date ends at the day and the comma stays outside it.
        fst_.transduce(dayDone, comma, ",", quoted("comma", ","));
        fst_.epsilon(comma, yearFrom);
        readSpaces(fst_, comma, yearFrom);
        year(yearFrom, close);
    }
}

}  // namespace grammars
