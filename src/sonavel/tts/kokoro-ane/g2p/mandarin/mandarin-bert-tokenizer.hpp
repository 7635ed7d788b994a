#pragma once
// A Mandarin sentence as the fixed-length BERT inputs of the polyphone model: one token per
// character that is not white space (no word pieces, no case folding, no normalisation), from
// a "vocab.txt" of one token per line whose line number is the id, and for every character
// the slot of its token.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace sonavel {

struct MandarinBertTokenizer {
    class LoadError : public std::exception {
    public:
        enum class Case { missingSpecialToken, emptyVocab };
        static LoadError missingSpecialToken(std::string token);
        static LoadError emptyVocab(const std::filesystem::path& file);
        Case errorCase() const { return case_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        LoadError(Case errorCase, std::string description) : case_(errorCase), description_(std::move(description)) {}
        Case case_;
        std::string description_;
    };

    struct Encoded {
        std::vector<std::int32_t> inputIds;       // [CLS], the character tokens, [SEP], [PAD]s
        std::vector<std::int32_t> attentionMask;  // 1 up to and including [SEP], then 0
        std::vector<std::int32_t> tokenTypeIds;   // all 0
        std::vector<int> tokenPositionForChar;    // one per character reached: its token's slot
        bool operator==(const Encoded&) const = default;
    };

    static constexpr int defaultMaxLength = 512;

    std::unordered_map<std::string, std::int32_t> vocab;
    std::int32_t clsId = 0;
    std::int32_t sepId = 0;
    std::int32_t padId = 0;
    std::int32_t unkId = 0;

    // Throws LoadError (missingSpecialToken) for the first of "[CLS]", "[SEP]", "[PAD]" and
    // "[UNK]" the vocabulary lacks.
    explicit MandarinBertTokenizer(std::unordered_map<std::string, std::int32_t> vocabulary);
    // File errors, and text that is not UTF-8, pass on; an empty file is LoadError (emptyVocab).
    static MandarinBertTokenizer load(const std::filesystem::path& vocabFile);

    // maxLength is at least 2. A white-space character points at the slot of the next token;
    // characters beyond maxLength - 2 tokens get no slot.
    Encoded encode(const std::vector<std::string>& chars, int maxLength) const;
};

}  // namespace sonavel
