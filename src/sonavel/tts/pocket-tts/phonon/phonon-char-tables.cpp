/*
 * Lookup tables from single characters to plain letters or spoken words. The functions taking a
 * scalar answer nullopt or false for one they do not list, so a caller can try them in turn. The
 * views they return point to string literals and stay valid for the whole run.
 */
#include "sonavel/tts/pocket-tts/phonon/phonon-char-tables.hpp"

namespace sonavel::PhononCharTables {

const std::unordered_map<char32_t, char32_t>& folds() {
    // Built from foldPairs on the first call; initialisation of a local static is thread-safe, and
    // later calls return the same map.
    static const std::unordered_map<char32_t, char32_t> table(foldPairs().begin(), foldPairs().end());
    return table;
}

// In alphabet order, without an entry for the final sigma. An index computed from code points must
// therefore allow for U+03C2, which lies between rho and sigma.
const std::array<std::u32string_view, 24> greekNames{
    U"alpha", U"beta", U"gamma", U"delta", U"epsilon", U"zeta", U"eta", U"theta", U"iota", U"kappa", U"lambda", U"mu",
    U"nu", U"xi", U"omicron", U"pi", U"rho", U"sigma", U"tau", U"upsilon", U"phi", U"chi", U"psi", U"omega",
};

std::optional<char32_t> subscriptBase(char32_t scalar) {
    // Subscript digits are contiguous, so the offset carries over: U+2083 gives "3".
    if (scalar >= 0x2080 && scalar <= 0x2089) return U'0' + (scalar - 0x2080);
    switch (scalar) {
        case 0x1D62: return U'i';
        case 0x208A: return U'+';
        case 0x208B: return U'-';
        case 0x2090: return U'a';
        case 0x2091: return U'e';
        case 0x2092: return U'o';
        case 0x2093: return U'x';
        case 0x2095: return U'h';
        case 0x2096: return U'k';
        case 0x2097: return U'l';
        case 0x2098: return U'm';
        case 0x2099: return U'n';
        case 0x209A: return U'p';
        case 0x209B: return U's';
        case 0x209C: return U't';
        case 0x2C7C: return U'j';
        default: return std::nullopt;
    }
}

// The ASCII hyphen and round brackets are not listed.
bool isSpaceLike(char32_t scalar) {
    switch (scalar) {
        case U'*': case U'[': case U']': case U'{': case U'}':
        case 0x00B7: case 0x2013: case 0x2014: case 0x2022: case 0x2023:
        case 0x2190: case 0x2191: case 0x2192: case 0x2193:
        case 0x25E6: case 0x279C: case 0x27A1:
            return true;
        default:
            return false;
    }
}

std::optional<std::u32string_view> symbol(char32_t scalar) {
    switch (scalar) {
        case 0x00D7: return U"times";
        case 0x00F7: return U"divided by";
        case 0x2030: return U"per mille";
        case 0x2211: return U"sigma";
        case 0x221A: return U"square root of";
        case 0x221E: return U"infinity";
        case 0x2248: return U"approximately";
        case 0x2260: return U"is not equal to";
        case 0x2264: return U"less than or equal to";
        case 0x2265: return U"greater than or equal to";
        default: return std::nullopt;
    }
}

}  // namespace sonavel::PhononCharTables
