/*
 * Writes spoken ordinals as digits with an English suffix, as in "21st". parse looks up the last
 * word in three tables, then reads the words before it as a cardinal number. A last word from the
 * ones or tens table is added to that number, while one from the scales table multiplies it. The
 * views in the word list point into the lower-cased copy, which must outlive them.
 */
#include "textnorm/itn/en/ordinal.hpp"

#include "textnorm/itn/en/cardinal.hpp"
#include "textnorm/lib/text.hpp"

#include <limits>
#include <unordered_map>

namespace textnorm::itn::en::ordinal {
namespace {

using Table = std::unordered_map<std::string_view, std::int64_t>;

const Table& ordinalOnes() {
    static const Table table = {
        {"zeroth", 0},       {"first", 1},        {"second", 2},       {"third", 3},
        {"fourth", 4},       {"fifth", 5},        {"sixth", 6},        {"seventh", 7},
        {"eighth", 8},       {"ninth", 9},        {"tenth", 10},       {"eleventh", 11},
        {"twelfth", 12},     {"thirteenth", 13},  {"fourteenth", 14},  {"fifteenth", 15},
        {"sixteenth", 16},   {"seventeenth", 17}, {"eighteenth", 18},  {"nineteenth", 19},
    };
    return table;
}

const Table& ordinalTens() {
    static const Table table = {
        {"twentieth", 20}, {"thirtieth", 30},  {"fortieth", 40},  {"fiftieth", 50},
        {"sixtieth", 60},  {"seventieth", 70}, {"eightieth", 80}, {"ninetieth", 90},
    };
    return table;
}

const Table& ordinalScales() {
    static const Table table = {
        {"hundredth", 100}, {"thousandth", 1000}, {"millionth", 1000000}, {"billionth", 1000000000},
    };
    return table;
}

std::optional<std::int64_t> lookup(const Table& table, std::string_view word) {
    auto found = table.find(word);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

std::string written(std::int64_t value) { return std::to_string(value) + std::string(suffix(value)); }

}  // namespace

std::string_view suffix(std::int64_t value) {
    // The teens are tested first because their last digit would mislead the switch: 111 is
    // "111th", while 121 is "121st".
    if (value % 100 >= 11 && value % 100 <= 13) return "th";
    switch (value % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
    }
}

std::optional<std::string> parse(std::string_view input) {
    std::string lowered = text::lower(input);
    std::vector<std::string_view> words = text::splitWhitespace(lowered);
    if (words.empty()) return std::nullopt;
    std::string_view last = words.back();
    std::optional<std::int64_t> head = lookup(ordinalOnes(), last);
    if (!head) head = lookup(ordinalTens(), last);
    // scale stays empty when the word was found in the first two tables, and that later chooses
    // between adding and multiplying.
    std::optional<std::int64_t> scale = head ? std::nullopt : lookup(ordinalScales(), last);
    if (scale) head = scale;
    if (!head) return std::nullopt;
    if (words.size() == 1) return written(*head);

    std::optional<cardinal::Number> prefix = cardinal::words_to_number(text::join(words, 0, words.size() - 1));
    if (!prefix || *prefix > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    auto t = static_cast<std::int64_t>(*prefix);
    std::int64_t value;
    if (scale) {
        // "two hundredth" is 2 * 100, giving "200th"; a product beyond 64 bits is refused.
        if (__builtin_mul_overflow(t, *scale, &value)) return std::nullopt;
    } else {
        // "twenty one second" is refused: the ordinal word must fill the last places.
        std::int64_t unit = *head < 10 ? 10 : 100;
        // The number in front must end in enough zeros to hold the ordinal: one for values below
        // 10, two otherwise. "twenty first" passes as 20 + 1, but "twenty tenth" fails because 20
        // % 100 is not 0.
        if (t % unit != 0) return std::nullopt;
        if (__builtin_add_overflow(t, *head, &value)) return std::nullopt;
    }
    return written(value);
}

}  // namespace textnorm::itn::en::ordinal
