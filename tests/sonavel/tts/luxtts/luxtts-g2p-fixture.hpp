#pragma once
// A tiny LuxTTS G2P lexicon and auxiliary file for the tests, the lexicon compressed as raw
// DEFLATE by Python's zlib, the independent writer of the format.

#include <filesystem>
#include <string_view>

namespace sonavel::testing {

struct LuxTtsG2pFiles {
    std::filesystem::path lexicon;
    std::filesystem::path aux;
};

// Writes bytes raw-DEFLATE-compressed (zlib.compressobj(wbits=-15)), or zlib-wrapped.
void writeDeflated(const std::filesystem::path& file, std::string_view bytes, bool zlibWrapped = false);
// The fixture's two files, written into folder.
LuxTtsG2pFiles writeLuxTtsG2pFixture(const std::filesystem::path& folder);

}  // namespace sonavel::testing
