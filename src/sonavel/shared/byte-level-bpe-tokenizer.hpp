#pragma once
// Byte-level BPE over a tokenizer file in the common JSON layout ("model.vocab",
// "model.merges", "added_tokens", a "Split" pre-tokeniser pattern): text is split on
// added tokens, then by the pattern into pieces whose UTF-8 bytes map to printable
// characters, which merge by rank. Shared by the families whose models read such files.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {
class RegularExpression;
}

namespace sonavel {

// The steps every byte-level BPE reader shares: the byte alphabet and merging by rank.
namespace ByteLevelBPE {

// Merge keys ("left right") to their rank, 0 for the first merge.
using MergeRanks = std::unordered_map<std::string, std::size_t>;

// The character standing for each byte as UTF-8: 188 printable bytes for themselves, the
// other 68 for U+0100 onward in byte order (the space is U+0120).
const std::string& byteCharacter(std::uint8_t byte);
// One symbol per UTF-8 byte of the piece, each the byte's character.
std::vector<std::string> byteSymbols(std::string_view piece);

// Which occurrences of the chosen pair one pass joins: every one, left to right without
// overlap, or that one alone (others wait for later passes, after which a new neighbour
// may rank lower).
enum class Join { everyOccurrence, chosenOccurrence };

// Joins the adjacent pair of lowest rank, the leftmost among equals, until no pair has a rank.
std::vector<std::string> merge(std::vector<std::string> symbols, const MergeRanks& ranks, Join join);

}  // namespace ByteLevelBPE

// A file whose top level, "model" or "model.vocab" is not what a BPE tokenizer holds.
class NotABPETokenizerError : public std::runtime_error {
public:
    explicit NotABPETokenizerError(std::filesystem::path file);
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

class ByteLevelBPETokenizer {
public:
    // The pre-tokeniser pattern used when the file names none.
    static const std::string& defaultPattern();
    static constexpr std::size_t cacheLimit = 50000;  // pieces whose ids are kept

    // Throws platform::FileReadError, platform::JsonError, NotABPETokenizerError, or
    // platform::RegularExpressionError for a pattern that does not compile.
    static ByteLevelBPETokenizer fromFile(const std::filesystem::path& file);
    // The same over the file's text; file names the source in errors.
    static ByteLevelBPETokenizer fromJson(std::string_view json, const std::filesystem::path& file);

    ~ByteLevelBPETokenizer();
    ByteLevelBPETokenizer(ByteLevelBPETokenizer&&) noexcept;
    ByteLevelBPETokenizer& operator=(ByteLevelBPETokenizer&&) noexcept;

    // Added tokens are recognised anywhere, the longest first where two start together.
    // Not for two threads at once: it fills the piece cache.
    std::vector<std::int32_t> encode(std::string_view text);
    // Ids without a token are skipped; skipSpecial also drops special added tokens. Bytes
    // that end mid-character read as U+FFFD.
    std::string decode(const std::vector<std::int32_t>& ids, bool skipSpecial) const;

    // The character standing for each byte: 188 printable bytes for themselves, the other
    // 68 for U+0100 onward in byte order.
    static char32_t characterOfByte(std::uint8_t byte);

    std::size_t cachedPieces() const { return cache_.size(); }
    const std::unordered_map<std::string, std::int32_t>& vocabulary() const { return vocab_; }

private:
    struct AddedToken {
        std::string content;
        std::int32_t id;
    };

    ByteLevelBPETokenizer();
    void encodeOrdinary(std::string_view text, std::vector<std::int32_t>& ids);
    std::vector<std::int32_t> bpe(const std::string& word) const;

    std::unordered_map<std::string, std::int32_t> vocab_;
    std::unordered_map<std::int32_t, std::string> idToToken_;
    ByteLevelBPE::MergeRanks ranks_;
    std::vector<AddedToken> added_;  // longest content first
    std::set<std::int32_t> addedIds_;
    std::set<std::int32_t> specialIds_;
    std::unique_ptr<platform::RegularExpression> regex_;
    std::unordered_map<char32_t, std::uint8_t> charToByte_;
    bool ignoreMerges_ = false;
    std::unordered_map<std::string, std::vector<std::int32_t>> cache_;
};

}  // namespace sonavel
