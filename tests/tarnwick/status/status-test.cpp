/*
 * Checks the status document as a whole and the parts it is made from. The StatusDocument tests
 * run on the small store of StatusFixture and compare with literal text and ids; StatusListing
 * generates 300 notes and takes its expected order and counts from a Python script that reads the
 * same files. The remaining tests call the blocker, preview, transcript and time functions of
 * Status directly, with inputs placed at their limits. Wherever local time shows in expected text,
 * TZ is set first, because the offset is part of that text.
 */
#include "tarnwick/status/status.hpp"

#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "status-fixture.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// Python's json module reads the text as one JSON document.
void expectValidJson(const std::string& text) {
    // json.loads raises on anything but white space after the first value, so two documents in a
    // row fail as well.
    auto result = testsupport::runCommand({testsupport::systemPython(), "-c", "import json, sys; json.loads(sys.stdin.read())"}, text);
    EXPECT_EQ(result.status, 0) << result.error << text;
}

// Collects the note ids in document order. Nothing is checked before dereferencing: the document
// must have a notes array, and each note a string id.
std::vector<std::string> idsOf(const JSONValue& document) {
    std::vector<std::string> ids;
    for (const auto& note : *arrayValue(member(&document, "notes"))) ids.push_back(*stringValue(member(&note, "id")));
    return ids;
}

// Like idsOf, expects the array to be there and to hold strings; callers index the result by step.
std::vector<std::string> stepsOf(const JSONValue& blocker) {
    std::vector<std::string> steps;
    for (const auto& step : *arrayValue(member(&blocker, "steps"))) steps.push_back(*stringValue(&step));
    return steps;
}

// Members are built in the order declared, and the order matters: TZ is set before anything is
// made, and the folder must exist before the fixture writes into it. Destruction runs backwards,
// so the folder outlasts the fixture. Each test gets a new object and may alter the store and
// options freely.
class StatusDocument : public ::testing::Test {
protected:
    testsupport::ScopedEnvironmentVariable zone{"TZ", "UTC"};
    TemporaryFolder folder;
    testing::StatusFixture fixture{folder.path()};
};

