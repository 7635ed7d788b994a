/*
 * Checks how a compiled model bundle is recognised, read and reported. Descriptions are encoded by
 * the test writers, parsed back and compared with the originals; the same bytes are then cut,
 * patched or extended to see which error case and text come out. Damaged bytes and unsupported but
 * well-formed content must stay distinct cases. Later tests build whole bundles on disk to check
 * how their kind is detected, and run the inspector program on them to compare its output and exit
 * status. The sample descriptions are shared input, and several tests rely on their order, the
 * last one having two functions.
 */
#include "platform/ml/mil/bundle-description.hpp"

#include <gtest/gtest.h>

#include "platform/ml/mil/bundle-layout.hpp"
#include "platform/ml/mil/bundle-metadata.hpp"
#include "platform/ml/mil/bundle-report.hpp"
#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/mil/support/mil-samples.hpp"
#include "platform/ml/model-error.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

using Type = MultiArrayDataType;
using miltest::array;

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::uint8_t> asBytes(const std::string& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

TEST(BundleDescription, WrittenDescriptionsReadBackFieldForField) {
    for (const auto& [name, description] : miltest::sampleDescriptions()) {
        // Repeated integers can be encoded as one packed run or with a key before each value, and
        // the parser has to accept both.
        for (bool packed : {true, false}) {
            SCOPED_TRACE(std::string(name) + (packed ? ", packed" : ", one key per size"));
            const auto bytes = miltest::encodeCoreMLData(description, {.packedShapes = packed});
            auto read = BundleDescription::parse(asBytes(bytes), "bundle");
            // Format versions up to 7 are expected under archive version 5, later ones under their
            // own number: 6 gives 5, and 9 gives 9.
            const std::uint32_t archive = description.formatVersion <= 7 ? 5 : description.formatVersion;
            EXPECT_EQ(read.archiveVersion, archive);
            // The archive version has just been checked on its own, so it is levelled here to let
            // the comparison cover the remaining fields.
            read.archiveVersion = description.archiveVersion;
            EXPECT_EQ(read, description);
        }
    }
}

TEST(BundleDescription, UnknownFieldsOfEveryWireTypeAreSkipped) {
    auto description = miltest::sampleDescriptions().front().second;
    miltest::ProtobufWriter unknown;
    unknown.varint(50, 7);                   // training inputs and future fields alike
    unknown.fixed32(51, 0xdeadbeef);
    unknown.fixed64(52, 1);
    // A length of 300 takes two bytes as a varint, so skipping has to decode the length and not
    // just read one byte.
    unknown.bytes(53, std::string(300, 'x'));
    const auto bytes = miltest::encodeCoreMLData(description, {.extraTopLevelFields = unknown.data()});
    auto read = BundleDescription::parse(asBytes(bytes), "bundle");
    read.archiveVersion = 0;
    EXPECT_EQ(read, description);
}

// Parses the bytes and returns the error case, copying the detail to message only when a
// ModelError is thrown. Without an error message keeps its old content, so check the returned case
// first.
ModelError::Case parseFailure(const std::string& bytes, std::string* message = nullptr) {
    try {
        BundleDescription::parse(asBytes(bytes), "bundle");
    } catch (const ModelError& error) {
        if (message) *message = error.detail();
        return error.errorCase();
    }
    return ModelError::Case::bundleNotFound;  // stands for "no error"
}

TEST(BundleDescription, EveryTruncationIsDamagedNeverACrash) {
    // Two functions, so that there are several function records to cut into.
    const auto bytes = miltest::encodeCoreMLData(miltest::sampleDescriptions().back().second);
    // Each function has a 16-byte record at the end of the file, so two of them follow the
    // message.
    const std::size_t messageEnd = bytes.size() - 2 * 16;
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        // Whole records may be missing (their count is not relied on); a cut anywhere else is damage.
        if (length >= messageEnd && (length - messageEnd) % 16 == 0) continue;
        std::string message;
        ASSERT_EQ(parseFailure(bytes.substr(0, length), &message), ModelError::Case::damagedBundle) << "length " << length;
        EXPECT_FALSE(message.empty());
    }
    std::string message;
    // The description's length field takes the 8 bytes from 0x4b (75), so a cut at 83 leaves the
    // length intact with none of the message behind it.
    parseFailure(bytes.substr(0, 83), &message);
    EXPECT_EQ(message, "coremldata.bin is truncated at byte 83");
}

