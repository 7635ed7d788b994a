/*
 * Pins the text that `Status::render` produces, down to its spacing and the missing final newline.
 * One test goes from a store on disk through `Status::document` to text; two others render JSON
 * built by hand, so keys can be absent or of the wrong type. The last checks the helpers for
 * durations and left padding on their own. A change of wording or column width in the renderer has
 * to be repeated in the expected strings.
 */
#include <gtest/gtest.h>

#include "status-fixture.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/status/status.hpp"

namespace tarnwick {
namespace {

TEST(StatusText, GoldenForAFixtureStore) {
    // Set before the fixture is built and held until the test ends, since the expected last write
    // carries the offset +00:00.
    testsupport::ScopedEnvironmentVariable zone("TZ", "UTC");
    testsupport::TemporaryFolder folder;
    testing::StatusFixture fixture(folder.path());
    std::string root = folder.path().string();
    // The three readable notes are counted and listed newest first, while broken.md appears just
    // as a blocker. Durations are right-aligned to eight characters after a gap of two, so the
    // five of `1m 2s` follow five spaces.
    EXPECT_EQ(Status::render(Status::document(fixture.store, fixture.options)),
              "store                 " + root + "/store\n"
              "  notes               3\n"
              "  no transcript yet   1\n"
              "  last write          2023-11-14T22:15:00+00:00\n"
              "\n"
              "voice memos           " + root + "/Recordings\n"
              "  access              ok\n"
              "\n"
              " * 1 note file cannot be parsed\n"
              "     These files are in notes/ but no read path can see them — not this list, not `allocate_id`, not "
              "the idempotency check. Usually a hand edit that left the frontmatter invalid. Nothing was lost; nothing "
              "can find them either.\n"
              "     1. broken.md: note has no YAML frontmatter\n"
              "     2. Fix the frontmatter by hand, or move the file out of notes/.\n"
              " * 1 recording is in the old layout\n"
              "     Their transcripts are in raw/ and their audio and video in media/, tied to the note only by a "
              "shared id. Everything works; nothing on disk says the files belong together.\n"
              "     1. Run `quill migrate -n` to see exactly what would move.\n"
              "     2. Then `quill migrate` to move each recording into notes/<id>/.\n"
              "     3. Nothing is deleted, and a note it cannot move cleanly is left alone.\n"
              "\n"
              "  2024-03-06T09:00         —  Untitled memo  [no transcript]\n"
              "  2024-03-05T10:30     1m 2s  Standup\n"
              "  2024-03-05T00:00     1h 2m  Old \"layout\" note");

    // The limit travels in the options given to `Status::document`, so the document is built
    // again. The newest row stays, and the closing line still counts the three notes of the store.
    fixture.options.limit = 1;
    std::string truncated = Status::render(Status::document(fixture.store, fixture.options));
    EXPECT_TRUE(truncated.ends_with("\n  2024-03-06T09:00         —  Untitled memo  [no transcript]\n"
                                    "  … 3 notes in total"))
        << truncated;
}

TEST(StatusText, ReadsAnyDocumentWithoutFailing) {
    // A JSON string has none of the expected keys, so this shows the fallbacks: counts of 0,
    // phrases in brackets, a blank access value, no last write line, and the closing sentence for
    // an absent blocker list.
    EXPECT_EQ(Status::render(JSONValue::string("not a document")),
              "store                    (does not exist yet)\n"
              "  notes               0\n"
              "  no transcript yet   0\n"
              "\n"
              "voice memos           (no library on this computer)\n"
              "  access              \n"
              "\n"
              "nothing is blocked.");

    auto note = [](std::string captured, JSONValue duration, std::string quality) {
        return JSONValue::object({{"captured", JSONValue::string(std::move(captured))},
                                  {"duration_sec", std::move(duration)},
                                  {"title", JSONValue::string("T")},
                                  {"quality", JSONValue::string(std::move(quality))}});
    };
    JSONValue::Array ten;
    for (int index = 0; index < 10; ++index) ten.push_back(note("2024-03-05", JSONValue::integer(45), "apple"));
    JSONValue::Array eleven = ten;
    // This row's date text differs from the others, so it would be noticed if rendered; the list
    // stops at ten.
    eleven.push_back(note("x", JSONValue(), "pending"));
    auto documentOf = [&](JSONValue::Array notes, bool truncated) {
        // Mixes usable values with gaps. The null last write drops its line, and the integer step
        // is numbered but printed without text. The second blocker has no severity, detail or
        // steps, so it gets the ` * ` mark and a detail line holding just the indent.
        return JSONValue::object({
            {"store", JSONValue::object({{"root", JSONValue::string("/s")},
                                         {"exists", JSONValue::boolean(true)},
                                         {"note_count", JSONValue::integer(99)},
                                         {"last_write", JSONValue()}})},
            {"voice_memos", JSONValue::object({{"container", JSONValue::string("")}, {"access", JSONValue::string("missing")}})},
            {"blockers", JSONValue::array({JSONValue::object({{"severity", JSONValue::string("blocking")},
                                                              {"title", JSONValue::string("A")},
                                                              {"detail", JSONValue::string("d")},
                                                              {"steps", JSONValue::array({JSONValue::integer(5),
                                                                                          JSONValue::string("two")})}}),
                                           JSONValue::object({{"title", JSONValue::string("B")}})})},
            {"notes", JSONValue::array(std::move(notes))},
            {"notes_truncated", JSONValue::boolean(truncated)},
        });
    };
    std::string head = "store                 /s\n"
                       "  notes               99\n"
                       "  no transcript yet   0\n"
                       "\n"
                       "voice memos           (no library on this computer)\n"
                       "  access              missing\n"
                       "\n"
                       "!! A\n"
                       "     d\n"
                       "     1. \n"
                       "     2. two\n"
                       " * B\n"
                       "     \n"
                       "\n";
    std::string tenLines;
    for (int index = 0; index < 10; ++index) tenLines += std::string(index ? "\n" : "") + "  2024-03-05       45s  T";
    // The closing line appears when the flag is set or more than ten rows are given. Its 99 is
    // `note_count`, not the length of the list.
    EXPECT_EQ(Status::render(documentOf(ten, false)), head + tenLines);
    EXPECT_EQ(Status::render(documentOf(ten, true)), head + tenLines + "\n  … 99 notes in total");
    EXPECT_EQ(Status::render(documentOf(eleven, false)), head + tenLines + "\n  … 99 notes in total");
}

TEST(StatusText, OnlyRemediesAreNumbered) {
    const auto texts = [](std::vector<std::string> values) {
        JSONValue::Array array;
        for (auto& value : values) array.push_back(JSONValue::string(std::move(value)));
        return JSONValue::array(std::move(array));
    };
    const auto blocker = [&](std::string title, std::vector<std::string> steps) {
        return JSONValue::object({{"severity", JSONValue::string("blocking")},
                                  {"title", JSONValue::string(std::move(title))},
                                  {"detail", JSONValue::string("D")},
                                  {"steps", texts(std::move(steps))}});
    };
    // With `/a` and `/b` there are four steps and the fourth is numbered 1; with no folders there
    // are two and the second is.
    for (const std::vector<std::string>& folders : {std::vector<std::string>{}, {"/a", "/b"}}) {
        SCOPED_TRACE(folders.size());
        std::vector<std::string> steps{"Looked in:"};
        steps.insert(steps.end(), folders.begin(), folders.end());
        steps.push_back("Record something first.");
        // The other sections are absent and render as fallbacks, so the checks search for a part
        // of the text.
        const JSONValue document = JSONValue::object(
            {{"blockers", JSONValue::array({blocker("First", steps), blocker("Second", {"Run Ingest.", "Then look again."})})}});
        const std::string text = Status::render(document);
        // The heading and the folders it lists stand unnumbered above the one remedy.
        std::string expected = "!! First\n"
                               "     D\n"
                               "     Looked in:\n";
        for (const auto& folder : folders) expected += "       " + folder + "\n";
        expected += "     1. Record something first.\n"
                    "!! Second\n";
        EXPECT_NE(text.find(expected), std::string::npos) << text;
        // The next blocker numbers its own remedies from 1 again.
        EXPECT_NE(text.find("     1. Run Ingest.\n     2. Then look again."), std::string::npos) << text;
    }
}

TEST(StatusText, Durations) {
    struct Case {
        std::optional<double> seconds;
        std::string text;
    };
    // Zero and negative values give the dash before any rounding, as 0.4 still gives `0s`. Halves
    // go to the even second (0.5 to 0, 1.5 to 2), and rounding precedes the split into units: 59.5
    // becomes 60, hence `1m 0s`. From one hour up the seconds are dropped, so 7322 prints `2h 2m`.
    const Case cases[] = {
        {std::nullopt, "—"}, {0, "—"}, {-3, "—"}, {0.4, "0s"}, {0.5, "0s"}, {1.5, "2s"}, {45, "45s"},
        {59.5, "1m 0s"}, {61.5, "1m 2s"}, {3599.5, "1h 0m"}, {7322, "2h 2m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Status::formatDuration(c.seconds), c.text);
    }
    // The dash is three bytes in UTF-8 but is padded as one character, so seven spaces precede it.
    EXPECT_EQ(Status::padLeft("—", 8), "       —");
    // Text wider than the column comes back whole, not cut.
    EXPECT_EQ(Status::padLeft("123456789", 8), "123456789");
}

}  // namespace
}  // namespace tarnwick
