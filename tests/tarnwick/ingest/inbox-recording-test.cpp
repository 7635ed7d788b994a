/*
 * Checks how files lying in an inbox folder become recordings: which are ready, which are still
 * settling, which are passed over, and what source, identity, duration and start a ready one gets.
 * The scan tests build a real store in a temporary folder and date files against the fixed `now`,
 * which is also handed to scanInbox, so the expected ages don't depend on the clock. The remaining
 * tests pin the two pieces the identities are made from: the digest used when a sidecar gives no
 * usable id, and the text form of a numeric id.
 */
#include "tarnwick/ingest/inbox-recording.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "tarnwick/store-fixtures.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using testing::setModified;
using testsupport::TemporaryFolder;
using testsupport::writeFile;

// 2025-03-07T13:15:02Z.
constexpr double now = 1741353302.0;

// Follows symbolic links. The struct starts zeroed, so a failed call gives zeros instead of stack
// contents.
struct stat statusOf(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status;
}

// A time on the day of `now` at the 3600-second offset of the test zone: 13:15:02Z is at(14, 15,
// 2).
NoteTimestamp at(int hour, int minute, int second) { return NoteTimestamp{2025, 3, 7, hour, minute, second, 0, 3600}; }

// A sidecar that parses as an object changes two things: the file no longer has to wait out the
// settle time, and the default source becomes "hotkey". One that is broken or holds an array
// leaves the source at "inbox", as if there were none.
TEST(InboxScan, DecidesEachFileFromItsSidecarAndAge) {
    const auto zone = platform::TimeZone::fixed(3600);
    // A marker that the identity check below swaps for the computed digest, which depends on the
    // path and time of the file made for the case.
    const std::string dropIn = "drop-in";  // the identity from dropInUUID

    // The defaults describe a settled drop-in without a sidecar, so a row names just what differs.
    struct Case {
        std::string name;
        std::optional<std::string> sidecar = {};
        std::string audio = "audio";
        double age = 600;  // seconds before now
        bool ready = true;
        std::string source = "inbox";
        std::string id = "drop-in";
        // Stays empty unless the sidecar holds a number or a boolean: the string "12" gives
        // nothing, while false gives 0.0.
        std::optional<double> duration = {};
        std::optional<NoteTimestamp> started = {};  // the file time when none
    };
    // The settle limit is inclusive: 1.9 s is too fresh, 2.0 s is ready. An empty audio file waits
    // even with a sidecar. A blank id, including a no-break space, counts as none, but " rec 1 "
    // keeps its spaces. Sources match by exact case, so "Email" falls back to "hotkey". A start
    // without an offset is read in the zone, and 10:00 at -05:00 is 15:00Z, hence 16:00 here.
    const std::vector<Case> cases = {
        {.name = "a.m4a"},
        {.name = "A.M4A"},
        {.name = "a.mov", .ready = false},  // not audio: in neither list
        {.name = "a.m4a", .sidecar = "{\"id\": \"X\"}", .audio = "", .ready = false},
        {.name = "a.wav", .age = 1.9, .ready = false},
        {.name = "a.wav", .age = 2.0},
        {.name = "a.wav", .sidecar = "{}", .age = 0.1},
        {.name = "a.m4a", .sidecar = "[1,2]"},
        {.name = "a.m4a", .sidecar = "{not json"},
        {.name = "a.m4a", .sidecar = "{\"app\": \"quillbay\"}", .source = "hotkey"},
        {.name = "a.m4a", .sidecar = "{\"source\": \"Email\"}", .source = "hotkey"},
        {.name = "a.m4a", .sidecar = "{\"source\": \"email\"}", .source = "email"},
        {.name = "a.m4a", .sidecar = "{\"source\": \"voice-memos\"}", .source = "voice-memos"},
        {.name = "a.m4a", .sidecar = "{\"id\": \" rec 1 \"}", .source = "hotkey", .id = " rec 1 "},
        {.name = "a.m4a", .sidecar = "{\"id\": \" \\u00a0\"}", .source = "hotkey"},
        {.name = "a.m4a", .sidecar = "{\"id\": 42}", .source = "hotkey", .id = "42"},
        {.name = "a.m4a", .sidecar = "{\"id\": 42.0}", .source = "hotkey", .id = "42"},
        {.name = "a.m4a", .sidecar = "{\"id\": -3}", .source = "hotkey", .id = "-3"},
        {.name = "a.m4a", .sidecar = "{\"id\": 1.5}", .source = "hotkey", .id = "1.5"},
        {.name = "a.m4a", .sidecar = "{\"id\": 9007000000000000}", .source = "hotkey", .id = "9007000000000000.0"},
        {.name = "a.m4a", .sidecar = "{\"id\": true}", .source = "hotkey", .id = "1"},
        {.name = "a.m4a", .sidecar = "{\"id\": null}", .source = "hotkey"},
        {.name = "a.m4a", .sidecar = "{\"duration_sec\": \"12\"}", .source = "hotkey"},
        {.name = "a.m4a", .sidecar = "{\"duration_sec\": 12}", .source = "hotkey", .duration = 12.0},
        {.name = "a.m4a", .sidecar = "{\"duration_sec\": false}", .source = "hotkey", .duration = 0.0},
        {.name = "a.m4a", .sidecar = "{\"started_at\": \"2025-03-07T13:15:02Z\"}", .source = "hotkey", .started = at(14, 15, 2)},
        {.name = "a.m4a", .sidecar = "{\"started_at\": \" 2025-03-07T14:15:02 \"}", .source = "hotkey", .started = at(14, 15, 2)},
        {.name = "a.m4a", .sidecar = "{\"started_at\": \"2025-03-07T10:00:00-05:00\"}", .source = "hotkey", .started = at(16, 0, 0)},
        {.name = "a.m4a", .sidecar = "{\"started_at\": \"  \"}", .source = "hotkey"},
        {.name = "a.m4a", .sidecar = "{\"started_at\": \"yesterday\"}", .source = "hotkey"},
        {.name = "a.m4a", .sidecar = "{\"started_at\": 1741353302}", .source = "hotkey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.sidecar.value_or("(no sidecar)") + " age " + std::to_string(c.age));
        TemporaryFolder folder;
        Store store(folder.path());
        fs::create_directories(store.inboxDir());
        const auto audio = store.inboxDir() / c.name;
        writeFile(audio, c.audio);
        // Has to follow the write, which would set the time to the present again.
        setModified(audio, now - c.age);
        auto sidecar = audio;
        sidecar.replace_extension("json");
        if (c.sidecar) writeFile(sidecar, *c.sidecar);

        auto scan = scanInbox(store, inboxSettleSeconds, now, zone);
        if (!c.ready) {
            EXPECT_TRUE(scan.ready.empty());
            EXPECT_EQ(scan.unsettled, c.name == "a.mov" ? std::vector<fs::path>{} : std::vector<fs::path>{audio});
            continue;
        }
        EXPECT_TRUE(scan.unsettled.empty());
        // Stops the test here on a wrong count, because ready[0] is read next.
        ASSERT_EQ(scan.ready.size(), 1u);
        const Recording& recording = scan.ready[0];
        EXPECT_EQ(recording.audio, audio);
        EXPECT_EQ(recording.label(), c.name);
        EXPECT_EQ(recording.sidecar, c.sidecar ? std::optional<fs::path>(sidecar) : std::nullopt);
        EXPECT_EQ(recording.source, c.source);
        // 5 is the length of "audio", the content of the ready cases.
        EXPECT_EQ(recording.sourceUUID, c.id == dropIn ? dropInUUID(audio, 5, statusOf(audio)) : c.id);
        EXPECT_EQ(recording.durationSec, c.duration);
        // For the default age of 600 s this is 13:05:02Z, or 14:05:02 in the zone.
        const NoteTimestamp fileTime = NoteTimestamp::local(*Instant::fromSeconds(now - c.age), zone);
        EXPECT_EQ(recording.startedAt, c.started.value_or(fileTime));
    }
}

TEST(InboxScan, SkipsWhatIsNotARecordingAndOrdersByStart) {
    const auto zone = platform::TimeZone::fixed(3600);
    TemporaryFolder folder;
    Store store(folder.path());
    EXPECT_TRUE(scanInbox(store, 0, now, zone).ready.empty());  // no inbox at all
    fs::create_directories(store.inboxDir() / "discarded");
    writeFile(store.inboxDir() / "discarded" / "old.m4a", "audio");
    writeFile(store.inboxDir() / ".2025-03-07-141502.part.m4a", "audio");
    writeFile(store.inboxDir() / "notes.txt", "text");
    writeFile(store.inboxDir() / "a.json", "{}");
    fs::create_directory(store.inboxDir() / "folder.m4a");
    // Both lists must be empty: these entries are ignored, not waiting to settle. That includes a
    // folder with an audio extension and an audio file inside a subfolder.
    auto scan = scanInbox(store, 0, now, zone);
    EXPECT_TRUE(scan.ready.empty());
    EXPECT_TRUE(scan.unsettled.empty());

    const std::string sameStart = R"({"started_at": "2025-03-07T13:00:00Z"})";
    for (const char* name : {"a.m4a", "B.m4a"}) {
        writeFile(store.inboxDir() / name, "audio");
        // Makes the pair ready although their file times are left at the real clock, and gives
        // both the same start so that the name has to decide.
        writeFile((store.inboxDir() / name).replace_extension("json"), sameStart);
    }
    writeFile(store.inboxDir() / "z.flac", "audio");  // no sidecar: started at its file time
    setModified(store.inboxDir() / "z.flac", now - 7200);
    fs::create_symlink("z.flac", store.inboxDir() / "link.wav");  // a link to a file counts, with its target's time
    scan = scanInbox(store, inboxSettleSeconds, now, zone);
    std::vector<std::string> labels;
    for (const auto& recording : scan.ready) labels.push_back(recording.label());
    // The two files dated 11:15:02Z come before the two started at 13:00:00Z. Ties go by the bytes
    // of the name, so "B" sorts before "a".
    EXPECT_EQ(labels, (std::vector<std::string>{"link.wav", "z.flac", "B.m4a", "a.m4a"}));
}

TEST(InboxScan, DropInIdentityFollowsNameSizeAndTime) {
    TemporaryFolder folder;
    writeFile(folder / "a.m4a", "0123456789");
    setModified(folder / "a.m4a", 1.0);
    // The digest as Python's hashlib gives it.
    auto python = testsupport::runCommand({testsupport::systemPython(), "-c",
                                           "import hashlib; print(hashlib.sha256(b'a.m4a:10:1000000000').hexdigest()[:32])"});
    ASSERT_EQ(python.status, 0) << python.error;
    // Takes 32 hex digits and drops the newline that print adds. With the six characters of
    // "inbox:" that makes the 38 checked below.
    const std::string expected = "inbox:" + python.output.substr(0, 32);
    EXPECT_EQ(dropInUUID(folder / "a.m4a", 10, statusOf(folder / "a.m4a")), expected);
    EXPECT_EQ(expected.size(), 38u);

    setModified(folder / "a.m4a", 1.5);  // touched
    EXPECT_NE(dropInUUID(folder / "a.m4a", 10, statusOf(folder / "a.m4a")), expected);
    // b.m4a doesn't exist: size and status are passed in, so the path contributes just its name.
    EXPECT_NE(dropInUUID(folder / "b.m4a", 10, statusOf(folder / "a.m4a")), dropInUUID(folder / "a.m4a", 10, statusOf(folder / "a.m4a")));
}

TEST(InboxScan, NumbersAsIdentities) {
    struct Case {
        double number;
        std::string text;
    };
    // Whole numbers print without a fraction up to 9006999999999999. From 9.007e15 on they take
    // the floating form, and negative zero loses its sign.
    const Case cases[] = {
        {42, "42"}, {-3, "-3"}, {42.0, "42"}, {1.5, "1.5"}, {0, "0"}, {-0.0, "0"},
        {9006999999999999, "9006999999999999"}, {9.007e15, "9007000000000000.0"}, {1e20, "1.0e+20"},
        {std::nan(""), ".nan"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pythonNumberStr(c.number), c.text);
    }
}

}  // namespace
}  // namespace tarnwick
