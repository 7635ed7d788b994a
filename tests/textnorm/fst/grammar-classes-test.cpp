// The built-in grammars' times, dates, measures, telephone numbers, electronic addresses and
// abbreviations: the English grammar against the library's English rule normaliser over
// generated cases, tables for the other languages, and a property over mixed texts.

#include "grammar-reading.hpp"
#include "textnorm/textnorm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <random>

namespace textnorm::fst {
namespace {

using testing::expectReadings;
using testing::readInBatches;

std::optional<std::string> englishThroughTheCInterface(std::string_view text) {
    // The view need not end in a zero byte, which the C function relies on, so the text is copied
    // into a string first.
    std::string written(text);
    char* spoken = textnorm_tn_fst(written.c_str(), "en");
    if (spoken == nullptr) return std::nullopt;
    std::string out(spoken);
    textnorm_free_string(spoken);
    return out;
}

// A missing reading becomes the visible text "(none)", so it can be compared and printed like any
// other. The C result is copied before it is freed.
std::string ruleReading(const std::string& written) {
    char* spoken = textnorm_tn_normalize(written.c_str());
    std::string out = spoken == nullptr ? "(none)" : spoken;
    textnorm_free_string(spoken);
    return out;
}

// Draws the random parts of the sample texts from one engine with a fixed seed, so a run can be
// repeated with the same build. Each draw moves the engine on: one more or one fewer call in a
// generator changes the texts made after it. The distributions are left to the standard library,
// so another library may give other samples.
class ClassFormGenerator {
public:
    explicit ClassFormGenerator(unsigned seed) : random_(seed) {}
    int number(int min, int max) { return std::uniform_int_distribution<int>(min, max)(random_); }
    // Compares a draw from 1 to 100, both ends included, with the percentage: 30 is true for the
    // draws 1 to 30, 0 is never true and 100 always.
    bool chance(int percent) { return number(1, 100) <= percent; }
    // The list must not be empty, as the upper bound would then be -1, below the lower one. The
    // result refers into the list, so callers that pass a temporary list copy the text within the
    // same statement.
    template <typename T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(number(0, static_cast<int>(from.size()) - 1))];
    }
    std::string padded(int value, bool pad) { return (pad && value < 10 ? "0" : "") + std::to_string(value); }
    // Built as text, not as a number, so that leading zeros stay, as in the three digits after a
    // thousands comma.
    std::string digits(int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += static_cast<char>('0' + number(0, 9));
        return out;
    }
    // Capitals for some letters, as people write addresses.
    std::string cased(std::string word) {
        // One style in six puts the whole word in capitals, one in six only its first letter, and
        // the other four leave it: "info" becomes "INFO", "Info" or stays "info". Digits and signs
        // are not touched, so "2fa" with style 1 is unchanged.
        int style = number(0, 5);
        for (std::size_t i = 0; i < word.size(); ++i)
            if (word[i] >= 'a' && word[i] <= 'z' && (style == 0 || (style == 1 && i == 0)))
                word[i] = static_cast<char>(word[i] - 'a' + 'A');
        return word;
    }

private:
    std::mt19937 random_;
};

// Covers each minute of the day once and adds two forms per hour, 1440 + 48 = 1488 texts. Minutes
// keep two digits, as "9:5" is no time to the grammars. A meridiem may follow hours past twelve
// too, as in "15:20 pm", and the two readers must agree there as well.
std::vector<std::string> generatedTimes(ClassFormGenerator& g) {
    const std::vector<std::string> meridiems = {"am", "pm", " am", " pm", " a.m.", " p.m.", " AM", " PM", " A.M.", " P.M.", "a.m", " p.m", "Pm"};
    std::vector<std::string> times;
    for (int h = 0; h <= 23; ++h) {
        for (int m = 0; m <= 59; ++m) {
            std::string time = g.padded(h, g.chance(50)) + ":" + g.padded(m, true);
            if (g.chance(30)) time += g.pick(meridiems);
            times.push_back(time);
        }
        times.push_back(g.padded(h, g.chance(30)) + g.pick(meridiems));
        times.push_back(std::to_string(h) + "." + g.padded(g.number(0, 59), true) + g.pick(meridiems));
    }
    return times;
}

