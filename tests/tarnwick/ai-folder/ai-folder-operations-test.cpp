/*
 * Exercises adding, removing, clearing, forgetting and syncing the members of a store's AI folder,
 * on real files in a temporary folder. Each test fills a FolderStore with notes, runs operations
 * on its AIFolder, then compares the files under for-ai and the manifest with what is expected.
 * The manifest tells the system's copies from the user's files, so a file it does not list has to
 * survive every operation here. Notes are changed or deleted in the store between calls to make
 * copies stale, and members are read back through the same AIFolder, so its cache is under test as
 * well.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "support/support.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {

// Shown by failed expectations.
void PrintTo(const AIFolderSyncReport& report, std::ostream* out) {
    *out << "refreshed " << report.refreshed << ", removed " << report.removed << ", unchanged " << report.unchanged;
}

namespace {

namespace fs = std::filesystem;
using testing::filesUnder;
using testing::putNested;
using testing::storeErrorOf;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// A store of nested notes and its AI folder, made by the test.
struct FolderStore {
    // Declaration order matters: the store's path comes from folder and aiFolder is built from
    // store. On the way out the temporary folder is destroyed last.
    TemporaryFolder folder;
    Store store{folder / "store"};
    AIFolder aiFolder{store};

    fs::path forAI() const { return aiFolder.directory(); }
    void note(const std::string& id, const std::string& transcript = "[speaker 1] hello\n",
              const std::string& sourceUUID = "") {
        // An empty sourceUUID stands for "uuid-" plus the id, so note("b", "") is a note with an
        // empty transcript and the UUID "uuid-b".
        putNested(store.root(), id, sourceUUID.empty() ? "uuid-" + id : sourceUUID, transcript,
                  {{id + ".m4a", "audio of " + id}});
    }
    // The note with media pointing at its audio file.
    void noteWithMedia(const std::string& id) {
        // The note is written twice: putNested lays out the folder and the audio file, and the
        // second write adds the media path, which starts at the store's root.
        Note written = putNested(store.root(), id, "uuid-" + id, "words\n", {{id + ".m4a", "audio of " + id}});
        written.media = "notes/" + id + "/" + id + ".m4a";
        testing::put(store.notesDir() / id / (id + ".md"), written);
    }
    std::string manifest() const { return readFile(aiFolder.manifestPath()); }
    std::vector<std::string> files() const { return filesUnder(forAI()); }
    std::optional<AIMember> member(const std::string& id) const {
        // state has to stay alive while the pointer from trusted() is used, and the entry is
        // returned as a copy. An unknown id and an untrusted manifest both give nothing.
        const AIFolder::Folder state = aiFolder.inspect();
        const AIFolderManifest* manifest = state.trusted();
        if (!manifest) return std::nullopt;
        for (const auto& entry : manifest->members) {
            if (entry.id == id) return entry;
        }
        return std::nullopt;
    }
};


TEST(AIFolderOperations, AddThenRemoveLeavesOnlyTheUsersFiles) {
    FolderStore s;
    s.note("a");
    s.note("b", "");
    // The user's files are there before the first add, one of them in the very folder that a's
    // copies go into.
    fs::create_directories(s.forAI() / "a");
    writeFile(s.forAI() / "a" / "mine.txt", "the user's");
    writeFile(s.forAI() / "notes.md", "the user's too");

    s.aiFolder.add("a", false);
    s.aiFolder.add("b", false);
    EXPECT_EQ(s.aiFolder.members(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(s.aiFolder.contains("a"));
    EXPECT_FALSE(s.aiFolder.contains("A"));
    EXPECT_EQ(s.aiFolder.count(), 2u);
    // b has an empty transcript, so there is no b.txt. The user's two files stand next to the
    // copies without being taken over.
    EXPECT_EQ(s.files(), (std::vector<std::string>{".quillbay.json", "AGENTS.md", "CLAUDE.md", "a/a.md", "a/a.txt",
                                                   "a/mine.txt", "b/b.md", "notes.md"}));
    EXPECT_EQ(readFile(s.forAI() / "a" / "a.txt"), "[speaker 1] hello\n");

    // A copy changed by someone is the system's still, and goes with the member.
    writeFile(s.forAI() / "a" / "a.md", "edited");
    // Removing a deletes a.md and a.txt but keeps the folder because of mine.txt, while b's folder
    // holds nothing else and goes too. The guides and the manifest stay even with no members left;
    // clear is what takes them away.
    s.aiFolder.remove("a");
    s.aiFolder.remove("b");
    EXPECT_EQ(s.aiFolder.members(), std::vector<std::string>{});
    EXPECT_EQ(s.files(), (std::vector<std::string>{".quillbay.json", "AGENTS.md", "CLAUDE.md", "a/mine.txt", "notes.md"}));
    EXPECT_FALSE(fs::exists(s.forAI() / "b"));

    s.aiFolder.clear();
    EXPECT_EQ(s.files(), (std::vector<std::string>{"a/mine.txt", "notes.md"}));
    // With the user's two files gone, a fresh add and clear leave nothing in for-ai, and the
    // folder itself has to go.
    fs::remove_all(s.forAI() / "a");
    fs::remove(s.forAI() / "notes.md");
    s.aiFolder.add("a", false);
    s.aiFolder.clear();
    EXPECT_FALSE(fs::exists(s.forAI())) << "nothing of the user's was left";
}

TEST(AIFolderOperations, RefusesWhatCannotBeAMemberWithItsSentence) {
    FolderStore s;
    // The two ids differ only in letter case, so this test needs a file system that keeps them
    // apart.
    s.note("Abc");
    s.note("abc");
    putNested(s.store.root(), "it's", "uuid-q", "x\n");
    struct Case {
        std::string id;
        std::string sentence;
    };
    // The sentence puts the id in single quotes, but in double quotes when the id holds an
    // apostrophe itself, as in it's/x.
    const std::vector<Case> refusals = {
        {"a/b", "'a/b' cannot be added to the AI folder: it is not a plain file name"},
        {".hidden", "'.hidden' cannot be added to the AI folder: it is not a plain file name"},
        {"it's/x", "\"it's/x\" cannot be added to the AI folder: it is not a plain file name"},
        {"nothing", "no note with id 'nothing'"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(storeErrorOf([&] { s.aiFolder.add(c.id, false); }), c.sentence);
    }
    // A refused add has to fail before it creates anything, so for-ai does not exist yet.
    EXPECT_FALSE(fs::exists(s.forAI()));

    s.aiFolder.add("Abc", false);
    const std::string before = s.manifest();
    EXPECT_EQ(storeErrorOf([&] { s.aiFolder.add("abc", false); }),
              "'abc' cannot be added beside 'Abc': the two would be the same folder where letter case is ignored (as on the file systems other computers share)");
    EXPECT_EQ(s.manifest(), before);
    EXPECT_FALSE(fs::exists(s.forAI() / "abc"));

    // The same unchanged note again writes nothing; a changed one is refreshed in place.
    struct stat first {};
    ::stat(s.aiFolder.manifestPath().c_str(), &first);
    s.aiFolder.add("Abc", false);
    struct stat second {};
    ::stat(s.aiFolder.manifestPath().c_str(), &second);
    // A manifest replaced by a new file would normally have another inode, so the same number
    // shows that the old file was left in place.
    EXPECT_EQ(first.st_ino, second.st_ino);
    writeFile(s.store.notesDir() / "Abc" / "Abc.txt", "new words\n");
    // Adding it's between the two adds of Abc shows that a refreshed member keeps its place: the
    // order stays Abc, it's.
    s.aiFolder.add("it's", false);
    s.aiFolder.add("Abc", false);
    EXPECT_EQ(s.aiFolder.members(), (std::vector<std::string>{"Abc", "it's"}));
    EXPECT_EQ(readFile(s.forAI() / "Abc" / "Abc.txt"), "new words\n");

    // A plain file now holds the folder's name. The add must refuse and leave its bytes as they
    // are.
    fs::remove_all(s.forAI());
    writeFile(s.forAI(), "a file");
    EXPECT_EQ(storeErrorOf([&] { s.aiFolder.add("Abc", false); }),
              s.forAI().string() + " is in the way: it is not a folder Quillbay can use");
    EXPECT_EQ(readFile(s.forAI()), "a file");
}

TEST(AIFolderOperations, AnUntrustedManifestIsSetAsideOnlyByAdd) {
    FolderStore s;
    s.note("a");
    s.note("b");
    s.aiFolder.add("a", false);
    // This is valid JSON without the keys a manifest needs, so it is not trusted, and the record
    // of which copies are the system's is lost with it.
    writeFile(s.aiFolder.manifestPath(), "{\"about\": \"hand-edited\"}");
    const auto before = s.files();

    // Without a trusted manifest nothing can be shown to be the system's, so the calls down to
    // sync act as if there were no members: they delete nothing, rewrite nothing and raise no
    // error.
    EXPECT_EQ(s.aiFolder.members(), std::vector<std::string>{});
    s.aiFolder.remove("a");
    s.aiFolder.forget("a");
    s.aiFolder.clear();
    EXPECT_EQ(s.aiFolder.sync(true), AIFolderSyncReport{});
    EXPECT_EQ(s.files(), before);
    EXPECT_EQ(s.manifest(), "{\"about\": \"hand-edited\"}");

    // The add needs a manifest to write, so it moves the untrusted one to a .corrupt- name and
    // starts a new one that holds b alone.
    s.aiFolder.add("b", false);
    EXPECT_EQ(s.aiFolder.members(), std::vector<std::string>{"b"});
    std::vector<std::string> setAside;
    for (const auto& name : testing::namesIn(s.forAI())) {
        if (name.starts_with(".quillbay.json.corrupt-")) setAside.push_back(name);
    }
    ASSERT_EQ(setAside.size(), 1u);
    EXPECT_EQ(readFile(s.forAI() / setAside[0]), "{\"about\": \"hand-edited\"}");
    EXPECT_TRUE(fs::exists(s.forAI() / "a" / "a.md")) << "the old member's copies stay, unowned";
    ASSERT_TRUE(s.member("b"));
    // The guide files were still on disk from the first add. The new manifest lists two guides
    // again, and that is what lets clear delete an unedited one.
    EXPECT_EQ(s.aiFolder.inspect().trusted()->guides.size(), 2u);

    // Clearing leaves the set-aside manifest and a guide the user edited, and so for-ai.
    writeFile(s.forAI() / "CLAUDE.md", "my own guide");
    // AGENTS.md is unedited and goes. An edited guide stays, unlike an edited member copy, which
    // is deleted with its member.
    s.aiFolder.clear();
    EXPECT_EQ(s.files(), (std::vector<std::string>{setAside[0], "CLAUDE.md", "a/a.md", "a/a.txt"}));
}

TEST(AIFolderOperations, MembersComeFromTheCacheWhileTheManifestIsUnchanged) {
    FolderStore s;
    s.note("a");
    // This call could cache an empty answer before there is a manifest; the add that follows must
    // still be seen.
    EXPECT_EQ(s.aiFolder.members(), std::vector<std::string>{});
    s.aiFolder.add("a", false);
    EXPECT_EQ(s.aiFolder.members(), std::vector<std::string>{"a"});
    // The same bytes at the same stamp are not read again: a manifest edited in place and
    // given back its size, time and inode still answers from the cache.
    struct stat before {};
    ::lstat(s.aiFolder.manifestPath().c_str(), &before);
    std::string text = s.manifest();
    const auto at = text.find("\"id\": \"a\"");
    ASSERT_NE(at, std::string::npos);
    // Both strings are nine characters long, so the size of the file does not change.
    text.replace(at, 9, "\"id\": \"z\"");
    {
        // Mode "r+" writes over the bytes without truncating or replacing the file, which keeps
        // the inode. Closing it flushes the data before the times are set back; a later write
        // would change them again.
        std::FILE* file = std::fopen(s.aiFolder.manifestPath().c_str(), "r+");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
    timespec times[2] = {before.st_atim, before.st_mtim};
    ::utimensat(AT_FDCWD, s.aiFolder.manifestPath().c_str(), times, 0);
    // The file says z by now, so this answer can only come from the cache. The change time cannot
    // be set back like the other two, so the cache must not compare it.
    EXPECT_EQ(s.aiFolder.members(), std::vector<std::string>{"a"});
    // Any other stamp reads the manifest again.
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ::utimensat(AT_FDCWD, s.aiFolder.manifestPath().c_str(), times, 0);
    // One nanosecond is enough. The remainder keeps tv_nsec in its valid range by turning
    // 999999999 into 0. The entry is trusted although its files are still named after a.
    EXPECT_EQ(s.aiFolder.members(), std::vector<std::string>{"z"});

    // A link for for-ai is unusable: no members, nothing synced, adding refused.
    FolderStore linked;
    linked.note("a");
    fs::create_directories(linked.folder / "elsewhere");
    // The note comes first because writing it creates the store folder that this link has to sit
    // in.
    fs::create_symlink(linked.folder / "elsewhere", linked.forAI());
    EXPECT_EQ(linked.aiFolder.members(), std::vector<std::string>{});
    EXPECT_EQ(linked.aiFolder.sync(false), AIFolderSyncReport{});
    EXPECT_EQ(storeErrorOf([&] { linked.aiFolder.add("a", false); }),
              linked.forAI().string() + " is in the way: it is not a folder Quillbay can use");
    EXPECT_TRUE(fs::is_empty(linked.folder / "elsewhere"));
}

TEST(AIFolderOperations, SyncDropsWhatIsGoneAndRefreshesTheRest) {
    FolderStore s;
    for (const char* id : {"gone-folder", "gone-note", "reused", "unreadable", "changed", "same", "blocked"}) s.note(id);
    s.noteWithMedia("media");
    for (const char* id : {"gone-folder", "gone-note", "reused", "unreadable", "changed", "same", "blocked", "media"}) {
        s.aiFolder.add(id, false);
    }
    // The transcript of "blocked" goes, so its copy goes; when it comes back, a file of the
    // user's sits at its name.
    fs::remove(s.store.notesDir() / "blocked" / "blocked.txt");
    // The report reads refreshed, removed, unchanged. blocked counts as refreshed although its
    // copy was taken away and none was made; the other seven members are untouched.
    EXPECT_EQ(s.aiFolder.sync(false), (AIFolderSyncReport{1, 0, 7}));
    EXPECT_FALSE(fs::exists(s.forAI() / "blocked" / "blocked.txt"));
    writeFile(s.store.notesDir() / "blocked" / "blocked.txt", "words again\n");
    writeFile(s.forAI() / "blocked" / "blocked.txt", "the user's own");

    // These copies are deleted by hand while the note is still in the store. Sync takes that as
    // leaving the AI folder, not as damage to repair.
    fs::remove_all(s.forAI() / "gone-folder");
    fs::remove_all(s.store.notesDir() / "gone-note");
    fs::remove_all(s.store.notesDir() / "reused");
    // The id is the same but the source UUID is not, so this is another recording and the member
    // is dropped instead of being given its words.
    s.note("reused", "other words\n", "another-recording");
    // The note file is there but cannot be read, which does not prove that the note is gone.
    writeFile(s.store.notesDir() / "unreadable" / "unreadable.md", "not a note at all");
    writeFile(s.store.notesDir() / "changed" / "changed.txt", "changed words\n");

    // Copies made: changed's transcript and media's audio, now that media is included.
    const AIFolderSyncReport report = s.aiFolder.sync(true);
    // Of eight members, changed and media are refreshed; gone-folder, gone-note and reused are
    // removed; unreadable, same and blocked are unchanged. blocked counts as unchanged because no
    // copy was made, even though its entry now records the name that is taken.
    EXPECT_EQ(report, (AIFolderSyncReport{2, 3, 3}));
    EXPECT_EQ(s.aiFolder.members(), (std::vector<std::string>{"unreadable", "changed", "same", "blocked", "media"}));
    EXPECT_FALSE(fs::exists(s.forAI() / "gone-folder")) << "nothing is copied back";
    EXPECT_FALSE(fs::exists(s.forAI() / "gone-note"));
    EXPECT_FALSE(fs::exists(s.forAI() / "reused"));
    EXPECT_EQ(readFile(s.forAI() / "changed" / "changed.txt"), "changed words\n");
    EXPECT_EQ(readFile(s.forAI() / "media" / "media.m4a"), "audio of media") << "media came with the new choice";
    EXPECT_EQ(s.member("blocked")->blocked, std::vector<std::string>{"blocked.txt"});
    EXPECT_EQ(readFile(s.forAI() / "blocked" / "blocked.txt"), "the user's own");
    EXPECT_TRUE(fs::exists(s.forAI() / "unreadable" / "unreadable.md")) << "a note that may still exist keeps its copies";

    // The same choice again finds nothing to do: five members are left, and a name that is still
    // blocked does not count as a refresh.
    EXPECT_EQ(s.aiFolder.sync(true), (AIFolderSyncReport{0, 0, 5}));
    EXPECT_EQ(s.aiFolder.sync(false), (AIFolderSyncReport{1, 0, 4})) << "the media copy goes again";
    EXPECT_FALSE(fs::exists(s.forAI() / "media" / "media.m4a"));
}

TEST(AIFolderOperations, ASyncThatFailsForOneMemberStillWritesTheOthers) {
    FolderStore s;
    // An id so long that no temporary can be made beside its copies: they can only be adopted.
    const std::string id(248, 'l');
    // With .txt added the name is 252 bytes long, which fits the usual limit of 255 for one name
    // but leaves just three bytes for anything a temporary would add.
    s.note(id);
    s.note("b");
    fs::create_directories(s.forAI() / id);
    // Copies with the same bytes are laid out beforehand, so the add can take them over without
    // writing them.
    for (const std::string& name : {id + ".md", id + ".txt"}) fs::copy_file(s.store.notesDir() / id / name, s.forAI() / id / name);
    s.aiFolder.add(id, false);
    s.aiFolder.add("b", false);
    // Both copies are stale now and have to be written again, which fails for the long id and
    // works for b.
    writeFile(s.store.notesDir() / id / (id + ".txt"), "new words\n");
    writeFile(s.store.notesDir() / "b" / "b.txt", "new b\n");

    // The failing member comes first in the manifest, yet the error may be raised only once b is
    // copied and the manifest is saved.
    const std::string error = storeErrorOf([&] { s.aiFolder.sync(false); });
    EXPECT_TRUE(error.starts_with("could not copy ")) << error;
    EXPECT_TRUE(error.ends_with(": File name too long")) << error;
    EXPECT_EQ(readFile(s.forAI() / "b" / "b.txt"), "new b\n");
    EXPECT_TRUE(s.aiFolder.isUpToDate(*s.member("b"), false)) << "b's refresh is in the manifest";
    // An entry that still counts as out of date is what makes a later sync try this member again.
    EXPECT_FALSE(s.aiFolder.isUpToDate(*s.member(id), false)) << "the failed member kept its old entry";
    EXPECT_EQ(s.aiFolder.members(), (std::vector<std::string>{id, "b"}));
}

}  // namespace
}  // namespace tarnwick
