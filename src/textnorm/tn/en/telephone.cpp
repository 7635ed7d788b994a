/*
 * Reads telephone numbers and mixed serials aloud, with two separate parse functions over shared
 * character tests. The telephone one first tries hyphenated text as a number with words in it,
 * then falls back to digit groups that are spelled digit by digit. The serial one checks the
 * characters of the whole text first, then cuts it at "-" and "/" and has render_segment append
 * each piece to one output string. Both give none for text that does not fit, so a caller can try
 * another rule.
 */
#include "textnorm/tn/en/telephone.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/number-words.hpp"

#include <algorithm>
#include <utility>

namespace textnorm::tn::en {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isGroupSeparator(char c) { return std::string_view(" ()-.").find(c) != std::string_view::npos; }

// Reads numbers with words in them: "1-800-GO-NOW" is "one, eight hundred, GO NOW". Digit parts
// are read as whole numbers here, not spelled. It takes three or more parts, with at least one of
// digits and one of letters, and a small letter anywhere gives none.
std::optional<std::string> letteredForm(std::string_view t) {
    std::vector<std::string_view> parts = text::splitAtEvery(t, '-');
    if (parts.size() < 3) return std::nullopt;
    if (std::any_of(t.begin(), t.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return std::nullopt;
    bool anyDigits = false, anyLetters = false;
    for (std::string_view part : parts) {
        // This must come before the tests below: all_of is true for an empty part, and parts[i][0]
        // further down would read past its end.
        if (part.empty()) return std::nullopt;
        bool digits = std::all_of(part.begin(), part.end(), isDigit);
        bool letters = std::all_of(part.begin(), part.end(), isLetter);
        if (!digits && !letters) return std::nullopt;
        anyDigits = anyDigits || digits;
        anyLetters = anyLetters || letters;
    }
    if (!anyDigits || !anyLetters) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The first character decides for the whole part, because the loop above let through just
        // parts of one kind.
        bool digits = isDigit(parts[i][0]);
        if (digits) {
            std::optional<std::int64_t> value = parse_int64(parts[i]);
            if (!value) return std::nullopt;
            out += number_to_words(*value);
        } else {
            out += parts[i];
        }
        if (i + 1 < parts.size()) out += digits ? ", " : " ";
    }
    return out;
}

}  // namespace

namespace telephone {

// A run of separators ends one group and adds no empty ones, so "(555) 123-4567" gives "555",
// "123" and "4567". Characters that are neither digit nor separator are skipped without ending the
// group.
std::vector<std::string> split_phone_groups(std::string_view text) {
    std::vector<std::string> groups;
    std::string group;
    for (char c : text) {
        if (isDigit(c)) {
            group += c;
        } else if (isGroupSeparator(c) && !group.empty()) {
            groups.push_back(std::move(group));
            // A moved-from string holds an unspecified value, so it is cleared before it collects
            // the next group.
            group.clear();
        }
    }
    if (!group.empty()) groups.push_back(std::move(group));
    return groups;
}

std::string spell_digit_group(std::string_view group) { return spell_digits(group); }

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.empty()) return std::nullopt;
    // A failed lettered reading is not final: "555-123-4567" has no letters and goes on to the
    // digit groups below.
    if (t.find('-') != std::string_view::npos)
        if (auto lettered = letteredForm(t)) return lettered;
    std::size_t digits = static_cast<std::size_t>(std::count_if(t.begin(), t.end(), isDigit));
    bool allowed = std::all_of(t.begin(), t.end(), [](char c) { return isDigit(c) || isGroupSeparator(c) || c == '+'; });
    bool separated = std::any_of(t.begin(), t.end(), isGroupSeparator);
    // The separator is required, so an unbroken run such as "5551234567" gives none here.
    if (digits < 7 || !allowed || !separated) return std::nullopt;
    bool plus = t.starts_with('+');
    std::vector<std::string> groups = split_phone_groups(plus ? text::trim(t.substr(1)) : t);
    if (groups.empty()) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        if (i > 0) out += ", ";
        // "+1 555-123-4567" becomes "plus one, five five five, one two three, four five six
        // seven".
        if (i == 0 && plus) out += "plus ";
        out += spell_digit_group(groups[i]);
    }
    return out;
}

}  // namespace telephone

