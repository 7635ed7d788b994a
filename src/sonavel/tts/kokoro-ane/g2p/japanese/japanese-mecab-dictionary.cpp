/*
 * Reads a compiled MeCab dictionary straight from mapped files: two lexicons, a character category
 * table and a matrix of connection costs. Each file's size is checked against its own header
 * before any offset is derived from it, and the later reads rely on those checks. Looking up a
 * word walks the trie to token records, and a record's feature offset leads to the text columns.
 * Files that do not fit the format raise modelNotLoaded.
 */
#include "sonavel/tts/kokoro-ane/g2p/japanese/japanese-mecab-dictionary.hpp"

#include <fmt/format.h>

#include "platform/unicode/unicode.hpp"
#include "sonavel/tts/kokoro-ane/kokoro-ane-error.hpp"

namespace sonavel {
namespace {

constexpr std::size_t lexiconHeaderSize = 72;
// U+FFFF and everything above have no slot of their own; charInfo sends them to slot 0.
constexpr std::size_t charInfoCount = 65535;  // U+0000 to U+FFFE
constexpr std::size_t categoryNameSize = 32;

std::uint32_t u8At(std::span<const std::byte> data, std::size_t at) { return std::to_integer<std::uint32_t>(data[at]); }
// Numbers are assembled byte by byte as little-endian, so neither alignment nor the byte order of
// the host matters. The caller must keep the offset in range, as the span access does not check
// it.
std::uint32_t u16At(std::span<const std::byte> data, std::size_t at) { return u8At(data, at) | u8At(data, at + 1) << 8; }
std::uint32_t u32At(std::span<const std::byte> data, std::size_t at) { return u16At(data, at) | u16At(data, at + 2) << 16; }
// The cast restores the sign: 0xFFFF reads as -1.
std::int16_t s16At(std::span<const std::byte> data, std::size_t at) { return static_cast<std::int16_t>(u16At(data, at)); }

[[noreturn]] void refuse(std::string message) { throw KokoroAneError::modelNotLoaded(std::move(message)); }

struct LexiconHeader {
    std::uint32_t version, tokens, leftSize, rightSize, trieSize, tokenSize, featureSize;
};

// Needs at least 36 bytes of data, which validateLexicon ensures by testing the size first.
LexiconHeader headerOf(std::span<const std::byte> data) {
    return {u32At(data, 4), u32At(data, 12), u32At(data, 16), u32At(data, 20), u32At(data, 24), u32At(data, 28), u32At(data, 32)};
}

// Text of the bytes, cut at the first NUL, ill-formed bytes as U+FFFD.
std::string decodedUntilNul(std::span<const std::byte> bytes) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Without a NUL, find gives npos and the whole range is kept.
    text = text.substr(0, text.find('\0'));
    if (platform::isValidUtf8(text)) return std::string(text);
    return platform::fromScalars(platform::toScalars(text));
}

// Validates before handing the mapping over, so the constructor can use the result in its
// initialiser list and read from it directly.
platform::MappedFile mapped(const std::filesystem::path& file, void (*validate)(std::span<const std::byte>)) {
    platform::MappedFile data(file);
    validate(data.bytes());
    return data;
}

}  // namespace

void JapaneseMecabDictionary::validateLexicon(std::span<const std::byte> data, std::string_view name) {
    if (data.size() < lexiconHeaderSize) refuse(fmt::format("MeCab dictionary {} is truncated", name));
    const auto h = headerOf(data);
    if (h.version != 102) refuse(fmt::format("MeCab dictionary {} has version {}, expected 102", name, h.version));
    // Non-empty sections guarantee that the trie has a root unit to start from. The remainders
    // check for whole records: 8 bytes for a trie unit, 16 for a token.
    if (h.tokens == 0 || h.leftSize == 0 || h.rightSize == 0 || h.trieSize == 0 || h.tokenSize == 0 ||
        h.featureSize == 0 || h.trieSize % 8 != 0 || h.tokenSize % 16 != 0) {
        refuse(fmt::format("MeCab dictionary {} has an empty section", name));
    }
    // Summed in 64 bits, since three 32-bit sizes could wrap around and match a file of the wrong
    // length.
    const std::uint64_t expected = lexiconHeaderSize + std::uint64_t{h.trieSize} + h.tokenSize + h.featureSize;
    if (data.size() != expected) {
        refuse(fmt::format("MeCab dictionary {} is {} bytes, header implies {}", name, data.size(), expected));
    }
}

