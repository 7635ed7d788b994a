/*
 * Checks how a title and a capture time become a note id, and how an id leads to the files of its
 * note. The slug cases come first because makeId joins the slug to the written time. The path
 * cases then work from a given layout and root alone, while the last test builds real files,
 * folders and links and lets the layout be found from them.
 */
#include "tarnwick/store/note-home.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

TEST(Slugify, FoldsTitlesIntoFileNames) {
    struct Case {
        std::string title;
        std::string slug;
    };
    // White space and characters unfit for file names turn into hyphens, one for a run: the colon
    // and space of "sync: Q3" leave a single hyphen. In "Hello - World" the title's own hyphen
    // stays between the two that replace the spaces, which makes three. Accented letters come out
    // decomposed, as a plain letter and a combining mark. The last row cuts 61 characters to 60,
    // and the hyphen then at the end is trimmed, leaving 59.
    const Case cases[] = {
        {"Weekly sync: Q3 plan", "weekly-sync-q3-plan"},
        {"Hello - World", "hello---world"},
        {"Q&A: #1 (final)", "q&a-#1-(final)"},
        {"Plan 2.0 review.", "plan-2.0-review"},
        {"a\tb\nc", "a-b-c"},
        {"Caf\xC3\xA9", "cafe\xCC\x81"},
        {"\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3", "abc"},    // fullwidth ABC
        {"\xEF\xAC\x81x", "fix"},                           // ligature fi
        {"a\xEF\xBC\x8F" "b", "a-b"},                       // fullwidth solidus becomes "/", then a space
        {"\xE4\xB8\xAD\xE6\x96\x87 \xE7\xAC\x94\xE8\xAE\xB0", "\xE4\xB8\xAD\xE6\x96\x87-\xE7\xAC\x94\xE8\xAE\xB0"},
        {"", ""},
        {" ./\\:*?\"<>|\x01 -.- ", ""},
        {"..hidden..", "hidden"},
        {"STRASSE \xC4\xB0", "strasse-i\xCC\x87"},
        {std::string(100, 'a'), std::string(60, 'a')},
        {std::string(59, 'a') + " b", std::string(59, 'a')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(slugify(c.title), c.slug);
    }
}

TEST(Slugify, KeepsFileNamesWithinTheirByteLimit) {
    // Sixty four-byte scalars would be 240 bytes.
    std::string emoji;
    // 70 also exceeds the limit of sixty characters, so meeting the byte limit exactly shows that
    // this one ends the slug.
    for (int i = 0; i < 70; ++i) emoji += "\xF0\x9F\x98\x80";
    std::string slug = slugify(emoji);
    EXPECT_EQ(slug.size(), slugMaxBytes);
    std::string cjk;
    for (int i = 0; i < 59; ++i) cjk += "\xE4\xB8\xAD";
    cjk = cjk + " " + cjk;  // the cut falls just after a hyphen, which is then trimmed
    slug = slugify(cjk);
    EXPECT_LE(slug.size(), slugMaxBytes);
    EXPECT_NE(slug.back(), '-');
}

TEST(MakeId, WritesTheCaptureTimeInTheZoneThenTheSlug) {
    auto utc = platform::TimeZone::fixed(0);
    auto plusTwo = platform::TimeZone::fixed(7200);
    auto berlin = *platform::TimeZone::named("Europe/Berlin");
    auto at = [](const char* iso) { return NoteTimestamp::fromISO(iso); };
    struct Case {
        std::optional<NoteTimestamp> captured;
        std::string title;
        platform::TimeZone zone;
        std::string id;
    };
    // 14:30:59 at +01:00 is 13:30 in UTC and 15:30 two hours east. Seconds are cut, not rounded,
    // so 23:59:59.999999 still gives 2359. An empty slug, as from " - . ", adds no hyphen after
    // the time.
    const Case cases[] = {
        {std::nullopt, "Weekly sync: Q3 plan", utc, "undated-weekly-sync-q3-plan"},
        {at("2024-03-05T14:30:59+01:00"), "", utc, "2024-03-05-1330"},
        {at("2024-03-05T14:30:59+01:00"), "", plusTwo, "2024-03-05-1530"},
        {at("2024-07-01T09:05:00"), "", berlin, "2024-07-01-0905"},  // floating: the zone's own wall clock
        {at("2024-07-01T09:05:00"), "", plusTwo, "2024-07-01-0905"},
        {at("0999-01-02T03:04:00Z"), " - . ", utc, "0999-01-02-0304"},
        {at("2024-03-05T23:59:59.999999Z"), "Late", utc, "2024-03-05-2359-late"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(makeId(c.captured, c.title, c.zone), c.id);
    }
}

TEST(NoteHome, LocatesFilesInBothLayouts) {
    const fs::path root = "/store";
    NoteHome nested{NoteHome::Layout::nested, "x", root};
    NoteHome legacy{NoteHome::Layout::legacy, "x", root};
    EXPECT_EQ(nested.directory(), fs::path("/store/notes/x"));
    // A legacy note lies directly in notes/, so it has no folder of its own to report.
    EXPECT_EQ(legacy.directory(), std::nullopt);
    EXPECT_EQ(nested.notePath(), "/store/notes/x/x.md");
    EXPECT_EQ(legacy.notePath(), "/store/notes/x.md");
    EXPECT_EQ(nested.transcriptRelative(), "notes/x/x.txt");
    EXPECT_EQ(legacy.transcriptRelative(), "raw/x.txt");
    EXPECT_EQ(nested.mediaRelative("M4A"), "notes/x/x.M4A");
    EXPECT_EQ(legacy.mediaPath("m4a"), "/store/media/x.m4a");
    EXPECT_EQ(legacy.transcriptBoundary(), "/store/raw");
    EXPECT_EQ(legacy.mediaBoundary(), "/store/media");
    EXPECT_EQ(nested.mediaBoundary(), "/store/notes/x");
}

TEST(NoteHome, ResolvesTheLayoutFromDisk) {
    testsupport::TemporaryFolder folder;
    const fs::path root = folder.path();
    fs::create_directories(root / "notes" / "both");
    testsupport::writeFile(root / "notes" / "both.md", "");
    fs::create_directories(root / "notes" / "dir.md");
    fs::create_symlink(root / "gone", root / "notes" / "dangling.md");

    // With both a folder and a file present the file wins. A folder named dir.md and a link whose
    // target is absent do not count as that file.
    EXPECT_EQ(NoteHome::resolve("both", root).layout, NoteHome::Layout::legacy);
    EXPECT_EQ(NoteHome::resolve("dir", root).layout, NoteHome::Layout::nested);
    EXPECT_EQ(NoteHome::resolve("dangling", root).layout, NoteHome::Layout::nested);
    EXPECT_EQ(NoteHome::resolve("new", root), (NoteHome{NoteHome::Layout::nested, "new", root}));

    EXPECT_EQ(NoteHome::of(root / "notes" / "abc.md", "abc", root), (NoteHome{NoteHome::Layout::legacy, "abc", root}));
    // The id comes from the folder holding the file, not from the id passed in.
    EXPECT_EQ(NoteHome::of(root / "notes" / "abc" / "abc.md", "xyz", root), (NoteHome{NoteHome::Layout::nested, "abc", root}));
    // Reached through a link, the parent is still notes/, which comparing path text alone would
    // miss.
    fs::create_directory_symlink(root / "notes", root / "alias");
    EXPECT_EQ(NoteHome::of(root / "alias" / "abc.md", "abc", root).layout, NoteHome::Layout::legacy);
}

}  // namespace
}  // namespace tarnwick
