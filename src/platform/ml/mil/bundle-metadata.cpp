/*
 * Turns the text of metadata.json into a BundleMetadata, and does so leniently: the text must be a
 * JSON array whose first element is an object, but below that a missing or mistyped field mostly
 * leaves its member empty. read passes a size limit along with the file and hands the text to
 * parse, which goes through small helpers for strings, flags, feature lists and op counts. Op keys
 * are split into name and revision on the way, so that they can be matched with the program's
 * spelling.
 */
#include "platform/ml/mil/bundle-metadata.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files/regular-file.hpp"

namespace platform::mil {
namespace {

using Json = nlohmann::json;

// 16 MiB, or 16,777,216 bytes. read passes it on with the file; parse sets no limit of its own.
constexpr std::size_t maximumFileSize = 16u << 20;

// Numbers and booleans come back in their JSON spelling, so 17 gives "17" and true gives "true". A
// missing key, null, an array or an object gives an empty string, so callers cannot tell absent
// from empty.
std::string text(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return {};
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number() || found->is_boolean()) return found->dump();
    return {};
}

// The schemas write flags as "0"/"1"; tolerate real booleans and numbers too.
bool flag(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) return false;
    if (found->is_boolean()) return found->get<bool>();
    if (found->is_number()) return found->get<double>() != 0;
    // Of the strings only "1" counts as set; "true" does not.
    return found->is_string() && found->get<std::string>() == "1";
}

std::vector<MetadataFeature> schema(const Json& object, const char* key) {
    std::vector<MetadataFeature> features;
    auto found = object.find(key);
    if (found == object.end() || !found->is_array()) return features;
    for (const auto& entry : *found) {
        // Entries that are not objects are skipped, so the list can be shorter than the array. An
        // object that lacks some fields is still added, with those members empty or false.
        if (!entry.is_object()) continue;
        features.push_back({.name = text(entry, "name"),
                            .type = text(entry, "type"),
                            .dataType = text(entry, "dataType"),
                            .shape = text(entry, "shape"),
                            .isOptional = flag(entry, "isOptional"),
                            .hasShapeFlexibility = flag(entry, "hasShapeFlexibility"),
                            .shapeFlexibility = text(entry, "shapeFlexibility")});
    }
    return features;
}

std::vector<OpUse> histogram(const Json& object, const char* key) {
    std::vector<OpUse> uses;
    auto found = object.find(key);
    if (found == object.end() || !found->is_object()) return uses;
    for (const auto& [name, count] : found->items()) {
        OpUse use = histogramKey(name);
        // A count that is not an integer, such as 2.5 or "2", becomes 0, and the op stays in the
        // list.
        use.count = count.is_number_unsigned() || count.is_number_integer() ? count.get<std::size_t>() : 0;
        uses.push_back(std::move(use));
    }
    // The JSON object is walked by its raw keys, where "Ios16.relu" comes before "Ios17.conv".
    // Sorting after the keys are split puts conv first, and keeps the revisions of one op together
    // in rising order.
    std::sort(uses.begin(), uses.end(), [](const OpUse& a, const OpUse& b) {
        return std::tie(a.name, a.revision) < std::tie(b.name, b.revision);
    });
    return uses;
}

}  // namespace

std::string snakeCaseOpName(std::string_view camelCase) {
    std::string result;
    for (char c : camelCase) {
        // Each capital starts a new word, so a run of them is split letter by letter: "LSTM" gives
        // "l_s_t_m". The casts to unsigned char are needed because isupper and tolower are
        // undefined for negative values.
        if (std::isupper(static_cast<unsigned char>(c))) {
            if (!result.empty()) result += '_';
            result += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else {
            result += c;
        }
    }
    return result;
}

// For "Ios17.conv" the dot is at 5, the characters at 3 and 4 give 17, and "conv" remains. A key
// that does not fit this pattern keeps its whole text and revision 0, so "Foo.bar" becomes
// "foo.bar".
OpUse histogramKey(std::string_view key) {
    OpUse use;
    const auto dot = key.find('.');
    if (dot != std::string_view::npos && key.size() > 3 && key.substr(0, 3) == "Ios") {
        int revision = 0;
        // False for "Ios.conv", where the dot is at 3 and no digit stands before it.
        bool digits = dot > 3;
        for (std::size_t k = 3; k < dot; ++k) {
            // Testing the size before the next digit is added bounds the revision at 1000 * 10 + 9
            // = 10009, so a long row of digits cannot overflow the int.
            if (!std::isdigit(static_cast<unsigned char>(key[k])) || revision > 1000) {
                digits = false;
                break;
            }
            revision = revision * 10 + (key[k] - '0');
        }
        if (digits) {
            use.revision = revision;
            key.remove_prefix(dot + 1);
        }
    }
    use.name = snakeCaseOpName(key);
    return use;
}

BundleMetadata BundleMetadata::parse(const std::string& source) {
    // With exceptions turned off, bad input gives a discarded value, which the next line turns
    // into this module's own message.
    Json document = Json::parse(source, nullptr, false);
    if (document.is_discarded()) throw std::runtime_error("metadata.json is not valid JSON");
    // The test for empty must come before front(), which is undefined on an empty array. Elements
    // after the first are ignored.
    if (!document.is_array() || document.empty() || !document.front().is_object()) {
        throw std::runtime_error("metadata.json is not an array of model objects");
    }
    const Json& model = document.front();
    BundleMetadata metadata;
    // The key metadata.json gives the format version under.
    if (auto found = model.find("specificationVersion"); found != model.end() && found->is_number_integer()) {
        metadata.formatVersion = found->get<int>();
    }
    metadata.computePrecision = text(model, "computePrecision");
    metadata.storagePrecision = text(model, "storagePrecision");
    if (auto found = model.find("modelType"); found != model.end() && found->is_object()) metadata.modelType = text(*found, "name");
    if (auto found = model.find("userDefinedMetadata"); found != model.end() && found->is_object()) {
        for (const auto& [key, value] : found->items()) {
            if (value.is_string()) metadata.userDefined[key] = value.get<std::string>();
        }
    }
    metadata.operations = histogram(model, "mlProgramOperationTypeHistogram");
    metadata.defaultFunctionName = text(model, "defaultFunctionName");
    // An empty functions array is treated like a missing one and takes the branch below.
    if (auto found = model.find("functions"); found != model.end() && found->is_array() && !found->empty()) {
        for (const auto& entry : *found) {
            if (!entry.is_object()) continue;
            metadata.functions.push_back({.name = text(entry, "name"),
                                          .inputs = schema(entry, "inputSchema"),
                                          .outputs = schema(entry, "outputSchema"),
                                          .states = schema(entry, "stateSchema"),
                                          .operations = histogram(entry, "mlProgramOperationTypeHistogram")});
        }
    } else {
        // Uses the top-level histogram read above, so metadata.operations has to be filled before
        // this point.
        metadata.functions.push_back({.inputs = schema(model, "inputSchema"),
                                      .outputs = schema(model, "outputSchema"),
                                      .states = schema(model, "stateSchema"),
                                      .operations = metadata.operations});
    }
    return metadata;
}

std::optional<BundleMetadata> BundleMetadata::read(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return std::nullopt;
    try {
        return parse(readRegularFile(file, maximumFileSize));
    } catch (const FileReadError& failure) {
        // Only read failures are reworded here; the errors parse throws pass through with their
        // own text.
        throw std::runtime_error(fmt::format("metadata.json cannot be read: {}", failure.reason()));
    }
}

}  // namespace platform::mil
