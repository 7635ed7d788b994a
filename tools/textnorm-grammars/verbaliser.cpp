#include "verbaliser.hpp"

#include "classifier-builder.hpp"
#include "language-numbers.hpp"
#include "languages.hpp"

#include <map>

namespace grammars {
namespace {

// The words joined by the separator, empty ones left out; with a separator in front unless
// nothing comes out.
std::string joined(const std::vector<std::string>& words, const std::string& separator) {
    std::string out;
    for (const std::string& word : words)
        if (!word.empty()) out += separator + word;
    return out;
}

// ` time { hours: "9" minutes: "05" suffix: "AM" } `: the hour, the minutes as written, and
// an English meridiem.
void timeBlock(TextFst& fst, State from, State done, const Language& lang, const CalendarWords& words) {
    const std::string sep = lang.spaced ? " " : "";
    const ClockWords& clock = lang.clock;
    State fields = fst.read(from, " time { ");
    State hours = fst.read(fields, "hours: \"");
    // After the hour's words, by whether the hour takes the singular (0 and 1 in French).
    State afterHour[2] = {fst.add(), fst.add()};
    State minutesDone = fst.add(), onTheHour = fst.add(), hourAlone = fst.add(), suffix = fst.add();
    for (int h = 0; h <= 23; ++h) {
        bool one = (h == 0 || h == 1) && !clock.hourOne.empty();
        fst.transduce(hours, afterHour[one], std::to_string(h) + "\" ", *words.hours[static_cast<std::size_t>(h)]);
    }
    for (int one = 0; one < 2; ++one) {
        const std::string& hourWord = one ? clock.hourOne : clock.hour;
        State minutes = fst.read(afterHour[one], "minutes: \"");
        fst.transduce(minutes, onTheHour, "00\" ", joined({clock.onTheHour.empty() ? hourWord : clock.onTheHour}, sep));
        for (int m = 1; m <= 59; ++m) {
            std::string written = std::string(1, static_cast<char>('0' + m / 10)) + static_cast<char>('0' + m % 10) + "\" ";
            std::string said = joined({hourWord, m < 10 ? clock.leadingZero : "", *words.minutes[static_cast<std::size_t>(m)],
                                       clock.afterMinutes},
                                      sep);
            fst.transduce(minutes, minutesDone, written, said);
        }
        fst.epsilon(afterHour[one], hourAlone);
    }
    State end = fst.read(minutesDone, " }  } ");
    fst.epsilon(end, done);
    fst.read(onTheHour, end, " }  } ");
    if (!lang.meridiem) return;
    // "9:45 AM", "5 PM", and "9 AM" for 9:00 am: the hour says no "o'clock" before AM.
    fst.epsilon(minutesDone, suffix);
    fst.epsilon(hourAlone, suffix);
    State onTheHourSuffix = fst.add();
    fst.epsilon(afterHour[0], onTheHourSuffix);
    fst.read(onTheHourSuffix, suffix, "minutes: \"00\" ");
    for (const char* meridiem : {"AM", "PM"})
        fst.transduce(suffix, minutesDone, std::string("suffix: \"") + meridiem + "\" ", std::string(" ") + meridiem);
}

// ` date { day: "1" month: "5" year: "2024" } `, its parts in the language's order, each one
// there or not.
void dateBlock(TextFst& fst, State from, State done, const Language& lang, const CalendarWords& words) {
    State part = fst.read(from, " date { ");
    for (const DatePart& p : lang.dateLayout) {
        State next = fst.add();
        fst.epsilon(part, next);
        if (p.field == "comma") {
            fst.transduce(part, next, "comma: \",\" ", ",");
        } else {
            Reader reader = p.field == "year"    ? yearReader(fst, lang.code)
                            : p.field == "month" ? valueReader(fst, words.months)
                                                 : valueReader(fst, words.days);
            fst.write(fst.read(part, p.field + ": \""), reader.entry, p.before);
            fst.transduce(reader.exit, next, "\" ", p.after);
        }
        part = next;
    }
    fst.read(part, done, " }  } ");
}

// ` electronic { words: " info at example dot org" } `: the words as written, each digit as
// its word.
void electronicBlock(TextFst& fst, State from, State done, const Language& lang) {
    const std::string sep = lang.spaced ? " " : "";
    std::vector<std::string> digits = digitWords(lang.code);
    State words = fst.read(from, " electronic { words: \"");
    State quote = fst.add();
    for (int b = 1; b <= lastLabel; ++b) {
        if (b == '"') continue;
        bool digit = b >= '0' && b <= '9';
        std::string out = digit ? sep + digits[static_cast<std::size_t>(b - '0')] : std::string(1, static_cast<char>(b));
        fst.transduce(words, words, std::string(1, static_cast<char>(b)), out);
    }
    fst.arc(words, quote, '"', 0);
    fst.read(quote, done, "  }  } ");
}

// Copies any bytes from `from`, ending where `close` follows.
void copyUntil(TextFst& fst, State from, State to, const std::string& close) {
    State loop = fst.add();
    for (int b = 1; b <= lastLabel; ++b) {
        fst.arc(from, loop, b, b);
        fst.arc(loop, loop, b, b);
    }
    fst.read(loop, to, close);
}

}  // namespace

TextFst verbaliser(const std::string& code) {
    const Language& lang = language(code);
    std::string separator = lang.spaced ? " " : "";
    TextFst fst;
    State done = fst.add();
    fst.final(done);
    State block = fst.read(fst.start(), " tokens { ");
    copyUntil(fst, fst.read(block, "name: \""), done, "\"  } ");

    CalendarWords calendar = calendarWords(code);
    timeBlock(fst, block, done, lang, calendar);
    dateBlock(fst, block, done, lang, calendar);
    // The other classes: their fields in turn.
    State fields = fst.add();
    electronicBlock(fst, block, done, lang);
    for (const char* name : {"cardinal", "decimal", "measure", "money", "ordinal", "telephone"})
        fst.read(block, fields, std::string(" ") + name + " { ");
    fst.read(fields, done, " }  } ");
    fst.read(fields, fields, "preserve_order: true ");
    State value = fst.add();  // after a field's value
    fst.transduce(value, fields, "\" ", separator);
    // A number of known length comes as a block, its length first:
    // ` integer { length: "5" value: "12345"  } `. The block's close is read where it ends.
    std::map<State, bool> readerExits;
    for (const auto& [field, reader] : numberReaders(fst, code)) {
        fst.read(fields, reader.entry, field + ": \"");
        if (!readerExits[reader.exit]) fst.epsilon(reader.exit, value);
        readerExits[reader.exit] = true;
        if (reader.byLength.empty()) continue;
        State length = fst.read(fields, " " + field + " { length: \"");
        for (std::size_t n = 1; n < reader.byLength.size(); ++n)
            fst.read(length, reader.byLength[n], std::to_string(n) + "\" value: \"");
    }
    fst.read(fields, fields, " } ");
    // Word fields are copied; their values hold no quote followed by a space, which ends them.
    State words = fst.add();
    State quote = fst.add();
    for (int b = 1; b <= lastLabel; ++b) {
        if (b == '"') continue;
        fst.arc(words, words, b, b);
        if (b != ' ') fst.transduce(quote, words, std::string(1, static_cast<char>(b)), std::string("\"") + static_cast<char>(b));
    }
    fst.arc(words, quote, '"', 0);
    fst.transduce(quote, fields, " ", separator);
    for (const char* field : {"negative", "units", "currency", "words"}) fst.read(fields, words, std::string(field) + ": \"");
    return fst;
}

TextFst identity() {
    TextFst fst;
    fst.final(fst.start());
    for (int b = 1; b <= lastLabel; ++b) fst.arc(fst.start(), fst.start(), b, b);
    return fst;
}

}  // namespace grammars
