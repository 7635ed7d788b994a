/*
 * Checks the text handed to an AI app for one recording, for the AI folder and for the whole
 * library. A scope and a mode go into aiPayload, and out comes a prompt that points at a folder,
 * the words themselves to paste, or a reason why neither is possible. The expected texts are
 * spelled out in full, so a change of wording has to be made here too. PayloadStore reaches its
 * root through a link, which makes a payload that gives a resolved path instead of the opened one
 * fail. Several tests change the store step by step, so the order of their statements matters.
 */
#include "tarnwick/ai-folder/ai-payload.hpp"

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"
#include "support/support.hpp"
#include "tarnwick/ai-folder/ai-folder.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {

// Shown by failed expectations.
void PrintTo(const AIPayload& payload, std::ostream* out) {
    if (auto* prompt = std::get_if<AIPayload::Prompt>(&payload.value)) {
        *out << "prompt on " << prompt->folder << ":\n" << prompt->text;
    } else if (auto* words = std::get_if<AIPayload::Transcript>(&payload.value)) {
        *out << "transcript " << words->file.value_or("(no file)") << ":\n" << words->text;
    } else {
        // Reached when the value is neither of the two above; std::get would throw for a kind that
        // is not handled here. The reason is printed as its number.
        const auto& reason = std::get<AINotReady>(payload.value);
        *out << "not ready " << int(reason.reason) << " " << reason.characters;
    }
}

namespace {

namespace fs = std::filesystem;
using Reason = AINotReady::Reason;
using testing::putNested;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// The two modes stand for the two kinds of payload: one for an app that reads a local folder, one
// for an app that takes pasted text. The ids must be known to AIApp, since the result is
// dereferenced without a check.
const AIMode& folderMode() { return AIApp::mode("claude-code")->mode; }
const AIMode& pasteMode() { return AIApp::mode("claude-chat")->mode; }


AIPayload notReadyOf(Reason reason) { return {AINotReady::of(reason)}; }

// A store the payload tests fill, under a root reached through a link so that resolved and
// spelled paths differ.
struct PayloadStore {
    TemporaryFolder folder;
    fs::path realRoot = folder / "real";
    Store store{folder / "store"};

