#include "textnorm/lib/span-search.hpp"

#include "textnorm/lib/text.hpp"

#include <algorithm>
#include <utility>

namespace textnorm {

std::string replaceSpans(const std::vector<Pretoken>& tokens, std::size_t limit, const SpanReader& read) {
    std::size_t n = tokens.size();
    limit = std::max<std::size_t>(limit, 1);
    std::string output;
    for (std::size_t h = 0; h < n;) {
        std::optional<std::pair<std::string, std::size_t>> best;
        // Spans are tried longest first and each gives at most one candidate, so the first
        // that survives is the best one; the taggers' scores never overturn it.
        for (std::size_t e = std::min(h + limit, n); e > h && !best; --e) {
            std::string span = tokens[h].text;
            for (std::size_t k = h + 1; k < e; ++k) (span += tokens[k].separator) += tokens[k].text;
            std::optional<std::string> reading = read(span);
            if (!reading) continue;
            // A reading that changes nothing is no candidate.
            std::string_view trimmed = text::trim(*reading);
            if (trimmed.empty() || trimmed == span) continue;
            best.emplace(std::move(*reading), e);
        }
        if (best) {
            push_detokenized(output, tokens[h].separator, best->first);
            h = best->second;
        } else {
            push_detokenized(output, tokens[h].separator, tokens[h].text);
            ++h;
        }
    }
    return output;
}

}  // namespace textnorm
