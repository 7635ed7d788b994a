/*
 * Turns spoken digits into written ones by trying several readings in a fixed order. parse makes a
 * lower-case copy, gives up on a comma or " point ", then hands text with " dot " to the dotted
 * reading and text with "ssn" to the nine-digit reading; the answer of either is final. Otherwise
 * the code of letters and numbers is tried, and the telephone reading gets what that declines. The
 * readings share the same word tests, and these expect lower-case words.
 */
#include "textnorm/itn/en/telephone.hpp"

#include "textnorm/itn/en/cardinal.hpp"
#include "textnorm/itn/en/number-digits.hpp"
#include "textnorm/lib/text.hpp"

#include <algorithm>
#include <vector>

namespace textnorm::itn::en::telephone {
namespace {

using Words = std::vector<std::string_view>;

std::optional<std::int64_t> readNumber(std::string_view words) { return asInt64(cardinal::words_to_number(words)); }

std::string joinTwo(std::string_view a, std::string_view b) {
    std::string out(a);
    out += ' ';
    out += b;
    return out;
}

// parse asks for at least one such word before the telephone reading, because that reading skips
// words it can't use instead of failing on them.
bool isTelephoneWord(std::string_view word) {
    return word_to_digit(word) || word == "double" || word == "triple" || is_teen_word(word) || is_tens_word(word);
}

// The letter "o" is left out, so it is not gathered into a run of spelled letters.
bool isLetterWord(std::string_view lowered) {
    return lowered.size() == 1 && lowered[0] >= 'a' && lowered[0] <= 'z' && lowered[0] != 'o';
}

// Like the digit-run reading, but "triple" means nothing and a pair of words is tried first.
std::string dottedPartDigits(std::string_view piece) {
    Words words = text::splitWhitespace(piece);
    std::string digits;
    for (std::size_t i = 0; i < words.size();) {
        if (auto digit = word_to_digit(words[i])) {
            digits += *digit;
            ++i;
            continue;
        }
        // The single digit was tried above, so "one ninety two" gives "1" and then the pair 92,
        // together "192". Without the pair step "ninety two" would come out as "902".
        if (i + 1 < words.size()) {
            if (auto pair = readNumber(joinTwo(words[i], words[i + 1]))) {
                digits += std::to_string(*pair);
                i += 2;
                continue;
            }
        }
        // A word that is no number adds nothing, and the step below still moves past it, so the
        // loop ends.
        if (auto value = readNumber(words[i])) digits += std::to_string(*value);
        ++i;
    }
    return digits;
}

// Chooses the grouping by length alone. Lengths 4, 5, 6, 8 and 9 have no case of their own and
// reach the last line: "12345" is "123-45".
std::string grouped(std::string_view d) {
    std::size_t n = d.size();
    std::string out;
    auto part = [&](std::size_t from, std::size_t length) { return std::string(d.substr(from, length)); };
    if (n <= 3) return std::string(d);
    if (n == 7) return part(0, 3) + "-" + part(3, 4);
    if (n == 10) return part(0, 3) + "-" + part(3, 3) + "-" + part(6, 4);
    if (n == 11) return part(0, 1) + " " + part(1, 3) + "-" + part(4, 3) + "-" + part(7, 4);
    // The third group takes what the fixed groups of 3, 4 and 4 leave, so n - 11 is at least 1
    // here: twelve digits split as 3, 4, 1, 4 and thirteen as 3, 4, 2, 4.
    if (n >= 12) return part(0, 3) + " " + part(3, 4) + " " + part(7, n - 11) + " " + part(n - 4, 4);
    return part(0, 3) + "-" + part(3, n - 3);
}

// Splits at each " dot " and reads the pieces one by one, joining the results with ".". The length
// of the separator, 5, is what start moves past.
std::optional<std::string> dottedForm(std::string_view t) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t at = t.find(" dot "); at != std::string_view::npos; at = t.find(" dot ", start)) {
        pieces.push_back(t.substr(start, at - start));
        start = at + 5;
    }
    pieces.push_back(t.substr(start));
    if (pieces.size() < 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string digits = dottedPartDigits(pieces[i]);
        // One piece without digits rejects the whole text, so an ordinary sentence with " dot " in
        // it is not half converted.
        if (digits.empty()) return std::nullopt;
        if (i > 0) out += '.';
        out += digits;
    }
    return out;
}

