#pragma once
// The output buffer of the Phonon character pass. Pushing "." or "," first tidies the end of
// the buffer, so that stray marks and spaces before a full stop or comma disappear.

#include <string>
#include <string_view>

namespace sonavel {

struct PhononStringAppender {
    std::u32string scalars;

    void push(char32_t scalar);
    void pushString(std::u32string_view text);
    // A space, unless the buffer is empty or already ends in whitespace.
    void pushWhitespace();
    void popWhitespace();

    // Ignoring one trailing ".", ends in a standalone "n" or "N".
    bool endsWithN() const;
    // The last non-whitespace scalar is a "1" that does not end a longer number.
    bool endsWithOne() const;
    // Ends in whitespace right after a digit.
    bool endsWithSpacedDigit() const;
};

}  // namespace sonavel
