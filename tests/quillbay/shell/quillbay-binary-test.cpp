// The built quillbay program, as a user starts it: its modes without a display, and the tray
// application under a private X server and session bus.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/json/json-value.hpp"
#include "support/environment.hpp"
#include "support/line-process.hpp"
#include "support/private-user.hpp"
#include "support/project-version.hpp"
#include "support/pulse-server.hpp"
#include "support/server-process.hpp"
#include "support/session-bus.hpp"
#include "support/status-notifier-watcher.hpp"
#include "support/support.hpp"
#include "support/xvfb-server.hpp"
// After every other header (Xlib's macros).
#include "support/xtest-client.hpp"
#include <X11/Xutil.h>

namespace quillbay::shell {
namespace {

namespace fs = std::filesystem;

fs::path quillbayProgram() { return fs::read_symlink("/proc/self/exe").parent_path() / "quillbay"; }

// Whether lld linked the program: only lld takes the layout lists.
bool linkedWithLld() {
    const auto comment = testsupport::runCommand({"readelf", "--string-dump=.comment", quillbayProgram().string()});
    EXPECT_EQ(comment.status, 0) << comment.error;
    return comment.output.find("LLD") != std::string::npos;
}

struct Placed {
    std::uint64_t address = 0, size = 0;
};

// Whether text is a number as readelf prints addresses, in lower-case hex without 0x.
bool hexDigits(const std::string& text) { return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos; }

// The program's sections by name, as binutils reads them; empty if readelf fails.
std::map<std::string, Placed> programSections() {
    const auto sections = testsupport::runCommand({"readelf", "--section-headers", "--wide", quillbayProgram().string()});
    EXPECT_EQ(sections.status, 0) << sections.error;
    std::map<std::string, Placed> placed;
    std::istringstream lines(sections.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(']') == std::string::npos) continue;
        std::istringstream fields(line.substr(line.find(']') + 1));
        std::string name, type, address, offset, size;
        if (fields >> name >> type >> address >> offset >> size && hexDigits(address) && hexDigits(size))
            placed[name] = {std::stoull(address, nullptr, 16), std::stoull(size, nullptr, 16)};
    }
    return placed;
}

struct Segment {
    std::uint64_t start = 0, end = 0, alignment = 0;
    bool writable = false;
};

// The program's loaded segments (LOAD headers), as binutils reads them.
std::vector<Segment> loadedSegments() {
    const auto headers = testsupport::runCommand({"readelf", "--program-headers", "--wide", quillbayProgram().string()});
    EXPECT_EQ(headers.status, 0) << headers.error;
    std::vector<Segment> segments;
    std::istringstream lines(headers.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string type, offset, address, physical, fileSize, memorySize, flags, alignment;
        if (!(fields >> type >> offset >> address >> physical >> fileSize >> memorySize >> flags) || type != "LOAD") continue;
        // The flags are one field or two ("R E").
        if (!(fields >> alignment) || alignment == "E") fields >> alignment;
        const std::uint64_t start = std::stoull(address, nullptr, 16);
        segments.push_back({start, start + std::stoull(memorySize, nullptr, 16), std::stoull(alignment, nullptr, 16),
                            flags.find('W') != std::string::npos});
    }
    return segments;
}

// The names a layout list under cmake/ holds, one a line.
std::set<std::string> layoutList(const std::string& file) {
    std::set<std::string> names;
    std::istringstream list(testsupport::readFile(testsupport::sourceDirectory() / "cmake" / file));
    for (std::string name; std::getline(list, name);)
        if (!name.empty()) names.insert(name);
    return names;
}

// A user of its own, with the developer trace in its folder.
struct PrivateUser {
    testsupport::TemporaryFolder folder;
    std::map<std::string, std::string> environment() const {
        auto variables = testsupport::privateUserEnvironment(folder.path());
        variables["DUDID_TRACE"] = (folder / "trace.txt").string();
        return variables;
    }
    // The trace so far: empty until the program has written its first line (a loaded
    // machine can show the tray item first).
    std::string trace() const {
        const fs::path file = folder / "trace.txt";
        return fs::exists(file) ? testsupport::readFile(file) : std::string();
    }
};

// A private X server, a session bus with a tray watcher, and a user of its own on them.
struct PrivateDesktop {
    testsupport::XvfbServer display{1512, 982};
    testsupport::StatusNotifierWatcher watcher;
    PrivateUser user;

    std::map<std::string, std::string> environment(bool traced = true) const {
        auto variables = traced ? user.environment() : testsupport::privateUserEnvironment(user.folder.path());
        variables["DISPLAY"] = display.display();
        variables["DBUS_SESSION_BUS_ADDRESS"] = watcher.address();
        variables["QT_QPA_PLATFORM"] = "xcb";
        return variables;
    }
};

// Runs the program with env-style assignments first, as `env` takes them.
testsupport::CommandResult runQuillbay(const PrivateUser& user, std::vector<std::string> arguments,
                                       std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"env", "-u", "DISPLAY", "-u", "QT_QPA_PLATFORM"};
    for (const auto& [name, value] : user.environment()) argv.push_back(name + "=" + value);
    for (auto& assignment : extra) argv.push_back(std::move(assignment));
    argv.push_back(quillbayProgram().string());
    for (auto& argument : arguments) argv.push_back(std::move(argument));
    return testsupport::runCommand(argv);
}