std::vector<std::string> generatedDates(ClassFormGenerator& g) {
    const std::vector<std::string> months = {"January", "February", "March",     "April",   "May",      "June",
                                             "July",    "August",   "September", "October", "November", "December"};
    std::vector<std::string> dates;
    // Seven years in ten come from 1900 to 2099, the rest from 1000 to 9999, so a year has four
    // digits in either case.
    auto year = [&] { return std::to_string(g.chance(70) ? g.number(1900, 2099) : g.number(1000, 9999)); };
    for (int i = 0; i < 300; ++i) {
        // The day runs to 31 in each month, so dates such as 2-31 can come up, and for these too
        // both readers must say the same.
        int m = g.number(1, 12), d = g.number(1, 31);
        dates.push_back(year() + "-" + g.padded(m, g.chance(70)) + "-" + g.padded(d, g.chance(70)));
        dates.push_back(g.padded(m, g.chance(30)) + "/" + g.padded(d, g.chance(30)) + "/" + year());
    }
    for (int i = 0; i < 400; ++i) {
        int m = g.number(1, 12), d = g.number(1, 31);
        const std::string& full = months[static_cast<std::size_t>(m - 1)];
        // Gives "September", "Sep" or "Sep."; the four-letter "Sept" is added below for month 9
        // alone. The chosen text is copied before the temporary list is gone.
        std::string name = g.pick(std::vector<std::string>{full, full.substr(0, 3), full.substr(0, 3) + "."});
        if (m == 9 && g.chance(30)) name = "Sept";
        if (g.chance(15))
            for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        int last = d % 10;
        // The tens digit is tested first because 11, 12 and 13 take "th" although they end in 1, 2
        // and 3; then 21 gives "st", 22 "nd", 23 "rd", and endings 0 and 4 to 9 "th".
        const char* suffix = d / 10 == 1 || last == 0 || last > 3 ? "th" : last == 1 ? "st" : last == 2 ? "nd" : "rd";
        std::string date = name + " " + g.padded(d, g.chance(10)) + (g.chance(30) ? suffix : "");
        // Tail 0 leaves out the year. With a comma a space follows too, because "May 1,2024" is
        // read differently on purpose and stands in intendedDisagreements.
        int tail = g.number(0, 2);
        if (tail == 1) date += " " + year();
        if (tail == 2) date += ", " + year();
        dates.push_back(date);
    }
    return dates;
}

std::vector<std::string> generatedTelephoneNumbers(ClassFormGenerator& g) {
    std::vector<std::string> numbers;
    while (numbers.size() < 300) {
        std::string number = "+" + std::to_string(g.number(1, 999));
        int digits = static_cast<int>(number.size()) - 1;
        for (int groups = g.number(2, 4); groups > 0; --groups) {
            std::string group = g.digits(g.number(1, 5));
            digits += static_cast<int>(group.size());
            number += (g.chance(70) ? " " : "-") + (g.chance(10) ? "(" + group.substr(0, 4) + ")" : group);
        }
        // The country code counts towards the seven digits: "+1 4-15" has four and is dropped, and
        // the loop draws another. TelephoneNumbers below expects a number with too few digits to
        // come back as written.
        if (digits >= 7 && number.find('(') == std::string::npos) numbers.push_back(number);
    }
    for (int i = 0; i < 200; ++i) {
        // An area code does not start with 0 or 1.
        std::string area = std::to_string(g.number(2, 9)) + g.digits(2), exchange = g.digits(3), line = g.digits(4);
        numbers.push_back(g.pick(std::vector<std::string>{"(" + area + ") " + exchange + "-" + line, area + "-" + exchange + "-" + line,
                                                          area + "." + exchange + "." + line, "1-" + area + "-" + exchange + "-" + line,
                                                          area + " " + exchange + " " + line, "1 " + area + " " + exchange + " " + line}));
    }
    return numbers;
}

