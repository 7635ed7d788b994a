#pragma once
// The transcript Voice Memos embeds in its MPEG-4 audio files: a "tsrp" atom under
// moov/trak/udta holding JSON, whose attributedString.runs interleave text pieces with
// attribute objects.

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json-value.hpp"

namespace tarnwick::TSRP {

// One atom: its four type bytes, and the payload's byte range [start, end).
struct Atom {
    std::string type;
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const Atom&) const = default;
};

inline const std::vector<std::string> path{"moov", "trak", "udta", "tsrp"};

// The atoms that follow each other in data[start, end); the walk stops quietly at the
// first size that does not fit.
std::vector<Atom> atoms(std::string_view data, std::size_t start, std::size_t end);
// The payload of the first atom along the path of types, from depth on, trying every
// atom of a matching type in file order.
std::optional<std::string_view> find(std::string_view data, const std::vector<std::string>& path, std::size_t depth,
                                     std::size_t start, std::size_t end);
// The transcript of an audio file's bytes, or none.
std::optional<std::string> extractTranscript(std::string_view data);
// The same for a file; none also when it cannot be read.
std::optional<std::string> extractTranscript(const std::filesystem::path& file);
// The string elements of a runs array, concatenated; none for anything else or no text.
std::optional<std::string> text(const platform::JsonValue* fromRuns);

}  // namespace tarnwick::TSRP
