// Checking and unpacking a 300 MB update archive as the update engine does (the Ed25519
// signature over the mapped download, then the .tar.gz unpacked into a staging folder),
// against `openssl pkeyutl -verify` and `tar -xzf` over the same archive in the same run.
// Run by hand: build/bin/bench-update-archive (preparing the archive takes a while).

#include <benchmark/benchmark.h>

#include "bench-report.hpp"

#include <chrono>
#include <fstream>
#include <iostream>
#include <random>

#include "platform/files/mapped-file.hpp"
#include "platform/text/base64.hpp"
#include "support/support.hpp"
#include "updates/engine/update-archive.hpp"

namespace {

const int described = benchreport::describe("openssl pkeyutl -verify and tar -xzf over the same archive",
                                              "mean over 3 iterations",
                                              "1 (openssl and tar: their own)");

namespace fs = std::filesystem;

constexpr int largeFiles = 6;
constexpr std::size_t largeFileBytes = std::size_t{40} << 20;
constexpr int smallFiles = 2000;
constexpr std::size_t smallFileBytes = 30 << 10;
// The bytes of the large and small files, used for throughput: 6 × 41,943,040 + 2000 × 30,720 =
// 313,098,240. The 1 MiB bin/quillbay and the JSON file are not in the sum.
constexpr std::int64_t treeBytes = std::int64_t{largeFiles} * largeFileBytes + std::int64_t{smallFiles} * smallFileBytes;

// Throws on a non-zero exit status, so a command that fails ends the run instead of leaving a time
// that looks valid. The command must have at least one element, since its first names the failure.
void mustRun(const std::vector<std::string>& command) {
    const auto result = testsupport::runCommand(command);
    if (result.status != 0) throw std::runtime_error(command.front() + " failed: " + result.error);
}

// A tree like an installed copy (a few large binaries, many small files) whose bytes
// compress about as well as programs do, packed, signed and its key written out.
struct Setup {
    // Stays the first member: the paths below are initialised from it, and members are initialised
    // in the order they are declared.
    testsupport::TemporaryFolder folder;
    fs::path archive = folder / "update.tar.gz";
    fs::path signatureFile = folder / "update.sig";
    fs::path publicPem = folder / "public.pem";
    std::string publicKey;  // raw 32 bytes
    std::string signature;  // raw 64 bytes
    std::uint64_t length = 0;

