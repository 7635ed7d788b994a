/*
 * Pins how the JSON of a status document becomes a StatusDocument, and how durations and ages are
 * put into words. The decoding tests go from JSON text through StatusDocument::decode to the
 * fields: absent and null values, both key styles, and wrong types, whose failures are turned into
 * text that a table can compare. One test decodes what a real tarnwick store writes, then goes the
 * other way through decodedFields to check the shape of what is written. The last two tests are
 * tables over formatDuration and timeAgo, the latter with the zone and the present moment fixed.
 */
#include "quillbay/store/status-document.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/status/status.hpp"

namespace quillbay {
namespace {

using testsupport::TemporaryFolder;

// Gives the outcome as text: the description of a StatusDecodeError, or "(decoded)" when nothing
// was thrown. An exception of another type passes through and fails the calling test.
std::string decodeFailure(std::string_view json) {
    try {
        StatusDocument::decode(json);
    } catch (const StatusDecodeError& error) {
        return error.description();
    }
    return "(decoded)";
}

TEST(StatusDocument, AnEmptyObjectTakesEveryDefault) {
    const StatusDocument document = StatusDocument::decode("{}");
    EXPECT_EQ(document, StatusDocument{});
    EXPECT_EQ(document.schema, 0);
    EXPECT_FALSE(document.store.exists);
    EXPECT_EQ(document.voiceMemos.access, "missing");
    EXPECT_EQ(document.environment.executable, "");

    // A null counts as an absent key, so notes_truncated and note_count come out as false and 0.
    // An empty object inside an array still makes an element, filled with defaults.
    const auto note = StatusDocument::decode(R"({"notes": [{}], "blockers": [{}, {"severity": "degraded"}],
        "notes_truncated": null, "store": {"note_count": null, "unreadable": [{}]}})");
    ASSERT_EQ(note.notes.size(), 1u);
    EXPECT_EQ(note.notes[0].type, "memo");
    EXPECT_EQ(note.notes[0].haystack, "     ");  // six empty texts joined
    // A blocker that gives no severity blocks; one marked degraded does not.
    EXPECT_TRUE(note.blockers[0].isBlocking());
    EXPECT_FALSE(note.blockers[1].isBlocking());
    EXPECT_FALSE(note.notesTruncated);
    EXPECT_EQ(note.store.noteCount, 0);
    EXPECT_EQ(note.store.unreadable, std::vector<StoreSection::UnreadableNote>{{}});
}

TEST(StatusDocument, ReadsValuesUnderSnakeOrCamelKeys) {
    // notesDir stands beside note_count, so both key styles are read within one object. 90.0
    // passes as a whole number because it has no fraction, and keys the document does not know are
    // passed over, nested values included.
    const auto document = StatusDocument::decode(R"({
        "schema": 2, "generated": "2025-03-01T10:00:00+01:00", "notes_truncated": true,
        "store": {"root": "/s", "notesDir": "/s/notes", "note_count": 90.0, "last_write": "x", "error": null},
        "voice_memos": {"container": "/c", "access": "ok"}, "environment": {"executable": "/q", "responsible": "/a.app"},
        "notes": [{"id": "2025-03-01-1000-Stand", "title": "Stand-up Ünïon", "summary": "S", "preview": "P",
                   "duration_sec": 90, "source": "inbox", "quality": "pending", "topics": ["T1"], "people": ["Ann"],
                   "projects": ["Pr"], "action_items": [{"task": "Send Notes", "due": "2025-03-02"}, {"task": "x"}],
                   "video": "notes/a/a.mov", "source_uuid": "ignored", "unknown": {"nested": 1}}],
        "extra": [1, 2, 3]})");
    EXPECT_EQ(document.schema, 2);
    EXPECT_TRUE(document.notesTruncated);
    EXPECT_EQ(document.store.notesDir, "/s/notes");
    EXPECT_EQ(document.store.noteCount, 90);
    EXPECT_EQ(document.store.lastWrite, "x");
    EXPECT_EQ(document.store.error, std::nullopt);
    EXPECT_EQ(document.voiceMemos.container, "/c");
    EXPECT_EQ(document.environment.responsible, "/a.app");
    const NoteSummary& note = document.notes.at(0);
    EXPECT_EQ(note.durationSec, 90.0);
    EXPECT_EQ(note.actionItems[0].due, "2025-03-02");
    EXPECT_EQ(note.actionItems[1].status, "open");
    EXPECT_EQ(note.video, "notes/a/a.mov");
    // The order is id, title, summary, preview, source and quality, then topics, people, projects
    // and the tasks of the action items, all in lower case, "Ü" included. Due dates and the video
    // path stay out.
    EXPECT_EQ(note.haystack, "2025-03-01-1000-stand stand-up ünïon s p inbox pending t1 ann pr send notes x");
    EXPECT_EQ(formatDuration(note.durationSec), "1m 30s");
}

