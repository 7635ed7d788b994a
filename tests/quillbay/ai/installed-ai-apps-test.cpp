/*
 * Checks that AI apps are recognised from desktop entries and that repeated refreshes don't repeat
 * the work. A rig writes real entries and icons into a temporary data folder and wraps the live
 * effects with counters, so detection runs as it does in use while the tests see how often it ran.
 * The first test calls the detection directly. The second goes through an observable object whose
 * results arrive on the main queue, so it has to run that queue before it looks at them.
 */
#include "quillbay/ai/model/installed-ai-apps.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "platform/concurrency/main-queue.hpp"
#include "platform/folders/folders.hpp"
#include "platform/ui/application.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"

namespace quillbay {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnvironmentVariable;
using testsupport::TemporaryFolder;

// Data folders of the test's own: applications and icons under a temporary XDG_DATA_HOME,
// and an empty XDG_DATA_DIRS, so that nothing the machine has installed is found.
struct InstalledRig {
    // Stays first: the two variables below build their paths from it, and being destroyed last it
    // outlives them.
    TemporaryFolder folder;
    ScopedEnvironmentVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    ScopedEnvironmentVariable dataDirs{"XDG_DATA_DIRS", (folder / "system").string()};
    // Shared with the closures that effects() hands out, so the counts stay valid in copies of
    // them, and atomic so that an effect may count from whichever thread runs it.
    std::shared_ptr<std::atomic<int>> detections = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> drawings = std::make_shared<std::atomic<int>>(0);

    fs::path applications() const { return folder / "data" / "applications"; }

    // Writes an entry and holds it against the desktop's own checker.
    void install(const std::string& file, const std::string& keys) {
        // The parent folder is created on each call, so a test needs no set-up before its first
        // entry. Each line in keys must end in a newline, as they are appended to the common ones
        // unchanged.
        const fs::path path = applications() / file;
        fs::create_directories(path.parent_path());
        testsupport::writeFile(path, "[Desktop Entry]\nType=Application\nExec=/usr/bin/true\n" + keys);
        auto checked = testsupport::runCommand({"desktop-file-validate", path.string()});
        EXPECT_EQ(checked.status, 0) << file << ": " << checked.output << checked.error;
    }
    // A square icon of one colour in the hicolor theme.
    void icon(const std::string& name, int pixels) {
        platform::ui::Image image(pixels, pixels, 1);
        // Opaque 255, 138, 102, the colour the detection test reads back from the middle of the
        // drawn icon.
        std::fill(image.words().begin(), image.words().end(), 0xFFFF8A66u);
        // For "claude" at 256 this is icons/hicolor/256x256/apps/claude.png, the layout in which
        // an entry's Icon=claude is looked up.
        const fs::path file = folder / "data" / "icons" / "hicolor" / (std::to_string(pixels) + "x" + std::to_string(pixels)) /
                              "apps" / (name + ".png");
        fs::create_directories(file.parent_path());
        image.savePng(file);
    }
    // The live effects, counting detections and icons drawn.
    InstalledAIApps::Effects effects() const {
        InstalledAIApps::Effects live = InstalledAIApps::Effects::live();
        // The live function is captured before the member is replaced; calling live.entries inside
        // the closure would not reach the original. The count rises before the entries are read,
        // so a count of 2 means that a second run has begun, not that its result has landed.
        live.entries = [entries = live.entries, count = detections] {
            ++*count;
            return entries();
        };
        live.icon = [draw = live.icon, count = drawings](const platform::DesktopEntry& entry) {
            ++*count;
            return draw(entry);
        };
        return live;
    }
};

TEST(InstalledAIApps, FindsAppsByEntryIdWindowClassAndName) {
    platform::ui::ensureApplication();
    InstalledRig rig;
    rig.install("com.anthropic.claudefordesktop.desktop", "Name=Claude\nIcon=claude\n");
    rig.install("codex.desktop", "Name=Codex\n");  // ChatGPT's second application name
    // Neither the file name nor the Name matches Cursor here, which leaves the window class as the
    // only way to find it.
    rig.install("cursor-editor.desktop", "Name=The Editor\nStartupWMClass=com.todesktop.230313mzl4w4u92\n");
    rig.install("other.desktop", "Name=Something else\n");  // the catalogue's "other" is never found
    rig.icon("claude", 256);

    const auto apps = InstalledAIApps::detect(tarnwick::AIApp::catalogue(), {}, rig.effects());
    // Stops the test on a wrong count, since at() below would throw for a missing app.
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps.at("claude").url, rig.applications() / "com.anthropic.claudefordesktop.desktop");
    EXPECT_EQ(apps.at("chatgpt").url, rig.applications() / "codex.desktop");
    EXPECT_EQ(apps.at("cursor").url, rig.applications() / "cursor-editor.desktop");
    ASSERT_TRUE(apps.at("claude").icon);
    // The source is 256 pixels wide but the result is 160, so icons are redrawn at a size of their
    // own.
    EXPECT_EQ(apps.at("claude").icon->width(), 160);
    EXPECT_EQ(apps.at("claude").icon->height(), 160);
    EXPECT_EQ(apps.at("claude").icon->pixel(80, 80), platform::ui::Color::rgb255(255, 138, 102));
    EXPECT_FALSE(apps.at("chatgpt").icon) << "an entry without an icon";

