/*
 * Checks that revealing a path asks the session bus's file manager first and falls back to
 * xdg-open on a folder, and that opening a file goes to xdg-open. A fake xdg-open records the
 * arguments of its runs, and the reveal tests choose the bus through DBUS_SESSION_BUS_ADDRESS,
 * which has to be set before revealFile is called. Openers run on their own, so the tests wait for
 * the expected number of runs before comparing.
 */
#include "platform/ui/application.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/fake-program.hpp"
#include "support/service-mock.hpp"
#include "support/session-bus.hpp"
#include "support/support.hpp"

namespace platform::ui {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeProgram;
using testsupport::ScopedEnvironmentVariable;
using testsupport::TemporaryFolder;
using Runs = std::vector<std::vector<std::string>>;

constexpr const char* fileManager = "org.freedesktop.FileManager1";

// The file: URI Python makes of a path, as an oracle of ours.
std::string pythonUri(const fs::path& path) {
    // The path goes in as an argument, not into the script's text, so its quotes and spaces need
    // no escaping; as_uri raises an error for a relative path.
    auto result = testsupport::runCommand({testsupport::systemPython(), "-c",
                                           "import pathlib, sys; print(pathlib.Path(sys.argv[1]).as_uri(), end='')",
                                           path.string()});
    return result.output;
}

TEST(RevealFile, AsksTheFileManagerToShowTheItemSelected) {
    // The same string serves as bus name and interface; "ass" is an array of URIs followed by one
    // string.
    testsupport::ServiceMock manager(fileManager, "/org/freedesktop/FileManager1", fileManager,
                                     {{"ShowItems", "ass", "", ""}});
    ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", manager.address());
    FakeProgram opener("xdg-open");
    TemporaryFolder folder;
    const fs::path file = folder / "a note #1 100%.txt";
    testsupport::writeFile(file, "words");

    EXPECT_TRUE(revealFile(file));
    const std::string uri = pythonUri(file);
    EXPECT_EQ(manager.calls(), (std::vector<std::pair<std::string, std::vector<std::string>>>{
                                   {"ShowItems", {"[\"" + uri + "\"]", ""}}}));
    // Spells out the escapes apart from Python's answer: space is %20, # is %23 and % is %25.
    EXPECT_NE(uri.find("a%20note%20%231%20100%25.txt"), std::string::npos) << uri;
    EXPECT_EQ(opener.runs(), Runs{}) << "nothing is opened when the file manager answers";
    EXPECT_FALSE(revealFile(folder / "missing"));
}

TEST(RevealFile, WithoutAFileManagerOpensTheFolder) {
    FakeProgram opener("xdg-open");
    TemporaryFolder folder;
    fs::create_directories(folder / "notes" / "talk");
    testsupport::writeFile(folder / "notes" / "talk" / "talk.md", "note");
    {
        testsupport::SessionBus bus;  // a bus on which no file manager runs
        ScopedEnvironmentVariable address("DBUS_SESSION_BUS_ADDRESS", bus.address());
        EXPECT_TRUE(revealFile(folder / "notes" / "talk" / "talk.md"));
        // A folder is opened itself, not its parent, so this and the file inside it both give
        // notes/talk.
        EXPECT_TRUE(revealFile(folder / "notes" / "talk"));
    }
    // Here connecting fails outright, whereas above the bus answers but has no file manager.
    ScopedEnvironmentVariable noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillbay-bus");
    EXPECT_TRUE(revealFile(folder / "notes"));
    const fs::path root = fs::absolute(folder.path());
    Runs runs = opener.waitForRuns(3);
    std::sort(runs.begin(), runs.end());  // each opener runs on its own
    EXPECT_EQ(runs, (Runs{{(root / "notes").string()},
                          {(root / "notes" / "talk").string()},
                          {(root / "notes" / "talk").string()}}));
}

TEST(OpenFile, OpensWithTheDesktopsOpener) {
    FakeProgram opener("xdg-open");
    TemporaryFolder folder;
    testsupport::writeFile(folder / "$(touch pwned) 'x'.m4a", "audio");
    EXPECT_TRUE(openFile(folder / "$(touch pwned) 'x'.m4a"));
    EXPECT_FALSE(openFile(folder / "missing"));
    // The name must arrive as one argument, character for character, with its spaces, quotes and
    // $( ) unexpanded.
    EXPECT_EQ(opener.waitForRuns(1), (Runs{{(fs::absolute(folder.path()) / "$(touch pwned) 'x'.m4a").string()}}));
    EXPECT_FALSE(fs::exists(folder / "pwned"));
}

}  // namespace
}  // namespace platform::ui
