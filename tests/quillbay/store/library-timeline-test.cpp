/*
 * Pins how the library list turns stored notes into rows that can be drawn. The earlier tables
 * feed text, fields and times to the single rules for cleaning, origin, chips, search and buckets.
 * The row test then sends one note through several of them together, so a failure there alone
 * points at how they are joined. Now and the calendar are handed in by the caller.
 */
#include "quillbay/store/library-timeline.hpp"

#include <ctime>

#include <gtest/gtest.h>

namespace quillbay {
namespace {

using Time = LibraryDates::Time;

// The text must hold a time that parses, since the result is dereferenced without a test for an
// empty one.
Time timeline(std::string_view iso) { return *LibraryDates::parse(iso); }

NoteSummary summaryOf(std::string id, std::string captured = "") {
    NoteSummary note;
    note.id = std::move(id);
    note.captured = std::move(captured);
    return note;
}

TEST(LibraryTimeline, CleansPreviewsOfLabelsAndTimecodes) {
    struct Case {
        std::string text;
        std::string cleaned;
    };
    // A bracket goes if it holds a speaker label or a timecode. [0:6] and [1:60] stay because
    // seconds need two digits below 60, and [1:00:00:00] has too many parts. Double spaces
    // collapse in the first row, where labels were removed, but the text without brackets comes
    // back unchanged, trailing space included.
    const std::vector<Case> cases = {
        {"[0:00] [speaker 1] okay so the queue [0:05] [speaker 2] right  and [not a stamp] then",
         "okay so the queue right and [not a stamp] then"},
        {"[speaker é] [0:6] x [1:00:00:00] y [ ] z", "[0:6] x [1:00:00:00] y [ ] z"},
        {"no  brackets  here ", "no  brackets  here "},
        {"[speaker 12345678901234] far", "far"},  // 22 bytes between the brackets
        {"[speaker 123456789012345] far", "[speaker 123456789012345] far"},  // 23: out of reach
        {"empty [] brackets", "empty [] brackets"},
        {"[1:02:03] [1:60] [12:34]tail", "[1:60] tail"},
        {"  [speaker 1]   lead", "lead"},
        {"unclosed [speaker 1 text", "unclosed [speaker 1 text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LibraryTimeline::cleanPreview(c.text), c.cleaned);
    }
}

TEST(LibraryTimeline, CountsSpeakersAndTellsOrigins) {
    // Distinct labels count, not turns: speaker 1 twice gives 1. Case matters, and a label without
    // its closing bracket adds nothing.
    EXPECT_EQ(LibraryTimeline::speakerCount("[speaker 1] a [speaker 1] b"), 1u);
    EXPECT_EQ(LibraryTimeline::speakerCount("[speaker 1] one [speaker 2] two [speaker 3] three"), 3u);
    EXPECT_EQ(LibraryTimeline::speakerCount("no labels here"), 0u);
    EXPECT_EQ(LibraryTimeline::speakerCount("[Speaker 1] a [Speaker 2] b"), 0u);
    EXPECT_EQ(LibraryTimeline::speakerCount("[speaker 1] a [speaker 2 no end"), 1u);

    struct Case {
        std::string source, type;
        std::optional<std::string> video;
        std::size_t speakers;
        NoteOrigin origin;
    };
    // The rows fix which clue wins. A video beats the voice-memos source, and that source beats a
    // meeting type and three speakers. After them, a meeting type or two speakers make a call;
    // with one speaker the inbox note falls back to its source.
    const std::vector<Case> cases = {
        {"voice-memos", "memo", "notes/a/a.mov", 0, NoteOrigin::screen},
        {"voice-memos", "meeting", std::nullopt, 3, NoteOrigin::voiceMemo},
        {"hotkey", "meeting", std::nullopt, 1, NoteOrigin::call},
        {"inbox", "memo", std::nullopt, 2, NoteOrigin::call},
        {"inbox", "memo", std::nullopt, 1, NoteOrigin::inbox},
        {"email", "memo", std::nullopt, 0, NoteOrigin::email},
        {"hotkey", "memo", std::nullopt, 0, NoteOrigin::dudid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " " + c.type);
        NoteSummary note;
        note.source = c.source;
        note.type = c.type;
        note.video = c.video;
        EXPECT_EQ(noteOrigin(note, c.speakers), c.origin);
    }
}

TEST(LibraryTimeline, ChipsFitTheirBudget) {
    struct Case {
        std::vector<std::string> people, projects, topics;
        int budget;
        std::vector<LibraryChip> chips;
    };
    using K = LibraryChip::Kind;
    // The results fit a cost of the text's characters plus 3 per chip. The first row comes to
    // 5+3+6+8 characters plus 12, exactly 34, so the x of the second finds no room. In the last
    // row ab costs 5 and cd would make 10, over 9; e would fit at 4, but filling has stopped.
    // Repeats are dropped within a kind, not across kinds.
    const std::vector<Case> cases = {
        {{"Alice"}, {"Q3x"}, {"design", "planning"}, 34,
         {{K::person, "Alice"}, {K::project, "Q3x"}, {K::topic, "design"}, {K::topic, "planning"}}},
        {{"Alice"}, {"Q3x"}, {"design", "planning", "x"}, 34,
         {{K::person, "Alice"}, {K::project, "Q3x"}, {K::topic, "design"}, {K::topic, "planning"}}},
        {{"Ann", "Ann", "Bob"}, {}, {}, 12, {{K::person, "Ann"}, {K::person, "Bob"}}},
        {{"Ann"}, {"Ann"}, {}, 34, {{K::person, "Ann"}, {K::project, "Ann"}}},
        {{"A very long name of a person indeed"}, {"x"}, {}, 34, {}},
        {{"Zoë"}, {"日本語"}, {}, 12, {{K::person, "Zoë"}, {K::project, "日本語"}}},  // characters, not bytes
        {{"ab"}, {"cd", "e"}, {}, 9, {{K::person, "ab"}}},  // a shorter later chip is not tried
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        NoteSummary note;
        note.people = cases[i].people;
        note.projects = cases[i].projects;
        note.topics = cases[i].topics;
        EXPECT_EQ(LibraryTimeline::chips(note, cases[i].budget), cases[i].chips);
    }
}

TEST(LibraryTimeline, SplitsSearchTermsAtSpacesOnly) {
    using Terms = std::vector<std::string>;
    // Terms come back in lower case, non-ASCII letters included, and runs of spaces make no empty
    // terms. A tab stays inside its term.
    EXPECT_EQ(LibraryTimeline::searchTerms("  Stand UP   Notes "), (Terms{"stand", "up", "notes"}));
    EXPECT_EQ(LibraryTimeline::searchTerms("a\tb"), Terms{"a\tb"});
    EXPECT_EQ(LibraryTimeline::searchTerms("ÜBER"), Terms{"über"});
    EXPECT_TRUE(LibraryTimeline::searchTerms("").empty());
    EXPECT_TRUE(LibraryTimeline::searchTerms("    ").empty());
}

TEST(LibraryTimeline, BucketsByTheCalendarsDaysAndWeeks) {
    // Sunday 9 March 2025, noon in Berlin: a Sunday starts the week in en_US, ends it in de_DE.
    const Time now = timeline("2025-03-09T12:00:00+01:00");
    // Both calendars share the zone and the instant, so where the two expectations differ, the
    // locale's first weekday or its month names are the cause.
    const LibraryDates us(platform::Calendar("en_US", *platform::TimeZone::named("Europe/Berlin")));
    const LibraryDates de(platform::Calendar("de_DE", *platform::TimeZone::named("Europe/Berlin")));
    struct Case {
        std::string time;
        LibraryTimeline::Bucket enUS, deDE;
    };
    // The nearest rule wins: today, yesterday, this week, then the month. Friday 7 March lies
    // before the en_US week, which began on Sunday the 9th, but inside the de_DE week, which began
    // on Monday the 3rd. The month key is the same in both languages, and the title carries the
    // year once it differs from that of now.
    const std::vector<Case> cases = {
        {"2025-03-09T00:00:00+01:00", {"today", "Today"}, {"today", "Today"}},
        {"2025-03-12T09:00:00+01:00", {"today", "Today"}, {"today", "Today"}},  // in the future
        {"2025-03-08T23:59:59+01:00", {"yesterday", "Yesterday"}, {"yesterday", "Yesterday"}},
        {"2025-03-08T23:30:00Z", {"today", "Today"}, {"today", "Today"}},  // already Sunday in Berlin
        {"2025-03-07T10:00:00+01:00", {"2025-03", "March"}, {"week", "This Week"}},
        {"2025-03-03T10:00:00+01:00", {"2025-03", "March"}, {"week", "This Week"}},
        {"2025-03-02T10:00:00+01:00", {"2025-03", "March"}, {"2025-03", "März"}},
        {"2025-02-20T10:00:00+01:00", {"2025-02", "February"}, {"2025-02", "Februar"}},
        {"2024-12-31T10:00:00+01:00", {"2024-12", "December 2024"}, {"2024-12", "Dezember 2024"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        EXPECT_EQ(LibraryTimeline::bucket(timeline(c.time), now, us), c.enUS);
        EXPECT_EQ(LibraryTimeline::bucket(timeline(c.time), now, de), c.deDE);
    }
    // Sunday in the British week is its last day too.
    const LibraryDates gb(platform::Calendar("en_GB", *platform::TimeZone::named("Europe/London")));
    EXPECT_EQ(LibraryTimeline::bucket(timeline("2025-03-03T10:00:00Z"), timeline("2025-03-09T12:00:00Z"), gb).key, "week");
}

TEST(LibraryTimeline, GroupsRowsIntoSectionsInFirstSeenOrder) {
    auto rowIn = [](std::string id, std::string section) {
        LibraryRowModel row;
        row.note.id = std::move(id);
        row.sectionID = section;
        row.sectionTitle = section == "undated" ? "Undated" : "Title of " + section;
        return row;
    };
    // Row u comes second, yet its section is expected last: undated sinks below the dated
    // sections, which keep first-seen order. Inside a section the rows keep their input order.
    const auto sections = LibraryTimeline::sections(
        {rowIn("a", "today"), rowIn("u", "undated"), rowIn("b", "2025-01"), rowIn("c", "today"), rowIn("v", "undated")});
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].id, "today");
    EXPECT_EQ(sections[0].title, "Title of today");
    ASSERT_EQ(sections[0].rows.size(), 2u);
    EXPECT_EQ(sections[0].rows[1].note.id, "c");
    EXPECT_EQ(sections[1].id, "2025-01");
    EXPECT_EQ(sections[2].id, "undated");
    EXPECT_EQ(sections[2].title, "Undated");
    EXPECT_EQ(sections[2].rows[1].note.id, "v");
    EXPECT_TRUE(LibraryTimeline::sections({}).empty());
}

TEST(LibraryTimeline, BuildsRowsReadyToDraw) {
    const LibraryDates dates(platform::Calendar("en_US", *platform::TimeZone::named("UTC")));
    // spoken, used below, gets the captured time but no now, so its wording of today rests on the
    // real clock; a fixed date here would not do.
    const Time now = LibraryDates::now();
    const auto capturedNow = [&] {
        // The text format has no fraction, so the time is cut to whole seconds and captured lies
        // 30 to 31 seconds before now.
        const auto seconds = std::chrono::floor<std::chrono::seconds>(now) - std::chrono::seconds(30);
        const std::time_t t = seconds.time_since_epoch().count();
        std::tm utc{};
        gmtime_r(&t, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
        return std::string(text);
    }();

    NoteSummary standup = summaryOf("2025-03-09-1000-standup", capturedNow);
    standup.title = "Standup";
    standup.durationSec = 252.4;
    standup.quality = "pending";
    standup.source = "hotkey";
    standup.preview = "[0:00] [speaker 1] hello [speaker 2] there";
    standup.waveform = "0a1zzz!!";
    standup.people = {"Ann"};
    const LibraryRowModel row = LibraryTimeline::row(standup, now, dates);
    EXPECT_EQ(row.title, "Standup");
    EXPECT_EQ(row.when, "just now");
    EXPECT_EQ(row.duration, "4m 12s");
    EXPECT_EQ(row.preview, "hello there");
    EXPECT_EQ(row.origin, NoteOrigin::call);  // two speakers
    EXPECT_EQ(row.waveform, (std::vector<double>{0.1, 0.71, 1.0}));
    EXPECT_EQ(row.chips, (std::vector<LibraryChip>{{LibraryChip::Kind::person, "Ann"}}));
    EXPECT_EQ(row.sectionID, "today");
    // The label joins title, date, duration, origin and state with commas. Parts without a value
    // are left out, so the undated notes below have just title and origin.
    EXPECT_EQ(row.accessibilityLabel, "Standup, " + dates.spoken(*row.captured) + ", 4 minutes, 12 seconds, Call, no transcript yet");
    EXPECT_TRUE(row.accessibilityLabel.starts_with("Standup, today, "));

    // A date alone or a time without an offset is treated like garbage: it names no exact instant,
    // so the row is undated.
    for (const std::string captured : {"", "2025-03-01", "2025-03-01T10:00:00", "garbage"}) {
        SCOPED_TRACE(captured);
        NoteSummary note = summaryOf("the-id", captured);
        // A summary takes the place of the preview and is shown unchanged, label included, whereas
        // a preview is cleaned.
        note.summary = "A summary [speaker 1] kept";
        note.preview = "[speaker 1] a [speaker 2] b";
        const LibraryRowModel undated = LibraryTimeline::row(note, now, dates);
        EXPECT_EQ(undated.title, "the-id");
        EXPECT_EQ(undated.sectionID, "undated");
        EXPECT_EQ(undated.sectionTitle, "Undated");
        EXPECT_EQ(undated.when, "");
        EXPECT_EQ(undated.captured, std::nullopt);
        EXPECT_EQ(undated.preview, "A summary [speaker 1] kept");
        EXPECT_EQ(undated.origin, NoteOrigin::dudid);  // the summary counts no speakers
        EXPECT_EQ(undated.accessibilityLabel, "the-id, Recorded in the notch");
    }
    const auto rows = LibraryTimeline::rows({standup, summaryOf("b")}, now, dates);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], row);
    EXPECT_EQ(rows[1].note.id, "b");
}

}  // namespace
}  // namespace quillbay
