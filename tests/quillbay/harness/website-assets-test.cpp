// The website assets: the sample's texts and checks, the timeline's segments, one whole run
// over a sample made with jq, and the samples that are refused before anything is drawn.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "platform/files/files.hpp"
#include "platform/json/json-value.hpp"
#include "platform/ui/host.hpp"
#include "platform/ui/image.hpp"
#include "quillbay/harness/render-run.hpp"
#include "quillbay/harness/website-assets.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "support/accessibility-labels.hpp"
#include "support/captured-run.hpp"
#include "support/support.hpp"
#include "transcription/transcript-timecodes.hpp"

namespace quillbay::harness {
namespace {

namespace fs = std::filesystem;
using platform::JsonValue;

// The base sample, built by jq so its shape is a tool's JSON, not ours; filter changes it.
std::string websiteSampleText(const std::string& filter = ".") {
    // With -n jq reads no input and builds the object from the program text itself. The filter is
    // appended after the pipe, so it sees the whole sample as "." and may be a chain of
    // assignments; the default "." passes it through unchanged.
    const auto made = testsupport::runCommand(
        {"jq", "-n",
         "{noteId: \"2026-09-16-0930-launch-plan\", title: \"Launch plan\", duration: 95.5, starts: [0, 75.4, 80], "
         "turns: [{speaker: \"Speaker 1\", text: \"We ship the update on Friday morning.\"}, "
         "{speaker: \"Speaker 2\", text: \"Hello\"}, {speaker: \"Speaker 1\", text: \"Then the announcement.\"}]} | " +
             filter});
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and cannot stand
    // in a function that returns a string. After a failed jq the caller still gets whatever was
    // printed.
    EXPECT_EQ(made.status, 0) << made.error;
    return made.output;
}

// Each call runs jq again and gives an independent sample, so a test can hold several variants
// side by side.
WebsiteSample websiteSample(const std::string& filter = ".") { return WebsiteSample::read(JsonValue::parse(websiteSampleText(filter))); }

// The arguments come by value, so the program name can be put in front without touching the
// caller's list. The tests then write only the options.
testsupport::CapturedRun websiteRun(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "quillbay");
    return testsupport::capturedRun([&] { return run(arguments); });
}

// Lays the shot out on the dark backdrop and gathers the accessibility labels of its view, so a
// test can ask what a screen says without comparing pixels.
std::vector<std::string> websiteHeard(const Shot& shot) {
    const Stage stage = stageFor(shot, Backdrop::dark);
    return testsupport::accessibilityLabels(stage.view(), stage.canvas, shot.drawnInput().appeared);
}

TEST(WebsiteAssets, TheSampleGivesTheTranscriptPreviewAndNoteRecord) {
    const WebsiteSample sample = websiteSample();
    // Stamps are whole seconds cut down, not rounded up: 75.4 s is 1 × 60 + 15, hence 01:15. Turns
    // are parted by a blank line, and nothing follows the last one.
    EXPECT_EQ(sample.transcript(),
              "[00:00] [Speaker 1] We ship the update on Friday morning.\n\n[01:15] [Speaker 2] Hello\n\n"
              "[01:20] [Speaker 1] Then the announcement.");
    // The preview is the turns' words alone, joined by single spaces, with no times and no
    // speakers.
    EXPECT_EQ(sample.preview(), "We ship the update on Friday morning. Hello Then the announcement.");
    // Two digits at least: 100 minutes stay whole.
    EXPECT_EQ(websiteSample(".starts = [6001, 0, 0]").transcript().substr(0, 8), "[100:01]");

    // The extra 250 ms must not show: the record's time is compared below with the whole second
    // 1789000000.
    const auto captured = std::chrono::system_clock::from_time_t(1789000000) + std::chrono::milliseconds(250);
    const JsonValue note = sample.note(captured).json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : note.asObject()) keys.push_back(key);
    // Sorted so that the comparison does not hang on the order in which the object yields its
    // keys.
    std::sort(keys.begin(), keys.end());
    // The whole key set is compared, so a key that is added or dropped fails here, not only a
    // renamed one.
    EXPECT_EQ(keys, (std::vector<std::string>{"captured", "distilled", "duration_sec", "engine", "id", "media", "path", "people",
                                              "preview", "projects", "quality", "source", "summary", "title", "topics",
                                              "transcript", "type"}));
    // The date tool gives the expected UTC text independently of our own formatting. Its output
    // ends in a newline, which is why one is added to the record's value.
    const auto date = testsupport::runCommand({"date", "-u", "-d", "@1789000000", "+%Y-%m-%dT%H:%M:%SZ"});
    EXPECT_EQ(note.at("captured").asString() + "\n", date.output);
    // The note's id names both the folder and the file. The path is absolute, while the media
    // entry below starts at the notes folder.
    EXPECT_EQ(note.at("path").asString(), "/home/you/quill/notes/2026-09-16-0930-launch-plan/2026-09-16-0930-launch-plan.md");
    EXPECT_EQ(note.at("media").asString(), "notes/2026-09-16-0930-launch-plan/2026-09-16-0930-launch-plan.m4a");
    EXPECT_EQ(note.at("duration_sec").asDouble(), 95.5);

