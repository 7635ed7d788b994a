#pragma once
// The character tables of the Phonon normaliser, built once and then only read.

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonavel::PhononCharTables {

// Latin letters whose canonical decomposition is one ASCII letter and marks only, mapped to
// that letter with its case; the Latin-1 letters the pack reads itself are not among them.
const std::unordered_map<char32_t, char32_t>& folds();
// The same pairs in code point order, as generated.
const std::vector<std::pair<char32_t, char32_t>>& foldPairs();

extern const std::array<std::u32string_view, 24> greekNames;

// The plain scalar a subscript stands for.
std::optional<char32_t> subscriptBase(char32_t scalar);
// Brackets, bullets, arrows and dashes that only separate words.
bool isSpaceLike(char32_t scalar);
// The spoken word of a mathematical sign.
std::optional<std::u32string_view> symbol(char32_t scalar);

}  // namespace sonavel::PhononCharTables
