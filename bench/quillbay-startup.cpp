// The quillbay application as a user starts it: the time from starting the process to its
// tray item being shown (registered, then its properties and menu read as a tray host reads
// them), the time until its main thread goes quiet, and the resident size once it idles,
// against the least Qt program with a tray item (bench/peers/minimal-tray.cpp) started the
// same way. The two take turns within one benchmark, so that a machine's changing load falls
// on both alike; both run under one private X server with a settings manager on it, as a
// desktop's settings daemon is (publishing that animations are on), each start with a fresh
// session bus and tray watcher. Two users: one whose every start is a first start (the walk-through
// opens), and one who finished the walk-through, as at every login after the first.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/defaults/user-defaults.hpp"
#include "platform/json/json-value.hpp"
#include "quillbay/onboarding/view/onboarding-window.hpp"
#include "support/private-user.hpp"
#include "support/server-process.hpp"
#include "support/status-notifier-watcher.hpp"
#include "support/support.hpp"
#include "support/xsettings-owner.hpp"
#include "support/xvfb-server.hpp"

namespace {

const int described = benchreport::describe("the least Qt program with a tray item (bench/peers/minimal-tray.cpp), started in turn",
                                              "mean over 20 starts of each: time to the item shown (its properties and menu read; "
                                              "the iteration time), to it registered, and to the main thread quiet; resident size "
                                              "(and of it our code, idleCodeMB of codeMB; anonymous, anonMB against peerAnonMB, "
                                              "of it the main heap, the other arenas and the stacks, heapMB, arenasMB, stacksMB; "
                                              "font files' pages, fontFilesMB; its threads, threadCount; its child processes, "
                                              "childrenRssMB) 2 s after the last start; CPU share over the next 10 s (and the "
                                              "children's size after it); "
                                              "then the seconds until no child is left and the resident size then",
                                              "the application's own; 1 for the benchmark's loop");

namespace fs = std::filesystem;

// Seconds over which the idle CPU share is measured, both programs idling side by side.
constexpr int idleSeconds = 10;

fs::path besideThisProgram(const std::string& name) {
    return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

testsupport::XvfbServer& sharedDisplay() {
    static testsupport::XvfbServer display(1512, 982);
    static testsupport::XSettingsOwner manager(display.display(), {{"Gtk/EnableAnimations", 1}});
    return display;
}

// VmRSS of a running process, in megabytes.
double residentMegabytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    throw std::runtime_error("no resident size for pid " + std::to_string(pid));
}

// VmRSS of the live child processes of a process (its HTTP helper while that runs), in megabytes.
double childrenResidentMegabytes(pid_t parent) {
    double total = 0;
    for (const pid_t child : testsupport::childProcesses(parent)) {
        try {
            total += residentMegabytes(child);
        } catch (const std::runtime_error&) {
            // ended since
        }
    }
    return total;
}

// Where a running program's resident memory lies, as its smaps lists it, in megabytes: its
// own file's code (resident and whole), what is anonymous, and of that the main heap, the
// allocator's other arenas (heaps it maps on 64 MiB boundaries, one for a thread or a few),
// and the threads' stacks (each just above the inaccessible page that guards it); and the
// font files' pages.
struct ResidentParts {
    double codeResident = 0, code = 0, anonymous = 0, heap = 0, arenas = 0, stacks = 0, fontFiles = 0;
};

ResidentParts residentParts(pid_t pid) {
    const fs::path program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe");
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    constexpr std::uintptr_t arenaAlignment = std::uintptr_t(64) << 20;
    ResidentParts parts;
    enum class Kind { other, code, heap, arena, stack, font } kind = Kind::other;
    std::uintptr_t previousEnd = 0;
    bool previousGuard = false;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first, second;
        fields >> first >> second;
        if (first.find('-') != std::string::npos && first.back() != ':') {
            const std::uintptr_t start = std::stoull(first.substr(0, first.find('-')), nullptr, 16);
            const std::uintptr_t end = std::stoull(first.substr(first.find('-') + 1), nullptr, 16);
            const auto at = line.find(" /");
            const auto bracket = line.find(" [");
            const std::string path = at != std::string::npos        ? line.substr(at + 1)
                                     : bracket != std::string::npos ? line.substr(bracket + 1)
                                                                    : "";
            kind = Kind::other;
            if (second == "r-xp" && !path.empty() && path[0] == '/' && fs::path(path) == program) kind = Kind::code;
            else if (path == "[heap]") kind = Kind::heap;
            else if (path == "[stack]") kind = Kind::stack;
            else if (path.rfind("/usr/share/fonts/", 0) == 0) kind = Kind::font;
            else if (path.empty() && second == "rw-p" && start % arenaAlignment == 0) kind = Kind::arena;
            else if (path.empty() && second == "rw-p" && previousGuard && previousEnd == start) kind = Kind::stack;
            previousGuard = path.empty() && second == "---p";
            previousEnd = end;
        } else if (first == "Rss:") {
            const double megabytes = std::stod(second) / 1024.0;
            if (kind == Kind::code) parts.codeResident += megabytes;
            if (kind == Kind::heap) parts.heap += megabytes;
            if (kind == Kind::arena) parts.arenas += megabytes;
            if (kind == Kind::stack) parts.stacks += megabytes;
            if (kind == Kind::font) parts.fontFiles += megabytes;
        } else if (first == "Size:" && kind == Kind::code) {
            parts.code += std::stod(second) / 1024.0;
        } else if (first == "Anonymous:") {
            parts.anonymous += std::stod(second) / 1024.0;
        }
    }
    return parts;
}

