/*
 * Decodes the parts of a safetensors header into plain values. headerLength() gives the size of
 * the JSON text, and readEntry() turns one parsed entry into its fields or the first problem
 * found, using integerOf() for the numbers.
 */
#include "sonavel/tts/shared/safetensors-container.hpp"

#include <cmath>

#include "platform/json/json-value.hpp"

namespace sonavel::SafetensorsContainer {

using platform::JsonValue;

std::optional<std::uint64_t> headerLength(std::string_view bytes) {
    if (bytes.size() < headerLengthBytes) return std::nullopt;
    std::uint64_t length = 0;
    // Goes from the last byte to the first: 0x10, 0x01 and six zero bytes give 0x0110, or 272. The
    // unsigned cast keeps a byte of 0x80 or more from being sign-extended.
    for (int k = 7; k >= 0; --k) length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(k)]);
    return length;
}

std::optional<std::int64_t> integerOf(const JsonValue& value) {
    if (value.kind() == JsonValue::Kind::integer) return value.asInt64();
    if (value.kind() != JsonValue::Kind::number) return std::nullopt;
    const double number = value.asDouble();
    // 2^63 itself is refused because int64 ends one below it, while -2^63 fits. The cast below is
    // undefined outside this range.
    if (!std::isfinite(number) || std::trunc(number) != number || number < -0x1p63 || number >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(number);
}

std::variant<EntryFields, EntryProblem> readEntry(const JsonValue& entry) {
    if (entry.kind() != JsonValue::Kind::object) return EntryProblem::notObject;
    const JsonValue* dtype = entry.find("dtype");
    const JsonValue* shape = entry.find("shape");
    const JsonValue* offsets = entry.find("data_offsets");
    if (dtype == nullptr || dtype->kind() != JsonValue::Kind::string || shape == nullptr || shape->kind() != JsonValue::Kind::array ||
        offsets == nullptr || offsets->kind() != JsonValue::Kind::array || offsets->asArray().size() != 2) {
        return EntryProblem::missingField;
    }
    EntryFields fields;
    fields.dtype = dtype->asString();
    // An empty shape is accepted, and negative sizes pass through for the reader to judge.
    for (const auto& dimension : shape->asArray()) {
        const auto value = integerOf(dimension);
        if (!value) return EntryProblem::badShape;
        fields.shape.push_back(*value);
    }
    const auto begin = integerOf(offsets->asArray()[0]);
    const auto end = integerOf(offsets->asArray()[1]);
    if (!begin || !end) return EntryProblem::badOffsets;
    fields.begin = *begin;
    fields.end = *end;
    return fields;
}

}  // namespace sonavel::SafetensorsContainer
