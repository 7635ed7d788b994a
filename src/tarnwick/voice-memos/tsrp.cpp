/*
 * Finds the JSON payload of a nested MPEG-4 atom and joins its text runs into one transcript, from
 * bytes in memory or from a file. The walk is written once, as templates over a source that offers
 * size() and bytes(), so a file is read only at atom headers and at the one payload that matters.
 * Sibling atoms are listed first, matching ones are searched deeper, and the range found is parsed
 * as JSON. A missing atom, a JSON error or a file read error ends as an empty optional.
 */
#include "tarnwick/voice-memos/tsrp.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/files/regular-file.hpp"
#include "platform/unicode/unicode.hpp"

namespace tarnwick::TSRP {
namespace {

// An atom's size counts its header; no atom may claim more than 4 GiB.
constexpr std::uint64_t largestAtom = std::uint64_t{1} << 32;
// The transcript is a few kilobytes of JSON per minute; a larger payload is not read.
constexpr std::size_t largestTranscriptPayload = std::size_t{64} << 20;

// Callers must have checked that at + bytes lies within data, and bytes may be at most 8. The
// bytes 00 00 01 10 give 272. The unsigned cast matters: a signed char of 0x80 or more would fill
// the higher bits with ones.
std::uint64_t bigEndian(std::string_view data, std::size_t at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < bytes; ++index) value = (value << 8) | static_cast<unsigned char>(data[at + index]);
    return value;
}

// Bytes in memory.
struct Memory {
    std::string_view data;
    std::size_t size() const { return data.size(); }
    std::string_view bytes(std::size_t at, std::size_t count) const { return data.substr(at, count); }
};

// Bytes of a file, read where they are needed: a file cut short while it is read only
// gives shorter reads.
struct OpenFile {
    // Only a reference, so the opened file must outlive this source.
    const platform::RegularFile& file;
    std::size_t size() const { return static_cast<std::size_t>(file.size()); }
    std::string bytes(std::size_t at, std::size_t count) const { return file.read(static_cast<std::int64_t>(at), count); }
};

template <class Source>
std::vector<Atom> atomsOf(const Source& source, std::size_t start, std::size_t end) {
    std::vector<Atom> found;
    // Keeps every later end - pos within the data, even if the caller names a range past it.
    end = std::min(end, source.size());
    std::size_t pos = start;
    while (pos + 8 <= end) {
        // Sixteen bytes cover both header forms in one read; near the end fewer are asked for, but
        // at least 8.
        const auto head = source.bytes(pos, std::min<std::size_t>(16, end - pos));
        if (head.size() < 8) break;
        std::uint64_t size = bigEndian(head, 0, 4);
        std::size_t header = 8;
        // Size 1 announces a 64-bit size after the type, so the header grows to 16 bytes: a long
        // size of 24 leaves a payload of 8.
        if (size == 1) {
            if (head.size() < 16) break;
            size = bigEndian(head, 8, 8);
            header = 16;
            if (size < 16 || size > largestAtom) break;
        } else if (size == 0) {
            // Size 0 stretches the atom to the end of the range.
            size = end - pos;
            if (size < 8 || size > largestAtom) break;
        } else if (size < 8) {
            break;
        }
        // Keeps an atom inside its parent and makes the casts to size_t below lossless. With 20
        // bytes left, a size of 32 ends the walk, and the atoms already found are kept.
        if (size > end - pos) break;
        found.push_back({platform::fromScalars(platform::toScalars(std::string_view(head).substr(4, 4))), pos + header,
                         pos + static_cast<std::size_t>(size)});
        // The size is at least 8 here, so the loop moves forward on every pass.
        pos += static_cast<std::size_t>(size);
    }
    return found;
}

// The payload range of the first atom along the path, from depth on.
template <class Source>
std::optional<std::pair<std::size_t, std::size_t>> findRange(const Source& source, const std::vector<std::string>& path,
                                                             std::size_t depth, std::size_t start, std::size_t end) {
    if (depth >= path.size()) return std::nullopt;
    for (const auto& atom : atomsOf(source, start, end)) {
        if (atom.type != path[depth]) continue;
        if (depth + 1 == path.size()) return std::pair{atom.start, atom.end};
        // A branch that leads nowhere does not end the search: if the first trak has no tsrp, the
        // next trak is tried.
        if (auto inner = findRange(source, path, depth + 1, atom.start, atom.end)) return inner;
    }
    return std::nullopt;
}

std::optional<std::string> transcriptOfPayload(std::string_view payload) {
    try {
        auto document = platform::JsonValue::parse(payload);
        if (document.kind() != platform::JsonValue::Kind::object) return std::nullopt;
        auto* attributed = document.find("attributedString");
        if (attributed == nullptr || attributed->kind() != platform::JsonValue::Kind::object) return std::nullopt;
        // A missing "runs" arrives as a null pointer, which text() turns into none.
        return text(attributed->find("runs"));
    } catch (const platform::JsonError&) {
        return std::nullopt;
    }
}

}  // namespace

std::vector<Atom> atoms(std::string_view data, std::size_t start, std::size_t end) { return atomsOf(Memory{data}, start, end); }

// The returned view points into data and copies nothing, so it is valid only as long as those
// bytes are.
std::optional<std::string_view> find(std::string_view data, const std::vector<std::string>& path, std::size_t depth,
                                     std::size_t start, std::size_t end) {
    auto range = findRange(Memory{data}, path, depth, start, end);
    if (!range) return std::nullopt;
    return data.substr(range->first, range->second - range->first);
}

std::optional<std::string> extractTranscript(std::string_view data) {
    auto payload = find(data, path, 0, 0, data.size());
    if (!payload) return std::nullopt;
    return transcriptOfPayload(*payload);
}

std::optional<std::string> extractTranscript(const std::filesystem::path& file) {
    try {
        const platform::RegularFile audio(file);
        const OpenFile source{audio};
        auto range = findRange(source, path, 0, 0, source.size());
        // The size is checked before the read, so an oversized atom never causes a large
        // allocation.
        if (!range || range->second - range->first > largestTranscriptPayload) return std::nullopt;
        const std::string payload = source.bytes(range->first, range->second - range->first);
        if (payload.size() != range->second - range->first) return std::nullopt;  // cut short meanwhile
        return transcriptOfPayload(payload);
    } catch (const platform::FileReadError&) {
        return std::nullopt;
    }
}

std::optional<std::string> text(const platform::JsonValue* fromRuns) {
    if (fromRuns == nullptr || fromRuns->kind() != platform::JsonValue::Kind::array) return std::nullopt;
    std::string joined;
    // Attribute objects are passed over and no separator is added: ["Hi ", {}, "there"] gives "Hi
    // there".
    for (const auto& run : fromRuns->asArray()) {
        if (run.kind() == platform::JsonValue::Kind::string) joined += run.asString();
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

}  // namespace tarnwick::TSRP
