/*
 * Builds a text report on a bundle by appending to one string. Checks of the folder, its
 * description file and its kind come first and throw. After them the description supplies the
 * function sections, the program its ops and constant sizes, and metadata.json its op counts. A
 * ModelError from the program, or a failure to read metadata.json, becomes a warning line, so the
 * rest is still printed. Last, metadata.json is compared with the description and the
 * disagreements are listed.
 */
#include "platform/ml/mil/bundle-report.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/ml/mil/bundle-description.hpp"
#include "platform/ml/mil/bundle-layout.hpp"
#include "platform/ml/mil/mil-graph.hpp"
#include "platform/ml/mil/bundle-metadata.hpp"
#include "platform/ml/model-error.hpp"
#include "platform/ml/model.hpp"

namespace platform::mil {
namespace {

// "Float32", as metadata.json names data types.
std::string metadataTypeName(MultiArrayDataType type) {
    switch (type) {
        case MultiArrayDataType::float16: return "Float16";
        case MultiArrayDataType::float32: return "Float32";
        case MultiArrayDataType::float64: return "Double";
        case MultiArrayDataType::int32: return "Int32";
    }
    return {};
}

// Describes how far a shape may vary. Sizes from 1 to 4, exactly 80, and from 1 without an upper
// bound read as "ranged [1...4, 80, 1...]"; enumerated shapes are joined with bars.
std::string constraintText(const MultiArrayConstraint& constraint) {
    const auto& flexible = constraint.shapeConstraint;
    switch (flexible.type) {
        case MultiArrayShapeConstraint::Type::unspecified: return "fixed";
        case MultiArrayShapeConstraint::Type::enumerated: {
            std::vector<std::string> shapes;
            for (const auto& shape : flexible.enumeratedShapes) shapes.push_back(shapeText(shape));
            return fmt::format("enumerated {}", fmt::join(shapes, " | "));
        }
        case MultiArrayShapeConstraint::Type::range: {
            std::vector<std::string> ranges;
            for (const auto& range : flexible.sizeRanges) {
                // Equal bounds leave a single size, printed as one number. The optional is tested
                // before it is read, because a range may have no upper bound.
                if (range.upperBound && *range.upperBound == range.lowerBound) {
                    ranges.push_back(fmt::format("{}", range.lowerBound));
                } else {
                    ranges.push_back(range.upperBound ? fmt::format("{}...{}", range.lowerBound, *range.upperBound)
                                                      : fmt::format("{}...", range.lowerBound));
                }
            }
            return fmt::format("ranged [{}]", fmt::join(ranges, ", "));
        }
    }
    return {};
}

// The defaults pointer may be null, as it is for outputs, and then no default is looked up. A
// feature without a multi-array constraint gets only its role and name, plus the optional mark if
// it has one.
void appendFeatures(std::string& out, const char* role, const FeatureDescriptions& features, const InputDefaults* defaults) {
    for (const auto& [name, feature] : features) {
        out += fmt::format("  {} {}:", role, name);
        if (const auto& constraint = feature.multiArrayConstraint) {
            out += fmt::format(" {} {} {}", dataTypeName(constraint->dataType), shapeText(constraint->shape), constraintText(*constraint));
        }
        if (feature.isOptional) out += ", optional";
        if (defaults) {
            if (auto found = defaults->find(name); found != defaults->end()) out += fmt::format(", default {}", found->second);
        }
        out += '\n';
    }
}

// Where metadata.json says otherwise than coremldata.bin, for one list of features.
void compareFeatures(std::vector<std::string>& warnings, const std::string& function, const char* role,
                     const FeatureDescriptions& declared, const std::vector<MetadataFeature>& summarised) {
    // The comparison runs both ways. This loop finds features that only metadata.json has, and
    // differences in those both have; the loop after it finds features that only the description
    // has.
    for (const auto& feature : summarised) {
        auto found = declared.find(feature.name);
        if (found == declared.end()) {
            warnings.push_back(fmt::format("metadata.json lists the {} {}{}, which coremldata.bin does not declare", role, feature.name, function));
            continue;
        }
        const auto& constraint = found->second.multiArrayConstraint;
        // Without a multi-array constraint there is no type or shape to hold against the summary.
        if (!constraint) continue;
        // An empty field means metadata.json did not say, which is no disagreement.
        if (!feature.dataType.empty() && feature.dataType != metadataTypeName(constraint->dataType)) {
            warnings.push_back(fmt::format("metadata.json gives the {} {}{} the type {}, coremldata.bin {}", role, feature.name, function,
                                           feature.dataType, metadataTypeName(constraint->dataType)));
        }
        // Shapes are compared as text, so the summary has to match shapeText down to the spacing
        // to count as equal.
        if (!feature.shape.empty() && feature.shape != shapeText(constraint->shape)) {
            warnings.push_back(fmt::format("metadata.json gives the {} {}{} the shape {}, coremldata.bin {}", role, feature.name, function,
                                           feature.shape, shapeText(constraint->shape)));
        }
    }
    for (const auto& [name, feature] : declared) {
        bool listed = false;
        for (const auto& entry : summarised) listed = listed || entry.name == name;
        if (!listed) warnings.push_back(fmt::format("metadata.json does not list the {} {}{}", role, name, function));
    }
}

// Gives each state a fixed-shape constraint, so that compareFeatures can treat states just like
// inputs and outputs.
FeatureDescriptions statesAsFeatures(const StateDescription& states) {
    FeatureDescriptions features;
    for (const auto& [name, state] : states) {
        features[name] = {.multiArrayConstraint = MultiArrayConstraint::fixed(state.shape, state.dataType)};
    }
    return features;
}

// Collects disagreements as sentences and never throws over one. The order is format version,
// default function, each function's features, then user-defined metadata.
std::vector<std::string> crossCheck(const BundleDescription& description, const BundleMetadata& metadata) {
    std::vector<std::string> warnings;
    if (metadata.formatVersion && *metadata.formatVersion != description.formatVersion) {
        warnings.push_back(fmt::format("metadata.json gives the format version {}, coremldata.bin {}",
                                       *metadata.formatVersion, description.formatVersion));
    }
    // The default function is compared only when the description lists functions; a
    // single-function bundle has no choice to disagree about.
    if (!description.functions.empty() && metadata.defaultFunctionName != description.defaultFunction) {
        warnings.push_back(fmt::format("metadata.json names the default function \"{}\", coremldata.bin \"{}\"",
                                       metadata.defaultFunctionName, description.defaultFunction));
    }
    for (const auto& summary : metadata.functions) {
        const ModelDescription* declared = description.descriptionOf(summary.name);
        // An unnamed summary holds the top-level schemas. When the description lists functions, it
        // matches none of them, so it is reported as undeclared whatever descriptionOf returned.
        if (!description.functions.empty() && summary.name.empty()) declared = nullptr;
        if (!declared) {
            warnings.push_back(fmt::format("metadata.json lists the function \"{}\", which coremldata.bin does not", summary.name));
            continue;
        }
        // Goes straight after the feature's name in the warnings, as in "the input x of decode".
        // For an unnamed function it is empty and the sentence still reads well.
        const std::string where = summary.name.empty() ? "" : fmt::format(" of {}", summary.name);
        compareFeatures(warnings, where, "input", declared->inputs, summary.inputs);
        compareFeatures(warnings, where, "output", declared->outputs, summary.outputs);
        compareFeatures(warnings, where, "state", statesAsFeatures(declared->states), summary.states);
    }
    // The maps are compared whole, so several differing keys still give one warning. parse keeps
    // only string values, so a value of another type in metadata.json is missing from its side.
    if (metadata.userDefined != description.topLevel.creatorDefinedMetadata) {
        warnings.push_back("metadata.json's user-defined metadata differs from coremldata.bin's");
    }
    return warnings;
}

// The ops of each of the program's functions, those this backend lacks, and (when it has
// them all) the constants' bytes as stored and as held once loaded. A program that cannot be read
// or loaded is a warning: the description above stands on its own.
void appendProgram(std::string& out, const BundleLayout& layout, const std::string& subject) {
    MilProgram program;
    try {
        program = readBundleProgram(layout, subject);
    } catch (const ModelError& error) {
        // Only ModelError is turned into a warning; any other exception leaves bundleReport.
        out += fmt::format("warning: {}\n", error.detail());
        return;
    }
    // One loader serves the graphs of all the functions.
    const auto loader = bundleBlobLoader(layout.root, subject);
    for (const auto& function : program.functions) {
        out += fmt::format("program function {} ({}):\n", function.name, function.opset);
        for (const auto& use : MilGraph::usedOps(function)) out += fmt::format("  op {} (ios{}) x{}\n", use.name, use.revision, use.count);
        if (const auto missing = MilGraph::missingOps(function, OpRegistry::builtIn()); !missing.empty()) {
            out += fmt::format("  this backend lacks: {}\n", opUsesText(missing));
            // A function with missing ops is not built, so it has no constants line. The loop goes
            // on with the next function.
            continue;
        }
        std::vector<OpUse> draws;
        // Picks out the ops whose names begin with "random_", with their counts, for a line of
        // their own.
        for (const auto& use : MilGraph::usedOps(function)) {
            if (use.name.starts_with("random_")) draws.push_back(use);
        }
        if (!draws.empty()) out += fmt::format("  random draws, run only with a configured seed: {}\n", opUsesText(draws));
        // The try is inside the loop, so a function that fails to build costs only its own
        // constants line. The graph is built for its byte counts alone and no prediction is run on
        // it, so the seed of 0 affects no number in the report.
        try {
            // Under the budget a model would load with: a hostile bundle cannot make the
            // report take what its load may not.
            const auto graph = MilGraph::build(function, {.loadBlob = loader, .subject = subject, .randomSeed = 0, .memoryBudget = modelMemoryBudget()});
            out += fmt::format("  constants: {} bytes stored, {} bytes held once loaded ({} of them compressed weights kept packed)\n",
                               graph.storedConstantBytes, graph.constantBytes, graph.packedConstantBytes);
        } catch (const ModelError& error) {
            out += fmt::format("  warning: {}\n", error.detail());
        }
    }
}

// Defaults go to the inputs only. States are printed straight from their buffers, with type and
// shape, since they carry no constraint or default to show.
void appendFunction(std::string& out, const std::string& name, const ModelDescription& description, const InputDefaults* defaults,
                    bool isDefault) {
    out += fmt::format("function {}{}\n", name, isDefault ? " (default)" : "");
    appendFeatures(out, "input", description.inputs, defaults);
    appendFeatures(out, "output", description.outputs, nullptr);
    for (const auto& [state, buffer] : description.states) {
        out += fmt::format("  state {}: {} {}\n", state, dataTypeName(buffer.dataType), shapeText(buffer.shape));
    }
}

}  // namespace

std::string bundleReport(const std::filesystem::path& bundle) {
    std::error_code error;
    if (!std::filesystem::is_directory(bundle, error)) throw ModelError(ModelError::Case::bundleNotFound, bundle.string());
    const auto layout = BundleLayout::detect(bundle);
    // Tested before the kind, so a folder without coremldata.bin is reported as incomplete even
    // when model.espresso.net marks it as a neural network.
    if (!std::filesystem::is_regular_file(layout.descriptionFile(), error)) {
        throw ModelError(ModelError::Case::bundleIncomplete, bundle.string());
    }
    if (layout.kind != BundleKind::mlProgram) {
        // The reason is never empty here, because unsupportedReason has a text for every kind but
        // mlProgram.
        throw ModelError(ModelError::Case::unsupportedBundle, bundle.string(), layout.unsupportedReason());
    }
    const auto description = BundleDescription::read(layout.descriptionFile(), bundle.string());
    std::optional<BundleMetadata> metadata;
    std::string metadataProblem;
    // metadata.json is optional, so whatever goes wrong with it is kept as text and printed near
    // the end. An empty problem together with no metadata means that the file was not found.
    try {
        metadata = BundleMetadata::read(layout.metadataFile());
    } catch (const std::exception& error) {
        metadataProblem = error.what();
    }

    std::string out = fmt::format("bundle: {}\nkind: {}\nformat version: {} (archive version {})\n", bundle.string(),
                                  bundleKindName(layout.kind), description.formatVersion, description.archiveVersion);
    // A description without a function list has its features at the top level; they are shown as
    // one default function called "main".
    if (description.functions.empty()) {
        appendFunction(out, "main", description.topLevel, &description.topLevelDefaults, true);
    } else {
        for (const auto& function : description.functions) {
            appendFunction(out, function.name, function.description, &function.defaults, function.name == description.defaultFunction);
        }
    }
    appendProgram(out, layout, bundle.string());
    const auto& makers = description.topLevel.creatorDefinedMetadata;
    std::vector<std::string> keys;
    for (const auto& [key, value] : makers) keys.push_back(key);
    // Only the keys are printed, not the values the maker stored under them.
    out += fmt::format("metadata keys: {}\n", keys.empty() ? "none" : fmt::format("{}", fmt::join(keys, ", ")));
    // The list holds pointers, so the strings are not copied into it. Empty fields get no line.
    for (const auto& [label, text] : {std::pair{"author", &description.author}, {"version", &description.version},
                                      {"license", &description.license}, {"description", &description.shortDescription}}) {
        if (!text->empty()) out += fmt::format("{}: {}\n", label, *text);
    }

    if (!metadata) {
        // With no metadata there is nothing to count or compare, so the report ends here, saying
        // whether the file was absent or unreadable.
        out += metadataProblem.empty() ? "metadata.json: none\n" : fmt::format("warning: {}\n", metadataProblem);
        return out;
    }
    if (!metadata->computePrecision.empty()) out += fmt::format("compute precision: {}\n", metadata->computePrecision);
    for (const auto& function : metadata->functions) {
        // A function that lists no ops of its own is shown with the top-level histogram.
        const auto& uses = function.operations.empty() ? metadata->operations : function.operations;
        out += function.name.empty() ? "ops (metadata.json):\n" : fmt::format("ops of {} (metadata.json):\n", function.name);
        for (const auto& use : uses) {
            // Revision 0 means that the key named none, so the ios part is left out.
            out += use.revision ? fmt::format("  {} (ios{}) x{}\n", use.name, use.revision, use.count)
                                : fmt::format("  {} x{}\n", use.name, use.count);
        }
    }
    for (const auto& warning : crossCheck(description, *metadata)) out += fmt::format("warning: {}\n", warning);
    return out;
}

}  // namespace platform::mil
