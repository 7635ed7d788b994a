/*
 * Decodes coremldata.bin into a BundleDescription, refusing input that is inconsistent or of an
 * unsupported kind. BundleDescription::read loads the file and hands its bytes to parse, which
 * runs a DescriptionParser over them. The parser checks the fixed header and the trailing records
 * before it walks the protobuf message between them. Features are first collected as raw lists and
 * turned into ModelDescriptions only once the whole message has been read, because metadata and
 * names may come after the fields that need them. descriptionOf and defaultsOf then look up the
 * result by function name.
 */
#include "platform/ml/mil/bundle-description.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "platform/files/regular-file.hpp"
#include "platform/ml/mil/bundle-layout.hpp"
#include "platform/ml/mil/protobuf-reader.hpp"
#include "platform/ml/model-error.hpp"

namespace platform::mil {
namespace {

// 83 bytes: the last header field, the 8-byte description length at 0x4b, ends exactly here, where
// the protobuf message begins.
constexpr std::size_t headerSize = 0x53;
constexpr std::size_t trailerSize = 16;
// A description is a few kilobytes; this bounds what a damaged file can make us read.
constexpr std::size_t maximumFileSize = 64u << 20;

// What a feature's kind and type say, before it is filed as an input, output or state.
struct Feature {
    std::string name;
    FeatureDescription description;
    // Set only when the type was a state (field 8). describe compares it with the list the feature
    // came from, so a state among the inputs or an array among the states is refused.
    std::optional<StateBufferDescription> state;
    // readArray fills this in for whatever array it reads, but describe keeps it only for inputs.
    std::optional<double> defaultValue;
};

// Features in file order with duplicates still present; describe rejects a name repeated within
// one list.
struct FeatureLists {
    std::vector<Feature> inputs, outputs, states;
};

// Serves a single parse: functionLists_ is never cleared and must line up index by index with the
// functions of the result. It keeps a reference to subject, which has to outlive it.
class DescriptionParser {
public:
    explicit DescriptionParser(const std::string& subject) : subject_(subject) {}

    // Being noreturn, this and unsupported let callers go on without a return or break, as the
    // type code switch in readArray does.
    [[noreturn]] void damaged(const std::string& what) const {
        throw ModelError(ModelError::Case::damagedBundle, subject_, "coremldata.bin " + what);
    }
    [[noreturn]] void unsupported(const std::string& what) const {
        throw ModelError(ModelError::Case::unsupportedBundle, subject_, what);
    }