namespace serial {
namespace {

constexpr std::pair<std::string_view, std::string_view> symbolWords[] = {
    {"#", "hash"},    {"$", "dollar"}, {"%", "percent"}, {"&", "and"}, {"*", "asterisk"}, {"+", "plus"},
    {"=", "equals"},  {"@", "at"},     {"£", "pound"},   {"¥", "yen"}, {"₩", "won"},      {"€", "euro"},
};

// The symbol at text[i] and its length, if it is one.
std::optional<std::pair<std::string_view, std::size_t>> symbolAt(std::string_view text, std::size_t i) {
    // The pair returned holds the spoken word, then the symbol's length in bytes. Callers must
    // advance by that length, since "£" or "€" takes more than one byte in UTF-8.
    for (auto [symbol, word] : symbolWords)
        if (text.substr(i).starts_with(symbol)) return std::pair{word, symbol.size()};
    return std::nullopt;
}

}  // namespace

// Cuts the segment into runs of letters, runs of digits and single symbols, and appends their
// readings in order. On false, output may already hold the start of the reading, so the caller has
// to drop it.
bool render_segment(std::string_view segment, std::string& output) {
    bool hasLetters = std::any_of(segment.begin(), segment.end(), isLetter);
    auto append = [&](std::string_view reading) {
        // No space follows a copied "-" or "/", which is how "COVID-" and "nineteen" join into
        // "COVID-nineteen".
        if (!output.empty() && output.back() != '-' && output.back() != '/') output += ' ';
        output += reading;
    };
    for (std::size_t i = 0; i < segment.size();) {
        std::size_t end = i;
        if (isLetter(segment[i])) {
            while (end < segment.size() && isLetter(segment[end])) ++end;
            append(segment.substr(i, end - i));
        } else if (isDigit(segment[i])) {
            while (end < segment.size() && isDigit(segment[end])) ++end;
            std::string_view run = segment.substr(i, end - i);
            bool asNumber;
            // Without letters, up to four digits are a number: "2024" is, "12345" is spelled. With
            // letters, the limit is two digits, or one digit followed by zeros: "X15" and "X300"
            // hold numbers, while the digits of "X315" are spelled. A leading zero means spelling
            // in both cases.
            if (!hasLetters) {
                asNumber = run.size() <= 4 && run[0] != '0';
            } else {
                asNumber = run[0] != '0' &&
                           (run.size() <= 2 || std::all_of(run.begin() + 1, run.end(), [](char c) { return c == '0'; }));
            }
            if (asNumber) {
                std::optional<std::int64_t> value = parse_int64(run);
                if (!value) return false;
                append(number_to_words(*value));
            } else {
                append(spell_digits(run));
            }
        } else if (auto symbol = symbolAt(segment, i)) {
            append(symbol->first);
            end = i + symbol->second;
        } else {
            return false;
        }
        i = end;
    }
    return true;
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    if (t.empty()) return std::nullopt;
    bool anyDigit = false;
    for (std::size_t i = 0; i < t.size();) {
        if (isDigit(t[i]) || isLetter(t[i]) || t[i] == '-' || t[i] == '/') {
            anyDigit = anyDigit || isDigit(t[i]);
            ++i;
        } else if (auto symbol = symbolAt(t, i)) {
            // Skips the whole symbol; stepping one byte would land inside a multi-byte one and
            // refuse the text.
            i += symbol->second;
        } else {
            return std::nullopt;
        }
    }
    if (!anyDigit) return std::nullopt;
    // Capitals followed by a single final 0, 1 or 2 are refused: "CO2" gives none, while "MP3"
    // goes on and becomes "MP three".
    if (t.size() >= 2 && (t.back() == '0' || t.back() == '1' || t.back() == '2') &&
        std::all_of(t.begin(), t.end() - 1, [](char c) { return c >= 'A' && c <= 'Z'; }))
        return std::nullopt;
    // Digits, a slash and one letter read as a rate, with the letter made a capital: "60/h" is
    // "sixty per H". Other uses of a slash fall through to the segments below.
    if (std::size_t slash = t.find('/'); slash != std::string_view::npos && slash > 0) {
        std::string_view digits = t.substr(0, slash);
        std::string_view after = t.substr(slash + 1);
        if (all_ascii_digits(digits) && after.size() == 1 && isLetter(after[0])) {
            std::optional<std::int64_t> value = parse_int64(digits);
            if (!value) return std::nullopt;
            char letter = after[0] >= 'a' && after[0] <= 'z' ? static_cast<char>(after[0] - 'a' + 'A') : after[0];
            return number_to_words(*value) + " per " + std::string(1, letter);
        }
    }
    std::string out;
    std::size_t start = 0;
    // The index runs one past the end so that the last segment is rendered like the others. An
    // empty segment, as between two hyphens, adds nothing, and the separators themselves are
    // copied.
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i < t.size() && t[i] != '-' && t[i] != '/') continue;
        if (!render_segment(t.substr(start, i - start), out)) return std::nullopt;
        if (i < t.size()) out += t[i];
        start = i + 1;
    }
    if (out == t) return std::nullopt;
    return out;
}

}  // namespace serial
}  // namespace textnorm::tn::en