// Makes 900 addresses: 300 for mail, 300 with a scheme, 100 that begin with www and 200 bare
// domains. The words mix plain ones with joined words, digits and signs such as "c++" or "a_b", so
// the two readers must also agree on how a label is split into parts.
std::vector<std::string> generatedAddresses(ClassFormGenerator& g) {
    const std::vector<std::string> words = {"info", "john",    "doe",      "support", "nvidia", "cuda",  "dgx",  "rtx",   "basepod",
                                            "drive", "sim",    "program",  "help",    "early",  "access", "com", "org",   "de",
                                            "in",   "at",      "http",     "www",     "ftp",    "jpg",   "html", "mail",  "example",
                                            "shop", "news",    "x",        "ab",      "user",   "nvidiadeveloper", "cudadrive",
                                            "earlyaccess", "proprogram", "helpdesk", "user123", "a1b2", "2fa", "my-site", "a_b", "x~y",
                                            "r&d",  "c++",     "mix%ed",   "42"};
    const std::vector<std::string> tlds = {"com", "org", "net", "io", "info", "de", "uk", "fr", "in", "xyz", "shop", "co", "jp"};
    const std::vector<std::string> files = {"index.html", "a.php", "img.jpg", "data.json", "notes.txt", "page", "v2", "docs", "style.CSS"};
    auto host = [&] {
        std::string out;
        for (int labels = g.number(1, 2); labels > 0; --labels) out += g.cased(g.pick(words)) + ".";
        return out + g.cased(g.pick(tlds));
    };
    auto path = [&] {
        std::string out;
        // The count runs down, so the last segment, at 1, is the one taken from files: two
        // segments may give "/help/index.html".
        for (int segments = g.number(1, 3); segments > 0; --segments) out += "/" + g.pick(segments == 1 ? files : words);
        return g.chance(20) ? out + "/" : out;
    };
    std::vector<std::string> addresses;
    for (int i = 0; i < 300; ++i) {
        std::string local = g.cased(g.pick(words));
        if (g.chance(40)) local += "." + g.cased(g.pick(words));
        // An address starts with a letter or a digit.
        if (!std::isalnum(static_cast<unsigned char>(local[0]))) local = "a" + local;
        addresses.push_back(local + "@" + host() + (g.chance(10) ? path() : ""));
    }
    for (int i = 0; i < 300; ++i)
        addresses.push_back(g.cased(g.pick(std::vector<std::string>{"https", "http", "ftp", "file"})) + "://" +
                            (g.chance(40) ? "www." : "") + host() + (g.chance(60) ? path() : ""));
    for (int i = 0; i < 100; ++i) addresses.push_back(g.cased("www") + "." + host() + (g.chance(40) ? path() : ""));
    // With neither scheme nor www in front, the ending has to mark the address, so it comes from
    // the list of top-level domains; "x.y" in the tables below is left as written.
    for (int i = 0; i < 200; ++i) {
        std::string label = g.cased(g.pick(words));
        if (!std::isalnum(static_cast<unsigned char>(label[0]))) label = "a" + label;
        addresses.push_back(label + "." + g.cased(g.pick(tlds)) + (g.chance(30) ? path() : ""));
    }
    return addresses;
}

// With `units` {"in"}, the inches: English reads them only where nothing but punctuation follows.
std::vector<std::string> generatedMeasures(ClassFormGenerator& g, int count,
                                           const std::vector<std::string>& units = {"km", "m", "cm", "mm", "kg", "g", "mg", "l", "ml", "km/h",
                                                                                    "°C", "°F", "h", "min", "s", "mph", "ft", "lb"}) {
    std::vector<std::string> measures;
    for (int i = 0; i < count; ++i) {
        std::string number;
        // Picks one of six shapes: 0 to 2, where 1 needs the singular; up to 999; a thousands
        // comma; decimals; decimals without a leading zero; and large numbers without a comma, or
        // 1,000,000 in one case of ten.
        int kind = g.number(0, 5);
        if (kind == 0) number = std::to_string(g.number(0, 2));
        if (kind == 1) number = std::to_string(g.number(0, 999));
        if (kind == 2) {
            int thousands = g.number(1, 999);
            number = std::to_string(thousands) + "," + g.digits(3);
        }
        if (kind == 3) number = std::to_string(g.number(0, 99)) + "." + g.digits(g.number(1, 3));
        if (kind == 4) number = "." + g.digits(g.number(1, 2));
        if (kind == 5) number = g.digits(1) == "0" ? "1,000,000" : std::to_string(g.number(1000, 99999));
        if (g.chance(15)) number = "-" + number;
        const std::string& unit = g.pick(units);
        // A one-letter unit gets its space in any case, since "3g" is left as written in English.
        // The length is in bytes, so "°C" does not count as one letter.
        bool letterUnit = unit.size() == 1 && std::isalpha(static_cast<unsigned char>(unit[0]));
        // Four digits ending in 0 before "s" are a decade to the rule normaliser (listed below).
        if (unit == "s" && number.size() == 4 && number.back() == '0' && number.find_first_not_of("0123456789") == std::string::npos)
            continue;
        // Texts skipped above are not replaced, so the list may be shorter than count.
        measures.push_back(number + (letterUnit || g.chance(60) ? " " : "") + unit);
    }
    return measures;
}