    BundleDescription parse(std::span<const std::uint8_t> bytes) {
        BundleDescription result;
        // This must come first: the fixed-offset reads below and the subtraction bytes.size() -
        // headerSize rely on at least 83 bytes.
        if (bytes.size() < headerSize) damaged(fmt::format("is truncated at byte {}", bytes.size()));
        const std::uint32_t kind = word32(bytes, 0);
        // Tested before the general kind check so that a neural-network bundle is reported as
        // unsupported rather than damaged.
        if (kind == BundleLayout::neuralNetworkKind) unsupported(BundleLayout{.kind = BundleKind::neuralNetwork}.unsupportedReason());
        if (kind != BundleLayout::programKind) damaged(fmt::format("starts with the model kind {}, not 502", kind));
        result.archiveVersion = word32(bytes, 4);
        // The tag is stored as a 64-bit length, 7, at byte 28, followed by its characters at bytes
        // 36 to 42. The fixed offsets after it hold only for a tag of that length.
        if (word64(bytes, 0x1c) != 7 || std::memcmp(bytes.data() + 0x24, "generic", 7) != 0) {
            damaged("lacks the \"generic\" tag at byte 36");
        }
        result.formatVersion = bytes[0x2b];
        const std::uint64_t length = word64(bytes, 0x4b);
        // Compared against the bytes that remain, not as headerSize + length, since a huge length
        // would wrap around in that sum and pass.
        if (length > bytes.size() - headerSize) damaged(fmt::format("is truncated at byte {}", bytes.size()));
        const std::size_t end = headerSize + static_cast<std::size_t>(length);
        // One record per function follows; their count is not relied on, but a record cut
        // short means the file is.
        const std::size_t rest = bytes.size() - end;
        // With a length of 100 in a file of 215 bytes, end is 183 and the remaining 32 bytes are
        // two records, at 183 and 199. No records at all is accepted too.
        if (rest % trailerSize != 0) damaged(fmt::format("is truncated at byte {}", bytes.size()));
        for (std::size_t offset = end; offset < bytes.size(); offset += trailerSize) {
            if (word32(bytes, offset) != BundleLayout::programKind) {
                damaged(fmt::format("has a function record without the word 502 at byte {}", offset));
            }
        }
        try {
            readModelDescription(ProtobufReader(bytes.subspan(headerSize, static_cast<std::size_t>(length))), result);
        } catch (const ProtobufError& error) {
            // The error's offset counts from the start of the description, so headerSize is added
            // to name a position in the file: offset 10 is reported as byte 93.
            damaged(fmt::format("has a malformed description at byte {}: {}", headerSize + error.offset(), error.what()));
        }
        return result;
    }

private:
    // Little-endian whatever the host's byte order, and free of alignment demands: the bytes F6 01
    // 00 00 give 0x1F6, which is 502. The caller must ensure that four bytes exist at offset.
    static std::uint32_t word32(std::span<const std::uint8_t> bytes, std::size_t offset) {
        std::uint32_t value = 0;
        for (int k = 0; k < 4; ++k) value |= static_cast<std::uint32_t>(bytes[offset + k]) << (8 * k);
        return value;
    }
    static std::uint64_t word64(std::span<const std::uint8_t> bytes, std::size_t offset) {
        std::uint64_t value = 0;
        // Widening before the shift matters: a byte would otherwise be promoted to int, where
        // shifts of 32 and more are undefined.
        for (int k = 0; k < 8; ++k) value |= static_cast<std::uint64_t>(bytes[offset + k]) << (8 * k);
        return value;
    }

    void readModelDescription(ProtobufReader reader, BundleDescription& result) {
        FeatureLists topLevel;
        std::map<std::string, std::string, std::less<>> metadata;
        ProtobufReader::Field field;
        while (reader.next(field)) {
            switch (field.number) {
                case 1: topLevel.inputs.push_back(readFeature(reader.nested(field), "input")); break;
                case 10: topLevel.outputs.push_back(readFeature(reader.nested(field), "output")); break;
                case 13: topLevel.states.push_back(readFeature(reader.nested(field), "state")); break;
                case 20: {
                    // The name goes into the result and the lists into functionLists_ in the same
                    // step, which keeps the two vectors parallel for the loop further down.
                    auto [name, lists] = readFunction(reader.nested(field));
                    result.functions.push_back({.name = name});
                    functionLists_.push_back(std::move(lists));
                    break;
                }
                case 21: result.defaultFunction = reader.string(field); break;
                case 100: readMetadata(reader.nested(field), result, metadata); break;
                default: break;
            }
        }
        // The top-level lists count only for a bundle without a function list.
        result.topLevel = describe(topLevel, metadata, result.topLevelDefaults);
        // Runs after the field loop so that every function gets the complete metadata map, even
        // when field 100 follows the functions.
        for (std::size_t k = 0; k < result.functions.size(); ++k) {
            auto& function = result.functions[k];
            function.description = describe(functionLists_[k], metadata, function.defaults);
            // Comparing with the earlier entries alone finds each pair once; descriptionOf returns
            // the first match, so a second function of the same name could never be reached.
            for (std::size_t other = 0; other < k; ++other) {
                if (result.functions[other].name == function.name) damaged(fmt::format("lists the function {} twice", function.name));
            }
        }
        // A function list without a default also fails here: defaultFunction stays empty, and
        // readFunction lets no empty name through. Without functions the default is not checked.
        if (!result.functions.empty()) {
            const bool known = std::any_of(result.functions.begin(), result.functions.end(),
                                           [&](const auto& function) { return function.name == result.defaultFunction; });
            if (!known) damaged(fmt::format("names the default function \"{}\", which it does not list", result.defaultFunction));
        }
    }

