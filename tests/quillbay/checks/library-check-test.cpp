// The library check's pieces: the test tone read back by Python's wave module and soxi, the
// fixture store on a temporary folder, the report lines, and the tree queries that find the
// row and its trash.

#include "quillbay/checks/library-check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "support/captured-run.hpp"
#include "support/environment.hpp"
#include "support/private-user.hpp"
#include "support/support.hpp"
#include "support/xvfb-server.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using platform::ui::AccessibilityNode;
using platform::ui::Rect;

std::vector<std::string> wordsOf(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

TEST(LibraryCheckTone, IndependentReadersAgreeOnTheFormatAndTheSamples) {
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "tone.wav";
    const std::string bytes = LibraryCheck::wav(1.0);
    EXPECT_EQ(bytes.size(), 16044u);
    testsupport::writeFile(file, bytes);
    const auto python = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import sys, wave, struct\n"
         "w = wave.open(sys.argv[1])\n"
         "print(w.getframerate(), w.getnchannels(), w.getsampwidth() * 8, w.getnframes(),\n"
         "      *struct.unpack('<6h', w.readframes(6)))\n",
         file.string()});
    ASSERT_EQ(python.status, 0) << python.error;
    EXPECT_EQ(wordsOf(python.output), (std::vector<std::string>{"8000", "1", "16", "8000", "0", "2063", "4064", "5945", "7649", "9124"}));
    const auto soxi = testsupport::runCommand({"soxi", "-r", file.string()});
    const auto channels = testsupport::runCommand({"soxi", "-c", file.string()});
    const auto bits = testsupport::runCommand({"soxi", "-b", file.string()});
    const auto samples = testsupport::runCommand({"soxi", "-s", file.string()});
    EXPECT_EQ(wordsOf(soxi.output + channels.output + bits.output + samples.output), (std::vector<std::string>{"8000", "1", "16", "8000"}));

    // No samples: the header alone, its RIFF size 36.
    const std::string empty = LibraryCheck::wav(0);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(empty.substr(0, 4), "RIFF");
    EXPECT_EQ(static_cast<unsigned char>(empty[4]) | static_cast<unsigned char>(empty[5]) << 8, 36);
    EXPECT_EQ(empty.substr(40), std::string(4, '\0'));
    EXPECT_THROW(LibraryCheck::wav(-1), std::invalid_argument);
    EXPECT_THROW(LibraryCheck::wav(NAN), std::invalid_argument);
    EXPECT_THROW(LibraryCheck::wav(INFINITY), std::invalid_argument);
}