// t: lower-case, trimmed; p: the place of the first "ssn" in t.
std::optional<std::string> socialSecurityForm(std::string_view t, std::string_view written, std::size_t p) {
    // t has no trailing white space, so trimming drops only what leads.
    std::string_view rest = text::trim(t.substr(p + 3));
    // The result gets its own " is ", whether or not the speaker said it.
    if (rest.starts_with("is ")) rest.remove_prefix(3);
    std::optional<std::string> digits = parse_digit_sequence_with_double(rest);
    // The three slices below need nine digits; this check keeps substr within the string.
    if (!digits || digits->size() < 9) return std::nullopt;
    std::string number = digits->substr(0, 3) + "-" + digits->substr(3, 2) + "-" + digits->substr(5, 4);
    // The word keeps the case it was given in, while the text before it is taken from t and is
    // lower-case.
    std::string word(text::writtenSlice(written, t, p, 3));
    if (p == 0) return word + " is " + number;
    return std::string(text::trim(t.substr(0, p))) + " " + word + " is " + number;
}

// "r t x forty ninety" is "RTX 4090"; nothing when the text is not such a code.
std::optional<std::string> letterAndNumberCode(std::string_view given) {
    // Letters gather in run until a word that is no letter comes, and only then is the run
    // written, because its case and spacing depend on the whole of it. Case is tested on the
    // lowered copies, but ordinary words are copied from words, so they stay as given.
    std::string_view written = text::trim(given);
    Words words = text::splitWhitespace(written);
    if (words.size() < 2) return std::nullopt;
    std::vector<std::string> lowered;
    for (std::string_view word : words) lowered.push_back(text::lower(word));
    auto isNumberWord = [](std::string_view w) { return word_to_digit(w) || is_teen_word(w) || is_tens_word(w); };
    bool anyLetter = std::any_of(lowered.begin(), lowered.end(), [](const std::string& w) { return isLetterWord(w); });
    bool anyNumber = std::any_of(lowered.begin(), lowered.end(), [&](const std::string& w) { return isNumberWord(w); });
    if (!anyLetter || !anyNumber) return std::nullopt;
    // When the first word is a digit and the rest are letters or numbers, the text is one code and
    // gets no spaces: "one b two" is "1b2".
    bool allCode = word_to_digit(lowered[0]) && std::all_of(lowered.begin(), lowered.end(), [&](const std::string& w) {
                       return isLetterWord(w) || isNumberWord(w);
                   });

    std::string out;
    std::string run;
    bool lastWasNumber = false;
    // Keeps out from starting with a space or getting two in a row.
    auto spaceUnlessAfterSpace = [&] {
        if (!out.empty() && out.back() != ' ') out += ' ';
    };
    auto runAsWritten = [&] {
        // The subtraction below is right only for a to z, which holds because a run is built from
        // isLetterWord words.
        if (!should_uppercase_abbrev(run)) return run;
        std::string upper = run;
        for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
        return upper;
    };
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = lowered[i];
        if (isLetterWord(w)) {
            run += w;
            continue;
        }
        if (!run.empty()) {
            // Letters that follow a number stay attached to it; letters after an ordinary word are
            // set apart. A lone "x" also stays attached to the number after it, so "foo x two" is
            // "foo x2".
            if (!allCode && !lastWasNumber) spaceUnlessAfterSpace();
            out += runAsWritten();
            if (!allCode && !lastWasNumber && run != "x") out += ' ';
            run.clear();
        }
        // Two words may form one number, and this has to be tried before the single-word reading,
        // which would take the first word alone.
        if (i + 1 < words.size()) {
            const std::string& n = lowered[i + 1];
            std::optional<std::int64_t> a = readNumber(w);
            std::optional<std::int64_t> b = readNumber(n);
            std::optional<std::int64_t> number;
            // Two tens words give thousands and a remainder: "forty ninety" is (40 / 10) * 1000 +
            // 90 = 4090. A teen before a tens word counts hundreds: "ten eighty" is 10 * 100 + 80
            // = 1080.
            if (is_tens_word(w) && is_tens_word(n) && a && b) {
                number = (*a / 10) * 1000 + *b;
            } else if (is_teen_word(w) && is_tens_word(n) && a && b) {
                number = *a * 100 + *b;
            } else if (is_tens_word(w) && a) {
                std::optional<std::int64_t> pair = readNumber(joinTwo(w, n));
                // The pair counts only if the second word raised the value, as in "sixty five", 65
                // against 60. Otherwise the second word is left for the next round.
                if (pair && *pair > *a) number = pair;
            }
            if (number) {
                out += std::to_string(*number);
                lastWasNumber = true;
                // Skips the second word of the pair; the loop header moves past the first.
                ++i;
                continue;
            }
        }
        if (auto digit = word_to_digit(w)) {
            out += *digit;
            // A single word is written as digits only from 10 to 99; with another value, or none,
            // the word itself is kept.
            lastWasNumber = true;
        } else if (auto value = readNumber(w); value && *value >= 10 && *value <= 99) {
            out += std::to_string(*value);
            lastWasNumber = true;
        } else {
            spaceUnlessAfterSpace();
            out += words[i];
            lastWasNumber = false;
        }
    }
    // Letters at the end have no later word to trigger their writing.
    if (!run.empty()) out += runAsWritten();
    // A result equal to the input is no conversion, so parse can go on to the telephone reading.
    if (out.empty() || out == given) return std::nullopt;
    return out;
}

}  // namespace