    // The note screen's own reading of the store's form: every turn a block with its time,
    // its speaker's label and its words; speakers not written "Speaker N" are named.
    struct StoreCase {
        const char* filter;
        // The expected speaker of each parsed block, in turn order and in lower case.
        std::vector<std::string> labels;
        // Speaker number to shown name; speakers that are already numbered have no entry.
        std::map<std::int64_t, std::string> names;
    };
    // Written numbers are kept and the others take the lowest free one. With Ada, "speaker 1" and
    // Bo, 1 is taken, so Ada becomes 2 and Bo 3. "SPEAKER 7" keeps 7 whatever its case, but 0 is
    // no valid number, so "Speaker 0" becomes a name under 1, shared by both its turns. In the
    // last case the blank speaker takes 1, the base's "Speaker 2" stays, and " Bo " is trimmed and
    // gets 3.
    for (const StoreCase& c : {StoreCase{".", {"speaker 1", "speaker 2", "speaker 1"}, {}},
                               StoreCase{".turns[0].speaker = \"Ada\" | .turns[1].speaker = \"speaker 1\" | .turns[2].speaker = \"Bo\"",
                                         {"speaker 2", "speaker 1", "speaker 3"}, {{2, "Ada"}, {3, "Bo"}}},
                               StoreCase{".turns[0].speaker = \"SPEAKER 7\" | .turns[1].speaker = \"Speaker 0\" | .turns[2].speaker = \"Speaker 0\"",
                                         {"speaker 7", "speaker 1", "speaker 1"}, {{1, "Speaker 0"}}},
                               // A blank speaker is a speaker of its own with no name.
                               StoreCase{".turns[0].speaker = \" \" | .turns[2].speaker = \" Bo \"",
                                         {"speaker 1", "speaker 2", "speaker 3"}, {{3, "Bo"}}}}) {
        SCOPED_TRACE(c.filter);
        const WebsiteSample named = websiteSample(c.filter);
        const WebsiteSample::StoreTranscript store = named.storeTranscript();
        EXPECT_EQ(store.names, c.names);
        const auto blocks = transcription::TranscriptTimecodes::parse(store.text);
        // ASSERT, because the loop uses the block index on the turns, starts and labels as well; a
        // surplus block would read past their ends.
        ASSERT_EQ(blocks.size(), named.turns.size()) << store.text;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].speaker, c.labels[i]);
            EXPECT_EQ(blocks[i].text, named.turns[i].text);
            // The stored form keeps whole seconds only, so the start at 75.4 is read back as 75.
            EXPECT_EQ(blocks[i].start, std::floor(named.starts[i]));
        }
    }

    // No turns: empty texts, still a sample.
    const WebsiteSample empty = websiteSample(".turns = [] | .starts = []");
    EXPECT_EQ(empty.transcript(), "");
    EXPECT_EQ(empty.storeTranscript().text, "");
    EXPECT_EQ(empty.preview(), "");
}

