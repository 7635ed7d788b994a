// The quill tool as a process against its peers: start-up (`--help`, and `status` on an
// empty store) against git's, `status --json` of a store of 10,000 notes against `cat`
// of the files that command reads, and `delete -n` of 200 of those notes against that
// `status --json`. Each iteration is one pair, ours then the peer's, so that a machine
// whose speed drifts moves both; the counters are medians over the pairs of the child's
// CPU time (user and system), the peer's, and ours over the peer's pair by pair. Every
// program here runs on one thread; pin the benchmark to one core with taskset.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "large-store.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"
#include "tarnwick/status/status.hpp"
#include "tarnwick/store/note.hpp"

extern char** environ;

namespace {

struct ChildUsage {
    double cpuSeconds = 0;  // user and system
    long peakKilobytes = 0;
};

// Runs argv with standard output and error discarded; what the child used, from wait4.
ChildUsage runQuietly(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int failed = posix_spawnp(&child, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("could not start " + argv[0]);
    int status = 0;
    rusage usage{};
    while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    auto seconds = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

// A child started from this process counts this process's own resident size in its peak
// (it shares or copies this memory until it runs the program), so the peak is taken from
// a run under GNU time, whose own size is the small floor both programs share.
double peakResidentMegabytes(const std::vector<std::string>& argv) {
    testsupport::TemporaryFolder folder;
    const auto report = folder / "peak";
    std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", report.string()};
    timed.insert(timed.end(), argv.begin(), argv.end());
    runQuietly(timed);
    return std::stod(testsupport::readFile(report)) / 1024.0;
}

std::string quill() { return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quill").string(); }

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Ours and the peer in turn, once per iteration; the peak resident size of each once.
void runPair(benchmark::State& state, const std::vector<std::string>& ours, const std::vector<std::string>& peer) {
    std::vector<double> oursCpu, peerCpu, ofPeer;
    for (auto _ : state) {
        oursCpu.push_back(runQuietly(ours).cpuSeconds);
        peerCpu.push_back(runQuietly(peer).cpuSeconds);
        // A run shorter than the clock's tick reads 0; the ratio then waits for a longer pair.
        if (peerCpu.back() > 0) ofPeer.push_back(oursCpu.back() / peerCpu.back());
    }
    state.counters["childCpuMs"] = median(oursCpu) * 1e3;
    state.counters["peerCpuMs"] = median(peerCpu) * 1e3;
    if (!ofPeer.empty()) state.counters["ofPeer"] = median(ofPeer);
    state.counters["peakRssMB"] = peakResidentMegabytes(ours);
    state.counters["peerPeakRssMB"] = peakResidentMegabytes(peer);
}

void quillHelpAgainstGit(benchmark::State& state) { runPair(state, {quill(), "--help"}, {"git", "--help"}); }

void quillStatusOfAnEmptyStoreAgainstGit(benchmark::State& state) {
    testsupport::TemporaryFolder home;
    std::filesystem::create_directories(home / "quill");
    testsupport::ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
    testsupport::ScopedEnvironmentVariable store{"QUILL_HOME", (home / "quill").string()};
    testsupport::TemporaryFolder repository;
    runQuietly({"git", "init", "-q", repository.path().string()});
    runPair(state, {quill(), "status"}, {"git", "-C", repository.path().string(), "status"});
}

// A store of 10,000 notes with front matter of every common field and a transcript each;
// made once for the run.
struct LargeStore {
    static constexpr int noteCount = 10000;
    testsupport::TemporaryFolder home;
    std::vector<std::string> readFiles;  // what status reads: every note, the listed transcripts
    std::vector<std::string> ids;

    LargeStore() {
        const std::filesystem::path root = home / "quill";
        ids = bench::writeLargeStore(root, noteCount);
        for (const auto& id : ids) readFiles.push_back((root / "notes" / id / (id + ".md")).string());
        // The listed notes, newest first, are the only ones whose transcripts are read.
        std::vector<std::pair<std::string, std::string>> byCaptured;
        for (const auto& file : readFiles) {
            const auto note = tarnwick::Note::fromMarkdown(testsupport::readFile(file));
            byCaptured.emplace_back(note.captured.isoformat('T'), (root / *note.transcript).string());
        }
        std::stable_sort(byCaptured.begin(), byCaptured.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        for (std::size_t i = 0; i < std::size_t(tarnwick::Status::notePage); ++i) readFiles.push_back(byCaptured[i].second);
    }
};

LargeStore& largeStore() {
    static LargeStore store;
    return store;
}

std::vector<std::string> statusJson() { return {quill(), "status", "--json"}; }

std::vector<std::string> catOfTheFilesStatusReads() {
    std::vector<std::string> argv{"cat"};
    const auto& files = largeStore().readFiles;
    argv.insert(argv.end(), files.begin(), files.end());
    return argv;
}

void quillStatusJsonOfTenThousandNotesAgainstCat(benchmark::State& state) {
    auto& store = largeStore();
    testsupport::ScopedEnvironmentVariable homeVariable{"HOME", store.home.path().string()};
    testsupport::ScopedEnvironmentVariable root{"QUILL_HOME", (store.home / "quill").string()};
    runPair(state, statusJson(), catOfTheFilesStatusReads());
}

// Planning the deletion of 200 notes spread over the store: one listing, as status takes.
void quillDeleteDryRunOf200IdsAgainstStatusJson(benchmark::State& state) {
    auto& store = largeStore();
    testsupport::ScopedEnvironmentVariable homeVariable{"HOME", store.home.path().string()};
    testsupport::ScopedEnvironmentVariable root{"QUILL_HOME", (store.home / "quill").string()};
    std::vector<std::string> argv{quill(), "delete", "-n"};
    for (std::size_t i = 0; i < 200; ++i) argv.push_back(store.ids[i * store.ids.size() / 200]);
    runPair(state, argv, statusJson());
}

const int described = benchreport::describe(
    "git --help; git status of an empty repository; cat of the files status reads; status --json",
    "median over the pairs of the child's CPU time (user and system), and of ours over the peer's", "1");

BENCHMARK(quillHelpAgainstGit)->Unit(benchmark::kMillisecond)->Iterations(101)->UseRealTime();
BENCHMARK(quillStatusOfAnEmptyStoreAgainstGit)->Unit(benchmark::kMillisecond)->Iterations(101)->UseRealTime();
BENCHMARK(quillStatusJsonOfTenThousandNotesAgainstCat)->Unit(benchmark::kMillisecond)->Iterations(11)->UseRealTime();
BENCHMARK(quillDeleteDryRunOf200IdsAgainstStatusJson)->Unit(benchmark::kMillisecond)->Iterations(11)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