TEST(QuillbayProgram, ModesRunWithoutADisplay) {
    PrivateUser user;
    const auto help = runQuillbay(user, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.output.rfind("usage: quillbay [MODE]\n", 0), 0u) << help.output;
    EXPECT_NE(help.output.find("--selftest [--seconds <number>] [--keep] [--screen]"), std::string::npos);
    EXPECT_EQ(help.error, "");

    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // The walks show real windows: without a display they say so, write nothing and exit 1.
    const Case windowless[] = {
        {{"--onboarding-walk", "--out", "x"}, "quillbay: needs an X display, and DISPLAY is not set\n"},
        {{"--render", "--updates-walk", "--out", "x"}, "quillbay: needs an X display, and DISPLAY is not set\n"},
    };
    for (const Case& c : windowless) {
        SCOPED_TRACE(c.arguments.front());
        const bool folderBefore = fs::exists("x");
        const auto result = runQuillbay(user, c.arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(fs::exists("x"), folderBefore);
    }

    // The self-checks over a file that is not there: one sorted verdict, exit 1.
    const Case unreadable[] = {
        {{"--throughput", "missing.wav", "--minutes", "1"}, "could not read missing.wav"},
        {{"--analyze", "missing.wav", "--channel", "+2"}, "could not read channel 2 of missing.wav"},
        {{"--dictate-file", "missing.wav"}, "could not read channel 0 of missing.wav"},
    };
    for (const Case& c : unreadable) {
        SCOPED_TRACE(c.arguments.front());
        const auto result = runQuillbay(user, c.arguments);
        EXPECT_EQ(result.status, 1) << result.error;
        EXPECT_EQ(result.error, "");
        ASSERT_TRUE(result.output.ends_with("}\n")) << result.output;
        EXPECT_NE(result.output.find("  \"error\": \"" + c.error + "\",\n"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("  \"ok\": false"), std::string::npos) << result.output;
    }

    // No mode (a mode's option without its value is none): the application, which needs X.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--decode-status"}}) {
        const auto result = runQuillbay(user, arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.error, "quillbay: needs an X display, and DISPLAY is not set\n");
    }
    const auto unreachable = runQuillbay(user, {}, {"DISPLAY=:999"});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_EQ(unreachable.error, "quillbay: cannot open the X display :999\n");

    // Through sudo the application refuses before it touches anything; the modes still run.
    const auto throughSudo = runQuillbay(user, {}, {"SUDO_USER=alice", "DISPLAY=:999"});
    EXPECT_EQ(throughSudo.status, 1);
    EXPECT_EQ(throughSudo.error, "quillbay: start Quillbay as the desktop user, not through sudo: the sound server, the session "
                                 "bus and ~/quill belong to that user\n");
    EXPECT_EQ(runQuillbay(user, {"--help"}, {"SUDO_USER=alice"}).status, 0);
}

// The project's version, with the commit a clone was built from, as both programs print it.
std::string expectedFullVersion() {
    const std::string revision = testsupport::gitRevision();
    return testsupport::projectVersion() + (revision.empty() ? "" : " (" + revision + ")");
}

TEST(QuillbayProgram, BothProgramsPrintTheProjectsVersion) {
    PrivateUser user;
    struct Case {
        fs::path program;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {quillbayProgram(), "quillbay " + expectedFullVersion() + "\n"},
        {quillbayProgram().parent_path() / "quill", "quill " + expectedFullVersion() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program.string());
        const auto result = testsupport::runCommand({"env", "-u", "DISPLAY", c.program.string(), "--version"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, c.expected);
        EXPECT_EQ(result.error, "");
    }
    EXPECT_NE(runQuillbay(user, {"--help"}).output.find("--version"), std::string::npos);
}

// The libraries the program's start needs are linked; those only later work needs are opened
// by that work (its dynamic section, as binutils reads it).
TEST(QuillbayProgram, LinksNoLibraryThatOnlyLaterWorkNeeds) {
    const auto dynamic = testsupport::runCommand({"readelf", "--dynamic", quillbayProgram().string()});
    ASSERT_EQ(dynamic.status, 0) << dynamic.error;
    std::vector<std::string> needed;
    std::istringstream lines(dynamic.output);
    for (std::string line; std::getline(lines, line);) {
        const auto open = line.find("(NEEDED)");
        const auto name = line.find('[');
        if (open != std::string::npos && name != std::string::npos) needed.push_back(line.substr(name + 1, line.find(']') - name - 1));
    }
    auto links = [&](const std::string& library) {
        return std::any_of(needed.begin(), needed.end(), [&](const std::string& name) { return name.rfind(library + ".so", 0) == 0; });
    };
    EXPECT_TRUE(links("libQt6Widgets")) << testing::PrintToString(needed);
    // The libraries that define most of what the others ask for come first, in a plain Qt
    // program's order, so that the loader finds a name there before looking anywhere else.
    const std::vector<std::string> first = {"libQt6Widgets", "libQt6Gui", "libQt6Core", "libstdc++", "libm", "libgcc_s", "libc"};
    ASSERT_GE(needed.size(), first.size()) << testing::PrintToString(needed);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(needed[i].rfind(first[i] + ".so", 0), 0u) << testing::PrintToString(needed);
    // libpulse is opened by the sound server's first connection, which a start makes on a
    // thread of its own while the application object is made.
    for (const char* library : {"libpulse", "libatspi", "libgobject-2.0", "libfst", "libsentencepiece", "libsentencepiece_train", "libcurl"}) {
        EXPECT_FALSE(links(library)) << library;
    }
}

// The program's thread-local storage fits in a page: every thread's start writes its whole
// block at the top of the thread's stack, which stays resident while the thread lives and
// after, in the C library's cache of stacks (its program headers, as binutils reads them).
TEST(QuillbayProgram, ThreadsStartWithAPageOfThreadLocalStorageAtMost) {
    const auto headers = testsupport::runCommand({"readelf", "--program-headers", "--wide", quillbayProgram().string()});
    ASSERT_EQ(headers.status, 0) << headers.error;
    std::optional<std::uint64_t> size;
    std::istringstream lines(headers.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string type, offset, address, physical, fileSize, memorySize;
        if (fields >> type >> offset >> address >> physical >> fileSize >> memorySize && type == "TLS")
            size = std::stoull(memorySize, nullptr, 16);
    }
    ASSERT_TRUE(size.has_value()) << headers.output;
    EXPECT_LE(*size, 4096u);
}

// The functions a start and an idle program run, as cmake/startup-order.txt lists them, are laid
// out together at the front of the program's text, with next to nothing else among them (the
// program's sections and symbols, as binutils reads them).
TEST(QuillbayProgram, LaysOutTheCodeItsStartRunsTogetherAtTheFrontOfItsText) {
    // A build without lld links as the other programs are.
    if (!linkedWithLld()) GTEST_SKIP() << "the program was linked without lld (scripts/setup installs it)";
    const std::set<std::string> listed = layoutList("startup-order.txt");
    ASSERT_GT(listed.size(), 1000u);

    const auto sections = programSections();
    ASSERT_TRUE(sections.count(".text"));
    const std::uint64_t textStart = sections.at(".text").address;
    ASSERT_NE(textStart, 0u);

    // Each function's address and size; names at one address are one function.
    const auto symbols = testsupport::runCommand({"nm", "--defined-only", "--print-size", quillbayProgram().string()});
    ASSERT_EQ(symbols.status, 0) << symbols.error;
    struct Function {
        std::uint64_t size = 0;
        bool listed = false;
    };
    std::map<std::uint64_t, Function> functions;
    std::istringstream symbolLines(symbols.output);
    for (std::string line; std::getline(symbolLines, line);) {
        std::istringstream fields(line);
        std::string address, size, kind, name;
        if (!(fields >> address >> size >> kind >> name) || kind.size() != 1 || std::string("tTwW").find(kind) == std::string::npos)
            continue;
        Function& function = functions[std::stoull(address, nullptr, 16)];
        function.size = std::max<std::uint64_t>(function.size, std::stoull(size, nullptr, 16));
        function.listed = function.listed || listed.count(name) > 0;
    }
    std::uint64_t listedBytes = 0, packedEnd = textStart;
    for (const auto& [address, function] : functions) {
        if (!function.listed) continue;
        listedBytes += function.size;
        packedEnd = std::max(packedEnd, address + function.size);
    }
    std::uint64_t othersAmongThem = 0;
    for (const auto& [address, function] : functions)
        if (!function.listed && address < packedEnd) othersAmongThem += function.size;
    ASSERT_GT(listedBytes, 0u);
    ASSERT_TRUE(functions.count(textStart)) << "no function at the text's start";
    EXPECT_TRUE(functions.at(textStart).listed);
    // Only the functions' alignment between them.
    EXPECT_LE(packedEnd - textStart, listedBytes + listedBytes / 20) << listedBytes << " bytes listed";
    EXPECT_LE(othersAmongThem, (packedEnd - textStart) / 100) << "of " << packedEnd - textStart;
}

// The program's relative relocations are packed (DT_RELR: a bitmap of a few KB, where each took
// 24 bytes that the loader read at every start), and it asks for the C library's version that
// says its loader applies them, without which the loader refuses the program (its relocations
// and versions, as binutils decodes them).
TEST(QuillbayProgram, PacksItsRelativeRelocationsAndTheLoaderTakesThem) {
    if (!linkedWithLld()) GTEST_SKIP() << "the program was linked without lld (scripts/setup installs it)";
    const auto relocations = testsupport::runCommand({"readelf", "--relocs", "--wide", quillbayProgram().string()});
    ASSERT_EQ(relocations.status, 0) << relocations.error;
    std::string section;
    std::size_t unpacked = 0;
    std::vector<std::uint64_t> packed;
    std::istringstream lines(relocations.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Relocation section '", 0) == 0) {
            section = line.substr(20, line.find('\'', 20) - 20);
        } else if (line.find("R_X86_64_RELATIVE") != std::string::npos) {
            ++unpacked;
        } else if (section == ".relr.dyn" && line.size() == 16 && hexDigits(line)) {
            // Each address the bitmap names, one a line.
            packed.push_back(std::stoull(line, nullptr, 16));
        }
    }
    EXPECT_EQ(unpacked, 0u);
    // Its vtables and tables of pointers hold thousands.
    ASSERT_GT(packed.size(), 1000u) << relocations.output.substr(0, 2000);
    // Every address the loader writes lies in a segment it may write.
    const auto segments = loadedSegments();
    std::size_t outside = 0;
    for (const std::uint64_t address : packed)
        outside += std::none_of(segments.begin(), segments.end(), [&](const Segment& segment) {
            return segment.writable && segment.start <= address && address + 8 <= segment.end;
        });
    EXPECT_EQ(outside, 0u);

    const auto versions = testsupport::runCommand({"readelf", "--version-info", "--wide", quillbayProgram().string()});
    ASSERT_EQ(versions.status, 0) << versions.error;
    std::set<std::string> fromCLibrary;
    std::string file;
    std::istringstream versionLines(versions.output);
    for (std::string line; std::getline(versionLines, line);) {
        // "  0x0050: Version: 1  File: libc.so.6  Cnt: 8", then "  0x0300:   Name: GLIBC_2.34  Flags: none  Version: 40"
        if (const auto at = line.find("File: "); at != std::string::npos) {
            std::istringstream(line.substr(at + 6)) >> file;
        } else if (const auto name = line.find("Name: "); name != std::string::npos && file == "libc.so.6") {
            std::string version;
            std::istringstream(line.substr(name + 6)) >> version;
            fromCLibrary.insert(version);
        }
    }
    EXPECT_TRUE(fromCLibrary.count("GLIBC_ABI_DT_RELR")) << testing::PrintToString(fromCLibrary);

    PrivateUser user;
    const auto version = runQuillbay(user, {"--version"});
    EXPECT_EQ(version.status, 0) << version.error;
}

// The read-only data of the functions an idle program runs, as cmake/rest-data.txt lists them,
// lies in a section of its own, no larger than the run of pages the kernel maps around a first
// read of a file's page (64 KB): among its strings are the keys of the session's diagnostics,
// which an idle program builds every second, as its --probe prints them (the program's
// sections and symbols, as binutils reads them).
TEST(QuillbayProgram, KeepsTheDataItsIdleCodeReadsInASectionOfItsOwn) {
    if (!linkedWithLld()) GTEST_SKIP() << "the program was linked without lld (scripts/setup installs it)";

    const auto placed = programSections();
    ASSERT_TRUE(placed.count(".rodata.rest"));
    ASSERT_TRUE(placed.count(".rodata"));
    const auto [restAddress, restSize] = placed.at(".rodata.rest");
    constexpr std::uint64_t run = 64 * 1024;
    EXPECT_GT(restSize, 0u);
    EXPECT_LE(restSize, run);
    EXPECT_EQ(restAddress % run, 0u);
    EXPECT_LT(restAddress, placed.at(".rodata").address);
    // The loader places the program at a multiple of its segments' largest alignment.
    const auto segments = loadedSegments();
    ASSERT_FALSE(segments.empty());
    bool aligned = false;
    for (const Segment& segment : segments)
        if (segment.start <= restAddress && restAddress < segment.end) aligned = segment.alignment >= run;
    EXPECT_TRUE(aligned);

    const auto dump = testsupport::runCommand({"readelf", "--string-dump=.rodata.rest", quillbayProgram().string()});
    ASSERT_EQ(dump.status, 0) << dump.error;
    std::set<std::string> strings;
    std::istringstream dumpLines(dump.output);
    for (std::string line; std::getline(dumpLines, line);) {
        // "  [    1f]  text"
        const auto close = line.find("]  ");
        if (line.find('[') != std::string::npos && close != std::string::npos) strings.insert(line.substr(close + 3));
    }
    testsupport::PulseServer pulse;
    PrivateUser user;
    const auto probe = runQuillbay(user, {"--probe"}, {"PULSE_SERVER=" + pulse.address()});
    ASSERT_EQ(probe.status, 0) << probe.error;
    const platform::JsonValue document = platform::JsonValue::parse(probe.output);
    const platform::JsonValue::Object& session = document.at("session").asObject();
    ASSERT_GT(session.size(), 10u);
    for (const auto& member : session) EXPECT_TRUE(strings.count(member.first)) << member.first;

    // The list is of the program's functions: a list gone stale (run scripts/startup-order
    // again) lays out only what it still names.
    const auto symbols = testsupport::runCommand({"nm", "--defined-only", quillbayProgram().string()});
    ASSERT_EQ(symbols.status, 0) << symbols.error;
    std::set<std::string> functions;
    std::istringstream symbolLines(symbols.output);
    for (std::string line; std::getline(symbolLines, line);) {
        std::istringstream fields(line);
        std::string address, kind, name;
        if (fields >> address >> kind >> name && std::string("tTwW").find(kind) != std::string::npos) functions.insert(name);
    }
    const std::set<std::string> listed = layoutList("rest-data.txt");
    std::size_t defined = 0;
    for (const std::string& name : listed) defined += functions.count(name);
    ASSERT_GT(listed.size(), 100u);
    EXPECT_GE(defined * 10, listed.size() * 9) << defined << " of " << listed.size() << " listed are the program's";
}

TEST(QuillbayProgram, ProbePrintsTheDiagnosticsOfAFreshSessionAndTheSoundServer) {
    testsupport::PulseServer pulse;
    PrivateUser user;
    // --render comes later in the table: the probe runs.
    const auto result = runQuillbay(user, {"--probe", "--render"}, {"PULSE_SERVER=" + pulse.address()});
    EXPECT_EQ(result.status, 0) << result.error;
    ASSERT_FALSE(result.output.empty());
    EXPECT_EQ(result.output.back(), '\n');
    const platform::JsonValue probe = platform::JsonValue::parse(result.output);
    EXPECT_EQ(probe.find("window"), nullptr);
    EXPECT_EQ(probe.find("library"), nullptr);
    EXPECT_EQ(probe.at("session").at("phase").asString(), "idle");
    EXPECT_EQ(probe.at("activation_policy").asString(), "accessory");
    EXPECT_EQ(probe.at("version").asString(), expectedFullVersion());
    EXPECT_FALSE(probe.at("screen_recording_permission").asBool());
    EXPECT_EQ(probe.at("output_route").asString(), "intoHeadphones");
    EXPECT_FALSE(probe.at("output_device").asString().empty());
    std::map<std::string, double> rates;
    for (const auto& device : probe.at("input_devices").asArray()) {
        rates[device.at("uid").asString()] = device.at("sample_rate").asDouble();
        EXPECT_FALSE(device.at("name").asString().empty());
        EXPECT_GE(device.at("device_id").asInt64(), 0);
    }
    EXPECT_EQ(rates["tone"], 48000);
    EXPECT_EQ(rates["tone660"], 44100);
    // Printed, not written.
    EXPECT_FALSE(fs::exists(user.folder / "data" / "Quillbay" / "diagnostics.json"));
}

TEST(QuillbayProgram, PillCheckPosesThePillOnTheScreenInEveryState) {
    testsupport::XvfbServer display{1280, 800};
    PrivateUser user;
    const auto result = runQuillbay(user, {"--pill-check"}, {"DISPLAY=" + display.display(), "QT_QPA_PLATFORM=xcb"});
    EXPECT_EQ(result.status, 0) << result.output << result.error;
    const platform::JsonValue verdict = platform::JsonValue::parse(result.output);
    EXPECT_TRUE(verdict.at("ok").asBool());
    const auto& frames = verdict.at("frames").asObject();
    std::vector<std::string> names;
    for (const auto& member : frames) names.push_back(member.first);
    EXPECT_EQ(names, (std::vector<std::string>{"gettingReady", "listening", "listeningWords", "message", "typing"}));
    for (const auto& [name, frame] : frames) {
        SCOPED_TRACE(name);
        int x = 0, y = 0, width = 0, height = 0;
        ASSERT_EQ(std::sscanf(frame.asString().c_str(), "%d,%d %dx%d", &x, &y, &width, &height), 4) << frame.asString();
        // Beside the caret at the screen's centre, inside the screen.
        EXPECT_EQ(height, 32);
        EXPECT_GE(x, 0);
        EXPECT_LE(x + width, 1280);
        EXPECT_NEAR(y, 400, 60);
    }

    // Without a display the verdict says why.
    const auto headless = runQuillbay(user, {"--pill-check"});
    EXPECT_EQ(headless.status, 1);
    EXPECT_NE(headless.output.find("\"error\": \"needs an X display, and DISPLAY is not set\""), std::string::npos)
        << headless.output;
}

TEST(QuillbayProgram, DecodesAStatusDocumentOrSaysWhereItIsWrong) {
    PrivateUser user;
    // A store of one note, and its document as quill writes it.
    fs::create_directories(user.folder / "store" / "notes");
    const auto status = testsupport::runCommand(
        {"env", "QUILL_HOME=" + (user.folder / "store").string(), (quillbayProgram().parent_path() / "quill").string(),
         "status", "--json"});
    ASSERT_EQ(status.status, 0) << status.error;
    const fs::path good = user.folder / "status.json";
    testsupport::writeFile(good, status.output);

    const auto decoded = runQuillbay(user, {"--decode-status", good.string()});
    ASSERT_EQ(decoded.status, 0) << decoded.error;
    EXPECT_EQ(decoded.error, "");
    EXPECT_TRUE(decoded.output.ends_with("}\n")) << decoded.output;
    // Python reads both: the members under their own names hold the document's values, and
    // the keys are sorted at every level.
    const fs::path printed = user.folder / "decoded.json";
    testsupport::writeFile(printed, decoded.output);
    const auto compared = testsupport::runCommand(
        {testsupport::systemPython(), "-c",
         "import json, sys\n"
         "doc = json.load(open(sys.argv[1])); out = json.load(open(sys.argv[2]))\n"
         "assert out['schema'] == doc['schema'], (out['schema'], doc['schema'])\n"
         "assert out['store']['root'] == doc['store']['root']\n"
         "assert out['store']['noteCount'] == doc['store']['note_count']\n"
         "assert out['notesTruncated'] == doc['notes_truncated']\n"
         "assert [b['id'] for b in out['blockers']] == [b['id'] for b in doc['blockers']]\n"
         "def sortedKeys(v):\n"
         "    if isinstance(v, dict): return list(v) == sorted(v) and all(sortedKeys(x) for x in v.values())\n"
         "    if isinstance(v, list): return all(sortedKeys(x) for x in v)\n"
         "    return True\n"
         "assert sortedKeys(json.loads(open(sys.argv[2]).read(), object_pairs_hook=dict))\n",
         good.string(), printed.string()});
    EXPECT_EQ(compared.status, 0) << compared.error;

    std::string wrong = status.output;
    const auto schema = wrong.find("\"schema\":");
    ASSERT_NE(schema, std::string::npos);
    wrong.insert(schema + 9, "\"one\",\"was\":");
    const fs::path typed = user.folder / "wrong.json";
    testsupport::writeFile(typed, wrong);
    struct Case {
        fs::path file;
        std::string error;
    };
    const Case failures[] = {
        {typed, typed.string() + ": schema: expected a whole number, found a string\n"},
        {user.folder / "missing.json", (user.folder / "missing.json").string() + ": No such file or directory\n"},
        {user.folder.path(), user.folder.path().string() + ": Is a directory\n"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.file);
        const auto result = runQuillbay(user, {"--decode-status", c.file.string()});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.output, "");
    }
}

