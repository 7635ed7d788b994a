/*
 * Gives the normalisers their UTF-8 text primitives and 128-bit number conversions. Unicode
 * questions go to the platform layer, while ASCII cases are settled here byte by byte. Splitting
 * and counting both step through the text with whiteSpaceLength, which keeps their word boundaries
 * the same. Functions that return a string_view borrow from their arguments, so the argument's
 * text must outlive the result.
 */
#include "textnorm/lib/text.hpp"

#include "platform/unicode/unicode.hpp"

#include <algorithm>
#include <limits>

namespace textnorm::text {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Length of the White_Space scalar at text[i], or 0 when the scalar there is not one.
std::size_t whiteSpaceLength(std::string_view text, std::size_t i) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return (lead == ' ' || (lead >= 0x09 && lead <= 0x0D)) ? 1 : 0;
    // The lead byte gives the length of the character: 0xC2 starts two bytes, 0xE3 three. A
    // continuation byte falls to length 1 and counts as no space, which lets callers step through
    // a word one byte at a time.
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // A character cut off by the end of the text is no space; without this check substr would pass
    // on a shortened sequence.
    if (length == 1 || i + length > text.size()) return 0;
    std::u32string scalars = platform::toScalars(text.substr(i, length));
    return scalars.size() == 1 && platform::isWhiteSpace(scalars[0]) ? length : 0;
}

}  // namespace

std::string lower(std::string_view text) {
    if (isAscii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return platform::lowercased(text);
}

std::string_view trim(std::string_view text) { return platform::trimmedView(text, platform::isWhiteSpace); }

std::vector<std::string_view> splitWhitespace(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t space = whiteSpaceLength(text, i);
        if (space == 0) {
            ++i;
            continue;
        }
        // Two spaces in a row, or one at the start, leave i equal to start, so no empty word is
        // added.
        if (i > start) words.push_back(text.substr(start, i - start));
        i += space;
        start = i;
    }
    if (start < text.size()) words.push_back(text.substr(start));
    return words;
}

std::size_t countWords(std::string_view text) {
    std::size_t count = 0;
    bool inWord = false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t space = whiteSpaceLength(text, i);
        if (space == 0) {
            // Counts a word at its first byte only; the later bytes find inWord already set.
            if (!inWord) ++count;
            inWord = true;
            ++i;
        } else {
            inWord = false;
            i += space;
        }
    }
    return count;
}

std::string join(const std::vector<std::string_view>& words, std::size_t first, std::size_t last) {
    std::string out;
    for (std::size_t i = first; i < last; ++i) {
        if (i > first) out += ' ';
        out += words[i];
    }
    return out;
}

std::string_view stripSuffixRepeatedly(std::string_view text, std::string_view suffix) {
    // Every text ends with the empty suffix, so the loop below would never finish.
    if (suffix.empty()) return text;
    while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
    return text;
}

// Bytes outside A to Z must match exactly, so accented letters that differ in case are unequal.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::size_t findIgnoringAsciiCase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return std::string_view::npos;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (equalsIgnoringAsciiCase(text.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

// The position must not lie beyond the end of the lowered text, or substr throws. The result
// points into either argument, so both must outlive it.
std::string_view writtenSlice(std::string_view written, std::string_view lowered, std::size_t position,
                              std::size_t length) {
    std::string_view wanted = lowered.substr(position, length);
    // The same offset from the start when the lengths agree, else from the end: the
    // callers' slices sit at one end of the text or after ASCII text.
    std::size_t fromEnd = lowered.size() - position;
    // Lower-casing can change the byte length: "İ 5KM" has 6 bytes and its full lower-case form 7.
    // For "km" at position 5 the first candidate would end at 7 and is passed over; the second
    // starts at 6 - 2 = 4 and finds "KM".
    std::size_t candidates[2] = {position, written.size() >= fromEnd ? written.size() - fromEnd : written.size()};
    for (std::size_t start : candidates) {
        if (start + length > written.size()) continue;
        std::string_view slice = written.substr(start, length);
        // Equal to ASCII letters means the slice is ASCII, so it cuts no character.
        if (isAscii(wanted) && equalsIgnoringAsciiCase(slice, wanted)) return slice;
    }
    return wanted;
}

std::string decimal(UInt128 value) {
    // The largest unsigned 128-bit value has 39 digits, so 40 bytes are enough. Digits come out
    // lowest first and are therefore filled in from the end; the do loop makes 0 give "0".
    char buffer[40];
    char* end = buffer + sizeof buffer;
    char* p = end;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(p, end);
}

std::string decimal(Int128 value) {
    if (value >= 0) return decimal(static_cast<UInt128>(value));
    // The magnitude of the most negative value only fits the unsigned type.
    return "-" + decimal(static_cast<UInt128>(0) - static_cast<UInt128>(value));
}

std::optional<Int128> digitStringValue(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    Int128 value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Both steps are checked, since the multiplication may still fit when adding the digit
        // does not. Leading zeros are accepted: "007" gives 7.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value))
            return std::nullopt;
    }
    return value;
}

}  // namespace textnorm::text