std::vector<std::string> abbreviations() {
    std::vector<std::string> written = {"Dr.", "Dr", "Mrs.", "Mrs", "Mr.", "Mr", "Ms.", "Ms", "St.", "St", "Prof.", "Jr.",
                                        "Sr.", "Gen.", "Gov.", "Sgt.", "Capt.", "Lt.", "Rev.", "e.g.", "i.e.", "etc.", "vs.", "vs",
                                        "ft.", "oz.", "lb.", "lbs.", "Ave.", "Blvd.", "Dept.", "Inc.", "Corp.", "Ltd.", "Co.",
                                        "approx.", "tv", "ssn", "401(k)", "U.S.A.", "U.S.", "U.K.", "J. R. R.", "A.B", "U.S.A"};
    return written;
}

// Forms the two English normalisers read differently on purpose.
struct Disagreement {
    const char* written;
    // The grammar must give exactly this, and the rule normaliser anything else.
    const char* grammar;
    const char* reason;
};
const Disagreement intendedDisagreements[] = {
    {"2024-13-40", "2024-13-40", "no month 13: the grammar leaves a form outside its rules as written; the rule "
                                 "normaliser reads the digit groups as a telephone number"},
    {"555-0100", "555-0100", "two groups alone are as often a range; the rule normaliser reads a range of numbers"},
    {"No.", "No.", "alone it is mostly the word no ending a sentence; the grammar reads \"number\" only before a number"},
    {"in.", "in.", "alone it is mostly the word in ending a sentence; the grammar reads inches only after a number (5 in.)"},
    {"1990 s", "nineteen ninety s", "the rule normaliser reads decades; the grammars have none, and four digits ending in 0 "
                                    "before s are not seconds"},
    {"May 1,2024", "may first,twenty twenty four", "the driver keeps the spacing the writer gave a punctuation mark"},
    {"may 1", "may one", "the grammar takes month names with a capital first (\"you may 1 day\")"},
};

TEST(GrammarClasses, EnglishAgreesWithTheRuleNormaliser) {
    ClassFormGenerator g(2024);
    // The braces are evaluated from left to right, so the draws run from time to measure, while
    // the loop below goes by name, from abbreviation to time. Moving an entry can change the
    // samples of the others.
    std::map<std::string, std::vector<std::string>> classes = {
        {"time", generatedTimes(g)},           {"date", generatedDates(g)},         {"telephone", generatedTelephoneNumbers(g)},
        {"electronic", generatedAddresses(g)}, {"measure", generatedMeasures(g, 600)}, {"abbreviation", abbreviations()},
    };
    for (const auto& [name, written] : classes) {
        SCOPED_TRACE(name);
        std::vector<std::string> spoken = readInBatches(englishThroughTheCInterface, written);
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < written.size(); ++i) {
            std::string expected = ruleReading(written[i]);
            if (spoken[i] == expected) continue;
            // Only the first 20 mismatches of a class are printed, so that one broken rule does
            // not flood the log; the rest still count in the check after the loop.
            if (++mismatches <= 20) ADD_FAILURE() << written[i] << "\n  grammar: " << spoken[i] << "\n  rules:   " << expected;
        }
        EXPECT_EQ(mismatches, 0u) << "of " << written.size();
    }
    // Read one at a time: in a batch something follows each.
    for (const std::string& inches : generatedMeasures(g, 40, {"in"})) EXPECT_EQ(englishThroughTheCInterface(inches), ruleReading(inches)) << inches;
    for (const Disagreement& d : intendedDisagreements) {
        SCOPED_TRACE(d.written);
        EXPECT_EQ(englishThroughTheCInterface(d.written), d.grammar) << d.reason;
        // Fails once both read the form alike, so an entry that no longer holds cannot stay in the
        // table unnoticed.
        EXPECT_NE(ruleReading(d.written), d.grammar) << "no longer a disagreement: " << d.reason;
    }
}

