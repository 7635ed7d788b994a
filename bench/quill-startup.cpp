// Start-up of the quill tool against git's, each run as a process: `--help`, and `status` on
// an empty store. Wall time per run and the child's peak resident memory, from wait4.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "support/environment.hpp"
#include "support/support.hpp"

extern char** environ;

namespace {

// Runs argv with standard output and error discarded; the child's peak resident kilobytes.
long runQuietly(const std::vector<std::string>& argv) {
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
    return usage.ru_maxrss;
}

std::string quill() { return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "quill").string(); }

void runProcess(benchmark::State& state, const std::vector<std::string>& argv) {
    long peak = 0;
    for (auto _ : state) peak = std::max(peak, runQuietly(argv));
    state.counters["peakRssMB"] = double(peak) / 1024.0;
}

void quillHelp(benchmark::State& state) { runProcess(state, {quill(), "--help"}); }
void gitHelp(benchmark::State& state) { runProcess(state, {"git", "--help"}); }

void quillStatusOfAnEmptyStore(benchmark::State& state) {
    testsupport::TemporaryFolder home;
    std::filesystem::create_directories(home / "quill");
    testsupport::ScopedEnvironmentVariable homeVariable{"HOME", home.path().string()};
    testsupport::ScopedEnvironmentVariable store{"QUILL_HOME", (home / "quill").string()};
    runProcess(state, {quill(), "status"});
}
void gitStatusOfAnEmptyRepository(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    runQuietly({"git", "init", "-q", folder.path().string()});
    runProcess(state, {"git", "-C", folder.path().string(), "status"});
}

BENCHMARK(quillHelp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gitHelp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(quillStatusOfAnEmptyStore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(gitStatusOfAnEmptyRepository)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
