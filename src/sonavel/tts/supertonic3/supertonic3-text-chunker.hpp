#pragma once
// Cuts a long text into chunks of at most maxLen characters (grapheme clusters) for one
// synthesis pass each: paragraphs (blank lines) are never joined; a long paragraph is packed
// by sentences, a long sentence by commas, a long piece by words. A single word longer than
// maxLen stays whole as a chunk of its own. Abbreviations such as "Mr." and "e.g." do not end
// sentences.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::Supertonic3TextChunker {

// No chunks for an empty or all-white-space text.
std::vector<std::string> chunk(std::string_view text, std::size_t maxLen);

}  // namespace sonavel::Supertonic3TextChunker