    std::pair<std::string, FeatureLists> readFunction(ProtobufReader reader) {
        std::string name;
        FeatureLists lists;
        ProtobufReader::Field field;
        while (reader.next(field)) {
            switch (field.number) {
                case 1: name = reader.string(field); break;
                case 2: lists.inputs.push_back(readFeature(reader.nested(field), "input")); break;
                case 3: lists.outputs.push_back(readFeature(reader.nested(field), "output")); break;
                case 6: lists.states.push_back(readFeature(reader.nested(field), "state")); break;
                default: break;
            }
        }
        // Checked after the loop because the name may follow the features within the message.
        if (name.empty()) damaged("lists a function without a name");
        return {std::move(name), std::move(lists)};
    }

    // Turns raw lists into a description with its own copy of the metadata. Inputs, outputs and
    // states go into separate maps, so an input and an output may share a name while two inputs
    // may not.
    ModelDescription describe(const FeatureLists& lists, const std::map<std::string, std::string, std::less<>>& metadata,
                              InputDefaults& defaults) const {
        ModelDescription description;
        description.creatorDefinedMetadata = metadata;
        auto file = [&](FeatureDescriptions& into, const Feature& feature, const char* role) {
            // emplace leaves an existing entry alone and reports it through second, which is how a
            // duplicate is noticed instead of silently replacing the first.
            if (!into.emplace(feature.name, feature.description).second) {
                damaged(fmt::format("declares the {} {} twice", role, feature.name));
            }
        };
        for (const auto& feature : lists.inputs) {
            if (feature.state) unsupported(fmt::format("input {} is a state, not a multi-array", feature.name));
            file(description.inputs, feature, "input");
            // Stored whether or not the feature is marked optional; an input without a default
            // gets no entry, so absence and a default of 0 stay distinct.
            if (feature.defaultValue) defaults[feature.name] = *feature.defaultValue;
        }
        for (const auto& feature : lists.outputs) {
            if (feature.state) unsupported(fmt::format("output {} is a state, not a multi-array", feature.name));
            file(description.outputs, feature, "output");
        }
        for (const auto& feature : lists.states) {
            if (!feature.state) unsupported(fmt::format("state {} is not a state of a multi-array", feature.name));
            if (!description.states.emplace(feature.name, *feature.state).second) {
                damaged(fmt::format("declares the state {} twice", feature.name));
            }
        }
        return description;
    }

    Feature readFeature(ProtobufReader reader, const char* role) {
        Feature feature;
        std::optional<ProtobufReader::Field> type;
        ProtobufReader::Field field;
        while (reader.next(field)) {
            if (field.number == 1) feature.name = reader.string(field);
            // Only remembered here and decoded after the loop: the messages of readFeatureType
            // need the name, which may come later. If the type is repeated, the last one counts.
            if (field.number == 3) type = field;
        }
        if (feature.name.empty()) damaged(fmt::format("declares an {} without a name", role));
        if (!type) unsupported(fmt::format("{} {} has no type", role, feature.name));
        readFeatureType(reader.nested(*type), role, feature);
        return feature;
    }

    void readFeatureType(ProtobufReader reader, const char* role, Feature& feature) {
        // Indexed by field number, so the positions must stay as they are, including the unused
        // first entry and the one for 5, which the condition below excludes.
        static constexpr const char* kinds[] = {"", "int64", "double", "string", "image", "multi-array", "dictionary", "sequence"};
        bool typed = false;
        ProtobufReader::Field field;
        while (reader.next(field)) {
            if (field.number >= 1 && field.number <= 7 && field.number != 5) {
                unsupported(fmt::format("{} {} is of the {} kind, not a multi-array", role, feature.name, kinds[field.number]));
            }
            if (field.number == 5) {
                feature.description.multiArrayConstraint = readArray(reader.nested(field), role, feature);
                typed = true;
            } else if (field.number == 8) {
                auto state = reader.nested(field);
                ProtobufReader::Field member;
                while (state.next(member)) {
                    // A state that wraps no array leaves typed false and is refused after the
                    // loop.
                    if (member.number != 1) continue;
                    auto array = readArray(state.nested(member), role, feature);
                    // Only shape and data type survive for a state; any shape constraint that
                    // readArray found is dropped.
                    feature.state = StateBufferDescription{.shape = array.shape, .dataType = array.dataType};
                    typed = true;
                }
            } else if (field.number == 1000) {
                feature.description.isOptional = reader.boolean(field);
            }
        }
        // The optional flag alone does not count as a type, and unknown field numbers are skipped,
        // so both end here.
        if (!typed) unsupported(fmt::format("{} {} has a type this backend does not know", role, feature.name));
    }

