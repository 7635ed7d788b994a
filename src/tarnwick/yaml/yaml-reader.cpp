/*
 * Reads a subset of YAML, whose root is a block mapping, into a tree of YAMLValue, and gives those
 * values lookup, Python-like text and conversion back to emitter nodes. YAMLParse::mapping builds
 * a Scanner, which first cuts the text into lines and then walks them by recursive descent, with
 * one shared cursor of line and column that each parse method moves on. Collections recurse
 * through parseMapping and parseSequence, guided by indentation; plain scalars end in
 * resolvePlain, which picks their type. Failures leave as YAMLParseError carrying a zero-based
 * line.
 */
#include "tarnwick/yaml/yaml-reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <utility>

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "tarnwick/yaml/python-float-repr.hpp"
#include "tarnwick/yaml/yaml-resolver.hpp"

namespace tarnwick {
namespace {

// A line of the text being read (which outlives the reading), without its break.
using Line = std::string_view;

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The text is read as UTF-8 as it is: every character the syntax gives a meaning to is
// ASCII, and no byte of a longer scalar is one, so only line breaks and escapes decode.

// The bytes of the one scalar at byte i of well-formed UTF-8.
std::string_view scalarAt(std::string_view text, std::size_t i) {
    // The length comes from the lead byte alone: 0xC3 is below 0xE0, so its character takes 2
    // bytes. The index must be at the first byte of a character, since a continuation byte would
    // be taken for a two-byte lead.
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return text.substr(i, length);
}

std::string utf8(char32_t scalar) {
    std::string out;
    platform::appendUtf8(out, scalar);
    return out;
}

// Only spaces count as indentation. A tab stops the count, so a line that starts with a tab has
// indent 0 and is not blank either.
std::size_t leadingSpaces(const Line& line) {
    std::size_t k = 0;
    while (k < line.size() && line[k] == ' ') ++k;
    return k;
}

bool isBlank(const Line& line) { return leadingSpaces(line) == line.size(); }

// Meant for the gaps between entries. The quoted and block scalar readers do not use it, because
// inside them a line that starts with a hash is text.
bool isIgnorable(const Line& line) {
    std::size_t k = leadingSpaces(line);
    return k == line.size() || line[k] == '#';
}

// A sequence entry: "-" followed by a space or the end of the line.
bool isEntryAt(const Line& line, std::size_t k) {
    // The character after the dash decides: "- a" is an entry, while "-a" and "-1" are plain text.
    return k < line.size() && line[k] == '-' && (k + 1 == line.size() || line[k + 1] == ' ');
}

void removeTrailingSpaces(std::string_view& text) {
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
}

// The ": " (or line-ending ":") that ends a plain key starting at start, if any. A quote
// opens a quoted stretch only as the first character scanned; anywhere else it is text,
// so a plain key such as it's still finds its colon.
std::optional<std::size_t> keySeparator(const Line& line, std::size_t start) {
    // A flow collection's colons belong to the collection, so a line that opens with a bracket or
    // brace has no block key.
    if (start >= line.size() || line[start] == '[' || line[start] == '{') return std::nullopt;
    if (line[start] != '\'' && line[start] != '"') {
        // Unquoted, only colons and a comment's hash count: each found a run at a time.
        std::size_t hash = line.find('#', start + 1);
        // A colon with text right after it belongs to the key: in "a:b c: d" the colon at 1 is
        // passed over and the one at 5 is returned.
        for (std::size_t from = start;;) {
            const std::size_t colon = line.find(':', from);
            // Hashes before the colon are judged first, since one after a space starts a comment
            // and hides the colon: "a #b: c" has no key, while "a#b: c" gives 3. The hash position
            // carries over to the next colon, so no stretch is searched twice.
            for (const std::size_t end = std::min(colon, line.size()); hash < end; hash = line.find('#', hash + 1)) {
                if (line[hash - 1] == ' ') return std::nullopt;
            }
            if (colon == Line::npos) return std::nullopt;
            if (colon + 1 == line.size() || line[colon + 1] == ' ') return colon;
            from = colon + 1;
        }
    }
    // For a line that opens with a quote, colons inside the quoted stretch must not count: in 'a:
    // b': c the separator is the colon after the closing quote.
    char quote = 0;
    for (std::size_t i = start; i < line.size(); ++i) {
        const char c = line[i];
        if (quote == '\'') {
            if (c == '\'') {
                // A doubled single quote stands for one quote character and does not close the
                // stretch, so both are stepped over together.
                if (i + 1 < line.size() && line[i + 1] == '\'') {
                    ++i;
                } else {
                    quote = 0;
                }
            }
        } else if (quote == '"') {
            // A backslash escapes the character after it, so "\\" before a quote still closes.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                quote = 0;
            }
        } else if (c == ':' && (i + 1 == line.size() || line[i + 1] == ' ')) {
            return i;
        } else if ((c == '\'' || c == '"') && i == start) {
            quote = c;
        } else if (c == '#' && i > start && line[i - 1] == ' ') {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// One line's worth of a multi-line scalar.
struct Segment {
    // For double-quoted scalars this still holds the escapes undecoded; they are decoded after
    // folding, so that an escaped line break or space is not folded away.
    std::string text;
    std::optional<char32_t> breakAfter;  // none for the last segment
    bool escapedBreak = false;           // the line ended in a backslash that joins without a space
    std::size_t escapedLength = 0;       // end of the last escape pair, which trimming must keep
};

// Joins the lines of a quoted or plain scalar: a single line break becomes a space, and blank
// lines become line breaks. Needs at least one segment, and a break on each segment but the last.
// The segments are used up in the process.
std::string fold(std::vector<Segment>& segments) {
    const std::size_t last = segments.size() - 1;
    // One line folds to itself: most scalars are.
    if (last == 0) return std::move(segments[0].text);
    // White space before a break is dropped, but not past escapedLength, so an escaped space at
    // the end of a line stays. A line joined by a backslash keeps its trailing blanks too. The
    // last segment is left alone, as its blanks stand before the closing quote.
    for (std::size_t i = 0; i < last; ++i) {
        auto& text = segments[i].text;
        if (segments[i].escapedBreak) continue;
        while (text.size() > segments[i].escapedLength && isSpaceOrTab(text.back())) text.pop_back();
    }
    // The first segment keeps its leading blanks, which follow the opening quote. In later ones
    // they are indentation; an escaped space is not touched, because it starts with its backslash.
    for (std::size_t i = 1; i <= last; ++i) {
        auto& text = segments[i].text;
        text.erase(0, std::find_if(text.begin(), text.end(), [](char c) { return !isSpaceOrTab(c); }) - text.begin());
    }
    std::string result = segments[0].text;
    for (std::size_t i = 1; i <= last; ++i) {
        // Taken before the loop below moves i on past empty segments, when i - 1 would no longer
        // be the line that ended in the backslash.
        const bool escaped = segments[i - 1].escapedBreak;
        // Gathers the break before this segment and one more for each empty segment passed. For
        // the lines "a", "", "b" that makes two, and i ends at "b".
        std::u32string breaks(1, *segments[i - 1].breakAfter);
        while (segments[i].text.empty() && i < last) breaks += *segments[i++].breakAfter;
        // A line or paragraph separator is content and is kept with the breaks after it. An
        // ordinary break is the one that folds: two of them leave one, so "a", "", "b" gives "a",
        // a line break, "b", and a lone one gives a space.
        if (breaks[0] != U'\n') {
            result += platform::fromScalars(breaks);
        } else if (breaks.size() > 1) {
            result += platform::fromScalars(std::u32string_view(breaks).substr(1));
        } else if (!escaped) {
            result += ' ';
        }
        result += segments[i].text;
    }
    return result;
}

// Folds the lines of a ">" block, already stripped of their indentation, with blank lines as empty
// strings. The lines "a", "b", "", "c" give "a b", a line break, "c" and a final line break. The
// result ends with its trailing breaks, which parseBlockScalar then trims.
std::string foldBlock(const std::vector<Line>& lines) {
    auto startsIndented = [](const Line& line) { return !line.empty() && isSpaceOrTab(line[0]); };
    std::string out;
    std::size_t i = 0;
    // Empty lines before the first text have nothing to fold against, so each gives a line break
    // of its own.
    for (; i < lines.size() && lines[i].empty(); ++i) out += '\n';
    if (i == lines.size()) return out;
    std::size_t previous = i;
    out += lines[i++];
    while (true) {
        std::size_t empty = 0;
        for (; i < lines.size() && lines[i].empty(); ++i) ++empty;
        if (i == lines.size()) {
            // One break ends the last text line and one more stands for each empty line after it.
            out.append(empty + 1, '\n');
            return out;
        }
        // Breaks fold only between two lines that both start at the block's indent. Next to a more
        // indented line they are kept in full, one for the line end and one for each empty line,
        // so that indented text keeps its layout.
        if (!startsIndented(lines[previous]) && !startsIndented(lines[i])) {
            out.append(empty == 0 ? std::string(" ") : std::string(empty, '\n'));
        } else {
            out.append(empty + 1, '\n');
        }
        previous = i;
        out += lines[i++];
    }
}

// A non-negative integer of any length in base 10^9 limbs, least significant first.
class DecimalDigits {
public:
    // value = value * factor + addend, for factor up to 2^30 and addend below 2^63.
    void multiplyAdd(std::uint64_t factor, std::uint64_t addend) {
        // Cannot overflow 64 bits within the stated bounds: a limb is below 2^30, so its product
        // is below 2^60, and with a carry below 2^63 the sum stays under 2^64.
        std::uint64_t carry = addend;
        for (auto& limb : limbs_) {
            std::uint64_t current = limb * factor + carry;
            limb = current % limbBase;
            carry = current / limbBase;
        }
        // Limbs are added only while the carry is not zero, so the top limb is zero only for the
        // value zero. text() relies on this to print no leading zeros.
        for (; carry != 0; carry /= limbBase) limbs_.push_back(carry % limbBase);
    }

    std::string text() const {
        std::string out = std::to_string(limbs_.back());
        // Limbs below the top one are padded to nine digits: the limbs 5 and 1 stand for
        // 1000000005, where unpadded text would read 15.
        for (auto limb = limbs_.rbegin() + 1; limb != limbs_.rend(); ++limb) out += fmt::format("{:09}", *limb);
        return out;
    }

private:
    static constexpr std::uint64_t limbBase = 1000000000;
    std::vector<std::uint64_t> limbs_{0};
};

int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Larger than any base in use, so that a single comparison with the base also rejects
    // characters that are not digits.
    return 99;
}

// Gives the decimal text of an unsigned number of any length, without leading zeros, or nothing if
// the text is empty or has a character that is no digit of the base.
std::optional<std::string> digitsInBase(std::string_view text, int base) {
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (digitValue(c) >= base) return std::nullopt;
    }
    if (base == 10) {
        // The minimum keeps the last digit when there are only zeros, so "000" gives "0" rather
        // than an empty text.
        std::size_t first = std::min(text.find_first_not_of('0'), text.size() - 1);
        return std::string(text.substr(first));
    }
    // Digits are taken in chunks whose factor stays below 2^30.
    DecimalDigits value;
    std::uint64_t factor = 1, chunk = 0;
    for (char c : text) {
        // Tested before the digit is taken, so the factor never passes 2^30, the bound multiplyAdd
        // sets. In base 16 the chunk is handed over after seven digits, when the factor is 2^28.
        if (factor * static_cast<std::uint64_t>(base) > (std::uint64_t{1} << 30)) {
            value.multiplyAdd(factor, chunk);
            factor = 1;
            chunk = 0;
        }
        factor *= static_cast<std::uint64_t>(base);
        chunk = chunk * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digitValue(c));
    }
    // The last chunk is still pending here; its factor matches the number of digits it holds, so a
    // short chunk shifts the value by the right amount.
    value.multiplyAdd(factor, chunk);
    return value.text();
}

// Empty parts are kept, so "1::2" gives three parts and a trailing colon gives an empty last one.
// The callers reject these, as an empty part is no number.
std::vector<std::string_view> splitAtColons(std::string_view text) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t colon = text.find(':', start);
        parts.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) return parts;
        start = colon + 1;
    }
}