TEST(LibraryCheckFixture, ThreeNotesAndTwoPutBackCopiesInTheInbox) {
    testsupport::TemporaryFolder folder;
    testsupport::ScopedEnvironmentVariable zone{"TZ", "America/New_York"};
    const fs::path root = folder / "store";
    const tarnwick::Store store(root);
    const auto fixture = LibraryCheck::makeFixture(store);
    ASSERT_EQ(fixture.noteIDs.size(), 3u);
    EXPECT_TRUE(std::is_sorted(fixture.noteIDs.begin(), fixture.noteIDs.end()));
    EXPECT_EQ(fixture.targetUUID, "UUID-TARGET");
    EXPECT_EQ(fixture.bystanderUUID, "UUID-BYSTANDER");
    ASSERT_TRUE(store.noteById(fixture.target));
    EXPECT_TRUE(fs::is_regular_file(fixture.targetMedia));
    EXPECT_EQ(fixture.confirmation, "Delete the note, transcript and audio?");
    EXPECT_TRUE(fixture.rowLabel.empty());
    // A dot-file in the inbox is not listed.
    testsupport::writeFile(root / "inbox" / ".DS_Store", "");
    const auto names = LibraryCheck::inboxNames(root);
    for (const char* name : {"rec-bystander.json", "rec-bystander.wav", "rec-target.json", "rec-target.wav"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    EXPECT_EQ(std::find(names.begin(), names.end(), ".DS_Store"), names.end());
    // The put-back copy is the filed audio, and its sidecar names the filed note.
    EXPECT_EQ(testsupport::readFile(root / "inbox" / "rec-target.wav"), testsupport::readFile(fixture.targetMedia));
    const std::string sidecar = testsupport::readFile(root / "inbox" / "rec-target.json");
    EXPECT_NE(sidecar.find("\"id\":\"UUID-TARGET\""), std::string::npos);
    EXPECT_EQ(sidecar.find("duration_sec"), std::string::npos);
    EXPECT_EQ(LibraryCheck::inboxNames(folder / "nowhere"), std::vector<std::string>{});

    // A target with a video, and one without a title.
    auto target = *store.noteById(fixture.target);
    target.video = "notes/x/x.mov";
    target.title.clear();
    const auto withVideo = LibraryCheck::fixtureOf(root, fixture.noteIDs, target, target);
    EXPECT_EQ(withVideo.confirmation, "Delete the note, audio and video?");
    EXPECT_EQ(withVideo.targetTitle, target.id);
}

TEST(LibraryCheckReport, NamesArePaddedTo52CharactersAsSeen) {
    const std::string name48 = "the other recording's inbox audio was left alone";
    ASSERT_EQ(name48.size(), 48u);
    EXPECT_EQ(LibraryCheck::Report::line(name48, true, "kept"), "  ok   " + name48 + "      \u2014 kept");
    // Curly quotes count once each: 52 characters take no filler, nor do 53.
    const std::string name52 = "the row still offers the \u201cShow in File Manager\u201d action, ok";
    const std::string name53 = name52 + "!";
    EXPECT_EQ(LibraryCheck::Report::line(name52, false, std::nullopt), "  FAIL " + name52);
    EXPECT_EQ(LibraryCheck::Report::line(name53, true, "x"), "  ok   " + name53 + "  \u2014 x");

    LibraryCheck::Report report;
    report.passes = 21;
    EXPECT_EQ(report.verdict(), "PASS  21 checks");
    report.failures = 2;
    report.passes = 19;
    EXPECT_EQ(report.verdict(), "FAIL  2 of 21 checks");
}

TEST(LibraryCheckTrace, EachDeliveredEventIsOneLineWithItsTypesNumberAndWindowPoint) {
    using Event = platform::ui::PanelWindow::PointerEvent;
    struct Case {
        Event event;
        platform::ui::Point at;
        const char* line;
    };
    for (const Case& c : {Case{Event::moved, {12, 30.5}, "      event 5 at (12.0, 30.5)"},
                          Case{Event::pressed, {235, 98.26}, "      event 1 at (235.0, 98.3)"},
                          Case{Event::released, {-3, 0}, "      event 2 at (-3.0, 0.0)"}}) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(LibraryCheck::traceLine(c.event, c.at), c.line);
    }
}

TEST(LibraryCheckDump, TheViewTreeIsIndentedByDepthWithEachElementsKindAndFrame) {
    using namespace platform::ui;
    ViewHost host(VStack({ColorFill(Color::white()).frame(10, 10), ColorFill(Color::white()).frame(20, 5)}, HorizontalAlignment::leading, 0),
                  {20, 15});
    const std::string text = LibraryCheck::describeViews(host.frames());
    EXPECT_TRUE(text.starts_with("view tree\n  vstack  [0 0 20\u00d715]\n    frame  [0 0 10\u00d710]\n      shape  [0 0 10\u00d710]\n"))
        << text;
    EXPECT_NE(text.find("\n    frame  [0 10 20\u00d75]\n"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("]\n\n"));
}

AccessibilityNode treeNode(std::string label, Rect frame, std::vector<AccessibilityNode> children = {}) {
    AccessibilityNode node;
    node.label = std::move(label);
    node.frame = frame;
    node.children = std::move(children);
    return node;
}

TEST(LibraryCheckQueries, TheTrashIsFoundByItsNameElseInsideTheRow) {
    const Rect row{10, 100, 400, 60};
    struct Row {
        const char* name;
        std::vector<AccessibilityNode> children;
        std::optional<Rect> trash;
    };
    const std::string label = "Stand-up, 5m ago";
    const std::vector<Row> rows = {
        {"named trash, widest first", {treeNode("Delete Stand-up", {0, 0, 20, 20}), treeNode("Delete Stand-up", {0, 0, 30, 20})}, Rect{50, 20, 30, 20}},
        {"zero width is no hit", {treeNode("Delete Stand-up", {0, 0, 0, 20})}, std::nullopt},
        {"an unnamed candidate inside the row", {treeNode(label, {370, 130, 24, 24})}, Rect{420, 150, 24, 24}},
        {"exactly half as wide is too wide", {treeNode(label, {10, 100, 200, 20})}, std::nullopt},
        {"2 points beyond the row still counts", {treeNode(label, {390, 142, 22, 20})}, Rect{440, 162, 22, 20}},
        {"3 points beyond does not", {treeNode(label, {390, 142, 23, 21})}, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<AccessibilityNode> children{treeNode(label, row)};
        children.insert(children.end(), r.children.begin(), r.children.end());
        const LibraryCheck::Tree tree{treeNode("Library", {0, 0, 470, 720}, children), {50, 20}};
        // Frames are the window's position plus the host's points.
        const Rect onScreen{row.x + 50, row.y + 20, row.width, row.height};
        EXPECT_EQ(LibraryCheck::nameOfRow(tree, onScreen), label);
        EXPECT_EQ(LibraryCheck::trashRect(tree, onScreen, "Delete Stand-up"), r.trash);
    }
    // Equal widths keep the tree's order; the value names a node without a label.
    AccessibilityNode valued = treeNode("", {0, 0, 50, 10});
    valued.value = "same";
    const LibraryCheck::Tree tree{treeNode("root", {0, 0, 100, 100}, {treeNode("same", {0, 0, 50, 10}), treeNode("same", {0, 20, 50, 10}), valued}), {}};
    const auto hits = LibraryCheck::all(tree, "same");
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].frame.y, 0);
    EXPECT_EQ(hits[1].frame.y, 20);
    EXPECT_EQ(hits[2].node, &tree.root.children[2]);
    EXPECT_NE(LibraryCheck::describe(tree).find("    AXGroup  \u201csame\u201d  [0 20 50\u00d710]"), std::string::npos);
}

}  // namespace
}  // namespace quillbay