    // The ChatGPT app itself, by its first bundle identifier, wins over Codex.
    rig.install("com.openai.chat.desktop", "Name=ChatGPT\n");
    // The earlier result, with chatgpt at codex.desktop, is passed in and still gives way: a known
    // app is not kept when a better match turns up.
    EXPECT_EQ(InstalledAIApps::detect(tarnwick::AIApp::catalogue(), apps, rig.effects()).at("chatgpt").url,
              rig.applications() / "com.openai.chat.desktop");
}

TEST(InstalledAIApps, QuickRefreshesFoldIntoOneMoreRunAndKeepTheIcons) {
    platform::ui::ensureApplication();
    InstalledRig rig;
    rig.install("com.anthropic.claudefordesktop.desktop", "Name=Claude\nIcon=claude\n");
    rig.icon("claude", 512);
    InstalledAIApps installed(rig.effects());
    int notifications = 0;
    installed.subscribe([&] { ++notifications; });
    EXPECT_FALSE(installed.checked());

    // Three calls without running the queue in between. The first starts a run and the other two
    // share one follow-up, so 3 refreshes make 2 detections.
    for (auto priority : {InstalledAIApps::Priority::utility, InstalledAIApps::Priority::userInitiated,
                          InstalledAIApps::Priority::userInitiated}) {
        installed.refresh(priority);
    }
    auto& queue = platform::MainQueue::shared();
    ASSERT_TRUE(queue.runUntil([&] { return *rig.detections == 2 && installed.checked(); }, 20));
    // The second run lands as well, and nothing starts a third.
    queue.runFor(0.2);
    EXPECT_EQ(*rig.detections, 2);
    EXPECT_EQ(*rig.drawings, 1) << "the icon is drawn once while the app stays where it is";
    ASSERT_EQ(installed.apps().size(), 1u);
    const auto icon = installed.apps().at("claude").icon;
    ASSERT_TRUE(icon);
    EXPECT_EQ(notifications, 2) << "the apps once, checked once; an unchanged result notifies nobody";

    installed.refresh(InstalledAIApps::Priority::userInitiated);
    ASSERT_TRUE(queue.runUntil([&] { return *rig.detections == 3; }, 20));
    queue.runFor(0.2);
    // Compares pointers: the third run keeps the very image it had and does not draw an equal one.
    EXPECT_EQ(installed.apps().at("claude").icon, icon);
    EXPECT_EQ(notifications, 2);

    // Gone from the machine: the next refresh says so.
    fs::remove(rig.applications() / "com.anthropic.claudefordesktop.desktop");
    installed.refresh(InstalledAIApps::Priority::userInitiated);
    // Waits for the result itself and not for the detection count, which rises before the result
    // is delivered.
    ASSERT_TRUE(queue.runUntil([&] { return installed.apps().empty(); }, 20));
    EXPECT_TRUE(installed.checked());
}

}  // namespace
}  // namespace quillbay
