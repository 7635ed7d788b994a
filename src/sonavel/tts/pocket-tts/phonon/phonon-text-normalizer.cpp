/*
 * Runs a left-to-right character pass and then the word pass. normalize feeds the text to
 * characterStep, which looks at the input around one position and at the tail of the output
 * buffer, appends the spoken or plain form and says how far to advance. The finished buffer goes
 * to PhononTextRewriter, and closing quotes are cut last. prepareTextPrompt is a separate step on
 * UTF-8 text and does not call normalize.
 */
#include "sonavel/tts/pocket-tts/phonon/phonon-text-normalizer.hpp"

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-char-tables.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-scalar.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-string-appender.hpp"
#include "sonavel/tts/pocket-tts/phonon/phonon-text-rewriter.hpp"

namespace sonavel::PhononTextNormalizer {
namespace {

using PhononScalar::isAlphanumeric;
using PhononScalar::isDigit;
using PhononScalar::isWhitespace;

std::optional<char32_t> plainQuoteOrDash(char32_t g) {
    switch (g) {
        case 0x0060: case 0x00B4: case 0x02B9: case 0x02BB: case 0x02BC: case 0x2018: case 0x2019: case 0x201A:
        case 0x201B: case 0x2032: case 0x2035: case 0x275B: case 0x275C: case 0x275F: case 0xFF07:
            return U'\'';
        case 0x00AB: case 0x00BB: case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x2033: case 0x2036:
        case 0x2039: case 0x203A: case 0x275D: case 0x275E: case 0x2760: case 0x2E42: case 0x301D: case 0x301E:
        case 0x301F: case 0xFF02:
            return U'"';
        case 0x2010: case 0x2011: case 0x2012: case 0x2015:
            return U'-';
        default:
            return std::nullopt;
    }
}

std::optional<char32_t> superscriptPlain(char32_t g) {
    switch (g) {
        case 0x00B2: return U'2';
        case 0x00B3: return U'3';
        case 0x00B9: return U'1';
        case 0x2070: return U'0';
        case 0x207A: return U'+';
        case 0x207B: return U'-';
        case 0x207F: return U'n';
        default: break;
    }
    // U+2074 to U+2079 are consecutive, so U+2077 gives '4' + 3 = '7'.
    if (g >= 0x2074 && g <= 0x2079) return U'4' + (g - 0x2074);
    return std::nullopt;
}

// Capital and small letters share the indexes 0 to 23. U+03C2, the final sigma, takes the sigma
// index 17, and the capital block has no letter at U+03A2, so each block is mapped in two parts.
std::optional<std::size_t> greekIndex(char32_t g) {
    if (g >= 0x03B1 && g <= 0x03C1) return g - 0x03B1;
    if (g == 0x03C2) return 17;
    if (g >= 0x03C3 && g <= 0x03C9) return g - 0x03C3 + 17;
    if (g >= 0x0391 && g <= 0x03A1) return g - 0x0391;
    if (g >= 0x03A3 && g <= 0x03A9) return g - 0x03A3 + 17;
    return std::nullopt;
}

bool isCurrencySign(char32_t g) { return g == U'$' || g == 0x00A2 || g == 0x00A3 || g == 0x00A5 || g == 0x20AC; }

bool isWordBreak(char32_t g) {
    return (g >= 0x2B00 && g <= 0x2BFF) || (g >= 0x1F000 && g <= 0x1FAFF) || (g >= 0x2600 && g <= 0x27BF) ||
           g == 0x200D || g == 0xFE0F || platform::generalCategory(g) == platform::GeneralCategory::control ||
           isWhitespace(g);
}

std::u32string power(std::u32string_view exponent) {
    if (exponent == U"2") return U"squared";
    if (exponent == U"3") return U"cubed";
    return U"to the power of " + std::u32string(exponent);
}

std::u32string decimal(std::size_t n) {
    const std::string text = std::to_string(n);
    return std::u32string(text.begin(), text.end());
}

// pushWhitespace adds nothing after a space, so neighbouring spoken words end up one space apart.
void spoken(PhononStringAppender& out, std::u32string_view words) {
    out.pushWhitespace();
    out.pushString(words);
    out.pushWhitespace();
}

void breakWord(PhononStringAppender& out) {
    if (!out.scalars.empty() && !isWhitespace(out.scalars.back())) out.push(U' ');
}

// Handles s[i] and returns how many scalars it consumed.
std::size_t characterStep(std::u32string_view s, std::size_t i, PhononStringAppender& out) {
    // The rules below run in order and the first match returns, so a character fitting several
    // rules gets the earliest.
    const char32_t g = s[i];
    const bool first = i == 0;
    const char32_t previous = first ? 0 : s[i - 1];
    const auto next = [&](std::size_t ahead) -> std::optional<char32_t> {
        if (i + ahead < s.size()) return s[i + ahead];
        return std::nullopt;
    };

    if (const auto plain = plainQuoteOrDash(g)) {
        out.push(*plain);
        return 1;
    }
    // Three filled and two empty stars give "3 out of 5 stars". Three filled stars and a half sign
    // give filled = 3, empty = 0 and "3.5 stars"; the half counts as one more star in the total.
    if (g == 0x2605 || g == 0x2606) {
        std::size_t end = i, filled = 0, empty = 0;
        for (; end < s.size() && (s[end] == 0x2605 || s[end] == 0x2606); ++end) (s[end] == 0x2605 ? filled : empty) += 1;
        std::u32string text = decimal(filled);
        std::size_t total = filled + empty;
        if (end < s.size() && s[end] == 0x00BD) {
            ++end;
            text += U".5";
            ++total;
        }
        spoken(out, empty == 0 ? text + U" stars" : text + U" out of " + decimal(total) + U" stars");
        return end - i;
    }
    // Must precede the degree rule: with "N" or "N." in the buffer the sign means a number, and
    // both the stop and the N are replaced.
    if ((g == 0x00BA || g == 0x00B0) && out.endsWithN()) {
        if (out.scalars.back() == U'.') out.scalars.pop_back();
        const bool capital = out.scalars.back() == U'N';
        out.scalars.pop_back();
        spoken(out, capital ? U"Number" : U"number");
        return 1;
    }
    if (g == 0x00B0) {
        spoken(out, out.endsWithOne() ? U"degree" : U"degrees");
        const auto scale = next(1);
        if (scale && (*scale == U'C' || *scale == U'F')) {
            const auto after = next(2);
            // The letter is a scale unless it starts a word: "20°C" gives "20 degrees Celsius",
            // while "20°Cool" leaves the C to the next step.
            if (!after || !isAlphanumeric(*after)) {
                out.pushString(*scale == U'C' ? U"Celsius" : U"Fahrenheit");
                return 2;
            }
        }
        return 1;
    }
    // A character listed in the folds is pushed here and does not reach the subscript, superscript
    // or Greek rules.
    if (g > 0x00CB) {
        const auto& folds = PhononCharTables::folds();
        if (const auto found = folds.find(g); found != folds.end()) {
            out.push(found->second);
            return 1;
        }
    }
    if (const auto base = PhononCharTables::subscriptBase(g)) {
        out.push(*base);
        return 1;
    }
    // Gathers the whole run first, so that x with superscripts 1 and 0 reads "x to the power of
    // 10" and not as two powers.
    if (superscriptPlain(g)) {
        std::u32string exponent;
        std::size_t end = i;
        for (; end < s.size(); ++end) {
            const auto plain = superscriptPlain(s[end]);
            if (!plain) break;
            exponent += *plain;
        }
        if (!first && (previous == U')' || isAlphanumeric(previous))) spoken(out, power(exponent));
        else out.pushString(exponent);
        return end - i;
    }
    if (const auto index = greekIndex(g)) {
        spoken(out, PhononCharTables::greekNames[*index]);
        return 1;
    }
    if (const auto word = PhononCharTables::symbol(g)) {
        spoken(out, *word);
        return 1;
    }
    const auto nextIsDigit = [&] { return next(1) && isDigit(*next(1)); };
    if (g == U'*' && nextIsDigit() && (first || isWhitespace(previous))) {
        spoken(out, U"star");
        return 1;
    }
    if (g == U'~' && nextIsDigit()) {
        spoken(out, U"about");
        return 1;
    }
    if (g == 0x2764 || g == 0x2665) {
        spoken(out, U"love");
        return next(1) == U'\uFE0F' ? 2 : 1;
    }
    if (g == 0x00B1) {
        spoken(out, U"plus or minus");
        return 1;
    }
    if (PhononCharTables::isSpaceLike(g)) {
        breakWord(out);
        return 1;
    }
    if (g == U'=') {
        spoken(out, U"equals");
        return 1;
    }
    // Joins the sign to the amount, "5 €" to "5€", so that the word pass sees one word. A digit
    // after the sign means it belongs to the next amount.
    if (isCurrencySign(g) && out.endsWithSpacedDigit() && !nextIsDigit()) {
        out.popWhitespace();
        out.push(g);
        return 1;
    }
    if (g == 0x2026) {
        out.push(U'.');
        return 1;
    }
    const auto comma = [&] {
        // push removes an earlier comma itself, so "a ((b" becomes "a, b" with one comma.
        out.popWhitespace();
        out.push(U',');
        out.pushWhitespace();
    };
    if (g == U':' && !first) {
        // A colon between two non-space scalars stays, as in "12:30".
        if (!isWhitespace(previous) && next(1) && !isWhitespace(*next(1))) out.push(U':');
        else comma();
        return 1;
    }
    if (g == U'(' || g == U')' || g == U';' || g == U':') {
        comma();
        return 1;
    }
    // Comes after the star and heart rules, whose characters lie in its range U+2600 to U+27BF and
    // would otherwise become spaces.
    if (isWordBreak(g)) {
        breakWord(out);
        return 1;
    }
    out.push(g);
    return 1;
}

std::u32string stripClosingQuote(std::u32string text) {
    while (!text.empty() && text.back() == U'"') text.pop_back();
    // An apostrophe goes when it closes a quotation after a mark; in "the dogs'" it stays.
    if (text.size() >= 2 && text.back() == U'\'' && std::u32string_view(U".!?,;").find(text[text.size() - 2]) != std::u32string_view::npos)
        text.pop_back();
    return text;
}

}  // namespace

std::u32string normalize(std::u32string_view text) {
    PhononStringAppender out;
    // characterStep returns at least 1, so the loop ends.
    for (std::size_t i = 0; i < text.size();) i += characterStep(text, i, out);
    out.popWhitespace();
    return stripClosingQuote(PhononTextRewriter::rewriteText(out.scalars));
}

std::string normalize(std::string_view utf8) { return platform::fromScalars(normalize(platform::toScalars(utf8))); }

TextPrompt prepareTextPrompt(std::string_view utf8) {
    const std::u32string scalars = platform::toScalars(utf8);
    std::u32string line(PhononScalar::trimWhitespace(scalars));
    if (line.empty()) return {"", 3};
    for (char32_t& s : line)
        if (s == U'\r' || s == U'\n') s = U' ';
    // The words are views into line, which must not change from here on.
    const auto words = PhononScalar::splitWhitespace(line);
    std::u32string text;
    for (const auto word : words) text += (text.empty() ? U"" : U" ") + std::u32string(word);
    // head is a string since uppercasing may give several scalars, as Unicode does for ß.
    const std::u32string head = platform::toScalars(platform::uppercased(platform::fromScalars(text.substr(0, 1))));
    text = head + text.substr(1);
    if (isAlphanumeric(text.back())) text += U'.';
    // Four words give 3 frames, five give 1.
    return {platform::fromScalars(text), words.size() < 5 ? 3 : 1};
}

}  // namespace sonavel::PhononTextNormalizer
