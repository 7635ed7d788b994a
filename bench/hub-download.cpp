// Throughput of a whole-repository download of 1 GiB from the loopback hub, against the
// curl command-line tool fetching the same files from the same server in the same run,
// with the CPU time each takes. Ours digests each file (SHA-256) on a thread of its own
// while it arrives, which curl does not; on a single core that work is on the same core.
// Run by hand from any folder: build/bin/bench-hub-download (it finds hub_server.py in the
// source tree it was built from, or under QUILLBAY_SOURCE_DIR when that is set).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>

#include <fmt/format.h>
#include <sys/resource.h>

#include "bench-report.hpp"
#include "platform/concurrency/mil-thread-pool.hpp"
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

struct Took {
    double seconds = 0;
    double cpuSeconds = 0;  // of this process (ours) or of the curl child (curl); the hub's own is in neither
    double pageFaults = 0;  // the same processes' minor page faults

    static Took of(int who) {
        rusage usage{};
        ::getrusage(who, &usage);
        const auto seconds = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) * 1e-6; };
        return {0, seconds(usage.ru_utime) + seconds(usage.ru_stime), double(usage.ru_minflt)};
    }
};

Took timed(const std::function<void()>& download, int who) {
    const Took before = Took::of(who);
    const auto start = std::chrono::steady_clock::now();
    download();
    const Took after = Took::of(who);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), after.cpuSeconds - before.cpuSeconds,
            after.pageFaults - before.pageFaults};
}

// The repository download, which fetches its files one after the other.
Took repository() {
    const fs::path models = setup().folder / "models";
    fs::remove_all(models);
    return timed([&] { sonavel::ModelHub::download(repo, models, std::nullopt, {}, {}, {}); }, RUSAGE_SELF);
}

// The folder download of the same files, four at a time.
Took folder() {
    const fs::path models = setup().folder / "folder";
    fs::remove_all(models);
    return timed([&] { sonavel::ModelHub::download(repo, bundle + "/weights", models, {}, {}, {}); }, RUSAGE_SELF);
}

// curl fetching the same files one after the other into files of its own.
Took curl() {
    Setup& run = setup();
    const fs::path target = run.folder / "curl";
    fs::remove_all(target);
    fs::create_directories(target);
    std::vector<std::string> command{"curl", "-s", "-f", "-L"};
    for (size_t i = 0; i < run.paths.size(); ++i) {
        command.insert(command.end(), {"-o", (target / std::to_string(i)).string(),
                                       run.hub->hubURL() + "/" + servedRepository + "/resolve/main/" + run.paths[i]});
    }
    return timed([&] {
        if (testsupport::runCommand(command).status != 0) throw std::runtime_error("curl failed");
    }, RUSAGE_CHILDREN);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Each round downloads the repository three times in turn: as the product's repository
// download does (one file after the other, as curl does), as its folder download does
// (four files at a time), and with curl; on a shared machine only figures of one round
// compare. The counters are medians over the rounds: ofCurl and folderOfCurl are curl's
// time over ours (above 1: ours is faster), the cpu counters seconds of CPU per GiB.
void HubDownloadAgainstCurl(benchmark::State& state) {
    setup();
    std::vector<double> ofCurl, folderOfCurl, oursCpu, folderCpu, curlCpu, curlSeconds, oursFaults, curlFaults;
    for (auto _ : state) {
        const Took ours = repository();
        const Took four = folder();
        const Took peer = curl();
        ofCurl.push_back(peer.seconds / ours.seconds);
        folderOfCurl.push_back(peer.seconds / four.seconds);
        oursCpu.push_back(ours.cpuSeconds);
        folderCpu.push_back(four.cpuSeconds);
        curlCpu.push_back(peer.cpuSeconds);
        curlSeconds.push_back(peer.seconds);
        oursFaults.push_back(ours.pageFaults);
        curlFaults.push_back(peer.pageFaults);
        std::cerr << fmt::format("round {}: ours {:.2f} s ({:.2f} s CPU, {} faults), four at a time {:.2f} s ({:.2f}), "
                                 "curl {:.2f} s ({:.2f}, {}): {:.2f} and {:.2f} of curl\n",
                                 ofCurl.size(), ours.seconds, ours.cpuSeconds, ours.pageFaults, four.seconds, four.cpuSeconds,
                                 peer.seconds, peer.cpuSeconds, peer.pageFaults, ofCurl.back(), folderOfCurl.back());
    }
    const double gib = double(repositoryBytes) / double(std::int64_t{1} << 30);
    state.counters["ofCurl"] = median(ofCurl);
    state.counters["folderOfCurl"] = median(folderOfCurl);
    state.counters["cpuPerGiB"] = median(oursCpu) / gib;
    state.counters["folderCpuPerGiB"] = median(folderCpu) / gib;
    state.counters["curlCpuPerGiB"] = median(curlCpu) / gib;
    state.counters["curlGiBPerSecond"] = gib / median(curlSeconds);
    state.counters["threads"] = double(platform::processorsAvailable());
    state.counters["pageFaultsPerGiB"] = median(oursFaults) / gib;
    state.counters["curlPageFaultsPerGiB"] = median(curlFaults) / gib;
}

std::string curlVersion() {
    const std::string version = testsupport::runCommand({"curl", "--version"}).output;
    return version.substr(0, version.find(' ', 5));
}

const int described = benchreport::describe(curlVersion() + " fetching the same files one after the other", "median over the rounds",
                                            "ours one transfer and its digest (four transfers in the folder download); curl one");

BENCHMARK(HubDownloadAgainstCurl)->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