TEST(GrammarClasses, Times) {
    // Each row is language, written form, expected reading. Hours and minutes are inflected apart:
    // German 1:05 has "ein" for the hour, 21:01 "eins" for the minute; French uses "une" for both.
    // Chinese puts 零 before minutes below ten and says 两 for two o'clock. On the full hour the
    // minutes are dropped, and Spanish says "en punto".
    expectReadings({
        {"en", "0:05", "zero oh five"},
        {"en", "12:00 P.M.", "twelve PM"},
        {"de", "9:45", "neun Uhr fünfundvierzig"},
        {"de", "1:05", "ein Uhr fünf"},
        {"de", "21:01", "einundzwanzig Uhr eins"},
        {"de", "09:00", "neun Uhr"},
        {"es", "9:45", "nueve y cuarenta y cinco"},
        {"es", "1:05", "una y cinco"},
        {"es", "21:30", "veintiuna y treinta"},
        {"es", "9:00", "nueve en punto"},
        {"fr", "9:45", "neuf heures quarante-cinq"},
        {"fr", "1:00", "une heure"},
        {"fr", "0:05", "zéro heure cinq"},
        {"fr", "21:01", "vingt-et-une heures une"},
        {"hi", "9:45", "नौ बजकर पैंतालीस मिनट"},
        {"hi", "1:05", "एक बजकर पाँच मिनट"},
        {"hi", "9:00", "नौ बजे"},
        {"ja", "9:45", "九時四十五分"},
        {"ja", "0:05", "零時五分"},
        {"ja", "9:00", "九時"},
        {"zh", "9:45", "九点四十五分"},
        {"zh", "9:05", "九点零五分"},
        {"zh", "2:00", "两点"},
        {"zh", "22:10", "二十二点十分"},
        // Outside the clock, left as written; a.m. and p.m. are English only.
        {"de", "25:61", "25:61"},
        {"fr", "24:00", "24:00"},
        {"zh", "9:5", "9:5"},
        {"de", "9:45am", "9:45am"},
    });
}

TEST(GrammarClasses, Dates) {
    // The same digits mean different days: English puts the month first, so 12/25 is in December,
    // while Spanish and French put the day first, so 1/5 is the first of May and 5/13 has no valid
    // month and stays as written. Spanish and French use an ordinal for the first of the month
    // only; German uses ordinals throughout.
    expectReadings({
        {"en", "1999-12-31", "december thirty first nineteen ninety nine"},
        {"en", "12/25/2024", "december twenty fifth twenty twenty four"},
        {"en", "Sept. 21st", "september twenty first"},
        {"de", "1.5.2024", "erster Mai zweitausendvierundzwanzig"},
        {"de", "24.12.1999", "vierundzwanzigster Dezember neunzehnhundertneunundneunzig"},
        {"de", "2024-05-03", "dritter Mai zweitausendvierundzwanzig"},
        {"es", "1/5/2024", "primero de mayo de dos mil veinticuatro"},
        {"es", "21/12/1999", "veintiuno de diciembre de mil novecientos noventa y nueve"},
        {"es", "2024-12-25", "veinticinco de diciembre de dos mil veinticuatro"},
        {"fr", "1/5/2024", "premier mai deux mille vingt-quatre"},
        {"fr", "14/07/1789", "quatorze juillet dix-sept-cent quatre-vingt-neuf"},
        {"fr", "2024-08-01", "premier août deux mille vingt-quatre"},
        {"hi", "2024-05-01", "एक मई दो हज़ार चौबीस"},
        {"hi", "1999-12-31", "इकतीस दिसंबर एक हज़ार नौ सौ निन्यानबे"},
        {"ja", "2024年5月1日", "二〇二四年五月一日"},
        {"ja", "2024-05-01", "二〇二四年五月一日"},
        {"ja", "12月31日", "十二月三十一日"},
        {"zh", "2024年5月1日", "二〇二四年五月一日"},
        {"zh", "1999年", "一九九九年"},
        {"zh", "2024年10月", "二〇二四年十月"},
        // Not dates, left as written.
        {"de", "32.1.2024", "32.1.2024"},
        {"de", "1.13.2024", "1.13.2024"},
        {"es", "5/13/2024", "5/13/2024"},
        {"en", "13/13/2024", "13/13/2024"},
        {"hi", "2024-02-32", "2024-02-32"},
    });
}

