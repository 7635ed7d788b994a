#include "tarnwick/voice-memos/tsrp.hpp"

#include <cstdint>

#include "platform/files/mapped-file.hpp"
#include "platform/unicode/unicode.hpp"

namespace tarnwick::TSRP {
namespace {

// An atom's size counts its header; no atom may claim more than 4 GiB.
constexpr std::uint64_t largestAtom = std::uint64_t{1} << 32;

std::uint64_t bigEndian(std::string_view data, std::size_t at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t index = 0; index < bytes; ++index) value = (value << 8) | static_cast<unsigned char>(data[at + index]);
    return value;
}

}  // namespace

std::vector<Atom> atoms(std::string_view data, std::size_t start, std::size_t end) {
    std::vector<Atom> found;
    end = std::min(end, data.size());
    std::size_t pos = start;
    while (pos + 8 <= end) {
        std::uint64_t size = bigEndian(data, pos, 4);
        std::size_t header = 8;
        if (size == 1) {
            if (pos + 16 > end) break;
            size = bigEndian(data, pos + 8, 8);
            header = 16;
            if (size < 16 || size > largestAtom) break;
        } else if (size == 0) {
            size = end - pos;
            if (size < 8 || size > largestAtom) break;
        } else if (size < 8) {
            break;
        }
        if (size > end - pos) break;
        found.push_back({platform::fromScalars(platform::toScalars(data.substr(pos + 4, 4))), pos + header,
                         pos + static_cast<std::size_t>(size)});
        pos += static_cast<std::size_t>(size);
    }
    return found;
}

std::optional<std::string_view> find(std::string_view data, const std::vector<std::string>& path, std::size_t depth,
                                     std::size_t start, std::size_t end) {
    if (depth >= path.size()) return std::nullopt;
    for (const auto& atom : atoms(data, start, end)) {
        if (atom.type != path[depth]) continue;
        if (depth + 1 == path.size()) return data.substr(atom.start, atom.end - atom.start);
        if (auto inner = find(data, path, depth + 1, atom.start, atom.end)) return inner;
    }
    return std::nullopt;
}

std::optional<std::string> extractTranscript(std::string_view data) {
    auto payload = find(data, path, 0, 0, data.size());
    if (!payload) return std::nullopt;
    try {
        auto document = platform::JsonValue::parse(*payload);
        if (document.kind() != platform::JsonValue::Kind::object) return std::nullopt;
        auto* attributed = document.find("attributedString");
        if (attributed == nullptr || attributed->kind() != platform::JsonValue::Kind::object) return std::nullopt;
        return text(attributed->find("runs"));
    } catch (const platform::JsonError&) {
        return std::nullopt;
    }
}

std::optional<std::string> extractTranscript(const std::filesystem::path& file) {
    try {
        platform::MappedFile mapped(file);
        return extractTranscript(std::string_view(reinterpret_cast<const char*>(mapped.data()), mapped.size()));
    } catch (const platform::FileError&) {
        return std::nullopt;
    }
}

std::optional<std::string> text(const platform::JsonValue* fromRuns) {
    if (fromRuns == nullptr || fromRuns->kind() != platform::JsonValue::Kind::array) return std::nullopt;
    std::string joined;
    for (const auto& run : fromRuns->asArray()) {
        if (run.kind() == platform::JsonValue::Kind::string) joined += run.asString();
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

}  // namespace tarnwick::TSRP