TEST(QuillbayProgram, PutsItsItemInTheTrayAndRunsOnceAUser) {
    PrivateDesktop desktop;
    auto& [display, watcher, user] = desktop;
    const std::map<std::string, std::string> environment = desktop.environment();

    // Two copies started together: the lock lets exactly one run.
    testsupport::ServerProcess first({{quillbayProgram().string()}, environment, user.folder / "first.log", {}});
    testsupport::ServerProcess second({{quillbayProgram().string()}, environment, user.folder / "second.log", {}});
    const std::string item = watcher.waitForItem(20);
    ASSERT_FALSE(item.empty()) << first.log() << second.log();

    std::optional<int> firstExit = first.exitStatusWithin(0);
    std::optional<int> secondExit;
    for (int i = 0; i < 300 && !firstExit && !secondExit; ++i) {
        firstExit = first.exitStatusWithin(0.05);
        secondExit = second.exitStatusWithin(0.05);
    }
    ASSERT_NE(firstExit.has_value(), secondExit.has_value()) << first.log() << second.log();
    testsupport::ServerProcess& running = firstExit ? second : first;
    const std::string yielded = firstExit ? first.log() : second.log();
    EXPECT_EQ(firstExit.value_or(secondExit.value_or(-1)), 0);
    EXPECT_NE(yielded.find("Quillbay is already running (pid " + std::to_string(running.pid()) + "); this copy (pid "),
              std::string::npos)
        << yielded;
    EXPECT_NE(yielded.find(") is handing over to it and exiting\n"), std::string::npos);
    EXPECT_EQ(watcher.items().size(), 1u);

    // The item's menu: thirteen entries, in order, with the switches as check marks.
    const auto menu = watcher.menu(item);
    std::vector<std::string> labels;
    for (const auto& entry : menu) labels.push_back(entry.type == "separator" ? "---" : entry.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"Start recording", "Library", "Settings\u2026", "---", "Welcome Tour\u2026",
                                                "Check for Updates\u2026", "Open at Login", "Glow While Recording",
                                                "Show the Dudid", "Stealth Mode", "---", "About Quillbay", "Quit Quillbay"}));
    ASSERT_EQ(menu.size(), 13u);
    EXPECT_TRUE(menu[1].enabled);  // the library and the settings open the notch panel
    EXPECT_TRUE(menu[2].enabled);
    EXPECT_EQ(menu[6].toggleType, "checkmark");
    EXPECT_EQ(menu[6].toggleState, 0);
    EXPECT_EQ(menu[8].toggleState, 1);  // the notch is shown by default
    EXPECT_EQ(menu[12].shortcut, (std::vector<std::vector<std::string>>{{"Control", "Q"}}));

    // Libraries that only later work needs are not loaded by the start: OpenFst comes with the
    // normaliser's first grammar, SentencePiece with no part of the application.
    const std::string pid = std::to_string(running.pid());
    ASSERT_TRUE(testsupport::mapsSharedObject("libQt6Core.so", pid));
    // The start's permissions read asked the sound server, whose library it opened.
    EXPECT_TRUE(testsupport::mapsSharedObject("libpulse.so", pid));
    for (const char* library : {"libfst.so", "libsentencepiece.so", "libsentencepiece_train.so", "libtextnorm-fst.so"}) {
        EXPECT_FALSE(testsupport::mapsSharedObject(library, pid)) << library;
    }

    // SIGTERM ends it at once, with no question.
    EXPECT_EQ(running.stop(SIGTERM), 0) << running.log();
    const std::string trace = user.trace();
    EXPECT_EQ(trace.find("start-up step 5 (Library)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("model warm-up settled after"), std::string::npos) << trace;
}

TEST(QuillbayProgram, ItsTrayItemRegistersWithItsWholeMenu) {
    PrivateDesktop desktop;
    auto& [display, watcher, user] = desktop;
    watcher.hearMenuSignals();
    testsupport::ServerProcess app({{quillbayProgram().string()}, desktop.environment(), user.folder / "app.log", {}});
    const std::string item = watcher.waitForItem(20);
    ASSERT_FALSE(item.empty()) << app.log();
    // The host's first read finds every entry, and nothing it read has changed since: a menu
    // filled after the item registered sends a layout or properties signal for each entry.
    EXPECT_EQ(watcher.show(item), 13);
    EXPECT_EQ(watcher.menuSignalsAfterRegistering(item), 0);
    // A switch the user flips is an entry changed after: the watcher hears that one.
    ASSERT_TRUE(watcher.click(item, "Glow While Recording"));
    int heard = 0;
    for (int i = 0; i < 100 && heard == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        heard = watcher.menuSignalsAfterRegistering(item);
    }
    EXPECT_GT(heard, 0) << app.log();
    EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

// The match rules the bus holds for the trace commands' signal.
std::size_t traceCommandMatches(const std::string& address) {
    const auto rules = testsupport::runCommand({"env", "DBUS_SESSION_BUS_ADDRESS=" + address, "dbus-send", "--session",
                                                "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.Debug.Stats.GetAllMatchRules"});
    EXPECT_EQ(rules.status, 0) << rules.error;
    std::size_t count = 0;
    for (std::size_t at = rules.output.find("interface='com.tarnwick.dudid.trace'"); at != std::string::npos;
         at = rules.output.find("interface='com.tarnwick.dudid.trace'", at + 1))
        ++count;
    return count;
}

void sendTraceCommand(const std::string& address, const std::string& command) {
    const auto sent = testsupport::runCommand({"env", "DBUS_SESSION_BUS_ADDRESS=" + address, "dbus-send", "--session",
                                               "--type=signal", "/", "com.tarnwick.dudid.trace.command", "string:" + command});
    EXPECT_EQ(sent.status, 0) << sent.error;
}

// Whether the screen shows the panel's dark body at a point (X coordinates).
bool darkAt(Display* display, int x, int y) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return false;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return (pixel & 0xffffff) == 0;
}

// Pixels of the screen's rectangle that are near white (X coordinates).
int whitePixels(Display* display, int x, int y, int width, int height) {
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, width, height, AllPlanes, ZPixmap);
    if (!image) return 0;
    int count = 0;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const unsigned long pixel = XGetPixel(image, column, row);
            if (((pixel >> 16) & 0xff) > 220 && ((pixel >> 8) & 0xff) > 220 && (pixel & 0xff) > 220) ++count;
        }
    XDestroyImage(image);
    return count;
}

