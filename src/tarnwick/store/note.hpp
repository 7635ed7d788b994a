#pragma once
// The note record and its Markdown file: YAML front matter between "---" lines, then a
// free body kept verbatim. Values a person wrote by hand in another form than the writer's
// own are kept (PreservedValue) and written back as long as the field still holds them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick/store/note-timestamp.hpp"
#include "tarnwick/voices/speaker-names.hpp"
#include "tarnwick/yaml/yaml-emitter.hpp"

namespace tarnwick {

// A front-matter value as it was read, and the canonical text of the typed value made of it.
struct PreservedValue {
    YAMLNode node;
    std::string canon;
    bool operator==(const PreservedValue& other) const;
};

using PreservedMap = std::map<std::string, PreservedValue>;

struct ActionItem {
    std::string task;
    std::optional<std::string> due;
    std::string status = "open";
    PreservedMap preserved;  // for the item's own task, due and status

    // The mapping of task, due (null when absent) and status.
    YAMLNode node() const;
    bool operator==(const ActionItem& other) const;
};

struct Note {
    std::string id;
    std::string type;
    std::string source;
    NoteTimestamp captured;
    std::string title;
    std::string sourceUUID;
    std::string engine;
    std::string quality;
    std::optional<double> durationSec;  // seconds; absent when not known
    std::optional<std::string> transcript;  // store-relative paths
    std::optional<std::string> media;
    std::optional<std::string> video;
    std::optional<std::string> waveform;
    std::optional<std::vector<std::string>> channels;  // each "mic" or "system"
    bool distilled = false;
    std::string summary;
    std::vector<std::string> projects;
    std::vector<std::string> people;
    std::vector<std::string> topics;
    std::vector<std::string> vocabulary;
    SpeakerNames::Map speakers;
    std::vector<ActionItem> actionItems;
    std::string body;
    PreservedMap preserved;

    // The file text; writes whatever the record holds, unchecked.
    std::string toMarkdown() const;
    // A leading byte-order mark is skipped, and a text whose first line ends in CRLF is read
    // with every CRLF as a line feed. Throws NoteError.
    static Note fromMarkdown(std::string_view text);

    // Canonical texts of the typed values of channels and speakers.
    static std::string canon(const std::optional<std::vector<std::string>>& list);
    static std::string canon(const SpeakerNames::Map& speakers);

    // Field by field, preserved values included; texts by canonical equivalence.
    bool operator==(const Note& other) const;
};

// The problems that keep a record from being filed; empty when it may be.
std::vector<std::string> validate(const Note& note);
// Why the record's file text would not read back as the values it holds (a capture time
// beyond what the timestamp text can spell, text that is not UTF-8); none when it would.
std::optional<std::string> readBackProblem(const Note& note);

inline const std::vector<std::string> noteTypes{"daily", "meeting", "memo", "screen-session"};
inline const std::vector<std::string> noteSources{"email", "hotkey", "inbox", "voice-memos"};
inline const std::vector<std::string> noteQualities{"apple", "nemotron", "pending", "verified"};
inline const std::vector<std::string> noteChannels{"mic", "system"};

}  // namespace tarnwick