TEST(BundleDescription, CorruptedBytesAreDamagedWithTheirPlace) {
    const auto valid = miltest::encodeCoreMLData(miltest::sampleDescriptions()[3].second);
    const std::string message = miltest::encodeDescriptionMessage(miltest::sampleDescriptions()[3].second);
    // Rebuilds the file around another message: the original first 75 bytes, the new length as 8
    // bytes with the lowest first, the body, then the last 16 bytes as function record. The length
    // always fits, so an error must come from the body itself.
    auto withMessage = [&](const std::string& body) {
        std::string bytes = valid.substr(0, 0x4b);
        for (int k = 0; k < 8; ++k) bytes += static_cast<char>((body.size() >> (8 * k)) & 0xff);
        return bytes + body + valid.substr(valid.size() - 16);
    };
    // Replaces as many bytes as it is given, so nothing after them moves.
    auto patched = [&](std::size_t offset, std::string bytes) {
        std::string copy = valid;
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    };
    // Worked values: bytes 01 02 read low byte first give 0x0201 = 513. The key 0x0a is field 1
    // with wire type 2, here claiming 127 bytes where 5 follow; 0x0b is field 1 with wire type 3.
    // A 64-bit varint takes at most ten bytes, so eleven with the continuation bit set cannot end
    // in time. Strings containing zero bytes carry an explicit length, since the literal would
    // otherwise stop at the first one.
    const struct {
        const char* name;
        std::string bytes;
        std::string expected;  // a part of the detail
    } cases[] = {
        {"another model kind", patched(0, std::string("\x01\x02\x00\x00", 4)), "model kind 513"},
        {"no generic tag", patched(0x24, "GENERIC"), "\"generic\" tag"},
        {"a message longer than the file", patched(0x4b, std::string("\xff\xff\x00\x00\x00\x00\x00\x00", 8)), "truncated"},
        {"a varint of eleven bytes", withMessage(std::string(11, '\xff')), "varint"},
        {"a field longer than its run", withMessage("\x0a\x7f" + std::string(5, 'x')), "runs past the end"},
        {"a group wire type", withMessage("\x0b"), "wire type 3"},
        {"field number zero", withMessage(std::string("\x00\x01", 2)), "field number 0"},
        {"a nested length beyond its message", withMessage(message.substr(0, message.size() - 3)), "malformed description"},
        {"a record without its word", patched(valid.size() - 16, std::string(4, '\0')), "function record"},
    };
    for (const auto& [name, bytes, expected] : cases) {
        SCOPED_TRACE(name);
        std::string detail;
        EXPECT_EQ(parseFailure(bytes, &detail), ModelError::Case::damagedBundle);
        EXPECT_NE(detail.find(expected), std::string::npos) << detail;
    }
}

TEST(BundleDescription, InconsistentFunctionListsAreDamaged) {
    auto description = miltest::sampleDescriptions().back().second;
    // The sample's functions are prefill and generate, so this default names neither.
    description.defaultFunction = "decode";
    std::string detail;
    EXPECT_EQ(parseFailure(miltest::encodeCoreMLData(description), &detail), ModelError::Case::damagedBundle);
    EXPECT_NE(detail.find("default function \"decode\""), std::string::npos);

    // The default is made valid again, so that the repeated name is the only thing wrong.
    description.defaultFunction = "prefill";
    description.functions[1].name = "prefill";
    EXPECT_EQ(parseFailure(miltest::encodeCoreMLData(description), &detail), ModelError::Case::damagedBundle);
    EXPECT_NE(detail.find("function prefill twice"), std::string::npos);
}

TEST(BundleDescription, FeaturesOfOtherKindsAndTypesAreUnsupportedByName) {
    // An image input: FeatureType member 4.
    miltest::ProtobufWriter image, type, feature, message;
    // Messages are built from the inside out: the type goes into field 3 of the feature, beside
    // its name in field 1, and the feature into top-level field 1, the inputs. The result is
    // appended to an otherwise valid description.
    type.message(4, image);
    feature.bytes(1, "picture");
    feature.message(3, type);
    message.message(1, feature);
    auto description = miltest::sampleDescriptions().front().second;
    std::string detail;
    EXPECT_EQ(parseFailure(miltest::encodeCoreMLData(description, {.extraTopLevelFields = message.data()}), &detail),
              ModelError::Case::unsupportedBundle);
    EXPECT_EQ(detail, "input picture is of the image kind, not a multi-array");

    // An int8 array, which the runtime's arrays do not hold.
    miltest::ProtobufWriter int8Array, int8Type, int8Feature, int8Message;
    int8Array.int64s(1, {4}, true);
    int8Array.varint(2, 0x20008);
    int8Type.message(5, int8Array);
    int8Feature.bytes(1, "codes");
    int8Feature.message(3, int8Type);
    // Top-level field 10 holds the outputs, which is why the error below speaks of an output.
    int8Message.message(10, int8Feature);
    EXPECT_EQ(parseFailure(miltest::encodeCoreMLData(description, {.extraTopLevelFields = int8Message.data()}), &detail),
              ModelError::Case::unsupportedBundle);
    EXPECT_EQ(detail, "output codes has the data type int8");
}