TEST(WebsiteAssets, TheTimelineTellsTheStoryInSegments) {
    const WebsiteSample sample = websiteSample();
    // The store owns the two libraries the frames point to, so it has to live as long as the rows
    // below hold their raw pointers.
    const WebsiteStore store(sample, std::chrono::system_clock::now());
    using Kind = Session::Phase::Kind;
    using Mode = Presentation::Mode;
    // The rows sit mostly at the edges of segments: closed and glowing up to 23, open from 24,
    // recording from 48 to 131, saved at 132, the library's list at 150, and the opened note from
    // 174 to the last frame, 215.
    struct Row {
        int frame;
        bool expanded;
        Mode mode;
        Kind phase;
        bool glowing;
        // Compared by address. Mode and phase are the same at 150 and 174, so only the library's
        // identity tells the list from the note.
        const Library* library;
    };
    const Row rows[] = {
        {0, false, Mode::recorder, Kind::idle, true, store.list.get()},
        {23, false, Mode::recorder, Kind::idle, true, store.list.get()},
        {24, true, Mode::recorder, Kind::idle, false, store.list.get()},
        {48, true, Mode::recorder, Kind::recording, false, store.list.get()},
        {131, true, Mode::recorder, Kind::recording, false, store.list.get()},
        {132, true, Mode::recorder, Kind::saved, false, store.list.get()},
        {150, true, Mode::library, Kind::idle, false, store.list.get()},
        {174, true, Mode::library, Kind::idle, false, store.note.get()},
        {215, true, Mode::library, Kind::idle, false, store.note.get()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frame);
        const Shot shot = websiteFrame(row.frame, sample, store);
        EXPECT_EQ(shot.name, "frame");
        EXPECT_EQ(shot.expanded, row.expanded);
        EXPECT_EQ(shot.mode, row.mode);
        EXPECT_EQ(shot.session->phase.get().kind, row.phase);
        EXPECT_EQ(shot.glowing, row.glowing);
        EXPECT_EQ(shot.library.get(), row.library);
        EXPECT_TRUE(shot.hasDudid);
    }
    // The recording starts with no words at 0 s and grows to 83/84 of them; the saved card
    // is the first to show the whole preview, at the full duration.
    const Shot first = websiteFrame(48, sample, store);
    EXPECT_EQ(first.session->elapsed.get(), 0);
    EXPECT_EQ(first.session->settledText.get(), "");
    const Shot last = websiteFrame(131, sample, store);
    // Frame 131 is step 131 − 48 = 83 of the 84 recording frames, so about 94.36 of the 95.5 s
    // have passed. The full duration is left for the saved card.
    EXPECT_NEAR(last.session->elapsed.get(), 95.5 * 83 / 84, 1e-9);
    // 11 words; floor(83/84 × 11) = 10.
    EXPECT_EQ(last.session->settledText.get(), "We ship the update on Friday morning. Hello Then the");
    // The single levels are not fixed here, only their range, with both ends allowed.
    for (float level : last.session->levels.get()) {
        EXPECT_GE(level, 0.05f);
        EXPECT_LE(level, 0.75f);
    }
    const Shot saved = websiteFrame(132, sample, store);
    EXPECT_EQ(saved.session->settledText.get(), store.preview);
    EXPECT_EQ(saved.session->elapsed.get(), 95.5);
    // The saved phase carries the id of the sample's note.
    EXPECT_EQ(saved.session->phase.get().noteID, sample.noteId);

    // A preview of one word shows nothing until it is saved.
    const WebsiteSample oneWord = websiteSample(".turns = [{speaker: \"A\", text: \"Hello\"}]");
    // The sample above has one turn but keeps the base's three starts: surplus starts are
    // accepted, and only too few are refused.
    const WebsiteStore oneStore(oneWord, std::chrono::system_clock::now());
    // floor(83/84 × 1) = 0, so even the last recording frame has no whole word to show.
    EXPECT_EQ(websiteFrame(131, oneWord, oneStore).session->settledText.get(), "");
    EXPECT_EQ(websiteFrame(132, oneWord, oneStore).session->settledText.get(), "Hello");
}

