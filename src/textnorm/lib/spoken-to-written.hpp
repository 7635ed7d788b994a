#pragma once
// Spoken English to its written form. Expression mode reads the whole text as one
// expression; sentence mode replaces the longest runs of tokens some tagger changes, left to
// right, and keeps the rest as written.

#include <cstdint>
#include <string>
#include <string_view>

namespace textnorm {

struct SentenceOptions {
    std::uint32_t max_span = 16;  // longest run of tokens offered at once; 0 acts as 1
    bool aviation = false;        // numbers in the aviation reading ("seven forty seven" is 747)
    bool second_as_unit = false;  // a lone "second" is never the ordinal "2nd"
};

// second_as_unit: a text that is "second" is not read as an ordinal.
std::string normalize_inner(std::string_view text, bool second_as_unit);

std::string normalize_sentence_inner(std::string_view text, const SentenceOptions& options);

}  // namespace textnorm