void JapaneseMecabDictionary::validateCharCategories(std::span<const std::byte> data) {
    if (data.size() < 4) refuse("MeCab char.bin is truncated");
    const std::uint64_t categories = u32At(data, 0);
    // The layout is a 4-byte count, 32 bytes for each name and 4 bytes for each code point. With
    // 12 categories that makes 4 + 384 + 262140 = 262528 bytes.
    if (categories == 0 || data.size() != categoryNameSize * categories + 4 + 4 * charInfoCount) {
        refuse(fmt::format("MeCab char.bin is {} bytes with {} categories", data.size(), categories));
    }
}

void JapaneseMecabDictionary::validateConnectionMatrix(std::span<const std::byte> data) {
    if (data.size() < 4) refuse("MeCab matrix.bin is truncated");
    const std::uint64_t left = u16At(data, 0);
    const std::uint64_t right = u16At(data, 2);
    // Two 16-bit sizes are followed by one 16-bit cost per pair, so 3 by 2 contexts need 4 + 12 =
    // 16 bytes.
    if (left == 0 || right == 0 || data.size() != 4 + 2 * left * right) {
        refuse(fmt::format("MeCab matrix.bin is {} bytes for {}\u00D7{} contexts", data.size(), left, right));
    }
}

// Picks the check by the given name rather than by the path. Names without a known layout only
// have to be non-empty.
void JapaneseMecabDictionary::validateAsset(std::string_view name, const std::filesystem::path& file) {
    const platform::MappedFile data(file);
    if (name == "sys.dic" || name == "unk.dic") {
        validateLexicon(data.bytes(), name);
    } else if (name == "char.bin") {
        validateCharCategories(data.bytes());
    } else if (name == "matrix.bin") {
        validateConnectionMatrix(data.bytes());
    } else if (data.size() == 0) {
        refuse(fmt::format("Japanese G2P asset {} is empty", name));
    }
}

// The sections lie back to back as trie, tokens and features, so each offset follows from the one
// before. The sizes can be used unchecked because validateLexicon has matched their sum to the
// file length.
JapaneseMecabDictionary::Lexicon::Lexicon(const std::filesystem::path& file) : data_(file) {
    validateLexicon(data_.bytes(), file.filename().string());
    const auto h = headerOf(data_.bytes());
    dartsUnits_ = h.trieSize / 8;
    tokensOffset_ = dartsOffset_ + h.trieSize;
    tokenCount_ = h.tokenSize / 16;
    featuresOffset_ = tokensOffset_ + h.tokenSize;
    featuresLength_ = h.featureSize;
    leftSize_ = h.leftSize;
    rightSize_ = h.rightSize;
}

std::int32_t JapaneseMecabDictionary::Lexicon::base(std::int64_t unit) const {
    return static_cast<std::int32_t>(u32At(data_.bytes(), static_cast<std::size_t>(dartsOffset_ + 8 * unit)));
}

std::uint32_t JapaneseMecabDictionary::Lexicon::check(std::int64_t unit) const {
    return u32At(data_.bytes(), static_cast<std::size_t>(dartsOffset_ + 8 * unit + 4));
}