TEST(QuillbayProgram, HoveringTheTopCentreOpensThePanelAndTraceCommandsDriveIt) {
    PrivateDesktop desktop;
    auto& [display, watcher, user] = desktop;
    display.paintRoot("#ffffff");
    testsupport::ServerProcess app({{quillbayProgram().string()}, desktop.environment(), user.folder / "app.log", {}});
    ASSERT_FALSE(watcher.waitForItem(20).empty()) << app.log();
    testsupport::XTestClient x(display.display());
    // Where a trace line shows up at or after from (npos: not within the time).
    auto tracedAt = [&](const std::string& line, std::size_t from = 0, double seconds = 20) {
        for (int i = 0; i < seconds * 100; ++i) {
            const std::size_t at = user.trace().find(line, from);
            if (at != std::string::npos) return at;
            x.finish();
            app.exitStatusWithin(0.01);
        }
        return std::string::npos;
    };
    auto traced = [&](const std::string& line) { return tracedAt(line) != std::string::npos; };
    auto moveTo = [&](int px, int py) {
        XTestFakeMotionEvent(x.display(), -1, px, py, 0);
        x.finish();
    };
    ASSERT_TRUE(traced("motion preset bouncy")) << app.log();
    EXPECT_EQ(traceCommandMatches(watcher.address()), 1u);

    // A screen without a housing: the capsule at the top centre, below the menu bar's room.
    // The first poll after start-up must see the pointer off the housing before an arrival
    // opens the panel; a busy machine may poll late, so the pointer comes again.
    bool hovered = false;
    for (int attempt = 0; attempt < 5 && !hovered; ++attempt) {
        moveTo(756, 600);
        app.exitStatusWithin(0.3);
        moveTo(756, 40);
        hovered = tracedAt("hover in at (756,942) \u2014 opening", 0, 3) != std::string::npos;
    }
    ASSERT_TRUE(hovered) << user.trace();
    EXPECT_TRUE(traced("dudid found (hover)"));
    EXPECT_TRUE(traced("setExpanded true"));
    bool opened = false;
    for (int i = 0; i < 2000 && !opened; ++i) {
        opened = darkAt(x.display(), 756, 200);
        app.exitStatusWithin(0.005);
    }
    EXPECT_TRUE(opened) << "the open body is drawn";
    // Its content is drawn at full strength once it has faded in, with nothing over it: the
    // white of its texts (the record control's caption, the rows' titles) in the body.
    bool bright = false;
    for (int i = 0; i < 2000 && !bright; ++i) {
        bright = whitePixels(x.display(), 560, 60, 392, 300) > 100;
        app.exitStatusWithin(0.005);
    }
    EXPECT_TRUE(bright) << whitePixels(x.display(), 560, 60, 392, 300) << " white pixels in the open body";

    moveTo(300, 700);
    EXPECT_TRUE(traced("collapsing: pointer off the body at (300,282)"));
    EXPECT_TRUE(traced("setExpanded false"));

    // Held by a command, the open panel outlives the pointer far away; released, it closes.
    sendTraceCommand(watcher.address(), "hold");
    sendTraceCommand(watcher.address(), "expand");
    sendTraceCommand(watcher.address(), "sideways");
    const std::size_t sideways = tracedAt("command sideways\n");
    ASSERT_NE(sideways, std::string::npos);
    EXPECT_NE(tracedAt("  unknown command\n", sideways), std::string::npos);
    app.exitStatusWithin(0.8);
    std::string trace = user.trace();
    const std::size_t expanded = trace.find("command expand\n");
    ASSERT_NE(expanded, std::string::npos) << trace;
    EXPECT_NE(trace.find("setExpanded true", expanded), std::string::npos);
    EXPECT_EQ(trace.find("setExpanded false", expanded), std::string::npos) << trace;
    sendTraceCommand(watcher.address(), "release");
    const std::size_t released = tracedAt("command release\n", expanded);
    ASSERT_NE(released, std::string::npos);
    EXPECT_NE(tracedAt("collapsing: pointer off the body at (300,282)\n", released), std::string::npos);
    EXPECT_NE(tracedAt("setExpanded false\n", released), std::string::npos);

    EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
    trace = user.trace();
    EXPECT_EQ(trace.find("start-up step 8"), std::string::npos) << "the controller is built";
}