TEST_F(StatusDocument, Golden) {
    std::string text = Status::json(fixture.store, fixture.options);
    expectValidJson(text);
    // On an empty text both sides would be npos, but expectValidJson has already reported that
    // case.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line and a line feed";
    EXPECT_EQ(testing::normalizedDocument(text, folder.path()),
        R"({"schema": 2, "generated": "{generated}", )"
        R"("store": {"root": "{folder}/store", "notes_dir": "{folder}/store/notes", "inbox_dir": "{folder}/store/inbox", )"
        R"("exists": true, "from_env": true, "note_count": 3, "pending_transcript": 1, )"
        R"("last_write": "2023-11-14T22:15:00+00:00", )"
        R"("unreadable": [{"path": "{folder}/store/notes/broken.md", "error": "note has no YAML frontmatter"}], "error": null}, )"
        R"("blockers": [)"
        R"({"id": "unreadable-notes", "severity": "degraded", "title": "1 note file cannot be parsed", )"
        R"("detail": "These files are in notes/ but no read path can see them — not this list, not `allocate_id`, )"
        R"(not the idempotency check. Usually a hand edit that left the frontmatter invalid. Nothing was lost; )"
        R"(nothing can find them either.", )"
        R"("steps": ["broken.md: note has no YAML frontmatter", "Fix the frontmatter by hand, or move the file out of notes/."], )"
        R"("copy_path": "{folder}/store/notes", "open_url": null, "open_label": null}, )"
        R"({"id": "legacy-layout", "severity": "degraded", "title": "1 recording is in the old layout", )"
        R"("detail": "Their transcripts are in raw/ and their audio and video in media/, tied to the note only by a )"
        R"(shared id. Everything works; nothing on disk says the files belong together.", )"
        R"("steps": ["Run `quill migrate -n` to see exactly what would move.", )"
        R"("Then `quill migrate` to move each recording into notes/<id>/.", )"
        R"("Nothing is deleted, and a note it cannot move cleanly is left alone."], )"
        R"("copy_path": "{folder}/store/notes", "open_url": null, "open_label": null}], )"
        R"("notes": [)"
        R"({"id": "2024-03-06-0900", "title": "Untitled memo", "summary": "", )"
        R"("preview": "[speaker 1] Hello world \"quoted\"", "captured": "2024-03-06T09:00:00+01:00", )"
        R"("duration_sec": null, "type": "memo", "source": "voice-memos", "engine": "none", "quality": "pending", )"
        R"("distilled": false, "topics": [], "people": [], "projects": [], "action_items": [], )"
        R"("path": "{folder}/store/notes/2024-03-06-0900/2024-03-06-0900.md", )"
        R"("transcript": "notes/2024-03-06-0900/2024-03-06-0900.txt", "media": null, "video": null, "waveform": null, )"
        R"("source_uuid": "uuid-2024-03-06-0900"}, )"
        R"({"id": "2024-03-05-1030-standup", "title": "Standup", "summary": "Weekly standup:\nship on Friday.", )"
        R"("preview": "Weekly standup:\nship on Friday.", "captured": "2024-03-05T10:30:00+01:00", )"
        R"("duration_sec": 61.5, "type": "memo", "source": "voice-memos", "engine": "apple-tsrp", "quality": "apple", )"
        R"("distilled": false, "topics": ["planning"], "people": ["Ann", "Ben"], "projects": ["quill"], )"
        R"("action_items": [{"task": "Send notes", "due": "2024-03-08", "status": "open"}, )"
        R"({"task": "Book room", "due": null, "status": "done"}], )"
        R"("path": "{folder}/store/notes/2024-03-05-1030-standup/2024-03-05-1030-standup.md", )"
        R"("transcript": "notes/2024-03-05-1030-standup/2024-03-05-1030-standup.txt", )"
        R"("media": "notes/2024-03-05-1030-standup/2024-03-05-1030-standup.m4a", "video": null, "waveform": "0a1b", )"
        R"("source_uuid": "uuid-2024-03-05-1030-standup"}, )"
        R"({"id": "2024-03-05-legacy", "title": "Old \"layout\" note", "summary": "", "preview": "From the old layout.", )"
        R"("captured": "2024-03-05T00:00:00", "duration_sec": 3725.0, "type": "memo", "source": "inbox", )"
        R"("engine": "apple-tsrp", "quality": "apple", "distilled": false, "topics": [], "people": [], "projects": [], )"
        R"("action_items": [], "path": "{folder}/store/notes/2024-03-05-legacy.md", )"
        R"("transcript": "raw/2024-03-05-legacy.txt", "media": null, "video": null, "waveform": null, )"
        R"("source_uuid": "uuid-2024-03-05-legacy"}], )"
        R"("notes_truncated": false, "voice_memos": {"container": "{folder}/Recordings", "access": "ok"}, )"
        R"("environment": {"executable": "/usr/bin/quill", "responsible": null}})"
        "\n");
}

