#include "platform/ml/mil/support/mil-family-bundle.hpp"

#include <fmt/format.h>


namespace miltest {

Array& NamedWeights::add(const std::string& name, std::vector<std::int64_t> shape, float scale) {
    return arrays[name] = randomArray(std::move(shape), ++seed, -scale, scale);
}

Array& NamedWeights::shared(const std::string& name, std::vector<std::int64_t> shape, float scale) {
    const auto drawn = arrays.find(name);
    return drawn != arrays.end() ? drawn->second : add(name, std::move(shape), scale);
}

std::string FamilyBundle::weight(const Array& array) {
    std::string sizes;
    for (std::size_t k = 0; k < array.shape.size(); ++k) sizes += (k ? ", " : "") + std::to_string(array.shape[k]);
    return blobLiteral(fmt::format("tensor<fp32, [{}]>", sizes), blobs.addFloats(platform::mil::MilDataType::fp32, array.values));
}

namespace {

platform::mil::BundleDescription describeFlexible(const platform::mil::MilProgram& parsed,
                                                  const std::map<std::string, platform::MultiArrayConstraint>& flexible,
                                                  const std::map<std::string, std::string>& metadata) {
    auto description = describeProgram(parsed);
    for (const auto& [name, constraint] : flexible) description.topLevel.inputs[name].multiArrayConstraint = constraint;
    for (const auto& [key, value] : metadata) description.topLevel.creatorDefinedMetadata[key] = value;
    return description;
}

}  // namespace

platform::mil::BundleDescription FamilyBundle::description(const std::map<std::string, platform::MultiArrayConstraint>& flexible) const {
    return describeFlexible(program.program(), flexible, metadata);
}

void FamilyBundle::write(const std::filesystem::path& bundle, const std::map<std::string, platform::MultiArrayConstraint>& flexible) const {
    MilBundleWriter writer(bundle);
    const auto parsed = program.program();
    const auto described = describeFlexible(parsed, flexible, metadata);
    writer.writeDescription(described);
    writer.writeMetadata(described);
    writer.writeProgram(parsed);
    writer.writeWeights(blobs);
}

void addFilterBankFrontEnd(FamilyBundle& bundle, const Array& filters, int stride) {
    const auto bank = filters.shape.at(0);
    bundle.program.input("tensor<fp32, [1, ?]>", "waveform")
        .op("tensor<fp32, [1, 1, ?]> a = expand_dims(x = waveform, axes = tensor<int32, [1]>([1]))")
        .op(fmt::format("tensor<fp32, [1, {}, ?]> f = conv(x = a, weight = {}, strides = tensor<int32, [1]>([{}]), pad_type = string(\"valid\"), "
                        "dilations = tensor<int32, [1]>([1]), groups = int32(1))",
                        bank, bundle.weight(filters), stride))
        .op(fmt::format("tensor<fp32, [1, {}, ?]> f2 = square(x = f)", bank))
        .op(fmt::format("tensor<fp32, [1, {}, ?]> f3 = add(x = f2, y = fp32(1))", bank))
        .op(fmt::format("tensor<fp32, [1, {}, ?]> l = log(x = f3)", bank))
        .op(fmt::format("tensor<fp32, [1, ?, {}]> features = transpose(x = l, perm = tensor<int32, [3]>([0, 2, 1]))", bank))
        .output("features");
}

platform::MultiArrayConstraint rangedLast(std::vector<std::size_t> fixed, std::size_t upper, platform::MultiArrayDataType type) {
    std::vector<platform::SizeRange> ranges;
    for (const std::size_t size : fixed) ranges.push_back({.lowerBound = size, .upperBound = size});
    ranges.push_back({.lowerBound = 1, .upperBound = upper});
    return platform::MultiArrayConstraint::ranged(ranges, type);
}

}  // namespace miltest
