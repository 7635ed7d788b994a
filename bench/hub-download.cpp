// Throughput of a whole-repository download of 1 GiB from the loopback hub, against the
// curl command-line tool fetching the same files from the same server in the same run.
// Run by hand from any folder: build/bin/bench-hub-download (it finds hub_server.py in the
// source tree it was built from, or under QUILLBAY_SOURCE_DIR when that is set).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>

#include "sonavel/shared/download/model-hub.hpp"
#include "sonavel/shared/download/model-names.hpp"
#include "sonavel/shared/download/model-registry.hpp"
#include "support/hub-server.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;
using sonavel::Repo;

constexpr int fileCount = 8;
constexpr std::int64_t fileBytes = std::int64_t{128} << 20;
constexpr std::int64_t repositoryBytes = fileCount * fileBytes;
constexpr Repo repo = Repo::vad;
const std::string bundle(sonavel::ModelNames::VAD::sileroVadFile);
const std::string servedRepository = "bench/big";

// One hub serving the generated repository for every benchmark of the run.
struct Setup {
    testsupport::TemporaryFolder folder;
    std::optional<testsupport::HubServer> hub;
    std::vector<std::string> paths;  // repository paths of the large files

    Setup() {
        const fs::path root = folder / "hub" / servedRepository / bundle;
        fs::create_directories(root / "weights");
        testsupport::writeFile(root / "coremldata.bin", "marker");
        std::mt19937_64 random(7);
        std::vector<std::uint64_t> block((std::size_t{1} << 20) / sizeof(std::uint64_t));
        for (int i = 0; i < fileCount; ++i) {
            const std::string path = bundle + "/weights/weight-" + std::to_string(i) + ".bin";
            std::ofstream file(folder / "hub" / servedRepository / path, std::ios::binary);
            for (std::int64_t written = 0; written < fileBytes; written += std::int64_t{1} << 20) {
                for (auto& word : block) word = random();
                file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * sizeof(block[0])));
            }
            paths.push_back(path);
        }
        hub.emplace(folder / "hub");
        sonavel::ModelRegistry::setBaseURL(hub->hubURL());
        sonavel::ModelRegistry::setRepoOverrides({{sonavel::remotePath(repo), servedRepository}});
        // The hub digests each file on its first listing; keep that out of the timings.
        testsupport::runCommand({"curl", "-s", "-o", "/dev/null", hub->hubURL() + "/api/models/" + servedRepository + "/tree/main/" + bundle + "/weights"});
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

double oursSeconds = 0;
double oneAtATimeSeconds = 0;
double curlSeconds = 0;

// Our download as the product makes it (files several at a time), and one file after the
// other as curl fetches them.
void downloadWith(benchmark::State& state, const sonavel::DownloadConfig& config, double& seconds) {
    Setup& run = setup();
    const fs::path models = run.folder / "models";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(models);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        sonavel::ModelHub::download(repo, models, std::nullopt, {}, config, {});
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(state.iterations() * repositoryBytes);
    seconds /= static_cast<double>(state.iterations());
}

void ModelHubDownload(benchmark::State& state) { downloadWith(state, {}, oursSeconds); }
void ModelHubDownloadOneFileAtATime(benchmark::State& state) {
    sonavel::DownloadConfig config;
    config.maxConcurrentFiles = 1;
    downloadWith(state, config, oneAtATimeSeconds);
}

void CurlDownload(benchmark::State& state) {
    Setup& run = setup();
    const fs::path target = run.folder / "curl";
    std::vector<std::string> command{"curl", "-s", "-f", "-L"};
    for (size_t i = 0; i < run.paths.size(); ++i) {
        command.insert(command.end(), {"-o", (target / std::to_string(i)).string(),
                                       run.hub->hubURL() + "/" + servedRepository + "/resolve/main/" + run.paths[i]});
    }
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(target);
        fs::create_directories(target);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        if (testsupport::runCommand(command).status != 0) state.SkipWithError("curl failed");
        curlSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.SetBytesProcessed(state.iterations() * repositoryBytes);
    curlSeconds /= static_cast<double>(state.iterations());
}

BENCHMARK(ModelHubDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ModelHubDownloadOneFileAtATime)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(CurlDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (oursSeconds > 0 && curlSeconds > 0) {
        std::cout << "Throughput of the model hub download relative to curl: " << curlSeconds / oursSeconds << "\n";
    }
    if (oneAtATimeSeconds > 0 && curlSeconds > 0) {
        std::cout << "The same, one file at a time: " << curlSeconds / oneAtATimeSeconds << "\n";
    }
    benchmark::Shutdown();
    return 0;
}