namespace quillbay {
namespace {

// A store resolution that does not take QUILL_HOME stops the check before it writes anything.
TEST(LibraryCheckRun, RefusesWhenTheStoreDoesNotResolveToItsTemporaryFolder) {
    testsupport::TemporaryFolder user;
    const fs::path temporary = user / "tmp";
    fs::create_directories(temporary);
    testsupport::ScopedEnvironmentVariable tmpdir{"TMPDIR", temporary.string()};
    testsupport::ScopedEnvironmentVariable home{"QUILL_HOME", std::nullopt};
    struct Case {
        const char* name;
        std::function<QuillStore()> resolve;
        std::string got;  // empty: the temporary root itself
    };
    const std::vector<Case> cases = {
        {"another root", [] { return QuillStore{"/home/someone/quill", false}; }, "/home/someone/quill"},
        {"another root, said to come from the environment", [] { return QuillStore{"/srv/notes", true}; }, "/srv/notes"},
        {"the root, but not from the environment", [] { return QuillStore{std::getenv("QUILL_HOME"), false}; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = testsupport::capturedRun([&] { return LibraryCheck::run(false, false, c.resolve); });
        EXPECT_EQ(run.status, 2);
        const std::string root = std::getenv("QUILL_HOME");
        EXPECT_TRUE(root.starts_with((temporary / "quillbay-library-check-").string())) << root;
        const std::string got = c.got.empty() ? root : c.got;
        EXPECT_EQ(run.output, "FAIL: refusing to run \u2014 QUILL_HOME did not take\n  wanted " + root + "\n  got    " + got + "\n");
        EXPECT_TRUE(fs::is_empty(temporary));
    }
}

// The whole check, as a developer runs it: the built program under a private X server, its
// temporary store under a temporary folder of its own.
TEST(LibraryCheckRun, PassesUnderAPrivateXServerAndLeavesNoFolderBehind) {
    testsupport::XvfbServer display{1512, 982};
    testsupport::TemporaryFolder user;
    const fs::path temporary = user / "tmp";
    fs::create_directories(temporary);
    std::vector<std::string> argv{"env", "-u", "QUILL_HOME", "-u", "DBUS_SESSION_BUS_ADDRESS"};
    for (const auto& [name, value] : testsupport::privateUserEnvironment(user.path())) argv.push_back(name + "=" + value);
    argv.push_back("DISPLAY=" + display.display());
    argv.push_back("QT_QPA_PLATFORM=xcb");
    argv.push_back("TMPDIR=" + temporary.string());
    argv.push_back((fs::read_symlink("/proc/self/exe").parent_path() / "quillbay").string());
    argv.push_back("--library-check");
    argv.push_back("--dump");
    argv.push_back("--trace");
    const auto result = testsupport::runCommand(argv);
    EXPECT_EQ(result.status, 0) << result.output << result.error;
    EXPECT_NE(result.output.find("\nPASS  21 checks\n"), std::string::npos) << result.output;
    // The pump printed what it delivered: the four clicks (trash, Cancel, trash, Delete) went
    // down and up, and the pointer moved before each.
    const auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (auto at = result.output.find(text); at != std::string::npos; at = result.output.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_GE(count("\n      event 1 at ("), 4u) << result.output;
    EXPECT_EQ(count("\n      event 1 at ("), count("\n      event 2 at ("));
    EXPECT_GE(count("\n      event 5 at ("), 4u);
    // The dump came once the row was found, both trees.
    EXPECT_EQ(count("\naccessibility tree\n"), 1u);
    EXPECT_EQ(count("\nview tree\n  "), 1u);
    EXPECT_NE(result.output.find("store           " + temporary.string() + "/quillbay-library-check-"), std::string::npos);
    EXPECT_EQ(result.output.find("FAIL"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(temporary));
}

}  // namespace
}  // namespace quillbay
