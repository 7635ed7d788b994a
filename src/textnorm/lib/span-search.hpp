#pragma once
// The greedy search both sentence drivers share: from each token, the longest run of up to
// `limit` tokens whose reading changes it is replaced by that reading; a token no run from it
// changes is kept as written.

#include "textnorm/lib/pretoken.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace textnorm {

// The span text is the tokens joined with their separators; the reader gives the first
// tagger's answer for it, or none.
using SpanReader = std::function<std::optional<std::string>(std::string_view span)>;

std::string replaceSpans(const std::vector<Pretoken>& tokens, std::size_t limit, const SpanReader& read);

}  // namespace textnorm
