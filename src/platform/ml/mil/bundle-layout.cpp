/*
 * Tells which kind of compiled bundle a folder holds by testing for a few marker files and reading
 * the first four bytes of its description file. The kind stays other when no test matches, and two
 * functions turn it into words for messages.
 */
#include "platform/ml/mil/bundle-layout.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>

namespace platform::mil {
namespace {

namespace fs = std::filesystem;

// Puts the word together as little-endian: the bytes F6 01 00 00 give 0x1F6, which is 502. A
// missing file or one under four bytes gives none, which equals neither kind constant.
std::optional<std::uint32_t> firstWord(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    std::array<unsigned char, 4> bytes{};
    if (!stream.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) return std::nullopt;
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool isFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

}  // namespace

BundleLayout BundleLayout::detect(const fs::path& bundle) {
    BundleLayout layout{.root = bundle};
    const auto word = firstWord(layout.descriptionFile());
    const bool hasProgram = isFile(layout.programFile());
    // The order of the tests matters: a neural-network marker wins even when model.mil is present,
    // and a model.mil at the root rules out a pipeline. With model.mil but some other first word,
    // the kind stays other.
    if (isFile(bundle / "model.espresso.net") || word == neuralNetworkKind) {
        layout.kind = BundleKind::neuralNetwork;
    } else if (!hasProgram && (isFile(bundle / "model0" / "model.mil") || isFile(bundle / "model0" / "coremldata.bin"))) {
        layout.kind = BundleKind::pipeline;
    } else if (hasProgram && word == programKind) {
        layout.kind = BundleKind::mlProgram;
    }
    return layout;
}

std::string BundleLayout::unsupportedReason() const {
    switch (kind) {
        case BundleKind::neuralNetwork: return "neural-network bundle, not an ML Program";
        case BundleKind::pipeline: return "pipeline bundle (several chained models), not supported";
        case BundleKind::other: return "not a compiled ML Program bundle";
        case BundleKind::mlProgram: return {};
    }
    return {};
}

std::string bundleKindName(BundleKind kind) {
    switch (kind) {
        case BundleKind::mlProgram: return "ML Program";
        case BundleKind::neuralNetwork: return "neural network";
        case BundleKind::pipeline: return "pipeline";
        case BundleKind::other: return "not a compiled bundle";
    }
    return {};
}

}  // namespace platform::mil
