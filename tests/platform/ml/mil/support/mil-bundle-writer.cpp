/*
 * Serialises model descriptions, MIL program text and weight blobs into the files of a bundle
 * directory for tests. One BundleDescription is rendered twice: as protobuf inside the framing of
 * coremldata.bin, and as JSON in metadata.json. Protobuf messages are built inside out, each
 * nested writer being filled before its parent embeds it, since the wire format puts the length
 * ahead of the content. Weights collect in a BlobFileWriter, whose add calls return file offsets
 * that stay valid because later blobs are only appended. MilBundleWriter then puts the finished
 * byte strings on disk.
 */
#include "platform/ml/mil/support/mil-bundle-writer.hpp"

#include <bit>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/ml/float16.hpp"
#include "platform/ml/model-description.hpp"

namespace miltest {
namespace {

using platform::FeatureDescription;
using platform::FeatureDescriptions;
using platform::ModelDescription;
using platform::MultiArrayConstraint;
using platform::MultiArrayDataType;
using platform::MultiArrayShapeConstraint;
using platform::mil::BundleDescription;
using platform::mil::InputDefaults;

std::vector<std::int64_t> sizes(const std::vector<std::size_t>& shape) { return {shape.begin(), shape.end()}; }

// Shifting rather than copying memory makes the output independent of the host's byte order. Bytes
// above the requested width are dropped, so 502 in 4 bytes gives F6 01 00 00. The width must not
// exceed 8, the size of the value.
void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k) out += static_cast<char>((value >> (8 * k)) & 0xff);
}

// Shape and data type are written for every array; a flexibility message follows only for
// enumerated or range constraints, so an unspecified one leaves no trace in the output.
ProtobufWriter arrayType(const MultiArrayConstraint& constraint, const std::optional<double>& defaultValue,
                         const DescriptionEncoding& encoding) {
    ProtobufWriter array;
    array.int64s(1, sizes(constraint.shape), encoding.packedShapes);
    array.varint(2, static_cast<std::uint64_t>(constraint.dataType));
    const auto& flexible = constraint.shapeConstraint;
    if (flexible.type == MultiArrayShapeConstraint::Type::enumerated) {
        ProtobufWriter shapes;
        for (const auto& shape : flexible.enumeratedShapes) {
            // Protobuf has no list of lists, so each shape needs a message of its own around its
            // sizes.
            ProtobufWriter one;
            one.int64s(1, sizes(shape), encoding.packedShapes);
            shapes.message(1, one);
        }
        array.message(21, shapes);
    } else if (flexible.type == MultiArrayShapeConstraint::Type::range) {
        ProtobufWriter ranges;
        for (const auto& range : flexible.sizeRanges) {
            ProtobufWriter one;
            one.varint(1, range.lowerBound);
            // A range with no upper bound is written as -1, which becomes 64 one bits and takes
            // ten varint bytes.
            one.varint(2, range.upperBound ? static_cast<std::uint64_t>(*range.upperBound) : static_cast<std::uint64_t>(-1));
            ranges.message(1, one);
        }
        array.message(31, ranges);
    }
    if (defaultValue) {
        // The data type picks the field as well as the encoding, so a default must match the
        // array's type to land where it belongs.
        switch (constraint.dataType) {
            // Going through a signed integer drops the fraction and sign-extends negatives: -3.0
            // becomes the 64-bit pattern of -3. Casting a negative double straight to unsigned
            // would be undefined.
            case MultiArrayDataType::int32: array.varint(41, static_cast<std::uint64_t>(static_cast<std::int64_t>(*defaultValue))); break;
            case MultiArrayDataType::float64: array.fixed64(61, std::bit_cast<std::uint64_t>(*defaultValue)); break;
            // Float16 arrays come here too, so their defaults are stored at float32 width.
            default: array.fixed32(51, std::bit_cast<std::uint32_t>(static_cast<float>(*defaultValue))); break;
        }
    }
    return array;
}

