// The diagnostics snapshot and its file, and the build stamp.

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <unicode/uchar.h>

#include <gtest/gtest.h>

#include "platform/unicode/unicode.hpp"
#include "quillbay/program/build-stamp.hpp"
#include "quillbay/shell/diagnostics.hpp"
#include "support/line-process.hpp"
#include "support/support.hpp"
#include "support/xvfb-server.hpp"

namespace quillbay::shell {
namespace {

namespace fs = std::filesystem;
using platform::JsonValue;

// A desktop of fixed facts: one screen with a housing and one without, one hot key.
struct FixedDesktop {
    std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{5};
    bool active = false;
    DiagnosticsFacts facts() {
        DiagnosticsFacts facts;
        facts.now = [this] { return now; };
        facts.isActive = [this] { return active; };
        facts.frontmostApp = [] { return std::optional<std::string>("firefox-esr"); };
        facts.screens = [] {
            auto screens = platform::ui::notchedLaptopScreens();
            platform::ui::Screen plain;
            plain.name = "HDMI-1";
            plain.frame = {1512, 0, 1920, 1080};
            plain.visibleFrame = plain.frame;
            screens.push_back(plain);
            return screens;
        };
        facts.hotkeys = [] { return std::vector<dictation::HotkeyCenter::Binding>{{1, "Escape ends dictation", true}}; };
        return facts;
    }
};

ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

TEST(DiagnosticsSnapshot, HoldsTheProcessScreensAndHotkeysButNoWindowOrLibrary) {
    FixedDesktop desktop;
    const JsonValue snapshot = Diagnostics::snapshot(nullptr, nullptr, desktop.facts());
    EXPECT_EQ(snapshot.at("generated").asString(), "2025-03-04T05:00:00Z");
    EXPECT_EQ(snapshot.at("pid").asInt64(), static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(snapshot.at("activation_policy").asString(), "accessory");
    EXPECT_EQ(snapshot.at("frontmost_app").asString(), "firefox-esr");
    EXPECT_FALSE(snapshot.at("is_active").asBool());
    EXPECT_FALSE(snapshot.at("os").asString().empty());
    for (const char* absent : {"window", "library", "session"}) EXPECT_EQ(snapshot.find(absent), nullptr) << absent;

    const auto& screens = snapshot.at("screens").asArray();
    ASSERT_EQ(screens.size(), 2u);
    EXPECT_TRUE(screens[0].at("has_dudid").asBool());
    EXPECT_NE(screens[0].find("dudid_rect"), nullptr);
    EXPECT_EQ(screens[1].at("screen").asString(), "HDMI-1");
    EXPECT_FALSE(screens[1].at("has_dudid").asBool());
    EXPECT_EQ(screens[1].find("dudid_rect"), nullptr);

    const auto& hotkeys = snapshot.at("hotkeys").asArray();
    ASSERT_EQ(hotkeys.size(), 1u);
    EXPECT_EQ(hotkeys[0].dump(), R"({"description":"Escape ends dictation","registered":true})");

    DiagnosticsFacts bare;
    bare.now = desktop.facts().now;
    const JsonValue empty = Diagnostics::snapshot(nullptr, nullptr, bare);
    EXPECT_EQ(empty.at("frontmost_app").asString(), "(none)");
    EXPECT_EQ(empty.at("screens").dump(), "[]");
    EXPECT_EQ(empty.at("hotkeys").dump(), "[]");
}

// The X server's own audit counts the connections a program opens. A report over the live
// facts, taken by an application that already stands on the display, opens none and starts
// no thread: the hot-key center (its grab thread and connection) is made where it is first
// needed, and then the report lists its keys.
TEST(DiagnosticsLiveFacts, AReportOnTheApplicationsDisplayOpensNoConnectionAndStartsNoHotkeyThread) {
    testsupport::XvfbServer display(640, 480, true);
    testsupport::TemporaryFolder folder;
    testsupport::LineProcess probe({{"bin/dictation-probe", "--without-accessibility"},
                                    {{"QT_QPA_PLATFORM", "xcb"},
                                     {"DISPLAY", display.display()},
                                     // No bus: Qt would launch one of its own.
                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string()}},
                                    folder / "probe.log",
                                    {}});
    ASSERT_EQ(probe.readLine(), "ready") << probe.log();
    const auto settledCount = [&](auto count) {
        // The server logs a connection as it accepts it; a count that holds for a while is all of them.
        auto last = count();
        for (int still = 0; still < 5;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto now = count();
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last;
    };
    const auto connections = [&] { return display.connectionsFrom(probe.pid()); };
    const auto threads = [&] { return std::stoul(probe.ask("threads")); };
    const std::size_t connectionsBefore = settledCount(connections);
    ASSERT_GE(connectionsBefore, 1u);  // Qt's own
    const unsigned long threadsBefore = settledCount(threads);

    for (int report = 0; report < 2; ++report) EXPECT_EQ(probe.ask("diagnostics"), "[]");
    EXPECT_EQ(settledCount(connections), connectionsBefore);
    EXPECT_EQ(settledCount(threads), threadsBefore);

    // The same counts see the center once it is made: its thread, on a connection of its own.
    ASSERT_EQ(probe.ask("hotkey-center"), "made");
    EXPECT_EQ(settledCount(connections), connectionsBefore + 1);
    EXPECT_EQ(settledCount(threads), threadsBefore + 1);
    EXPECT_EQ(probe.ask("diagnostics"), "[]");  // made, with no key registered yet
    EXPECT_EQ(settledCount(connections), connectionsBefore + 1);
}

TEST(DiagnosticsWriter, WritesOnlyWhenMoreThanTheTimeChanged) {
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "diagnostics.json";
    FixedDesktop desktop;
    DiagnosticsWriter writer([file] { return file; });

    writer.write(Diagnostics::snapshot(nullptr, nullptr, desktop.facts()));
    writer.flush();
    const std::string first = testsupport::readFile(file);
    const ino_t firstInode = inodeOf(file);

    desktop.now += std::chrono::seconds(1);
    writer.write(Diagnostics::snapshot(nullptr, nullptr, desktop.facts()));
    writer.flush();
    EXPECT_EQ(inodeOf(file), firstInode) << "an unchanged snapshot was written again";
    EXPECT_EQ(testsupport::readFile(file), first);
    EXPECT_NE(first.find("\"generated\": \"2025-03-04T05:00:00Z\""), std::string::npos);

    desktop.active = true;
    writer.write(Diagnostics::snapshot(nullptr, nullptr, desktop.facts()));
    writer.flush();
    const std::string second = testsupport::readFile(file);
    EXPECT_NE(inodeOf(file), firstInode);
    EXPECT_NE(second.find("\"is_active\": true"), std::string::npos);
    EXPECT_NE(second.find("\"generated\": \"2025-03-04T05:00:01Z\""), std::string::npos);

    // A value JSON cannot hold drops the snapshot and leaves the file as it was.
    JsonValue::Object members = Diagnostics::snapshot(nullptr, nullptr, desktop.facts()).asObject();
    members.emplace_back("level", JsonValue::number(std::numeric_limits<double>::quiet_NaN()));
    writer.write(JsonValue::object(std::move(members)));
    writer.flush();
    EXPECT_EQ(testsupport::readFile(file), second);
}

TEST(DiagnosticsWriter, FileIsWhatPythonWritesForTheSameDocument) {
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "diagnostics.json";
    FixedDesktop desktop;
    {
        DiagnosticsWriter writer([file] { return file; });
        JsonValue::Object members = Diagnostics::snapshot(nullptr, nullptr, desktop.facts()).asObject();
        members.emplace_back("bundle_path_sample", JsonValue::string("/opt/Quill bay/\"x\" — é"));
        writer.write(JsonValue::object(std::move(members)));
    }  // the writer finishes its queue as it goes
    // Two-space indents, and text kept as UTF-8; the writer adds no final line feed.
    const auto result = testsupport::runCommand(
        {testsupport::systemPython(), "-m", "json.tool", "--sort-keys", "--indent", "2", "--no-ensure-ascii", file.string()});
    ASSERT_EQ(result.status, 0) << result.error;
    EXPECT_EQ(result.output, testsupport::readFile(file) + "\n");
}

TEST(DiagnosticsWriter, AnUnwritableFolderIsIgnored) {
    testsupport::TemporaryFolder folder;
    const fs::path file = folder / "missing" / "diagnostics.json";
    FixedDesktop desktop;
    DiagnosticsWriter writer([file] { return file; });
    writer.write(Diagnostics::snapshot(nullptr, nullptr, desktop.facts()));
    writer.flush();
    EXPECT_FALSE(fs::exists(file));
}

TEST(BuildStamp, KeepsADateShapedStampAndOtherwiseShowsToday) {
    const std::string today = program::BuildStamp::todayISO();
    const auto date = testsupport::runCommand({"date", "+%F"});
    ASSERT_EQ(date.status, 0);
    EXPECT_EQ(today + "\n", date.output);
    // "٢٠٢٤-٠١-٠٥": Arabic-Indic digits, numeric as ICU sees them.
    const std::string arabicIndic = "\u0662\u0660\u0662\u0664-\u0660\u0661-\u0660\u0665";
    for (char32_t scalar : platform::toScalars(arabicIndic)) {
        if (scalar != U'-') {
            EXPECT_NE(u_getNumericValue(static_cast<UChar32>(scalar)), U_NO_NUMERIC_VALUE);
        }
    }
    struct Case {
        std::string stamp;
        bool kept;
    };
    const Case cases[] = {
        {"2024-01-05", true},
        {"2024-13-01", true},  // month and day are not checked
        {arabicIndic, true},
        {"2024/01/01", false},
        {"2024-1-1", false},
        {"", false},
        {"2024-01-05 ", false},
        {"2024-01-0x", false},
        {"20240-01-05", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        EXPECT_EQ(program::BuildStamp::looksLikeDate(c.stamp), c.kept);
        EXPECT_EQ(program::BuildStamp::dateFrom(c.stamp), c.kept ? c.stamp : today);
    }
    EXPECT_TRUE(program::BuildStamp::looksLikeDate(program::BuildStamp::date()));
}

}  // namespace
}  // namespace quillbay::shell
