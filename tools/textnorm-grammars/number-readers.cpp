/*
 * Builds transducer states that turn a number's digits into words, adding them to the caller's
 * TextFst and handing back entry and exit. In a chain, each position reads its digits through
 * groupReader, whose exits, one per class of value, write the words between groups and lead on to
 * the next lower position. groupReader splits a group into lead digit and rest where the table's
 * words allow it, and otherwise gives each value its own path. A state of -1 means there is none.
 */
#include "number-readers.hpp"

#include <map>
#include <stdexcept>

namespace grammars {
namespace {

NumberClass classOf(long value) { return value == 0 ? zeroValue : value == 1 ? oneValue : otherValue; }

// Fills from the right, so a short value gets leading zeros: 7 at width 3 gives "007".
std::string digitsOf(long value, int width) {
    std::string digits(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, value /= 10) digits[static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    return digits;
}

long power10(int n) {
    long p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

// A table over lead digit and rest: the words of lead digit d with the rest zero, and, for
// a non-zero rest r, a prefix of d's followed by the rest's words, the same for every d.
struct Factors {
    // Kept apart from the prefix because a round value can have words of its own: French 200 is
    // "deux cents" but 201 is "deux cent un".
    std::array<std::string, 10> zeroRest;
    std::array<std::string, 10> prefix;
    Table rest;
};

// Compares byte by byte over the values from `from` up to, but not including, `to`. Each of them
// must have words, since the entries are dereferenced untested; factors checks that first.
std::string commonPrefix(const Table& table, long from, long to) {
    std::string prefix = *table[static_cast<std::size_t>(from)];
    for (long v = from + 1; v < to; ++v) {
        const std::string& words = *table[static_cast<std::size_t>(v)];
        std::size_t n = 0;
        while (n < prefix.size() && n < words.size() && prefix[n] == words[n]) ++n;
        prefix.resize(n);
    }
    return prefix;
}

// Takes the rests of lead 1 as the model and gives up as soon as another lead differs. English
// hundreds split (205 is "two hundred " and "five"), but tens do not: 11 leaves "eleven" as its
// rest where 21 leaves "one".
std::optional<Factors> factors(const Table& table, long base) {
    for (long v = base; v < static_cast<long>(table.size()); ++v)
        if (!table[static_cast<std::size_t>(v)]) return std::nullopt;
    Factors f;
    f.rest.assign(static_cast<std::size_t>(base), std::string());
    for (int d = 1; d <= 9; ++d) {
        f.zeroRest[d] = *table[static_cast<std::size_t>(d * base)];
        f.prefix[d] = commonPrefix(table, d * base + 1, (d + 1) * base);
        for (long r = 1; r < base; ++r) {
            std::string_view words = *table[static_cast<std::size_t>(d * base + r)];
            words.remove_prefix(f.prefix[d].size());
            if (d == 1) f.rest[static_cast<std::size_t>(r)] = std::string(words);
            else if (words != *f.rest[static_cast<std::size_t>(r)]) return std::nullopt;
        }
    }
    return f;
}

// Values with the same leading digits share states, and the words are written on the last digit,
// when the value is certain. Skipped values add no states, so a run of zeros that no value needed
// is reported as -1 in afterZeros.
void fullTrie(TextFst& fst, State root, const Table& table, int width, const std::array<State, 3>& exits,
              std::vector<State>* afterZeros) {
    std::map<std::string, State> nodes = {{"", root}};
    for (long value = 0; value < static_cast<long>(table.size()); ++value) {
        State exit = exits[classOf(value)];
        if (!table[static_cast<std::size_t>(value)] || exit < 0) continue;
        std::string digits = digitsOf(value, width);
        State node = root;
        for (int i = 0; i + 1 < width; ++i) {
            std::string prefix = digits.substr(0, static_cast<std::size_t>(i + 1));
            auto found = nodes.find(prefix);
            if (found == nodes.end()) {
                State next = fst.add();
                fst.arc(node, next, digits[static_cast<std::size_t>(i)], 0);
                found = nodes.emplace(prefix, next).first;
            }
            node = found->second;
        }
        fst.transduce(node, exit, digits.substr(static_cast<std::size_t>(width - 1)), *table[static_cast<std::size_t>(value)]);
    }
    if (afterZeros != nullptr)
        for (int j = 1; j < width; ++j) {
            auto found = nodes.find(std::string(static_cast<std::size_t>(j), '0'));
            afterZeros->push_back(found == nodes.end() ? -1 : found->second);
        }
}

}  // namespace

void groupReader(TextFst& fst, State root, const Table& table, int width, const std::array<State, 3>& exits,
                 std::vector<State>* afterZeros) {
    if (static_cast<long>(table.size()) > power10(width)) {
        // A narrower group (the top one of a number) reads the table's first values.
        groupReader(fst, root, Table(table.begin(), table.begin() + power10(width)), width, exits, afterZeros);
        return;
    }
    if (static_cast<long>(table.size()) != power10(width)) throw std::logic_error("a group table of the wrong size");
    long base = power10(width - 1);
    std::optional<Factors> f;
    // At width 2 and up a non-zero lead puts the value in the "other" class, so without that exit
    // the split would lead nowhere.
    if (width >= 2 && exits[otherValue] >= 0) f = factors(table, base);
    if (!f) {
        fullTrie(fst, root, table, width, exits, afterZeros);
        return;
    }
    // Lead digit and rest read one after the other: a lead 0 leaves the rest's value as the
    // group's; any other lead makes it "other" and the rest either zero or not.
    State zeroLead = fst.add();
    fst.arc(root, zeroLead, '0', 0);
    if (afterZeros != nullptr) afterZeros->push_back(zeroLead);
    groupReader(fst, zeroLead, Table(table.begin(), table.begin() + base), width - 1, exits, afterZeros);
    // One copy of the rest serves all nine leads. Its value 1 leaves by the "other" exit too,
    // because the whole group is then 101 or 201, not one; its value 0 has no exit and goes
    // through restZero instead.
    State nonzeroRest = fst.add();
    groupReader(fst, nonzeroRest, f->rest, width - 1, {-1, exits[otherValue], exits[otherValue]});
    std::string zeros(static_cast<std::size_t>(width - 1), '0');
    // Two arcs from root read the same digit and the following digits decide between them: 300
    // takes restZero and then "00", 305 takes the prefix and then "05" in the shared rest.
    for (int d = 1; d <= 9; ++d) {
        std::string digit(1, static_cast<char>('0' + d));
        State restZero = fst.add();
        fst.transduce(root, restZero, digit, f->zeroRest[d]);
        fst.read(restZero, exits[otherValue], zeros);
        fst.transduce(root, nonzeroRest, digit, f->prefix[d]);
    }
}

Reader chainReader(TextFst& fst, const ChainRules& rules) {
    Reader reader{fst.add(), fst.add()};
    const int positions = static_cast<int>(rules.widths.size());
    auto widthAt = [&](int k) { return rules.widths[static_cast<std::size_t>(positions - 1 - k)]; };
    struct Instance {
        State root;
        std::vector<std::vector<State>> afterZeros;  // per variant
    };
    // Keyed by position and flags, so a group reached by several routes is built once. References
    // into a std::map stay valid while the recursion inserts further entries.
    std::map<std::pair<int, int>, Instance> instances;
    std::function<const Instance&(int, int)> instance = [&](int k, int flags) -> const Instance& {
        auto found = instances.find({k, flags});
        if (found != instances.end()) return found->second;
        Instance built{fst.add(), {}};
        for (const Variant& variant : rules.variants(k, flags)) {
            std::array<State, 3> exits{-1, -1, -1};
            for (NumberClass c : {zeroValue, oneValue, otherValue}) {
                std::vector<Next> nexts = variant.after(c);
                if (nexts.empty()) continue;
                exits[c] = fst.add();
                // Several nexts are alternatives from the same exit. Position 0 ends the recursion
                // and ignores the flags.
                for (const Next& next : nexts)
                    fst.write(exits[c], k == 0 ? reader.exit : instance(k - 1, next.flags).root, next.words);
            }
            std::vector<State> afterZeros;
            groupReader(fst, built.root, *variant.table, widthAt(k), exits, &afterZeros);
            built.afterZeros.push_back(std::move(afterZeros));
        }
        return instances.emplace(std::pair{k, flags}, std::move(built)).first->second;
    };
    // A number of fewer digits than its top position holds enters that position's group
    // part way, after the zeros it lacks. Entering costs one so that the single 0 takes its
    // own reading.
    reader.byLength.assign(1, -1);
    // The lengths must come out in ascending order, as byLength is indexed by them: with widths 3
    // and 3, position 0 gives lengths 1 to 3 and position 1 gives 4 to 6. So 12345 enters position
    // 1 with one digit skipped and reads 12 as 012.
    for (int k = 0; k < positions; ++k) {
        const Instance& start = instance(k, rules.startFlags);
        int width = widthAt(k);
        for (int skipped = width - 1; skipped >= 0; --skipped) {
            State entry = fst.add();
            fst.epsilon(reader.entry, entry);
            reader.byLength.push_back(entry);
            if (skipped == 0) {
                fst.epsilon(entry, start.root, 1);
                continue;
            }
            for (const auto& afterZeros : start.afterZeros)
                if (afterZeros[static_cast<std::size_t>(skipped - 1)] >= 0)
                    fst.epsilon(entry, afterZeros[static_cast<std::size_t>(skipped - 1)], 1);
        }
    }
    if (!rules.zeroWord.empty()) fst.transduce(reader.byLength[1], reader.exit, "0", rules.zeroWord);
    return reader;
}

// Leaves byLength empty, so the common entry is the only way in.
Reader valueReader(TextFst& fst, const Table& table) {
    Reader reader{fst.add(), fst.add()};
    for (std::size_t value = 0; value < table.size(); ++value)
        if (table[value]) fst.transduce(reader.entry, reader.exit, std::to_string(value), *table[value]);
    return reader;
}

// The exit follows only a digit, and a space leads back to where a digit must come, so leading,
// trailing or doubled spaces are not read. The last word is followed by the separator too.
Reader digitReader(TextFst& fst, const std::vector<std::string>& digitWords, const std::string& separator, const std::string& groupWord) {
    Reader reader{fst.add(), fst.add()};
    State loop = fst.add(), afterDigit = fst.add();
    fst.epsilon(reader.entry, loop);
    fst.epsilon(afterDigit, reader.exit);
    for (int d = 0; d <= 9; ++d) {
        std::string digit(1, static_cast<char>('0' + d)), words = digitWords[static_cast<std::size_t>(d)] + separator;
        fst.transduce(loop, afterDigit, digit, words);
        fst.transduce(afterDigit, afterDigit, digit, words);
    }
    fst.transduce(afterDigit, loop, " ", groupWord + separator);
    return reader;
}

}  // namespace grammars
