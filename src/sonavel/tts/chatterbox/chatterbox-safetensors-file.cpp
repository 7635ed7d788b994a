/*
 * Parses a safetensors container held in memory and hands out its tensors as floats, 32-bit
 * integers or two-dimensional tables. Parsing checks each entry's byte range against the data
 * section once, and the later readers rely on that when they slice the bytes. The readers look the
 * entry up by name, check its type and length, and copy the values out. Structural faults found
 * here are reported as malformed assets.
 */
#include "sonavel/tts/chatterbox/chatterbox-tables.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "platform/json/json-value.hpp"
#include "platform/ml/float16.hpp"
#include "sonavel/tts/chatterbox/chatterbox-error.hpp"
#include "sonavel/tts/shared/safetensors-container.hpp"

namespace sonavel {
namespace {

namespace container = SafetensorsContainer;
using platform::JsonValue;

// Offsets count from the start of the data section, not of the file. An empty range, with begin
// equal to end, is valid; whether the shape fits the number of bytes is left to table().
std::optional<SafetensorsFile::Entry> validEntry(const JsonValue& value, std::int64_t dataLength) {
    const auto read = container::readEntry(value);
    const auto* fields = std::get_if<container::EntryFields>(&read);
    // A null pointer means that readEntry returned its other alternative instead of the fields.
    if (fields == nullptr) return std::nullopt;
    for (const std::int64_t dimension : fields->shape)
        if (dimension < 0) return std::nullopt;
    if (fields->begin < 0 || fields->end < fields->begin || fields->end > dataLength) return std::nullopt;
    return SafetensorsFile::Entry{.dtype = fields->dtype, .shape = fields->shape, .begin = fields->begin, .end = fields->end};
}

}  // namespace

SafetensorsFile SafetensorsFile::fromBytes(std::string data, std::string_view fileName) {
    SafetensorsFile result;
    // The file's bytes are owned by the result, and the views that bytesOf returns point into
    // them.
    result.data_ = std::move(data);
    const auto headerLength = container::headerLength(result.data_);
    if (!headerLength) throw ChatterboxError::malformedAsset(fmt::format("{}: truncated header", fileName));
    // The top bit set reads as negative: refused like a length past the end.
    if (static_cast<std::int64_t>(*headerLength) < 0 || *headerLength > result.data_.size() - container::headerLengthBytes)
        throw ChatterboxError::malformedAsset(fmt::format("{}: bad JSON header", fileName));
    const auto header = static_cast<std::int64_t>(*headerLength);
    const JsonValue parsed = JsonValue::parse(std::string_view(result.data_).substr(8, static_cast<std::size_t>(header)));
    if (parsed.kind() != JsonValue::Kind::object) throw ChatterboxError::malformedAsset(fmt::format("{}: bad JSON header", fileName));
    // The data section follows the 8 length bytes and the header: a header of 100 bytes puts it at
    // 108, so an entry from 0 to 16 covers file bytes 108 to 123.
    result.dataStart_ = 8 + header;
    const auto dataLength = static_cast<std::int64_t>(result.data_.size()) - result.dataStart_;
    for (const auto& [key, value] : parsed.asObject()) {
        // The metadata key describes no tensor and would not pass as an entry.
        if (key == container::metadataKey) continue;
        auto entry = validEntry(value, dataLength);
        if (!entry) throw ChatterboxError::malformedAsset(fmt::format("{}: entry {}", fileName, key));
        result.entries_.insert_or_assign(key, std::move(*entry));
    }
    return result;
}

std::vector<std::string> SafetensorsFile::entryNames() const {
    std::vector<std::string> names;
    for (const auto& [name, entry] : entries_) names.push_back(name);
    // Sorting gives callers an order that does not depend on the map.
    std::sort(names.begin(), names.end());
    return names;
}

const SafetensorsFile::Entry& SafetensorsFile::entry(std::string_view name) const {
    const auto found = entries_.find(std::string(name));
    if (found == entries_.end()) throw ChatterboxError::malformedAsset(fmt::format("missing tensor '{}'", name));
    return found->second;
}

std::string_view SafetensorsFile::bytesOf(const Entry& entry) const {
    // The range needs no check here because validEntry has already held it within the data
    // section.
    return std::string_view(data_).substr(static_cast<std::size_t>(dataStart_ + entry.begin),
                                          static_cast<std::size_t>(entry.end - entry.begin));
}

std::vector<float> SafetensorsFile::floatValues(std::string_view name) const {
    const Entry& found = entry(name);
    const std::string_view bytes = bytesOf(found);
    // Every type but F32 is measured as 2 bytes here. An unsupported type with an odd byte count
    // is thus reported as misaligned, and one with an even count reaches the type error below.
    const std::size_t elementSize = found.dtype == "F32" ? 4 : 2;
    if (bytes.size() % elementSize != 0)
        throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': {} bytes not {}-aligned", name, bytes.size(), elementSize));
    std::vector<float> values(bytes.size() / elementSize);
    // Leaves before the copies, since an empty vector may have a null data pointer. An empty
    // tensor of another type still goes on to the type error.
    if (bytes.empty() && (found.dtype == "F32" || found.dtype == "F16")) return values;
    if (found.dtype == "F32") {
        // Copying bytes avoids reading floats through a pointer that may not be aligned for them,
        // as the header can have any length.
        std::memcpy(values.data(), bytes.data(), bytes.size());
    } else if (found.dtype == "F16") {
        std::vector<std::uint16_t> halves(values.size());
        std::memcpy(halves.data(), bytes.data(), bytes.size());
        platform::convertFloat16ToFloats(halves.data(), values.data(), values.size());
    } else {
        throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': unsupported dtype {}", name, found.dtype));
    }
    return values;
}

std::vector<std::int32_t> SafetensorsFile::int32Values(std::string_view name) const {
    const Entry& found = entry(name);
    // The type is tested before the length, unlike in floatValues, so a wrong type is what gets
    // reported.
    if (found.dtype != "I32") throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': expected I32, got {}", name, found.dtype));
    const std::string_view bytes = bytesOf(found);
    if (bytes.size() % 4 != 0) throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': {} bytes not 4-aligned", name, bytes.size()));
    std::vector<std::int32_t> values(bytes.size() / 4);
    if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    return values;
}

// Folds a tensor of any rank into rows and columns. Leading dimensions of 1 are dropped, the last
// dimension gives the columns and those between are multiplied into rows: [1, 34, 1024] becomes 34
// by 1024, [2, 3, 4] becomes 6 by 4, and [1, 1, 5] becomes 1 by 5. A scalar, or a shape of ones
// only, becomes 1 by 1.
ChatterboxTables::Table SafetensorsFile::table(std::string_view name) const {
    const Entry& found = entry(name);
    std::size_t first = 0;
    while (first < found.shape.size() && found.shape[first] == 1) ++first;
    std::int64_t rows = 1;
    std::int64_t cols = 1;
    if (first < found.shape.size()) {
        cols = found.shape.back();
        for (std::size_t k = first; k + 1 < found.shape.size(); ++k)
            if (__builtin_mul_overflow(rows, found.shape[k], &rows))
                throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': shape overflow", name));
    }
    std::int64_t count = 0;
    // The product is checked for overflow so that a huge shape cannot wrap round to a count that
    // happens to match the data.
    if (__builtin_mul_overflow(rows, cols, &count)) throw ChatterboxError::malformedAsset(fmt::format("tensor '{}': shape overflow", name));
    std::vector<float> values = floatValues(name);
    // This ties the declared shape to the stored bytes; row access by index depends on it.
    if (static_cast<std::int64_t>(values.size()) != count)
        throw ChatterboxError::malformedAsset(fmt::format("tensor '{}' shape/data mismatch", name));
    return {.rows = rows, .cols = cols, .values = std::move(values)};
}

}  // namespace sonavel
