#pragma once
// Writes compiled ML Program bundles for tests, from the format's field numbers and
// layouts alone: coremldata.bin (header, description message, function records) and
// metadata.json. Tests describe what they want as the reader's own structures, so a
// round trip compares field for field.
//
//   MilBundleWriter writer(folder / "Model.mlmodelc");
//   writer.writeDescription(description);     // a BundleDescription
//   writer.writeMetadata(description, {{"Ios17.conv", 3}});
//   writer.writeProgram("program(1.3) ...");   // model.mil, as text or as a MilProgram
//   writer.writeWeights(blobs);                // weights/weight.bin from a BlobFileWriter

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <optional>

#include "platform/ml/mil/bundle-description.hpp"
#include "platform/ml/mil/mil-data-type.hpp"
#include "platform/ml/mil/mil-parser.hpp"

namespace miltest {

// Protobuf wire format, written field by field.
class ProtobufWriter {
public:
    void varint(std::uint32_t field, std::uint64_t value);
    void fixed32(std::uint32_t field, std::uint32_t value);
    void fixed64(std::uint32_t field, std::uint64_t value);
    void bytes(std::uint32_t field, std::string_view value);
    void message(std::uint32_t field, const ProtobufWriter& value) { bytes(field, value.data()); }
    // A repeated integer field as one packed run, or as one key per value.
    void int64s(std::uint32_t field, const std::vector<std::int64_t>& values, bool packed);
    const std::string& data() const { return data_; }

    static std::string encodeVarint(std::uint64_t value);

private:
    void key(std::uint32_t field, int wireType);
    std::string data_;
};

struct DescriptionEncoding {
    bool packedShapes = true;  // repeated sizes as packed runs, else one key per size
    std::uint32_t archiveVersion = 0;  // 0: 5 for format versions 6 and 7, else the version
    std::string extraTopLevelFields{};  // raw bytes appended to the message (unknown fields)
};

// The whole coremldata.bin of a description.
std::string encodeCoreMLData(const platform::mil::BundleDescription& description, const DescriptionEncoding& encoding = {});
// The description message alone.
std::string encodeDescriptionMessage(const platform::mil::BundleDescription& description, const DescriptionEncoding& encoding = {});

// metadata.json for a description, with an op histogram under its "Ios<rev>.<name>" keys.
std::string encodeMetadataJson(const platform::mil::BundleDescription& description,
                               const std::map<std::string, int>& histogram = {});

// Blob storage (weight.bin, version 2): a 64-byte header, then per blob a 64-byte metadata
// record at a 64-byte boundary followed by its data.
class BlobFileWriter {
public:
    // Appends a blob of raw data bytes holding count elements of type, and returns the
    // offset of its metadata record (what a program's BLOBFILE names). padding is the
    // record's unused-bits field; by default what count elements of type leave.
    std::uint64_t add(platform::mil::MilDataType type, std::string_view data, std::size_t count,
                      std::optional<std::uint64_t> padding = std::nullopt);
    // Values stored as type: fp32, fp16 (rounded to nearest even), bf16 (truncated).
    std::uint64_t addFloats(platform::mil::MilDataType type, const std::vector<float>& values);
    // Integers stored as type, sub-byte types packed least significant bit first.
    std::uint64_t addIntegers(platform::mil::MilDataType type, const std::vector<std::int64_t>& values);

    // The whole file.
    std::string bytes() const;
    std::uint32_t count() const { return count_; }

private:
    std::string body_;  // everything after the header
    std::uint32_t count_ = 0;
};

// Integers of bits each as one stream, least significant bit first.
std::string packBits(const std::vector<std::int64_t>& values, int bits);

class MilBundleWriter {
public:
    explicit MilBundleWriter(std::filesystem::path bundle);

    const std::filesystem::path& bundle() const { return bundle_; }
    void writeDescription(const platform::mil::BundleDescription& description, const DescriptionEncoding& encoding = {}) const;
    void writeMetadata(const platform::mil::BundleDescription& description, const std::map<std::string, int>& histogram = {}) const;
    void writeProgram(std::string_view text) const;
    // The program as the printer writes it (in its own version's dialect unless given).
    void writeProgram(const platform::mil::MilProgram& program, std::optional<platform::mil::MilDialect> dialect = std::nullopt) const;
    void writeWeights(const BlobFileWriter& blobs, const std::filesystem::path& relative = "weights/weight.bin") const;
    // Any file below the bundle, for layouts the helpers do not make.
    void writeFile(const std::filesystem::path& relative, std::string_view bytes) const;

private:
    std::filesystem::path bundle_;
};

}  // namespace miltest
