#pragma once
// Helpers of the store tests: note records, note files, folder listings, audio fixtures
// made with sox and ffmpeg, and a log that keeps its lines.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnwick/ingest/ingest-log.hpp"
#include "tarnwick/store/note.hpp"

namespace tarnwick::testing {

// A valid memo with that id and source_uuid.
Note noteOf(const std::string& id, const std::string& sourceUUID = "src");
// Writes the note's file text at file, creating its folder.
void put(const std::filesystem::path& file, const Note& note);
// A nested note notes/<id>/<id>.md under root with the source uuid, its transcript
// notes/<id>/<id>.txt when transcript is not empty, and the named files (name, bytes) beside
// it. Returns the record written; file receives the note file's path.
Note putNested(const std::filesystem::path& root, const std::string& id, const std::string& sourceUUID,
               const std::string& transcript, const std::vector<std::pair<std::string, std::string>>& files = {},
               std::filesystem::path* file = nullptr);
// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::filesystem::path& folder);
// Every file under folder as a path relative to it, sorted.
std::vector<std::string> filesUnder(const std::filesystem::path& folder);

// The sentence of the StoreError action throws, or "(no error)".
std::string storeErrorOf(const std::function<void()>& action);

// Sets the modification time of the entry itself (a link is not followed).
void setModified(const std::filesystem::path& path, double secondsSince1970);

// A tone of the given length at path; its extension picks the format (sox writes WAV,
// FLAC and AIFF itself; ffmpeg makes the rest from a WAV).
void makeAudio(const std::filesystem::path& path, double seconds, int rate = 16000, int channels = 1);
// A WAV file (whatever its extension) that opens as audio and holds no frames.
void makeSilentlyEmptyWav(const std::filesystem::path& path);

struct LogLines {
    std::vector<std::string> lines;
    IngestLog log() {
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    bool contains(std::string_view line) const;
};

}  // namespace tarnwick::testing