// The number of threads a running process has.
int threadCount(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    throw std::runtime_error("no thread count for pid " + std::to_string(pid));
}

// User and system CPU time a process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis, whose name may hold spaces.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i < 14; ++i) fields >> field;
    double user = 0, system = 0;
    fields >> user >> system;
    if (!fields) throw std::runtime_error("no CPU times for pid " + std::to_string(pid));
    return (user + system) / double(::sysconf(_SC_CLK_TCK));
}

// CPU time the process's main thread has used so far, in seconds (the scheduler's own
// count, finer than the clock tick).
double mainThreadCpuSeconds(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    double nanoseconds = 0;
    if (!(schedstat >> nanoseconds)) throw std::runtime_error("no scheduler statistics for pid " + std::to_string(pid));
    return nanoseconds * 1e-9;
}

// A main thread counts as quiet once it has used less than this share of a core in each of
// quietSlices slices in a row.
constexpr double quietShare = 0.02;
constexpr auto quietSlice = std::chrono::milliseconds(10);
constexpr int quietSlices = 25;

// Waits for the main thread to go quiet; the time from start to the first quiet slice.
double secondsUntilQuiet(pid_t pid, std::chrono::steady_clock::time_point start) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int quiet = 0;
    auto quietSince = std::chrono::steady_clock::now();
    double before = mainThreadCpuSeconds(pid);
    auto sliceStart = std::chrono::steady_clock::now();
    while (quiet < quietSlices && sliceStart < limit) {
        std::this_thread::sleep_for(quietSlice);
        const auto now = std::chrono::steady_clock::now();
        const double used = mainThreadCpuSeconds(pid);
        const bool isQuiet = used - before < quietShare * std::chrono::duration<double>(now - sliceStart).count();
        if (isQuiet && quiet++ == 0) quietSince = sliceStart;
        if (!isQuiet) quiet = 0;
        before = used;
        sliceStart = now;
    }
    return std::chrono::duration<double>(quietSince - start).count();
}

// A user of its own on the shared display.
std::map<std::string, std::string> privateUser(const testsupport::TemporaryFolder& folder) {
    auto environment = testsupport::privateUserEnvironment(folder.path());
    environment["QT_QPA_PLATFORM"] = "xcb";
    environment["DISPLAY"] = sharedDisplay().display();
    return environment;
}

// One start of program, timed from the process's start; the process stays running for the
// caller.
struct Started {
    std::unique_ptr<testsupport::StatusNotifierWatcher> watcher;
    std::unique_ptr<testsupport::ServerProcess> process;
    double registered = 0;  // seconds to the item registering with the watcher
    double shown = 0;  // seconds to its properties and menu read after that
    double quiet = 0;  // seconds to its main thread going quiet

    void stop() {
        process.reset();  // before its bus
        watcher.reset();
    }
};

Started startToTrayItem(const std::string& program, const std::map<std::string, std::string>& environment,
                        const fs::path& log) {
    Started started;
    started.watcher = std::make_unique<testsupport::StatusNotifierWatcher>();
    auto withBus = environment;
    withBus["DBUS_SESSION_BUS_ADDRESS"] = started.watcher->address();
    const auto start = std::chrono::steady_clock::now();
    started.process = std::make_unique<testsupport::ServerProcess>(
        testsupport::ServerProcess::Options{{besideThisProgram(program).string()}, withBus, log, {}});
    const std::string item = started.watcher->waitForItem(30);
    started.registered = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (item.empty()) throw std::runtime_error("no tray item from " + program + ": " + started.process->log());
    if (started.watcher->show(item) == 0) throw std::runtime_error("an empty tray menu from " + program);
    started.shown = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    started.quiet = secondsUntilQuiet(started.process->pid(), start);
    return started;
}

