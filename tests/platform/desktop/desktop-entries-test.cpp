/*
 * Checks how installed applications are found and started from .desktop files: listing them across
 * data folders, reading a single entry, choosing an icon file and launching through gio. The tests
 * build their own folder trees and pass them in, the one that takes precedence first, so the
 * machine's applications play no part. putEntry also runs desktop-file-validate and so suits valid
 * entries; broken ones go through the local writeFile. For launches a FakeProgram stands in for
 * the application and records the arguments it was started with.
 */
#include "platform/desktop/desktop-entries.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "support/fake-program.hpp"
#include "support/support.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TemporaryFolder;

// Writes the file, making its folders first.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    testsupport::writeFile(file, text);
}

// Writes a desktop entry and holds it against the desktop's own checker.
void putEntry(const fs::path& file, const std::string& text) {
    writeFile(file, text);
    // A refused entry is recorded as a failure but does not stop the test, so the code under test
    // still runs on it.
    auto checked = testsupport::runCommand({"desktop-file-validate", file.string()});
    EXPECT_EQ(checked.status, 0) << file << ": " << checked.output << checked.error;
}

// extra lands after Exec in the same group, so it has to consist of whole lines, each ending in a
// newline.
std::string application(const std::string& name, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/usr/bin/true\n" + extra;
}

TEST(DesktopEntries, UserEntriesComeFirstAndHideTheSystemsOfTheSameId) {
    TemporaryFolder folder;
    const fs::path user = folder / "user", system = folder / "system";
    putEntry(user / "applications" / "editor.desktop", application("My Editor", "Icon=my-editor\n"));
    // Hidden=true in the user's folder counts as a deletion: the system's entry of the same id
    // must not show through.
    putEntry(user / "applications" / "removed.desktop", application("Removed", "Hidden=true\n"));
    // The id comes from the path below applications with the slash turned into a dash, so this is
    // vendor-tool. In a value, \s stands for a space.
    putEntry(user / "applications" / "vendor" / "tool.desktop",
             application("Tool\\sWith\\sEscapes", "StartupWMClass=com.vendor.Tool\n"));
    putEntry(system / "applications" / "editor.desktop", application("System Editor"));
    putEntry(system / "applications" / "removed.desktop", application("Removed"));
    // A valid entry, but a link and not an application, so the list leaves it out.
    putEntry(system / "applications" / "site.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n");
    // Only the plain Name of the main group counts: neither the translated Name[de] nor the Name
    // in the later action group may replace Zeta.
    putEntry(system / "applications" / "zeta.desktop",
             "# a comment\n[Desktop Entry]\nType=Application\nName=Zeta\nName[de]=Zett\nExec=/usr/bin/true\nActions=New;\n"
             "[Desktop Action New]\nName=Other\nExec=/usr/bin/false\n");
    writeFile(system / "applications" / "broken.desktop", "no group at all\n");
    // The text would pass as an entry; only the file name, which does not end in .desktop, keeps
    // it out.
    writeFile(system / "applications" / "notes.txt", "[Desktop Entry]\nType=Application\nName=Not an entry\n");

    // The last folder does not exist and has to be passed over without an error.
    const auto entries = applicationEntries({user, system, folder / "missing"});
    std::vector<std::string> seen;
    for (const auto& entry : entries) seen.push_back(entry.id + "=" + entry.name);
    EXPECT_EQ(seen, (std::vector<std::string>{"editor=My Editor", "vendor-tool=Tool With Escapes", "zeta=Zeta"}));
    EXPECT_EQ(entries[0].icon, "my-editor");
    EXPECT_EQ(entries[0].file, user / "applications" / "editor.desktop");
    EXPECT_EQ(entries[1].startupWMClass, "com.vendor.Tool");
    EXPECT_EQ(readDesktopEntry(system / "applications" / "broken.desktop", "broken"), std::nullopt);
    EXPECT_EQ(readDesktopEntry(folder / "missing.desktop", "missing"), std::nullopt);
}

TEST(DesktopEntries, FindsTheIconFileOfTheBestSize) {
    TemporaryFolder folder;
    const fs::path first = folder / "first", second = folder / "second";
    const fs::path hicolor = first / "icons" / "hicolor";
    // The lookup below asks for 160 pixels: 48 and 128 are too small and 512 is more than needed,
    // so 256 is chosen.
    for (const char* size : {"48x48", "128x128", "256x256", "512x512"}) writeFile(hicolor / size / "apps" / "big.png", "png");
    // 128 at a scale of 2 holds 256 pixels, enough for the 160 asked for, while 64 is not.
    writeFile(hicolor / "128x128@2" / "apps" / "retina.png", "png");
    writeFile(hicolor / "64x64" / "apps" / "retina.png", "png");
    // The scalable drawing is preferred to the 32x32 bitmap of the same name.
    writeFile(hicolor / "scalable" / "apps" / "small.svg", "svg");
    writeFile(hicolor / "32x32" / "apps" / "small.png", "png");
    writeFile(hicolor / "32x32" / "apps" / "tiny.xpm", "xpm");
    // Only the second folder has this icon and the next one, so the search has to go on past the
    // first. pixmaps lies outside the icons tree and has no size folders.
    writeFile(second / "icons" / "hicolor" / "512x512" / "apps" / "elsewhere.png", "png");
    writeFile(second / "pixmaps" / "plain.png", "png");
    writeFile(folder / "absolute.png", "png");

    struct Case {
        std::string icon;
        std::optional<fs::path> file;
    };
    const std::vector<Case> cases = {
        {"big", hicolor / "256x256" / "apps" / "big.png"},
        {"retina", hicolor / "128x128@2" / "apps" / "retina.png"},
        {"small", hicolor / "scalable" / "apps" / "small.svg"},
        {"tiny", hicolor / "32x32" / "apps" / "tiny.xpm"},
        {"elsewhere", second / "icons" / "hicolor" / "512x512" / "apps" / "elsewhere.png"},
        {"plain", second / "pixmaps" / "plain.png"},
        {(folder / "absolute.png").string(), folder / "absolute.png"},
        {(folder / "gone.png").string(), std::nullopt},
        {"sub/big", std::nullopt},
        {"", std::nullopt},
        {"unknown", std::nullopt},
    };
    // An absolute path is returned as it stands if the file exists, otherwise the answer is
    // nullopt. A relative name with a slash finds nothing, even though big itself exists.
    for (const auto& c : cases) EXPECT_EQ(iconFile(c.icon, {first, second}, 160), c.file) << c.icon;
}

