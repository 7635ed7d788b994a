#pragma once
// The store's status document (schema 2): everything a client needs to show a store without
// parsing a note itself — facts about the folder, what keeps it from working fully
// ("blockers", with numbered remedies), the newest notes with a preview each, the Voice
// Memos library and the process that asked. Built only by reading; also as terminal text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/status/json-writer.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {

struct StatusOptions {
    std::int64_t limit = 200;  // notes to include, newest first; negative: all but the last |limit|
    std::optional<std::string> responsible;  // the app bundle file access is attributed to
    std::string executable;  // path of the running executable
    std::map<std::string, std::string> environment;  // only QUILL_HOME is read
    std::vector<std::filesystem::path> containers;  // Voice Memos folders, in order of preference
};

namespace Status {

inline constexpr std::int64_t statusSchema = 2;
inline constexpr std::int64_t notePage = 200;
inline constexpr std::size_t previewChars = 180;  // Unicode scalars
// A longer transcript gives no preview rather than holding the document up.
inline constexpr std::size_t maximumTranscriptBytes = std::size_t{64} << 20;
inline constexpr std::string_view fullDiskAccessPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// Never fails: every problem becomes data.
JSONValue document(const Store& store, const StatusOptions& options);
// The document in compact form and one line feed.
std::string json(const Store& store, const StatusOptions& options);
// The file this process runs from; else the first argument resolved; else empty.
std::string runningExecutable(const std::vector<std::string>& arguments);

// A path as the store's documents and messages write it: without a trailing slash.
std::string pathText(const std::filesystem::path& path);
std::optional<std::filesystem::path> findContainer(const std::vector<std::filesystem::path>& containers);
// "ok", "denied" (permission) or "missing" (anything else).
std::string containerAccess(const std::filesystem::path& container);
bool isFile(const std::filesystem::path& path);
bool isDirectory(const std::filesystem::path& path);
// Local time as "YYYY-MM-DDTHH:MM:SS[.ffffff]±HH:MM[:SS]".
std::string isoLocal(double seconds);
std::string isoLocal(std::int64_t seconds, std::int64_t microseconds);
// White space collapsed, cut near previewChars scalars with "…".
std::string previewOf(std::string_view text);
std::optional<std::string> readTranscript(const Store& store, const Note& note, const std::filesystem::path& notePath);
JSONValue noteSummary(const Note& note, const std::filesystem::path& path, const std::string& preview);

JSONValue fullDiskAccessBlocker(const std::filesystem::path& container, const std::optional<std::string>& responsible,
                                const std::string& executable);
JSONValue storeMissingBlocker(const Store& store, std::string_view access);
// The notes folder is there but cannot be listed (failure says why).
JSONValue unlistedNotesBlocker(const std::string& failure, const Store& store);
JSONValue unreadableBlocker(const std::vector<UnreadableNote>& unreadable, const Store& store);
JSONValue legacyLayoutBlocker(std::int64_t count, const Store& store);

// How many of size elements the first count are; a negative count drops that many from the end.
inline std::size_t pythonPrefixLength(std::size_t size, std::int64_t count) {
    std::uint64_t magnitude = count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    return count >= 0 ? std::min<std::uint64_t>(size, magnitude) : (magnitude >= size ? 0 : size - magnitude);
}

// The first count elements, as pythonPrefixLength counts them.
template <class T>
std::vector<T> pythonPrefix(const std::vector<T>& list, std::int64_t count) {
    return std::vector<T>(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(pythonPrefixLength(list.size(), count)));
}

// The document as text for a terminal; reads only the document.
std::string render(const JSONValue& document);
// "—" for none or not above 0; else "45s", "1m 0s" or "2h 2m" of the rounded seconds.
std::string formatDuration(std::optional<double> seconds);
// Spaces in front until the text has width scalars.
std::string padLeft(std::string_view text, std::size_t width);

}  // namespace Status
}  // namespace tarnwick
