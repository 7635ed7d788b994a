#pragma once
// The language model's tokenizer: the shared byte-level BPE over the bundle's
// "assets/tokenizer.json", refusing other files with the family's error.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sonavel/shared/byte-level-bpe-tokenizer.hpp"

namespace sonavel {

class LFM3AudioTokenizer {
public:
    // Read and parse errors pass through; a file that is not a BPE tokenizer throws
    // LFM3AudioError (invalidModel).
    explicit LFM3AudioTokenizer(const std::filesystem::path& file);

    // Fills the piece cache: one caller at a time.
    std::vector<std::int32_t> encode(std::string_view text) { return bpe_.encode(text); }
    std::string decode(const std::vector<std::int32_t>& ids, bool skipSpecial) const { return bpe_.decode(ids, skipSpecial); }

private:
    ByteLevelBPETokenizer bpe_;
};

}  // namespace sonavel