TEST(QuillbayProgram, WithoutTheTraceNothingListensForCommands) {
    PrivateDesktop desktop;
    auto& [display, watcher, user] = desktop;
    std::map<std::string, std::string> environment = desktop.environment(false);
    // A Wayland session whose compositor nobody answers: the windows are X11 windows all the same.
    environment["WAYLAND_DISPLAY"] = "quillbay-test-no-such-compositor";
    environment["QT_QPA_PLATFORM"] = "";  // the platform is the program's own choice
    testsupport::ServerProcess app({{quillbayProgram().string()}, environment, user.folder / "app.log", {}});
    ASSERT_FALSE(watcher.waitForItem(20).empty()) << app.log();
    EXPECT_EQ(traceCommandMatches(watcher.address()), 0u);
    // The terminal that started it closing ends it as SIGTERM does.
    EXPECT_EQ(app.stop(SIGHUP), 0) << app.log();
    EXPECT_FALSE(fs::exists(user.folder / "trace.txt"));
    const std::string log = app.log();
    const std::string line = "quillbay: in a Wayland session dictation hears the double tap and types only in X11 windows; log "
                             "in to an X11 session to dictate everywhere\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said once";
}

// A desktop that shows no tray (nothing on its bus watches for tray items): one line says
// how to open Quillbay, the capsule at the top centre shows although "Show the Dudid" is
// stored off, and a second start opens the panel on the library tab.
TEST(QuillbayProgram, WithoutATrayTheCapsuleIsTheWayInAndASecondStartOpensTheLibrary) {
    testsupport::XvfbServer display{1512, 982};
    testsupport::SessionBus bus;
    PrivateUser user;
    auto environment = user.environment();
    environment["DISPLAY"] = display.display();
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    environment["QT_QPA_PLATFORM"] = "xcb";
    fs::create_directories(user.folder / "config" / "quillbay");
    // The walk-through done, so that no window of it is open for the second start to bring forward.
    testsupport::writeFile(user.folder / "config" / "quillbay" / "quillbay.json",
                           R"({"com.tarnwick.dudid.showDudid": false, "com.tarnwick.dudid.onboardingCompletedVersion": "0"})");
    display.paintRoot("#ffffff");

    testsupport::ServerProcess app({{quillbayProgram().string()}, environment, user.folder / "app.log", {}});
    const std::string line = "quillbay: this desktop shows no tray icons; hover the top centre of the screen to open Quillbay\n";
    bool said = false;
    for (int i = 0; i < 2000 && !said; ++i) said = app.log().find(line) != std::string::npos || app.exitStatusWithin(0.01);
    ASSERT_NE(app.log().find(line), std::string::npos) << app.log();

    testsupport::XTestClient x(display.display());
    // The capsule: dark pixels in the top centre's column, near the top edge.
    const auto capsuleShown = [&] {
        for (int y = 0; y < 60; ++y)
            if (darkAt(x.display(), 756, y)) return true;
        return false;
    };
    bool shown = false;
    for (int i = 0; i < 2000 && !shown; ++i) {
        shown = capsuleShown();
        app.exitStatusWithin(0.005);
    }
    EXPECT_TRUE(shown) << "the capsule is drawn";
    EXPECT_EQ(testsupport::readFile(user.folder / "config" / "quillbay" / "quillbay.json").find("\"com.tarnwick.dudid.showDudid\": true"),
              std::string::npos);

    testsupport::ServerProcess second({{quillbayProgram().string()}, environment, user.folder / "second.log", {}});
    EXPECT_EQ(second.exitStatusWithin(30), 0) << second.log();
    bool opened = false;
    for (int i = 0; i < 2000 && !opened; ++i) {
        opened = user.trace().find("dudid found (the library)") != std::string::npos &&
                 darkAt(x.display(), 756, 200);
        app.exitStatusWithin(0.01);
    }
    EXPECT_TRUE(opened) << "the open body is drawn\n" << user.trace();

    // A tray manager takes the X tray's selection, as a desktop's panel does when it starts
    // late: the stored switch counts again, and with "Show the Dudid" off the capsule goes.
    Display* x11 = x.display();
    const Window manager = XCreateSimpleWindow(x11, DefaultRootWindow(x11), -10, -10, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(x11, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(x11, selection, manager, CurrentTime);
    XEvent announce{};
    announce.xclient.type = ClientMessage;
    announce.xclient.window = DefaultRootWindow(x11);
    announce.xclient.message_type = XInternAtom(x11, "MANAGER", False);
    announce.xclient.format = 32;
    announce.xclient.data.l[0] = CurrentTime;
    announce.xclient.data.l[1] = static_cast<long>(selection);
    announce.xclient.data.l[2] = static_cast<long>(manager);
    XSendEvent(x11, DefaultRootWindow(x11), False, StructureNotifyMask, &announce);
    x.finish();
    bool appeared = false;
    for (int i = 0; i < 3000 && !appeared; ++i) {
        appeared = user.trace().find("a system tray appeared") != std::string::npos;
        app.exitStatusWithin(0.01);
    }
    EXPECT_TRUE(appeared) << user.trace();
    // The tray item asks the new tray to dock its icon (the X11 tray's request opcode 0).
    const Atom opcode = XInternAtom(x11, "_NET_SYSTEM_TRAY_OPCODE", False);
    bool docking = false;
    for (int i = 0; i < 3000 && !docking; ++i) {
        XEvent event{};
        while (!docking && XCheckTypedWindowEvent(x11, manager, ClientMessage, &event))
            docking = event.xclient.message_type == opcode && event.xclient.data.l[1] == 0;
        app.exitStatusWithin(0.01);
    }
    EXPECT_TRUE(docking) << "the icon asks to be docked";
    // The pointer goes away, and the panel the second start opened closes after it.
    XTestFakeMotionEvent(x11, -1, 1400, 900, 0);
    x.finish();
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
        gone = !capsuleShown() && !darkAt(x.display(), 756, 200);
        app.exitStatusWithin(0.01);
    }
    EXPECT_TRUE(gone) << "the capsule and the panel are gone\n" << user.trace();

    // With the icon docked in the tray, a second start still opens the library: the icon's
    // window is no window of the application's to bring forward.
    const auto libraryOpenings = [&] {
        const std::string trace = user.trace();
        std::size_t count = 0;
        for (std::size_t at = trace.find("library: back to the notes list"); at != std::string::npos;
             at = trace.find("library: back to the notes list", at + 1))
            ++count;
        return count;
    };
    const std::size_t before = libraryOpenings();
    testsupport::ServerProcess third({{quillbayProgram().string()}, environment, user.folder / "third.log", {}});
    EXPECT_EQ(third.exitStatusWithin(30), 0) << third.log();
    bool reopened = false;
    for (int i = 0; i < 2000 && !reopened; ++i) {
        reopened = libraryOpenings() > before && darkAt(x.display(), 756, 200);
        app.exitStatusWithin(0.01);
    }
    EXPECT_TRUE(reopened) << "the library opens again\n" << user.trace();
    EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

// Where the single-instance lock and its socket go, as the trace names it: the runtime
// folder when it is this user's own and private, else the cache folder, made private; a
// start through sudo touches neither. The lock is never skipped.
TEST(QuillbayProgram, TheLockGoesToAPrivateRuntimeFolderElseToTheCacheFolder) {
    struct Case {
        const char* what;
        std::string runtime;  // "private", "unset", "shared" (0755) or "foreign" (another user's)
        bool inRuntime;
    };
    std::vector<Case> cases = {{"private", "private", true}, {"unset", "unset", false}, {"readable by others", "shared", false}};
    if (::geteuid() == 0) cases.push_back({"another user's", "foreign", false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PrivateDesktop desktop;
        const auto environment = desktop.environment();  // makes the runtime folder private
        const fs::path runtime = desktop.user.folder / "runtime";
        if (c.runtime == "shared") fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                                fs::perms::others_read | fs::perms::others_exec);
        if (c.runtime == "foreign") {
            ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
        }
        std::vector<std::string> argv{quillbayProgram().string()};
        if (c.runtime == "unset") argv = {"env", "-u", "XDG_RUNTIME_DIR", quillbayProgram().string()};
        testsupport::ServerProcess app({argv, environment, desktop.user.folder / "app.log", {}});
        const fs::path folder = c.inRuntime ? runtime / "quillbay" : desktop.user.folder / "cache" / "quillbay";
        const std::string line = "the instance lock and socket are in " + folder.string() + "\n";
        bool listening = false;
        for (int i = 0; i < 2000 && !listening; ++i) {
            listening = fs::exists(folder / "instance.socket") && desktop.user.trace().find(line) != std::string::npos;
            app.exitStatusWithin(0.01);
        }
        ASSERT_TRUE(listening) << app.log();
        EXPECT_EQ(testsupport::readFile(folder / "instance.lock"), std::to_string(app.pid()) + "\n");
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
        if (!c.inRuntime) {
            EXPECT_FALSE(fs::exists(runtime / "quillbay"));
        }
        EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
    }

    // Through sudo: the line, and no lock anywhere.
    PrivateDesktop desktop;
    auto environment = desktop.environment();
    environment["SUDO_USER"] = "alice";
    testsupport::ServerProcess refused({{quillbayProgram().string()}, environment, desktop.user.folder / "app.log", {}});
    EXPECT_EQ(refused.exitStatusWithin(30), 1);
    EXPECT_NE(refused.log().find("quillbay: start Quillbay as the desktop user, not through sudo"), std::string::npos) << refused.log();
    EXPECT_FALSE(fs::exists(desktop.user.folder / "runtime" / "quillbay"));
    EXPECT_FALSE(fs::exists(desktop.user.folder / "cache" / "quillbay"));
}

// The application as a user records with it: a private sound server, X server and session
// bus with a tray, the walk-through done and no model to fetch.
struct RecordingDesktop : PrivateDesktop {
    testsupport::PulseServer& pulse;
    std::unique_ptr<testsupport::ServerProcess> app;
    std::string item;

    explicit RecordingDesktop(testsupport::PulseServer& sound) : pulse(sound) {
        fs::create_directories(user.folder / "config" / "quillbay");
        testsupport::writeFile(user.folder / "config" / "quillbay" / "quillbay.json",
                               R"({"com.tarnwick.dudid.onboardingCompletedVersion": "0"})");
    }
    std::string trace() const { return user.trace(); }
    // Runs the main loop of the test for up to seconds until done says so.
    bool within(double seconds, const std::function<bool()>& done) {
        for (int i = 0; i < seconds * 20; ++i) {
            if (done()) return true;
            if (app) app->exitStatusWithin(0.05);
        }
        return done();
    }
    std::string recordEntry() {
        const auto entries = watcher.menu(item);
        return entries.empty() ? std::string() : entries.front().label;
    }
    // Starts the application and a recording from its trace command.
    void startRecording() {
        auto variables = environment();
        variables["PULSE_SERVER"] = pulse.address();
        app = std::make_unique<testsupport::ServerProcess>(
            testsupport::ServerProcess::Options{{quillbayProgram().string()}, variables, user.folder / "app.log", {}});
        item = watcher.waitForItem(30);
        ASSERT_FALSE(item.empty()) << app->log();
        ASSERT_TRUE(within(60, [&] { return trace().find("model warm-up settled") != std::string::npos; })) << trace();
        ASSERT_TRUE(within(30, [&] { return recordEntry() == "Start recording"; })) << recordEntry();
        sendTraceCommand(watcher.address(), "record");
        ASSERT_TRUE(within(60, [&] { return recordEntry() == "Stop recording"; })) << trace();
        // A second of sound on disk, as the diagnostics snapshot (written every second) says:
        // a recording as short as a quarter of a second is dropped, not filed.
        ASSERT_TRUE(within(60, [&] { return recordedSeconds() >= 1; })) << trace();
    }
    double recordedSeconds() const {
        const fs::path snapshot = user.folder / "data" / "Quillbay" / "diagnostics.json";
        if (!fs::exists(snapshot)) return 0;
        try {
            const platform::JsonValue read = platform::JsonValue::parse(testsupport::readFile(snapshot));
            const platform::JsonValue* session = read.find("session");
            const platform::JsonValue* elapsed = session ? session->find("elapsed_sec") : nullptr;
            return elapsed ? elapsed->asDouble() : 0;
        } catch (const std::exception&) {
            return 0;  // caught between its writes
        }
    }
    std::vector<fs::path> notes() const {
        std::vector<fs::path> found;
        if (fs::is_directory(user.folder / "store" / "notes"))
            for (const auto& entry : fs::directory_iterator(user.folder / "store" / "notes")) found.push_back(entry.path());
        return found;
    }
    std::vector<std::string> inbox() const {
        std::vector<std::string> names;
        if (fs::is_directory(user.folder / "store" / "inbox"))
            for (const auto& entry : fs::directory_iterator(user.folder / "store" / "inbox")) names.push_back(entry.path().filename());
        return names;
    }
};

// The window the keyboard goes to, once it is one of the application's (the alert takes it).
bool focusTaken(Display* display) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    return focus != PointerRoot && focus != 0 && focus != DefaultRootWindow(display);
}

// Quitting from the tray during a recording asks what to do with it; the keyboard answers
// as a user would: Escape is Cancel (the recording goes on), Return the default Stop and
// Save (one note filed), Tab twice to Discard and Quit, then Space (nothing filed, no part
// file left in the inbox).
TEST(QuillbayProgram, QuittingDuringARecordingFromTheTrayAsksAndEachAnswerDoesWhatItSays) {
    testsupport::PulseServer pulse;
    struct Case {
        const char* answer;
        std::vector<KeySym> keys;
        bool quits;
        std::size_t notes;
    };
    const Case cases[] = {
        {"Cancel", {XK_Escape}, false, 1},  // filed later by SIGTERM
        {"Stop and Save", {XK_Return}, true, 1},
        {"Discard and Quit", {XK_Tab, XK_Tab, XK_space}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        RecordingDesktop desktop(pulse);
        desktop.startRecording();
        if (HasFatalFailure()) return;
        testsupport::XTestClient x(desktop.display.display());
        ASSERT_TRUE(desktop.watcher.click(desktop.item, "Quit Quillbay"));
        ASSERT_TRUE(desktop.within(30, [&] {
            return desktop.trace().find("quitting during a recording: asking what to do with it") != std::string::npos &&
                   focusTaken(x.display());
        })) << desktop.trace();
        for (KeySym key : c.keys) {
            x.key(key, true, 50);
            x.key(key, false, 20);
        }
        x.finish();
        if (c.quits) {
            EXPECT_EQ(desktop.app->exitStatusWithin(60), 0) << desktop.app->log();
        } else {
            // Still recording a while later, with the alert gone.
            EXPECT_FALSE(desktop.app->exitStatusWithin(1.0).has_value());
            EXPECT_TRUE(desktop.within(10, [&] { return !focusTaken(x.display()); }));
            EXPECT_EQ(desktop.recordEntry(), "Stop recording");
            EXPECT_EQ(desktop.app->stop(SIGTERM), 0) << desktop.app->log();
        }
        EXPECT_EQ(desktop.notes().size(), c.notes) << desktop.trace();
        for (const std::string& name : desktop.inbox()) EXPECT_EQ(name.find(".part."), std::string::npos) << name;
    }
}

// The terminal that ran it closing (SIGHUP) files the running recording as SIGTERM does.
TEST(QuillbayProgram, ClosingItsTerminalDuringARecordingFilesIt) {
    testsupport::PulseServer pulse;
    RecordingDesktop desktop(pulse);
    desktop.startRecording();
    if (HasFatalFailure()) return;
    ASSERT_EQ(::kill(desktop.app->pid(), SIGHUP), 0);
    EXPECT_EQ(desktop.app->exitStatusWithin(60), 0) << desktop.app->log();
    const auto notes = desktop.notes();
    ASSERT_EQ(notes.size(), 1u) << desktop.trace();
    const std::string id = notes.front().filename();
    EXPECT_TRUE(fs::is_regular_file(notes.front() / (id + ".md")));
    EXPECT_TRUE(desktop.inbox().empty());
}

// What the program announces reaches a screen reader on the accessibility bus: with the
// panel open, the record control's "Recording" as a recording starts and "Recording saved"
// once it is filed, each a notification that shows, as Orca speaks them.
void screenReaderHearsARecordingStartAndItsSave(bool dictation) {
    testsupport::ScopedEnvironmentVariable forced("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", std::nullopt);
    testsupport::ScopedEnvironmentVariable a11yBus("AT_SPI_BUS_ADDRESS", std::nullopt);
    testsupport::PulseServer pulse;
    RecordingDesktop desktop(pulse);
    if (!dictation)
        testsupport::writeFile(desktop.user.folder / "config" / "quillbay" / "quillbay.json",
                               R"({"com.tarnwick.dudid.onboardingCompletedVersion": "0", "dictationEnabled": false})");
    auto variables = desktop.environment();
    variables["PULSE_SERVER"] = pulse.address();
    desktop.app = std::make_unique<testsupport::ServerProcess>(
        testsupport::ServerProcess::Options{{quillbayProgram().string()}, variables, desktop.user.folder / "app.log", {}});
    desktop.item = desktop.watcher.waitForItem(30);
    ASSERT_FALSE(desktop.item.empty()) << desktop.app->log();
    ASSERT_TRUE(desktop.within(60, [&] { return desktop.trace().find("model warm-up settled") != std::string::npos; }));
    ASSERT_TRUE(desktop.within(30, [&] { return desktop.recordEntry() == "Start recording"; }));
    testsupport::LineProcess listener(
        {{testsupport::systemPython(), (testsupport::sourceDirectory() / "tests/support/atspi_events.py").string(), "listen",
          std::to_string(desktop.app->pid())},
         {{"DISPLAY", desktop.display.display()}, {"DBUS_SESSION_BUS_ADDRESS", desktop.watcher.address()}},
         desktop.user.folder / "listener.log",
         {}});
    ASSERT_EQ(listener.readLine(60), "ready") << listener.log();
    auto hears = [&](const std::string& wanted) {
        try {
            for (;;)
                if (listener.readLine(60) == wanted) return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    // The panel opening gives the program the moment it needs to hear of the new listener.
    sendTraceCommand(desktop.watcher.address(), "hold");
    sendTraceCommand(desktop.watcher.address(), "expand");
    ASSERT_TRUE(desktop.within(30, [&] { return desktop.trace().find("setExpanded true") != std::string::npos; }));
    sendTraceCommand(desktop.watcher.address(), "record");
    EXPECT_TRUE(hears("shown\tnotification\tRecording")) << desktop.trace();
    ASSERT_TRUE(desktop.within(60, [&] { return desktop.recordedSeconds() >= 1; })) << desktop.trace();
    sendTraceCommand(desktop.watcher.address(), "record");
    EXPECT_TRUE(hears("shown\tnotification\tRecording saved")) << desktop.trace();
    EXPECT_EQ(desktop.app->stop(SIGTERM), 0) << desktop.app->log();
}

// Dictation, on by default, starts the accessibility bus as the program starts.
TEST(QuillbayProgram, AScreenReaderHearsARecordingStartAndItsSave) { screenReaderHearsARecordingStartAndItsSave(true); }

// With dictation off nothing but the program starts the bus before a screen reader comes
// (one that switches nothing on the bus): the program is on it all the same.
TEST(QuillbayProgram, AScreenReaderOnABusNothingElseStartedHearsARecordingStartAndItsSave) {
    screenReaderHearsARecordingStartAndItsSave(false);
}

// What a screen reader reads of the program over the accessibility bus: "role<TAB>name"
// lines, depth first (see atspi_tree.py).
std::vector<std::string> screenReaderLines(const PrivateDesktop& desktop, int pid) {
    const auto read = testsupport::runCommand(
        {"env", "DISPLAY=" + desktop.display.display(), "DBUS_SESSION_BUS_ADDRESS=" + desktop.watcher.address(),
         testsupport::systemPython(), (testsupport::sourceDirectory() / "tests/quillbay/shell/atspi_tree.py").string(),
         std::to_string(pid)});
    std::vector<std::string> lines;
    std::istringstream in(read.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A screen reader started before Quillbay (it switches the bus's ScreenReaderEnabled on,
// as Orca does) reads every window's elements by name and role, with nothing forcing Qt's
// bridge on.
TEST(QuillbayProgram, AScreenReaderReadsTheWalkThroughAndTheLibraryOverTheAccessibilityBus) {
    testsupport::ScopedEnvironmentVariable forced("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", std::nullopt);
    testsupport::ScopedEnvironmentVariable a11yBus("AT_SPI_BUS_ADDRESS", std::nullopt);
    PrivateDesktop desktop;
    auto& [display, watcher, user] = desktop;
    const auto enabled = testsupport::runCommand(
        {"env", "DBUS_SESSION_BUS_ADDRESS=" + watcher.address(), "dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
         "/org/a11y/bus", "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:ScreenReaderEnabled",
         "variant:boolean:true"});
    ASSERT_EQ(enabled.status, 0) << enabled.error;
    auto environment = desktop.environment();
    testsupport::ServerProcess app({{quillbayProgram().string()}, environment, user.folder / "app.log", {}});
    auto readsLine = [&](const std::string& wanted) {
        for (int attempt = 0; attempt < 60; ++attempt) {
            const auto lines = screenReaderLines(desktop, app.pid());
            if (std::find(lines.begin(), lines.end(), wanted) != lines.end()) return true;
            if (app.exitStatusWithin(0.5)) return false;
        }
        return false;
    };
    // A fresh user meets the walk-through first.
    EXPECT_TRUE(readsLine("push button\tContinue")) << app.log();
    sendTraceCommand(watcher.address(), "hold");
    sendTraceCommand(watcher.address(), "library");
    sendTraceCommand(watcher.address(), "expand");
    EXPECT_TRUE(readsLine("text\tSearch notes")) << user.trace();
    EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

// A screen reader started after Quillbay (the bus's ScreenReaderEnabled turns on only once
// the walk-through is up) reads its windows all the same: Qt's bridge reads the bus's status
// only at start-up.
TEST(QuillbayProgram, AScreenReaderStartedAfterQuillbayReadsItsWindows) {
    testsupport::ScopedEnvironmentVariable forced("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", std::nullopt);
    testsupport::ScopedEnvironmentVariable a11yBus("AT_SPI_BUS_ADDRESS", std::nullopt);
    PrivateDesktop desktop;
    auto& [display, watcher, user] = desktop;
    auto status = [&](const std::string& verb, const std::string& value = "") {
        std::vector<std::string> argv{"env", "DBUS_SESSION_BUS_ADDRESS=" + watcher.address(), "dbus-send", "--session",
                                      "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                      "org.freedesktop.DBus.Properties." + verb, "string:org.a11y.Status", "string:ScreenReaderEnabled"};
        if (!value.empty()) argv.push_back(value);
        return testsupport::runCommand(argv);
    };
    // Off as the program starts, as on a desktop where nobody has asked for a screen reader.
    const auto before = status("Get");
    ASSERT_EQ(before.status, 0) << before.error;
    ASSERT_NE(before.output.find("boolean false"), std::string::npos) << before.output;
    testsupport::ServerProcess app({{quillbayProgram().string()}, desktop.environment(), user.folder / "app.log", {}});
    ASSERT_FALSE(watcher.waitForItem(30).empty()) << app.log();
    app.exitStatusWithin(2);
    ASSERT_EQ(status("Set", "variant:boolean:true").status, 0);
    bool read = false;
    for (int attempt = 0; attempt < 60 && !read; ++attempt) {
        const auto lines = screenReaderLines(desktop, app.pid());
        read = std::find(lines.begin(), lines.end(), "push button\tContinue") != lines.end();
        if (!read && app.exitStatusWithin(0.5)) break;
    }
    EXPECT_TRUE(read) << app.log();
    EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

// The tray icon is drawn at the display's pixel ratio: a tray sizes icons in pixels, so a
// display at twice the density gets an image twice as large and a plain one no larger than
// it shows.
TEST(QuillbayProgram, DrawsItsTrayIconAtTheDisplaysPixelRatio) {
    struct Case {
        const char* scaleFactor;  // QT_SCALE_FACTOR, the display's device pixel ratio
        double ratio;
    };
    const Case cases[] = {{"1", 1}, {"2", 2}};
    std::vector<int> largest;  // the largest image's longer side, per case
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scaleFactor);
        PrivateDesktop desktop;
        auto environment = desktop.environment();
        environment["QT_SCALE_FACTOR"] = c.scaleFactor;
        testsupport::ServerProcess app({{quillbayProgram().string()}, environment, desktop.user.folder / "app.log", {}});
        const std::string item = desktop.watcher.waitForItem(20);
        ASSERT_FALSE(item.empty()) << app.log();
        const auto sizes = desktop.watcher.iconSizes(item);
        ASSERT_FALSE(sizes.empty());
        int side = 0;
        for (const auto& [width, height] : sizes) side = std::max({side, width, height});
        largest.push_back(side);
        EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
    }
    ASSERT_EQ(largest.size(), 2u);
    // Rounded up to whole pixels at each ratio: within a pixel of proportional.
    EXPECT_NEAR(largest[1], largest[0] * cases[1].ratio / cases[0].ratio, 1.0)
        << "at ratio 1: " << largest[0] << " px, at ratio 2: " << largest[1] << " px";
    EXPECT_LE(largest[0], 32) << "a plain display's tray shows icons of 16 to 24 pixels";
}

// A panel that starts after Quillbay (an autostart racing it) gets the tray item, and the
// icon reads on a dark panel and a light one alike where nothing says which the panel is.
TEST(QuillbayProgram, ATrayWatcherStartedAfterQuillbayGetsTheItemWithAnIconThatReadsOnAnyPanel) {
    testsupport::XvfbServer display{1280, 800};
    testsupport::StatusNotifierWatcher watcher(/*watching*/ false);
    PrivateUser user;
    auto environment = user.environment();
    environment["DISPLAY"] = display.display();
    environment["DBUS_SESSION_BUS_ADDRESS"] = watcher.address();
    environment["QT_QPA_PLATFORM"] = "xcb";
    testsupport::ServerProcess app({{quillbayProgram().string()}, environment, user.folder / "app.log", {}});
    bool alone = false;
    for (int i = 0; i < 2000 && !alone; ++i)
        alone = user.trace().find("no system tray") != std::string::npos || app.exitStatusWithin(0.01);
    ASSERT_NE(user.trace().find("no system tray"), std::string::npos) << app.log();
    app.exitStatusWithin(5);
    watcher.startWatching();
    const std::string item = watcher.waitForItem(20);
    ASSERT_FALSE(item.empty()) << app.log();
    const auto menu = watcher.menu(item);
    ASSERT_FALSE(menu.empty());
    EXPECT_EQ(menu.front().label, "Start recording");
    const auto shades = watcher.shades(item);
    EXPECT_GT(shades.opaque, 0);
    EXPECT_GT(shades.light, 0) << "of " << shades.opaque << " opaque pixels";
    EXPECT_GT(shades.dark, 0) << "of " << shades.opaque << " opaque pixels";
    EXPECT_EQ(app.stop(SIGTERM), 0) << app.log();
}

}  // namespace
}  // namespace quillbay::shell
