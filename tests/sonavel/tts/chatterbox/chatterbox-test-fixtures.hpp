#pragma once
// Fixture files of the Chatterbox tests, written by chatterbox_fixtures.py under Debian's
// Python, so that the readers meet files they did not write themselves.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sonavel::testing {

// Runs the fixture script with one JSON request (see the script); fails the test on error.
void writeChatterboxFixture(std::string_view requestJson);

// One tensor of a safetensors fixture: values written in dtype (F32, F16, I32).
struct FixtureTensor {
    std::string name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::vector<double> values;
};

// The request for a well-formed safetensors file of these tensors, in order.
std::string safetensorsFixtureRequest(const std::filesystem::path& file, const std::vector<FixtureTensor>& tensors);
// Writes such files in one run of the script.
void writeSafetensorsFixtures(const std::vector<std::pair<std::filesystem::path, std::vector<FixtureTensor>>>& files);

}  // namespace sonavel::testing