// Limits act like the end of a Python slice: with three notes, -1 drops the last and leaves two,
// and -3 leaves none. INT64_MIN is included because its negation does not fit in the type. The
// truncated flag tells whether notes were left out, so a limit of exactly 3 gives false.
TEST_F(StatusDocument, LimitsAndOrder) {
    struct Case {
        std::int64_t limit;
        std::vector<std::string> ids;
        bool truncated;
    };
    const Case cases[] = {
        {200, {"2024-03-06-0900", "2024-03-05-1030-standup", "2024-03-05-legacy"}, false},
        {3, {"2024-03-06-0900", "2024-03-05-1030-standup", "2024-03-05-legacy"}, false},
        {1, {"2024-03-06-0900"}, true},
        {0, {}, true},
        {-1, {"2024-03-06-0900", "2024-03-05-1030-standup"}, true},
        {-3, {}, true},
        {INT64_MIN, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        fixture.options.limit = c.limit;
        auto document = Status::document(fixture.store, fixture.options);
        EXPECT_EQ(idsOf(document), c.ids);
        EXPECT_EQ(boolValue(member(&document, "notes_truncated")), c.truncated);
        // The count covers the store, not the list, so no limit changes it.
        EXPECT_EQ(intValue(member(member(&document, "store"), "note_count")), 3);
    }

    // Equal captured texts keep the listing's order (ids ascending).
    Note twin = fixture.store.noteById("2024-03-06-0900").value();
    // Only the id and the source UUID change; the captured text stays that of the original, which
    // makes the tie.
    twin.id = "2024-03-06-0900-b";
    twin.sourceUUID = "twin";
    fs::create_directories(fixture.store.notesDir() / twin.id);
    writeFile(fixture.store.notesDir() / twin.id / (twin.id + ".md"), twin.toMarkdown());
    // With four notes and room for two, a wrong order among the equal ones would show in the ids.
    fixture.options.limit = 2;
    EXPECT_EQ(idsOf(Status::document(fixture.store, fixture.options)),
              (std::vector<std::string>{"2024-03-06-0900", "2024-03-06-0900-b"}));
}

// PyYAML over the note files: the ids newest first by the captured text, equal texts in
// the listing's order (ids by bytes), after a line of the pending and old-layout counts.
constexpr const char* listingOracle = R"(
import glob, os, sys, yaml
notes = os.path.join(sys.argv[1], 'notes')
found = []
for path in glob.glob(notes + '/*.md') + glob.glob(notes + '/*/*.md'):
    meta = yaml.safe_load(open(path, encoding='utf-8').read().split('---\n')[1])
    inside = os.path.relpath(path, notes)
    listed = inside.split('/')[0] if '/' in inside else inside[:-3]
    found.append((listed.encode(), str(meta['captured']), meta['id'], meta['quality'], inside == meta['id'] + '.md'))
found.sort(key=lambda note: note[0])
print(sum(note[3] == 'pending' for note in found), sum(note[4] for note in found))
for note in sorted(found, key=lambda note: note[1], reverse=True):
    print(note[2])
)";