// Gives each layout test its own folder and a valid description to build bundles from.
class BundleLayoutTest : public ::testing::Test {
protected:
    testsupport::TemporaryFolder folder;
    BundleDescription description = miltest::sampleDescriptions().front().second;

    // Writes the least that counts as an ML Program here: a description and a program text with an
    // empty body.
    std::filesystem::path programBundle(const std::string& name) {
        miltest::MilBundleWriter writer(folder / name);
        writer.writeDescription(description);
        writer.writeProgram("program(1.0)\n{\n}\n");
        return writer.bundle();
    }
};

TEST_F(BundleLayoutTest, RecognisesProgramsAndRefusesNeuralNetworksAndPipelinesWithTheirReason) {
    EXPECT_EQ(BundleLayout::detect(programBundle("Program.mlmodelc")).kind, BundleKind::mlProgram);

    miltest::MilBundleWriter espresso(folder / "Espresso.mlmodelc");
    espresso.writeDescription(description);
    // The description still says ML Program, so this file alone must turn the bundle into a neural
    // network.
    espresso.writeFile("model.espresso.net", "{\"layers\": []}");
    miltest::MilBundleWriter kind500(folder / "Kind500.mlmodelc");
    std::string bytes = miltest::encodeCoreMLData(description);
    // The model kind is stored low byte first: 500 = 0x01F4 gives F4, then 01. This bundle has no
    // network file, so only the number gives it away.
    bytes[0] = static_cast<char>(500 & 0xff);
    bytes[1] = static_cast<char>(500 >> 8);
    kind500.writeFile("coremldata.bin", bytes);
    for (const auto& bundle : {espresso.bundle(), kind500.bundle()}) {
        EXPECT_EQ(BundleLayout::detect(bundle).kind, BundleKind::neuralNetwork);
        try {
            // Detection only names the kind; asking for a report is what raises the error with the
            // reason.
            bundleReport(bundle);
            ADD_FAILURE() << "no error for " << bundle;
        } catch (const ModelError& error) {
            EXPECT_EQ(error.errorCase(), ModelError::Case::unsupportedBundle);
            EXPECT_EQ(error.detail(), "neural-network bundle, not an ML Program");
            EXPECT_NE(std::string(error.what()).find("neural-network bundle, not an ML Program"), std::string::npos);
        }
    }
    // The description itself says so too, when read on its own.
    EXPECT_EQ(parseFailure(bytes), ModelError::Case::unsupportedBundle);

    miltest::MilBundleWriter pipeline(folder / "Pipeline.mlmodelc");
    pipeline.writeDescription(description);
    // The program sits in a numbered subfolder with none at the top level, which marks a pipeline.
    pipeline.writeFile("model0/model.mil", "program(1.0)\n{\n}\n");
    pipeline.writeFile("weights/weights.bin", "");
    EXPECT_EQ(BundleLayout::detect(pipeline.bundle()).kind, BundleKind::pipeline);
    EXPECT_EQ(BundleLayout::detect(pipeline.bundle()).unsupportedReason(), "pipeline bundle (several chained models), not supported");

    // A bundle of another backend, and a program without the word 502, are not ours.
    miltest::MilBundleWriter other(folder / "Other.mlmodelc");
    other.writeFile("coremldata.bin", "not a description");
    other.writeProgram("program(1.0)\n{\n}\n");
    EXPECT_EQ(BundleLayout::detect(other.bundle()).kind, BundleKind::other);
}

// The part before the dot gives the revision, and 0 stands for a key without one. In the rest each
// capital becomes an underscore and its lower case, while digits open no new word: reduceL2Norm
// gives reduce_l2_norm, and flatten2d is unchanged.
TEST(BundleMetadata, HistogramKeysBecomeProgramOpNamesAndRevisions) {
    EXPECT_EQ(histogramKey("Ios17.conv"), (OpUse{"conv", 17}));
    EXPECT_EQ(histogramKey("Ios16.constexprLutToDense"), (OpUse{"constexpr_lut_to_dense", 16}));
    EXPECT_EQ(histogramKey("Ios18.scaledDotProductAttention"), (OpUse{"scaled_dot_product_attention", 18}));
    EXPECT_EQ(histogramKey("Ios15.reduceL2Norm"), (OpUse{"reduce_l2_norm", 15}));
    EXPECT_EQ(histogramKey("Ios15.flatten2d"), (OpUse{"flatten2d", 15}));
    EXPECT_EQ(histogramKey("innerProduct"), (OpUse{"inner_product", 0}));
}