// Sexagesimal ((p1 x 60 + p2) x 60 + ...), on decimal digits so that it cannot overflow.
std::optional<std::string> sexagesimalDigits(std::string_view text) {
    DecimalDigits value;
    for (std::string_view part : splitAtColons(text)) {
        if (part.empty()) return std::nullopt;
        std::uint64_t number = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Checks before multiplying, so a part stays within the signed 64-bit maximum and
            // meets multiplyAdd's limit on the addend. Only a single part is bounded in this way;
            // the whole value is not.
            if (number > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - digit) / 10) {
                return std::nullopt;
            }
            number = number * 10 + digit;
        }
        // For "1:30" the value goes from 0 to 1, then to 1 * 60 + 30 = 90. The first part
        // multiplies zero, so it needs no special case.
        value.multiplyAdd(60, number);
    }
    return value.text();
}

std::string withoutUnderscores(std::string_view text) {
    std::string out;
    std::copy_if(text.begin(), text.end(), std::back_inserter(out), [](char c) { return c != '_'; });
    return out;
}

// Gives the canonical decimal text of an integer: "0x1F" becomes "31", "017" becomes "15" and
// "-1_000" becomes "-1000". Nothing is returned when the text does not fit the form its prefix
// picks, and resolvePlain then tries a float.
std::optional<std::string> constructInt(std::string_view plain) {
    if (!Resolver::resolvesToNonString(plain)) return std::nullopt;
    std::string text = withoutUnderscores(plain);
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.erase(0, 1);
    }
    // A lone zero would otherwise reach the octal branch with no digits left after its prefix and
    // be refused.
    if (text == "0") return "0";
    std::optional<std::string> digits;
    if (text.starts_with("0b")) {
        digits = digitsInBase(std::string_view(text).substr(2), 2);
    } else if (text.starts_with("0x")) {
        // The order of these tests matters: a colon is looked for before a leading zero, so
        // "01:30" is sexagesimal 90 and not a failed octal number.
        digits = digitsInBase(std::string_view(text).substr(2), 16);
    } else if (text.find(':') != std::string::npos) {
        digits = sexagesimalDigits(text);
    } else if (text.starts_with("0")) {
        digits = digitsInBase(std::string_view(text).substr(1), 8);
    } else {
        digits = digitsInBase(text, 10);
    }
    // Zero takes no sign, so "-0" gives "0". isTruthy depends on zero having this single spelling.
    if (!digits || *digits == "0") return digits;
    return negative ? "-" + *digits : *digits;
}