// Compares the listing with the Python script's for limits around and beyond the number of notes.
// A listing that sorted only part of the store, or counted only the notes it shows, would differ
// here.
TEST(StatusListing, ListsTheNewestNotesOfTheWholeStoreAndCountsThemAll) {
    testsupport::ScopedEnvironmentVariable zone{"TZ", "UTC"};
    TemporaryFolder folder;
    const Store store(folder / "store");
    // Ids unrelated to the times, which are few, so that many notes tie; every seventh note
    // in the old layout, every fifth pending.
    std::mt19937 random(178);
    for (int index = 0; index < 300; ++index) {
        // The index at the end keeps ids distinct even if the generator repeats a number.
        Note note = testing::noteOf(fmt::format("{:08x}-note-{}", random(), index), fmt::format("uuid-{}", index));
        // Four months, three days and three hours give at most 36 times for 300 notes, so at least
        // one time is shared by nine or more. C++ does not fix the order in which the three
        // random() arguments are evaluated, so the times may vary between compilers; the expected
        // values are read from the files and follow along.
        note.captured = NoteTimestamp::fromISO(fmt::format("2024-{:02}-{:02}T{:02}:30:00+01:00", 1 + random() % 4, 1 + random() % 3, random() % 3));
        note.quality = index % 5 == 0 ? "pending" : "verified";
        // Indexes 0, 7, ... 294 make 43 notes in the old layout; likewise every fifth makes 60
        // pending.
        testing::put(index % 7 == 0 ? store.notesDir() / (note.id + ".md") : store.notesDir() / note.id / (note.id + ".md"), note);
    }
    const auto oracle = testsupport::runCommand({testsupport::systemPython(), "-c", listingOracle, store.root().string()});
    ASSERT_EQ(oracle.status, 0) << oracle.error;
    std::istringstream lines(oracle.output);
    std::int64_t pending = 0, legacy = 0;
    // The script's first line holds the two counts and each later line one id. The ids contain no
    // spaces, so reading by words is enough.
    lines >> pending >> legacy;
    std::vector<std::string> newest;
    for (std::string id; lines >> id;) newest.push_back(id);
    // Stops the test if the script missed files, since every comparison below relies on this list.
    ASSERT_EQ(newest.size(), 300u);

    // Covers no notes, part of them, one short of all, exactly all and more than all; among the
    // negative limits, -250 leaves 50 and -300 leaves none.
    for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{1}, std::int64_t{17}, std::int64_t{200}, std::int64_t{299}, std::int64_t{300},
                                     std::int64_t{5000}, std::int64_t{-1}, std::int64_t{-250}, std::int64_t{-300}}) {
        SCOPED_TRACE(limit);
        StatusOptions options;
        options.limit = limit;
        const auto document = Status::document(store, options);
        // The expected ids are cut by pythonPrefix, itself part of Status; LimitsAndOrder checks
        // limits against ids written out by hand.
        EXPECT_EQ(idsOf(document), Status::pythonPrefix(newest, limit));
        const JSONValue* counts = member(&document, "store");
        EXPECT_EQ(intValue(member(counts, "note_count")), 300);
        EXPECT_EQ(intValue(member(counts, "pending_transcript")), pending);
        // Stays empty if no such blocker is found, and the comparison after the loop then fails
        // instead of dereferencing nothing.
        std::optional<std::string> legacyTitle;
        for (const auto& blocker : *arrayValue(member(&document, "blockers"))) {
            if (stringValue(member(&blocker, "id")) == "legacy-layout") legacyTitle = stringValue(member(&blocker, "title"));
        }
        EXPECT_EQ(legacyTitle, fmt::format("{} recordings are in the old layout", legacy));
    }
}

// Here the facts fall back to zero, null or an empty list instead of failing, and one blocker
// explains the state. The trailing slash given to the store must not appear in the reported root.
TEST(StatusBlockers, AStoreThatDoesNotExistYet) {
    TemporaryFolder folder;
    Store store(folder / "nowhere/");
    StatusOptions options;
    // A value of nothing but white space counts as not set, so from_env is false below.
    options.environment = {{"QUILL_HOME", " \t"}};
    auto document = Status::document(store, options);
    std::string text = serialized(document);
    expectValidJson(text);
    const JSONValue* facts = member(&document, "store");
    EXPECT_EQ(stringValue(member(facts, "root")), (folder / "nowhere").string());
    EXPECT_EQ(boolValue(member(facts, "exists")), false);
    EXPECT_EQ(boolValue(member(facts, "from_env")), false);
    EXPECT_EQ(intValue(member(facts, "note_count")), 0);
    // The key must be present with a null value; an absent key would give a null pointer here.
    EXPECT_TRUE(member(facts, "last_write")->isNull());
    EXPECT_TRUE(arrayValue(member(&document, "notes"))->empty());
    EXPECT_EQ(boolValue(member(&document, "notes_truncated")), false);
    EXPECT_TRUE(member(member(&document, "voice_memos"), "container")->isNull());
    EXPECT_EQ(stringValue(member(member(&document, "voice_memos"), "access")), "missing");

    // No Voice Memos library is nothing to fix: the store's absence is the one blocker.
    const auto& blockers = *arrayValue(member(&document, "blockers"));
    // Fatal, because the next check indexes the first element.
    ASSERT_EQ(blockers.size(), 1u);
    EXPECT_EQ(serialized(blockers[0]),
              R"({"id": "store-missing", "severity": "blocking", "title": "No store yet", )"
              R"("detail": ")" + (folder / "nowhere/notes").string() + R"( does not exist. Nothing has been ingested.", )"
              R"("steps": ["Run `quill ingest recordings`. It creates the store and files whatever waits in the inbox.", )"
              R"("Or press the record hotkey — a recording writes the store on its way past.", )"
              R"("Nothing exists at )" + (folder / "nowhere").string() + R"( until then."], )"
              R"("copy_path": ")" + (folder / "nowhere").string() + R"(", "open_url": null, "open_label": null})");
    // The access state changes the advice: when it is denied, the third step asks for Full Disk
    // Access, where the missing case above says that nothing exists yet.
    EXPECT_EQ(stepsOf(Status::storeMissingBlocker(store, "denied"))[2],
              "Grant Full Disk Access first — without it ingest completes successfully having read nothing.");

    // Folders looked in and found missing are no blocker either: the store's absence stays the one.
    options.containers = {folder / "a", folder / "b"};
    auto looked = Status::document(store, options);
    ASSERT_EQ(arrayValue(member(&looked, "blockers"))->size(), 1u);
    EXPECT_EQ(stringValue(member(&arrayValue(member(&looked, "blockers"))->front(), "id")), "store-missing");
}