ProtobufWriter feature(const std::string& name, const ProtobufWriter& type) {
    ProtobufWriter out;
    out.bytes(1, name);
    out.bytes(2, "a test feature");  // the short description, which readers ignore
    out.message(3, type);
    return out;
}

// The top level and each function share this layout but number their fields differently, so the
// caller passes the numbers for inputs, outputs and states. Defaults are looked up by name and
// apply to inputs only.
void writeFeatures(ProtobufWriter& out, std::uint32_t inputs, std::uint32_t outputs, std::uint32_t states,
                   const ModelDescription& description, const InputDefaults& defaults, const DescriptionEncoding& encoding) {
    auto typed = [&](const FeatureDescription& described, const std::optional<double>& defaultValue) {
        ProtobufWriter type;
        if (described.multiArrayConstraint) type.message(5, arrayType(*described.multiArrayConstraint, defaultValue, encoding));
        // Written only when true, because an absent protobuf field already reads as false.
        if (described.isOptional) type.varint(1000, 1);
        return type;
    };
    for (const auto& [name, described] : description.inputs) {
        auto found = defaults.find(name);
        out.message(inputs, feature(name, typed(described, found == defaults.end() ? std::nullopt : std::optional(found->second))));
    }
    for (const auto& [name, described] : description.outputs) out.message(outputs, feature(name, typed(described, std::nullopt)));
    for (const auto& [name, buffer] : description.states) {
        ProtobufWriter state;
        // A state carries just a shape and data type, so a fixed constraint is made from them to
        // reuse arrayType. The result sits one message deeper than it does for inputs and outputs.
        state.message(1, arrayType(MultiArrayConstraint::fixed(buffer.shape, buffer.dataType), std::nullopt, encoding));
        ProtobufWriter type;
        type.message(8, state);
        out.message(states, feature(name, type));
    }
}

// Flags are written as the strings "1" and "0", not as JSON booleans. A feature without an array
// constraint gets no data type, shape or flexibility entry.
nlohmann::json schema(const FeatureDescriptions& features, const char* type) {
    auto list = nlohmann::json::array();
    for (const auto& [name, described] : features) {
        nlohmann::json entry{{"name", name}, {"type", type}, {"isOptional", described.isOptional ? "1" : "0"}};
        if (const auto& constraint = described.multiArrayConstraint) {
            static const std::map<MultiArrayDataType, std::string> names{{MultiArrayDataType::float16, "Float16"},
                                                                         {MultiArrayDataType::float32, "Float32"},
                                                                         {MultiArrayDataType::float64, "Double"},
                                                                         {MultiArrayDataType::int32, "Int32"}};
            // Throws std::out_of_range for a data type missing from the table, so a new type must
            // be added there first.
            entry["dataType"] = names.at(constraint->dataType);
            entry["shape"] = platform::shapeText(constraint->shape);
            const bool flexible = constraint->shapeConstraint.type != MultiArrayShapeConstraint::Type::unspecified;
            entry["hasShapeFlexibility"] = flexible ? "1" : "0";
        }
        list.push_back(entry);
    }
    return list;
}

// Takes the object by value and returns it extended, which keeps whatever keys the caller has
// already set.
nlohmann::json schemas(nlohmann::json object, const ModelDescription& description) {
    object["inputSchema"] = schema(description.inputs, "MultiArray");
    object["outputSchema"] = schema(description.outputs, "MultiArray");
    // States are turned into feature descriptions so that schema can list them as well; the key is
    // left out when there are none.
    FeatureDescriptions states;
    for (const auto& [name, buffer] : description.states) {
        states[name] = {.multiArrayConstraint = MultiArrayConstraint::fixed(buffer.shape, buffer.dataType)};
    }
    if (!states.empty()) object["stateSchema"] = schema(states, "State");
    return object;
}

}  // namespace