    // sizes carries over between calls for the same shape, because a repeated protobuf field may
    // arrive in several pieces. The returned shape is rebuilt from everything so far: after 1,
    // then 3, then 224 it is {1, 3, 224}.
    MultiArray::Shape readShape(const ProtobufReader& reader, const ProtobufReader::Field& field, std::vector<std::int64_t>& sizes) {
        reader.appendInt64s(field, sizes);
        MultiArray::Shape shape;
        for (auto size : sizes) {
            if (size < 0) damaged(fmt::format("declares a negative size at byte {}", headerSize + field.offset));
            shape.push_back(static_cast<std::size_t>(size));
        }
        return shape;
    }

    // Collects the fields in whatever order they come and settles data type and fallback shape
    // afterwards. A default value goes directly into feature, not into the returned constraint.
    MultiArrayConstraint readArray(ProtobufReader reader, const char* role, Feature& feature) {
        MultiArrayConstraint constraint;
        std::vector<std::int64_t> declared;
        bool hasShape = false;
        std::int64_t typeCode = 0;
        ProtobufReader::Field field;
        while (reader.next(field)) {
            switch (field.number) {
                // The returned shape is not needed; the call fills declared and rejects negative
                // sizes, which makes the cast to size_t after the loop valid.
                case 1: readShape(reader, field, declared); hasShape = true; break;
                case 2: typeCode = reader.int64(field); break;
                case 21: {
                    constraint.shapeConstraint.type = MultiArrayShapeConstraint::Type::enumerated;
                    auto list = reader.nested(field);
                    ProtobufReader::Field entry;
                    while (list.next(entry)) {
                        if (entry.number != 1) continue;
                        auto shapeReader = list.nested(entry);
                        std::vector<std::int64_t> sizes;
                        ProtobufReader::Field size;
                        MultiArray::Shape shape;
                        while (shapeReader.next(size)) {
                            // Assigning rather than appending is right here, since each call
                            // returns all sizes read for this entry.
                            if (size.number == 1) shape = readShape(shapeReader, size, sizes);
                        }
                        constraint.shapeConstraint.enumeratedShapes.push_back(std::move(shape));
                    }
                    break;
                }
                case 31: {
                    constraint.shapeConstraint.type = MultiArrayShapeConstraint::Type::range;
                    auto list = reader.nested(field);
                    ProtobufReader::Field entry;
                    while (list.next(entry)) {
                        if (entry.number != 1) continue;
                        auto rangeReader = list.nested(entry);
                        SizeRange range{.lowerBound = 0};
                        // -1 stands for no upper bound, whether written in the file or because the
                        // field is absent; range.upperBound then keeps its initial value. Bounds 1
                        // and 512 are taken as they are, 8 and 4 are rejected, and so is an upper
                        // bound of -2.
                        std::int64_t upper = -1;
                        ProtobufReader::Field bound;
                        while (rangeReader.next(bound)) {
                            if (bound.number == 1) range.lowerBound = static_cast<std::size_t>(rangeReader.int64(bound));
                            if (bound.number == 2) upper = rangeReader.int64(bound);
                        }
                        if (upper >= 0) {
                            if (static_cast<std::uint64_t>(upper) < range.lowerBound) {
                                damaged(fmt::format("declares a size range above its upper bound for {}", feature.name));
                            }
                            range.upperBound = static_cast<std::size_t>(upper);
                        } else if (upper != -1) {
                            damaged(fmt::format("declares the upper bound {} for {}", upper, feature.name));
                        }
                        constraint.shapeConstraint.sizeRanges.push_back(range);
                    }
                    break;
                }
                // A negative int32 is sign-extended to 64 bits on the wire, so cutting it to 32
                // bits restores it: all ones becomes -1. The two cases below reinterpret raw bits
                // instead, 0x3F800000 giving 1.0f. All three fit a double exactly.
                case 41: feature.defaultValue = static_cast<double>(static_cast<std::int32_t>(field.value)); break;
                case 51: feature.defaultValue = std::bit_cast<float>(static_cast<std::uint32_t>(field.value)); break;
                case 61: feature.defaultValue = std::bit_cast<double>(field.value); break;
                default: break;
            }
        }
        // An absent type leaves typeCode at 0, which ends in the default case.
        switch (typeCode) {
            case 0x10010: constraint.dataType = MultiArrayDataType::float16; break;
            case 0x10020: constraint.dataType = MultiArrayDataType::float32; break;
            case 0x10040: constraint.dataType = MultiArrayDataType::float64; break;
            case 0x20020: constraint.dataType = MultiArrayDataType::int32; break;
            case 0x20008: unsupported(fmt::format("{} {} has the data type int8", role, feature.name));
            default: unsupported(fmt::format("{} {} has the unknown data type code {}", role, feature.name, typeCode));
        }
        for (auto size : declared) constraint.shape.push_back(static_cast<std::size_t>(size));
        const auto& flexible = constraint.shapeConstraint;
        // hasShape, not an empty declared, decides this, so a shape field that is present but
        // holds no sizes stays an empty shape. Otherwise the first enumerated shape stands in, or
        // the lower bounds: ranges 1 to 512 and 3 to 3 give {1, 3}. With neither, the shape is
        // empty.
        if (!hasShape) {
            if (flexible.type == MultiArrayShapeConstraint::Type::enumerated && !flexible.enumeratedShapes.empty()) {
                constraint.shape = flexible.enumeratedShapes.front();
            } else {
                for (const auto& range : flexible.sizeRanges) constraint.shape.push_back(range.lowerBound);
            }
        }
        return constraint;
    }