TEST(WebsiteAssets, ARunWritesTheStillsTheCardAndEveryFrame) {
    testsupport::TemporaryFolder folder;
    const fs::path samplePath = folder / "note.json";
    std::ofstream(samplePath) << websiteSampleText();
    const fs::path out = folder / "a" / "b";
    // The output folder already exists and holds a file of the user's and a frame of an earlier
    // run. The first must survive and the second must be replaced.
    fs::create_directories(out);
    std::ofstream(out / "keep.txt") << "mine";
    std::ofstream(out / "frame-0003.png") << "old";

    // --out twice: its first value.
    const testsupport::CapturedRun outcome =
        websiteRun({"--render", "--website-assets", "--sample", samplePath.string(), "--out", out.string(), "--out", "elsewhere"});
    // ASSERT, since everything after this reads the files the run was to write.
    ASSERT_EQ(outcome.status, 0) << outcome.error;
    EXPECT_EQ(outcome.output, "Website assets: five stills and 216 native frames, no failures.\n");
    EXPECT_FALSE(fs::exists("elsewhere"));
    EXPECT_TRUE(fs::exists(out / "keep.txt"));

    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(out)) files.push_back(entry.path().filename().string());
    // Five stills, the social card, 216 frames and keep.txt make 223. The old frame-0003.png adds
    // nothing, because its name is reused.
    EXPECT_EQ(files.size(), 5u + 1 + 216 + 1);
    // identify prints one line per file in the order of its arguments, so the expected text below
    // must list the names in this same order. frame-0003.png is among them to show that the old
    // text was overwritten by a real picture.
    std::vector<std::string> probe = {"identify", "-format", "%f %wx%h\n"};
    for (const char* name : {"product-idle.png", "product-recording.png", "product-library.png", "product-note.png",
                             "product-settings.png", "social-preview.png", "frame-0000.png", "frame-0003.png", "frame-0215.png"})
        probe.push_back((out / name).string());
    const auto sizes = testsupport::runCommand(probe);
    ASSERT_EQ(sizes.status, 0) << sizes.error;
    // Every still and frame is the dark page around the panel window at scale 2, whatever its state.
    const Placement page = placement(websiteStills(WebsiteStore(websiteSample(), std::chrono::system_clock::now())).front(), Backdrop::dark);
    // The expected size is worked out from the layout, canvas times 2 and rounded, so a change of
    // the panel's size needs no new numbers here.
    const std::string pixels = std::to_string(std::lround(page.canvas.width * 2)) + "x" + std::to_string(std::lround(page.canvas.height * 2));
    std::string expected;
    for (const char* name : {"product-idle.png", "product-recording.png", "product-library.png", "product-note.png", "product-settings.png"})
        expected += std::string(name) + " " + pixels + "\n";
    // The social card has a fixed size of its own, independent of the panel's layout.
    expected += "social-preview.png 1200x630\n";
    for (const char* name : {"frame-0000.png", "frame-0003.png", "frame-0215.png"}) expected += std::string(name) + " " + pixels + "\n";
    EXPECT_EQ(sizes.output, expected);
    // Frames count from 0, so 216 of them end at 0215.
    EXPECT_FALSE(fs::exists(out / "frame-0216.png"));

    // A stretch that does not change is one picture written for each of its frames, the
    // very picture of each frame's own shot.
    const std::string first = platform::readFileContents(out / "frame-0174.png");
    // The files are compared byte for byte, not only by their pixels.
    for (int j = 175; j < websiteFrameCount; ++j)
        EXPECT_EQ(platform::readFileContents(out / fmt::format("frame-{:04}.png", j)), first) << j;
    // Frame 173 still shows the list. The difference proves that the equality above is not just
    // one picture written for the entire timeline.
    EXPECT_NE(platform::readFileContents(out / "frame-0173.png"), first);
    const WebsiteSample sample = websiteSample();
    const WebsiteStore store(sample, std::chrono::system_clock::now());
    // (The note screen names the capture's minute, which this store need not share.)
    for (int j : {23, 140}) {
        SCOPED_TRACE(j);
        // Loaded at scale 2, the scale the frames are written at, so its pixel words can be set
        // against a fresh render. Frame 23 is from the closed stretch and 140 from the saved one.
        const platform::ui::Image written = platform::ui::Image::load(out / fmt::format("frame-{:04}.png", j), 2);
        EXPECT_EQ(written.words(), render(websiteFrame(j, sample, store), Backdrop::dark).words());
    }
    // Here both shots come from the same store, so the capture time is equal and the drawing
    // itself is shown to stand still from 174 to 200.
    const Shot note = websiteFrame(200, sample, store);
    EXPECT_EQ(render(note, Backdrop::dark).words(), render(websiteFrame(174, sample, store), Backdrop::dark).words());
}

