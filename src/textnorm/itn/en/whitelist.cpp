/*
 * Replaces phrases from a fixed table, going through it in order. An entry for the whole text
 * returns its written form at once; the others edit a working copy, so several can apply to one
 * input. Text without any phrase gives nothing.
 */
#include "textnorm/itn/en/whitelist.hpp"

#include "textnorm/lib/text.hpp"

#include <vector>

namespace textnorm::itn::en::whitelist {
namespace {

struct Replacement {
    // Has to be lower-case, since it is looked for in a lower-case copy of the input.
    std::string_view spoken;
    std::string_view written;
    bool wholeTextOnly;
};

const std::vector<Replacement>& replacements() {
    // Built on the first call and then shared; its views point at string literals, so they stay
    // valid.
    static const std::vector<Replacement> table = {
        {"l g a eleven fifty", "LGA 1150", false}, {"p c i e x eight", "PCIe x8", true},
        {"s and p five hundred", "S&P 500", false}, {"seven eleven", "7-eleven", false},
        {"cat five e", "CAT5e", true},              {"c u d n n", "cuDNN", true},
        {"r t x", "RTX", true},                     {"for example", "e.g.", false},
        {"doctor", "dr.", false},                   {"misses", "mrs.", false},
        {"mister", "mr.", false},                   {"saint", "st.", false},
    };
    return table;
}

}  // namespace

std::optional<std::string> parse(std::string_view input) {
    std::string lower = text::lower(input);
    std::string_view key = text::trim(lower);
    std::string current(input);
    bool changed = false;
    for (const Replacement& entry : replacements()) {
        if (entry.wholeTextOnly) {
            if (key == entry.spoken) return std::string(entry.written);
            continue;
        }
        // Inside words too: "dismisses" becomes "dismrs.".
        if (lower.find(entry.spoken) == std::string::npos) continue;
        changed = true;
        // The place is searched anew in current, because earlier replacements may have moved it.
        // Each entry replaces one place at most.
        std::size_t at = text::findIgnoringAsciiCase(current, entry.spoken);
        if (at == std::string_view::npos) continue;
        std::string written(entry.written);
        // A capital at the start carries over: "Doctor Smith" is "Dr. Smith". Written forms that
        // start with a digit are left as they are.
        if (current[at] >= 'A' && current[at] <= 'Z' && written[0] >= 'a' && written[0] <= 'z')
            written[0] = static_cast<char>(written[0] - 'a' + 'A');
        current.replace(at, entry.spoken.size(), written);
    }
    if (!changed) return std::nullopt;
    return current;
}

}  // namespace textnorm::itn::en::whitelist