// A decimal float in the C locale, using the whole text; overflow gives infinity.
std::optional<double> readDecimal(const std::string& text) {
    // Made once and kept for the life of the process. Naming the locale keeps the decimal point a
    // point whatever locale the program has set.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    double value = strtod_l(text.c_str(), &end, cLocale);
    // strtod_l stops quietly at the first character it cannot use, so the end is compared with the
    // text's own end to refuse trailing characters.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> constructFloat(std::string_view plain) {
    if (!Resolver::resolvesToNonString(plain)) return std::nullopt;
    std::string text = withoutUnderscores(plain);
    // Lower case lets the special words below be compared in one spelling. Only ASCII letters
    // change, independent of the locale.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    double sign = 1;
    // The sign is taken off first because it applies to the whole value: "-1:30.5" is -(1 * 60 +
    // 30.5) = -90.5, while a sign left on the first part would give -29.5.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        if (text[0] == '-') sign = -1;
        text.erase(0, 1);
    }
    if (text == ".inf") return sign * std::numeric_limits<double>::infinity();
    if (text == ".nan") return std::numeric_limits<double>::quiet_NaN();
    if (text.find(':') == std::string::npos) {
        auto value = readDecimal(text);
        if (!value) return std::nullopt;
        return sign * *value;
    }
    double value = 0;
    for (std::string_view part : splitAtColons(text)) {
        auto number = readDecimal(std::string(part));
        if (!number) return std::nullopt;
        value = value * 60 + *number;
    }
    return sign * value;
}

bool isTrueWord(std::string_view t) {
    return t == "yes" || t == "Yes" || t == "YES" || t == "true" || t == "True" || t == "TRUE" || t == "on" ||
           t == "On" || t == "ON";
}
bool isFalseWord(std::string_view t) {
    return t == "no" || t == "No" || t == "NO" || t == "false" || t == "False" || t == "FALSE" || t == "off" ||
           t == "Off" || t == "OFF";
}

// The cursor is lineIndex_ and column_. Readers of a whole value leave it at the start of a line
// not yet read, while those for keys, quoted scalars and flow scalars leave it just after what
// they took, for the caller to check what follows.
class Scanner {
public:
    explicit Scanner(std::string_view text) {
        if (platform::isValidUtf8(text)) {
            splitLines(text);
        } else {
            // Each ill-formed byte reads as U+FFFD.
            repaired_ = platform::fromScalars(platform::toScalars(text));
            splitLines(repaired_);
        }
    }

    // The root is read as a mapping at indent 0, so an empty text gives an empty mapping.
    // parseMapping also stops at a sequence entry, so whatever remains must be blank or a comment;
    // a "- a" at the left margin fails here.
    YAMLValue document() {
        auto pairs = parseMapping(0, false);
        for (; lineIndex_ < lines_.size(); ++lineIndex_) {
            if (!isIgnorable(line())) fail("unexpected content: " + std::string(line()));
        }
        return YAMLValue::mapping(std::move(pairs));
    }

private:
    // Counts one open collection for as long as it is in scope, so the count falls again on each
    // way out of a parse method. It bounds the recursion, and with it the stack that nested input
    // can use.
    class Descent {
    public:
        explicit Descent(Scanner& scanner) : scanner_(scanner) {
            // The count goes up before the test, so exactly maxDepth levels are accepted and the
            // next one fails.
            if (++scanner_.depth_ > YAMLParse::maxDepth) {
                scanner_.fail(fmt::format("nesting is deeper than {} levels", YAMLParse::maxDepth));
            }
        }
        ~Descent() { --scanner_.depth_; }
        Descent(const Descent&) = delete;
        Descent& operator=(const Descent&) = delete;

    private:
        Scanner& scanner_;
    };

