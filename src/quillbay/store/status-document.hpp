#pragma once
// The store's status document as the application reads it: plain records decoded
// leniently from the JSON that the store's status writes (a missing or null key takes
// its default; a present value of another type fails the whole document), the search
// text of every note, and the short duration and relative-time texts of the library.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json-value.hpp"

namespace quillbay {

struct StoreSection {
    struct UnreadableNote {
        std::string path;
        std::string error;
        bool operator==(const UnreadableNote&) const = default;
    };

    std::string root;
    std::string notesDir;
    std::string inboxDir;
    bool exists = false;
    bool fromEnv = false;
    std::int64_t noteCount = 0;
    std::int64_t pendingTranscript = 0;
    std::optional<std::string> lastWrite;
    std::vector<UnreadableNote> unreadable;
    std::optional<std::string> error;

    bool operator==(const StoreSection&) const = default;
};

// A problem card; identified by id.
struct Blocker {
    std::string id;
    std::string severity = "blocking";
    std::string title;
    std::string detail;
    std::vector<std::string> steps;
    std::optional<std::string> copyPath;
    std::optional<std::string> openUrl;
    std::optional<std::string> openLabel;

    // Exactly "blocking"; the producer also writes "degraded".
    bool isBlocking() const { return severity == "blocking"; }
    bool operator==(const Blocker&) const = default;
};

// One note as the document lists it; identified by id.
struct NoteSummary {
    struct ActionItem {
        std::string task;
        std::optional<std::string> due;
        std::string status = "open";
        bool operator==(const ActionItem&) const = default;
    };

    std::string id;
    std::string title;
    std::string summary;
    std::string preview;
    std::string captured;  // ISO 8601 as the producer writes it
    std::optional<double> durationSec;
    std::string type = "memo";
    std::string source;
    std::string engine;
    std::string quality;
    bool distilled = false;
    std::vector<std::string> topics;
    std::vector<std::string> people;
    std::vector<std::string> projects;
    std::vector<ActionItem> actionItems;
    std::string path;
    std::optional<std::string> waveform;
    std::optional<std::string> transcript;
    std::optional<std::string> media;
    std::optional<std::string> video;
    // id, title, summary, preview, source, quality, then topics, people, projects and the
    // action items' tasks, joined by single spaces and lower-cased; made once, when decoded.
    std::string haystack;

    bool operator==(const NoteSummary&) const = default;
};

// A document that does not decode: the key path of the offending value and what was wrong.
class StatusDecodeError : public std::exception {
public:
    explicit StatusDecodeError(std::string description) : description_(std::move(description)) {}
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    std::string description_;
};

struct StatusDocument {
    struct VoiceMemos {
        std::optional<std::string> container;
        std::string access = "missing";  // "ok", "denied" or "missing"
        bool operator==(const VoiceMemos&) const = default;
    };
    struct Environment {
        std::string executable;
        std::optional<std::string> responsible;
        bool operator==(const Environment&) const = default;
    };

    std::int64_t schema = 0;
    std::string generated;
    StoreSection store;
    std::vector<Blocker> blockers;
    std::vector<NoteSummary> notes;
    bool notesTruncated = false;
    VoiceMemos voiceMemos;
    Environment environment;

    // Keys are matched after turning snake case into camel case ("note_count" is
    // noteCount; a key without an underscore is taken as it is). Throws StatusDecodeError.
    static StatusDocument decode(std::string_view json);
    // Every member under its member name, absent values as null, lists in document order.
    platform::JsonValue decodedFields() const;

    bool operator==(const StatusDocument&) const = default;
};

// "42s", "1m 5s", "1h 2m"; none for no value, one not above 0, or one beyond a 64-bit
// count of seconds.
std::optional<std::string> formatDuration(std::optional<double> seconds);
// "just now", "5m ago", "3h ago", "6d ago", then "3 Feb" or "Feb 2024" in the current zone;
// none when the text is no internet date-time with a zone.
std::optional<std::string> timeAgo(std::string_view isoTime);
std::optional<std::string> timeAgo(std::string_view isoTime, std::chrono::sys_time<std::chrono::microseconds> now);

}  // namespace quillbay