TEST(BundleMetadata, SchemasFunctionsAndHistogramAreRead) {
    const auto description = miltest::sampleDescriptions().back().second;
    auto metadata = BundleMetadata::parse(miltest::encodeMetadataJson(description, {{"Ios18.readState", 2}, {"Ios17.linear", 3}}));
    EXPECT_EQ(metadata.formatVersion, 9);
    EXPECT_EQ(metadata.defaultFunctionName, "generate");
    ASSERT_EQ(metadata.functions.size(), 2u);
    EXPECT_EQ(metadata.functions[0].name, "prefill");
    ASSERT_EQ(metadata.functions[0].inputs.size(), 1u);
    // The shape stays the text found in the JSON and is not split into numbers.
    EXPECT_EQ(metadata.functions[0].inputs[0], (MetadataFeature{.name = "tokens", .type = "MultiArray", .dataType = "Int32", .shape = "[1, 8]"}));
    // The counts appear under generate, the default function, with linear ahead of read_state
    // although they were passed the other way round.
    EXPECT_EQ(metadata.functions[1].operations, (std::vector<OpUse>{{"linear", 17, 3}, {"read_state", 18, 2}}));
    EXPECT_EQ(metadata.userDefined.at("vocabulary"), "32");
    // The top level must be a list, so a lone object is refused even though it is valid JSON.
    EXPECT_THROW(BundleMetadata::parse("{\"not\": \"a list\"}"), std::runtime_error);
    EXPECT_THROW(BundleMetadata::parse("[{"), std::runtime_error);
}

// Finds the inspector beside the running test binary through Linux's /proc, so both must be built
// into the same folder, whatever the working directory.
std::filesystem::path inspector() { return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ml-inspect"; }

TEST_F(BundleLayoutTest, InspectorPrintsFunctionsFeaturesMetadataAndOps) {
    BundleDescription twoFunctions = miltest::sampleDescriptions().back().second;
    // The first dimension has equal bounds and prints as a plain 1, the second as 1...8.
    twoFunctions.functions[0].description.inputs["tokens"] =
        array(MultiArrayConstraint::ranged({{.lowerBound = 1, .upperBound = 1}, {.lowerBound = 1, .upperBound = 8}}, Type::int32));
    twoFunctions.functions[0].description.inputs["temperature"] = array(MultiArrayConstraint::fixed({1}), true);
    twoFunctions.functions[0].defaults["temperature"] = 0.75;
    miltest::MilBundleWriter writer(folder / "Decoder.mlmodelc");
    writer.writeDescription(twoFunctions);
    // The metadata is written from a copy whose logits shape ends in 64, while coremldata.bin
    // keeps 32. That mismatch should produce the warning line.
    auto summarised = twoFunctions;
    summarised.functions[1].description.outputs["logits"] = array(MultiArrayConstraint::fixed({1, 1, 64}));
    writer.writeMetadata(summarised, {{"Ios18.readState", 2}, {"Ios17.linear", 3}});
    writer.writeProgram("program(1.3)\n{\n}\n");

    auto result = testsupport::runCommand({inspector().string(), writer.bundle().string()});
    ASSERT_EQ(result.status, 0) << result.error;
    const auto& out = result.output;
    // Each line is searched for on its own, so neither the order of the lines nor extra output is
    // checked.
    for (const char* line : {"kind: ML Program\n", "format version: 9 (archive version 9)\n", "function prefill\n",
                             "function generate (default)\n",
                             "  input tokens: int32 [1, 1] ranged [1, 1...8]\n",
                             "  input temperature: float32 [1] fixed, optional, default 0.75\n",
                             "  output logits: float32 [1, 1, 32] fixed\n", "  state kv: float16 [2, 8]\n",
                             "metadata keys: vocabulary\n", "ops of generate (metadata.json):\n", "  linear (ios17) x3\n",
                             "  read_state (ios18) x2\n",
                             "warning: metadata.json gives the output logits of generate the shape [1, 1, 64], coremldata.bin [1, 1, 32]\n"}) {
        EXPECT_NE(out.find(line), std::string::npos) << "missing: " << line << "in:\n" << out;
    }

    // Overwrites the description in the same bundle with its first 83 bytes. Standard output must
    // then be empty, so the inspector may not print a partial report before it fails.
    writer.writeFile("coremldata.bin", miltest::encodeCoreMLData(twoFunctions).substr(0, 83));
    result = testsupport::runCommand({inspector().string(), writer.bundle().string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error, "ml-inspect: " + writer.bundle().string() + ": coremldata.bin is truncated at byte 83\n");

    miltest::MilBundleWriter espresso(folder / "Espresso.mlmodelc");
    espresso.writeDescription(twoFunctions);
    espresso.writeFile("model.espresso.net", "{}");
    result = testsupport::runCommand({inspector().string(), espresso.bundle().string()});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.error, "ml-inspect: " + espresso.bundle().string() + ": neural-network bundle, not an ML Program\n");
}

}  // namespace
}  // namespace platform::mil
