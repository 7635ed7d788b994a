#pragma once
// The byte-level BPE of NeuTTS, read from the repository's tokenizer.json: the text is split
// by the file's "Split" pattern (or the built-in one), each piece's bytes merge by rank and
// the merged symbols are looked up in the vocabulary, those it lacks dropped. Added tokens
// are never recognised in text; the prompt builder looks special tokens up in them.
// Immutable once built, so any thread may encode.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sonavel/shared/byte-level-bpe-tokenizer.hpp"

namespace platform {
class RegularExpression;
}

namespace sonavel {

class NeuTtsBpeTokenizer {
public:
    class TokenizerError : public std::exception {
    public:
        enum class Case { malformedTokenizerJson };
        static TokenizerError malformedTokenizerJson(std::string detail);
        Case errorCase() const { return Case::malformedTokenizerJson; }
        const std::string& detail() const { return detail_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        explicit TokenizerError(std::string detail);
        std::string detail_;
        std::string description_;
    };

    // The pattern used when the file names no "Split" pre-tokeniser.
    static const std::string& builtInPattern();

    // Throws TokenizerError for a file without the vocabulary or merges, and the read, JSON
    // or pattern-compilation error as it stands.
    explicit NeuTtsBpeTokenizer(const std::filesystem::path& tokenizerJsonURL);
    ~NeuTtsBpeTokenizer();
    NeuTtsBpeTokenizer(NeuTtsBpeTokenizer&&) noexcept;
    NeuTtsBpeTokenizer& operator=(NeuTtsBpeTokenizer&&) noexcept;

    std::vector<std::int32_t> encode(std::string_view text) const;

    const std::unordered_map<std::string, std::int32_t>& vocab() const { return vocab_; }
    const std::unordered_map<std::string, std::int32_t>& addedTokens() const { return addedTokens_; }
    const ByteLevelBPE::MergeRanks& mergeRank() const { return mergeRank_; }
    const std::string& splitPattern() const { return pattern_; }

private:
    std::unordered_map<std::string, std::int32_t> vocab_;
    std::unordered_map<std::string, std::int32_t> addedTokens_;
    ByteLevelBPE::MergeRanks mergeRank_;
    std::string pattern_;
    std::unique_ptr<platform::RegularExpression> splitRegex_;
};

}  // namespace sonavel
