#include "sonavel/tts/pocket-tts/pocket-tts-safetensors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/json/json-value.hpp"

namespace sonavel::PocketTtsConstantsLoader {
namespace {

using LoadError = PocketTtsConstantsLoadError;
using platform::JsonValue;
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// A JSON number's integer value; none for a fraction or a value beyond 64 bits.
std::optional<std::int64_t> integerOf(const JsonValue& value) {
    if (value.kind() == JsonValue::Kind::integer) return value.asInt64();
    if (value.kind() != JsonValue::Kind::number) return std::nullopt;
    const double number = value.asDouble();
    if (!std::isfinite(number) || std::trunc(number) != number || number < -0x1p63 || number >= 0x1p63) return std::nullopt;
    return static_cast<std::int64_t>(number);
}

}  // namespace

std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view bytes, std::string_view fileLabel) {
    const std::string label = std::string(fileLabel) + ".safetensors: ";
    const auto size = static_cast<std::int64_t>(bytes.size());
    if (size < 8) throw LoadError::invalidSize(label + "too small", 8, size);
    std::uint64_t headerLength = 0;
    for (int k = 7; k >= 0; --k) headerLength = (headerLength << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(k)]);
    if (headerLength > static_cast<std::uint64_t>(int64Max)) {
        throw LoadError::invalidSize(fmt::format("{}header length {} exceeds Int.max", label, headerLength), int64Max, size);
    }
    const auto header = static_cast<std::int64_t>(headerLength);
    if (size - 8 < header) throw LoadError::invalidSize(label + "header overflow", size, header);
    const std::int64_t dataStart = 8 + header;

    JsonValue parsed;
    try {
        parsed = JsonValue::parse(bytes.substr(8, static_cast<std::size_t>(header)));
    } catch (const std::exception& error) {
        throw LoadError::malformed(label + "header JSON parse failed: " + error.what());
    }
    if (parsed.kind() != JsonValue::Kind::object) throw LoadError::malformed(label + "header is not a JSON object");

    // Members in name order, so that the first refusal does not depend on the file's order.
    std::vector<const JsonValue::Member*> members;
    for (const auto& member : parsed.asObject()) members.push_back(&member);
    std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto* member : members) {
        const auto& [key, entry] = *member;
        if (key == "__metadata__" || entry.kind() != JsonValue::Kind::object) continue;
        const JsonValue* dtype = entry.find("dtype");
        const JsonValue* shape = entry.find("shape");
        const JsonValue* offsets = entry.find("data_offsets");
        if (dtype == nullptr || dtype->kind() != JsonValue::Kind::string || shape == nullptr || shape->kind() != JsonValue::Kind::array ||
            offsets == nullptr || offsets->kind() != JsonValue::Kind::array || offsets->asArray().size() != 2) {
            throw LoadError::malformed(label + "malformed entry '" + key + "'");
        }
        SafetensorsTensor tensor;
        tensor.dtype = dtype->asString();
        for (const auto& dimension : shape->asArray()) {
            const auto value = integerOf(dimension);
            if (!value) throw LoadError::malformed(label + "bad shape for '" + key + "'");
            tensor.shape.push_back(*value);
        }
        const auto begin = integerOf(offsets->asArray()[0]);
        const auto end = integerOf(offsets->asArray()[1]);
        if (!begin || !end) throw LoadError::malformed(label + "bad offsets for '" + key + "'");
        if (*end < *begin) throw LoadError::invalidSize(label + "negative span for '" + key + "'", *begin, *end);
        // A begin before the data area would read the header or before the file.
        if (*begin < 0) throw LoadError::invalidSize(label + "negative offset for '" + key + "'", 0, *begin);
        if (*end > size - dataStart) {
            std::int64_t reach = 0;
            if (__builtin_add_overflow(dataStart, *end, &reach)) reach = int64Max;
            throw LoadError::invalidSize(label + "tensor '" + key + "' overflows file", size, reach);
        }
        tensor.byteOffset = dataStart + *begin;
        tensor.byteCount = *end - *begin;
        tensors[key] = std::move(tensor);
    }
    return tensors;
}

}  // namespace sonavel::PocketTtsConstantsLoader
