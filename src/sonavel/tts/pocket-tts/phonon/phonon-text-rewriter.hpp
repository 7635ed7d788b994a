#pragma once
// The word pass of the Phonon normaliser: the tidied text is cut at spaces and each word, or a
// short run of words, is rewritten into what a speaker says (numbers, money, digit groups,
// dates, addresses, abbreviations). A word no rule claims comes out unchanged. Every rule is
// pure and answers none when a word is not its own.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sonavel::PhononTextRewriter {

using Word = std::u32string_view;
using Words = std::span<const Word>;

struct Split {
    Word body;
    Word suffix;  // trailing punctuation
};

struct Rewrite {
    std::u32string text;
    std::size_t consumed = 0;  // words taken
};

struct NumberReading {
    std::u32string words;
    Word rest;  // the trailing punctuation after the number
};

// Cuts at spaces, rewrites word by word and joins with single spaces.
std::u32string rewriteText(std::u32string_view text);

// The marks that may trail a word: ! ? . : , ; and the ellipsis.
bool isPunctuation(char32_t scalar);
Split splitSuffix(Word word);

// Single-word rules, tried in the order numbers, currency, dashedDigits, emails, urls,
// abbreviations, elongations.
std::optional<std::u32string> abbreviations(Word word);
std::optional<std::u32string> dashedDigits(Word word);
std::optional<std::u32string> elongations(Word word);
std::optional<std::u32string> numbers(Word word);
std::optional<std::u32string> currency(Word word);
std::optional<std::u32string> emails(Word word);
std::optional<std::u32string> urls(Word word);
// The first answer of the single-word chain.
std::optional<std::u32string> singleWord(Word word);

std::optional<NumberReading> numberWords(Word scalars);
// Digits as number words ("-" dropped), any other scalar as itself, joined by spaces.
std::u32string spell(Word scalars);
// "www" as "W-W-W", two ASCII scalars as "U-K"; anything else unchanged.
std::u32string spellShort(Word scalars);

// Multi-word rules, given the words from the current position on.
std::optional<Rewrite> scaled(Words words);
std::optional<Rewrite> digitRun(Words words);
std::optional<Rewrite> endingIn(std::optional<std::u32string_view> previous, Words words);

}  // namespace sonavel::PhononTextRewriter
