#pragma once
// A folder of a harness's own under the temporary directory, removed with everything in it
// when the value goes.

#include <cstddef>
#include <filesystem>
#include <string>

namespace quillbay::harness {

struct PrivateFolder {
    std::filesystem::path path;
    // Throws std::runtime_error when no folder can be made; the name starts with stem.
    explicit PrivateFolder(const std::string& stem);
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();
};

// Writes frames of silence, 16-bit mono WAV at rate; throws std::runtime_error when it cannot.
void writeSilence(const std::filesystem::path& file, std::size_t frames, double rate);

}  // namespace quillbay::harness