    void readMetadata(ProtobufReader reader, BundleDescription& result, std::map<std::string, std::string, std::less<>>& map) {
        ProtobufReader::Field field;
        while (reader.next(field)) {
            switch (field.number) {
                case 1: result.shortDescription = reader.string(field); break;
                case 2: result.version = reader.string(field); break;
                case 3: result.author = reader.string(field); break;
                case 4: result.license = reader.string(field); break;
                case 100: {
                    auto entry = reader.nested(field);
                    std::string key, value;
                    ProtobufReader::Field member;
                    while (entry.next(member)) {
                        // Key and value may come in either order; one that is missing is stored as
                        // an empty string.
                        if (member.number == 1) key = entry.string(member);
                        if (member.number == 2) value = entry.string(member);
                    }
                    map[key] = value;  // a repeated key keeps its last value, as a protobuf map does
                    break;
                }
                default: break;
            }
        }
    }

    const std::string& subject_;
    // Raw lists of the functions, held until the metadata is complete.
    std::vector<FeatureLists> functionLists_;
};

}  // namespace

// The pointer refers into this object, so it must not be used after the object is gone or
// functions has changed. An unknown name gives null; the default function is not substituted.
const ModelDescription* BundleDescription::descriptionOf(std::string_view function) const {
    if (functions.empty()) return &topLevel;
    for (const auto& candidate : functions) {
        if (candidate.name == function) return &candidate.description;
    }
    return nullptr;
}

// Follows the same lookup as descriptionOf, so both answer for the same function or are both null.
const InputDefaults* BundleDescription::defaultsOf(std::string_view function) const {
    if (functions.empty()) return &topLevelDefaults;
    for (const auto& candidate : functions) {
        if (candidate.name == function) return &candidate.defaults;
    }
    return nullptr;
}

BundleDescription BundleDescription::parse(std::span<const std::uint8_t> bytes, const std::string& subject) {
    // The temporary parser lives until the end of this statement, well within the lifetime of the
    // subject it refers to.
    return DescriptionParser(subject).parse(bytes);
}

BundleDescription BundleDescription::read(const std::filesystem::path& file, const std::string& subject) {
    std::string bytes;
    try {
        bytes = readRegularFile(file, maximumFileSize);
    } catch (const FileReadError& error) {
        // A failed read, unlike a malformed description, has no byte to name, so the detail
        // carries the reader's reason.
        throw ModelError(ModelError::Case::damagedBundle, subject, fmt::format("coremldata.bin cannot be read: {}", error.reason()));
    }
    // The span only borrows bytes, which stays alive until parse has returned.
    return parse({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, subject);
}

}  // namespace platform::mil