// Each iteration starts quillbay (its time to the item shown is the iteration's) and then
// the peer, each stopped before the next start. After the last, each one's resident size once it has
// idled for two seconds, and the share of one core each uses over the next idle seconds.
void quillbayAgainstMinimalQtTray(benchmark::State& state, bool walkThroughFinished) {
    testsupport::TemporaryFolder folder;
    const auto environment = privateUser(folder);
    if (walkThroughFinished) {
        platform::UserDefaults::atFile(fs::path(environment.at("XDG_CONFIG_HOME")) / "quillbay" / "quillbay.json")
            ->set(quillbay::OnboardingWindow::completedVersionKey, platform::JsonValue::string("0.9.0"));
    }
    Started quillbay;
    Started peer;
    struct Sums {
        double registered = 0, shown = 0, quiet = 0;
        void add(const Started& started) {
            registered += started.registered;
            shown += started.shown;
            quiet += started.quiet;
        }
    } ours, peers;
    benchmark::IterationCount done = 0;
    for (auto _ : state) {
        quillbay.stop();
        peer.stop();
        quillbay = startToTrayItem("quillbay", environment, folder / "quillbay.log");
        state.SetIterationTime(quillbay.shown);
        ours.add(quillbay);
        if (++done < state.max_iterations) quillbay.stop();
        peer = startToTrayItem("bench-peer-minimal-tray", environment, folder / "peer.log");
        peers.add(peer);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double iterations = double(done);
    state.counters["peerMs"] = peers.shown * 1e3 / iterations;
    state.counters["registeredMs"] = ours.registered * 1e3 / iterations;
    state.counters["peerRegisteredMs"] = peers.registered * 1e3 / iterations;
    state.counters["quietMs"] = ours.quiet * 1e3 / iterations;
    state.counters["peerQuietMs"] = peers.quiet * 1e3 / iterations;
    state.counters["idleRssMB"] = residentMegabytes(quillbay.process->pid());
    state.counters["peerIdleRssMB"] = residentMegabytes(peer.process->pid());
    // Its HTTP helper, which ends by itself once transfers have stopped for a while.
    state.counters["childrenRssMB"] = childrenResidentMegabytes(quillbay.process->pid());
    // Its code held idle: what its start ran is laid out together, and the kernel maps code
    // only around what runs.
    const ResidentParts ourParts = residentParts(quillbay.process->pid());
    state.counters["idleCodeMB"] = ourParts.codeResident;
    state.counters["codeMB"] = ourParts.code;
    // Where the rest lies, beside the peer's anonymous memory.
    state.counters["anonMB"] = ourParts.anonymous;
    state.counters["heapMB"] = ourParts.heap;
    state.counters["arenasMB"] = ourParts.arenas;
    state.counters["stacksMB"] = ourParts.stacks;
    state.counters["fontFilesMB"] = ourParts.fontFiles;
    state.counters["threadCount"] = threadCount(quillbay.process->pid());
    state.counters["peerAnonMB"] = residentParts(peer.process->pid()).anonymous;
    const auto idleStart = std::chrono::steady_clock::now();
    const double quillbayBefore = cpuSeconds(quillbay.process->pid()), peerBefore = cpuSeconds(peer.process->pid());
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
    const double idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - idleStart).count();
    state.counters["idleCpuPct"] = (cpuSeconds(quillbay.process->pid()) - quillbayBefore) / idle * 100;
    state.counters["peerIdleCpuPct"] = (cpuSeconds(peer.process->pid()) - peerBefore) / idle * 100;
    state.counters["childrenLaterRssMB"] = childrenResidentMegabytes(quillbay.process->pid());
    // The HTTP helper ends once the warm-up's transfers have stopped for its idle time: the
    // seconds from here until no child is left (at most a minute), and the program's size then.
    const auto waitStart = std::chrono::steady_clock::now();
    while (childrenResidentMegabytes(quillbay.process->pid()) > 0 && std::chrono::steady_clock::now() - waitStart < std::chrono::seconds(60)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    state.counters["childrenEndS"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - waitStart).count();
    state.counters["idleRssAfterChildrenMB"] = residentMegabytes(quillbay.process->pid());
    state.counters["timeRatio"] = ours.shown / peers.shown;
    state.counters["registeredRatio"] = ours.registered / peers.registered;
    state.counters["rssRatio"] = state.counters["idleRssMB"] / state.counters["peerIdleRssMB"];
}

}  // namespace

BENCHMARK_CAPTURE(quillbayAgainstMinimalQtTray, firstStart, false)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(quillbayAgainstMinimalQtTray, walkThroughFinished, true)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
