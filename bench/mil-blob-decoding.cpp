// Decoding 100 M fp16 and 100 M int8 weight elements of a blob file to fp32, against
// numpy's astype over the same bytes in the same run: counters oursMs and numpyMs, each
// one run, then the median of five.

#include <random>

#include <benchmark/benchmark.h>

#include "bench-report.hpp"
#include "mil-torch-peer.hpp"

#include "platform/ml/float16.hpp"
#include "platform/ml/mil/blob-storage.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "support/support.hpp"

namespace {

// Each benchmark fills a buffer with seeded random elements and writes it twice: bare for numpy,
// and wrapped in a blob file for the decoder. The fixture runs numpy to its end while it is being
// constructed, so the two never compete for the processor. The decoder then converts a view of the
// blob into one output buffer that is reused throughout.
const int described = benchreport::describe("numpy's astype to float32 over the same bytes (numpyMs)",
                                              "ours: mean per iteration over at least 1 s, and one run then the median of five "
                                              "(oursMs); numpy: one run then the median of five",
                                              "1, ours and numpy alike");

using platform::mil::MilDataType;

constexpr std::size_t elementCount = 100'000'000;

// The first astype is untimed. The script prints milliseconds, and any type name other than "fp16"
// is read as int8.
constexpr const char* numpySource = R"(
import statistics, sys, time
import numpy as np
data = np.fromfile(sys.argv[1], dtype=np.float16 if sys.argv[2] == "fp16" else np.int8)
out = data.astype(np.float32)
times = []
for _ in range(5):
    start = time.perf_counter()
    out = data.astype(np.float32)
    times.append(time.perf_counter() - start)
print(statistics.median(times) * 1000)
)";

// The folder is declared first and so destroyed last, after the storage opened on a file inside
// it. numpyMs stays at -1 when the Python run fails.
struct Fixture {
    testsupport::TemporaryFolder folder;
    std::shared_ptr<const platform::mil::BlobStorage> storage;
    std::uint64_t offset = 0;
    double numpyMs = -1;

    explicit Fixture(MilDataType type) {
        const std::size_t width = type == MilDataType::fp16 ? 2 : 1;
        std::string data(elementCount * width, '\0');
        std::mt19937 random(3);
        for (std::size_t k = 0; k < elementCount; ++k) {
            if (type == MilDataType::fp16) {
                // Gives -10 to 10 in steps of 0.001, so no infinities or NaNs: a draw of 12,500
                // becomes 2.5.
                const auto half = platform::float16FromFloat(static_cast<float>(random() % 20001) / 1000.0f - 10.0f);
                // Low byte first, as numpy reads it on a little-endian machine: 2.5 is 0x4100 and
                // is stored as 00 41.
                data[2 * k] = static_cast<char>(half & 0xff);
                data[2 * k + 1] = static_cast<char>(half >> 8);
            } else {
                // Keeps the low eight bits of the draw, which covers the whole int8 range.
                data[k] = static_cast<char>(random());
            }
        }
        testsupport::writeFile(folder / "raw.bin", data);
        miltest::BlobFileWriter writer;
        // The offset returned here is what the view needs later to find the element data in the
        // blob file.
        offset = writer.add(type, data, elementCount);
        testsupport::writeFile(folder / "weight.bin", writer.bytes());
        storage = platform::mil::BlobStorage::open(folder / "weight.bin", "bench");
        const auto run = testsupport::runCommand({testsupport::systemPython(), "-c", numpySource, (folder / "raw.bin").string(),
                                                  std::string(platform::mil::milTypeName(type))});
        if (run.status == 0) numpyMs = std::stod(run.output);
    }
};

void decode(benchmark::State& state, MilDataType type) {
    // Google Benchmark may call this function several times while it settles the iteration count,
    // and each call builds the data and runs numpy again.
    Fixture fixture(type);
    // The vector zeroes its 400 MB here, so first-touch page faults stay out of the timed loop.
    std::vector<float> out(elementCount);
    const auto view = fixture.storage->view(fixture.offset, type, elementCount, "w");
    for (auto _ : state) {
        platform::mil::decodeFloats(view, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    // Repeats the decode outside the benchmark loop to get a median comparable with numpy's.
    state.counters["oursMs"] = milbench::medianMs([&] {
        platform::mil::decodeFloats(view, out.data());
        benchmark::DoNotOptimize(out.data());
    });
    state.counters["numpyMs"] = fixture.numpyMs;
    state.counters["elements"] = static_cast<double>(elementCount);
}

void decodeFp16(benchmark::State& state) { decode(state, MilDataType::fp16); }
void decodeInt8(benchmark::State& state) { decode(state, MilDataType::int8); }

BENCHMARK(decodeFp16)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(decodeInt8)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