    // Breaks: LF, CR LF, CR, U+0085 (C2 85), U+2028 (E2 80 A8) and U+2029 (E2 80 A9).
    void splitLines(std::string_view text) {
        // Past the end this gives 0, which matches no byte of a break, so looking one or two bytes
        // ahead needs no bounds check.
        auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
        // Only these bytes can begin a break. Each is looked for with memchr, again only once
        // passed, so the text is scanned a stretch at a time rather than byte by byte.
        constexpr unsigned char breakStarts[] = {'\n', '\r', 0xC2, 0xE2};
        std::size_t nextOf[std::size(breakStarts)];
        auto find = [&](unsigned char c, std::size_t from) {
            const void* found = from < text.size() ? std::memchr(text.data() + from, c, text.size() - from) : nullptr;
            return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : text.size();
        };
        for (std::size_t k = 0; k < std::size(breakStarts); ++k) nextOf[k] = find(breakStarts[k], 0);
        lines_.reserve(32);
        breaks_.reserve(32);
        std::size_t start = 0;
        for (std::size_t i = 0;;) {
            std::size_t candidate = text.size();
            for (std::size_t k = 0; k < std::size(breakStarts); ++k) {
                // A position at or after i is still the next one of its byte, so only those
                // already passed are searched for again.
                if (nextOf[k] < i) nextOf[k] = find(breakStarts[k], i);
                candidate = std::min(candidate, nextOf[k]);
            }
            i = candidate;
            if (i >= text.size()) break;
            std::size_t length = 0;
            // LF, CR LF, CR and U+0085 are all recorded as a line feed. Only U+2028 and U+2029
            // keep their own value, which fold treats differently.
            char32_t lineBreak = U'\n';
            if (byte(i) == '\n') {
                length = 1;
            } else if (byte(i) == '\r') {
                length = byte(i + 1) == '\n' ? 2 : 1;
            } else if (byte(i) == 0xC2 && byte(i + 1) == 0x85) {
                length = 2;
            } else if (byte(i) == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) {
                length = 3;
                lineBreak = byte(i + 2) == 0xA8 ? 0x2028 : 0x2029;
            }
            // The byte began some other character, such as the euro sign, which also starts with
            // E2. The search goes on one byte later and the current line stays open.
            if (length == 0) {
                ++i;
                continue;
            }
            lines_.emplace_back(text.substr(start, i - start));
            breaks_.push_back(lineBreak);
            i += length;
            start = i;
        }
        lines_.emplace_back(text.substr(start));
        // The last line has no break after it. parseBlockScalar and the quoted scalar reader
        // depend on the text ending here.
        breaks_.push_back(std::nullopt);
    }

    [[noreturn]] void fail(const std::string& message) const { fail(message, lineIndex_); }
    [[noreturn]] void fail(const std::string& message, std::size_t line) const {
        // The cursor may stand one past the last line when the text ran out, so the reported line
        // is held to the last one.
        throw YAMLParseError(message, static_cast<int>(std::min(line, lines_.size() - 1)));
    }

    bool atEnd() const { return lineIndex_ >= lines_.size(); }
    const Line& line() const { return lines_[lineIndex_]; }

    void skipIgnorableLines() {
        while (!atEnd() && isIgnorable(line())) ++lineIndex_;
    }
    void skipSpacesAndTabs() {
        while (column_ < line().size() && isSpaceOrTab(line()[column_])) ++column_;
    }
    void nextLine() {
        ++lineIndex_;
        column_ = 0;
    }

    // Reads pairs whose keys all start at column indent. With firstInline the cursor is already on
    // the first key, after a dash: in "- a: 1" the indent is 2, and further keys must stand at
    // column 2 on their own lines. Repeated keys are all kept, in order.
    std::vector<YAMLPairValue> parseMapping(std::size_t indent, bool firstInline) {
        Descent descent(*this);
        std::vector<YAMLPairValue> pairs;
        // The document's own mapping: a note's front matter has a score of keys; the
        // mappings inside it a few.
        pairs.reserve(depth_ == 1 ? 32 : 4);
        if (firstInline) pairs.push_back(parsePair(indent));
        while (true) {
            skipIgnorableLines();
            if (atEnd()) break;
            const std::size_t k = leadingSpaces(line());
            // A shallower line belongs to an enclosing collection. It is left unread for the
            // caller, which checks it against its own indent.
            if (k < indent) break;
            if (k > indent) fail(fmt::format("unexpected indentation (expected {} spaces, found {})", indent, k));
            // An entry at this indent is no key, so the mapping ends here and its caller decides
            // whether the entry has a place.
            if (isEntryAt(line(), k)) break;
            column_ = k;
            pairs.push_back(parsePair(indent));
        }
        return pairs;
    }

    YAMLPairValue parsePair(std::size_t indent) {
        // The key must be read first, in a statement of its own: it leaves the column just after
        // the colon, where parseValue starts. Block keys keep their text as written, so the key
        // yes stays "yes" and not a boolean.
        std::string key = parseKey();
        return {std::move(key), parseValue(indent)};
    }

    std::string parseKey() {
        // The cursor must be on a character, not at the end of the line; the callers come here
        // only with one that is neither blank nor the start of a comment.
        const Line& l = line();
        const char c = l[column_];
        // "?" opens a complex key only before white space; "?x" is a plain key.
        const bool complexKey = c == '?' && (column_ + 1 == l.size() || isSpaceOrTab(l[column_ + 1]));
        if (c == '!' || c == '&' || c == '*' || complexKey) fail("unsupported YAML construct '" + std::string(1, c) + "'");
        if (c == '\'' || c == '"') {
            std::string key = parseQuotedScalar(true);
            skipSpacesAndTabs();
            if (column_ >= l.size() || l[column_] != ':') fail("expected ':' after a key");
            ++column_;
            return key;
        }
        auto separator = keySeparator(l, column_);
        if (!separator) fail("expected 'key: value'");
        Line key = l.substr(column_, *separator - column_);
        removeTrailingSpaces(key);
        column_ = *separator + 1;
        return std::string(key);
    }

    // Reads what follows a key's colon, on the same line or below it; indent is the column of the
    // key. A key with nothing of its own gives null, and the line that showed this stays unread
    // for the mapping.
    YAMLValue parseValue(std::size_t indent) {
        skipSpacesAndTabs();
        const Line& l = line();
        if (column_ < l.size() && !(l[column_] == '#' && (column_ == 0 || l[column_ - 1] == ' '))) {
            return parseInlineValue(indent, true);
        }
        nextLine();
        skipIgnorableLines();
        if (atEnd()) return YAMLValue::null();
        const std::size_t j = leadingSpaces(line());
        // Entries may stand at the key's own column, a common way to write lists under a key. A
        // nested mapping must be deeper, since a line at the same column is the next key: for "a:"
        // followed by "b: 1", a is null and b is read next.
        if (isEntryAt(line(), j)) return j >= indent ? parseSequence(j, false) : YAMLValue::null();
        return j > indent ? YAMLValue::mapping(parseMapping(j, false)) : YAMLValue::null();
    }

