/*
 * Collects output scalars and rewrites the tail of the buffer as marks arrive. Text goes through
 * push, where a full stop or comma first pops trailing whitespace, tidied marks and stray dollars.
 * The endsWith queries look back at that same buffer, so a caller must ask before it pushes the
 * next word.
 */
#include "sonavel/tts/pocket-tts/phonon/phonon-string-appender.hpp"

#include "sonavel/tts/pocket-tts/phonon/phonon-scalar.hpp"

namespace sonavel {
namespace {

using PhononScalar::isDigit;
using PhononScalar::isWhitespace;

bool isTidiedMark(char32_t scalar) {
    return std::u32string_view(U"!()*,-./:;<=>?[]^_{}~\\|`").find(scalar) != std::u32string_view::npos;
}

std::size_t lastNonWhitespace(const std::u32string& scalars) {
    std::size_t i = scalars.size();
    while (i > 0 && isWhitespace(scalars[i - 1])) --i;
    return i;  // one past it; 0 when there is none
}

}  // namespace

void PhononStringAppender::push(char32_t scalar) {
    // With "Wait ?!" in the buffer, a "." pops "!", "?" and the space, leaving "Wait.".
    if (scalar == U'.' || scalar == U',') {
        while (!scalars.empty()) {
            const char32_t last = scalars.back();
            // A dollar after a digit, as in "5$", is an amount and stays; a lone "$" or one after
            // a letter goes.
            const bool strayDollar = last == U'$' && (scalars.size() == 1 || !isDigit(scalars[scalars.size() - 2]));
            if (!isWhitespace(last) && !isTidiedMark(last) && !strayDollar) break;
            scalars.pop_back();
        }
    }
    scalars.push_back(scalar);
}

void PhononStringAppender::pushString(std::u32string_view text) {
    for (char32_t scalar : text) push(scalar);
}

void PhononStringAppender::pushWhitespace() {
    if (!scalars.empty() && !isWhitespace(scalars.back())) push(U' ');
}

void PhononStringAppender::popWhitespace() {
    while (!scalars.empty() && isWhitespace(scalars.back())) scalars.pop_back();
}

bool PhononStringAppender::endsWithN() const {
    std::u32string_view view(scalars);
    if (!view.empty() && view.back() == U'.') view.remove_suffix(1);
    if (view.empty() || (view.back() != U'n' && view.back() != U'N')) return false;
    // The scalar before the n must not be a letter or digit, so "in" fails and "(n" passes.
    return view.size() == 1 || !PhononScalar::isAlphanumeric(view[view.size() - 2]);
}

bool PhononStringAppender::endsWithOne() const {
    const std::size_t end = lastNonWhitespace(scalars);
    if (end == 0 || scalars[end - 1] != U'1') return false;
    if (end == 1) return true;
    const char32_t before = scalars[end - 2];
    // Rejects the final 1 of "21", "1,1" and "0.1".
    return !isDigit(before) && before != U',' && before != U'.';
}

bool PhononStringAppender::endsWithSpacedDigit() const {
    if (scalars.empty() || !isWhitespace(scalars.back())) return false;
    const std::size_t end = lastNonWhitespace(scalars);
    return end > 0 && isDigit(scalars[end - 1]);
}

}  // namespace sonavel
