/*
 * Builds the files that store tests work on and reads folders back in a form that can be compared.
 * Note files all go through `put`, which renders a record as Markdown, and the listings are sorted
 * because directory iteration has no fixed order. Audio comes from running sox and ffmpeg, so both
 * must be installed for the formats that need them.
 */
#include "tarnwick/store-fixtures.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "support/audio-tools.hpp"
#include "support/support.hpp"
#include "tarnwick/store/store-error.hpp"

namespace tarnwick::testing {

namespace fs = std::filesystem;

Note noteOf(const std::string& id, const std::string& sourceUUID) {
    Note note;
    note.id = id;
    note.type = "memo";
    note.source = "inbox";
    note.captured = NoteTimestamp::fromISO("2024-03-05T10:30:00+01:00");
    note.title = "Title of " + id;
    note.sourceUUID = sourceUUID;
    note.engine = "none";
    note.quality = "pending";
    return note;
}

void put(const fs::path& file, const Note& note) {
    fs::create_directories(file.parent_path());
    testsupport::writeFile(file, note.toMarkdown());
}

Note putNested(const fs::path& root, const std::string& id, const std::string& sourceUUID, const std::string& transcript,
               const std::vector<std::pair<std::string, std::string>>& files, fs::path* file) {
    Note note = noteOf(id, sourceUUID);
    const fs::path home = root / "notes" / id;
    fs::create_directories(home);
    if (!transcript.empty()) {
        testsupport::writeFile(home / (id + ".txt"), transcript);
        // The key is relative to the store, so `root` must be the store's root and not its notes
        // folder.
        note.transcript = "notes/" + id + "/" + id + ".txt";
    }
    for (const auto& [name, bytes] : files) testsupport::writeFile(home / name, bytes);
    // Written last, so an entry of `files` with the note file's own name is overwritten. The extra
    // files are not entered in the record's keys.
    put(home / (id + ".md"), note);
    if (file) *file = home / (id + ".md");
    return note;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> filesUnder(const fs::path& folder) {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders are skipped, so an empty one leaves no trace in the result.
        if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Other exception types pass through to the caller.
std::string storeErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const StoreError& error) {
        return error.description();
    }
    return "(no error)";
}

void setModified(const fs::path& path, double secondsSince1970) {
    double whole = std::floor(secondsSince1970);
    // The first entry leaves the access time alone. Rounding down keeps the nanoseconds from going
    // negative before 1970: -1.25 becomes -2 seconds plus 750,000,000 ns.
    timespec times[2] = {{0, UTIME_OMIT}, {time_t(whole), long(std::llround((secondsSince1970 - whole) * 1e9))}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("could not set the time of " + path.string());
    }
}

void makeAudio(const fs::path& path, double seconds, int rate, int channels) {
    const std::string ext = path.extension().string();
    // The comparison is case-sensitive, so `.WAV` takes the ffmpeg route through a temporary WAV
    // beside the target.
    const bool soxWrites = ext == ".wav" || ext == ".flac" || ext == ".aiff" || ext == ".aif";
    const fs::path tone = soxWrites ? path : fs::path(path.string() + ".source.wav");
    testsupport::runTool({"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", tone.string(),
                          "synth", fmt::format("{}", seconds), "sine", "440", "gain", "-3"});
    if (soxWrites) return;
    testsupport::runTool({"ffmpeg", "-v", "error", "-y", "-i", tone.string(), path.string()});
    fs::remove(tone);
}

void makeSilentlyEmptyWav(const fs::path& path) {
    // `-t wav` fixes the format whatever the extension, and trimming to length 0 leaves a header
    // without samples.
    testsupport::runTool({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-t", "wav", path.string(), "trim", "0", "0"});
}

// Matches a whole line, not a part of one.
bool LogLines::contains(std::string_view line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

}  // namespace tarnwick::testing