std::optional<char> word_to_digit(std::string_view word) { return cardinal::single_digit_char(word); }

bool is_teen_word(std::string_view word) {
    // "ten" is in the list, which is what lets "ten eighty" take the hundreds branch of the code
    // reading.
    static constexpr std::string_view teens[] = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                 "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
    return std::find(std::begin(teens), std::end(teens), word) != std::end(teens);
}

bool is_tens_word(std::string_view word) { return cardinal::tens_value(word).has_value(); }

bool should_uppercase_abbrev(std::string_view word) {
    static constexpr std::string_view abbreviations[] = {"rx", "rtx", "gtx", "amd", "cpu", "gpu", "usb", "hdmi"};
    return std::find(std::begin(abbreviations), std::end(abbreviations), word) != std::end(abbreviations);
}

// Walks the words once and appends digits, trying repeats first, then single digits, then numbers
// of one or two words. Every path moves i forward, also for a word that is skipped. Text without
// digits gives nothing, not an empty string.
std::optional<std::string> parse_digit_sequence_with_double(std::string_view input) {
    Words words = text::splitWhitespace(input);
    std::string digits;
    for (std::size_t i = 0; i < words.size();) {
        std::string_view word = words[i];
        bool hasNext = i + 1 < words.size();
        if (word == "double" && hasNext) {
            if (auto digit = word_to_digit(words[i + 1])) {
                digits.append(2, *digit);
                i += 2;
                continue;
            }
            // A number of more than one digit is repeated as a whole: "double twenty" is "2020".
            // "triple" has no such step, so it repeats single digits only.
            if (auto value = readNumber(words[i + 1])) {
                std::string twice = std::to_string(*value);
                digits += twice + twice;
                i += 2;
                continue;
            }
        }
        if (word == "triple" && hasNext) {
            if (auto digit = word_to_digit(words[i + 1])) {
                digits.append(3, *digit);
                i += 2;
                continue;
            }
        }
        if (auto digit = word_to_digit(word)) {
            digits += *digit;
            ++i;
            continue;
        }
        if (auto value = readNumber(word)) {
            if (hasNext) {
                std::optional<std::int64_t> pair = readNumber(joinTwo(word, words[i + 1]));
                // "twenty five" reads as 25, not 20, so both words are used up. If the pair equals
                // the first word's value, the second word added nothing and is read by itself
                // next.
                if (pair && *pair != *value) {
                    digits += std::to_string(*pair);
                    i += 2;
                    continue;
                }
            }
            digits += std::to_string(*value);
        }
        ++i;
    }
    if (digits.empty()) return std::nullopt;
    return digits;
}