TEST(WebsiteAssets, TheStillsShowTheSample) {
    const WebsiteStore store(websiteSample(), std::chrono::system_clock::now());
    const std::vector<Shot> stills = websiteStills(store);
    // ASSERT, because the stills are picked by index up to 4 from here on.
    ASSERT_EQ(stills.size(), 5u);
    EXPECT_EQ(stills[0].name, "product-idle");
    EXPECT_EQ(stills[4].name, "product-settings");
    const auto recording = websiteHeard(stills[1]);
    EXPECT_TRUE(testsupport::anyLabelHolds(recording, "We ship the update on Friday morning.")) << testing::PrintToString(recording);
    const auto library = websiteHeard(stills[2]);
    EXPECT_TRUE(testsupport::anyLabelHolds(library, "Launch plan")) << testing::PrintToString(library);
    // This title is not in the sample: the store puts other notes beside it in the list.
    EXPECT_TRUE(testsupport::anyLabelHolds(library, "Friday launch check-in")) << testing::PrintToString(library);
    // The note still and the timeline's last stretch open the sample note on its transcript.
    ASSERT_EQ(stills[3].name, "product-note");
    const WebsiteSample sample = websiteSample();
    // The still and both ends of the last stretch must pass the same checks, so the three ways to
    // this screen cannot drift apart.
    for (const Shot& shot : {stills[3], websiteFrame(174, sample, store), websiteFrame(215, sample, store)}) {
        const auto note = websiteHeard(shot);
        EXPECT_TRUE(testsupport::anyLabelHolds(note, "Launch plan")) << testing::PrintToString(note);
        for (const WebsiteSample::Turn& turn : sample.turns)
            EXPECT_TRUE(testsupport::anyLabelHolds(note, turn.text)) << turn.text << testing::PrintToString(note);
        // The speakers as the note screen's chips, not as bracketed text.
        EXPECT_TRUE(testsupport::anyLabelHolds(note, "Speaker 2")) << testing::PrintToString(note);
        // A bracketed label would mean that the plain transcript() text had reached the screen in
        // place of the stored form with its numbered speakers.
        EXPECT_FALSE(testsupport::anyLabelHolds(note, "[Speaker")) << testing::PrintToString(note);
    }
    // A speaker the sample names is shown by that name.
    const WebsiteStore named(websiteSample(".turns[1].speaker = \"Ada\""), std::chrono::system_clock::now());
    // Index 3 is the note still, the one that shows the speakers.
    const auto ada = websiteHeard(websiteStills(named)[3]);
    EXPECT_TRUE(testsupport::anyLabelHolds(ada, "Ada")) << testing::PrintToString(ada);
    EXPECT_FALSE(testsupport::anyLabelHolds(ada, "[Ada]")) << testing::PrintToString(ada);
    // The recording shows at most the preview's first 150 characters.
    const WebsiteStore longer(websiteSample(".turns[0].text = (\"word \" * 60)"), std::chrono::system_clock::now());
    // "word " sixty times is 300 characters for the first turn alone, well over the limit, so the
    // text is cut to exactly 150.
    EXPECT_EQ(websiteStills(longer)[1].session->settledText.get().size(), 150u);
}