// The wording depends on whether the responsible app is known, which is the second argument. With
// an app, the steps and copy_path name it and the executable is not mentioned; without one, the
// steps describe the launching app in general, name the executable as what not to add, and
// copy_path is null.
TEST(StatusBlockers, FullDiskAccess) {
    auto named = Status::fullDiskAccessBlocker("/Users/a/Recordings", "/Applications/Quillbay.app", "/usr/local/bin/quill");
    EXPECT_EQ(serialized(named),
              R"({"id": "full-disk-access", "severity": "blocking", "title": "Full Disk Access is denied", )"
              R"("detail": "Permission denied reading /Users/a/Recordings. macOS TCC blocks this directory, so )"
              R"(`quill ingest voice-memos` reads an empty library and writes nothing — with no error you would see )"
              R"(from a terminal. Recording is unaffected: the microphone is a separate permission and the inbox is an )"
              R"(ordinary folder, so you can record and transcribe with this still denied.", )"
              R"("steps": ["Open System Settings → Privacy & Security → Full Disk Access.", )"
              R"("Click + and add /Applications/Quillbay.app — macOS attributes this file access to “Quillbay”, the )"
              R"(bundle, not to the binary inside it.", )"
              R"("Toggle it on, then fully quit and relaunch Quillbay. macOS only applies a grant on relaunch.", )"
              R"("This build is signed ad-hoc rather than with a Developer ID, so macOS anchors the grant to the binary. )"
              R"(Rebuilding changes it and the grant has to be re-added."], )"
              R"("copy_path": "/Applications/Quillbay.app", )"
              R"("open_url": "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles", )"
              R"("open_label": "Open Full Disk Access"})");
    // A path without .app gives its last component as it is; in the case above the extension is
    // dropped, leaving Quillbay.
    EXPECT_EQ(stepsOf(Status::fullDiskAccessBlocker("/r", "/opt/Terminal", "/x"))[2],
              "Toggle it on, then fully quit and relaunch Terminal. macOS only applies a grant on relaunch.");
    auto unnamed = Status::fullDiskAccessBlocker("/r", std::nullopt, "/usr/local/bin/quill");
    EXPECT_EQ(stepsOf(unnamed),
              (std::vector<std::string>{
                  "Open System Settings → Privacy & Security → Full Disk Access.",
                  "Click + and add the app that launched this command — the terminal, if you ran it yourself. TCC "
                  "attributes a subprocess's file access to whatever is responsible for it, never to "
                  "/usr/local/bin/quill.",
                  "Toggle it on, then fully quit and reopen that app. The permission only takes effect on relaunch."}));
    EXPECT_TRUE(member(&unnamed, "copy_path")->isNull());
}

