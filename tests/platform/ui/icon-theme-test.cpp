#include "platform/ui/icon-theme.hpp"

#include <gtest/gtest.h>

#include <QIcon>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/application.hpp"
#include "support/support.hpp"

namespace platform::ui {
namespace {

namespace fs = std::filesystem;

// A theme as its index.theme describes it, under one root.
struct Theme {
    std::string root;  // "system" or "user"
    std::string name;
    std::vector<std::string> directories;  // listed in the index, each with a Size
    std::vector<std::string> inherits;
    bool withIndex = true;
};

// A file an icon is in, relative to the fixture's folder.
using Files = std::vector<std::string>;

struct Fixture {
    std::vector<Theme> themes;
    Files files;
};

IconThemeSearch layOut(const fs::path& folder, const Fixture& fixture, const std::string& theme, const std::string& fallbackTheme) {
    for (const std::string root : {"system", "user", "pixmaps"}) fs::create_directories(folder / root);
    for (const Theme& each : fixture.themes) {
        const fs::path themeFolder = folder / each.root / each.name;
        fs::create_directories(themeFolder);
        if (!each.withIndex) continue;
        std::ofstream index(themeFolder / "index.theme");
        index << "[Icon Theme]\nName=" << each.name << "\nComment=a test theme\n";
        if (!each.inherits.empty()) {
            index << "Inherits=";
            for (std::size_t i = 0; i < each.inherits.size(); ++i) index << (i ? "," : "") << each.inherits[i];
            index << "\n";
        }
        index << "Directories=";
        for (std::size_t i = 0; i < each.directories.size(); ++i) index << (i ? ", " : "") << each.directories[i];
        index << "\n\n";
        for (const auto& directory : each.directories) index << "[" << directory << "]\nSize=16\nType=Fixed\n\n";
    }
    for (const auto& file : fixture.files) {
        fs::create_directories((folder / file).parent_path());
        std::ofstream(folder / file) << "not read";
    }
    return {{folder / "user", folder / "system"}, theme, fallbackTheme, {folder / "pixmaps"}};
}

// The answer agrees with Qt's own lookup, which reads the same themes through its icon
// loader, for icons in files Qt reads without an SVG engine.
TEST(IconTheme, FindsAnIconWhereQtsIconLoaderFindsIt) {
    ensureApplication();
    const Theme desk{"system", "desk", {"16x16/apps", "scalable/apps"}, {"base"}};
    const Theme base{"system", "base", {"16x16/status"}, {}};
    const Theme hicolor{"system", "hicolor", {"16x16/apps", "symbolic/apps"}, {}};
    struct Case {
        const char* name;
        Fixture fixture;
        std::string theme;
        std::string fallbackTheme;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"in the theme", {{desk, base, hicolor}, {"system/desk/16x16/apps/probe-symbolic.png"}}, "desk", "", true},
        {"in a theme it inherits", {{desk, base, hicolor}, {"system/base/16x16/status/probe-symbolic.png"}}, "desk", "", true},
        {"only in hicolor", {{desk, base, hicolor}, {"system/hicolor/symbolic/apps/probe-symbolic.png"}}, "desk", "", true},
        {"in a folder the index does not list", {{desk, base, hicolor}, {"system/desk/32x32/apps/probe-symbolic.png"}}, "desk", "", false},
        {"nowhere", {{desk, base, hicolor}, {"system/desk/16x16/apps/other.png"}}, "desk", "", false},
        {"only the name without its last part", {{desk, base, hicolor}, {"system/desk/16x16/apps/probe.png"}}, "desk", "", false},
        {"the theme's folder in a second root",
         {{desk, base, hicolor, Theme{"user", "desk", {}, {}, false}}, {"user/desk/16x16/apps/probe-symbolic.png"}},
         "desk",
         "",
         true},
        {"a theme with no index, found in the fallback theme",
         {{Theme{"system", "bare", {}, {}, false}, desk, base, hicolor}, {"system/desk/16x16/apps/probe-symbolic.png"}},
         "bare",
         "desk",
         true},
        {"outside any theme", {{desk, base, hicolor}, {"pixmaps/probe-symbolic.png"}}, "desk", "", true},
        {"a theme that inherits itself", {{Theme{"system", "loop", {"a"}, {"loop"}}, hicolor}, {"system/loop/b/probe-symbolic.png"}}, "loop", "", false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder folder;
        const IconThemeSearch search = layOut(folder.path(), c.fixture, c.theme, c.fallbackTheme);
        // A theme name of its own per case: Qt keeps what it read of a theme by name.
        QStringList roots;
        for (const auto& root : search.roots) roots << QString::fromStdString(root.string());
        QIcon::setThemeSearchPaths(roots);
        QIcon::setFallbackSearchPaths({QString::fromStdString(search.unthemed.front().string())});
        QIcon::setFallbackThemeName(QString::fromStdString(c.fallbackTheme));
        QIcon::setThemeName(QString::fromStdString(c.theme));
        const bool qt = QIcon::hasThemeIcon(QStringLiteral("probe-symbolic"));
        EXPECT_EQ(qt, c.expected) << "the table disagrees with Qt";
        EXPECT_EQ(themeHasIcon(search, "probe-symbolic"), qt);
    }
}

// A StatusNotifier host draws a theme's SVG and XPM icons too, whether or not this
// process could: each extension the rules name is found, others are not.
TEST(IconTheme, FindsEveryFileKindOfTheRulesAndNoOther) {
    const Theme hicolor{"system", "hicolor", {"symbolic/apps"}, {}};
    struct Case {
        const char* file;
        bool expected;
    };
    const Case cases[] = {
        {"system/hicolor/symbolic/apps/probe-symbolic.svg", true},
        {"system/hicolor/symbolic/apps/probe-symbolic.xpm", true},
        {"system/hicolor/symbolic/apps/probe-symbolic.png", true},
        {"system/hicolor/symbolic/apps/probe-symbolic.ico", false},
        {"system/hicolor/symbolic/apps/probe-symbolic", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        testsupport::TemporaryFolder folder;
        const IconThemeSearch search = layOut(folder.path(), {{hicolor}, {c.file}}, "hicolor", "");
        EXPECT_EQ(themeHasIcon(search, "probe-symbolic"), c.expected);
    }
}

// The index is read to the end of its [Icon Theme] group, wherever that ends and whatever
// follows it: a group before it, a Directories list longer than one read, and folder groups
// running on for megabytes, past what a whole read of a theme's index takes. Qt, which reads
// the whole index, agrees.
TEST(IconTheme, ReadsAThemesIndexToTheEndOfItsOwnGroup) {
    ensureApplication();
    struct Case {
        const char* name;
        std::string before;  // written ahead of [Icon Theme]
        int directories;  // listed; the icon is in the last
        int bytesAfter;  // of folder groups after the listed folders' own
    };
    const Case cases[] = {
        {"a short index", "", 3, 0},
        {"a group before its own", "[X-Vendor]\nName=else\n\n", 3, 0},
        {"a list longer than one read", "", 3000, 0},
        {"megabytes of folder groups after it", "", 3, 5 * 1024 * 1024},
    };
    int theme = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder folder;
        // A theme name of its own per case: Qt keeps what it read of a theme by name.
        const std::string name = "long" + std::to_string(theme++);
        const fs::path themeFolder = folder / "system" / name;
        const std::string last = "size" + std::to_string(c.directories - 1) + "/apps";
        fs::create_directories(themeFolder / last);
        fs::create_directories(folder / "pixmaps");
        std::ofstream(themeFolder / last / "probe-symbolic.png") << "not read";
        {
            std::ofstream index(themeFolder / "index.theme");
            index << c.before << "[Icon Theme]\nName=" << name << "\nDirectories=";
            for (int i = 0; i < c.directories; ++i) index << (i ? "," : "") << "size" << i << "/apps";
            index << "\n\n";
            for (int i = 0; i < c.directories; ++i) index << "[size" << i << "/apps]\nSize=16\nType=Fixed\n\n";
            std::size_t written = 0;
            for (int i = 0; index && written < std::size_t(c.bytesAfter); ++i) {
                const std::string group = "[extra" + std::to_string(i) + "/apps]\nSize=16\nType=Fixed\n\n";
                index << group;
                written += group.size();
            }
            index.close();
            ASSERT_TRUE(index) << "the fixture's index was not written";
        }
        const IconThemeSearch search{{folder / "system"}, name, "", {folder / "pixmaps"}};
        QIcon::setThemeSearchPaths({QString::fromStdString((folder / "system").string())});
        QIcon::setFallbackSearchPaths({QString::fromStdString((folder / "pixmaps").string())});
        QIcon::setFallbackThemeName(QString());
        QIcon::setThemeName(QString::fromStdString(name));
        EXPECT_TRUE(QIcon::hasThemeIcon(QStringLiteral("probe-symbolic"))) << "Qt does not find it";
        EXPECT_TRUE(themeHasIcon(search, "probe-symbolic"));
        EXPECT_FALSE(themeHasIcon(search, "probe"));
    }
}

// A theme's icon-theme.cache, as gtk-update-icon-cache writes it, answers for the files it
// lists while it is no older than the theme's folder: icons removed since are still found
// through it, names it does not list are not, and a folder changed after it is read itself.
TEST(IconTheme, ReadsTheThemesIconCacheWhileItIsNoOlderThanTheTheme) {
    const Theme hicolor{"system", "hicolor", {"16x16/apps", "scalable/apps", "symbolic/apps"}, {}};
    testsupport::TemporaryFolder folder;
    Files files;
    std::vector<std::string> names;
    // Enough names that some share a bucket of the cache's hash.
    for (int i = 0; i < 300; ++i) {
        names.push_back("probe-" + std::to_string(i) + (i % 3 ? "-symbolic" : ""));
        const char* directory = i % 3 == 0 ? "16x16/apps" : i % 3 == 1 ? "scalable/apps" : "symbolic/apps";
        files.push_back("system/hicolor/" + std::string(directory) + "/" + names.back() + (i % 2 ? ".svg" : ".png"));
    }
    const IconThemeSearch search = layOut(folder.path(), {{hicolor}, files}, "hicolor", "");
    const fs::path theme = folder / "system" / "hicolor";
    const auto written = testsupport::runCommand({"gtk-update-icon-cache", "--force", "--quiet", theme.string()});
    ASSERT_EQ(written.status, 0) << written.error;
    ASSERT_TRUE(fs::exists(theme / "icon-theme.cache"));
    // Gone from the folders, which leaves the theme's own folder as it was.
    const auto themeTime = fs::last_write_time(theme);
    for (const auto& file : files) fs::remove(folder / file);
    fs::last_write_time(theme, themeTime);
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(themeHasIcon(search, name));
    }
    for (const std::string name : {"probe-300", "probe", "probe-1-symbolic-x", "probe-0-symbolic", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(themeHasIcon(search, name));
    }
    // A theme folder newer than its cache: the files are looked at, not the cache.
    fs::last_write_time(theme, fs::last_write_time(theme / "icon-theme.cache") + std::chrono::seconds(10));
    EXPECT_FALSE(themeHasIcon(search, names.front()));
    std::ofstream(theme / "16x16" / "apps" / "fresh.png") << "not read";
    EXPECT_TRUE(themeHasIcon(search, "fresh"));
}

}  // namespace
}  // namespace platform::ui
