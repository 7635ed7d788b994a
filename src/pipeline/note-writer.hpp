#pragma once
// Files a finished recording as a note of a store and later rewrites a stored note's
// transcript or its speaker names. Every call opens the store afresh from its root and
// does blocking file work; nothing here keeps state.

#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/time/time-zone.hpp"
#include "tarnwick/voices/speaker-names.hpp"

namespace pipeline::NoteWriter {

// What a successful write filed.
struct Written {
    std::string noteID;
    std::string notePath;  // the note file the store wrote
    std::optional<std::string> media;  // store-relative path of the note's copy of the audio
    std::optional<std::string> video;  // store-relative path of its copy of the screen video

    bool operator==(const Written&) const = default;
};

class WriteError : public std::exception {
public:
    explicit WriteError(std::string sentence) : sentence_(std::move(sentence)) {}
    // The note the recording made broke one of the store's rules: the rules' own words.
    static WriteError invalidNote(std::string problems) {
        WriteError error(std::move(problems));
        error.invalidNote_ = true;
        return error;
    }
    const std::string& description() const { return sentence_; }
    const char* what() const noexcept override { return sentence_.c_str(); }
    bool isInvalidNote() const { return invalidNote_; }

private:
    std::string sentence_;
    bool invalidNote_ = false;
};

using WriteResult = std::variant<Written, WriteError>;

struct Recording {
    std::filesystem::path audio;  // the inbox copy
    std::filesystem::path sidecar;  // written beside it
    std::string transcript;  // the live transcript text
    std::chrono::system_clock::time_point startedAt;
    double durationSec = 0;  // not a number when it could not be measured: the note has none
    std::string recordingID;  // becomes source_uuid, the idempotency key
    std::string engine;  // the live engine name; empty when the transcript is
    bool hasSystemChannel = true;
    std::optional<std::filesystem::path> video;  // the screen video, when one was recorded
    tarnwick::SpeakerNames::Map speakers;
};

// Files the recording as a new note (or over the note of an earlier filing of the same
// recording id), then drains the inbox copy. Never throws. The inbox audio and sidecar
// are never touched before the note is written, and the handed-in video is removed only
// once the note's copy is proven; on any failure it stays.
WriteResult write(const std::filesystem::path& storeRoot, const Recording& recording,
                  const platform::TimeZone& zone = platform::TimeZone::current());

// Removes the inbox audio (then its sidecar, when there is one) only when the landed copy
// is a regular file of exactly the same size. None when removed, else why not.
std::optional<std::string> drain(const std::filesystem::path& audio, const std::optional<std::filesystem::path>& sidecar,
                                 const std::optional<std::filesystem::path>& landed);

// Writes the transcript (as given) and replaces engine, quality and vocabulary where given
// and the speaker map as given; the title, media and the rest stay. Whether the note was
// found and written.
bool rewriteTranscript(const std::string& noteID, const std::filesystem::path& storeRoot, const std::string& transcript,
                       const std::optional<std::string>& engine, const std::optional<std::string>& quality,
                       const std::optional<std::vector<std::string>>& vocabulary,
                       const tarnwick::SpeakerNames::Map& speakers);

// Puts the normalised map in place of the note's speaker names and rewrites only its note
// file; whether the note was found and written.
bool setSpeakers(const std::string& noteID, const std::filesystem::path& storeRoot,
                 const tarnwick::SpeakerNames::Map& speakers);

}  // namespace pipeline::NoteWriter