TEST(StatusDocument, AWrongTypeAtAnyLevelFailsTheDocumentWithItsPath) {
    struct Case {
        std::string json;
        std::string failure;
    };
    // The path uses the keys as the JSON spells them and counts array positions from zero, so a
    // bad duration in the second note is notes[1].duration_sec. Nothing is converted: 1 is no
    // boolean and "2" no number. 1e19 has no fraction but lies beyond the signed 64-bit range of
    // about 9.22e18.
    const std::vector<Case> cases = {
        {R"([])", "the document: expected an object, found an array"},
        {R"({"schema": "2"})", "schema: expected a whole number, found a string"},
        {R"({"schema": 2.5})", "schema: expected a whole number, found the number 2.5"},
        {R"({"schema": 1e19})", "schema: expected a whole number, found the number 1e+19"},
        {R"({"notes_truncated": "false"})", "notes_truncated: expected a boolean, found a string"},
        {R"({"store": []})", "store: expected an object, found an array"},
        {R"({"store": {"exists": 1}})", "store.exists: expected a boolean, found an integer"},
        {R"({"store": {"unreadable": [{"path": 3}]}})", "store.unreadable[0].path: expected a string, found an integer"},
        {R"({"blockers": {}})", "blockers: expected an array, found an object"},
        {R"({"blockers": [{"steps": ["a", false]}]})", "blockers[0].steps[1]: expected a string, found a boolean"},
        {R"({"notes": [{}, {"duration_sec": "90"}]})", "notes[1].duration_sec: expected a number, found a string"},
        {R"({"notes": [{"action_items": [{"task": {}}]}]})", "notes[0].action_items[0].task: expected a string, found an object"},
        {R"({"notes": [{"title": ["x"]}]})", "notes[0].title: expected a string, found an array"},
        {R"({"voice_memos": "ok"})", "voice_memos: expected an object, found a string"},
        {R"({"environment": {"responsible": 1}})", "environment.responsible: expected a string, found an integer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decodeFailure(c.json), c.failure);
    }
    // Only the opening words are pinned, so the detail after them may change without breaking this
    // test.
    EXPECT_TRUE(decodeFailure("{").starts_with("the document is not JSON: "));
}

TEST(StatusDocument, DecodesTheStoresOwnDocumentAndWritesItsFields) {
    TemporaryFolder folder;
    tarnwick::Store store(folder.path());
    // Lays the store out before its status is taken, since the document is expected to say that
    // the store exists.
    store.ensureLayout();
    tarnwick::StatusOptions options;
    options.executable = "/usr/bin/quill";
    const auto document = StatusDocument::decode(tarnwick::Status::json(store, options));
    EXPECT_EQ(document.schema, tarnwick::Status::statusSchema);
    EXPECT_EQ(document.store.root, folder.path().string());
    EXPECT_TRUE(document.store.exists);
    EXPECT_EQ(document.environment.executable, "/usr/bin/quill");

    NoteSummary note;
    note.id = "a";
    note.video = "notes/a/a.mov";
    // Built by hand with one note and one blocker, so that both arrays have an element whose
    // fields can be counted.
    StatusDocument posed;
    posed.notes = {note};
    posed.blockers = {Blocker{}};
    const auto fields = posed.decodedFields();
    const std::string text = fields.dumpPrettySorted();
    // The sizes pin how many fields are written: one added or dropped fails here until the count
    // is changed too. The blocker's nine include isBlocking, which is worked out by a method.
    EXPECT_EQ(fields.asObject().size(), 8u);
    EXPECT_EQ(fields.at("store").asObject().size(), 10u);
    EXPECT_EQ(fields.at("blockers").asArray()[0].asObject().size(), 9u);
    EXPECT_TRUE(fields.at("blockers").asArray()[0].at("isBlocking").asBool());
    const auto& noteFields = fields.at("notes").asArray()[0];
    EXPECT_EQ(noteFields.asObject().size(), 20u);
    // The note has a video, yet the key must be left out altogether: find gives a null pointer.
    // waveform and durationSec are different, being present with a JSON null.
    EXPECT_EQ(noteFields.find("video"), nullptr);
    EXPECT_TRUE(noteFields.at("waveform").isNull());
    EXPECT_TRUE(noteFields.at("durationSec").isNull());
    EXPECT_TRUE(fields.at("store").at("lastWrite").isNull());
    EXPECT_NE(text.find("\"notesTruncated\": false"), std::string::npos);
}

TEST(StatusDocument, FormatsDurations) {
    struct Case {
        std::optional<double> seconds;
        std::optional<std::string> text;
    };
    // Seconds are rounded first and split afterwards: 59.5 becomes 60 and reads 1m 0s, 3599.5
    // becomes 3600 and reads 1h 0m. From an hour up the seconds are dropped, so 3720.9, rounded to
    // 3721, reads 1h 2m. Zero, negative, not-a-number, infinite and hugely large values have no
    // text.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt}, {0.0, std::nullopt},   {-3.0, std::nullopt},  {std::nan(""), std::nullopt},
        {0.4, "0s"},                  {42, "42s"},           {59.4, "59s"},         {59.5, "1m 0s"},
        {65, "1m 5s"},                {720, "12m 0s"},       {3599.5, "1h 0m"},     {3720.9, "1h 2m"},
        {1e300, std::nullopt},        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds ? std::to_string(*c.seconds) : "none");
        EXPECT_EQ(formatDuration(c.seconds), c.text);
    }
}