    // firstInline: the first entry's dash is at the current column, right after an outer
    // entry's dash, as the emitter writes a sequence inside a sequence.
    YAMLValue parseSequence(std::size_t indent, bool firstInline) {
        Descent descent(*this);
        std::vector<YAMLValue> items;
        items.reserve(4);  // a note's lists hold a few items
        for (bool inlineEntry = firstInline;; inlineEntry = false) {
            if (!inlineEntry) {
                skipIgnorableLines();
                // A line at another column or without a dash ends the sequence, unread. The
                // callers then place it by their own indents or refuse it.
                if (atEnd() || leadingSpaces(line()) != indent || !isEntryAt(line(), indent)) break;
                column_ = indent;
            }
            items.push_back(parseSequenceEntry(indent));
        }
        return YAMLValue::sequence(std::move(items));
    }

    YAMLValue parseSequenceEntry(std::size_t indent) {
        const Line& l = line();
        // Steps over the dash, on which both ways into this method leave the cursor.
        ++column_;
        skipSpacesAndTabs();
        if (column_ < l.size() && !(l[column_] == '#' && l[column_ - 1] == ' ')) {
            // A dash comes first: "- - a" opens an inner sequence at column 2, so later dashes at
            // column 2 belong to it and those at column 0 to the outer one.
            if (isEntryAt(l, column_)) return parseSequence(column_, true);
            // The mapping's indent is the column of its first key, not of the dash, so the lines
            // below must line up with that key.
            if (keySeparator(l, column_)) return YAMLValue::mapping(parseMapping(column_, true));
            // Needs no check for a stray "key: value", as the test just above found no separator.
            return parseInlineValue(indent, false);
        }
        nextLine();
        skipIgnorableLines();
        if (atEnd()) return YAMLValue::null();
        const std::size_t m = leadingSpaces(line());
        // A line no deeper than the dash is not part of this entry, so the entry is null and the
        // line stays for the caller.
        if (m <= indent) return YAMLValue::null();
        if (line()[m] == '-') return parseSequence(m, false);
        return YAMLValue::mapping(parseMapping(m, false));
    }

    // Picks the reader by the first character, on which the cursor must stand. parentIndent is the
    // column that continuation lines of a plain or block scalar must pass.
    YAMLValue parseInlineValue(std::size_t parentIndent, bool mappingValueCheck) {
        const Line& l = line();
        const char c = l[column_];
        if (c == '!' || c == '&' || c == '*') fail("unsupported YAML construct '" + std::string(1, c) + "'");
        if (c == '\'' || c == '"') {
            std::string text = parseQuotedScalar(false);
            finishLine();
            return YAMLValue::string(std::move(text));
        }
        if (c == '|' || c == '>') return parseBlockScalar(parentIndent);
        if (c == '[') return parseFlowSequence();
        if (c == '{') return parseFlowMapping();
        // Refuses "a: b: c", which would otherwise be read as the text "b: c".
        if (mappingValueCheck && keySeparator(l, column_)) fail("mapping values are not allowed here");
        // Kept because parsePlainScalar moves the cursor past the scalar, while an error in
        // resolving it should name the line it began on.
        const std::size_t startLine = lineIndex_;
        return resolvePlain(parsePlainScalar(parentIndent), startLine);
    }

    // Reads from the opening quote and leaves the column just after the closing one. Keys and flow
    // scalars ask for singleLine, as their callers go on with the same line afterwards.
    std::string parseQuotedScalar(bool singleLine) {
        const char quote = line()[column_];
        if (auto whole = closedOnItsLine(quote)) return std::move(*whole);
        const std::size_t startLine = lineIndex_;
        std::vector<Segment> segments;
        Segment current;
        std::size_t col = column_ + 1;
        while (true) {
            const Line& l = line();
            bool loneBackslash = false;
            while (col < l.size()) {
                const char c = l[col];
                if (quote == '\'' && c == '\'') {
                    if (col + 1 < l.size() && l[col + 1] == '\'') {
                        current.text += '\'';
                        col += 2;
                        continue;
                    }
                    return closeQuotedScalar(std::move(segments), std::move(current), col, quote);
                }
                if (quote == '"' && c == '"') return closeQuotedScalar(std::move(segments), std::move(current), col, quote);
                if (quote == '"' && c == '\\') {
                    if (col + 1 < l.size()) {
                        current.text += c;
                        // The pair is stored undecoded, which keeps an escaped quote from closing
                        // the scalar and lets fold see where the escape ends.
                        current.text += l[col + 1];
                        current.escapedLength = current.text.size();
                        col += 2;
                        continue;
                    }
                    loneBackslash = true;
                }
                current.text += c;
                ++col;
            }
            if (singleLine) fail("unterminated quoted scalar", startLine);
            if (loneBackslash) {
                // The backslash was stored like any other character and is taken off again. A line
                // ending in "ab\" followed by "  cd" thus gives "abcd", without a space.
                current.text.pop_back();
                current.escapedBreak = true;
            }
            current.breakAfter = breaks_[lineIndex_];
            segments.push_back(std::move(current));
            current = Segment{};
            ++lineIndex_;
            if (atEnd()) fail("unterminated quoted scalar", lines_.size() - 1);
            // Indentation is skipped but not compared with the parent's, so a continuation line
            // may start at any column. Tabs after the spaces are removed in fold.
            col = leadingSpaces(line());
        }
    }

    // A quoted scalar that closes on the line it opens on, with no escape in it, is its
    // bytes as they stand: most are, and need no segments to fold.
    std::optional<std::string> closedOnItsLine(char quote) {
        const Line& l = line();
        const std::size_t first = column_ + 1;
        const std::size_t close = l.find(quote, first);
        if (close == Line::npos) return std::nullopt;
        // The first quote found may be half of a doubled one, or follow a backslash. In either
        // case the slower reader takes over from the same column, which has not moved yet.
        if (quote == '\'' ? close + 1 < l.size() && l[close + 1] == '\''
                          : l.substr(first, close - first).find('\\') != Line::npos) {
            return std::nullopt;
        }
        column_ = close + 1;
        return std::string(l.substr(first, close - first));
    }