std::optional<std::string> parse_phone_number(std::string_view t) {
    std::string code;
    std::string_view digitText = t;
    std::string remaining;
    if (t.size() >= 5 && t.starts_with("plus ")) {
        Words words = text::splitWhitespace(t.substr(5));
        std::size_t used = 0;
        // A tens word is tried with its neighbour first, so "plus forty four" gives the code 44
        // and not 40.
        if (words.size() >= 2 && is_tens_word(words[0])) {
            std::optional<std::int64_t> value = readNumber(joinTwo(words[0], words[1]));
            if (value && *value >= 10 && *value <= 999) {
                code = std::to_string(*value);
                used = 2;
            }
        }
        if (used == 0 && !words.empty()) {
            if (auto first = word_to_digit(words[0])) {
                code = std::string(1, *first);
                used = 1;
                // A second digit word also goes to the code: "plus four four" gives 44.
                if (words.size() >= 2) {
                    if (auto second = word_to_digit(words[1])) {
                        code += *second;
                        used = 2;
                    }
                }
            } else if (is_tens_word(words[0])) {
                std::optional<std::int64_t> value = readNumber(words[0]);
                if (value && *value >= 10 && *value <= 99) {
                    code = std::to_string(*value);
                    used = 1;
                }
            }
        }
        if (used > 0) {
            remaining = text::join(words, used, words.size());
            std::size_t at = remaining.empty() ? std::string_view::npos : t.find(remaining);
            digitText = at == std::string_view::npos ? std::string_view() : t.substr(at);
        }
    }
    // When the code uses up the words, nothing is left to read, so "plus forty four" alone gives
    // no result.
    std::optional<std::string> digits = digitText.empty() ? std::nullopt : parse_digit_sequence_with_double(digitText);
    if (!digits) return std::nullopt;
    // Without a code, one or two digits are too few for a telephone number; with a code, a single
    // digit is enough.
    if (code.empty() && digits->size() < 3) return std::nullopt;
    if (code.empty()) return grouped(*digits);
    return "+" + code + " " + grouped(*digits);
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view written = text::trim(input);
    std::string lowered = text::lower(written);
    std::string_view t = lowered;
    // A comma or a spoken decimal point rules out every reading below, so this check comes first.
    if (t.find(',') != std::string_view::npos || t.find(" point ") != std::string_view::npos) return std::nullopt;
    if (t.find(" dot ") != std::string_view::npos) return dottedForm(t);
    if (std::size_t p = t.find("ssn"); p != std::string_view::npos) return socialSecurityForm(t, written, p);
    // Runs before the telephone reading, which would drop the letters. It gets the input and not
    // t, so that ordinary words keep their case.
    if (auto code = letterAndNumberCode(input)) return code;
    Words words = text::splitWhitespace(t);
    bool anyTelephoneWord = std::any_of(words.begin(), words.end(), isTelephoneWord);
    // A scale word marks an amount, not a string of digits, so such text is declined even when it
    // has digit words.
    bool anyScale = std::any_of(words.begin(), words.end(), [](std::string_view w) { return cardinal::scale_value(w).has_value(); });
    if (!anyTelephoneWord || anyScale) return std::nullopt;
    return parse_phone_number(t);
}

}  // namespace textnorm::itn::en::telephone
