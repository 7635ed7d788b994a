// Telephone numbers: "+" and a country code, then groups of digits apart; or the North
// American shapes ("(415) 555-0100", "415-555-0100", "415 555 0100", "1-800-555-0100").
// Each group is read digit by digit, the language's word between groups. Two groups alone
// ("555-0100") are left as written: as often a range of numbers.

#include "classifier-builder.hpp"

#include <functional>
#include <map>

namespace grammars {

void Builder::addTelephones(State in, State out) {
    // All the digits go into one field, a space between groups: the verbaliser says each
    // digit and the language's word at each space.
    State open = fst_.write(in, "tokens { telephone { ", classCost);
    State close = fresh();
    fst_.write(close, out, "\" } } ");
    // A group of `min` to `max` digits, ending in to(its length).
    auto group = [&](State from, int min, int max, const std::function<State(int)>& to) {
        State at = from;
        for (int length = 1; length <= max; ++length) {
            State next = fresh();
            for (int d = 0; d <= 9; ++d) fst_.arc(at, next, '0' + d, '0' + d);
            if (length >= min) fst_.epsilon(next, to(length));
            at = next;
        }
    };

    // +1 415 555 0100, +44 20 7946 0958, +1 (415) 555-0100: seven digits or more in all.
    constexpr int enough = 7;
    std::vector<State> counted;  // before a separator, by the digits so far (enough: or more)
    for (int n = 0; n <= enough; ++n) counted.push_back(fresh());
    auto countedAfter = [&](int sofar) { return [&, sofar](int length) { return counted[static_cast<std::size_t>(std::min(sofar + length, enough))]; }; };
    State plus = fresh();
    fst_.transduce(open, plus, "+", quoted("words", lang_.plus) + "digits: \"");
    group(plus, 1, 3, countedAfter(0));
    for (int n = 1; n <= enough; ++n) {
        State next = fresh();
        for (const char* separator : {" ", "-"}) fst_.transduce(counted[static_cast<std::size_t>(n)], next, separator, " ");
        group(next, 1, 8, countedAfter(n));
        group(fst_.read(next, "("), 1, 4, [&](int length) {
            State closed = fresh();
            fst_.read(closed, counted[static_cast<std::size_t>(std::min(n + length, enough))], ")");
            return closed;
        });
    }
    fst_.epsilon(counted[enough], close);

    // North American shapes, a tree of them: digits stand for groups of that many, the rest
    // is read as written.
    std::map<std::string, State> shapes = {{"", fst_.write(open, "digits: \"")}};
    // Spaced, they are no grouped number in any language: the last group has four digits.
    for (std::string shape : {"(3) 3-4", "(3)3-4", "3-3-4", "3.3.4", "3 3 4", "1-3-3-4", "1 3 3 4", "1 (3) 3-4"}) {
        bool afterGroup = false;
        for (std::size_t i = 0; i < shape.size();) {
            bool digits = shape[i] >= '0' && shape[i] <= '9';
            std::size_t end = digits ? i + 1 : shape.find_first_of("0123456789", i);
            State at = shapes.at(shape.substr(0, i));
            auto [node, added] = shapes.try_emplace(shape.substr(0, end), 0);
            if (added) {
                node->second = fresh();
                if (digits) {
                    group(at, shape[i] - '0', shape[i] - '0', [&](int) { return node->second; });
                } else {
                    fst_.transduce(at, node->second, shape.substr(i, end - i), afterGroup ? " " : "");
                }
            }
            afterGroup = digits;
            i = end;
        }
        fst_.epsilon(shapes.at(shape), close);
    }
}

}  // namespace grammars