TEST(GrammarClasses, Measures) {
    // The number agrees with its unit: Spanish 21 is "veintiún" before kilómetros and "veintiuna"
    // before horas, and French has the singular at 1,5 but not at 2,5. Comma and point swap roles
    // by language: German "1.000.000" is a million and "2,5" a fraction, while Hindi, Japanese and
    // Chinese write "2.5". Japanese puts 摂氏 and 時速 before the number.
    expectReadings({
        {"de", "3 km", "drei Kilometer"},
        {"de", "1 km", "ein Kilometer"},
        {"de", "1 h", "eine Stunde"},
        {"de", "2,5 kg", "zwei Komma fünf Kilogramm"},
        {"de", "-5 °C", "minus fünf Grad Celsius"},
        {"de", "1.000.000 km", "eine Million Kilometer"},
        {"de", "100 km/h", "einhundert Kilometer pro Stunde"},
        {"es", "1 km", "un kilómetro"},
        {"es", "21 km", "veintiún kilómetros"},
        {"es", "1 h", "una hora"},
        {"es", "21 h", "veintiuna horas"},
        {"es", "2,5 ml", "dos coma cinco mililitros"},
        {"es", "1.000.000 km", "un millón de kilómetros"},
        {"fr", "1 km", "un kilomètre"},
        {"fr", "21 h", "vingt-et-une heures"},
        {"fr", "1,5 km", "un virgule cinq kilomètre"},
        {"fr", "2,5 km", "deux virgule cinq kilomètres"},
        {"fr", "0 °C", "zéro degré Celsius"},
        {"fr", "1 000 000 h", "un million d'heures"},
        {"hi", "3 km", "तीन किलोमीटर"},
        {"hi", "1 h", "एक घंटा"},
        {"hi", "2 h", "दो घंटे"},
        {"hi", "2.5 kg", "दो दशमलव पाँच किलोग्राम"},
        {"ja", "3km", "三キロメートル"},
        {"ja", "20°C", "摂氏二十度"},
        {"ja", "100 km/h", "時速百キロメートル"},
        {"ja", "2.5 kg", "二点五キログラム"},
        {"zh", "3km", "三公里"},
        {"zh", "2 km", "两公里"},
        {"zh", "12 km", "十二公里"},
        {"zh", "20℃", "二十摄氏度"},
        {"zh", "2.5 kg", "二点五千克"},
        // A one-letter unit needs its space where words are written apart.
        {"de", "3m", "3m"},
        {"en", "3g", "3g"},
    });
}

TEST(GrammarClasses, TelephoneNumbers) {
    // Digits are read one by one, and the writer's groups survive as commas, or as の in Japanese,
    // whether a space or a hyphen parted them.
    expectReadings({
        {"de", "+49 30 1234567", "plus vier neun, drei null, eins zwei drei vier fünf sechs sieben"},
        {"es", "+34 912-345-678", "más tres cuatro, nueve uno dos, tres cuatro cinco, seis siete ocho"},
        {"fr", "+33 1 23 45 67 89", "plus trois trois, un, deux trois, quatre cinq, six sept, huit neuf"},
        {"hi", "+91 98765 43210", "प्लस नौ एक, नौ आठ सात छह पाँच, चार तीन दो एक शून्य"},
        {"ja", "+81 3-1234-5678", "プラス八一の三の一二三四の五六七八"},
        {"zh", "+86 10 1234 5678", "加八六，一零，一二三四，五六七八"},
        {"de", "(415) 555-0100", "vier eins fünf, fünf fünf fünf, null eins null null"},
        {"fr", "415 555 0100", "quatre un cinq, cinq cinq cinq, zéro un zéro zéro"},
        {"ja", "1 800 555 0100", "一の八〇〇の五五五の〇一〇〇"},
        // No groups, or too few digits: left as written.
        {"fr", "+33123456789", "+33123456789"},
        {"de", "+49-30", "+49-30"},
    });
}