    Setup() {
        const fs::path tree = folder / "tree";
        fs::create_directories(tree / "bin");
        fs::create_directories(tree / "share");
        // The fixed seed gives the tree the same bytes on every run. The signing key below is
        // generated afresh each time.
        std::mt19937_64 random(11);
        const auto fill = [&](const fs::path& path, std::size_t bytes) {
            std::string data(bytes, '\0');
            // One random word fills eight bytes; the inner loop's second condition cuts the last
            // word short when the size is no multiple of eight.
            for (std::size_t i = 0; i < bytes; i += 8) {
                const std::uint64_t word = random();
                // Half of every word from a small alphabet: compresses to about a half.
                for (std::size_t k = 0; k < 8 && i + k < bytes; ++k)
                    data[i + k] = static_cast<char>(k < 4 ? (word >> (8 * k)) : ((word >> (8 * k)) & 0x0F));
            }
            // The temporary stream closes at the end of the statement, so the file is complete
            // before tar reads it.
            std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
        };
        for (int i = 0; i < largeFiles; ++i) fill(tree / "bin" / ("part-" + std::to_string(i)), largeFileBytes);
        for (int i = 0; i < smallFiles; ++i) {
            // A hundred files to a subfolder: file-0 to file-99 go in share/0, file-1999 in
            // share/19.
            const fs::path subfolder = tree / "share" / std::to_string(i / 100);
            fs::create_directories(subfolder);
            fill(subfolder / ("file-" + std::to_string(i)), smallFileBytes);
        }
        fill(tree / "bin" / "quillbay", 1 << 20);
        std::ofstream(tree / "quillbay-install.json") << "{\"version\": \"2.0\"}\n";
        // Packing "." from inside the tree keeps the names relative, so the files unpack straight
        // into the target folder.
        mustRun({"tar", "-czf", archive.string(), "-C", tree.string(), "."});
        fs::remove_all(tree);

        const fs::path key = folder / "key.pem", der = folder / "public.der";
        mustRun({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()});
        mustRun({"openssl", "pkey", "-in", key.string(), "-pubout", "-out", publicPem.string()});
        mustRun({"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", der.string()});
        // With -rawin the input is the archive itself and not a digest made beforehand; the
        // verifying command passes it too.
        mustRun({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", archive.string(), "-out",
                 signatureFile.string()});
        const std::string publicDer = testsupport::readFile(der);
        // The DER form of an Ed25519 public key is a 12-byte header followed by the 32 raw key
        // bytes, so the tail is the key.
        publicKey = publicDer.substr(publicDer.size() - 32);
        signature = testsupport::readFile(signatureFile);
        length = fs::file_size(archive);
    }
};

// Built on the first call and shared by all the benchmarks. main calls it before they run, which
// keeps the packing and signing out of every timing.
Setup& setup() {
    static Setup instance;
    return instance;
}

// Mean seconds per iteration of the two combined benchmarks, left for main to compare. One that
// did not run leaves its zero.
double oursSeconds = 0;
double peerSeconds = 0;

// Runs the work once per iteration on an empty folder. It keeps its own clock beside the library's
// because main needs the mean afterwards; a null total means the mean is not wanted.
void timed(benchmark::State& state, double* total, const std::function<void(const fs::path& into)>& work) {
    Setup& run = setup();
    const fs::path into = run.folder / "unpacked";
    double seconds = 0;
    for (auto _ : state) {
        // Removing what the previous iteration unpacked is left out of both clocks. The folder is
        // made again because tar -C needs one that exists.
        state.PauseTiming();
        fs::remove_all(into);
        fs::create_directory(into);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        work(into);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // The rate counts unpacked bytes in every benchmark, including those that only verify and so
    // read just the packed archive.
    state.SetBytesProcessed(state.iterations() * treeBytes);
    if (total != nullptr) *total = seconds / static_cast<double>(state.iterations());
}

void oursVerify(const Setup& run) {
    // Mapped inside the timed work, as the openssl process also opens the file within its own
    // time.
    const platform::MappedFile archive(run.archive);
    updates::verifyUpdateArchive(archive.bytes(), run.length, run.signature, run.publicKey);
}

void oursUnpack(const Setup& run, const fs::path& into) {
    const platform::MappedFile archive(run.archive);
    // The progress callback does nothing. A false result becomes an exception, so an unpacking
    // that stopped early is never timed as a whole one.
    if (!updates::unpackUpdateArchive(archive.bytes(), into, [](double) {})) throw std::runtime_error("stopped");
}

void opensslVerify(const Setup& run) {
    mustRun({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", run.publicPem.string(), "-rawin", "-in",
             run.archive.string(), "-sigfile", run.signatureFile.string()});
}

void tarExtract(const Setup& run, const fs::path& into) { mustRun({"tar", "-xzf", run.archive.string(), "-C", into.string()}); }

void UpdateEngineVerifyAndUnpack(benchmark::State& state) {
    // Each half maps the archive for itself, matching the peer's two separate commands.
    timed(state, &oursSeconds, [](const fs::path& into) {
        oursVerify(setup());
        oursUnpack(setup(), into);
    });
}
void OpensslVerifyAndTarExtract(benchmark::State& state) {
    timed(state, &peerSeconds, [](const fs::path& into) {
        opensslVerify(setup());
        tarExtract(setup(), into);
    });
}
void UpdateEngineVerify(benchmark::State& state) { timed(state, nullptr, [](const fs::path&) { oursVerify(setup()); }); }
void OpensslVerify(benchmark::State& state) { timed(state, nullptr, [](const fs::path&) { opensslVerify(setup()); }); }
void UpdateEngineUnpack(benchmark::State& state) { timed(state, nullptr, [](const fs::path& into) { oursUnpack(setup(), into); }); }
void TarExtract(benchmark::State& state) { timed(state, nullptr, [](const fs::path& into) { tarExtract(setup(), into); }); }

// Real time is needed for a fair comparison: openssl and tar work in child processes, whose
// processor time is not counted in this one's. The fixed three iterations keep the library from
// choosing a number itself.
BENCHMARK(UpdateEngineVerifyAndUnpack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpensslVerifyAndTarExtract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(UpdateEngineVerify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(OpensslVerify)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(UpdateEngineUnpack)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(TarExtract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    setup();
    std::cout << "Archive: " << setup().length / 1e6 << " MB packed, " << treeBytes / 1e6 << " MB unpacked\n";
    benchmark::RunSpecifiedBenchmarks();
    // Both are positive only when both combined benchmarks ran, which also rules out dividing by
    // zero. With 6 s for the peer and 3 s for ours it prints 2; above 1 the update engine is
    // faster.
    if (oursSeconds > 0 && peerSeconds > 0) {
        std::cout << "Verify and unpack, speed relative to openssl pkeyutl -verify plus tar -xzf: "
                  << peerSeconds / oursSeconds << "\n";
    }
    benchmark::Shutdown();
    return 0;
}