TEST(WebsiteAssets, ASampleThatCannotBeDrawnIsRefusedBeforeAnything) {
    testsupport::TemporaryFolder folder;
    const std::string base = websiteSampleText();
    struct Case {
        const char* what;
        // The file's text itself rather than a jq filter, so that broken JSON can be a case too.
        std::string text;
    };
    // Each text breaks one rule. Two starts for three turns are too few. 1e999 lies above the
    // largest double, about 1.8e308, and is written by hand; 1e300 is finite but far beyond any
    // 64-bit count of seconds, and is refused as well.
    const Case cases[] = {
        {"missing key", websiteSampleText("del(.duration)")},
        {"wrong type", websiteSampleText(".title = 3")},
        {"turn of another type", websiteSampleText(".turns[1] = \"Hello\"")},
        {"fewer starts than turns", websiteSampleText(".starts = [0, 1]")},
        {"zero duration", websiteSampleText(".duration = 0")},
        {"negative duration", websiteSampleText(".duration = -4")},
        {"non-finite duration", R"({"noteId": "n", "title": "t", "turns": [], "starts": [], "duration": 1e999})"},
        {"negative start", websiteSampleText(".starts[1] = -1")},
        {"huge start", websiteSampleText(".starts[2] = 1e300")},
        {"not JSON", "{\"noteId\": "},
        {"not an object", "[1, 2]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path sample = folder / "sample.json";
        // Every case replaces the same file. The stream is a temporary, closed at the end of the
        // statement, so the text is on disk before the run reads it.
        std::ofstream(sample, std::ios::trunc) << c.text;
        const fs::path out = folder / "out";
        const testsupport::CapturedRun outcome = websiteRun({"--render", "--website-assets", "--sample", sample.string(), "--out", out.string()});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, "");
        // rfind from position 0 can match only at the very start, which makes this a test for the
        // prefix.
        EXPECT_EQ(outcome.error.rfind("Website assets: ", 0), 0u) << outcome.error;
        // Exactly one newline: the refusal is a single line, whatever went wrong.
        EXPECT_EQ(std::count(outcome.error.begin(), outcome.error.end(), '\n'), 1) << outcome.error;
        // The folder is never made by the test, so its absence shows that the sample was checked
        // before any output was prepared.
        EXPECT_FALSE(fs::exists(out));
    }
    // A missing file, and a missing option value: the usage line, nothing made.
    const testsupport::CapturedRun missing =
        websiteRun({"--render", "--website-assets", "--sample", (folder / "none.json").string(), "--out", (folder / "o").string()});
    EXPECT_EQ(missing.status, 1);
    // The message has to name the file that could not be read.
    EXPECT_NE(missing.error.find("none.json"), std::string::npos) << missing.error;
    // In turn: no --sample, no --out, and a --sample at the very end with no value after it.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--render", "--website-assets", "--out", (folder / "o").string()},
          std::vector<std::string>{"--render", "--website-assets", "--sample", "x.json"},
          std::vector<std::string>{"--render", "--website-assets", "--out", (folder / "o").string(), "--sample"}}) {
        const testsupport::CapturedRun usage = websiteRun(arguments);
        EXPECT_EQ(usage.status, 1);
        // The full text is compared, so the usage line stands alone with no further message.
        EXPECT_EQ(usage.error, "--website-assets needs --sample <json> --out <directory>\n");
    }
    // One check serves the missing-file run and both usage runs that named this folder.
    EXPECT_FALSE(fs::exists(folder / "o"));
}

}  // namespace
}  // namespace quillbay::harness
