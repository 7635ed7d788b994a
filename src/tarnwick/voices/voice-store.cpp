/*
 * Keeps the voice data as JSON files below one directory. People and note voices share one reader,
 * which treats a file that cannot be read differently from one that cannot be decoded, and one
 * writer, which prepares the folders and the owner record before the atomic write. Moves and
 * removals ignore filesystem errors, whereas a failed save throws to the caller.
 */
#include "tarnwick/voices/voice-store.hpp"

#include <algorithm>
#include <system_error>

#include "platform/files/files.hpp"
#include "platform/unicode/unicode.hpp"

namespace tarnwick {
namespace fs = std::filesystem;
using platform::JsonValue;

namespace {

// A file that cannot be read is left where it is; one that is read but fails to parse or decode is
// renamed. Both give none. Exceptions of other types pass through.
template <class Decode>
auto readFile(const fs::path& file, Decode decode) -> std::optional<decltype(decode(JsonValue()))> {
    auto bytes = platform::readWholeFile(file);
    if (!bytes) return std::nullopt;
    try {
        return decode(JsonValue::parse(*bytes));
    } catch (const VoiceDecodingError&) {
    } catch (const platform::JsonError&) {
    }
    // Set aside, never read again; the next write starts a fresh file.
    std::error_code ignored;
    // For example, people.json becomes people.json.corrupt. An older copy is removed first, so
    // just the latest is kept, and the new ending keeps it out of noteIDs().
    const fs::path aside = file.string() + ".corrupt";
    fs::remove(aside, ignored);
    fs::rename(file, aside, ignored);
    return std::nullopt;
}

}  // namespace

fs::path VoiceStore::defaultDirectory(const platform::FolderEnvironment& environment) {
    return platform::applicationSupportFolder(environment) / "Quillbay" / "voices";
}

std::string VoiceStore::ownerKey(const fs::path& root, const platform::FolderEnvironment& environment) {
    return platform::abbreviatingHome(root, environment);
}

std::optional<std::string> VoiceStore::recordedStore() const {
    auto bytes = platform::readWholeFile(directory / "store.txt");
    if (!bytes || !platform::isValidUtf8(*bytes)) return std::nullopt;
    // write() ends the key with a newline, so it has to be trimmed before it can equal an owner
    // key.
    return platform::trimmingWhitespaceAndNewlines(*bytes);
}

std::optional<PeopleFile> VoiceStore::readPeople(const fs::path& file) const { return readFile(file, peopleFileFromJson); }

std::optional<NoteVoices> VoiceStore::readVoices(const fs::path& file) const { return readFile(file, noteVoicesFromJson); }

PeopleFile VoiceStore::loadPeople() const { return readPeople(peopleFile()).value_or(PeopleFile{}); }

std::optional<NoteVoices> VoiceStore::voices(const std::string& noteID) const { return readVoices(voiceFile(noteID)); }

void VoiceStore::write(const JsonValue& json, const fs::path& file) const {
    std::error_code ignored;
    fs::create_directories(directory, ignored);
    // An existing store.txt is left alone, so a different storeKey does not replace the owner
    // already recorded.
    if (storeKey && !fs::exists(directory / "store.txt", ignored)) {
        try {
            platform::writeFileAtomically(directory / "store.txt", *storeKey + "\n");
        } catch (const std::exception&) {
            // The ownership record is best effort; the data itself must not wait for it.
        }
    }
    // This overload throws, so a folder that cannot be created stops the save here, unlike the
    // attempt above.
    fs::create_directories(file.parent_path());
    platform::writeFileAtomically(file, json.dumpPrettySorted());
}

void VoiceStore::savePeople(const PeopleFile& file) const { write(toJson(file), peopleFile()); }

void VoiceStore::save(const NoteVoices& voices, const std::string& noteID) const { write(toJson(voices), voiceFile(noteID)); }

std::map<std::string, NoteVoices> VoiceStore::allVoices() const {
    std::map<std::string, NoteVoices> out;
    // The ids are collected before any file is read, so setting a refused file aside cannot
    // disturb the directory walk. That note is then absent from the map.
    for (const std::string& id : noteIDs()) {
        if (auto voices = this->voices(id)) out.emplace(id, std::move(*voices));
    }
    return out;
}

std::vector<std::string> VoiceStore::noteIDs() const {
    std::vector<std::string> out;
    std::error_code error;
    // A missing folder sets error and gives an empty list; an error midway ends the walk with the
    // names found so far. The file "a1.json" gives "a1".
    for (fs::directory_iterator it(directory / "notes", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.ends_with(".json")) out.push_back(name.substr(0, name.size() - 5));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void VoiceStore::move(const std::string& from, const std::string& to) const {
    std::error_code ignored;
    // Checked before the removal, so a missing source leaves the target's file untouched.
    if (!fs::exists(voiceFile(from), ignored)) return;
    fs::remove(voiceFile(to), ignored);
    fs::rename(voiceFile(from), voiceFile(to), ignored);
}

void VoiceStore::remove(const std::string& noteID) const {
    std::error_code ignored;
    fs::remove(voiceFile(noteID), ignored);
}

// Removes store.txt along with the data, so the next write records its own storeKey, if it has
// one.
void VoiceStore::deleteAll() const {
    std::error_code ignored;
    fs::remove_all(directory, ignored);
}

bool VoiceSettings::isEnabled(const platform::UserDefaults& defaults) { return defaults.boolean(enabledKey).value_or(false); }

}  // namespace tarnwick
