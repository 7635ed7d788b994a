/*
 * Builds JSON requests for the fixture script and runs it as a child process: the safetensors
 * helpers turn tensors into request objects, and several files are joined into one array so that a
 * single Python run writes them all.
 */
#include "chatterbox-test-fixtures.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/support.hpp"

namespace sonavel::testing {

void writeChatterboxFixture(std::string_view requestJson) {
    const auto script = testsupport::sourceDirectory() / "tests/sonavel/tts/chatterbox/chatterbox_fixtures.py";
    const auto result = testsupport::runCommand({testsupport::systemPython(), script.string()}, requestJson);
    // ASSERT_EQ returns from this function only, so a caller carries on after a failed run.
    ASSERT_EQ(result.status, 0) << result.error;
}

std::string safetensorsFixtureRequest(const std::filesystem::path& file, const std::vector<FixtureTensor>& tensors) {
    std::vector<std::string> entries;
    // Nine significant digits are enough to recover any float32 value exactly. Names go in
    // unescaped and must hold no quotes or backslashes.
    for (const auto& tensor : tensors)
        entries.push_back(fmt::format(R"("{}": {{"dtype": "{}", "shape": [{}], "values": [{:.9g}]}})", tensor.name, tensor.dtype,
                                      fmt::join(tensor.shape, ", "), fmt::join(tensor.values, ", ")));
    return fmt::format(R"({{"kind": "safetensors", "path": "{}", "tensors": {{{}}}}})", file.string(), fmt::join(entries, ", "));
}

void writeSafetensorsFixtures(const std::vector<std::pair<std::filesystem::path, std::vector<FixtureTensor>>>& files) {
    std::vector<std::string> requests;
    for (const auto& [file, tensors] : files) requests.push_back(safetensorsFixtureRequest(file, tensors));
    writeChatterboxFixture(fmt::format("[{}]", fmt::join(requests, ", ")));
}

}  // namespace sonavel::testing