// Emits seven bits at a time, lowest first, with the top bit set on every byte but the last. For
// example, 300 gives AC 02. The loop tests at the end so that zero still produces one byte.
std::string ProtobufWriter::encodeVarint(std::uint64_t value) {
    std::string out;
    do {
        std::uint8_t byte = value & 0x7f;
        value >>= 7;
        if (value) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (value);
    return out;
}

// Packs the field number above the three wire type bits. Field 100 with wire type 2 is 802,
// written as A2 06, so larger field numbers take more than one byte.
void ProtobufWriter::key(std::uint32_t field, int wireType) { data_ += encodeVarint((static_cast<std::uint64_t>(field) << 3) | wireType); }

void ProtobufWriter::varint(std::uint32_t field, std::uint64_t value) {
    key(field, 0);
    data_ += encodeVarint(value);
}

void ProtobufWriter::fixed32(std::uint32_t field, std::uint32_t value) {
    key(field, 5);
    appendLittleEndian(data_, value, 4);
}

void ProtobufWriter::fixed64(std::uint32_t field, std::uint64_t value) {
    key(field, 1);
    appendLittleEndian(data_, value, 8);
}

void ProtobufWriter::bytes(std::uint32_t field, std::string_view value) {
    key(field, 2);
    data_ += encodeVarint(value.size());
    data_ += value;
}

// For field 1 and values 1 and 3, the unpacked form is 08 01 08 03 and the packed form 0A 02 01
// 03. An empty list writes nothing when unpacked, but a key and a zero length when packed.
void ProtobufWriter::int64s(std::uint32_t field, const std::vector<std::int64_t>& values, bool packed) {
    if (!packed) {
        for (auto value : values) varint(field, static_cast<std::uint64_t>(value));
        return;
    }
    std::string run;
    for (auto value : values) run += encodeVarint(static_cast<std::uint64_t>(value));
    bytes(field, run);
}

// Functions are nested messages with their own feature numbering, and the default function name is
// written only if there are functions. Empty metadata strings are skipped.
std::string encodeDescriptionMessage(const BundleDescription& description, const DescriptionEncoding& encoding) {
    ProtobufWriter message;
    writeFeatures(message, 1, 10, 13, description.topLevel, description.topLevelDefaults, encoding);
    for (const auto& function : description.functions) {
        ProtobufWriter one;
        one.bytes(1, function.name);
        writeFeatures(one, 2, 3, 6, function.description, function.defaults, encoding);
        message.message(20, one);
    }
    if (!description.functions.empty()) message.bytes(21, description.defaultFunction);
    ProtobufWriter metadata;
    if (!description.shortDescription.empty()) metadata.bytes(1, description.shortDescription);
    if (!description.version.empty()) metadata.bytes(2, description.version);
    if (!description.author.empty()) metadata.bytes(3, description.author);
    if (!description.license.empty()) metadata.bytes(4, description.license);
    // A protobuf map is encoded as repeated entry messages with the key in field 1 and the value
    // in field 2.
    for (const auto& [key, value] : description.topLevel.creatorDefinedMetadata) {
        ProtobufWriter entry;
        entry.bytes(1, key);
        entry.bytes(2, value);
        metadata.message(100, entry);
    }
    message.message(100, metadata);
    // The extra bytes are appended raw, so they must already be encoded fields. This works because
    // a protobuf message has no terminator or total length of its own.
    return message.data() + encoding.extraTopLevelFields;
}

// The fixed part adds up to 83 bytes, with the format version at offset 43 and the message length
// at offset 75, so changing any padding moves everything after it.
std::string encodeCoreMLData(const BundleDescription& description, const DescriptionEncoding& encoding) {
    const int version = description.formatVersion;
    std::uint32_t archive = encoding.archiveVersion;
    // Zero means the archive version is derived: format versions 6 and 7 both give 5, and others
    // are used unchanged.
    if (archive == 0) archive = version == 6 || version == 7 ? 5 : static_cast<std::uint32_t>(version);
    const std::string message = encodeDescriptionMessage(description, encoding);
    std::string out;
    appendLittleEndian(out, 502, 4);
    appendLittleEndian(out, archive, 4);
    out.append(20, '\0');
    // The length of the string that follows; the two must change together.
    appendLittleEndian(out, 7, 8);
    out += "generic";
    out += static_cast<char>(version);
    out.append(31, '\0');
    appendLittleEndian(out, message.size(), 8);
    out += message;
    // One 16-byte trailer record per function, and still one when the model lists no functions.
    const std::size_t functions = description.functions.empty() ? 1 : description.functions.size();
    for (std::size_t k = 0; k < functions; ++k) {
        appendLittleEndian(out, 502, 4);
        out.append(12, '\0');
    }
    return out;
}

// Schemas sit on the model itself when there are no functions, and otherwise inside each
// function's entry. The same histogram is repeated for every function, and the whole model is
// wrapped in a one-element array.
std::string encodeMetadataJson(const BundleDescription& description, const std::map<std::string, int>& histogram) {
    nlohmann::json model{{"specificationVersion", description.formatVersion},
                         {"computePrecision", "Mixed (Float16, Float32, Int32)"},
                         {"modelType", {{"name", "MLModelType_mlProgram"}}},
                         {"isUpdatable", "0"},
                         {"userDefinedMetadata", description.topLevel.creatorDefinedMetadata},
                         {"mlProgramOperationTypeHistogram", histogram}};
    if (description.functions.empty()) {
        model = schemas(model, description.topLevel);
    } else {
        auto functions = nlohmann::json::array();
        for (const auto& function : description.functions) {
            functions.push_back(schemas({{"name", function.name}, {"mlProgramOperationTypeHistogram", histogram}}, function.description));
        }
        model["functions"] = functions;
        model["defaultFunctionName"] = description.defaultFunction;
    }
    return nlohmann::json::array({model}).dump(2);
}

// Fills each byte from its lowest bit and lets values straddle bytes. Packing 1, 2, 3 at 3 bits
// needs 9 bits, hence two bytes: D1 00. The width must stay below 32 for the mask's shift to be
// defined.
std::string packBits(const std::vector<std::int64_t>& values, int bits) {
    std::string out((values.size() * static_cast<std::size_t>(bits) + 7) / 8, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Masking keeps the low bits of the two's complement form, so -1 at 4 bits becomes F.
        const auto value = static_cast<std::uint64_t>(values[i]) & ((1u << bits) - 1);
        for (int b = 0; b < bits; ++b) {
            if (value >> b & 1) {
                const std::size_t bit = i * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
                out[bit / 8] = static_cast<char>(static_cast<unsigned char>(out[bit / 8]) | (1u << (bit % 8)));
            }
        }
    }
    return out;
}

// Appends a 64-byte record header and then the data, returning the header's offset in the finished
// file. With a first blob of 100 bytes, the records start at 64 and 256. An unsupported type
// throws before anything is appended, leaving the writer unchanged.
std::uint64_t BlobFileWriter::add(platform::mil::MilDataType type, std::string_view data, std::size_t count,
                                  std::optional<std::uint64_t> padding) {
    const auto code = platform::mil::blobTypeCode(type);
    if (!code) throw std::invalid_argument("blobs do not hold this type");
    const int bits = platform::mil::milTypeBits(type);
    // Aligning within the body also aligns within the file, because the file header is itself 64
    // bytes long.
    body_.resize((body_.size() + 63) / 64 * 64, '\0');
    const std::uint64_t record = 64 + body_.size();
    appendLittleEndian(body_, 0xDEADBEEF, 4);
    appendLittleEndian(body_, *code, 4);
    appendLittleEndian(body_, data.size(), 8);
    // The data offset is absolute too, and points just past this record's header.
    appendLittleEndian(body_, record + 64, 8);
    // Counts the bits left over in the last byte: three 3-bit values in two bytes leave 7. The
    // data must hold at least count elements, as the subtraction is unsigned. Whole-byte types
    // record zero, and an explicit padding argument overrides either value unchecked.
    const std::uint64_t unused = data.size() * 8 - count * static_cast<std::size_t>(bits);
    appendLittleEndian(body_, padding.value_or(bits % 8 == 0 ? 0 : unused), 8);
    body_.append(32, '\0');
    body_ += data;
    ++count_;
    return record;
}

std::uint64_t BlobFileWriter::addFloats(platform::mil::MilDataType type, const std::vector<float>& values) {
    std::string data;
    for (float value : values) {
        const auto bits = std::bit_cast<std::uint32_t>(value);
        switch (type) {
            case platform::mil::MilDataType::fp32: appendLittleEndian(data, bits, 4); break;
            case platform::mil::MilDataType::fp16: appendLittleEndian(data, platform::float16FromFloat(value), 2); break;
            // Keeps the upper half of the float32 pattern, so 1.0 (3F800000) becomes 3F80. The
            // lower bits are cut off, not rounded.
            case platform::mil::MilDataType::bf16: appendLittleEndian(data, bits >> 16, 2); break;
            default: throw std::invalid_argument("addFloats takes fp32, fp16 or bf16");
        }
    }
    return add(type, data, values.size());
}

// Types narrower than a byte, or not a multiple of 8 bits, are bit-packed; others are written
// little-endian. Values are not range-checked, and high bits that do not fit are dropped.
std::uint64_t BlobFileWriter::addIntegers(platform::mil::MilDataType type, const std::vector<std::int64_t>& values) {
    const int bits = platform::mil::milTypeBits(type);
    if (bits % 8 != 0) return add(type, packBits(values, bits), values.size());
    std::string data;
    for (auto value : values) appendLittleEndian(data, static_cast<std::uint64_t>(value), bits / 8);
    return add(type, data, values.size());
}

// The header is built on each call from the current count, so more blobs may be added afterwards.
// Its size must stay 64 bytes, because add has already counted it into the offsets it returned.
std::string BlobFileWriter::bytes() const {
    std::string out;
    appendLittleEndian(out, count_, 4);
    appendLittleEndian(out, 2, 4);
    out.append(56, '\0');
    return out + body_;
}

MilBundleWriter::MilBundleWriter(std::filesystem::path bundle) : bundle_(std::move(bundle)) {
    std::filesystem::create_directories(bundle_);
}

// Replaces any existing file and creates missing parent directories, so nested relative paths
// work. An absolute path would replace the bundle directory instead of being joined to it.
void MilBundleWriter::writeFile(const std::filesystem::path& relative, std::string_view bytes) const {
    const auto path = bundle_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in an error state, so it is reported here too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void MilBundleWriter::writeDescription(const BundleDescription& description, const DescriptionEncoding& encoding) const {
    writeFile("coremldata.bin", encodeCoreMLData(description, encoding));
}

void MilBundleWriter::writeMetadata(const BundleDescription& description, const std::map<std::string, int>& histogram) const {
    writeFile("metadata.json", encodeMetadataJson(description, histogram));
}

void MilBundleWriter::writeProgram(std::string_view text) const { writeFile("model.mil", text); }

void MilBundleWriter::writeProgram(const platform::mil::MilProgram& program, std::optional<platform::mil::MilDialect> dialect) const {
    writeFile("model.mil", platform::mil::printMilProgram(program, dialect));
}

// Writes the blobs as they stand now; any added later need another call to reach the file.
void MilBundleWriter::writeWeights(const BlobFileWriter& blobs, const std::filesystem::path& relative) const {
    writeFile(relative, blobs.bytes());
}

}  // namespace miltest
