#pragma once
// A word unigram and bigram model read from an ARPA back-off file, for CTC beam search.
// Scores are natural logarithms (the file's base-10 values times ln 10).

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sonavel {

class ARPAError : public std::exception {
public:
    enum class Case { cannotOpen, invalidLine, readFailed };
    // "Cannot open ARPA file: <path>"
    static ARPAError cannotOpen(const std::filesystem::path& path);
    // "Invalid UTF-8 in ARPA file <path> on line <n>"
    static ARPAError invalidLine(const std::filesystem::path& path, std::size_t lineNumber);
    // "Cannot read ARPA file <path>: <error text>"
    static ARPAError readFailed(const std::filesystem::path& path, int errorNumber);

    Case errorCase() const { return case_; }
    const std::filesystem::path& path() const { return path_; }
    std::size_t lineNumber() const { return lineNumber_; }
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    ARPAError(Case errorCase, std::filesystem::path path, std::size_t lineNumber, std::string description);
    Case case_;
    std::filesystem::path path_;
    std::size_t lineNumber_ = 0;
    std::string description_;
};

struct ARPALanguageModel {
    struct Entry {
        float logProb = 0;  // natural log of the probability
        float backoff = 0;  // natural-log back-off weight; 0 when the file gives none
        bool operator==(const Entry&) const = default;
    };

    static constexpr float log10ToNat = 2.3025851f;
    static constexpr float unkLogProb = -23.026f;  // unigram score of an unknown word

    std::unordered_map<std::string, Entry> unigrams;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams;  // previous word, then word

    // Reads "\1-grams:" and "\2-grams:" up to "\end\"; malformed entries are logged and
    // skipped. Throws ARPAError: cannotOpen, invalidLine for a line that is not UTF-8,
    // readFailed for a read error; never a truncated model.
    static ARPALanguageModel load(const std::filesystem::path& path);

    // The bigram's log probability when known, else the previous word's back-off plus the
    // word's unigram log probability (unkLogProb when unknown).
    float score(std::string_view word, const std::optional<std::string>& prev = std::nullopt) const;
};

}  // namespace sonavel
