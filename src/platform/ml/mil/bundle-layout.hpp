#pragma once
// What kind of compiled bundle a folder holds, from its files alone: an ML Program (the
// program as text in model.mil, its description in coremldata.bin, weights beside them),
// an older neural-network bundle, or a pipeline of several models. Only ML Programs run
// here; the other two are recognised so that they can be refused with their reason
// instead of being passed on to backends that would not know them either.

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform::mil {

enum class BundleKind {
    mlProgram,      // coremldata.bin starting with the word 502, and model.mil at the root
    neuralNetwork,  // model.espresso.net, or coremldata.bin starting with the word 500
    pipeline,       // model0/ holding a model, and no model.mil at the root
    other,          // not a compiled bundle of this format
};

struct BundleLayout {
    static constexpr std::uint32_t programKind = 502;
    static constexpr std::uint32_t neuralNetworkKind = 500;

    std::filesystem::path root{};
    BundleKind kind = BundleKind::other;

    static BundleLayout detect(const std::filesystem::path& bundle);

    std::filesystem::path descriptionFile() const { return root / "coremldata.bin"; }
    std::filesystem::path programFile() const { return root / "model.mil"; }
    std::filesystem::path metadataFile() const { return root / "metadata.json"; }
    // Why a bundle of this kind does not run here; empty for an ML Program.
    std::string unsupportedReason() const;
};

// "ML Program", "neural network", "pipeline" or "not a compiled bundle".
std::string bundleKindName(BundleKind kind);

}  // namespace platform::mil
