// The library window over a store of 10,000 notes: opening it (the in-process status read of
// the newest 200, the rows, the sections and the first layout of the notes screen) and one
// search keystroke (filter, sections and the body's update), against `quill status --json`
// of the same store, the command whose document the library reads.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/ui/application.hpp"
#include "platform/ui/host.hpp"
#include "quillbay/library/model/library-model.hpp"
#include "quillbay/library/view/library-view.hpp"
#include "large-store.hpp"
#include "support/environment.hpp"
#include "support/support.hpp"

extern char** environ;

namespace {

const int described = benchreport::describe("quill status --json of the same store (quillStatusJsonOfTheSameStore)",
                                              "mean wall time per iteration over Google Benchmark's automatic iteration count",
                                              "1");

namespace fs = std::filesystem;
using namespace quillbay;

// Ten thousand notes with the common fields and a transcript each, made once for the run.
struct TenThousandNotes {
    testsupport::TemporaryFolder home;
    fs::path root = home / "quill";

    TenThousandNotes() { bench::writeLargeStore(root, 10000); }
};

TenThousandNotes& store() {
    static TenThousandNotes notes;
    return notes;
}

// A library over the store whose effects read it in process, as the application's does.
std::unique_ptr<Library> libraryOver(const fs::path& root) {
    LibraryEffects effects;
    effects.readStatus = [](const fs::path& at) -> LibraryEffects::StatusResult { return QuillCLI::status(at, Library::noteLimit); };
    return std::make_unique<Library>(QuillStore{root, true}, std::move(effects));
}

// Opening: the status read, the rows and sections, and the first body and layout.
void libraryOpenOfTenThousandNotes(benchmark::State& state) {
    platform::ui::ensureApplication();
    const fs::path root = store().root;
    for (auto _ : state) {
        auto library = libraryOver(root);
        auto read = QuillCLI::status(root, Library::noteLimit);
        library->adopt(std::get<StatusDocument>(std::move(read)));
        LibraryView view(library.get(), {});
        view.storeRoot = root;
        platform::ui::ViewHost host(view, {420, 640});
        benchmark::DoNotOptimize(host.update());
    }
}

// One keystroke into the search field on an open library: "sync 1" becomes "sync 12" and back.
void librarySearchKeystroke(benchmark::State& state) {
    platform::ui::ensureApplication();
    const fs::path root = store().root;
    auto library = libraryOver(root);
    library->adopt(std::get<StatusDocument>(QuillCLI::status(root, Library::noteLimit)));
    LibraryView view(library.get(), {});
    view.storeRoot = root;
    platform::ui::ViewHost host(view, {420, 640});
    library->setQuery("sync 1");
    host.update();
    bool longer = true;
    for (auto _ : state) {
        library->setQuery(longer ? "sync 12" : "sync 1");
        longer = !longer;
        benchmark::DoNotOptimize(host.update());
    }
    state.counters["matches"] = double(library->matches().size());
}

// The peer: the quill tool printing the same store's status document.
void quillStatusJsonOfTheSameStore(benchmark::State& state) {
    const std::string quill = (fs::read_symlink("/proc/self/exe").parent_path() / "quill").string();
    testsupport::ScopedEnvironmentVariable home{"HOME", store().home.path().string()};
    testsupport::ScopedEnvironmentVariable root{"QUILL_HOME", store().root.string()};
    std::vector<std::string> argv{quill, "status", "--json"};
    std::vector<char*> pointers;
    for (auto& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    for (auto _ : state) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t child = 0;
        if (posix_spawn(&child, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) state.SkipWithError("no quill");
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
}

BENCHMARK(libraryOpenOfTenThousandNotes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(librarySearchKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(quillStatusJsonOfTheSameStore)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
