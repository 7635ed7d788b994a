// Writes the model bundle fuzz target's seeds into the folder named on the command line:
// the parser tests' programs ('P' and the text) and descriptions ('D' and coremldata.bin).

#include <filesystem>
#include <fstream>

#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-samples.hpp"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    int index = 0;
    auto write = [&](char kind, const std::string& bytes) {
        std::ofstream(folder / ("seed-" + std::to_string(index++)), std::ios::binary) << kind << bytes;
    };
    for (const auto& [name, text] : miltest::samplePrograms()) write('P', text);
    for (const auto& [name, description] : miltest::sampleDescriptions()) write('D', miltest::encodeCoreMLData(description));
    return 0;
}
