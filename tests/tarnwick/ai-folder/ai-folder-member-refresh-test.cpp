/*
 * Follows the copies of one recording through AIFolder::bringUpToDate, which takes the previous
 * AIMember, the note and the media choice, and returns a new member and whether anything was
 * written. That member is the memory between calls: copied files with stamps of copy and source,
 * names blocked by a person's file, and sources watched for a later change. Tests hand each result
 * to the next call, and isUpToDate checks it against the disk. Unequal stamps lead to a comparison
 * of bytes up to a size limit, and a differing file the member does not list is left alone.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::filesUnder;
using testing::noteOf;
using testing::put;
using testing::storeErrorOf;
using testsupport::readFile;
using testsupport::runCommand;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// A store with notes written by hand, and its AI folder.
struct RefreshStore {
    TemporaryFolder folder;
    // The order of these members matters: the store lies inside the temporary folder, and the AI
    // folder is made from the store.
    Store store{folder / "store"};
    AIFolder aiFolder{store};

    RefreshStore() { fs::create_directories(aiFolder.directory()); }

    // A nested note with a transcript of text (none when empty) and the named files of its
    // folder (name, bytes) for media and video to point at.
    LocatedNote nested(const std::string& id, const std::string& transcript,
                       const std::vector<std::pair<std::string, std::string>>& files = {}) {
        fs::path file;
        Note note = testing::putNested(store.root(), id, "uuid-" + id, transcript, files, &file);
        return {file, note};
    }
    // Rewrites the note file after its fields changed.
    void rewrite(LocatedNote& located) { put(located.path, located.note); }

    fs::path member(const std::string& id) const { return aiFolder.memberDirectory(id); }
    // Reads the disk and not the member, so files of the person's show up too. The names are
    // expected in sorted order, which puts n-video.m4a before n.m4a.
    std::vector<std::string> copies(const std::string& id) const { return filesUnder(member(id)); }

    // With strict set, a person's file at a wanted name makes the call throw. Without it the call
    // leaves that file, goes on with the others and lists the name in blocked.
    AIFolder::Refreshed refresh(const std::optional<AIMember>& previous, const LocatedNote& found, bool includeMedia,
                                bool strict = false) {
        return aiFolder.bringUpToDate(previous, found.note.id, found, includeMedia, strict);
    }
};

// Keeps the member's own order, which is note, transcript, audio, video, and so differs from the
// sorted names that copies gives.
std::vector<std::string> namesOf(const AIMember& member) {
    std::vector<std::string> names;
    for (const auto& file : member.files) names.push_back(file.name);
    return names;
}

TEST(AIFolderMemberRefresh, WantsTheCopiesTheNoteAndMediaChoiceGive) {
    struct Case {
        std::string name;
        // Empty means that no transcript file is made at all, which is different from a file of
        // blanks.
        std::string transcript;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> media, video;
        bool includeMedia = true;
        // The copies are in name order and the roles in the member's order, so the two lists do
        // not match up by position.
        std::vector<std::string> copies;
        std::vector<AIFileRole> roles;
        // Counts sources that give no copy now but may do so later: one for a blank transcript,
        // two when both audio and video are missing.
        std::size_t watched = 0;
    };
    using enum AIFileRole;
    // The rows fix the naming rule. A copy takes the note's id and the source's extension in lower
    // case, or m4a for audio and mov for video when the source has none. A video that would get
    // the audio's name becomes n-video.m4a, and one file given as both audio and video is copied
    // once, as audio. Media outside the note's folder is neither copied nor watched.
    const std::vector<Case> cases = {
        {"the note alone", "", {}, std::nullopt, std::nullopt, true, {"n.md"}, {note}},
        {"a transcript", "words\n", {}, std::nullopt, std::nullopt, true, {"n.md", "n.txt"}, {note, transcript}},
        {"a blank transcript is watched", " \n\n", {}, std::nullopt, std::nullopt, true, {"n.md"}, {note}, 1},
        {"audio and video", "words", {{"n.m4a", "aac"}, {"n.mov", "movie"}}, "notes/n/n.m4a", "notes/n/n.mov", true,
         {"n.m4a", "n.md", "n.mov", "n.txt"}, {note, transcript, audio, video}},
        {"media switched off", "words", {{"n.m4a", "aac"}, {"n.mov", "movie"}}, "notes/n/n.m4a", "notes/n/n.mov", false,
         {"n.md", "n.txt"}, {note, transcript}},
        {"audio and video of one file", "", {{"n.m4a", "aac"}}, "notes/n/n.m4a", "notes/n/n.m4a", true,
         {"n.m4a", "n.md"}, {note, audio}},
        {"an extension in capitals", "", {{"n.M4A", "aac"}}, "notes/n/n.M4A", std::nullopt, true, {"n.m4a", "n.md"}, {note, audio}},
        {"no extension", "", {{"sound", "aac"}, {"movie", "mov"}}, "notes/n/sound", "notes/n/movie", true,
         {"n.m4a", "n.md", "n.mov"}, {note, audio, video}},
        {"a video that is an m4a file", "", {{"a.m4a", "aac"}, {"v.m4a", "movie"}}, "notes/n/a.m4a", "notes/n/v.m4a", true,
         {"n-video.m4a", "n.m4a", "n.md"}, {note, audio, video}},
        {"missing media is watched", "", {}, "notes/n/n.m4a", "notes/n/n.mov", true, {"n.md"}, {note}, 2},
        {"media outside the note's folder", "", {}, "../outside.m4a", std::nullopt, true, {"n.md"}, {note}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RefreshStore s;
        // From the store's root, ../outside.m4a leads to this file. It does exist, so the last row
        // leaves it out because of where it lies and not because it is missing.
        writeFile(s.folder / "outside.m4a", "not the store's");
        LocatedNote found = s.nested("n", c.transcript, c.files);
        // The paths go into the note in memory, which is handed to the refresh, and through
        // rewrite into the file on disk, which is the source of n.md. The two have to agree.
        found.note.media = c.media;
        found.note.video = c.video;
        s.rewrite(found);
        auto result = s.refresh(std::nullopt, found, c.includeMedia);
        EXPECT_TRUE(result.wrote);
        EXPECT_EQ(s.copies("n"), c.copies);
        std::vector<AIFileRole> roles;
        for (const auto& file : result.member.files) {
            roles.push_back(file.role);
            EXPECT_EQ(readFile(s.member("n") / file.name), readFile(*file.source)) << file.name;
            EXPECT_EQ(file.sourceStamp, AIFileStamp::of(*file.source, true));
            EXPECT_EQ(file.stamp, AIFileStamp::of(s.member("n") / file.name, false));
            // A member's copies are recognised by their stamps and by comparing bytes with the
            // source, so no digest is recorded for them.
            EXPECT_EQ(file.sha256, std::nullopt);
        }
        EXPECT_EQ(roles, c.roles);
        EXPECT_EQ(result.member.files[0].source, Store::resolve(found.path.string()));
        EXPECT_EQ(result.member.watched.size(), c.watched);
        EXPECT_EQ(result.member.sourceUUID, "uuid-n");
        EXPECT_EQ(result.member.includesMedia, c.includeMedia);
        EXPECT_TRUE(result.member.blocked.empty());
        EXPECT_TRUE(s.aiFolder.isUpToDate(result.member, c.includeMedia));
        // The media choice is part of what the member records, so switching it makes the member
        // out of date even for a note that has no media.
        EXPECT_FALSE(s.aiFolder.isUpToDate(result.member, !c.includeMedia));
    }
}

TEST(AIFolderMemberRefresh, AdoptsIdenticalFilesAndNeverTouchesAPersonsOwn) {
    RefreshStore s;
    LocatedNote found = s.nested("n", "words\n");
    fs::create_directories(s.member("n"));
    writeFile(s.member("n") / "n.txt", "words\n");  // identical: adopted
    writeFile(s.member("n") / "n.md", "my own notes");  // different: the person's
    const auto personsStamp = AIFileStamp::of(s.member("n") / "n.md", false);

    EXPECT_EQ(storeErrorOf([&] { s.refresh(std::nullopt, found, false, true); }),
              "for-ai/n/n.md is already there, and Quillbay did not put it there. Move it somewhere else, then add the "
              "recording again.");
    EXPECT_EQ(readFile(s.member("n") / "n.md"), "my own notes");

    auto lenient = s.refresh(std::nullopt, found, false);
    // False because nothing was copied: n.txt was adopted as it stood and n.md was left to the
    // person.
    EXPECT_FALSE(lenient.wrote);
    EXPECT_EQ(namesOf(lenient.member), std::vector<std::string>{"n.txt"});
    EXPECT_EQ(lenient.member.files[0].stamp, AIFileStamp::of(s.member("n") / "n.txt", false));
    EXPECT_EQ(lenient.member.blocked, std::vector<std::string>{"n.md"});
    EXPECT_EQ(AIFileStamp::of(s.member("n") / "n.md", false), personsStamp);
    // A blocked name does not make the member out of date while the file is there. Otherwise each
    // check would ask for another refresh that could change nothing.
    EXPECT_TRUE(s.aiFolder.isUpToDate(lenient.member, false));

    // The blocked name counts only while something stands there.
    fs::remove(s.member("n") / "n.md");
    EXPECT_FALSE(s.aiFolder.isUpToDate(lenient.member, false));
    auto freed = s.refresh(lenient.member, found, false);
    EXPECT_EQ(namesOf(freed.member), (std::vector<std::string>{"n.md", "n.txt"}));
    EXPECT_TRUE(freed.member.blocked.empty());

    // A folder or a link at a wanted name is the person's too.
    LocatedNote other = s.nested("o", "");
    fs::create_directories(s.member("o"));
    fs::create_directories(s.member("o") / "o.md");
    // storeErrorOf gives the text "(no error)" when the call does not throw, so this asks for a
    // refusal without fixing its wording.
    EXPECT_NE(storeErrorOf([&] { s.refresh(std::nullopt, other, false, true); }), "(no error)");
    EXPECT_TRUE(fs::is_directory(s.member("o") / "o.md"));
    fs::remove_all(s.member("o"));
    writeFile(s.aiFolder.directory() / "elsewhere.md", "x");
    fs::create_directories(s.member("o"));
    fs::create_symlink(s.aiFolder.directory() / "elsewhere.md", s.member("o") / "o.md");
    // Not strict this time, so the link is recorded as blocked, and it is neither replaced nor
    // followed.
    auto linked = s.refresh(std::nullopt, other, false);
    EXPECT_EQ(linked.member.blocked, std::vector<std::string>{"o.md"});
    EXPECT_TRUE(fs::is_symlink(s.member("o") / "o.md"));
}

TEST(AIFolderMemberRefresh, AMemberFolderInTheWayIsRefused) {
    RefreshStore s;
    LocatedNote found = s.nested("n", "");
    writeFile(s.member("n"), "a file");
    // Unlike a single blocked name, a file in place of the member's folder leaves nowhere to put
    // any copy, so the call throws even when it is not strict.
    for (bool strict : {true, false}) {
        EXPECT_EQ(storeErrorOf([&] { s.refresh(std::nullopt, found, false, strict); }),
                  s.member("n").string() + " is in the way: it is not a folder Quillbay can use");
    }
    EXPECT_EQ(readFile(s.member("n")), "a file");
}

TEST(AIFolderMemberRefresh, KeepsRecopiesAndDeletesOnlyItsOwnCopies) {
    RefreshStore s;
    LocatedNote found = s.nested("n", "words", {{"n.m4a", "aac"}});
    found.note.media = "notes/n/n.m4a";
    s.rewrite(found);
    auto first = s.refresh(std::nullopt, found, true);
    ASSERT_EQ(namesOf(first.member), (std::vector<std::string>{"n.md", "n.txt", "n.m4a"}));

    // All stamps match, so the member comes back equal and no file is written.
    auto again = s.refresh(first.member, found, true);
    EXPECT_FALSE(again.wrote);
    EXPECT_EQ(again.member, first.member);

    // The person edits the system's copy: a fresh copy replaces it.
    writeFile(s.member("n") / "n.txt", "edited");
    // The edit changes the copy's size and so its stamp, and its bytes no longer equal the source.
    // The member lists n.txt, which makes it the system's to replace; an unlisted file with the
    // same content would be blocked instead.
    auto edited = s.refresh(first.member, found, true);
    EXPECT_TRUE(edited.wrote);
    EXPECT_EQ(readFile(s.member("n") / "n.txt"), "words");

    // The same bytes under a new inode: kept with the new stamps, nothing written.
    fs::remove(s.member("n") / "n.md");
    writeFile(s.member("n") / "n.md", readFile(found.path));
    auto replaced = s.refresh(edited.member, found, true);
    EXPECT_FALSE(replaced.wrote);
    // Although wrote is false, the member has changed. A caller that looked at wrote alone would
    // keep the old stamps and have the bytes compared again next time.
    EXPECT_NE(replaced.member, edited.member);
    EXPECT_EQ(replaced.member.files[0].stamp, AIFileStamp::of(s.member("n") / "n.md", false));

    // Media off: the system's audio copy goes; a person's file at that name stays.
    writeFile(s.member("n") / "mine.txt", "the person's");
    auto off = s.refresh(replaced.member, found, false);
    // Nothing is copied here; deleting one of the system's copies also counts as writing.
    EXPECT_TRUE(off.wrote);
    EXPECT_EQ(s.copies("n"), (std::vector<std::string>{"mine.txt", "n.md", "n.txt"}));
    fs::remove(s.member("n") / "mine.txt");

    auto on = s.refresh(off.member, found, true);
    fs::remove(s.member("n") / "n.m4a");
    writeFile(s.member("n") / "n.m4a", "the person's own sound");
    AIMember withoutAudio = on.member;
    // The note has no video, so the audio is the last entry and this removes just that one. With
    // it gone from the list, the file at n.m4a no longer counts as the system's.
    withoutAudio.files.pop_back();  // as if the person's file had been there first
    auto blocked = s.refresh(withoutAudio, found, true);
    EXPECT_EQ(blocked.member.blocked, std::vector<std::string>{"n.m4a"});
    // With media off, n.m4a is not a wanted name any more. Its blocked entry goes, and the file
    // stays because the member never listed it.
    auto offAgain = s.refresh(blocked.member, found, false);
    EXPECT_EQ(readFile(s.member("n") / "n.m4a"), "the person's own sound");
    EXPECT_TRUE(offAgain.member.blocked.empty());
}

TEST(AIFolderMemberRefresh, StampsTellWhetherAMemberIsUpToDate) {
    RefreshStore s;
    LocatedNote found = s.nested("n", "  \n", {{"n.m4a", "aac"}});
    found.note.media = "notes/n/n.m4a";
    found.note.video = "notes/n/n.mov";  // not there yet
    s.rewrite(found);
    auto refreshed = s.refresh(std::nullopt, found, true);
    // The two are the transcript that holds only blanks and the video that does not exist yet.
    ASSERT_EQ(refreshed.member.watched.size(), 2u);
    EXPECT_TRUE(s.aiFolder.isUpToDate(refreshed.member, true));

    // Captures refreshed by reference, so each call checks against the newest member assigned
    // below. The -h option makes touch act on a link itself instead of its target.
    auto touched = [&](const fs::path& path, const char* when) {
        auto result = runCommand({"touch", "-h", "-d", when, path.string()});
        EXPECT_EQ(result.status, 0) << result.error;
        return s.aiFolder.isUpToDate(refreshed.member, true);
    };
    // A new time on the source is enough, although its bytes are the same. isUpToDate goes by
    // stamps, and it is left to the refresh to find out whether the content differs.
    EXPECT_FALSE(touched(found.path, "2001-02-03 04:05:06.5"));
    auto compared = s.refresh(refreshed.member, found, true);
    EXPECT_FALSE(compared.wrote) << "the same bytes: the copy is kept with the new stamps";
    EXPECT_NE(compared.member, refreshed.member);
    refreshed = compared;
    EXPECT_TRUE(s.aiFolder.isUpToDate(refreshed.member, true));
    // Here the time of the copy changes and not that of the source; a difference on either side
    // makes the member out of date.
    EXPECT_FALSE(touched(s.member("n") / "n.m4a", "2001-02-03 04:05:07"));
    refreshed = s.refresh(refreshed.member, found, true);

    // The watched transcript gets words, the watched video appears.
    writeFile(s.store.notesDir() / "n" / "n.txt", "words at last");
    // No listed file has changed, so it is the watched entry that gives this away. Without it the
    // words would stay unnoticed, because the transcript had no copy to compare with.
    EXPECT_FALSE(s.aiFolder.isUpToDate(refreshed.member, true));
    refreshed = s.refresh(refreshed.member, found, true);
    EXPECT_EQ(namesOf(refreshed.member), (std::vector<std::string>{"n.md", "n.txt", "n.m4a"}));
    writeFile(s.store.notesDir() / "n" / "n.mov", "movie");
    EXPECT_FALSE(s.aiFolder.isUpToDate(refreshed.member, true));
    refreshed = s.refresh(refreshed.member, found, true);
    EXPECT_EQ(namesOf(refreshed.member), (std::vector<std::string>{"n.md", "n.txt", "n.m4a", "n.mov"}));
    EXPECT_TRUE(refreshed.member.watched.empty());
    EXPECT_TRUE(s.aiFolder.isUpToDate(refreshed.member, true));
    // A listed copy that has disappeared makes the member out of date, just as a changed one does.
    fs::remove(s.member("n") / "n.mov");
    EXPECT_FALSE(s.aiFolder.isUpToDate(refreshed.member, true));
}

TEST(AIFolderMemberRefresh, ALargeSourceWhoseStampChangedIsCopiedAgain) {
    RefreshStore s;
    // The two sizes lie on either side of the limit: a source of exactly maximumComparedBytes is
    // still compared, and one byte more means that it is copied again without a comparison.
    const std::string big(AIFolder::maximumComparedBytes + 1, 'a');
    const std::string small(AIFolder::maximumComparedBytes, 'a');
    LocatedNote found = s.nested("n", "", {{"big.m4a", big}, {"small.mov", small}});
    found.note.media = "notes/n/big.m4a";
    found.note.video = "notes/n/small.mov";
    s.rewrite(found);
    auto first = s.refresh(std::nullopt, found, true);
    const fs::path home = s.store.notesDir() / "n";
    // Writes the same bytes again and then sets another time, so the stamps change while the
    // content does not.
    writeFile(home / "big.m4a", big);
    writeFile(home / "small.mov", small);
    testing::setModified(home / "big.m4a", 1e9);
    testing::setModified(home / "small.mov", 1e9);
    auto second = s.refresh(first.member, found, true);
    EXPECT_TRUE(second.wrote);
    // In the member's order, files[1] is the large audio and files[2] the small video; files[0] is
    // the note.
    EXPECT_NE(second.member.files[1].stamp, first.member.files[1].stamp) << "the large copy is made again";
    EXPECT_EQ(second.member.files[2].stamp, first.member.files[2].stamp) << "the small one is compared and kept";
    // The kept copy takes on the source's new stamp, so the next check has no reason to compare it
    // again.
    EXPECT_EQ(second.member.files[2].sourceStamp, AIFileStamp::of(home / "small.mov", true));
}

TEST(AIFolderMemberRefresh, LegacyNotesTakeTheirMediaFromTheMediaFolder) {
    RefreshStore s;
    // In this layout the note is a single file directly in the notes folder, with its transcript
    // under raw/ and its media under media/.
    Note note = noteOf("old", "uuid-old");
    note.transcript = "raw/old.txt";
    note.media = "media/old.m4a";
    note.video = "notes/old.mov";  // outside media/: skipped
    for (const auto& folder : {s.store.rawDir(), s.store.mediaDir(), s.store.notesDir()}) fs::create_directories(folder);
    writeFile(s.store.rawDir() / "old.txt", "legacy words");
    writeFile(s.store.mediaDir() / "old.m4a", "aac");
    // The video does exist, so it is its place outside media/ that keeps it from being copied.
    writeFile(s.store.notesDir() / "old.mov", "movie");
    put(s.store.notesDir() / "old.md", note);
    const LocatedNote found{s.store.notesDir() / "old.md", note};
    auto result = s.refresh(std::nullopt, found, true);
    EXPECT_EQ(namesOf(result.member), (std::vector<std::string>{"old.md", "old.txt", "old.m4a"}));
    EXPECT_EQ(readFile(s.member("old") / "old.m4a"), "aac");
    // A video in the wrong place is not watched either, unlike one that is merely missing, so it
    // cannot make the member out of date later.
    EXPECT_TRUE(result.member.watched.empty());

    // The note is still at the path recorded as its source. After the rename there is nothing at
    // that path, nor at the nested home of its id, and the answer turns to false.
    EXPECT_TRUE(s.aiFolder.noteMayStillExist(result.member));
    fs::rename(s.store.notesDir() / "old.md", s.store.notesDir() / "old.md.moved");
    EXPECT_FALSE(s.aiFolder.noteMayStillExist(result.member));
    // The note back at its id's own home, in the nested layout.
    put(s.store.notesDir() / "old" / "old.md", note);
    EXPECT_TRUE(s.aiFolder.noteMayStillExist(result.member));
    // Without its note entry the member has no recorded path to look at, which leaves the id's own
    // home. Once that is removed the answer is false and not an error.
    AIMember noNoteEntry = result.member;
    noNoteEntry.files.erase(noNoteEntry.files.begin());
    fs::remove_all(s.store.notesDir() / "old");
    EXPECT_FALSE(s.aiFolder.noteMayStillExist(noNoteEntry));
}

}  // namespace
}  // namespace tarnwick