TEST(GrammarClasses, ElectronicAddresses) {
    // Short names such as HTTP, WWW, HTML and the country endings come out in capitals, while com
    // and org stay in small letters. Digits in a label are read one by one: "user123" gives 一二三.
    // Japanese and Chinese join all parts without spaces.
    expectReadings({
        {"de", "info@example.org", "info ät example Punkt org"},
        {"de", "https://www.example.com/index.html",
         "HTTPS Doppelpunkt Schrägstrich Schrägstrich WWW Punkt example Punkt com Schrägstrich index Punkt HTML"},
        {"es", "ana_23@correo.es", "ana guion bajo dos tres arroba correo punto ES"},
        {"es", "www.example.com/a-b", "WWW punto example punto com barra a guion b"},
        {"fr", "marie.curie@example.fr", "marie point curie arobase example point FR"},
        {"fr", "http://example.com/a/b", "HTTP deux-points barre oblique barre oblique example point com barre oblique a barre oblique b"},
        {"hi", "info@example.in", "info एट example डॉट IN"},
        {"hi", "example.com", "example डॉट com"},
        {"ja", "info@example.jp", "infoアットexampleドットJP"},
        {"ja", "https://example.com/a1", "HTTPSコロンスラッシュスラッシュexampleドットcomスラッシュa一"},
        {"zh", "user123@example.cn", "user一二三艾特example点CN"},
        {"zh", "www.example.com", "WWW点example点com"},
        // No address: left as written.
        {"de", "@", "@"},
        {"fr", "a@", "a@"},
        {"es", "x.y", "x.y"},
    });
}

TEST(GrammarClasses, Abbreviations) {
    // What stands next to a form decides: "No. 5" is a number but "Nr." alone stays, and "5 in."
    // at the end is inches while "5 in the morning" keeps the word.
    expectReadings({
        {"en", "Dr. Smith and Mr Jones, etc.", "doctor Smith and mister Jones, et cetera"},
        {"en", "No. 5", "number five"},
        {"en", "U.S.A. and J. R. R. Tolkien", "USA and JRR Tolkien"},
        {"en", "I woke at 5 in the morning.", "I woke at five in the morning."},
        {"en", "It is 5 in.", "It is five inches."},
        {"de", "z.B. Nr. 5", "zum Beispiel Nummer fünf"},
        {"de", "d. h. usw.", "das heißt und so weiter"},
        {"de", "Nr.", "Nr."},
        {"fr", "M. Dupont et Mme Curie", "Monsieur Dupont et Madame Curie"},
        {"fr", "n° 5, c.-à-d.", "numéro cinq, c'est-à-dire"},
        {"es", "Sr. García, núm. 3", "señor García, número tres"},
        {"es", "p. ej.", "por ejemplo"},
        {"hi", "डॉ. शर्मा", "डॉक्टर शर्मा"},
        {"hi", "सं. 5", "संख्या पाँच"},
        {"ja", "㈱山田", "株式会社山田"},
        {"ja", "No.5", "ナンバー五"},
        {"zh", "No. 5", "编号五"},
    });
}

// What a user hears: a sentence of every class said in words.
TEST(GrammarClasses, SentencesOfEveryClassLeaveNoDigit) {
    // The expected sentences themselves hold no digit, so equality proves the test's claim. In the
    // German one "am" after 9:45 is the German word and is kept, not read as a.m.; in Japanese and
    // Chinese the time follows the date with no space, and both are still read.
    expectReadings({
        {"en", "Call +1 415 555 0100 at 9:45am on 2024-05-01, it's 3 km away, mail info@example.org",
         "Call plus one, four one five, five five five, zero one zero zero at nine forty five AM on may first twenty twenty four, "
         "it's three kilometers away, mail info at example dot org"},
        {"de", "Ruf +1 415 555 0100 um 9:45 am 2024-05-01 an, es ist 3 km weit, schreib an info@example.org",
         "Ruf plus eins, vier eins fünf, fünf fünf fünf, null eins null null um neun Uhr fünfundvierzig am erster Mai "
         "zweitausendvierundzwanzig an, es ist drei Kilometer weit, schreib an info ät example Punkt org"},
        {"es", "Llama al +1 415 555 0100 a las 9:45 el 2024-05-01, está a 3 km, escribe a info@example.org",
         "Llama al más uno, cuatro uno cinco, cinco cinco cinco, cero uno cero cero a las nueve y cuarenta y cinco el primero de "
         "mayo de dos mil veinticuatro, está a tres kilómetros, escribe a info arroba example punto org"},
        {"fr", "Appelle le +1 415 555 0100 à 9:45 le 2024-05-01, c'est à 3 km, écris à info@example.org",
         "Appelle le plus un, quatre un cinq, cinq cinq cinq, zéro un zéro zéro à neuf heures quarante-cinq le premier mai deux "
         "mille vingt-quatre, c'est à trois kilomètres, écris à info arobase example point org"},
        {"hi", "+1 415 555 0100 पर 9:45 को 2024-05-01 को फ़ोन करें, यह 3 km दूर है, info@example.org पर लिखें",
         "प्लस एक, चार एक पाँच, पाँच पाँच पाँच, शून्य एक शून्य शून्य पर नौ बजकर पैंतालीस मिनट को एक मई दो हज़ार चौबीस को फ़ोन करें, "
         "यह तीन किलोमीटर दूर है, info एट example डॉट org पर लिखें"},
        {"ja", "2024年5月1日9:45に+1 415 555 0100へ電話、3km先、info@example.orgへ",
         "二〇二四年五月一日九時四十五分にプラス一の四一五の五五五の〇一〇〇へ電話、三キロメートル先、infoアットexampleドットorgへ"},
        {"zh", "2024年5月1日9:45打+1 415 555 0100，3km外，邮件info@example.org",
         "二〇二四年五月一日九点四十五分打加一，四一五，五五五，零一零零，三公里外，邮件info艾特example点org"},
    });
}

