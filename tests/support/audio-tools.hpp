#pragma once
// Helpers for tests that make audio fixtures with sox and ffmpeg and compare samples.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// Runs a tool found on PATH; throws std::runtime_error carrying its standard error when
// it exits with a non-zero status.
void runTool(const std::vector<std::string>& argv);

// Raw native 32-bit floats.
std::vector<float> readFloats(const std::filesystem::path& path);
void writeFloats(const std::filesystem::path& path, std::span<const float> samples);

// Samples as ffmpeg's command line decodes them: interleaved 32-bit floats.
std::vector<float> decodeWithFfmpeg(const std::filesystem::path& file);

// 10 log10 of reference energy over error energy, over the shorter of the two lengths.
double signalToNoiseDb(std::span<const float> reference, std::span<const float> measured);

}  // namespace testsupport
