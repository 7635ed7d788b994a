#pragma once
// Sub-transducers of the verbalisers that read a number's canonical digits (no leading zero,
// or the single 0) and write its words. A reader is entered once per number and left at its
// exit; several fields of the tags may share one.

#include "spellout.hpp"
#include "text-fst.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace grammars {

enum NumberClass { zeroValue = 0, oneValue = 1, otherValue = 2 };

struct Reader {
    State entry;
    State exit;
    // Entries for a number of known length, byLength[n] for n digits (none for a reader that
    // reads digits one by one): a reader that must guess the length writes every guess's
    // words as it goes, a costly search.
    std::vector<State> byLength = {};
};

// Reads exactly `width` digits from `root` and writes the table's words of their value,
// ending in exits[class of the value]; values without words or without an exit are not
// read. afterZeros, when given, receives the states reached by reading 1, 2, ... leading
// zeros, where a shorter number enters the group.
void groupReader(TextFst& fst, State root, const Table& table, int width, const std::array<State, 3>& exits,
                 std::vector<State>* afterZeros = nullptr);

// A number as a chain of digit groups, most significant first. Position k is the one with k
// positions after it. At each position one or more variants read the group: a table of
// words and what may follow each class of group value (words written after it, and the
// flags the next position sees); none means that class is not read there.
struct Next {
    std::string words;
    int flags = 0;
};
struct Variant {
    const Table* table;
    std::function<std::vector<Next>(NumberClass)> after;
};
struct ChainRules {
    std::vector<int> widths;  // of positions, most significant first
    std::function<std::vector<Variant>(int k, int flags)> variants;
    int startFlags = 0;
    std::string zeroWord;  // the reading of the number 0 (empty: 0 is not read)
};
Reader chainReader(TextFst& fst, const ChainRules& rules);

// Reads the digits of each value the table has words for (no leading zero) and writes its words.
Reader valueReader(TextFst& fst, const Table& table);

// Each digit as its word (digitWords[0] to [9]), each followed by the separator; a space
// between digits as groupWord (a telephone number's groups).
Reader digitReader(TextFst& fst, const std::vector<std::string>& digitWords, const std::string& separator, const std::string& groupWord);

}  // namespace grammars
