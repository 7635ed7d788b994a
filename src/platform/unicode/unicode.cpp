/*
 * Decodes, encodes, normalises, folds, compares, segments, classifies, trims and splits UTF-8
 * text. decodeOne is the strict decoder beneath validation, scalar conversion, counting and
 * trimming, and each of these decides for itself what an ill-formed byte means. Work that rests on
 * Unicode data goes to ICU, in many cases through UTF-16 by toIcu and fromIcu. Functions that
 * return string views slice the caller's bytes, which must outlive the result.
 */
#include "platform/unicode/unicode.hpp"
#include "platform/unicode/comparison-folding.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace platform {
namespace {

// Stands for an ill-formed byte in toScalars and for a value that is no scalar in appendUtf8.
constexpr char32_t replacementCharacter = 0xFFFD;

// Decodes one scalar at bytes[i]; returns its length, or 0 when ill-formed.
std::size_t decodeOne(std::string_view bytes, std::size_t i, char32_t& scalar) {
    // The index must lie inside the text. Going through unsigned char matters where char is
    // signed: a lead byte would otherwise turn negative and miss the ranges below.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = byte(i);
    std::size_t remaining = bytes.size() - i;
    if (lead < 0x80) {
        scalar = lead;
        return 1;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    // The lead ranges leave out 0x80 to 0xBF, which only continue a scalar, 0xC0 and 0xC1, which
    // could only begin overlong forms, and 0xF5 up, which would pass U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is ill-formed; this check also keeps the loop
    // below inside the view.
    if (remaining < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: C3 A9 starts as 3, then (3 << 6) | 0x29 gives
        // 0xE9, "é".
        value = (value << 6) | (next & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 is overlong (0, below 0x800), ED A0 80 is
    // the surrogate 0xD800, and F4 90 80 80 is 0x110000. The caller's scalar stays unset on
    // failure.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    scalar = value;
    return length;
}

// ICU puts U+FFFD in place of ill-formed bytes, so what comes back through fromIcu is not always
// the input's bytes. Lengths are 32-bit here, which bounds the text's size.
icu::UnicodeString toIcu(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string fromIcu(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The getter is passed in so that the four normal forms share one body. ICU owns the normaliser it
// returns; it must not be deleted.
std::string normalized(std::string_view utf8, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = instance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normaliser unavailable");
    icu::UnicodeString result = normalizer->normalize(toIcu(utf8), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation failed");
    return fromIcu(result);
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII, the bulk of most texts, eight bytes at a time.
        if (std::uint64_t word; bytes.size() - i >= 8) {
            // Copying into the word avoids a misaligned read, as the position can be any byte.
            std::memcpy(&word, bytes.data() + i, 8);
            // Tests the top bit of all eight bytes at once, whatever the byte order. If one is
            // set, a single scalar is decoded below and the next round tries eight bytes again.
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        char32_t scalar;
        std::size_t length = decodeOne(bytes, i, scalar);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::u32string toScalars(std::string_view utf8) {
    std::u32string out;
    // A scalar takes at least one byte, so the byte count is enough room.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t scalar;
        std::size_t length = decodeOne(utf8, i, scalar);
        if (length == 0) {
            out.push_back(replacementCharacter);
            // Moves on by one byte, not by the length the lead byte promised, so good text right
            // after a broken sequence survives: E2 82 followed by "x" gives two replacement
            // characters and then "x".
            i += 1;
        } else {
            out.push_back(scalar);
            i += length;
        }
    }
    return out;
}

// Joined together, the slices give back the input exactly: an ill-formed byte becomes a slice of
// its own rather than a replacement character.
std::vector<std::string_view> scalarSlices(std::string_view utf8) {
    std::vector<std::string_view> slices;
    slices.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t scalar;
        const std::size_t length = std::max<std::size_t>(decodeOne(utf8, i, scalar), 1);
        slices.push_back(utf8.substr(i, length));
        i += length;
    }
    return slices;
}

// Counts as toScalars would, one for each ill-formed byte, but without building the string.
std::size_t scalarCount(std::string_view utf8) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++count) {
        char32_t scalar;
        std::size_t length = decodeOne(utf8, i, scalar);
        i += length == 0 ? 1 : length;
    }
    return count;
}

// Values that UTF-8 cannot carry, surrogates and those above U+10FFFF, are written as U+FFFD, so
// what is appended is always well-formed.
void appendUtf8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacementCharacter;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC splits into 2, 2 and 0x2C, written as E2 82 AC.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string fromScalars(std::u32string_view scalars) {
    std::string out;
    // Exact for ASCII; other scalars take more bytes and the string grows as needed.
    out.reserve(scalars.size());
    for (char32_t c : scalars) appendUtf8(out, c);
    return out;
}

// All four forms go through UTF-16, so ill-formed bytes come out as U+FFFD.
std::string normalizedNfc(std::string_view utf8) { return normalized(utf8, icu::Normalizer2::getNFCInstance); }
std::string normalizedNfd(std::string_view utf8) { return normalized(utf8, icu::Normalizer2::getNFDInstance); }
std::string normalizedNfkc(std::string_view utf8) { return normalized(utf8, icu::Normalizer2::getNFKCInstance); }
std::string normalizedNfkd(std::string_view utf8) { return normalized(utf8, icu::Normalizer2::getNFKDInstance); }

bool isNormalizedNfc(std::string_view utf8) {
    // Ill-formed text is never called normalised, so a true result also vouches for the encoding.
    if (!isValidUtf8(utf8)) return false;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normaliser unavailable");
    // Checks the UTF-8 bytes in place, without converting them.
    const bool normalized = normalizer->isNormalizedUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size())), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normalisation failed");
    return normalized;
}

// Zero means equal to the collator, not the same bytes, so a caller that needs a total order must
// break ties itself. The collator is made on a thread's first call and keeps the default locale of
// that moment.
int compareIgnoringCase(std::string_view first, std::string_view second) {
    // One collator per thread: ICU collators are not safe to share while comparing.
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C and POSIX locales collate in code point order, which is not case-insensitive:
        // they get the root collation.
        icu::Locale locale = icu::Locale::getDefault();
        // A locale such as en_US_POSIX carries POSIX as its variant.
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !made) throw std::runtime_error("ICU collator unavailable");
        // Secondary strength drops case differences but keeps accents: "Résumé" equals "résumé"
        // and differs from "resume".
        made->setStrength(icu::Collator::SECONDARY);
        return made;
    }();
    UErrorCode status = U_ZERO_ERROR;
    UCollationResult result = collator->compareUTF8(icu::StringPiece(first.data(), static_cast<int32_t>(first.size())),
                                                    icu::StringPiece(second.data(), static_cast<int32_t>(second.size())),
                                                    status);
    // Falls back to byte order, which does tell case apart. Only the sign of this result counts,
    // as it need not be 1 or -1.
    if (U_FAILURE(status)) return first.compare(second);
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

// Decomposing first splits "é" into "e" and U+0301, and the mark can then be dropped by its
// category. A letter with no decomposition, such as "ø", stays as it is.
std::string foldingDiacritics(std::string_view utf8) {
    std::u32string kept;
    for (char32_t scalar : toScalars(normalizedNfd(utf8)))
        if (generalCategory(scalar) != GeneralCategory::nonspacingMark) kept.push_back(scalar);
    // Composes again what the decomposition took apart but the filter kept, such as Hangul
    // syllables.
    return normalizedNfc(fromScalars(kept));
}

// Full folding can change the length: "ß" becomes "ss". The default option leaves out the special
// Turkic treatment of the letter i.
std::string caseFolded(std::string_view utf8) { return fromIcu(toIcu(utf8).foldCase(U_FOLD_CASE_DEFAULT)); }

// Canonical decomposition separates the marks but leaves full-width letters alone; these become
// ordinary ones in the NFKC step. The marks have to go before that step, since NFKC would compose
// "e" and U+0301 into "é" again.
std::string foldingForComparison(std::string_view utf8) {
    const std::string folded = caseFolded(utf8);
    std::u32string kept;
    for (char32_t scalar : toScalars(normalizedNfd(folded)))
        if (generalCategory(scalar) != GeneralCategory::nonspacingMark) kept.push_back(scalar);
    return normalizedNfkc(fromScalars(kept));
}

std::string lowercased(std::string_view utf8) {
    // In the root locale ASCII lowercases letter by letter, and a start's searches and ids are
    // ASCII: it need not bring ICU's case mapping and locale code into memory for them.
    if (std::all_of(utf8.begin(), utf8.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
        std::string lowered(utf8);
        for (char& byte : lowered)
            if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
        return lowered;
    }
    // The root locale keeps the result the same for every user: "I" becomes "i" under a Turkish
    // locale too.
    return fromIcu(toIcu(utf8).toLower(icu::Locale::getRoot()));
}
// The result may be longer than the input: "ß" becomes "SS".
std::string uppercased(std::string_view utf8) { return fromIcu(toIcu(utf8).toUpper(icu::Locale::getRoot())); }

std::vector<std::string_view> graphemeClusters(std::string_view utf8) {
    std::vector<std::string_view> clusters;
    if (utf8.empty()) return clusters;
    // Of ASCII alone, only CR LF joins (no other rule of the segmentation concerns ASCII):
    // timestamps and ids need no iterator, whose creation costs far more than the text.
    if (std::all_of(utf8.begin(), utf8.end(), [](char byte) { return static_cast<unsigned char>(byte) < 0x80; })) {
        clusters.reserve(utf8.size());
        for (std::size_t i = 0; i < utf8.size();) {
            // "a\r\nb" gives "a", "\r\n" and "b"; a CR at the very end stands alone, since the
            // bound is tested before the next byte is read.
            const std::size_t length = utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n' ? 2 : 1;
            clusters.push_back(utf8.substr(i, length));
            i += length;
        }
        return clusters;
    }
    UErrorCode status = U_ZERO_ERROR;
    // ICU indexes a UTF-8 UText by byte offsets, so boundaries slice the view directly.
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) throw std::runtime_error("ICU grapheme iterator unavailable");
    breaks->setText(text.get(), status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU grapheme iterator failed");
    // Each boundary closes one cluster and opens the next. For "e", U+0301, "x" the boundaries are
    // 0, 3 and 4, giving slices of three bytes and one.
    int32_t start = breaks->first();
    for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE; start = end, end = breaks->next()) {
        clusters.push_back(utf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    }
    return clusters;
}

// Translates ICU's category into the platform's own, so callers need no ICU header.
GeneralCategory generalCategory(char32_t scalar) {
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_UPPERCASE_LETTER: return GeneralCategory::uppercaseLetter;
        case U_LOWERCASE_LETTER: return GeneralCategory::lowercaseLetter;
        case U_TITLECASE_LETTER: return GeneralCategory::titlecaseLetter;
        case U_MODIFIER_LETTER: return GeneralCategory::modifierLetter;
        case U_OTHER_LETTER: return GeneralCategory::otherLetter;
        case U_NON_SPACING_MARK: return GeneralCategory::nonspacingMark;
        case U_COMBINING_SPACING_MARK: return GeneralCategory::spacingMark;
        case U_ENCLOSING_MARK: return GeneralCategory::enclosingMark;
        case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::decimalNumber;
        case U_LETTER_NUMBER: return GeneralCategory::letterNumber;
        case U_OTHER_NUMBER: return GeneralCategory::otherNumber;
        case U_CONNECTOR_PUNCTUATION: return GeneralCategory::connectorPunctuation;
        case U_DASH_PUNCTUATION: return GeneralCategory::dashPunctuation;
        case U_START_PUNCTUATION: return GeneralCategory::openPunctuation;
        case U_END_PUNCTUATION: return GeneralCategory::closePunctuation;
        case U_INITIAL_PUNCTUATION: return GeneralCategory::initialPunctuation;
        case U_FINAL_PUNCTUATION: return GeneralCategory::finalPunctuation;
        case U_OTHER_PUNCTUATION: return GeneralCategory::otherPunctuation;
        case U_MATH_SYMBOL: return GeneralCategory::mathSymbol;
        case U_CURRENCY_SYMBOL: return GeneralCategory::currencySymbol;
        case U_MODIFIER_SYMBOL: return GeneralCategory::modifierSymbol;
        case U_OTHER_SYMBOL: return GeneralCategory::otherSymbol;
        case U_SPACE_SEPARATOR: return GeneralCategory::spaceSeparator;
        case U_LINE_SEPARATOR: return GeneralCategory::lineSeparator;
        case U_PARAGRAPH_SEPARATOR: return GeneralCategory::paragraphSeparator;
        case U_CONTROL_CHAR: return GeneralCategory::control;
        case U_FORMAT_CHAR: return GeneralCategory::format;
        case U_SURROGATE: return GeneralCategory::surrogate;
        case U_PRIVATE_USE_CHAR: return GeneralCategory::privateUse;
        // Takes in code points that ICU's Unicode data does not assign.
        default: return GeneralCategory::unassigned;
    }
}

namespace {
// Compares enumerators by their order, so the categories of one group must stay next to each other
// in GeneralCategory; moving or inserting one there changes the predicates below.
bool inRange(char32_t scalar, GeneralCategory first, GeneralCategory last) {
    auto category = generalCategory(scalar);
    return category >= first && category <= last;
}
}  // namespace

// Goes by general category and so is narrower than isAlphabetic: the Roman numeral U+2160 is a
// letter number, alphabetic but not a letter.
bool isLetter(char32_t s) { return inRange(s, GeneralCategory::uppercaseLetter, GeneralCategory::otherLetter); }
bool isMark(char32_t s) { return inRange(s, GeneralCategory::nonspacingMark, GeneralCategory::enclosingMark); }
// Covers more than the digits 0 to 9: "½" and Roman numeral characters count too.
bool isNumber(char32_t s) { return inRange(s, GeneralCategory::decimalNumber, GeneralCategory::otherNumber); }
bool isPunctuation(char32_t s) { return inRange(s, GeneralCategory::connectorPunctuation, GeneralCategory::otherPunctuation); }
bool isSymbol(char32_t s) { return inRange(s, GeneralCategory::mathSymbol, GeneralCategory::otherSymbol); }
bool isWhiteSpace(char32_t s) { return u_isUWhiteSpace(static_cast<UChar32>(s)); }

namespace {
bool hasProperty(char32_t s, UProperty property) { return u_hasBinaryProperty(static_cast<UChar32>(s), property); }
}  // namespace

bool isAlphabetic(char32_t s) { return hasProperty(s, UCHAR_ALPHABETIC); }
// The property reaches beyond the uppercase letter category: U+2160 has it as well.
bool isUppercase(char32_t s) { return hasProperty(s, UCHAR_UPPERCASE); }
bool isLowercase(char32_t s) { return hasProperty(s, UCHAR_LOWERCASE); }
bool isDiacritic(char32_t s) { return hasProperty(s, UCHAR_DIACRITIC); }
// The digits, "#" and "*" have this property too, as they can begin keycap emoji. It does not tell
// that a character is drawn as a picture; isEmojiPresentation is closer to that.
bool isEmoji(char32_t s) { return hasProperty(s, UCHAR_EMOJI); }
bool isEmojiPresentation(char32_t s) { return hasProperty(s, UCHAR_EMOJI_PRESENTATION); }

// For example "5" is decimal, the superscript "²" is digit and "½" is numeric.
NumericType numericType(char32_t s) {
    switch (u_getIntPropertyValue(static_cast<UChar32>(s), UCHAR_NUMERIC_TYPE)) {
        case U_NT_DECIMAL: return NumericType::decimal;
        case U_NT_DIGIT: return NumericType::digit;
        case U_NT_NUMERIC: return NumericType::numeric;
        default: return NumericType::none;
    }
}

std::optional<double> numericValue(char32_t s) {
    const double value = u_getNumericValue(static_cast<UChar32>(s));
    // ICU returns this exact constant for characters without a value, so comparing doubles with ==
    // is right here. "½" gives 0.5.
    if (value == U_NO_NUMERIC_VALUE) return std::nullopt;
    return value;
}

bool isWhitespaceOrNewline(char32_t s) {
    // Tab to carriage return and U+0085 are control characters by category, so the test below
    // would miss them.
    if ((s >= 0x09 && s <= 0x0D) || s == 0x85) return true;
    const auto category = generalCategory(s);
    return category == GeneralCategory::spaceSeparator || category == GeneralCategory::lineSeparator ||
           category == GeneralCategory::paragraphSeparator;
}

// The no-break space U+00A0 is a space separator and counts; line breaks do not.
bool isSpaceSeparatorOrTab(char32_t s) { return s == U'\t' || generalCategory(s) == GeneralCategory::spaceSeparator; }

std::string_view trimmedView(std::string_view utf8, bool (*isTrimmed)(char32_t)) {
    // Only the ends are decoded: trimming runs over every word of a live transcript.
    std::size_t first = 0;
    while (first < utf8.size()) {
        char32_t scalar;
        std::size_t length = decodeOne(utf8, first, scalar);
        // An ill-formed byte ends the trimming and is kept. The length is tested first because the
        // scalar is unset when decoding fails.
        if (length == 0 || !isTrimmed(scalar)) break;
        first += length;
    }
    std::size_t last = utf8.size();
    // Stopping at first keeps the ends from crossing: a text made up of trimmed characters gives
    // an empty view.
    while (last > first) {
        // Steps back over at most three continuation bytes to reach the lead byte of the last
        // scalar.
        std::size_t start = last - 1;
        while (start > first && last - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
        char32_t scalar;
        std::size_t length = decodeOne(utf8, start, scalar);
        // The scalar must end exactly at the current end; stray or cut-off bytes there fail this
        // test and stay. For " é " (20 C3 A9 20) the last space goes, then C3 A9 decodes as two
        // bytes, is not trimmed and leaves the range 1 to 3.
        if (length != last - start || !isTrimmed(scalar)) break;
        last = start;
    }
    return utf8.substr(first, last - first);
}

// Copies the result, so unlike trimmedView it does not depend on the input staying alive.
std::string trimming(std::string_view utf8, bool (*isTrimmed)(char32_t)) {
    return std::string(trimmedView(utf8, isTrimmed));
}

std::string trimmingWhitespaceAndNewlines(std::string_view utf8) { return trimming(utf8, isWhitespaceOrNewline); }
std::string trimmingSpacesAndTabs(std::string_view utf8) { return trimming(utf8, isSpaceSeparatorOrTab); }

// Gives one piece more than there are breaks, so empty text yields one empty piece and a final
// break an empty last one: "a\r\n\nb\n" becomes "a", "", "b", "".
std::vector<std::string_view> splitLines(std::string_view utf8) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0, i = 0;
    // Each multi-byte break begins with a lead byte, which no other scalar's bytes contain.
    const auto breakAt = [&](std::size_t at) -> std::size_t {
        // Past the end a byte reads as zero, which matches no break, so the look-ahead needs no
        // bounds checks of its own.
        const auto byte = [&](std::size_t k) { return k < utf8.size() ? static_cast<unsigned char>(utf8[k]) : 0u; };
        switch (byte(at)) {
            case '\n': case '\v': case '\f': return 1;
            // CR LF counts as one break; taken separately the pair would add an empty line.
            case '\r': return byte(at + 1) == '\n' ? 2 : 1;
            // C2 85 is U+0085, next line.
            case 0xC2: return byte(at + 1) == 0x85 ? 2 : 0;
            // E2 80 A8 and E2 80 A9 are the line and paragraph separators, U+2028 and U+2029.
            case 0xE2: return byte(at + 1) == 0x80 && (byte(at + 2) == 0xA8 || byte(at + 2) == 0xA9) ? 3 : 0;
            default: return 0;
        }
    };
    while (i < utf8.size()) {
        if (const std::size_t length = breakAt(i)) {
            pieces.push_back(utf8.substr(start, i - start));
            i += length;
            start = i;
        } else {
            ++i;
        }
    }
    pieces.push_back(utf8.substr(start));
    return pieces;
}

}  // namespace platform