    // The members are set up before this body runs, so the Store is built while its root does not
    // exist yet. The link has to be in place before the first note is written.
    PayloadStore() {
        fs::create_directories(realRoot);
        fs::create_symlink(realRoot, folder / "store");
    }
    fs::path resolvedRoot() const { return fs::canonical(realRoot); }
    // A nested note captured 2024-03-05 10:30 with the transcript and fields set by edit.
    Note note(const std::string& id, const std::string& transcript, const std::function<void(Note&)>& edit = {}) {
        fs::path file;
        // putNested reports where it wrote the note through its last argument, so an edited note
        // is written again to the same file. Without an edit the first version stands.
        Note note = putNested(store.root(), id, "uuid-" + id, transcript, {}, &file);
        if (edit) {
            edit(note);
            testing::put(file, note);
        }
        return note;
    }
    AIPayload payload(const AIScope& scope, const AIMode& mode) const { return aiPayload(scope, mode, store); }
};

TEST(AIPayload, OneRecordingAsPromptOrPasteText) {
    PayloadStore s;
    // The title holds several kinds of line breaks, with two in a row, and has to come out as one
    // line. 3725 seconds are 1 hour, 2 minutes and 5 seconds, and the seconds are dropped from the
    // length line. The two line breaks at the end of the transcript leave one blank line behind
    // it.
    s.note("2024-03-05-1030-standup", "[speaker 1] Morning all.\n[speaker 2] Hi.\n\n", [](Note& note) {
        note.title = "Stand-up\nwith\r\n\r\nthe team\u2028today";
        note.durationSec = 3725;
        note.speakers = {{1, "Ann"}, {2, "Bob"}};
    });
    const std::string id = "2024-03-05-1030-standup";

    const AIPayload paste = s.payload(AIScope::recording(id), pasteMode());
    const std::string pasteText =
        "Quillbay recording: Stand-up with the team today\n"
        "Recorded Tuesday, March 5, 2024 at 10:30 AM\n"
        "Length: 1 hour 2 minutes\n"
        "\n"
        "Below is the verbatim transcript of this recording. It may contain recognition errors. Please use only what "
        "it says.\n"
        "\n"
        "[Ann] Morning all.\n"
        "[Bob] Hi.\n"
        "\n"
        "Then help me with this:\n";
    // Spelled through the store's root, so it runs through the link and not through the real
    // folder.
    const fs::path spelledTranscript = s.store.root() / "notes" / id / (id + ".txt");
    EXPECT_EQ(paste, (AIPayload{AIPayload::Transcript{pasteText, spelledTranscript}}));

    // The prompt leaves the files as they are, so it explains in a sentence which speaker number
    // is whom, where the paste text puts the names straight into the transcript.
    const AIPayload prompt = s.payload(AIScope::recording(id), folderMode());
    const fs::path noteFolder = s.store.root() / "notes" / id;
    const std::string promptText = "This folder is one recording from Quillbay, saved as plain files on this computer:\n"
                                   "\n" +
                                   noteFolder.string() +
                                   "\n"
                                   "\n"
                                   "- " + id +
                                   ".txt is the transcript: the words as they were spoken, verbatim. It may contain "
                                   "recognition errors.\n"
                                   "- " + id +
                                   ".md is the note: its title, the date it was recorded, and other details.\n"
                                   "In the transcript, speaker 1 is Ann and speaker 2 is Bob.\n"
                                   "\n"
                                   "Please only read. Do not change, move or delete anything in this folder.\n"
                                   "\n"
                                   "First, quote one short line from the transcript, so I know you can read it. If "
                                   "you cannot open the files, say so instead of guessing.\n"
                                   "\n"
                                   "Then help me with this:\n";
    EXPECT_EQ(prompt, (AIPayload{AIPayload::Prompt{promptText, noteFolder}}));

    // Without speakers the blank line follows the note line; without a length, no length line.
    s.note("plain", "words", [](Note& note) { note.durationSec = 0; });
    // std::get throws if the payload is of another kind, so these lines also check that a prompt
    // and a paste text came back.
    const auto plainPrompt = std::get<AIPayload::Prompt>(s.payload(AIScope::recording("plain"), folderMode()).value);
    EXPECT_NE(plainPrompt.text.find("and other details.\n\nPlease only read."), std::string::npos) << plainPrompt.text;
    const auto plainPaste = std::get<AIPayload::Transcript>(s.payload(AIScope::recording("plain"), pasteMode()).value);
    EXPECT_EQ(plainPaste.text.find("Length: "), std::string::npos);
}

TEST(AIPayload, OneRecordingThatCannotBeAPrompt) {
    PayloadStore s;
    // A legacy note, notes/<id>.md with raw/<id>.txt.
    Note legacy = testing::noteOf("old", "uuid-old");
    // The legacy note lies directly in notes/ and has no folder of its own to point an app at, so
    // even the folder mode is expected to give its words to paste.
    legacy.transcript = "raw/old.txt";
    testing::put(s.store.notesDir() / "old.md", legacy);
    fs::create_directories(s.store.rawDir());
    writeFile(s.store.rawDir() / "old.txt", "legacy words\n");
    // A transcript path that leaves the note's folder for a sub-folder stays a prompt.
    s.note("nested", "x", [&](Note& note) { note.transcript = "notes/nested/parts/nested.txt"; });
    fs::create_directories(s.store.notesDir() / "nested" / "parts");
    writeFile(s.store.notesDir() / "nested" / "parts" / "nested.txt", "sub-folder words\n");
    // An empty transcript and one of white space alone must both count as no transcript.
    s.note("silent", "");
    s.note("blank", " \n\t\n");

    // When reason is set it decides the case and expected is not looked at; otherwise expected
    // picks which kind of payload has to come back.
    struct Case {
        std::string id;
        AIMode mode;
        std::string expected;  // "paste", "prompt" or a reason
        std::optional<Reason> reason;
    };
    // The id ../old is treated like an unknown one, so no path is followed out of the notes
    // folder.
    const std::vector<Case> cases = {
        {"old", folderMode(), "paste", {}},
        {"old", pasteMode(), "paste", {}},
        {"nested", folderMode(), "prompt", {}},
        {"silent", folderMode(), "", Reason::noTranscript},
        {"blank", pasteMode(), "", Reason::noTranscript},
        {"missing", folderMode(), "", Reason::noteMissing},
        {"../old", pasteMode(), "", Reason::noteMissing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " " + c.mode.id);
        const AIPayload payload = s.payload(AIScope::recording(c.id), c.mode);
        if (c.reason) {
            EXPECT_EQ(payload, notReadyOf(*c.reason));
        } else if (c.expected == "paste") {
            ASSERT_TRUE(std::holds_alternative<AIPayload::Transcript>(payload.value));
        } else {
            ASSERT_TRUE(std::holds_alternative<AIPayload::Prompt>(payload.value));
            // The transcript is named by its path from the note's folder, so the sub-folder shows:
            // parts/nested.txt and not nested.txt.
            EXPECT_NE(std::get<AIPayload::Prompt>(payload.value).text.find("- parts/nested.txt is the transcript"),
                      std::string::npos);
        }
    }
    // In the folder mode too, the pasted legacy transcript names its file under raw/, spelled
    // through the store's root.
    EXPECT_EQ(std::get<AIPayload::Transcript>(s.payload(AIScope::recording("old"), folderMode()).value).file,
              s.store.root() / "raw" / "old.txt");
}

TEST(AIPayload, TheAIFolderAsPromptOrPasteText) {
    PayloadStore s;
    AIFolder folder(s.store);
    // for-ai does not exist yet, which gives the same reason in both modes as a folder without
    // members.
    EXPECT_EQ(s.payload(AIScope::aiFolder(), folderMode()), notReadyOf(Reason::aiFolderEmpty));
    EXPECT_EQ(s.payload(AIScope::aiFolder(), pasteMode()), notReadyOf(Reason::aiFolderEmpty));

    s.note("a", "[speaker 1] alpha\n", [](Note& note) { note.speakers = {{1, "Ann"}}; });
    // b has no words but is still a member: the text counts it and says that it has no transcript.
    s.note("b", "");
    s.note("c", "gamma");
    for (const char* id : {"a", "b", "c"}) folder.add(id, false);
    // c's id now names another recording: left out of the text and of its count.
    s.note("c", "other", [](Note& note) { note.sourceUUID = "another"; });

    // The text is put together from several recordings, so there is no single file to name.
    const auto paste = std::get<AIPayload::Transcript>(s.payload(AIScope::aiFolder(), pasteMode()).value);
    EXPECT_EQ(paste.file, std::nullopt);
    // Three members were added, but c is passed over, so the numbers run to 2 in the first line
    // and in each heading.
    EXPECT_EQ(paste.text,
              "Recordings from Quillbay: 2\n"
              "\n"
              "Below are the verbatim transcripts of these recordings. They may contain recognition errors. Please use "
              "only what they say.\n"
              "\n"
              "--- Recording 1 of 2: Title of a ---\n"
              "Recorded Tuesday, March 5, 2024 at 10:30 AM\n"
              "\n"
              "[Ann] alpha\n"
              "\n"
              "--- Recording 2 of 2: Title of b ---\n"
              "Recorded Tuesday, March 5, 2024 at 10:30 AM\n"
              "\n"
              "No transcript for this recording.\n"
              "\n"
              "Then help me with this:\n");

    const fs::path forAI = s.store.root() / "for-ai";
    // The folder prompt describes what lies in for-ai without listing the recordings, so the
    // members do not change its wording.
    const auto prompt = std::get<AIPayload::Prompt>(s.payload(AIScope::aiFolder(), folderMode()).value);
    EXPECT_EQ(prompt.folder, forAI);
    EXPECT_EQ(prompt.text,
              "This folder holds recordings from Quillbay, copied as plain files on this computer:\n"
              "\n" +
                  forAI.string() +
                  "\n"
                  "\n"
                  "Read AGENTS.md in this folder first. It explains what is here.\n"
                  "Each recording has its own folder, <id>/, with the note (<id>.md: its title, the date it was "
                  "recorded, and other details) and, when there is one, the transcript (<id>.txt: the words as they "
                  "were spoken, verbatim, which may contain recognition errors).\n"
                  "\n"
                  "Please only read. Do not change, move or delete anything in this folder.\n"
                  "\n"
                  "First, quote one short line from one of the transcripts and name its file, so I know you can read "
                  "them. If you cannot open the files, say so instead of guessing.\n"
                  "\n"
                  "Then help me with this:\n");
    fs::remove(forAI / "AGENTS.md");
    const auto withoutGuide = std::get<AIPayload::Prompt>(s.payload(AIScope::aiFolder(), folderMode()).value);
    // Without the guide its line is left out, so that the prompt does not send the app to a file
    // that is not there.
    EXPECT_NE(withoutGuide.text.find(forAI.string() + "\n\nEach recording has its own folder"), std::string::npos);

    // Copies deleted by hand: no transcript in the folders, then no folders at all.
    fs::remove(forAI / "a" / "a.txt");
    fs::remove(forAI / "c" / "c.txt");
    // b had no transcript to begin with, so with the copies of a and c gone there is none left in
    // for-ai.
    EXPECT_EQ(s.payload(AIScope::aiFolder(), folderMode()), notReadyOf(Reason::noTranscript));
    // The manifest still lists the three members. The folder mode goes by the folders that exist,
    // while the paste text is built from the notes in the store.
    for (const char* id : {"a", "b", "c"}) fs::remove_all(forAI / id);
    EXPECT_EQ(s.payload(AIScope::aiFolder(), folderMode()), notReadyOf(Reason::aiFolderEmpty));
    EXPECT_TRUE(std::holds_alternative<AIPayload::Transcript>(s.payload(AIScope::aiFolder(), pasteMode()).value))
        << "the notes themselves are still in the store";
    fs::remove_all(s.store.notesDir() / "a");
    // With a deleted, b has no words and c is another recording, so nothing is left to paste. The
    // folder is not called empty, since its members are still listed.
    EXPECT_EQ(s.payload(AIScope::aiFolder(), pasteMode()), notReadyOf(Reason::noTranscript));
    writeFile(forAI / ".quillbay.json", "{");
    // A manifest that cannot be read gives no members, so the reason changes from no transcript to
    // an empty folder.
    EXPECT_EQ(s.payload(AIScope::aiFolder(), pasteMode()), notReadyOf(Reason::aiFolderEmpty));
}

TEST(AIPayload, PasteLimitCountsUserPerceivedCharacters) {
    // The text around one transcript, measured with a transcript of one letter.
    PayloadStore s;
    AIFolder folder(s.store);
    s.note("a", "x");
    folder.add("a", false);
    // The folder text is used because the limit applies to it and not to one recording's text.
    const auto frame = std::get<AIPayload::Transcript>(s.payload(AIScope::aiFolder(), pasteMode()).value).text;
    // Takes off the one letter x, so around is the number of characters that any transcript adds
    // to. A frame of 301 bytes would give 300, and a transcript of total minus 300 characters
    // would then make a text of exactly total.
    const std::int64_t around = std::int64_t(frame.size()) - 1;  // the frame is ASCII

    // "e" and a combining acute accent: two scalars, three bytes, one character.
    const std::string accented = "e\u0301";
    // Checks both sides of the edge: the limit itself still passes and one character more is
    // refused.
    for (std::int64_t total : {AIPayloadBuilder::pasteLimit, AIPayloadBuilder::pasteLimit + 1}) {
        SCOPED_TRACE(total);
        std::string transcript;
        for (std::int64_t i = 0; i < total - around; ++i) transcript += accented;
        // Written to the note in the store and not to its copy, with no sync after it: the paste
        // text reads the store.
        writeFile(s.store.notesDir() / "a" / "a.txt", transcript);
        const AIPayload payload = s.payload(AIScope::aiFolder(), pasteMode());
        if (total == AIPayloadBuilder::pasteLimit) {
            const auto& text = std::get<AIPayload::Transcript>(payload.value).text;
            EXPECT_EQ(std::int64_t(platform::graphemeClusters(text).size()), total);
            // The accented letters take three bytes each, so the text is far longer in bytes than
            // in characters. A limit counted in bytes would have refused it.
            EXPECT_GT(std::int64_t(text.size()), 2 * total);
        } else {
            // The refusal carries the real number of characters, here the limit plus one.
            EXPECT_EQ(payload, (AIPayload{AINotReady::tooLongToPaste(total)}));
        }
    }
    // One recording's paste text has no limit.
    EXPECT_TRUE(std::holds_alternative<AIPayload::Transcript>(s.payload(AIScope::recording("a"), pasteMode()).value));
}

TEST(AIPayload, TheWholeLibrary) {
    PayloadStore s;
    // The store is empty as well at this point, so the check of the mode has to come before the
    // check for recordings.
    EXPECT_EQ(s.payload(AIScope::library(), pasteMode()), notReadyOf(Reason::needsLocalFolderApp));
    EXPECT_EQ(s.payload(AIScope::library(), folderMode()), notReadyOf(Reason::libraryEmpty));
    // A note that cannot be read still counts as something in the library, so the reason moves
    // from empty to no transcript.
    fs::create_directories(s.store.notesDir() / "broken");
    writeFile(s.store.notesDir() / "broken" / "broken.md", "not a note");
    EXPECT_EQ(s.payload(AIScope::library(), folderMode()), notReadyOf(Reason::noTranscript));
    s.note("quiet", "");
    EXPECT_EQ(s.payload(AIScope::library(), folderMode()), notReadyOf(Reason::noTranscript));

    // One recording with words is enough for a prompt, even with a broken and a silent note beside
    // it.
    s.note("spoken", "words");
    // The prompt is kept in three pieces because the fuller one below puts its extra lines before
    // and after the layout piece.
    const std::string base =
        "This folder is my Quillbay library: every recording, saved as plain files on this computer:\n"
        "\n" +
        s.store.root().string() + "\n\n";
    const std::string layout =
        "Each recording has its own folder, notes/<id>/, with the note (<id>.md: its title, the date it was recorded, "
        "and other details) and the transcript (<id>.txt: the words as they were spoken, verbatim, which may contain "
        "recognition errors).\n";
    const std::string tail =
        "\n"
        "Please only read. Do not change, move or delete anything in this folder.\n"
        "\n"
        "First, quote one short line from one transcript and name its file, so I know you can read them. If you "
        "cannot open the files, say so instead of guessing.\n"
        "\n"
        "Then help me with this:\n";
    // There is no README, no legacy note and no for-ai yet, so none of the optional lines may
    // appear.
    EXPECT_EQ(s.payload(AIScope::library(), folderMode()), (AIPayload{AIPayload::Prompt{base + layout + tail, s.store.root()}}));

    s.store.ensureLayout();  // writes README.md
    // A note directly in notes/ is what brings in the sentence about older recordings.
    testing::put(s.store.notesDir() / "legacy.md", testing::noteOf("legacy"));
    // Adding a member creates for-ai, and the prompt then tells the app to leave it out, so that
    // recordings are not read twice.
    AIFolder(s.store).add("spoken", false);
    // The order is fixed: the README line stands before the layout, and the lines on older
    // recordings and on for-ai stand between the layout and the blank line that opens the tail.
    EXPECT_EQ(std::get<AIPayload::Prompt>(s.payload(AIScope::library(), folderMode()).value).text,
              base + "Read README.md in this folder first. It explains the layout.\n" + layout +
                  "Older recordings keep the note in notes/<id>.md, the transcript in raw/<id>.txt and the audio in "
                  "media/.\n"
                  "The for-ai/ folder only holds copies of some of these recordings, so leave it out.\n" +
                  tail);
}

TEST(AIPayload, OneLineJoinsThePiecesBetweenLineBreaks) {
    struct Case {
        std::string text, expected;
    };
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"a\nb\rc\r\nd\ve\ff", "a b c d e f"},
        {"\u0085a\u2028\u2028b\u2029", "a b"},
        {"  spaced \t out  ", "  spaced \t out  "},  // other white space stays
        {"\n\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(AIPayloadBuilder::oneLine(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace tarnwick