    std::string closeQuotedScalar(std::vector<Segment> segments, Segment last, std::size_t quoteColumn, char quote) {
        column_ = quoteColumn + 1;
        segments.push_back(std::move(last));
        // Folding comes before decoding. The other way round, a line break or space written as an
        // escape would look like layout and could be trimmed.
        std::string text = fold(segments);
        return quote == '"' ? unescapeDouble(text) : text;
    }

    std::string unescapeDouble(std::string_view text) const {
        std::string out;
        for (std::size_t i = 0; i < text.size();) {
            if (text[i] != '\\') {
                out += text[i++];
                continue;
            }
            if (i + 1 >= text.size()) fail("truncated escape");
            // Taken as a whole character, which may be several bytes, so that an error message
            // never holds half of one.
            const std::string_view e = scalarAt(text, i + 1);
            i += 1 + e.size();
            if (e == "x" || e == "u" || e == "U") {
                // So many scalars, not bytes, follow.
                const std::size_t length = e == "x" ? 2 : e == "u" ? 4 : 8;
                std::size_t end = i;
                for (std::size_t taken = 0; taken < length; ++taken) {
                    if (end >= text.size()) fail("truncated escape");
                    end += scalarAt(text, end).size();
                }
                std::string_view digits = text.substr(i, end - i);
                i = end;
                std::uint32_t code = 0;
                bool valid = true;
                for (char d : digits) {
                    int value = digitValue(d);
                    if (value > 15) valid = false;
                    // Eight hex digits fill 32 bits exactly, so a valid code does not overflow.
                    // After a bad digit the number is meaningless, but the loop may run on,
                    // because valid stays false.
                    code = code * 16 + static_cast<std::uint32_t>(valid ? value : 0);
                }
                // Surrogates are refused one by one, so a character beyond U+FFFF must be written
                // with the eight-digit form and not as a surrogate pair.
                if (!valid || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
                    fail("bad escape '\\" + std::string(e) + std::string(digits) + "'");
                }
                platform::appendUtf8(out, static_cast<char32_t>(code));
                continue;
            }
            // An escape of more than one byte is mapped to a value no case has, which sends it to
            // the error below.
            switch (e.size() == 1 ? e[0] : '\x80') {
                case '0': out += '\0'; break;
                case 'a': out += '\a'; break;
                case 'b': out += '\b'; break;
                case 't':
                case '\t': out += '\t'; break;
                case 'n': out += '\n'; break;
                case 'v': out += '\v'; break;
                case 'f': out += '\f'; break;
                case 'r': out += '\r'; break;
                case 'e': out += '\x1B'; break;
                case ' ': out += ' '; break;
                case '"': out += '"'; break;
                case '/': out += '/'; break;
                case '\\': out += '\\'; break;
                case 'N': out += utf8(0x85); break;
                case '_': out += utf8(0xA0); break;
                case 'L': out += utf8(0x2028); break;
                case 'P': out += utf8(0x2029); break;
                default: fail("unknown escape '\\" + std::string(e) + "'");
            }
        }
        return out;
    }

    std::string parsePlainScalar(std::size_t parentIndent) {
        const Line& first = line();
        // A comment starts at a hash after a space.
        std::size_t end = first.find('#', column_);
        while (end != Line::npos && !(end > 0 && first[end - 1] == ' ')) end = first.find('#', end + 1);
        if (end == Line::npos) end = first.size();
        Line firstText = first.substr(column_, end - column_);
        removeTrailingSpaces(firstText);
        // Segments only once a second line continues the scalar, as few do.
        std::vector<Segment> segments;
        std::size_t next = lineIndex_ + 1;
        for (; next < lines_.size(); ++next) {
            const Line& l = lines_[next];
            if (isBlank(l)) break;
            const std::size_t k = leadingSpaces(l);
            // A continuation line must be deeper than the parent and must not look like a comment,
            // an entry or a key. With a key at column 0, "a: one" followed by "  two" gives "one
            // two", while a following "  b: 2" is left unread.
            if (k <= parentIndent || l[k] == '#' || l[k] == '-' || keySeparator(l, k)) break;
            // The first line becomes a segment only now, when there is something to fold it with.
            if (segments.empty()) segments.emplace_back().text = firstText;
            segments.back().breakAfter = breaks_[next - 1];
            Line text = l.substr(k);
            removeTrailingSpaces(text);
            segments.emplace_back().text = text;
        }
        // The scalar takes its lines whole, so the cursor goes to the first line not used and
        // finishLine is not needed.
        lineIndex_ = next;
        column_ = 0;
        return segments.empty() ? std::string(firstText) : fold(segments);
    }

    // Reads a "|" or ">" block: the header with its indicators, then the lines that are deep
    // enough, then the line breaks at the end according to the chomping. The indent is either
    // given in the header or set by the first line with text.
    YAMLValue parseBlockScalar(std::size_t parentIndent) {
        const Line& header = line();
        const bool literal = header[column_] == '|';
        enum class Chomping { clip, strip, keep } chomping = Chomping::clip;
        std::optional<std::size_t> indent;
        for (++column_; column_ < header.size() && header[column_] != ' ' && header[column_] != '#'; ++column_) {
            const char c = header[column_];
            if (c == '+') {
                chomping = Chomping::keep;
            } else if (c == '-') {
                chomping = Chomping::strip;
            } else if (c >= '1' && c <= '9') {
                // The digit counts from the parent's indent: "|2" under a key at column 4 sets the
                // text at column 6, and further spaces are content.
                indent = parentIndent + (c - '0');
            } else {
                fail("bad block scalar header '" + std::string(scalarAt(header, column_)) + "'");
            }
        }
        finishLine();

        std::vector<Line> content;
        std::optional<std::size_t> lastTaken;
        for (; !atEnd(); ++lineIndex_) {
            const Line& l = line();
            if (!isBlank(l)) {
                const std::size_t k = leadingSpaces(l);
                if (!indent && k > parentIndent) indent = k;
                // Stops at a line with text that is too shallow, which is the next thing to read.
                // Without an indent there has been no text yet, and the block ends empty.
                if (!indent || k < *indent) break;
                content.push_back(l.substr(*indent));
            } else {
                // Blank lines are stored as empty strings, the form foldBlock counts.
                content.emplace_back();
            }
            lastTaken = lineIndex_;
        }
        // Without a content line the block is empty, blank lines and all.
        if (!indent) content.clear();

        std::string text;
        if (literal) {
            for (const auto& l : content) (text += l) += '\n';
        } else {
            text = foldBlock(content);
        }
        // Both ways of joining end each line with a break, but the last line of the text has none.
        // Without this, a block "x" at the very end would read as "x" and a line break that is not
        // there.
        if (lastTaken == lines_.size() - 1 && !text.empty() && text.back() == '\n') text.pop_back();
        if (chomping == Chomping::strip) {
            while (!text.empty() && text.back() == '\n') text.pop_back();
        } else if (chomping == Chomping::clip) {
            while (text.ends_with("\n\n")) text.pop_back();
        }
        column_ = 0;
        return YAMLValue::string(std::move(text));
    }