TEST(StatusDocument, TimeAgoCountsBackFromNow) {
    // With the zone fixed, calendar texts such as "3 Mar" cannot shift by a day on a machine set
    // to another zone.
    testsupport::ScopedEnvironmentVariable zone("TZ", "UTC");
    const auto now = *LibraryDates::parse("2025-03-10T12:00:00Z");
    auto ago = [&](double seconds) {
        return now - std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::duration<double>(seconds));
    };
    // The date program writes the text, so the input does not come from the date code being
    // tested. The character cut off is the newline that date prints.
    auto iso = [](LibraryDates::Time time) {
        const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
        auto result = testsupport::runCommand(
            {"date", "-u", "-d", "@" + std::to_string(seconds.time_since_epoch().count()), "+%Y-%m-%dT%H:%M:%SZ"});
        return result.output.substr(0, result.output.size() - 1);
    };
    struct Case {
        double secondsAgo;
        std::string text;
    };
    // Counts are cut, not rounded: 3599 seconds is 59m, and 3600 is the first 1h. From seven days
    // on a date takes over, 3 Mar for seven days before 10 March. 300 days back is 14 May 2024,
    // where month and year are given. A time still ahead reads "just now".
    const std::vector<Case> cases = {
        {59, "just now"},          {60, "1m ago"},      {3599, "59m ago"},       {3600, "1h ago"},
        {86399, "23h ago"},        {6 * 86400 + 23 * 3600, "6d ago"}, {7 * 86400, "3 Mar"},
        {300.0 * 86400, "May 2024"}, {-3600, "just now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondsAgo);
        EXPECT_EQ(timeAgo(iso(ago(c.secondsAgo)), now), c.text);
    }
    // Without a zone the text names no definite moment, so there is no age to give.
    EXPECT_EQ(timeAgo("2025-03-01T10:00:00", now), std::nullopt);
    EXPECT_EQ(timeAgo("2025-03-05T10:00:00.250Z", now), "5d ago");
    // 11:00 at +01:00 is 10:00 UTC, two hours before now.
    EXPECT_EQ(timeAgo("2025-03-10T11:00:00+01:00", now), "2h ago");
    EXPECT_EQ(timeAgo("2025-03-10T11:00:00+0100", now), std::nullopt) << "an internet date-time writes the colon";
}

}  // namespace
}  // namespace quillbay
