/*
 * Exercises the voice folder on disk through real temporary files. The first save creates the
 * folder and records the owner key in store.txt; each note's voices then live in their own JSON
 * file under notes, beside a separate people file. Loading has a side effect: a file that cannot
 * be decoded is renamed with a .corrupt ending and treated as absent, so the order of reads and
 * file checks matters. Owner keys and the on/off setting are tested apart from this.
 */
#include "tarnwick/voices/voice-store.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// The lookup finds nothing for any name, so the paths under test depend on the given home alone
// and not on the machine running them.
platform::FolderEnvironment homeAt(const fs::path& home) {
    return {[](const std::string&) -> std::optional<std::string> { return std::nullopt; }, [home] { return home; }};
}

// Only the person differs between calls, so comparing whole values tells which save is on disk.
// The component 0.5 is exact in binary and comes back equal after being written as text.
NoteVoices oneSpeaker(const std::string& person) {
    NoteVoices voices;
    voices.speakers[1] = {std::vector<float>(256, 0.5f), 3, "mic", VoiceSource::typed, person, std::nullopt, std::nullopt, {}};
    return voices;
}

TEST(VoiceStore, OwnerKeysAndFolder) {
    const auto environment = homeAt("/home/ada");
    EXPECT_EQ(VoiceStore::ownerKey("/home/ada", environment), "~");
    EXPECT_EQ(VoiceStore::ownerKey("/home/ada/", environment), "~");
    EXPECT_EQ(VoiceStore::ownerKey("/home/ada/quill", environment), "~/quill");
    EXPECT_EQ(VoiceStore::ownerKey("/home/ada/./notes/../quill", environment), "~/quill");
    // Shares the characters "/home/ada" with the home but is another folder, so the comparison has
    // to go by whole path components.
    EXPECT_EQ(VoiceStore::ownerKey("/home/adam/quill", environment), "/home/adam/quill");
    EXPECT_EQ(VoiceStore::ownerKey("/mnt/disk/quill", environment), "/mnt/disk/quill");
    EXPECT_EQ(VoiceStore::defaultDirectory(homeAt("/home/ada")), "/home/ada/.local/share/Quillbay/voices");
}

TEST(VoiceStore, ReadsWritesAndSetsAsideWhatItCannotDecode) {
    TemporaryFolder folder;
    VoiceStore store{folder / "voices", "~/quill"};
    EXPECT_EQ(store.loadPeople(), PeopleFile{});
    EXPECT_TRUE(store.noteIDs().empty());
    EXPECT_FALSE(fs::exists(folder / "voices"));  // reading creates nothing

    store.save(oneSpeaker("P1"), "a");
    EXPECT_EQ(readFile(folder / "voices" / "store.txt"), "~/quill\n");
    // A second store on the same folder with another owner key: its save goes through, but the
    // recorded key stays that of the first.
    VoiceStore other{folder / "voices", "~/elsewhere"};
    other.save(oneSpeaker("P2"), "b");
    EXPECT_EQ(store.recordedStore(), "~/quill");  // never rewritten
    EXPECT_EQ(store.voices("a"), oneSpeaker("P1"));

    // Neither name ends in .json, so neither counts as a note; d.json.corrupt stands for a file
    // already set aside.
    writeFile(folder / "voices" / "notes" / "c.txt", "x");
    writeFile(folder / "voices" / "notes" / "d.json.corrupt", "x");
    EXPECT_EQ(store.noteIDs(), (std::vector<std::string>{"a", "b"}));

    // A truncated file is set aside, replacing an older one of that name.
    const std::string whole = readFile(folder / "voices" / "notes" / "b.json");
    writeFile(folder / "voices" / "notes" / "b.json.corrupt", "older");
    writeFile(folder / "voices" / "notes" / "b.json", whole.substr(0, whole.size() / 2));
    // This call is what sets the broken b.json aside, so the two checks after it depend on it.
    // Only a is left to return.
    EXPECT_EQ(store.allVoices().size(), 1u);
    EXPECT_EQ(readFile(folder / "voices" / "notes" / "b.json.corrupt"), whole.substr(0, whole.size() / 2));
    EXPECT_FALSE(fs::exists(folder / "voices" / "notes" / "b.json"));

    // Well-formed JSON, yet still set aside: parsing alone is not enough for a people file to be
    // accepted.
    writeFile(store.peopleFile(), R"({"version": 1, "people": []})");
    EXPECT_EQ(store.loadPeople(), PeopleFile{});
    EXPECT_TRUE(fs::exists(store.peopleFile().string() + ".corrupt"));
    PeopleFile people;
    people.people.push_back({"P1", "Ann", "2025-03-01T09:30:00Z", {{"a", 1}}});
    store.savePeople(people);
    EXPECT_EQ(store.loadPeople(), people);

    // Moves replace the target only when the source exists.
    store.move("x", "a");
    // There is no file for x, so the move must leave a as it was instead of removing the target
    // first.
    EXPECT_EQ(store.voices("a"), oneSpeaker("P1"));
    store.save(oneSpeaker("P3"), "c");
    store.move("c", "a");
    EXPECT_EQ(store.voices("a"), oneSpeaker("P3"));
    EXPECT_EQ(store.voices("c"), std::nullopt);
    store.remove("a");
    EXPECT_EQ(store.voices("a"), std::nullopt);

    store.deleteAll();
    EXPECT_EQ(store.recordedStore(), std::nullopt);
    EXPECT_FALSE(fs::exists(folder / "voices"));
}

// An unset key reads as off, so recognition starts only after the setting has been turned on.
TEST(VoiceSettings, OffUntilSet) {
    auto defaults = platform::UserDefaults::volatileDomain();
    EXPECT_FALSE(VoiceSettings::isEnabled(*defaults));
    defaults->setBool("speakerRecognitionEnabled", true);
    EXPECT_TRUE(VoiceSettings::isEnabled(*defaults));
}

}  // namespace
}  // namespace tarnwick
