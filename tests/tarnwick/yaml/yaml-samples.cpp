/*
 * Produces the random YAML nodes that the emitter and reader tests feed on, and two helpers for
 * comparing results. A document is a list of pairs; each pair draws a key and a node, and nodes of
 * collections draw further nodes with a smaller depth until just scalars are left. The texts lean
 * towards characters and words that are easily misread in YAML. With pyyamlComparable set, the
 * draws leave out what PyYAML writes differently.
 */
#include "yaml-samples.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "platform/unicode/unicode.hpp"
#include "tarnwick/store/note-timestamp.hpp"

namespace tarnwick::testing {
namespace {

// Pieces that texts are put together from: indicators, quotes, escapes, white space and
// breaks of every kind, controls, non-characters, astral scalars.
const std::vector<std::string> pieces = {
    "a", "b", "Z", "x", "e", "T", "0", "1", "9", " ", "  ", ":", ": ", "#", " #", "-", "- ", "?", "? ", "'",
    "\"", "\\", "\t", "\n", "\r", "\r\n", "\n\n", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xC2\x85", "\xC2\xA0",
    "\xC3\xA9", "\xF0\x9F\x98\x80", std::string(1, '\0'), "\x07", "\x1B", "\x7F", "\xC2\x80", "\xC2\x9F",
    "\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xEE\x80\x80", "\xED\x9F\xBF",
    "\xE3\x80\x80", "[", "]", "{", "}", ",", "&", "*", "!", "|", ">", "%", "@", "`", "---", "...", ".", "_",
    "+", "~", "<<", "=",
};

// Whole texts that a plain scalar would read as something else, and near misses that it
// would not.
const std::vector<std::string> lookalikes = {
    "", "yes", "Yes", "Off", "ON", "y", "n", "~", "null", "Null", "NULL", "nULL", "12", "-12", "+12", "0",
    "-0", "0x1F", "0x", "0b101", "0b", "0o17", "0777", "08", "1_000", "1:30", "1:30:45", "1:75", "12:30:",
    "190:20:30.15", "1.5", ".5", "+.5", "-.5", "1.", "1.0e+5", "1e5", "1.e+5", "1.5E-3", ".inf", "-.inf",
    "+.Inf", ".NaN", ".nan", "-.nan", "2024-01-05", "2024-1-5", "2024-01-05 10:30:00+02:00",
    "2024-01-05T10:30:00Z", "2024-01-05t10:30:00.5", "2024-01-05 10:30:00 Z", "2024-01-05  10:30:00",
    "2024-01-05 10:30:00 ", "2024-13-45", "2024-01-05T10:30", "=", "<<", "!", "&", "*", "a#b", "it's",
    "caf\xC3\xA9", "'quoted", "---x", "...", "- a", "-", "-a", ":", ":a", "a:", "a: b", "a:b", "a #b", " a",
    "a ", "True", "FALSE", "?x", "?", "%x", "@x", "`x", "|x", ">x", "[]", "{}",
};

}  // namespace

// Three in ten texts are a whole lookalike. The others join one to eight pieces, some of them
// behind a lookalike, which gives near misses such as a number with a stray mark after it.
std::string YAMLSamples::text() {
    if (chance(0.3)) return lookalikes[below(lookalikes.size())];
    std::string out;
    if (chance(0.15)) out = lookalikes[below(lookalikes.size())];
    for (std::size_t n = 1 + below(8); n > 0; --n) {
        const std::string& piece = pieces[below(pieces.size())];
        // A skipped piece still uses up its turn, so a comparable text can come out shorter or
        // even empty.
        if (profile_.pyyamlComparable && piece == "\xC2\x85") continue;
        out += piece;
    }
    return out;
}

std::string YAMLSamples::key() {
    while (true) {
        std::string candidate = chance(0.5) ? std::string(1, static_cast<char>('a' + below(26))) + text() : text();
        // At 130 to 149 characters this is past the 128 that the check below allows, so in
        // comparable mode such a key is drawn again.
        if (chance(0.02)) candidate = std::string(130 + below(20), 'k');
        if (!profile_.pyyamlComparable) return candidate;
        // The limit counts code points and not bytes: "é" is one, though it takes two bytes.
        const auto scalars = platform::toScalars(candidate);
        const bool multiLine = std::any_of(scalars.begin(), scalars.end(), [](char32_t c) {
            return c == U'\n' || c == 0x85 || c == 0x2028 || c == 0x2029;
        });
        if (!candidate.empty() && !multiLine && scalars.size() < 128) return candidate;
    }
}

double YAMLSamples::floating() {
    switch (below(6)) {
        // Any bit pattern may turn up, so NaN, infinities and subnormal numbers are possible.
        case 0: return std::bit_cast<double>(static_cast<std::uint64_t>(random_()));
        // The random shift spreads the values over all magnitudes; without it nearly every number
        // would be huge.
        case 1: return static_cast<double>(static_cast<std::int64_t>(random_()) >> below(64));
        // The exponent runs from -1100 to 1099, beyond the range of a double at both ends, so
        // results may reach infinity or lose digits near zero.
        case 2: return std::ldexp(static_cast<double>(random_() >> 11), static_cast<int>(below(2200)) - 1100);
        case 3: return std::pow(10.0, static_cast<double>(below(40)) - 20) * (chance(0.5) ? 1 : -1);
        case 4: return static_cast<double>(below(2000000)) / 1000.0 - 1000.0;
        default: {
            // Includes the values around which the written form switches to an exponent, 0.0001
            // and 1e16, and the smallest and largest finite doubles.
            const double specials[] = {0.0, -0.0, 1e16, 1e15, 9999999999999998.0, 0.0001, 0.00001, 5e-324,
                                       1.7976931348623157e308, INFINITY, -INFINITY, NAN, 0.1, 1.5e300, -2.5};
            return specials[below(std::size(specials))];
        }
    }
}

std::string YAMLSamples::integerText() {
    if (chance(0.2)) {
        // The first digit is 1 to 9, since a leading zero would make the text octal: 0777 reads as
        // 511. Up to 39 more digits take it past 64 bits.
        std::string digits(1, static_cast<char>('1' + below(9)));
        for (std::size_t n = below(40); n > 0; --n) digits += static_cast<char>('0' + below(10));
        return chance(0.5) ? "-" + digits : digits;
    }
    return std::to_string(static_cast<std::int64_t>(random_()) >> below(64));
}

std::string YAMLSamples::timestampText() {
    NoteTimestamp t;
    t.year = 1 + static_cast<std::int64_t>(below(9999));
    t.month = 1 + static_cast<std::int64_t>(below(12));
    // Stopping at 28 gives a valid day in each month, February included.
    t.day = 1 + static_cast<std::int64_t>(below(28));
    t.hasTime = chance(0.8);
    if (t.hasTime) {
        t.hour = static_cast<std::int64_t>(below(24));
        t.minute = static_cast<std::int64_t>(below(60));
        t.second = static_cast<std::int64_t>(below(60));
        if (chance(0.4)) t.microsecond = static_cast<std::int64_t>(below(1000000));
        // Whole minutes: an offset the resolver can read back.
        if (chance(0.6)) t.utcOffsetSeconds = (static_cast<std::int64_t>(below(2 * 24 * 60 - 1)) - (24 * 60 - 1)) * 60;
    }
    return t.isoformat(' ');
}

YAMLNode YAMLSamples::node(int depth) {
    // At depth 0 the two collection cases are out of reach, which ends the recursion.
    const std::size_t kinds = depth > 0 ? 9 : 7;
    switch (below(kinds)) {
        case 0:
        case 1:
        case 2: return YAMLNode::string(text());
        case 3: return YAMLNode::boolean(chance(0.5));
        case 4: return YAMLNode::floating(floating());
        case 5: return YAMLNode::plain(chance(0.5) ? integerText() : timestampText());
        case 6: return YAMLNode::null();
        case 7: {
            std::vector<YAMLNode> items;
            for (std::size_t n = below(4); n > 0; --n) items.push_back(node(depth - 1));
            return YAMLNode::sequence(std::move(items));
        }
        default: return YAMLNode::mapping(pairs(depth - 1, below(4)));
    }
}

std::vector<YAMLPair> YAMLSamples::pairs(int depth, std::size_t count) {
    std::vector<YAMLPair> out;
    std::set<std::string> seen;
    while (out.size() < count) {
        std::string k = key();
        // Duplicates are dropped just for PyYAML; otherwise they stay, since the reader keeps
        // them. A dropped key does not count, so the loop still delivers the full number of pairs.
        if (profile_.pyyamlComparable && !seen.insert(k).second) continue;
        out.push_back({std::move(k), node(depth)});
    }
    return out;
}

// Gives zero to five pairs, so callers must expect an empty document. Depth 3 allows three levels
// of collections below the top mapping.
std::vector<YAMLPair> YAMLSamples::document() { return pairs(3, below(6)); }

// Compares two trees like ==, except that NaN matches NaN at any depth. Order matters in mappings
// too, and duplicate keys are compared one by one.
bool sameNode(const YAMLNode& a, const YAMLNode& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case YAMLNode::Kind::floating:
            return a.floating() == b.floating() || (std::isnan(a.floating()) && std::isnan(b.floating()));
        case YAMLNode::Kind::sequence:
            // With both ends given, std::equal returns false for lists of different length and
            // does not read past the shorter one.
            return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end(), sameNode);
        case YAMLNode::Kind::mapping:
            return std::equal(a.pairs().begin(), a.pairs().end(), b.pairs().begin(), b.pairs().end(),
                              [](const YAMLPair& x, const YAMLPair& y) { return x.key == y.key && sameNode(x.value, y.value); });
        default: return a == b;
    }
}

// Turns two hex digits into one byte, so "c3a9" gives the two bytes of "é". An odd last digit is
// ignored, and std::stoi throws when a pair does not start with a number.
std::string unhex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

}  // namespace tarnwick::testing
