// The Ask-AI self-check's pieces: the fixture store on a root with an awkward name, the path
// and query functions, the report lines at the padding width, and the whole check under a
// private X server with the user's defaults and clipboard proved untouched.

#include "quillbay/checks/ai-check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/time/time-zone.hpp"
#include "support/private-user.hpp"
#include "support/support.hpp"
#include "support/xvfb-server.hpp"
#include "tarnwick/store/store.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using platform::ui::AccessibilityNode;
using platform::ui::AccessibilityRole;

TEST(AICheckFixture, ThreeNotesOnARootWithASpaceAnApostropheAndAnAccent) {
    testsupport::TemporaryFolder folder;
    const fs::path root = folder / "quillbay ai-check caf\u00e9's test";
    const auto fixture = AICheck::makeFixture(tarnwick::Store(root));
    const tarnwick::Store store(root);
    const auto notes = store.allNotesWithPaths().notes;
    EXPECT_EQ(notes.size(), 3u);
    const auto transcribed = store.noteById(fixture.transcribed);
    ASSERT_TRUE(transcribed);
    EXPECT_EQ(transcribed->title, "Kitchen extension quote");
    ASSERT_TRUE(transcribed->transcript);
    EXPECT_NE(testsupport::readFile(root / *transcribed->transcript).find(fixture.sentence), std::string::npos);
    EXPECT_EQ(*transcribed->transcript, "notes/" + fixture.transcribed + "/" + fixture.transcribed + ".txt");
    const auto untranscribed = store.noteById(fixture.untranscribed);
    ASSERT_TRUE(untranscribed);
    EXPECT_FALSE(untranscribed->transcript);
    EXPECT_EQ(untranscribed->quality, "pending");
    // The old flat layout: the note file straight in notes/, its words under raw/.
    const auto legacy = store.noteById(fixture.legacy);
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(fs::is_regular_file(root / "notes" / (fixture.legacy + ".md")));
    EXPECT_EQ(legacy->transcript, "raw/" + fixture.legacy + ".txt");
    EXPECT_NE(testsupport::readFile(root / "raw" / (fixture.legacy + ".txt")).find(fixture.legacySentence), std::string::npos);
    // Captured 10 minutes, 5 minutes and 50 days ago: newest first is untranscribed, transcribed, legacy.
    const auto zone = platform::TimeZone::current();
    const double newest = untranscribed->captured.instant(zone).timeIntervalSince1970(), middle = transcribed->captured.instant(zone).timeIntervalSince1970(),
                 oldest = legacy->captured.instant(zone).timeIntervalSince1970();
    EXPECT_NEAR(newest - middle, 300, 2);
    EXPECT_NEAR(middle - oldest, 4'320'000 - 600, 2);
}

TEST(AICheckPaths, AFolderNamedOnItsOwnLineAndTheSamePathThroughALink) {
    testsupport::TemporaryFolder folder;
    const fs::path real = folder / "real note";
    fs::create_directories(real);
    const fs::path link = folder / "link";
    fs::create_directory_symlink(real, link);
    struct Case {
        std::string text;
        fs::path folder;
        bool named;
    };
    const std::vector<Case> cases = {
        {"Read the note in\n" + real.string() + "\nand answer.", real, true},
        {"Read\n  \t" + real.string() + "/ \n", real, true},
        {"Read\n" + real.string() + "\n", fs::path(real.string() + "/"), true},
        {"Read\n" + real.string() + "\n", link, true},  // the link resolved
        {"Read " + real.string() + " now", real, false},  // not on a line of its own
        {"Read\n" + real.string() + "-old\n", real, false},
        {"", real, false},
    };
    for (const Case& c : cases) EXPECT_EQ(AICheck::namesOnItsOwnLine(c.text, c.folder), c.named) << c.text << " / " << c.folder;
    EXPECT_TRUE(AICheck::same(link, real));
    EXPECT_TRUE(AICheck::same(fs::path(link.string() + "/"), real));
    EXPECT_FALSE(AICheck::same(folder.path(), real));
}

