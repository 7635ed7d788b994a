#pragma once
// The model description inside a bundle's coremldata.bin: a small binary header, then the
// description as a protobuf message (inputs, outputs, states, the functions of a
// multifunction bundle with their default, and the maker's metadata). It is the only
// exact source of enumerated shapes, optional inputs and defaults, so the program's own
// signature is checked against it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/model-description.hpp"

namespace platform::mil {

// The value an optional input takes when it is omitted.
using InputDefaults = std::map<std::string, double, std::less<>>;

struct BundleFunctionDescription {
    std::string name{};
    ModelDescription description{};
    InputDefaults defaults{};
    bool operator==(const BundleFunctionDescription&) const = default;
};

struct BundleDescription {
    std::uint32_t archiveVersion = 0;
    int formatVersion = 0;
    // The functions of a multifunction bundle, in the file's order; empty for a bundle of
    // one function, whose description is topLevel.
    std::vector<BundleFunctionDescription> functions{};
    std::string defaultFunction{};  // names one of functions when there are any
    ModelDescription topLevel{};
    InputDefaults topLevelDefaults{};
    // The maker's texts beside the metadata map (which every description holds).
    std::string shortDescription{}, version{}, author{}, license{};
    bool operator==(const BundleDescription&) const = default;

    // The description of a function: its own for a multifunction bundle, else the top
    // level one (whatever the program calls its function). None for a name a
    // multifunction bundle lacks.
    const ModelDescription* descriptionOf(std::string_view function) const;
    const InputDefaults* defaultsOf(std::string_view function) const;

    // Reads coremldata.bin. Throws ModelError for the bundle at subject: damagedBundle for
    // a file that is short, inconsistent or malformed (its detail names the byte),
    // unsupportedBundle for a neural-network bundle and for features of a kind or type
    // this backend does not take.
    static BundleDescription read(const std::filesystem::path& file, const std::string& subject);
    static BundleDescription parse(std::span<const std::uint8_t> bytes, const std::string& subject);
};

}  // namespace platform::mil