TEST(DesktopEntries, TheFirstInstalledOfSeveralIdsIsFoundInTheOrderAsked) {
    TemporaryFolder user;
    TemporaryFolder system;
    putEntry(system / "applications" / "pavucontrol.desktop", application("Volume Control"));
    putEntry(user / "applications" / "kcm_pulseaudio.desktop", application("Audio"));
    const std::vector<fs::path> folders{user.path(), system.path()};
    const std::vector<std::string> sound{"gnome-sound-panel", "kcm_pulseaudio", "pavucontrol"};
    // gnome-sound-panel is in neither folder, so the search moves on to the second id; pavucontrol
    // is installed too but comes later in the list.
    auto found = firstApplicationEntry(sound, folders);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "kcm_pulseaudio");
    EXPECT_EQ(found->file, user / "applications" / "kcm_pulseaudio.desktop");
    // An id's order counts, not the folder's.
    found = firstApplicationEntry({"pavucontrol", "kcm_pulseaudio"}, folders);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, "pavucontrol");
    // A hidden user entry hides the system's; none installed gives none.
    putEntry(user / "applications" / "pavucontrol.desktop", application("Volume Control", "Hidden=true\n"));
    EXPECT_EQ(firstApplicationEntry({"pavucontrol"}, folders), std::nullopt);
    EXPECT_EQ(firstApplicationEntry({"gnome-sound-panel"}, folders), std::nullopt);
}

TEST(DesktopEntries, LaunchesTheEntrysProgramWithTheFiles) {
    testsupport::FakeProgram program("quillbay-test-ai-app");
    TemporaryFolder folder;
    const fs::path entry = folder / "applications" / "program.desktop";
    // %F becomes the list of files, each an argument of its own; the space in the folder's name
    // below shows that a path is not split.
    putEntry(entry, "[Desktop Entry]\nType=Application\nName=Program\nExec=quillbay-test-ai-app --folder %F\n");
    fs::create_directories(folder / "a folder");

    ASSERT_TRUE(launchDesktopEntry(entry, {folder / "a folder"}));
    EXPECT_EQ(program.waitForRuns(1), (std::vector<std::vector<std::string>>{{"--folder", (folder / "a folder").string()}}));
}

// gio starts, but the application does not: an entry without Exec=, one whose program is
// not there. The caller hears why; nothing runs. An entry that starts says nothing.
TEST(DesktopEntries, ALaunchThatStartsNothingIsReportedAndOneThatStartsIsNot) {
    testsupport::FakeProgram program("quillbay-test-ai-app");
    TemporaryFolder folder;
    struct Case {
        const char* name;
        std::string entry;
        bool fails;
    };
    const Case cases[] = {
        {"no Exec", "[Desktop Entry]\nType=Application\nName=Broken\n", true},
        {"no program", "[Desktop Entry]\nType=Application\nName=Gone\nExec=" + (folder / "nowhere" / "app").string() + "\n", true},
        {"starts", "[Desktop Entry]\nType=Application\nName=Program\nExec=quillbay-test-ai-app --started\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path entry = folder / "applications" / (std::string(c.name) == "starts" ? "good.desktop" : "bad.desktop");
        writeFile(entry, c.entry);
        // The callback may come on another thread, so the reason is guarded by the lock. It refers
        // to these locals of one loop round, and a failing case waits for it before they go out of
        // scope.
        std::mutex lock;
        std::condition_variable told;
        std::optional<std::string> why;
        const auto failed = [&](const std::string& reason) {
            std::lock_guard guard(lock);
            why = reason;
            told.notify_all();
        };
        // True even for the entries that start nothing: it says only that the launch was set
        // going, and the failure follows through the callback.
        ASSERT_TRUE(launchDesktopEntry(entry, {}, failed));
        if (c.fails) {
            std::unique_lock guard(lock);
            ASSERT_TRUE(told.wait_for(guard, std::chrono::seconds(20), [&] { return why.has_value(); }));
            // The status is that of gio, the child that ended; the application itself did not run.
            EXPECT_EQ(*why, "gio launch " + entry.string() + " ended with status 1");
        } else {
            EXPECT_EQ(program.waitForRuns(1), (std::vector<std::vector<std::string>>{{"--started"}}));
        }
    }
    // One run over all the cases: neither failing entry reached the fake program.
    EXPECT_EQ(program.runs().size(), 1u);
}

}  // namespace
}  // namespace platform
