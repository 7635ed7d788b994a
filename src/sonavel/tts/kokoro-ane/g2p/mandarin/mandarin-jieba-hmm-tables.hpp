#pragma once
// The four-state character-tagging model that cuts uncovered runs of Mandarin characters into
// words: start, transition and emission log probabilities, read from "jieba_hmm_start.bin"
// (4 binary32), "jieba_hmm_trans.bin" (4 × 4 binary32, row by row) and "jieba_hmm_emit.bin"
// (records of a u32 scalar value and 4 binary32), all little-endian, widened to double.

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_map>

namespace sonavel {

enum class JiebaHmmState : int { begin = 0, middle = 1, end = 2, single = 3 };

struct MandarinJiebaHmmTables {
    class LoadError : public std::exception {
    public:
        enum class Case { truncated, wrongSize };
        static LoadError truncated(std::string name);
        static LoadError wrongSize(std::string name, std::size_t expected, std::size_t actual);
        Case errorCase() const { return case_; }
        const std::string& name() const { return name_; }
        std::size_t expected() const { return expected_; }
        std::size_t actual() const { return actual_; }
        const std::string& description() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }

    private:
        LoadError(Case errorCase, std::string name, std::size_t expected, std::size_t actual);
        Case case_;
        std::string name_;
        std::size_t expected_ = 0;
        std::size_t actual_ = 0;
        std::string description_;
    };

    using Row = std::array<double, 4>;  // by state

    // The emission of every state for a character the table does not hold.
    static constexpr double unknownCharLogProb = -3.14e38;

    Row start{};
    std::array<Row, 4> trans{};  // trans[from][to]
    std::unordered_map<std::string, Row> emit;  // by character

    MandarinJiebaHmmTables(Row start, std::array<Row, 4> trans, std::unordered_map<std::string, Row> emit);
    // Throws LoadError at the first check that fails: the start size, the transition size,
    // the emission size, then each emission record's scalar value.
    MandarinJiebaHmmTables(std::span<const std::byte> startData, std::span<const std::byte> transData,
                           std::span<const std::byte> emitData);
    // File errors pass unchanged; the files after a failing one are not read.
    static MandarinJiebaHmmTables load(const std::filesystem::path& directory);

    struct Files {
        std::string start, trans, emit;
    };
    // The three files of these tables, emission records sorted by scalar value.
    Files encoded() const;
};

}  // namespace sonavel
