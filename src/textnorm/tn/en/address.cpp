/*
 * Reads a written street address aloud, such as a house number, an optional direction, a street
 * name and its type, then optionally a comma and the rest. parse walks the words once from left to
 * right, collecting spoken pieces, and gives none as soon as the required shape is broken. The
 * fixed tables expand abbreviations; words they do not know are kept as written.
 */
#include "textnorm/tn/en/address.hpp"

#include "textnorm/lib/text.hpp"
#include "textnorm/tn/en/date.hpp"
#include "textnorm/tn/en/number-words.hpp"
#include "textnorm/tn/en/ordinal.hpp"

#include <unordered_map>
#include <vector>

namespace textnorm::tn::en::address {
namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// Keys are lower case and parse lowers the word before looking, so "St", "ST" and "st" all match.
const Table& suffixes() {
    static const Table table = {
        {"st", "Street"},   {"ave", "Avenue"}, {"blvd", "Boulevard"}, {"rd", "Road"},     {"dr", "Drive"},
        {"ln", "Lane"},     {"ct", "Court"},   {"pl", "Place"},       {"ter", "Terrace"}, {"cir", "Circle"},
        {"way", "Way"},     {"pkwy", "Parkway"}, {"hwy", "Highway"},  {"expy", "Expressway"}, {"sq", "Square"},
        {"trl", "Trail"},
    };
    return table;
}

// Keys match in exact capitals. "NE" is Northeast here and Nebraska in states(); parse looks here
// only for the word after the house number, so position decides between them.
const Table& directions() {
    static const Table table = {
        {"N", "North"},      {"S", "South"},      {"E", "East"},       {"W", "West"},
        {"NE", "Northeast"}, {"NW", "Northwest"}, {"SE", "Southeast"}, {"SW", "Southwest"},
    };
    return table;
}

// Looked up without changing case, so ordinary words such as "in", "or" and "me" are not taken for
// states.
const Table& states() {
    static const Table table = {
        {"AL", "Alabama"},        {"AK", "Alaska"},       {"AZ", "Arizona"},        {"AR", "Arkansas"},
        {"CA", "California"},     {"CO", "Colorado"},     {"CT", "Connecticut"},    {"DE", "Delaware"},
        {"FL", "Florida"},        {"GA", "Georgia"},      {"HI", "Hawaii"},         {"ID", "Idaho"},
        {"IL", "Illinois"},       {"IN", "Indiana"},      {"IA", "Iowa"},           {"KS", "Kansas"},
        {"KY", "Kentucky"},       {"LA", "Louisiana"},    {"ME", "Maine"},          {"MD", "Maryland"},
        {"MA", "Massachusetts"},  {"MI", "Michigan"},     {"MN", "Minnesota"},      {"MS", "Mississippi"},
        {"MO", "Missouri"},       {"MT", "Montana"},      {"NE", "Nebraska"},       {"NV", "Nevada"},
        {"NH", "New Hampshire"},  {"NJ", "New Jersey"},   {"NM", "New Mexico"},     {"NY", "New York"},
        {"NC", "North Carolina"}, {"ND", "North Dakota"}, {"OH", "Ohio"},           {"OK", "Oklahoma"},
        {"OR", "Oregon"},         {"PA", "Pennsylvania"}, {"RI", "Rhode Island"},   {"SC", "South Carolina"},
        {"SD", "South Dakota"},   {"TN", "Tennessee"},    {"TX", "Texas"},          {"UT", "Utah"},
        {"VT", "Vermont"},        {"VA", "Virginia"},     {"WA", "Washington"},     {"WV", "West Virginia"},
        {"WI", "Wisconsin"},      {"WY", "Wyoming"},
    };
    return table;
}

std::optional<std::string_view> lookup(const Table& table, std::string_view key) {
    auto found = table.find(key);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

bool isAsciiAlphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Speaks the number the way date reads a year, then turns each "oh" into "zero". The words are
// views into year, which must stay alive until join has copied them.
std::optional<std::string> read_house_number(std::string_view word) {
    std::optional<std::uint32_t> value = date::parse_u32(word);
    if (!value || !all_ascii_digits(word)) return std::nullopt;
    std::string year = date::verbalize_year(*value);
    std::vector<std::string_view> words = text::splitWhitespace(year);
    for (std::string_view& w : words)
        if (w == "oh") w = "zero";
    return text::join(words, 0, words.size());
}

std::optional<std::string> parse(std::string_view input) {
    std::string_view t = text::trim(input);
    // Text ending in a comma, full stop or other mark is refused; sentence mode can still match
    // the shorter span without it.
    if (t.empty() || !isAsciiAlphanumeric(t.back())) return std::nullopt;
    std::string spaced;
    for (char c : t) {
        if (c == ',') {
            // Spaces around the comma make it a word of its own, so the checks below can compare
            // whole words with ",".
            spaced += " , ";
        } else {
            spaced += c;
        }
    }
    std::vector<std::string_view> words = text::splitWhitespace(spaced);
    if (words.size() < 2) return std::nullopt;
    std::optional<std::string> house = read_house_number(words[0]);
    if (!house) return std::nullopt;
    std::vector<std::string> pieces = {*house};
    std::size_t i = 1;
    if (auto direction = lookup(directions(), words[1])) {
        pieces.emplace_back(*direction);
        i = 2;
    }
    // A direction alone is no street: "12 N" ends here with none.
    if (i >= words.size()) return std::nullopt;
    bool streetType = false;
    for (; i < words.size() && !streetType; ++i) {
        if (words[i] == ",") return std::nullopt;
        // The first word found among the suffixes ends the street name. "12 Ave Maria Ln" takes
        // "Ave" as the type, then meets "Maria" where only a comma or the end may follow, and
        // gives none.
        if (auto type = lookup(suffixes(), text::asciiLower(words[i]))) {
            pieces.emplace_back(*type);
            streetType = true;
        } else if (auto ordinal = ordinal::parse(words[i])) {
            pieces.push_back(*ordinal);
        } else {
            pieces.emplace_back(words[i]);
        }
    }
    if (!streetType) return std::nullopt;
    if (i < words.size() && words[i] != ",") return std::nullopt;
    for (; i < words.size(); ++i) {
        if (auto state = lookup(states(), words[i])) {
            // After the street part, state codes are expanded and five-digit words are spelled
            // digit by digit; other words, commas among them, pass unchanged.
            pieces.emplace_back(*state);
        } else if (words[i].size() == 5 && all_ascii_digits(words[i])) {
            pieces.push_back(spell_digits(words[i]));
        } else {
            pieces.emplace_back(words[i]);
        }
    }
    std::string out;
    for (const std::string& piece : pieces) {
        // No space goes before a comma, which undoes the spacing added above: "Main", "Street",
        // ",", "Austin" become "Main Street, Austin".
        if (piece != "," && !out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

}  // namespace textnorm::tn::en::address
