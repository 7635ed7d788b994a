/*
 * Checks that notes survive the trip between records and Markdown files with YAML front matter.
 * Text goes in through Note::fromMarkdown and out through toMarkdown, and the tests compare
 * records, exact text or error messages at either end. A central rule is that a value left
 * unchanged can keep the form a person gave it, while a changed one is written in the standard
 * form. The last tests cover validate and the equality that the round-trip checks lean on.
 */
#include "tarnwick/store/note.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

// The extra lines land right before the closing fence, so they must end in a line feed, or the
// fence would join their last line. The body follows one blank line.
std::string frontMatter(const std::string& extra, const std::string& body = "") {
    return "---\nid: n\ntype: memo\nsource: inbox\ncaptured: '2024-03-05T10:30:00+01:00'\ntitle: T\nsource_uuid: u\n"
           "engine: none\nquality: pending\n" + extra + "---\n\n" + body;
}

Note sampleNote() {
    Note note;
    note.id = "2024-03-05-1030-standup";
    note.type = "meeting";
    note.source = "hotkey";
    note.captured = NoteTimestamp::fromISO("2024-03-05T10:30:00+01:00");
    note.title = "Standup";
    note.sourceUUID = "inbox:3f2a9c";
    note.engine = "none";
    note.quality = "pending";
    note.durationSec = 61.5;
    note.channels = std::vector<std::string>{"mic", "system"};
    note.speakers = {{1, "Ann"}};
    note.actionItems = {ActionItem{"Send notes", std::nullopt, "open", {}}};
    note.body = "the body";
    return note;
}

TEST(NoteFile, WritesTheFixedLayout) {
    // Unset fields such as media and empty lists such as projects leave no key, yet distilled,
    // summary and a missing due date are written out. The quotes keep the captured time and the
    // speaker key 1 as text when the YAML is read.
    EXPECT_EQ(sampleNote().toMarkdown(),
              "---\n"
              "id: 2024-03-05-1030-standup\n"
              "type: meeting\n"
              "source: hotkey\n"
              "captured: '2024-03-05T10:30:00+01:00'\n"
              "title: Standup\n"
              "source_uuid: inbox:3f2a9c\n"
              "engine: none\n"
              "quality: pending\n"
              "distilled: false\n"
              "summary: ''\n"
              "duration_sec: 61.5\n"
              "channels:\n"
              "- mic\n"
              "- system\n"
              "speakers:\n"
              "  '1': Ann\n"
              "action_items:\n"
              "- task: Send notes\n"
              "  due: null\n"
              "  status: open\n"
              "---\n"
              "\n"
              "the body");
}

TEST(NoteFile, RecordsBuiltInCodeReadBackEqual) {
    Note note = sampleNote();
    note.summary = "one line";
    note.transcript = "notes/x/x.txt";
    note.media = "notes/x/x.m4a";
    note.video = "notes/x/x.mov";
    note.waveform = "0a1b";
    note.distilled = true;
    note.projects = {"Quill"};
    // Plain yes, 12 and 2024-01-05 are a boolean, a number and a date in YAML 1.1, so these texts
    // show that strings remain strings.
    note.people = {"Ann", "yes"};
    note.topics = {"12", "2024-01-05"};
    note.vocabulary = {"NVIDIA"};
    note.speakers = {{3, "Cy"}, {1, "Ann"}, {2, "Ann"}};
    note.actionItems.push_back(ActionItem{"Call: back", "2024-04-01", "done", {}});
    // The reader drops one line feed after the closing fence line. Line feeds beyond that one
    // belong to the body, and a --- line in the body must not pass for a fence.
    for (std::string body : {"", "\n\nstarts with line feeds", "---\nlooks like a fence\n"}) {
        SCOPED_TRACE(body);
        note.body = body;
        Note read = Note::fromMarkdown(note.toMarkdown());
        EXPECT_EQ(read, note);
        // Record equality accepts canonically equivalent texts, as the last test shows for titles,
        // so the body is also compared byte for byte.
        EXPECT_EQ(read.body, body);
    }
}

