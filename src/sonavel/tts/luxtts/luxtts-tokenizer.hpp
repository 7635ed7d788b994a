#pragma once
// The LuxTTS phoneme token table of "tokens.txt" (lines of token, tab, decimal id): every
// Unicode scalar of a phoneme string is one token; scalars the table lacks are dropped and
// named once per call in a warning. Immutable after loading.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonavel {

class LuxTtsTokenizer {
public:
    // Throws LuxTtsError::tokenizerFailed for a file that cannot be read, a malformed or
    // duplicate line, or a table without the pad token "_".
    explicit LuxTtsTokenizer(const std::filesystem::path& tokensFile);

    std::vector<std::int64_t> tokenIds(std::string_view phonemes) const;
    // The ids of the texts found, in order; others skipped silently.
    std::vector<std::int64_t> tokenIds(const std::vector<std::string>& tokens) const;

    const std::unordered_map<std::string, std::int64_t>& tokenToId() const { return tokenToId_; }
    std::int64_t padId() const { return padId_; }
    std::size_t vocabSize() const { return tokenToId_.size(); }

private:
    std::unordered_map<std::string, std::int64_t> tokenToId_;
    std::int64_t padId_ = 0;
};

}  // namespace sonavel
