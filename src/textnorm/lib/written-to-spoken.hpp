#pragma once
// Written English to the words a synthesiser says. Expression mode reads the whole text as
// one expression; sentence mode replaces the longest runs of tokens some tagger accepts,
// left to right, and keeps the rest as written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace textnorm {

std::string tn_normalize(std::string_view text);

// The first tagger of the sentence cascade that accepts the span, with its score.
std::optional<std::pair<std::string, std::uint8_t>> tn_parse_span(std::string_view span);

// max_span: longest run of tokens offered at once; 0 acts as 1.
std::string tn_normalize_sentence_with_max_span(std::string_view text, std::uint32_t max_span);

}  // namespace textnorm