// Walks a double-array trie from the byte at from and returns the keys that are a prefix of the
// rest, shortest first. Each match carries the key's stored value and its length in bytes.
std::vector<JapaneseMecabDictionary::PrefixMatch> JapaneseMecabDictionary::Lexicon::commonPrefixSearch(
    std::span<const std::uint8_t> bytes, std::size_t from) const {
    std::vector<PrefixMatch> matches;
    // A key ends at b when unit b names itself as its parent and holds a negative base. The value
    // is stored as -value - 1, so a base of -772 means 771.
    const auto isKeyEnd = [&](std::int64_t b) {
        return b >= 0 && b < dartsUnits_ && check(b) == static_cast<std::uint32_t>(b) && base(b) < 0;
    };
    std::int64_t b = base(0);
    std::size_t i = from;
    for (; i < bytes.size(); ++i) {
        if (isKeyEnd(b)) matches.push_back({-std::int64_t{base(b)} - 1, static_cast<std::int64_t>(i - from)});
        // The added 1 keeps slot b free for the end marker. From b = 10, byte 97 leads to unit
        // 108, which is a child only if its check is 10.
        const std::int64_t p = b + bytes[i] + 1;
        if (b < 0 || p < 0 || p >= dartsUnits_ || check(p) != static_cast<std::uint32_t>(b)) return matches;
        b = base(p);
    }
    // The loop tests for a key before consuming a byte, so a key that ends exactly with the input
    // is caught here.
    if (isKeyEnd(b)) matches.push_back({-std::int64_t{base(b)} - 1, static_cast<std::int64_t>(bytes.size() - from)});
    return matches;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(std::span<const std::uint8_t> bytes,
                                                                                     std::size_t from) const {
    std::vector<Entry> found;
    const auto data = data_.bytes();
    for (const auto& match : commonPrefixSearch(bytes, from)) {
        // The low 8 bits hold the number of tokens and the rest the first index: 771 is 3 * 256 +
        // 3, so tokens 3, 4 and 5 belong to the key.
        const std::int64_t count = match.value & 0xFF;
        const std::int64_t first = match.value >> 8;
        for (std::int64_t t = first; t < first + count; ++t) {
            // Indexes past the token section are skipped, which keeps the reads below inside the
            // file.
            if (t >= tokenCount_) continue;
            const auto at = static_cast<std::size_t>(tokensOffset_ + 16 * t);
            found.push_back({match.length, u16At(data, at), u16At(data, at + 2), s16At(data, at + 6), u32At(data, at + 8)});
        }
    }
    return found;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(std::string_view exactKey) const {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(exactKey.data()), exactKey.size());
    std::vector<Entry> exact;
    for (const auto& entry : entries(bytes, 0)) {
        // The prefix search also reports shorter keys, so only matches that cover the whole key
        // are kept.
        if (entry.byteLength == static_cast<std::int64_t>(exactKey.size())) exact.push_back(entry);
    }
    return exact;
}

// Returns the first three comma-separated columns, with "*" as empty: "a,*,c,d" gives "a", "" and
// "c". Missing columns stay empty, and so does the whole result for an offset outside the section.
JapaneseMecabDictionary::Feature JapaneseMecabDictionary::Lexicon::feature(std::int64_t offset) const {
    if (offset < 0 || offset >= featuresLength_) return {};
    const auto section = data_.bytes().subspan(static_cast<std::size_t>(featuresOffset_ + offset),
                                               static_cast<std::size_t>(featuresLength_ - offset));
    const std::string text = decodedUntilNul(section);
    std::string columns[3];
    std::size_t start = 0;
    // start may equal the text length after a trailing comma; substr then gives an empty column.
    for (int k = 0; k < 3 && start <= text.size(); ++k) {
        const auto comma = text.find(',', start);
        columns[k] = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (columns[k] == "*") columns[k].clear();
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return {std::move(columns[0]), std::move(columns[1]), std::move(columns[2])};
}

JapaneseMecabDictionary::JapaneseMecabDictionary(const std::filesystem::path& directory)
    : system_(directory / "sys.dic"),
      unknown_(directory / "unk.dic"),
      charData_(mapped(directory / "char.bin", validateCharCategories)),
      matrix_(mapped(directory / "matrix.bin", validateConnectionMatrix)) {
    const auto chars = charData_.bytes();
    const std::uint32_t categories = u32At(chars, 0);
    for (std::uint32_t k = 0; k < categories; ++k) {
        categoryNames_.push_back(decodedUntilNul(chars.subspan(4 + categoryNameSize * k, categoryNameSize)));
    }
    charMapOffset_ = 4 + static_cast<std::int64_t>(categoryNameSize) * categories;
    leftSize_ = u16At(matrix_.bytes(), 0);
    rightSize_ = u16At(matrix_.bytes(), 2);
    // Both lexicons must agree with the matrix on its dimensions, because leftSize_ is the row
    // stride in connectionCost and a mismatch would select unrelated costs.
    for (const Lexicon* lexicon : {&system_, &unknown_}) {
        if (lexicon->leftSize() != leftSize_ || lexicon->rightSize() != rightSize_) {
            refuse(fmt::format("MeCab dictionary contexts {}\u00D7{} do not match matrix.bin {}\u00D7{}", lexicon->leftSize(),
                               lexicon->rightSize(), leftSize_, rightSize_));
        }
    }
}

JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfo(char32_t codePoint) const {
    const std::size_t index = codePoint < 0xFFFF ? codePoint : 0;
    const std::uint32_t word = u32At(charData_.bytes(), static_cast<std::size_t>(charMapOffset_) + 4 * index);
    // Unpacks fields of 18, 8 and 4 bits and two flags from one 32-bit word, lowest bits first.
    // For example, 0x04080005 gives 5, 2, 1 and two false flags.
    return {word & 0x3FFFF, (word >> 18) & 0xFF, (word >> 26) & 0xF, ((word >> 30) & 1) != 0, ((word >> 31) & 1) != 0};
}

// r must be below leftSize_ and l below rightSize_. With leftSize_ 3, r 1 and l 2, the cell is 1 +
// 3 * 2 = 7, found at byte 4 + 14 = 18.
std::int64_t JapaneseMecabDictionary::connectionCost(std::int64_t r, std::int64_t l) const {
    return s16At(matrix_.bytes(), static_cast<std::size_t>(4 + 2 * (r + leftSize_ * l)));
}

}  // namespace sonavel
