/*
 * Runs command-line audio tools and moves samples between files, pipes and float vectors, treating
 * them as raw bytes in native order. A tool that exits with a failure becomes an exception with
 * its error text.
 */
#include "support/audio-tools.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "support/support.hpp"

namespace testsupport {

// argv must not be empty, since its first entry names the tool.
void runTool(const std::vector<std::string>& argv) {
    CommandResult result = runCommand(argv);
    if (result.status != 0) throw std::runtime_error(argv.front() + " failed: " + result.error);
}

std::vector<float> readFloats(const std::filesystem::path& path) {
    std::string bytes = readFile(path);
    // The division drops up to three stray bytes at the end, so the copy never reads past the
    // data.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

void writeFloats(const std::filesystem::path& path, std::span<const float> samples) {
    writeFile(path, std::string_view(reinterpret_cast<const char*>(samples.data()), samples.size_bytes()));
}

std::vector<float> decodeWithFfmpeg(const std::filesystem::path& file) {
    // No rate or channel count is requested, so both stay as they are in the file.
    CommandResult result = runCommand({"ffmpeg", "-v", "error", "-i", file.string(), "-f", "f32le", "-"});
    if (result.status != 0) throw std::runtime_error("ffmpeg could not decode " + file.string() + ": " + result.error);
    std::vector<float> samples(result.output.size() / sizeof(float));
    std::memcpy(samples.data(), result.output.data(), samples.size() * sizeof(float));
    return samples;
}

double signalToNoiseDb(std::span<const float> reference, std::span<const float> measured) {
    std::size_t count = std::min(reference.size(), measured.size());
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < count; ++i) {
        signal += double(reference[i]) * reference[i];
        double difference = double(reference[i]) - measured[i];
        noise += difference * difference;
    }
    // Equal samples give infinity, and so does an empty span, as nothing is compared.
    if (noise == 0) return std::numeric_limits<double>::infinity();
    // A reference of 1.0 measured as 0.9 gives 1 / 0.01, or 20 dB.
    return 10 * std::log10(signal / noise);
}

}  // namespace testsupport
