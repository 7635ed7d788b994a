// A program's first HTTP transfer against its later ones, each in a fresh process: what the
// first one costs beyond the request itself (starting the HTTP helper and loading libcurl
// there). Both fetch the same listing from the loopback hub, each over a new connection.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "platform/http/http-client.hpp"
#include "platform/process/child-process.hpp"
#include "support/hub-server.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

const int described = benchreport::describe("the same program's second transfer, in the same fresh process",
                                            "mean over the iterations, each a fresh process: firstMs and laterMs",
                                            "1, and the HTTP helper's");

// In the fresh process: microseconds of the first fetch and of the one after it.
int fetchTwice(const std::string& url) {
    const platform::HttpClient client{platform::HttpClientConfig{.proxies = platform::ProxyTable{}}};
    double micros[2] = {};
    // A new connection each time: a kept one would time the hub's replies to a second
    // request on it (Nagle against delayed ACKs) rather than the transfer's start.
    platform::HttpRequest request{.url = url};
    request.headers.set("Connection", "close");
    for (double& spent : micros) {
        const auto start = std::chrono::steady_clock::now();
        if (client.fetch(request, 1 << 20).status != 200) return 1;
        spent = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("%.1f %.1f\n", micros[0], micros[1]);
    return 0;
}

void firstTransferAgainstLater(benchmark::State& state) {
    testsupport::TemporaryFolder folder;
    fs::create_directories(folder / "org" / "model");
    testsupport::writeFile(folder / "org" / "model" / "config.json", "{}\n");
    testsupport::HubServer hub(folder.path());
    const std::string url = hub.hubURL() + "/api/models/org/model/tree/main";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    double first = 0, later = 0;
    for (auto _ : state) {
        const auto run = platform::runCollectingStandardOutput(self, {"--fetch-twice", url});
        if (!run || run->status != 0) {
            state.SkipWithError("the fetching process failed");
            return;
        }
        std::istringstream figures(run->standardOutput);
        double one = 0, two = 0;
        figures >> one >> two;
        state.SetIterationTime(one * 1e-6);
        first += one;
        later += two;
    }
    const double iterations = double(state.iterations());
    state.counters["firstMs"] = first / iterations * 1e-3;
    state.counters["laterMs"] = later / iterations * 1e-3;
    state.counters["extraMs"] = (first - later) / iterations * 1e-3;
}

}  // namespace

BENCHMARK(firstTransferAgainstLater)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--fetch-twice") == 0) return fetchTwice(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
