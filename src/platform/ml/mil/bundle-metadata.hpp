#pragma once
// The JSON summary a compiler writes beside a bundle's description (metadata.json): the
// feature schemas, the functions of a multifunction bundle and the op histogram. It is
// only a cross-check and a way to refuse a bundle early: never required, and never the
// authority where it disagrees with coremldata.bin or the program.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::mil {

// An op as the histogram counts it: the program's name, and the opset revision of its
// definition (17 for "Ios17.conv"; 0 when the key names none).
struct OpUse {
    std::string name{};
    int revision = 0;
    std::size_t count = 0;
    bool operator==(const OpUse&) const = default;
};

struct MetadataFeature {
    std::string name{};
    std::string type{};      // "MultiArray" or "State"
    std::string dataType{};  // "Float16", "Float32", "Double", "Int32"
    std::string shape{};     // "[1, 80, 3000]"
    bool isOptional = false;
    bool hasShapeFlexibility = false;
    std::string shapeFlexibility{};  // "1...4 × 4"
    bool operator==(const MetadataFeature&) const = default;
};

struct MetadataFunction {
    std::string name{};  // empty for the schemas of a single-function bundle
    std::vector<MetadataFeature> inputs{}, outputs{}, states{};
    std::vector<OpUse> operations{};
};

struct BundleMetadata {
    std::optional<int> formatVersion;
    std::string computePrecision, storagePrecision, modelType;
    std::map<std::string, std::string, std::less<>> userDefined;
    // The functions listed, or one unnamed function made from the top-level schemas.
    std::vector<MetadataFunction> functions;
    std::string defaultFunctionName;
    std::vector<OpUse> operations;  // the top-level histogram, by op name

    // None when the bundle has no metadata.json. Throws std::runtime_error with the reason
    // when it has one that cannot be read as such.
    static std::optional<BundleMetadata> read(const std::filesystem::path& file);
    static BundleMetadata parse(const std::string& text);
};

// "constexprLutToDense" as the program spells it: "constexpr_lut_to_dense".
std::string snakeCaseOpName(std::string_view camelCase);
// "Ios17.conv" as {"conv", 17}.
OpUse histogramKey(std::string_view key);

}  // namespace platform::mil
