// A HiFi-GAN-style upsampling block on the ML Program backend against torch in the same
// run, one thread (run with QUILLBAY_ML_THREADS=1): 128 channels of 2,756 frames through a
// transposed conv x8 (kernel 16) to 64 channels of 22,048 samples, about a second of audio
// at 22.05 kHz, then three residual units of snake (x + sin²(a·x) / a, per channel) and a
// dilated conv (kernel 3, dilations 1, 3, 5). Counter torchMs: the median of five.

#include <benchmark/benchmark.h>

#include "bench-report.hpp"

#include <fmt/format.h>

#include "platform/ml/mil/mil-program-backend.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-oracle.hpp"
#include "support/support.hpp"

namespace {

// Writes a program as text, op by op, with its weights in a separate blob file, loads the pair as
// a model and times predictions on one fixed input. Ops are linked by name alone: each op's text
// names the results it reads, and previous carries the name of the latest signal from one residual
// unit to the next. Once the timed loop is over, a Python script runs the equivalent torch block
// and its time is added as a counter.
const int described = benchreport::describe("torch on one thread, the same weights (torchMs)",
                                              "ours: mean real time per iteration (Time); torch: one run then the median of five",
                                              benchreport::modelPoolThreads() + " (run with QUILLBAY_ML_THREADS=1 to compare); torch 1");

constexpr std::int64_t blockIn = 128, blockOut = 64, blockFrames = 2756, blockStride = 8, blockKernel = 16;
// The transposed conv multiplies the length by its stride: 2,756 × 8 = 22,048. Every later op
// keeps that length, so one type string serves them all.
constexpr std::int64_t blockSamples = blockFrames * blockStride;
constexpr int blockDilations[] = {1, 3, 5};

// The sizes are written out again here and must follow the constants above. padding=4 is (16 - 8)
// / 2, which gives (2,756 - 1) × 8 - 2 × 4 + 16 = 22,048 samples, the length declared for y0. np
// and median are not defined in the script, so whatever runs it has to supply them.
constexpr const char* blockPeer = R"(
import torch
import torch.nn.functional as F
rng = np.random.default_rng(1)
t = lambda *shape: torch.from_numpy(rng.uniform(-0.1, 0.1, shape).astype(np.float32))
x = t(1, 128, 2756)
up, upb = t(128, 64, 16), t(64)
units = [(t(64, 64, 3), t(64), torch.from_numpy(rng.uniform(0.5, 1.5, (1, 64, 1)).astype(np.float32)), d) for d in (1, 3, 5)]
def block():
    y = F.conv_transpose1d(x, up, upb, stride=8, padding=4)
    for w, b, a, d in units:
        s = y + torch.sin(a * y) ** 2 / a
        y = y + F.conv1d(s, w, b, padding=d, dilation=d)
    return y
)";

void synthesisBlock(benchmark::State& state) {
    platform::registerMilProgramBackend();
    testsupport::TemporaryFolder folder;
    miltest::BlobFileWriter blobs;
    // Stores random values and returns the literal that refers to them. count must be the product
    // of the dimensions in shape, as the two are passed separately. Calls made as arguments of one
    // fmt::format may run in any order, which does no harm because each literal is built from its
    // own addFloats result.
    auto blob = [&](const std::string& shape, std::size_t count, std::uint32_t seed, float low, float high) {
        return miltest::blobLiteral("tensor<fp32, " + shape + ">", blobs.addFloats(platform::mil::MilDataType::fp32, miltest::randomValues(count, seed, low, high)));
    };
    const std::string audio = fmt::format("tensor<fp32, [1, {}, {}]>", blockOut, blockSamples);
    miltest::ProgramBuilder program("ios17");
    program.input(fmt::format("tensor<fp32, [1, {}, {}]>", blockIn, blockFrames), "x");
    // The transposed conv's weight is laid out [in, out, kernel], whereas the convs below take
    // [out, in, kernel].
    program.op(fmt::format("{} y0 = conv_transpose(x = x, weight = {}, bias = {}, strides = tensor<int32, [1]>([{}]), pad_type = string(\"same\"))", audio,
                           blob(fmt::format("[{}, {}, {}]", blockIn, blockOut, blockKernel), blockIn * blockOut * blockKernel, 1, -0.1f, 0.1f),
                           blob(fmt::format("[{}]", blockOut), blockOut, 2, -0.1f, 0.1f), blockStride));
    std::string previous = "y0";
    for (int unit = 0; unit < 3; ++unit) {
        const int d = blockDilations[unit];
        // The range 0.5 to 1.5 keeps alpha away from zero, as real_div divides by it below. The
        // literal is used twice, so the mul and the division read the same stored values; its
        // shape [1, 64, 1] broadcasts one value per channel over the samples.
        const std::string alpha = blob(fmt::format("[1, {}, 1]", blockOut), blockOut, 10 + unit, 0.5f, 1.5f);
        const std::string u = std::to_string(unit);
        program.op(fmt::format("{} ax{} = mul(x = {}, y = {})", audio, u, previous, alpha));
        program.op(fmt::format("{} sn{} = sin(x = ax{})", audio, u, u));
        program.op(fmt::format("{} sq{} = square(x = sn{})", audio, u, u));
        program.op(fmt::format("{} dv{} = real_div(x = sq{}, y = {})", audio, u, u, alpha));
        program.op(fmt::format("{} sk{} = add(x = {}, y = dv{})", audio, u, previous, u));
        // With kernel 3, "same" padding adds d samples on each side, as padding=d does in the
        // script: dilation 5 reaches 5 samples either way and the length stays 22,048.
        program.op(fmt::format("{} cv{} = conv(x = sk{}, weight = {}, bias = {}, dilations = tensor<int32, [1]>([{}]), pad_type = string(\"same\"))", audio, u,
                               u, blob(fmt::format("[{0}, {0}, 3]", blockOut), blockOut * blockOut * 3, 20 + unit, -0.1f, 0.1f),
                               blob(fmt::format("[{}]", blockOut), blockOut, 30 + unit, -0.1f, 0.1f), d));
        program.op(fmt::format("{} y{} = add(x = {}, y = cv{})", audio, unit + 1, previous, u));
        previous = "y" + std::to_string(unit + 1);
    }
    program.output(previous);
    // The blob bytes are taken only here, after the last blob() call, so that they hold every
    // weight the program text refers to.
    auto model = miltest::writeAndLoad(folder / "Block.mlmodelc", program, miltest::describeProgram(program.program()), blobs.bytes());
    const platform::DictionaryFeatureProvider features({{"x", miltest::multiArray(miltest::randomArray({1, blockIn, blockFrames}, 3, -0.1f, 0.1f))}});
    for (auto _ : state) {
        auto outputs = model.prediction(features);
        benchmark::DoNotOptimize(outputs);
    }
    state.counters["torchMs"] = miltest::timePeerScript(blockPeer, {"median(block)"})[0];
}

BENCHMARK(synthesisBlock)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