TEST(NoteFile, HandWrittenValuesSurviveARewrite) {
    struct Case {
        std::string name;
        std::string extra;       // front-matter lines as a person wrote them
        std::string rewritten;   // how the unchanged record writes them back
    };
    // Written fresh, 61 would become 61.0 and the bare mic a list, so these rows need the original
    // form to be remembered. A null media counts as absent and its key goes away.
    const Case cases[] = {
        {"bare duration", "duration_sec: 61\n", "duration_sec: 61\n"},
        {"unreadable duration", "duration_sec: abc\n", "duration_sec: abc\n"},
        {"bare channel", "channels: mic\n", "channels: mic\n"},
        {"channel list with a number", "channels:\n- mic\n- 2\n", "channels:\n- mic\n- 2\n"},
        {"speakers with a bad key", "speakers:\n  x: Ann\n", "speakers:\n  x: Ann\n"},
        {"a null media", "media: null\n", ""},
        {"a bare media number", "media: 42\n", "media: 42\n"},
        {"timestamp waveform", "waveform: 2024-01-05\n", "waveform: 2024-01-05\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Note note = Note::fromMarkdown(frontMatter(c.extra));
        std::string text = note.toMarkdown();
        // The summary line before and the fence after pin down the extra lines completely: nothing
        // may be added, dropped or moved between them.
        EXPECT_NE(text.find("summary: ''\n" + c.rewritten + "---\n"), std::string::npos) << text;
        EXPECT_EQ(Note::fromMarkdown(text), note);
    }
}

TEST(NoteFile, ChangedValuesAreWrittenFresh) {
    std::string text = "---\nid: n\ntype: memo\nsource: inbox\ncaptured: 2024-03-05 10:30:00+01:00\ntitle: 2024\n"
                       "source_uuid: u\nengine: none\nquality: pending\nduration_sec: 61\nchannels: mic\n"
                       "speakers:\n  x: Ann\ntags:\n- dropped\n---\n\nbody";
    Note note = Note::fromMarkdown(text);
    EXPECT_EQ(note.title, "2024");
    EXPECT_EQ(note.durationSec, 61.0);
    EXPECT_EQ(note.channels, std::vector<std::string>{"mic"});
    // The key x is no speaker number, so the map reads as empty, although the original lines are
    // still written back until speakers changes.
    EXPECT_TRUE(note.speakers.empty());

    std::string same = note.toMarkdown();
    EXPECT_NE(same.find("title: 2024\n"), std::string::npos);
    EXPECT_NE(same.find("captured: '2024-03-05T10:30:00+01:00'\n"), std::string::npos);  // never preserved
    EXPECT_EQ(same.find("tags"), std::string::npos);  // unknown keys are dropped

    note.title = "2025";
    note.durationSec = 62;
    note.channels = std::vector<std::string>{"mic", "system"};
    note.speakers = {{1, "Ann"}};
    std::string changed = note.toMarkdown();
    // The new title is quoted because a plain 2025 would be a number; 2024 kept its plain form
    // while it was unchanged.
    EXPECT_NE(changed.find("title: '2025'\n"), std::string::npos);
    EXPECT_NE(changed.find("duration_sec: 62.0\n"), std::string::npos);
    EXPECT_NE(changed.find("channels:\n- mic\n- system\n"), std::string::npos);
    EXPECT_NE(changed.find("speakers:\n  '1': Ann\n"), std::string::npos);
}

TEST(NoteFile, ReadsValuesIntoTheirTypes) {
    // An empty summary reads as empty text, a lone scalar as a list of one, and a blank scalar as
    // an empty list.
    Note note = Note::fromMarkdown(frontMatter(
        "summary:\npeople: Ann\nprojects: '  '\ntopics:\n- 5\n- true\nspeakers:\n  '2': ' Bob '\n  '+3': Cy\n  '2': Bo\n"
        "action_items:\n- task: Only task\n- task: 7\n  due: 2024-01-05\n  status: null\n  task: Later\n"
        "distilled: 1\n"));
    EXPECT_EQ(note.summary, "");
    EXPECT_EQ(note.people, std::vector<std::string>{"Ann"});
    EXPECT_TRUE(note.projects.empty());
    EXPECT_EQ(note.topics, (std::vector<std::string>{"5", "True"}));
    // The key +3 parses as 3, and the second entry for 2 replaces Bob. Likewise the later of two
    // task lines in an item wins, as checked below.
    EXPECT_EQ(note.speakers, (SpeakerNames::Map{{2, "Bo"}, {3, "Cy"}}));
    ASSERT_EQ(note.actionItems.size(), 2u);
    EXPECT_EQ(note.actionItems[0], (ActionItem{"Only task", std::nullopt, "open", {}}));
    EXPECT_EQ(note.actionItems[1].task, "Later");
    EXPECT_EQ(note.actionItems[1].due, "2024-01-05");
    // A null status reads as the text None, yet unchanged it goes back to the file as null.
    EXPECT_EQ(note.actionItems[1].status, "None");
    EXPECT_TRUE(note.distilled);
    std::string text = note.toMarkdown();
    EXPECT_NE(text.find("- task: Later\n  due: 2024-01-05\n  status: null\n"), std::string::npos) << text;

    // 27 is the length of the quoted timestamp, its two quotes included, so the replacement leaves
    // a bare date.
    Note dated = Note::fromMarkdown(frontMatter("").replace(frontMatter("").find("'2024-03-05T10:30:00+01:00'"), 27, "2024-03-05"));
    EXPECT_EQ(dated.captured, NoteTimestamp::fromISO("2024-03-05"));
    // A bare YAML date counts as midnight with a time, the same as the ISO text does.
    EXPECT_TRUE(dated.captured.hasTime);
}

TEST(NoteFile, RefusesMalformedFilesWithTheirMessages) {
    struct Case {
        std::string name;
        std::string text;
        std::string message;
    };
    const std::string minimal = frontMatter("");
    // The checks run in a fixed order: a text with neither captured nor id is refused for
    // captured, and id is named once captured reads well.
    const Case cases[] = {
        {"no fence", "id: n\n", "note has no YAML frontmatter"},
        {"no closing fence", "---\nid: n\n", "note has no YAML frontmatter"},
        {"fences back to back", "---\n---\n", "note has no YAML frontmatter"},
        // CRLF line ends are read as line feeds: this front matter is there, and lacks captured.
        {"carriage returns", "---\r\nid: n\r\n---\r\n\r\n", "frontmatter is missing 'captured'"},
        {"a carriage return alone", "---\rid: n\r---\r\r", "note has no YAML frontmatter"},
        {"yaml", "---\n  id: n\n---\n", "YAML line 1: unexpected indentation (expected 0 spaces, found 2)"},
        {"captured first", "---\ntitle: x\n---\n", "frontmatter is missing 'captured'"},
        {"captured a list", "---\ncaptured: [1]\n---\n", "captured must be a timestamp or an ISO-8601 string"},
        {"captured text", "---\ncaptured: soon\n---\n", "captured is not an ISO-8601 timestamp: 'soon'"},
        {"missing id", "---\ncaptured: 2024-03-05\n---\n", "frontmatter is missing 'id'"},
        {"title a list", frontMatter("").replace(minimal.find("title: T"), 8, "title: [a]"), "title must be a scalar"},
        {"summary a list", frontMatter("summary: [a]\n"), "summary must be a scalar"},
        {"people a number", frontMatter("people: 5\n"), "people must be a list"},
        {"people nested", frontMatter("people:\n- [a]\n"), "people entries must be scalars"},
        {"media a map", frontMatter("media: {a: b}\n"), "media must be a scalar"},
        {"items a map", frontMatter("action_items: {a: b}\n"), "action_items must be a list"},
        {"item a string", frontMatter("action_items:\n- x\n"), "action_items entries must be mappings"},
        {"item task list", frontMatter("action_items:\n- task: [a]\n"), "action_items task must be a scalar"},
        {"item due map", frontMatter("action_items:\n- task: a\n  due: {x: y}\n"), "action_items due must be a scalar"},
        {"item other key", frontMatter("action_items:\n- task: a\n  owner: b\n"), "action_items unexpected key 'owner'"},
        {"item without task", frontMatter("action_items:\n- due: x\n"), "action_items entry has no task"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Note::fromMarkdown(c.text);
            ADD_FAILURE() << "read without error";
        } catch (const NoteError& error) {
            EXPECT_EQ(error.description(), c.message);
        }
    }
}

TEST(NoteFile, BodyStartsAfterOneLineFeed) {
    EXPECT_EQ(Note::fromMarkdown(frontMatter("", "\nx")).body, "\nx");
    std::string noBlank = frontMatter("");
    // Removing the blank line leaves the body right behind the fence line, and no character of it
    // may be lost.
    noBlank.pop_back();  // the closing fence directly followed by the body
    EXPECT_EQ(Note::fromMarkdown(noBlank + "x").body, "x");
}

TEST(NoteFile, ValidateListsProblemsInOrder) {
    Note note = sampleNote();
    EXPECT_TRUE(validate(note).empty());
    note.type = "call";
    note.title = "";
    note.channels = std::vector<std::string>{"mic", "phone"};
    note.quality = "it's";
    // The problems follow the validator's order, not the order of the changes above. A value
    // holding an apostrophe is shown in double quotes.
    EXPECT_EQ(validate(note), (std::vector<std::string>{
                                  "title is required and must not be empty",
                                  "type 'call' is not one of ['daily', 'meeting', 'memo', 'screen-session']",
                                  "quality \"it's\" is not one of ['apple', 'nemotron', 'pending', 'verified']",
                                  "channels entry 'phone' is not one of ['mic', 'system']",
                              }));
    note.title = " ";
    EXPECT_EQ(validate(note).size(), 3u);  // white space counts as content
}

TEST(NoteFile, EqualityComparesTextsByCanonicalEquivalence) {
    Note a = sampleNote();
    Note b = sampleNote();
    a.title = "Caf\xC3\xA9";
    b.title = "Cafe\xCC\x81";
    EXPECT_EQ(a, b);
    // NaN equals nothing, itself included, so two notes with a NaN duration differ even when the
    // rest matches.
    b.durationSec = std::nan("");
    a.durationSec = std::nan("");
    EXPECT_FALSE(a == b);
    // The length before an entry keeps a comma inside it from looking like a boundary. An empty
    // list gives "l:" and a missing one "absent", so the two stay distinct. Maps are written in
    // key order, whatever order they were built in.
    EXPECT_EQ(Note::canon(std::vector<std::string>{"mic", "system"}), "l:3:mic,6:system");
    EXPECT_EQ(Note::canon(std::vector<std::string>{}), "l:");
    EXPECT_EQ(Note::canon(std::nullopt), "absent");
    EXPECT_EQ(Note::canon(SpeakerNames::Map{{2, "Bo"}, {1, "Al"}}), "m:1=Al\n2=Bo");
}

}  // namespace
}  // namespace tarnwick
