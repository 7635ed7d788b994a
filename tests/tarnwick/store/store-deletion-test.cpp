/*
 * Checks what deleting a note takes away and what it must leave alone. store.planDelete lists the
 * files first, and store.deleteNote then removes what the plan names, the companions before the
 * note itself. A table of store arrangements runs through both steps, and later tests stop a
 * deletion midway or leave one recorded, to see that it can be finished. The last test tells
 * folders left by an interrupted filing from broken notes. Fresh temporary folders keep the cases
 * apart.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/store-fixtures.hpp"
#include "tarnwick/store/store.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::filesUnder;
using testing::noteOf;
using testing::put;
using testsupport::readFile;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// The note every case deletes: notes/n/n.md of the source rec-n.
Note target() {
    Note note = noteOf("n", "rec-n");
    note.transcript = "notes/n/n.txt";
    note.media = "notes/n/n.m4a";
    return note;
}

void putNote(const Store& store, const Note& note) { put(store.notesDir() / note.id / (note.id + ".md"), note); }

void putWithCompanions(const Store& store, const Note& note) {
    putNote(store, note);
    for (const auto* value : {&note.transcript, &note.media, &note.video}) {
        // Absolute values and values with .. are skipped, so the helper does not write outside the
        // store or into another note's folder. Cases using them create what they need.
        if (!*value || (*value)->starts_with('/') || (*value)->find("..") != std::string::npos) continue;
        fs::path file = store.root() / **value;
        // A path that exists stays as it is. The case whose media and video fields name folders
        // depends on this, since files must not be written over them.
        if (fs::exists(file)) continue;
        fs::create_directories(file.parent_path());
        writeFile(file, "bytes of " + **value);
    }
}

// The AI folder holding copies of n with a manifest that lists them.
void putAICopies(const Store& store) {
    const fs::path member = store.root() / "for-ai" / "n";
    fs::create_directories(member);
    AIFolderManifest manifest;
    AIMember entry;
    entry.id = "n";
    entry.sourceUUID = "rec-n";
    for (const char* name : {"n.md", "n.txt"}) {
        writeFile(member / name, std::string("copy of ") + name);
        AIOwnedFile file;
        file.name = name;
        file.role = std::string_view(name).ends_with(".md") ? AIFileRole::note : AIFileRole::transcript;
        // The stamp describes the file on disk, so it is taken after the write.
        file.stamp = *AIFileStamp::of(member / name, false);
        entry.files.push_back(file);
    }
    // Ownership follows this list: a file in for-ai/n that is missing here, such as mine.txt in
    // one case below, is the user's and stays.
    manifest.members.push_back(entry);
    writeFile(store.root() / "for-ai" / ".quillbay.json", manifest.encoded());
}

TEST(DeletionPlans, RemoveOnlyWhatBelongsToTheNoteAlone) {
    struct Case {
        std::string name;
        // Lays out the store before planning; outside is a file beside the store that must come
        // through unchanged.
        std::function<void(const Store&, const fs::path& outside)> arrange;
        std::vector<std::string> removed;  // store-relative, in removal order
        std::vector<std::string> refused;
        // Files left because another note uses them, with that note's id.
        std::vector<std::string> shared;
        std::vector<std::string> kept;  // store-relative files that stay
    };
    // The note file closes each removal list. If a removal fails or the process dies, the note is
    // still there and the deletion can be run again.
    const std::vector<Case> cases = {
        {"a note with transcript and audio", [](const Store& s, const fs::path&) { putWithCompanions(s, target()); },
         {"notes/n/n.txt", "notes/n/n.m4a", "notes/n/n.md"}, {}, {}, {}},
        {"audio another note names",
         [](const Store& s, const fs::path&) {
             putWithCompanions(s, target());
             Note other = noteOf("o", "rec-o");
             // An absolute path with a needless ./ differs as text from notes/n/n.m4a, so sharing
             // has to be judged by the file named.
             other.media = s.root().string() + "/notes/./n/n.m4a";  // the same file, written another way
             putNote(s, other);
         },
         {"notes/n/n.txt", "notes/n/n.md"}, {}, {"media: notes/n/n.m4a (also used by o)"}, {"notes/n/n.m4a", "notes/o/o.md"}},
        {"a transcript outside the store",
         [](const Store& s, const fs::path& outside) {
             Note note = target();
             note.transcript = outside.string();
             putWithCompanions(s, note);
         },
         {"notes/n/n.m4a", "notes/n/n.md"}, {"transcript: <outside>"}, {}, {}},
        {"a transcript that climbs out",
         [](const Store& s, const fs::path&) {
             Note note = target();
             // This stays inside the store but leaves the note's own folder, and that is enough
             // for a refusal.
             note.transcript = "notes/n/../o/o.txt";
             putWithCompanions(s, note);
             fs::create_directories(s.notesDir() / "o");
             writeFile(s.notesDir() / "o" / "o.txt", "another note's");
         },
         {"notes/n/n.m4a", "notes/n/n.md"}, {"transcript: notes/n/../o/o.txt"}, {}, {"notes/o/o.txt"}},
        {"a link inside the folder that points outside",
         [](const Store& s, const fs::path& outside) {
             Note note = target();
             note.video = "notes/n/n.mov";
             putWithCompanions(s, note);
             // The helper has written a plain file under this name, which gives way to the link.
             // Both the link and its target must survive.
             fs::remove(s.notesDir() / "n" / "n.mov");
             fs::create_symlink(outside, s.notesDir() / "n" / "n.mov");
         },
         {"notes/n/n.txt", "notes/n/n.m4a", "notes/n/n.md"}, {"video: notes/n/n.mov"}, {}, {"notes/n/n.mov"}},
        {"a transcript that does not exist",
         [](const Store& s, const fs::path&) {
             putWithCompanions(s, target());
             fs::remove(s.notesDir() / "n" / "n.txt");
         },
         {"notes/n/n.m4a", "notes/n/n.md"}, {}, {}, {}},
        {"inbox copies of its source",
         [](const Store& s, const fs::path&) {
             putWithCompanions(s, target());
             fs::create_directories(s.inboxDir());
             // The id in the JSON file beside the audio ties an inbox pair to its source: a names
             // rec-n and goes with the note, b names rec-b and stays.
             writeFile(s.inboxDir() / "a.m4a", "audio");
             writeFile(s.inboxDir() / "a.json", R"({"id": "rec-n"})");
             writeFile(s.inboxDir() / "b.m4a", "audio");
             writeFile(s.inboxDir() / "b.json", R"({"id": "rec-b"})");
         },
         {"notes/n/n.txt", "notes/n/n.m4a", "inbox/a.m4a", "inbox/a.json", "notes/n/n.md"}, {}, {}, {"inbox/b.m4a"}},
        {"inbox copies another note shares",
         [](const Store& s, const fs::path&) {
             putWithCompanions(s, target());
             // This note has the same source, so the inbox pair is still in use and is reported as
             // shared.
             putNote(s, noteOf("o", "rec-n"));
             fs::create_directories(s.inboxDir());
             writeFile(s.inboxDir() / "a.m4a", "audio");
             writeFile(s.inboxDir() / "a.json", R"({"id": "rec-n"})");
         },
         {"notes/n/n.txt", "notes/n/n.m4a", "notes/n/n.md"}, {}, {"inbox: a.m4a (also used by o)"},
         {"inbox/a.m4a", "inbox/a.json"}},
        {"copies in the AI folder",
         [](const Store& s, const fs::path&) {
             putWithCompanions(s, target());
             putAICopies(s);
             writeFile(s.root() / "for-ai" / "n" / "mine.txt", "the user's");
         },
         {"notes/n/n.txt", "notes/n/n.m4a", "for-ai/n/n.md", "for-ai/n/n.txt", "notes/n/n.md"}, {}, {},
         {"for-ai/n/mine.txt"}},
        {"a set-aside note in its folder",
         [](const Store& s, const fs::path&) {
             putWithCompanions(s, target());
             // The hidden set-aside copy is not in the plan, so it stays and keeps the folder from
             // being removed.
             writeFile(s.notesDir() / "n" / ".n.md.broken-20250314T091502", "kept");
         },
         {"notes/n/n.txt", "notes/n/n.m4a", "notes/n/n.md"}, {}, {}, {"notes/n/.n.md.broken-20250314T091502"}},
        {"audio a re-filing kept beside it",
         [](const Store& s, const fs::path&) {
             putWithCompanions(s, target());
             // No field names this file or n.wav. They belong to the note by name: n with a number
             // added, or n with another extension. n-x has no number and notes.txt a different
             // stem, so both stay.
             writeFile(s.notesDir() / "n" / "n-2.m4a", "audio the first filing held");
             writeFile(s.notesDir() / "n" / "n.wav", "audio an earlier filing held");
             writeFile(s.notesDir() / "n" / "notes.txt", "the user's");
             writeFile(s.notesDir() / "n" / "n-x.m4a", "not a name filing gives");
         },
         {"notes/n/n.txt", "notes/n/n.m4a", "notes/n/n-2.m4a", "notes/n/n.wav", "notes/n/n.md"}, {}, {},
         {"notes/n/notes.txt", "notes/n/n-x.m4a"}},
        {"fields naming folders",
         [](const Store& s, const fs::path&) {
             Note note = target();
             note.media = "notes/n";
             note.video = "notes/n/clips";
             // The folder must exist before the helper runs, or the helper would write a file
             // named clips.
             fs::create_directories(s.notesDir() / "n" / "clips");
             putWithCompanions(s, note);
         },
         {"notes/n/n.txt", "notes/n/n.md"}, {"media: notes/n (a folder, not a file)", "video: notes/n/clips (a folder, not a file)"},
         {}, {"notes/n/clips"}},
        {"the temporary of a killed write",
         [](const Store& s, const fs::path&) {
             putWithCompanions(s, target());
             // The number after tmp- is a process id. As no process has it, the leftover may go:
             // it is missing from the removal list, yet the folder must be gone afterwards.
             const fs::path dead = s.notesDir() / "n" / ".n.m4a.tmp-99999999-1234";  // no such process
             writeFile(dead, "half a copy");
             testing::setModified(dead, 1e9);
         },
         {"notes/n/n.txt", "notes/n/n.m4a", "notes/n/n.md"}, {}, {}, {}},
        {"the temporary of a write still under way",
         [](const Store& s, const fs::path&) {
             putWithCompanions(s, target());
             // This name carries the test's own process id, so its writer is alive. The old
             // modification time shows that age alone does not make a temporary disposable.
             const fs::path running = s.notesDir() / "n" / (".n.md.tmp-" + std::to_string(::getpid()) + "-1");
             writeFile(running, "a write under way");
             testing::setModified(running, 1e9);
         },
         {"notes/n/n.txt", "notes/n/n.m4a", "notes/n/n.md"}, {}, {},
         {"notes/n/.n.md.tmp-" + std::to_string(::getpid()) + "-1"}},
        {"a legacy note",
         [](const Store& s, const fs::path&) {
             Note note = noteOf("n", "rec-n");
             note.transcript = "raw/n.txt";
             note.media = "notes/n.m4a";  // legacy audio must lie in media/
             note.video = "media/n.mov";
             put(s.notesDir() / "n.md", note);
             fs::create_directories(s.root() / "raw");
             fs::create_directories(s.root() / "media");
             writeFile(s.root() / "raw" / "n.txt", "t");
             writeFile(s.notesDir() / "n.m4a", "a");
             writeFile(s.root() / "media" / "n.mov", "v");
         },
         {"raw/n.txt", "media/n.mov", "notes/n.md"}, {"media: notes/n.m4a"}, {}, {"notes/n.m4a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        Store store(folder / "store");
        store.ensureLayout();
        const fs::path outside = folder / "outside.txt";
        writeFile(outside, "not the store's");
        c.arrange(store, outside);
        // The plan holds resolved paths, so the root is resolved as well before it is cut off; a
        // temporary folder reached through a link would not match otherwise.
        const std::string root = *Store::resolve(store.root().string());

        auto plan = store.planDelete("n");
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->noteId, "n");
        EXPECT_EQ(plan->title, "Title of n");
        std::vector<std::string> removed;
        std::int64_t bytes = 0;
        for (const auto& path : plan->paths()) {
            std::string text = path.string();
            removed.push_back(text.starts_with(root + "/") ? text.substr(root.size() + 1) : text);
            bytes += static_cast<std::int64_t>(fs::file_size(path));
        }
        EXPECT_EQ(removed, c.removed);
        std::vector<std::string> refused;
        for (auto entry : plan->refused) {
            // The temporary path differs from run to run, so a fixed word replaces it before the
            // comparison.
            if (auto at = entry.find(outside.string()); at != std::string::npos) entry.replace(at, outside.string().size(), "<outside>");
            refused.push_back(entry);
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(plan->shared, c.shared);
        EXPECT_EQ(plan->bytesFreed, bytes);
        const bool nested = plan->notePath.parent_path().filename() == "n";
        EXPECT_EQ(plan->directory, nested ? std::optional<fs::path>(store.notesDir() / "n") : std::nullopt);

        EXPECT_EQ(store.deleteNote(*plan), *plan);
        // symlink_status looks at a link itself. Following links would make a remaining dangling
        // link look removed.
        for (const auto& path : plan->paths()) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        for (const auto& kept : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(store.root() / kept))) << kept;
        EXPECT_EQ(readFile(outside), "not the store's");
        const bool folderHoldsMore = std::any_of(c.kept.begin(), c.kept.end(), [](const std::string& kept) { return kept.starts_with("notes/n/"); });
        // The folder goes when nothing is left in it; one kept file, hidden or not, holds it.
        EXPECT_EQ(fs::exists(store.notesDir() / "n"), nested && folderHoldsMore);
        EXPECT_EQ(store.planDelete("n"), std::nullopt);
        // What stays of the folder is no broken note, unless it holds something to look at.
        const bool visibleLeft = std::any_of(c.kept.begin(), c.kept.end(), [](const std::string& kept) {
            return kept.starts_with("notes/n/") && !fs::path(kept).filename().string().starts_with('.');
        });
        // Hidden leftovers alone must not make the folder count as a broken note. With a visible
        // file left, either answer is accepted.
        if (!visibleLeft) {
            for (const auto& unreadable : store.unreadableNotes()) EXPECT_NE(unreadable.path.parent_path(), store.notesDir() / "n");
        }
        if (plan->aiFolderDirectory) {
            // The manifest drops the note even though mine.txt remains in for-ai/n.
            EXPECT_TRUE(AIFolder(store).inspect().trusted()->members.empty());  // forgotten
        }
    }
}

TEST(DeletionPlans, CarryingOutStopsAtTheFirstFileItCannotRemove) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    EXPECT_EQ(store.planDelete("n"), std::nullopt);
    writeFile(store.notesDir() / "broken.md", "no front matter");
    EXPECT_EQ(store.planDelete("broken"), std::nullopt);  // unreadable notes cannot be planned for

    putWithCompanions(store, target());
    auto plan = store.planDelete("n");
    ASSERT_TRUE(plan);
    // A folder with content stands in for the audio, since it cannot be removed as a file. The
    // transcript precedes it in the removal order and the note follows, which the checks below
    // rely on.
    Deletion blocked = *plan;
    blocked.mediaPath = store.notesDir() / "n" / "in-the-way";
    fs::create_directories(*blocked.mediaPath / "inner");
    try {
        store.deleteNote(blocked);
        FAIL() << "expected a failure";
    } catch (const StoreError& error) {
        EXPECT_EQ(error.message(), "could not delete " + blocked.mediaPath->string() + ": Is a directory");
    }
    EXPECT_FALSE(fs::exists(*plan->transcriptPath));  // removed before it
    EXPECT_TRUE(fs::exists(plan->notePath));          // the note stays listed
    fs::remove_all(*blocked.mediaPath);
    // The real plan is already partly carried out. Missing files count as removed, so it succeeds
    // now and once more when nothing is left.
    EXPECT_EQ(store.deleteNote(*plan), *plan);  // files already gone are fine
    EXPECT_EQ(store.deleteNote(*plan), *plan);
    EXPECT_FALSE(fs::exists(store.notesDir() / "n"));
}


TEST(DeletionPlans, AKilledDeletionIsHiddenFromReadersAndCompletedUnderTheNextLock) {
    TemporaryFolder folder;
    Store store(folder / "store");
    store.ensureLayout();
    putWithCompanions(store, target());
    Note other = noteOf("m", "rec-m");
    putNote(store, other);
    auto plan = store.planDelete("n");
    ASSERT_TRUE(plan && plan->mediaPath);
    // Killed after its plan and its first removal.
    store.recordDeletionPlan(*plan);
    // The transcript is the first path of the plan, so this is the state a process killed after
    // one removal leaves.
    fs::remove(*plan->transcriptPath);
    // The file n.md still exists, but the recorded plan makes readers skip it: it is neither
    // listed, nor unreadable, nor found by id.
    EXPECT_EQ(store.deletionsUnderWay(), std::vector<fs::path>{plan->notePath});
    std::vector<std::string> ids;
    for (const auto& note : store.allNotes()) ids.push_back(note.id);
    EXPECT_EQ(ids, std::vector<std::string>{"m"});
    EXPECT_TRUE(store.unreadableNotes().empty());
    EXPECT_EQ(store.noteById("n"), std::nullopt);
    EXPECT_TRUE(store.noteById("m"));

    // A plan that names a file outside the store removes nothing there.
    writeFile(folder / "outside.txt", "keep me");
    fs::create_directories(store.deletionPlansDir());
    // A hand-made plan that names the outside file both as its note and as a path to remove.
    writeFile(store.deletionPlansDir() / "made-up.json",
              "{\"folders\": [], \"note\": \"" + (folder / "outside.txt").string() + "\", \"paths\": [\"" +
                  (folder / "outside.txt").string() + "\"]}");

    { auto lock = store.lockChanges(); }
    // Taking the lock completed the recorded deletion, media, note and folder included; the braces
    // released it at once.
    EXPECT_FALSE(fs::exists(store.notesDir() / "n"));
    EXPECT_FALSE(fs::exists(*plan->mediaPath));
    EXPECT_EQ(readFile(folder / "outside.txt"), "keep me");
    EXPECT_TRUE(store.deletionsUnderWay().empty());
    EXPECT_EQ(store.allNotes().size(), 1u);
}

TEST(DeletionPlans, AFolderAKilledFilingLeftIsNoBrokenNote) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // in notes/x/, which holds no x.md
        bool interrupted;
    };
    const Case cases[] = {
        {"the media a filing copies first", {"x.m4a"}, true},
        {"media under a numbered name too", {"x.m4a", "x-2.wav", ".x.md.tmp"}, true},
        {"a file of the user's", {"x.m4a", "todo.txt"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        Store store(folder / "store");
        store.ensureLayout();
        fs::create_directories(store.notesDir() / "x");
        for (const auto& name : c.files) writeFile(store.notesDir() / "x" / name, "bytes");
        const auto unreadable = store.unreadableNotes();
        ASSERT_EQ(unreadable.size(), 1u);
        EXPECT_EQ(unreadable[0].interruptedFiling, c.interrupted);
        // The status calls only the user's folder a broken note.
        const std::string status = Status::json(store, {});
        // The two codes exclude each other, so both are searched for in each case.
        EXPECT_EQ(status.find("\"unreadable-notes\"") != std::string::npos, !c.interrupted) << status;
        EXPECT_EQ(status.find("\"interrupted-filing\"") != std::string::npos, c.interrupted) << status;
        EXPECT_EQ(status.find("Usually a hand edit") != std::string::npos, !c.interrupted);
    }
}

}  // namespace
}  // namespace tarnwick