// A form of a class is read whole, one outside the rules and other words are passed on byte
// for byte, whatever surrounds them.
TEST(GrammarClasses, NoFormIsHalfRead) {
    // Each language lists its own readable forms, since the test demands that no ASCII digit of
    // them is left; the bad forms and words below are shared by all languages and must return
    // unchanged.
    const std::map<std::string, std::vector<std::string>> good = {
        {"en", {"9:45am", "23:59", "May 1, 2024", "2024-05-01", "5/1/2024", "3 km", "-2.5 °C", "+1 415 555 0100", "(415) 555-0100",
                "info@example.org", "https://example.com/a1", "www.x2.io", "No. 7", "U.S.A."}},
        {"de", {"9:45", "1.5.2024", "2024-05-01", "3 km", "2,5 h", "+49 30 1234567", "415 555 0100", "info@example.de", "Nr. 7"}},
        {"es", {"9:45", "1/5/2024", "3 km", "2,5 h", "+34 912 345 678", "info@example.es", "núm. 7"}},
        {"fr", {"9:45", "1/5/2024", "3 km", "2,5 h", "+33 1 23 45 67 89", "info@example.fr", "n° 7"}},
        {"hi", {"9:45", "2024-05-01", "3 km", "2.5 h", "+91 98765 43210", "info@example.in", "सं. 7"}},
        {"ja", {"9:45", "2024年5月1日", "3km", "20°C", "+81 3-1234-5678", "info@example.jp", "No.7"}},
        {"zh", {"9:45", "2024年5月1日", "3km", "20℃", "+86 10 1234 5678", "info@example.cn", "No. 7"}},
    };
    const std::vector<std::string> bad = {"25:61", "24:00", "9:5", "1:2:3", "2024-13-40", "2024-02-32", "13/13/2024", "32.1.2024",
                                          "1.5.24", "@", "a@", "+1234", "x.y", "9:45xm", "3kmh", "a..b", "12:345"};
    const std::vector<std::string> words = {"the", "Haus", "año", "été", "घर", "りんご", "苹果", "(", ")", "«", "»", "and"};
    // The raw engine output is used with %, without a distribution, so the C++ standard fixes the
    // sequence and the same samples come up everywhere. One engine serves all languages in the
    // map's order, so adding a language or a form can shift the later samples.
    std::mt19937 random(98);
    auto hasAsciiDigit = [](const std::string& text) { return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }); };
    for (const auto& [code, forms] : good) {
        SCOPED_TRACE(code);
        std::vector<std::string> written;
        std::vector<bool> isGood;
        for (int i = 0; i < 200; ++i) {
            int kind = static_cast<int>(random() % 3);
            const std::vector<std::string>& from = kind == 0 ? forms : kind == 1 ? bad : words;
            written.push_back(from[random() % from.size()]);
            isGood.push_back(kind == 0);
        }
        std::vector<std::string> spoken = readInBatches(normalizerFor(code), written);
        for (std::size_t i = 0; i < written.size(); ++i) {
            // Exact readings are the business of the tables above; here a readable form must only
            // give something and lose its digits, which a half-read one, such as a date with its
            // year left over, would not.
            if (isGood[i]) EXPECT_TRUE(!spoken[i].empty() && !hasAsciiDigit(spoken[i])) << written[i] << " became " << spoken[i];
            else EXPECT_EQ(spoken[i], written[i]);
        }
    }
}

}  // namespace
}  // namespace textnorm::fst