// The blockers are built from the arguments alone, so the store and the files named here need not
// exist.
TEST(StatusBlockers, UnreadableAndLegacyCounts) {
    Store store("/s");
    std::vector<UnreadableNote> seven;
    for (int index = 1; index <= 7; ++index) {
        // The error text mixes spaces, a line feed, a tab and a no-break space; a step shows each
        // run as one space, and none at the ends.
        seven.push_back({fs::path("/s/notes") / ("n" + std::to_string(index) + ".md"), " bad \n\t yaml\u00a0here "});
    }
    auto many = Status::unreadableBlocker(seven, store);
    EXPECT_EQ(stringValue(member(&many, "title")), "7 note files cannot be parsed");
    // Five files are named and the other 7 - 5 = 2 only counted, so a long list stays short. Paths
    // are cut to the file name.
    EXPECT_EQ(stepsOf(many), (std::vector<std::string>{"n1.md: bad yaml here", "n2.md: bad yaml here",
                                                       "n3.md: bad yaml here", "n4.md: bad yaml here",
                                                       "n5.md: bad yaml here", "…and 2 more.",
                                                       "Fix the frontmatter by hand, or move the file out of notes/."}));
    auto legacy = Status::legacyLayoutBlocker(2, store);
    // The golden document holds the singular form, with "is"; this one checks the plural.
    EXPECT_EQ(stringValue(member(&legacy, "title")), "2 recordings are in the old layout");
}

// A preview has its white space collapsed and trimmed before it is measured, and keeps at most 180
// characters before the ellipsis. It ends at a space when one lies far enough along: a space at
// 109 is taken and leaves 109 characters, while one at 108 is too early and the cut stays at 180.
// White space after exactly 180 characters adds no ellipsis, but a further word does. U+3000 and
// U+2028 count as white space too.
TEST(StatusParts, Preview) {
    std::string noSpaces(200, 'x');
    auto withSpaceAt = [](std::size_t position) {
        std::string text(200, 'y');
        text[position] = ' ';
        return text;
    };
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {" \u3000a \n\t b\u2028", "a b"},
        {noSpaces, std::string(180, 'x') + "…"},
        {withSpaceAt(108), std::string(180, 'y').replace(108, 1, " ") + "…"},
        {withSpaceAt(109), std::string(109, 'y') + "…"},
        {std::string(180, 'z'), std::string(180, 'z')},
        {std::string(180, 'z') + " \n\u3000", std::string(180, 'z')},
        {std::string(180, 'z') + " w", std::string(180, 'z') + "…"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Status::previewOf(c.text), c.expected);
    }
    std::string accented;
    // Each é is two bytes in UTF-8, so counting bytes would keep only 90 of them.
    for (int index = 0; index < 200; ++index) accented += "é";
    std::string kept;
    for (int index = 0; index < 180; ++index) kept += "é";
    EXPECT_EQ(Status::previewOf(accented), kept + "…") << "counted in scalars, not bytes";
}