    // Flow collections hold only scalars. Each counts as a level, as the block collection
    // the emitter writes in its place would, so that whatever reads can be written back
    // and read again.
    YAMLValue parseFlowSequence() {
        Descent descent(*this);
        const Line& l = line();
        std::vector<YAMLValue> items;
        // Each round must move the cursor on. A comma after an item is taken if there is one, so a
        // trailing comma before the bracket adds no item.
        for (++column_;;) {
            skipSpacesAndTabs();
            if (column_ >= l.size()) fail("unterminated flow sequence");
            const char c = l[column_];
            if (c == ']') break;
            // parseFlowScalar stops at these characters without taking them. Let through, they
            // would give an empty item again and again without the cursor moving.
            if (c == ':' || c == '}') fail("unexpected '" + std::string(1, c) + "' in a flow sequence");
            items.push_back(parseFlowScalar());
            skipSpacesAndTabs();
            if (column_ >= l.size()) fail("unterminated flow sequence");
            if (l[column_] == ',') ++column_;
        }
        ++column_;
        finishLine();
        return YAMLValue::sequence(std::move(items));
    }

    YAMLValue parseFlowMapping() {
        Descent descent(*this);
        const Line& l = line();
        std::vector<YAMLPairValue> pairs;
        for (++column_;;) {
            skipSpacesAndTabs();
            if (column_ >= l.size()) fail("unterminated flow mapping");
            if (l[column_] == '}') break;
            YAMLValue key = parseFlowScalar();
            skipSpacesAndTabs();
            if (column_ >= l.size()) fail("unterminated flow mapping");
            if (l[column_] != ':') fail("expected ':' in a flow mapping");
            ++column_;
            YAMLValue value = parseFlowScalar();
            // Flow keys are resolved like values and then spelled as Python would: {1: a} has the
            // key "1" and {yes: a} the key "True". Block keys are not resolved.
            pairs.push_back({key.pythonStr(), std::move(value)});
            skipSpacesAndTabs();
            if (column_ >= l.size()) fail("unterminated flow mapping");
            if (l[column_] == ',') ++column_;
        }
        ++column_;
        finishLine();
        return YAMLValue::mapping(std::move(pairs));
    }

    // A plain scalar here ends at any colon, with or without a space after it, so {a:1} is the key
    // "a" with the value 1. At the end of the line it gives an empty scalar, and the callers
    // report the missing bracket.
    YAMLValue parseFlowScalar() {
        skipSpacesAndTabs();
        const Line& l = line();
        if (column_ < l.size()) {
            const char c = l[column_];
            if (c == '\'' || c == '"') return YAMLValue::string(parseQuotedScalar(true));
            if (c == '[' || c == '{') fail("nested flow collections are not supported");
        }
        std::size_t end = column_;
        while (end < l.size() && std::string_view(",:]}").find(l[end]) == std::string_view::npos) ++end;
        Line text = l.substr(column_, end - column_);
        removeTrailingSpaces(text);
        column_ = end;
        return resolvePlain(std::string(text), lineIndex_);
    }

    // Ends a value that closed on this line. Only white space or a comment may follow; then the
    // cursor goes to the start of the next line.
    void finishLine() {
        skipSpacesAndTabs();
        if (column_ < line().size() && line()[column_] != '#') fail("unexpected text after a value");
        nextLine();
    }

    // Decides the type of an unquoted scalar. The tests run from cheap to costly and the order
    // counts: by the time numbers are tried, words and timestamps are gone. Quoted and block
    // scalars do not come here and stay strings.
    YAMLValue resolvePlain(std::string text, std::size_t scalarLine) const {
        if (!text.empty() && !Resolver::mayStartNonString(text.front())) return YAMLValue::string(std::move(text));
        const std::string_view scalars = text;
        if (text == "<<" || text == "=") fail("'" + text + "' has no constructor in yaml.safe_load", scalarLine);
        // An empty scalar, as in {a: }, has to be settled here, because the test on the first
        // letter below needs a character.
        if (Resolver::matchesNull(text)) return YAMLValue::null();
        if (isTrueWord(text)) return YAMLValue::boolean(true);
        if (isFalseWord(text)) return YAMLValue::boolean(false);
        // Timestamps and numbers start with a digit, a sign or a point, never with a letter.
        if (const char first = static_cast<char>(text.front() | 0x20); first >= 'a' && first <= 'z') return YAMLValue::string(std::move(text));
        if (auto parts = Resolver::timestampParts(text)) return YAMLValue::timestamp(NoteTimestamp::fromParts(*parts));
        if (std::any_of(scalars.begin(), scalars.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7E; })) {
            return YAMLValue::string(std::move(text));
        }
        // What is left that is not a string is a number; other texts need not be tried.
        if (!Resolver::matchesInt(text) && !Resolver::matchesFloat(text)) return YAMLValue::string(std::move(text));
        // The integer reader goes first and refuses what it cannot use whole: "0.5" takes the
        // octal branch, fails at the point and is then read as a float.
        if (auto digits = constructInt(text)) return YAMLValue::integer(std::move(*digits));
        if (auto number = constructFloat(text)) return YAMLValue::floating(*number);
        return YAMLValue::string(std::move(text));
    }

    std::string repaired_;  // the text the lines are of, when the input was not valid UTF-8
    // Filled in the constructor and not changed afterwards, so the references line() hands out
    // stay valid while the cursor moves. The lines are views of the caller's text or of repaired_,
    // which must keep its place and content.
    std::vector<Line> lines_;
    std::vector<std::optional<char32_t>> breaks_;  // the break that ended each line
    std::size_t lineIndex_ = 0;
    std::size_t column_ = 0;
    int depth_ = 0;  // collections open
};

}  // namespace

