#pragma once
// Vocabulary terms in the CTC model's token ids: a BPE model read from the model folder's
// "tokenizer.json", and the CTC tokenizer that owns one and fixes the options terms use.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sonavel {

class BpeTokenizer {
public:
    class Error : public std::exception {
    public:
        enum class Case { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
        Error(Case errorCase, std::string payload);
        Case errorCase() const { return case_; }
        // The file path, the JSON problem, the field name or the tokenizer type.
        const std::string& payload() const { return payload_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        Case case_;
        std::string payload_;
        std::string description_;
    };

    // Reads folder/"tokenizer.json". Throws Error, platform::FileReadError and
    // platform::JsonError. Ids outside the range of int count as no integer.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);
    BpeTokenizer(std::unordered_map<std::string, int> vocab, std::vector<std::pair<std::string, std::string>> merges,
                 std::unordered_map<std::string, int> addedTokens);

    // Lower-cased, NFKC, spaces as "▁" (one in front when asked), then merged by rank.
    // No special token is ever added, whatever addSpecialTokens says.
    std::vector<int> encode(std::string_view text, bool addSpecialTokens = true, bool prependWordBoundary = true) const;

    const std::unordered_map<std::string, int>& vocab() const { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
    const std::unordered_map<std::string, int>& addedTokens() const { return addedTokens_; }

private:
    int idOf(const std::string& symbol) const;

    std::unordered_map<std::string, int> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, int> addedTokens_;
    std::unordered_map<std::string, std::size_t> ranks_;  // "left right" to the pair's first position
};

class CtcTokenizer {
public:
    class Error : public std::exception {
    public:
        enum class Case { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
        static Error tokenizerNotFound(const std::filesystem::path& folder);
        static Error missingFile(std::string name, const std::filesystem::path& folder);
        static Error initializationFailed(std::exception_ptr underlying);
        static Error applicationSupportNotFound();
        Case errorCase() const { return case_; }
        std::exception_ptr underlying() const { return underlying_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        Error(Case errorCase, std::string description, std::exception_ptr underlying = nullptr);
        Case case_;
        std::string description_;
        std::exception_ptr underlying_;
    };

    // From a CTC model folder; a BPE failure becomes initializationFailed.
    static std::shared_ptr<const CtcTokenizer> load(const std::filesystem::path& folder);
    // From the default 110M model folder.
    static std::shared_ptr<const CtcTokenizer> load();
    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer);

    std::vector<int> encode(std::string_view text) const;
    std::vector<int> encodeWithoutBoundary(std::string_view text) const;
    // One list when the leading mark makes no difference, else with and without it.
    std::vector<std::vector<int>> encodeVariants(std::string_view text) const;

    const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }
    static std::filesystem::path getCtcModelDirectory();

private:
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace sonavel
