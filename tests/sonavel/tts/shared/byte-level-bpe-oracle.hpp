#pragma once
// The synthesisers' tokenizer tests: fixture files of a byte-level BPE and the ids that an
// independent Python encoder (byte_level_bpe.py) gives for texts over them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace sonavel::bpe_oracle {

using TokenIds = std::vector<std::int32_t>;

// A vocabulary of every byte's character (id = byte value), then the merged symbols from
// id 256 on, then the extra entries; as the members of a JSON object.
std::string byteVocabularyMembers(const std::vector<std::string>& merged,
                                  const std::vector<std::pair<std::string, std::int32_t>>& extra = {});
// The symbol of each byte of a text, joined: the way a vocabulary spells the text.
std::string byteSpelling(std::string_view text);

// The oracle's ids of each text: mode "nano" with the three tokenizer files, or "neutts"
// with the tokenizer.json.
std::vector<TokenIds> oracleEncodings(const std::string& mode, const std::vector<std::filesystem::path>& files,
                                      const std::vector<std::string>& texts);

}  // namespace sonavel::bpe_oracle
