/*
 * Makes a uniquely named temporary folder that lives as long as its owner, and writes silent audio
 * files.
 */
#include "quillbay/harness/private-folder.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "sonavel/shared/audio-wav.hpp"

namespace quillbay::harness {

namespace fs = std::filesystem;

PrivateFolder::PrivateFolder(const std::string& stem) {
    std::string pattern = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in the string itself, so the pattern holds the real path
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no folder for " + stem + " in " + fs::temp_directory_path().string());
    path = pattern;
}

PrivateFolder::~PrivateFolder() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void writeSilence(const fs::path& file, std::size_t frames, double rate) {
    std::ofstream out(file, std::ios::binary);
    out << sonavel::AudioWAV::data(std::vector<float>(frames), rate, false);
    if (!out) throw std::runtime_error("could not write silence at " + file.string());
}

}  // namespace quillbay::harness
