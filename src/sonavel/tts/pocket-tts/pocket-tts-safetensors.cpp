/*
 * Turns the bytes of one safetensors file into a name-to-tensor map in a single pass. The length
 * prefix is checked first, then the JSON header is parsed, then its entries are validated in name
 * order and their offsets made absolute. The first problem throws, so a caller gets either a
 * complete map or none.
 */
#include "sonavel/tts/pocket-tts/pocket-tts-safetensors.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/json/json-value.hpp"
#include "sonavel/tts/shared/safetensors-container.hpp"

namespace sonavel::PocketTtsConstantsLoader {
namespace {

using LoadError = PocketTtsConstantsLoadError;
using platform::JsonValue;
namespace container = SafetensorsContainer;
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view bytes, std::string_view fileLabel) {
    const std::string label = std::string(fileLabel) + ".safetensors: ";
    const auto size = static_cast<std::int64_t>(bytes.size());
    const auto headerLength = container::headerLength(bytes);
    if (!headerLength) throw LoadError::invalidSize(label + "too small", 8, size);
    // The prefix is unsigned; a value above int64Max would turn negative in the cast below and
    // slip past the size check.
    if (*headerLength > static_cast<std::uint64_t>(int64Max)) {
        throw LoadError::invalidSize(fmt::format("{}header length {} exceeds Int.max", label, *headerLength), int64Max, size);
    }
    const auto header = static_cast<std::int64_t>(*headerLength);
    // Subtracting from size, which is at least 8 by now, avoids the overflow that 8 + header could
    // cause. With 100 bytes a header of 92 passes and leaves an empty data area; 93 is refused.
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
    // The sort is stable, so if the parser keeps repeated names they stay in file order and the
    // assignment at the end lets the last one win.
    std::stable_sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

    std::map<std::string, SafetensorsTensor> tensors;
    for (const auto* member : members) {
        const auto& [key, entry] = *member;
        if (key == container::metadataKey) continue;
        const auto read = container::readEntry(entry);
        if (const auto* problem = std::get_if<container::EntryProblem>(&read)) {
            switch (*problem) {
                // This continue belongs to the for loop, not the switch: the entry is skipped.
                case container::EntryProblem::notObject: continue;
                case container::EntryProblem::missingField: throw LoadError::malformed(label + "malformed entry '" + key + "'");
                case container::EntryProblem::badShape: throw LoadError::malformed(label + "bad shape for '" + key + "'");
                case container::EntryProblem::badOffsets: throw LoadError::malformed(label + "bad offsets for '" + key + "'");
            }
        }
        const auto& fields = std::get<container::EntryFields>(read);
        // Once this holds, byteCount cannot be negative.
        if (fields.end < fields.begin) throw LoadError::invalidSize(label + "negative span for '" + key + "'", fields.begin, fields.end);
        // A begin before the data area would read the header or before the file.
        if (fields.begin < 0) throw LoadError::invalidSize(label + "negative offset for '" + key + "'", 0, fields.begin);
        // Compared without adding, since dataStart + end could overflow. With 200 bytes and
        // dataStart 100, an end of 100 fits and 101 is refused, reporting a reach of 201. The
        // saturated sum serves only that report.
        if (fields.end > size - dataStart) {
            std::int64_t reach = 0;
            if (__builtin_add_overflow(dataStart, fields.end, &reach)) reach = int64Max;
            throw LoadError::invalidSize(label + "tensor '" + key + "' overflows file", size, reach);
        }
        // With dataStart 100, offsets 16 to 48 become byteOffset 116 and byteCount 32.
        tensors[key] = SafetensorsTensor{.dtype = fields.dtype, .shape = fields.shape, .byteOffset = dataStart + fields.begin,
                                         .byteCount = fields.end - fields.begin};
    }
    return tensors;
}

}  // namespace sonavel::PocketTtsConstantsLoader
