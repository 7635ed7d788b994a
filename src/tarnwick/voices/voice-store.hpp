#pragma once
// The voices folder of this computer: people.json, one notes/<noteID>.json per note and
// store.txt, the owner key of the note store the data belongs to. No cache: every
// operation goes to the folder. A file that cannot be decoded is set aside as
// "<name>.corrupt" and reads as missing.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults/user-defaults.hpp"
#include "platform/folders/folders.hpp"
#include "tarnwick/voices/voice-files.hpp"

namespace tarnwick {

struct VoiceStore {
    std::filesystem::path directory;
    // Owner key written to store.txt by the first write; none records no owner.
    std::optional<std::string> storeKey;

    // Application Support / "Quillbay/voices"; creates nothing.
    static std::filesystem::path defaultDirectory(const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());
    // "~" for the home folder, "~/rest" inside it, else the full path.
    static std::string ownerKey(const std::filesystem::path& root,
                                const platform::FolderEnvironment& environment = platform::FolderEnvironment::live());

    // store.txt trimmed; none when it cannot be read as UTF-8.
    std::optional<std::string> recordedStore() const;
    // An empty file (version 1) when people.json is missing, unreadable or refused.
    PeopleFile loadPeople() const;
    // Throws for the folder of the file, the encoding and the atomic write; the old file stays whole.
    void savePeople(const PeopleFile& file) const;
    std::optional<NoteVoices> voices(const std::string& noteID) const;
    void save(const NoteVoices& voices, const std::string& noteID) const;
    // Every readable, decodable voice file by note id.
    std::map<std::string, NoteVoices> allVoices() const;
    // Names in notes/ ending in ".json", without it, ascending.
    std::vector<std::string> noteIDs() const;
    // Replaces to's voice file with from's, when from has one. Failures are ignored.
    void move(const std::string& from, const std::string& to) const;
    void remove(const std::string& noteID) const;
    void deleteAll() const;

    // The readers behind the loads: the decoded file; none when it is missing or unreadable,
    // and none (the file set aside) when it is refused.
    std::optional<PeopleFile> readPeople(const std::filesystem::path& file) const;
    std::optional<NoteVoices> readVoices(const std::filesystem::path& file) const;

    std::filesystem::path peopleFile() const { return directory / "people.json"; }
    std::filesystem::path voiceFile(const std::string& noteID) const { return directory / "notes" / (noteID + ".json"); }

private:
    void write(const platform::JsonValue& json, const std::filesystem::path& file) const;
};

namespace VoiceSettings {

// A boolean key of the user defaults, without the application's key prefix.
inline constexpr std::string_view enabledKey = "speakerRecognitionEnabled";
// False when never set.
bool isEnabled(const platform::UserDefaults& defaults);

}  // namespace VoiceSettings
}  // namespace tarnwick