// Out of line: the payload types are complete only here.
YAMLValue::YAMLValue() : value_(std::in_place_index<7>) {}
// The numbers in the functions below are positions in the variant and must agree with its
// declaration. Strings and integers both hold a std::string, so only the position tells them
// apart.
YAMLValue::YAMLValue(Value value) : value_(std::move(value)) {}
YAMLValue YAMLValue::null() { return YAMLValue(); }
YAMLValue YAMLValue::string(std::string text) { return YAMLValue(Value(std::in_place_index<0>, std::move(text))); }
YAMLValue YAMLValue::integer(std::string digits) { return YAMLValue(Value(std::in_place_index<1>, std::move(digits))); }
YAMLValue YAMLValue::floating(double value) { return YAMLValue(Value(std::in_place_index<2>, value)); }
YAMLValue YAMLValue::boolean(bool value) { return YAMLValue(Value(std::in_place_index<3>, value)); }
YAMLValue YAMLValue::timestamp(NoteTimestamp value) { return YAMLValue(Value(std::in_place_index<4>, value)); }
YAMLValue YAMLValue::sequence(std::vector<YAMLValue> items) {
    return YAMLValue(Value(std::in_place_index<5>, std::move(items)));
}
YAMLValue YAMLValue::mapping(std::vector<YAMLPairValue> pairs) {
    return YAMLValue(Value(std::in_place_index<6>, std::move(pairs)));
}

// Only for strings and integers, the latter as decimal digits. For another kind std::get throws
// std::bad_variant_access.
const std::string& YAMLValue::text() const {
    return kind() == Kind::integer ? std::get<1>(value_) : std::get<0>(value_);
}

// Searches from the back, so the last of several equal keys wins. Gives a null pointer when the
// key is absent or the value is no mapping; the pointer found is good only while the mapping is
// not changed.
const YAMLValue* YAMLValue::operator[](std::string_view key) const {
    if (kind() != Kind::mapping) return nullptr;
    const auto& all = pairs();
    // Most keys differ from the one asked for in their length or first byte: looked at first.
    auto found = std::find_if(all.rbegin(), all.rend(), [&](const YAMLPairValue& pair) {
        return pair.key.size() == key.size() && (key.empty() || pair.key[0] == key[0]) && pair.key == key;
    });
    return found == all.rend() ? nullptr : &found->value;
}

// as_const picks the const overload, without which this would call itself. Casting const away is
// allowed because the object itself is not const here.
YAMLValue* YAMLValue::operator[](std::string_view key) { return const_cast<YAMLValue*>(std::as_const(*this)[key]); }

// Moves the text out and leaves the kind as it was, so the value should not be read for its text
// afterwards.
std::string YAMLValue::takeText() { return std::move(kind() == Kind::integer ? std::get<1>(value_) : std::get<0>(value_)); }

std::optional<std::string> YAMLValue::stringValue() const {
    if (kind() != Kind::string) return std::nullopt;
    return text();
}

// The text Python's str() would give for a scalar, used for the keys of flow mappings. Collections
// give an empty text; they cannot be such keys, as parseFlowScalar reads only scalars.
std::string YAMLValue::pythonStr() const {
    switch (kind()) {
        case Kind::string:
        case Kind::integer: return text();
        case Kind::floating: return pythonFloatRepr(floating());
        case Kind::boolean: return boolean() ? "True" : "False";
        case Kind::timestamp: return timestamp().isoformat(' ');
        case Kind::sequence:
        case Kind::mapping: return "";
        case Kind::null: return "None";
    }
    return "";
}

// Follows Python's truth rules: empty texts and collections, zero and null are false, while a NaN
// is true because it differs from 0. Comparing with "0" is enough for integers, as constructInt
// writes zero in no other way.
bool YAMLValue::isTruthy() const {
    switch (kind()) {
        case Kind::string: return !text().empty();
        case Kind::integer: return text() != "0";
        case Kind::floating: return floating() != 0;
        case Kind::boolean: return boolean();
        case Kind::timestamp: return true;
        case Kind::sequence: return !items().empty();
        case Kind::mapping: return !pairs().empty();
        case Kind::null: return false;
    }
    return false;
}

// Builds the emitter's tree from the resolved values, not from the source text, so 0x1F is written
// back as 31. Pairs keep their order and repeated keys. The recursion goes as deep as the value is
// nested.
YAMLNode YAMLValue::reemitNode() const {
    switch (kind()) {
        case Kind::string: return YAMLNode::string(text());
        case Kind::integer: return YAMLNode::plain(text());
        case Kind::floating: return YAMLNode::floating(floating());
        case Kind::boolean: return YAMLNode::boolean(boolean());
        case Kind::timestamp: return YAMLNode::plain(pythonStr());
        case Kind::sequence: {
            std::vector<YAMLNode> nodes;
            for (const auto& item : items()) nodes.push_back(item.reemitNode());
            return YAMLNode::sequence(std::move(nodes));
        }
        case Kind::mapping: {
            std::vector<YAMLPair> nodes;
            for (const auto& pair : pairs()) nodes.push_back({pair.key, pair.value.reemitNode()});
            return YAMLNode::mapping(std::move(nodes));
        }
        case Kind::null: return YAMLNode::null();
    }
    return YAMLNode::null();
}

// Values of different kinds are never equal, so the integer 1 differs from the string "1" and from
// 1.0. Order counts in collections, and a NaN is not equal even to itself.
bool YAMLValue::operator==(const YAMLValue& other) const { return value_ == other.value_; }

namespace YAMLParse {

// The scanner lives only for this call. The result holds its own strings, so the text may go away
// afterwards. Throws YAMLParseError for input the scanner refuses.
YAMLValue mapping(std::string_view text) { return Scanner(text).document(); }

}  // namespace YAMLParse

}  // namespace tarnwick