// Each long text must give the same preview as a short text with the same beginning, whatever part
// of the long one is read. Any shortcut that reads only a first piece has to cope with these
// cases: a cut inside a scalar, a piece of nothing but white space, and bytes that are not UTF-8.
TEST(StatusParts, APreviewOfALongTranscriptIsThatOfItsStart) {
    auto repeated = [](std::string_view text, int count) {
        std::string out;
        for (int k = 0; k < count; ++k) out += text;
        return out;
    };
    // The leading x in the two-byte case puts the start of each é at an odd offset, so a cut at an
    // even offset beyond the first falls inside one. The 3000 spaces of the third case must not
    // use up the text that is read, or its preview would be empty.
    struct Case {
        const char* name;
        std::string text;
        std::string start;  // short enough to be read whole, with the same preview
    };
    const Case cases[] = {
        {"words", repeated("word ", 1000), repeated("word ", 100)},
        {"two-byte scalars across the first cut", "x" + repeated("é", 1500), "x" + repeated("é", 300)},
        {"white space longer than the first cut", std::string(3000, ' ') + repeated("word\t", 100), repeated("word ", 100)},
        {"ill-formed bytes after the start", repeated("word ", 1000) + "\xff\xfe", repeated("word ", 100)},
        {"ill-formed bytes at the start", "\xff" + repeated("word ", 1000), "\xff" + repeated("word ", 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Status::previewOf(c.text), Status::previewOf(c.start));
    }
}

// A transcript path, relative to the store's root or absolute, is read only if it leads into the
// note's own folder. Anything else gives nullopt, as do a folder, a missing file, an empty path
// and content that is not UTF-8.
TEST(StatusParts, TranscriptsStayInsideTheirNote) {
    TemporaryFolder folder;
    Store store(folder.path());
    auto home = store.notesDir() / "n";
    fs::create_directories(home);
    fs::create_directories(store.notesDir() / "other");
    writeFile(home / "n.txt", "mine");
    writeFile(store.notesDir() / "other" / "other.txt", "theirs");
    writeFile(home / "bad.txt", "\xff\xfe");
    // The files beyond the note's folder really exist, so nullopt for them comes from where they
    // lie, not from a failed read. The path with .. begins with notes/n/ but resolves to this
    // file, so comparing the unresolved text would not be enough.
    writeFile(folder / "outside.txt", "outside");
    Note note;
    note.id = "n";
    struct Case {
        std::optional<std::string> transcript;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"notes/n/n.txt", "mine"},
        {(home / "n.txt").string(), "mine"},
        {"notes/other/other.txt", std::nullopt},
        {"notes/n/../../outside.txt", std::nullopt},
        {"notes/n/bad.txt", std::nullopt},
        {"notes/n", std::nullopt},
        {"notes/n/missing.txt", std::nullopt},
        {"", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.transcript.value_or("(none)"));
        note.transcript = c.transcript;
        // The last argument is the note's own file, which lies in its folder; it is never written
        // in this test.
        EXPECT_EQ(Status::readTranscript(store, note, home / "n.md"), c.expected);
    }
}

// Microseconds appear only when they are not zero after rounding: .25 gives .250000, while
// .9999996 rounds up to a full second and moves 20 to 21. Times before 1970 round down to the
// earlier second, so -0.5 is 23:59:59 and a half. In POSIX zone strings the sign is reversed:
// XST+5:30 lies west of Greenwich and prints as -05:30. An offset with seconds prints them, as in
// +01:02:03, and the Berlin case falls in summer time.
TEST(StatusParts, LocalTimeText) {
    struct Case {
        std::string zone;
        double seconds;
        std::string expected;
    };
    const Case cases[] = {
        {"UTC", 0, "1970-01-01T00:00:00+00:00"},
        {"UTC", 1700000000.25, "2023-11-14T22:13:20.250000+00:00"},
        {"UTC", 1700000000.9999996, "2023-11-14T22:13:21+00:00"},
        {"UTC", -0.5, "1969-12-31T23:59:59.500000+00:00"},
        {"XST+5:30", 1700000000, "2023-11-14T16:43:20-05:30"},
        {"XST-1:02:03", 1700000000, "2023-11-14T23:15:23+01:02:03"},
        {"Europe/Berlin", 1719835200, "2024-07-01T14:00:00+02:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone + " " + std::to_string(c.seconds));
        // TZ changes with every case inside one process, so isoLocal must go by its value at the
        // time of the call, not by a zone remembered from an earlier one.
        testsupport::ScopedEnvironmentVariable zone("TZ", c.zone);
        EXPECT_EQ(Status::isoLocal(c.seconds), c.expected);
    }
}

}  // namespace
}  // namespace tarnwick
