#pragma once
// The safetensors container: an 8-byte little-endian header length, a JSON header naming
// each tensor's dtype, shape and data offsets, then the data section. Only the form is read
// here; each reader applies its own range checks and words its own refusals.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {
class JsonValue;
}

namespace sonavel::SafetensorsContainer {

inline constexpr std::size_t headerLengthBytes = 8;
inline constexpr std::string_view metadataKey = "__metadata__";

// Bytes 0 to 7 as an unsigned little-endian number; none for fewer than 8 bytes.
std::optional<std::uint64_t> headerLength(std::string_view bytes);

// A JSON number's integer value; none for a fraction or a value beyond 64 bits.
std::optional<std::int64_t> integerOf(const platform::JsonValue& value);

// One tensor entry as written; offsets count from the start of the data section.
struct EntryFields {
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::int64_t begin = 0;
    std::int64_t end = 0;
};

enum class EntryProblem {
    notObject,     // the entry is not a JSON object
    missingField,  // no text "dtype", no array "shape", or "data_offsets" not an array of two
    badShape,      // a dimension that is not an integer
    badOffsets,    // an offset that is not an integer
};

std::variant<EntryFields, EntryProblem> readEntry(const platform::JsonValue& entry);

}  // namespace sonavel::SafetensorsContainer