TEST(AICheckQueries, PickFallsBackToTheFirstModeOfTheWantedAccess) {
    AIMode chat{"chat", "Chat", AIAccess::pasteOnly, "", {}, ""};
    AIMode code{"code", "Code", AIAccess::localFolder, "", {}, ""};
    AIMode desk{"desk", "Desk", AIAccess::localFolder, "", {}, ""};
    AIApp first{"first", "First", {}, {}, {chat}};
    AIApp second{"second", "Second", {}, {}, {code, desk}};
    const std::vector<AIApp> catalogue{first, second};
    EXPECT_EQ(AICheck::pick(AIAccess::localFolder, "desk", catalogue)->mode.id, "desk");
    // The preferred mode exists, but opens no folder: the first folder mode instead.
    EXPECT_EQ(AICheck::pick(AIAccess::localFolder, "chat", catalogue)->mode.id, "code");
    EXPECT_EQ(AICheck::pick(AIAccess::pasteOnly, "missing", catalogue)->app.id, "first");
    EXPECT_FALSE(AICheck::pick(AIAccess::pasteOnly, "chat", {second}));

    // Buttons named by a prefix, the root itself not tested, a non-matching button searched into.
    AccessibilityNode root;
    root.role = AccessibilityRole::button;
    root.label = "Claude";
    AccessibilityNode outer;
    outer.role = AccessibilityRole::button;
    outer.label = "Claude Desktop";
    AccessibilityNode inner;
    inner.role = AccessibilityRole::button;
    inner.label = "Claude, installed";
    outer.children.push_back(inner);
    root.children.push_back(outer);
    const auto* found = AICheck::firstButton(root, [](const std::string& name) { return AICheck::namedByPrefix(name, "Claude"); });
    ASSERT_TRUE(found);
    EXPECT_EQ(found->label, "Claude, installed");
}

TEST(AICheckReport, NamesArePaddedTo58CharactersAsTheUserSeesThem) {
    const auto name = [](std::size_t length) { return "\u201c" + std::string(length - 2, 'x') + "\u201d"; };
    const std::string prefix = "  ok   ";
    for (const std::size_t length : {std::size_t{57}, std::size_t{58}, std::size_t{59}}) {
        SCOPED_TRACE(length);
        const std::string line = AICheck::Report::line(name(length), true, "d", AICheck::reportWidth);
        const std::string padding = length < 58 ? std::string(58 - length, ' ') : std::string();
        EXPECT_EQ(line, prefix + name(length) + padding + "  \u2014 d");
    }
    EXPECT_EQ(AICheck::Report::line("x", false, std::nullopt, AICheck::reportWidth), "  FAIL x" + std::string(57, ' '));
}

// The whole check, as a developer runs it, with a mode already chosen in the user's own
// defaults and text on the clipboard: both are the same afterwards.
TEST(AICheckRun, PassesUnderAPrivateXServerAndTouchesNothingOfTheUsers) {
    testsupport::XvfbServer display{1512, 982};
    testsupport::TemporaryFolder user;
    const fs::path temporary = user / "tmp";
    fs::create_directories(temporary);
    const auto environment = testsupport::privateUserEnvironment(user.path());
    const fs::path config = environment.at("XDG_CONFIG_HOME");
    fs::create_directories(config / "quillbay");
    const std::string stored = "{\"com.tarnwick.dudid.ai.modeId\": \"claude-chat\"}";
    testsupport::writeFile(config / "quillbay" / "quillbay.json", stored);
    std::vector<std::string> withUser{"env", "-u", "QUILL_HOME", "-u", "DBUS_SESSION_BUS_ADDRESS"};
    for (const auto& [name, value] : environment) withUser.push_back(name + "=" + value);
    withUser.push_back("DISPLAY=" + display.display());
    // A clipboard owner of its own, holding a known text for as long as the test runs.
    std::vector<std::string> clipboard = withUser;
    for (const char* part : {"sh", "-c", "printf 'kept words' | xclip -selection clipboard -quiet >/dev/null 2>&1 & echo $!"}) clipboard.push_back(part);
    const auto owner = testsupport::runCommand(clipboard);
    const auto readClipboard = [&] {
        std::vector<std::string> read = withUser;
        for (const char* part : {"xclip", "-selection", "clipboard", "-o"}) read.push_back(part);
        return testsupport::runCommand(read).output;
    };
    // The owner takes the selection a moment after it starts.
    std::string before;
    for (int attempt = 0; attempt < 100 && (before = readClipboard()) != "kept words"; ++attempt)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(before, "kept words");

    std::vector<std::string> argv = withUser;
    argv.push_back("QT_QPA_PLATFORM=xcb");
    argv.push_back("TMPDIR=" + temporary.string());
    argv.push_back((fs::read_symlink("/proc/self/exe").parent_path() / "quillbay").string());
    argv.push_back("--ai-check");
    const auto result = testsupport::runCommand(argv);
    EXPECT_EQ(result.status, 0) << result.output << result.error;
    EXPECT_NE(result.output.find("\nPASS  "), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("FAIL"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("store           " + temporary.string() + "/quillbay ai-check caf\u00e9's "), std::string::npos);
    EXPECT_TRUE(fs::is_empty(temporary));
    EXPECT_EQ(testsupport::readFile(config / "quillbay" / "quillbay.json"), stored);
    EXPECT_EQ(readClipboard(), "kept words");
    if (!owner.output.empty()) testsupport::runCommand({"kill", owner.output.substr(0, owner.output.find('\n'))});
}

}  // namespace
}  // namespace quillbay
