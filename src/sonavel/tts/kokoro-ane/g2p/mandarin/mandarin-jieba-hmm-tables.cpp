/*
 * Converts the tagging model's probabilities between their three binary files and in-memory rows.
 * The load function reads the files and hands their bytes to the span constructor, which checks
 * sizes before reading through the little-endian helpers. The encoded function goes the other way
 * with the matching append helpers, so the field order of the two paths has to change together.
 */
#include "sonavel/tts/kokoro-ane/g2p/mandarin/mandarin-jieba-hmm-tables.hpp"

#include <algorithm>
#include <bit>
#include <vector>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace sonavel {
namespace {

// Four bytes of scalar value followed by four binary32 values: 4 + 4 × 4 = 20.
constexpr std::size_t recordSize = 20;

// Works from the highest byte down, so the result does not depend on the machine's byte order:
// bytes 01 02 00 00 give 2 × 256 + 1 = 513. The caller must ensure that four bytes follow offset,
// as there is no bounds check here.
std::uint32_t readU32(std::span<const std::byte> data, std::size_t offset) {
    std::uint32_t value = 0;
    for (int k = 3; k >= 0; --k) value = (value << 8) | std::to_integer<std::uint32_t>(data[offset + k]);
    return value;
}

double readBinary32(std::span<const std::byte> data, std::size_t offset) {
    return static_cast<double>(std::bit_cast<float>(readU32(data, offset)));
}

void appendU32(std::string& out, std::uint32_t value) {
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((value >> (8 * k)) & 0xFF));
}

// Narrows to float. Values that were loaded from binary32 come back bit for bit, while rows built
// from other doubles may be rounded.
void appendBinary32(std::string& out, double value) { appendU32(out, std::bit_cast<std::uint32_t>(static_cast<float>(value))); }

MandarinJiebaHmmTables::Row readRow(std::span<const std::byte> data, std::size_t offset) {
    return {readBinary32(data, offset), readBinary32(data, offset + 4), readBinary32(data, offset + 8), readBinary32(data, offset + 12)};
}

// A view only: the string must outlive the span.
std::span<const std::byte> bytesOf(const std::string& text) { return std::as_bytes(std::span(text.data(), text.size())); }

}  // namespace

MandarinJiebaHmmTables::LoadError::LoadError(Case errorCase, std::string name, std::size_t expected, std::size_t actual)
    : case_(errorCase), name_(std::move(name)), expected_(expected), actual_(actual) {
    // Built from the members, because the name parameter has already been moved from.
    description_ = errorCase == Case::truncated
                       ? fmt::format("Jieba HMM table {} is truncated", name_)
                       : fmt::format("Jieba HMM table {} has size {} bytes, expected {}", name_, actual_, expected_);
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::truncated(std::string name) {
    return {Case::truncated, std::move(name), 0, 0};
}

MandarinJiebaHmmTables::LoadError MandarinJiebaHmmTables::LoadError::wrongSize(std::string name, std::size_t expected, std::size_t actual) {
    return {Case::wrongSize, std::move(name), expected, actual};
}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(Row startRow, std::array<Row, 4> transRows, std::unordered_map<std::string, Row> emitRows)
    : start(startRow), trans(transRows), emit(std::move(emitRows)) {}

MandarinJiebaHmmTables::MandarinJiebaHmmTables(std::span<const std::byte> startData, std::span<const std::byte> transData,
                                               std::span<const std::byte> emitData) {
    if (startData.size() != 16) throw LoadError::wrongSize("start", 16, startData.size());
    start = readRow(startData, 0);
    if (transData.size() != 64) throw LoadError::wrongSize("trans", 64, transData.size());
    for (std::size_t from = 0; from < 4; ++from) trans[from] = readRow(transData, 16 * from);
    // Rules out a partial last record, so the loop can read 20 bytes at each offset. Empty data
    // passes and leaves the table empty.
    if (emitData.size() % recordSize != 0) throw LoadError::truncated(fmt::format("emit (size not a multiple of {})", recordSize));
    emit.reserve(emitData.size() / recordSize);
    for (std::size_t offset = 0; offset < emitData.size(); offset += recordSize) {
        const std::uint32_t scalar = readU32(emitData, offset);
        // Surrogates and values above U+10FFFF are not Unicode scalar values and have no UTF-8
        // form to serve as a key. They are reported under the truncated case, with the value in
        // the name.
        if (scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
            throw LoadError::truncated(fmt::format("emit codepoint U+{:X}", scalar));
        }
        std::string character;
        platform::appendUtf8(character, static_cast<char32_t>(scalar));
        // When a scalar value occurs twice, the later record replaces the earlier one.
        emit.insert_or_assign(std::move(character), readRow(emitData, offset + 4));
    }
}

MandarinJiebaHmmTables MandarinJiebaHmmTables::load(const std::filesystem::path& directory) {
    const std::string startData = platform::readFileContents(directory / "jieba_hmm_start.bin");
    const std::string transData = platform::readFileContents(directory / "jieba_hmm_trans.bin");
    const std::string emitData = platform::readFileContents(directory / "jieba_hmm_emit.bin");
    // The spans point into the three local strings, which live until the constructor has copied
    // the values out.
    return MandarinJiebaHmmTables(bytesOf(startData), bytesOf(transData), bytesOf(emitData));
}

MandarinJiebaHmmTables::Files MandarinJiebaHmmTables::encoded() const {
    Files files;
    for (const double value : start) appendBinary32(files.start, value);
    for (const auto& row : trans) {
        for (const double value : row) appendBinary32(files.trans, value);
    }
    // Holds pointers to the rows instead of copies; they stay valid because emit is not changed
    // here.
    std::vector<std::pair<char32_t, const Row*>> records;
    records.reserve(emit.size());
    for (const auto& [character, row] : emit) {
        const auto scalars = platform::toScalars(character);
        records.emplace_back(scalars.empty() ? 0 : scalars.front(), &row);
    }
    // The map's iteration order is unspecified, so sorting is what makes equal tables give equal
    // bytes.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [scalar, row] : records) {
        appendU32(files.emit, static_cast<std::uint32_t>(scalar));
        for (const double value : *row) appendBinary32(files.emit, value);
    }
    return files;
}

}  // namespace sonavel
