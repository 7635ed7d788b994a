/*
 * Checks reading of constants from a weight file, using numpy as an independent reference for the
 * encodings. A Python script prints encoded bytes with the values they stand for; the test writes
 * those bytes into a blob file, opens it as the runtime would and compares what the decoders
 * return. Further tests damage files or ask for mismatched types and counts, and expect an error
 * naming the constant, offset and file. The rest covers sharing of one open file between users and
 * resolving weight paths within a bundle. The offset returned when a blob is added is the key for
 * viewing it later, so offsets and blobs must stay paired.
 */
#include "platform/ml/mil/blob-storage.hpp"

#include <bit>
#include <cmath>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/ml/mil/support/mil-bundle-writer.hpp"
#include "platform/ml/model-error.hpp"
#include "support/support.hpp"

namespace platform::mil {
namespace {

// numpy writes each type's data bytes and the values they stand for, from the formats'
// own definitions: np.packbits over the little-endian bit stream for sub-byte types,
// np.float16, bf16 as the top half of float32, fp8e5m2 as the top byte of float16 and
// fp8e4m3fn from its bit fields (bias 7, no infinities, S.1111.111 the only NaN).
constexpr const char* blobOracle = R"(
import numpy as np
rng = np.random.default_rng(7)

def bits_of(values, bits):
    stream = ((values[:, None].astype(np.uint64) >> np.arange(bits, dtype=np.uint64)) & 1).astype(np.uint8).reshape(-1)
    return np.packbits(stream, bitorder="little").tobytes()

def emit(name, data, values):
    if values.dtype.kind == "f":
        text = " ".join(str(v) for v in values.astype(np.float32).view(np.uint32))
    else:
        text = " ".join(str(int(v)) for v in values)
    print(name, len(values), data.hex() if data else "-", text)

def e4m3(byte):
    s, e, m = byte >> 7, (byte >> 3) & 15, byte & 7
    if e == 15 and m == 7: v = np.nan
    elif e == 0: v = m * 2.0 ** -9
    else: v = (1 + m / 8) * 2.0 ** (e - 7)
    return -v if s else v

n = 1001
f = (rng.standard_normal(n) * 10).astype(np.float32)
f[:6] = [0.0, -0.0, np.inf, -np.inf, 65504.0, 6e-8]
emit("fp32", f.tobytes(), f)
h = f.astype(np.float16)
emit("fp16", h.tobytes(), h)
bf = (f.view(np.uint32) >> 16).astype(np.uint16)
emit("bf16", bf.tobytes(), (bf.astype(np.uint32) << 16).view(np.float32))
e5 = np.arange(256, dtype=np.uint8)
emit("fp8e5m2", e5.tobytes(), (e5.astype(np.uint16) << 8).view(np.float16))
emit("fp8e4m3fn", e5.tobytes(), np.array([e4m3(int(b)) for b in e5], dtype=np.float32))
for name, dtype in (("int8", np.int8), ("uint8", np.uint8), ("int16", np.int16), ("uint16", np.uint16), ("int32", np.int32)):
    info = np.iinfo(dtype)
    v = rng.integers(info.min, info.max, n, endpoint=True).astype(dtype)
    v[:2] = [info.min, info.max]
    emit(name, v.astype(v.dtype.newbyteorder("<")).tobytes(), v)
u = rng.integers(0, 2**31 - 1, n).astype(np.uint32)
emit("uint32", u.tobytes(), u)
for bits, name in ((1, "uint1"), (2, "uint2"), (3, "uint3"), (4, "uint4"), (6, "uint6")):
    for count in (n, 8, 1):
        v = rng.integers(0, 2 ** bits, count)
        emit(name, bits_of(v, bits), v)
v = rng.integers(-8, 8, n)
v[:2] = [-8, 7]
emit("int4", bits_of(v & 15, 4), v)
emit("uint4", bits_of(np.array([1, 2, 3]), 4), np.array([1, 2, 3]))
emit("uint3", bits_of(np.array([5, 1, 7, 2]), 3), np.array([5, 1, 7, 2]))
)";

// One line of the script's output. Only one of integers and floats is filled, depending on the
// type, so the element count is the sum of their sizes.
struct OracleBlob {
    MilDataType type;
    std::string data;
    std::vector<std::int64_t> integers;
    std::vector<float> floats;
};

// Runs the script and parses lines of the form name, count, hex bytes, values. Floating values
// travel as the decimal form of their 32-bit pattern, so negative zero, infinities and NaN survive
// the trip through text.
std::vector<OracleBlob> oracleBlobs() {
    auto result = testsupport::runCommand({testsupport::systemPython(), "-c", blobOracle});
    // ASSERT macros need a function returning void, so a failed run is only recorded here and the
    // caller has to stop on the short list.
    EXPECT_EQ(result.status, 0) << result.error;
    std::vector<OracleBlob> blobs;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name, hex;
        std::size_t count = 0;
        words >> name >> count >> hex;
        OracleBlob blob;
        // The result is dereferenced unchecked, so each name the script emits must be one
        // milTypeFromName knows.
        blob.type = *milTypeFromName(name);
        // Two hex digits make one byte, so "ff" becomes 255. A lone "-" stands for no data.
        for (std::size_t k = 0; hex != "-" && k + 1 < hex.size(); k += 2) {
            blob.data += static_cast<char>(std::stoi(hex.substr(k, 2), nullptr, 16));
        }
        for (std::size_t k = 0; k < count; ++k) {
            if (isFloatingType(blob.type)) {
                std::uint32_t bits = 0;
                words >> bits;
                blob.floats.push_back(std::bit_cast<float>(bits));
            } else {
                std::int64_t value = 0;
                words >> value;
                blob.integers.push_back(value);
            }
        }
        blobs.push_back(std::move(blob));
    }
    return blobs;
}

// Comparing bits keeps 0.0 and -0.0 apart, which == would not. NaNs match whatever their payload,
// because == on them is never true.
bool sameFloat(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b)); }

class BlobStorageTest : public ::testing::Test {
protected:
    testsupport::TemporaryFolder folder;

    // Writes the blobs into a bundle in the test's temporary folder and returns the path of the
    // weight file, ready for BlobStorage::open.
    std::filesystem::path writeWeights(const miltest::BlobFileWriter& writer, const std::string& name = "weights/weight.bin") {
        miltest::MilBundleWriter bundle(folder / "Model.mlmodelc");
        bundle.writeFile(name, writer.bytes());
        return bundle.bundle() / name;
    }
};

TEST_F(BlobStorageTest, EveryTypeDecodesAsNumpyEncodesIt) {
    const auto blobs = oracleBlobs();
    // The script prints 29 blobs. With an empty list the loops below would check nothing and pass,
    // so the test stops here if Python failed.
    ASSERT_GT(blobs.size(), 20u);
    miltest::BlobFileWriter writer;
    std::vector<std::uint64_t> offsets;
    for (const auto& blob : blobs) {
        const std::size_t count = blob.floats.size() + blob.integers.size();
        offsets.push_back(writer.add(blob.type, blob.data, count));
        // Our writer packs integers into the very bytes numpy made.
        if (!blob.integers.empty() && blob.type != MilDataType::uint32) {
            auto encoded = blob.integers;
            if (blob.type == MilDataType::int4) {
                // Keeps the low four bits of the two's complement form, as the script does with v
                // & 15: -8 becomes 8 and -1 becomes 15.
                for (auto& value : encoded) value &= 15;
            }
            // The packed size must round up to whole bytes: 1001 elements of uint3 need 3003 bits,
            // so 376 bytes, which hold 3008.
            EXPECT_EQ(miltest::packBits(encoded, milTypeBits(blob.type)).size() * 8 >= count * milTypeBits(blob.type), true);
            if (milTypeBits(blob.type) < 8) {
                // Elements are packed from the lowest bit up. The uint3 values 5, 1, 7, 2 give 5 +
                // 8 + 448 + 1024 = 1485 = 0x5CD, stored as the bytes CD 05.
                EXPECT_EQ(miltest::packBits(encoded, milTypeBits(blob.type)), blob.data) << milTypeName(blob.type);
            }
        }
    }
    const auto file = writeWeights(writer);
    const auto storage = BlobStorage::open(file, "bundle");
    EXPECT_EQ(storage->blobCount(), blobs.size());
    for (std::size_t k = 0; k < blobs.size(); ++k) {
        const auto& blob = blobs[k];
        SCOPED_TRACE(std::string(milTypeName(blob.type)) + " blob " + std::to_string(k));
        const std::size_t count = blob.floats.size() + blob.integers.size();
        const auto view = storage->view(offsets[k], blob.type, count, "w");
        EXPECT_TRUE(view.aligned);
        std::vector<float> floats(count);
        // Integer blobs go through the float decoder too, and below must equal a plain static_cast
        // of the reference value, rounding included.
        decodeFloats(view, floats.data());
        if (isFloatingType(blob.type)) {
            for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(sameFloat(floats[i], blob.floats[i])) << "element " << i;
        } else {
            // The output is signed 32-bit, which is why the script draws its uint32 values below
            // 2^31 - 1.
            std::vector<std::int32_t> integers(count);
            decodeInt32s(view, integers.data());
            for (std::size_t i = 0; i < count; ++i) {
                ASSERT_EQ(integers[i], blob.integers[i]) << "element " << i;
                ASSERT_EQ(floats[i], static_cast<float>(blob.integers[i])) << "element " << i;
            }
        }
    }
}

TEST_F(BlobStorageTest, OneMappingPerFileSharedUntilTheLastUserGoes) {
    miltest::BlobFileWriter writer;
    writer.addFloats(MilDataType::fp32, {1, 2, 3, 4});
    const auto file = writeWeights(writer);
    auto first = BlobStorage::open(file, "bundle");
    // The same file spelled through "..", so sharing cannot depend on the text of the path.
    auto second = BlobStorage::open(file.parent_path() / ".." / "weights" / "weight.bin", "bundle");
    EXPECT_EQ(first.get(), second.get());
    // A weak pointer watches the storage without keeping it alive. It expires only if nothing
    // else, such as a cache of open files, holds an owning reference.
    std::weak_ptr<const BlobStorage> watched = first;
    first.reset();
    second.reset();
    EXPECT_TRUE(watched.expired());
}

TEST_F(BlobStorageTest, DamagedFilesNameTheConstantFileAndOffset) {
    miltest::BlobFileWriter writer;
    const auto fp16 = writer.addFloats(MilDataType::fp16, std::vector<float>(10, 1.0f));
    const auto uint4 = writer.addIntegers(MilDataType::uint4, {1, 2, 3});
    // The final 0 records no padding, although three 4-bit elements fill 12 of 16 bits and leave
    // 4. The uint4 blob above lets the writer work out the padding itself.
    const auto padded = writer.add(MilDataType::uint4, miltest::packBits({1, 2, 3}, 4), 3, 0);
    std::string bytes = writer.bytes();
    const auto file = writeWeights(writer);

    // The far offset is 2^64 - 9; adding a 64-byte record to it would wrap round to 55, so a
    // bounds check done by plain addition would accept it. The overflowing count is 2^63 - 1,
    // which at 4 bits an element passes 64 bits. At bytes.size() - 32 only half a record is left.
    const struct {
        const char* name;
        std::uint64_t offset;
        MilDataType type;
        std::size_t count;
        std::string expected;
    } cases[] = {
        {"another declared type", fp16, MilDataType::fp32, 10, "the blob holds fp16, the program declares fp32"},
        {"another element count", fp16, MilDataType::fp16, 12, "the blob holds 20 bytes, 12 elements of fp16 need 24"},
        {"a record that is not one", fp16 + 64, MilDataType::fp16, 10, "sentinel"},
        {"a record past the end", bytes.size() - 32, MilDataType::fp16, 10, "its record lies past the end of the file"},
        {"an offset far past the end", ~std::uint64_t{0} - 8, MilDataType::fp16, 10, "past the end"},
        {"a record over the header", 0, MilDataType::fp16, 10, "its record overlaps the file header"},
        {"sub-byte padding missing", padded, MilDataType::uint4, 3, "the blob's padding is 0 bits, 3 elements of uint4 leave 4"},
        {"a count that overflows", uint4, MilDataType::uint4, ~std::size_t{0} / 2, "overflows"},
    };
    const auto storage = BlobStorage::open(file, "bundle");
    // A correct request on the same file has to work, so the failures below come from the altered
    // arguments and not from the file.
    EXPECT_NO_THROW(storage->view(uint4, MilDataType::uint4, 3, "w"));
    for (const auto& [name, offset, type, count, expected] : cases) {
        SCOPED_TRACE(name);
        try {
            storage->view(offset, type, count, "layer_0_weight");
            // Reached only when view returns, which would otherwise let the case pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.errorCase(), ModelError::Case::damagedBundle);
            EXPECT_NE(error.detail().find("the constant layer_0_weight at offset " + std::to_string(offset) + " of weight.bin"), std::string::npos)
                << error.detail();
            EXPECT_NE(error.detail().find(expected), std::string::npos) << error.detail();
        }
    }

    // A data offset pointing outside the file, and a file cut inside a blob.
    std::string outside = bytes;
    // Sets the two low bytes of the first record's data offset, 16 bytes into the record that
    // follows the 64-byte header. The offset becomes 65535, far beyond this small file.
    outside[64 + 16] = '\xff';
    outside[64 + 17] = '\xff';
    miltest::MilBundleWriter bundle(folder / "Other.mlmodelc");
    bundle.writeFile("weights/weight.bin", outside);
    // Keeps the 64-byte header, the 64-byte record and 10 of the blob's 20 data bytes.
    bundle.writeFile("weights/cut.bin", bytes.substr(0, 64 + 64 + 10));
    // The explicit length 8 is needed because a plain literal would end at its first zero byte.
    // Padding brings the file to 64 bytes, so the version is what gets reported, not truncation.
    bundle.writeFile("weights/v1.bin", std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8) + std::string(56, '\0'));
    bundle.writeFile("weights/short.bin", "\x02");
    // Opens and views in one try block, because some of these files are refused on opening and
    // others only when the blob is looked up.
    auto detailOf = [&](const std::string& name, std::uint64_t offset, MilDataType type, std::size_t count) {
        try {
            BlobStorage::open(bundle.bundle() / "weights" / name, "bundle")->view(offset, type, count, "w");
        } catch (const ModelError& error) {
            EXPECT_EQ(error.errorCase(), ModelError::Case::damagedBundle);
            return error.detail();
        }
        // Spelled as std::string because a lambda without a declared return type needs the same
        // type from each return.
        return std::string("no error");
    };
    EXPECT_NE(detailOf("weight.bin", fp16, MilDataType::fp16, 10).find("its data lies outside the file"), std::string::npos);
    EXPECT_NE(detailOf("cut.bin", fp16, MilDataType::fp16, 10).find("its data lies outside the file"), std::string::npos);
    EXPECT_EQ(detailOf("v1.bin", 64, MilDataType::fp16, 10), "v1.bin is blob storage version 1 (neural-network weights), not 2");
    EXPECT_EQ(detailOf("short.bin", 64, MilDataType::fp16, 10), "short.bin is truncated at byte 1");
    EXPECT_EQ(detailOf("missing.bin", 64, MilDataType::fp16, 10), "the weight file missing.bin is missing");
}

TEST_F(BlobStorageTest, WeightPathsStayInsideTheBundle) {
    miltest::MilBundleWriter bundle(folder / "Model.mlmodelc");
    bundle.writeFile("weights/weight.bin", "");
    bundle.writeFile("model0/model.mil", "");
    testsupport::writeFile(folder / "outside.bin", "");
    std::filesystem::create_symlink(folder / "outside.bin", bundle.bundle() / "weights" / "escape.bin");
    // A relative link target is resolved from the link's own folder, so this one stays in weights.
    std::filesystem::create_symlink("weight.bin", bundle.bundle() / "weights" / "inside.bin");
    const auto root = bundle.bundle();

    EXPECT_EQ(resolveWeightPath(root, root, "@model_path/weights/weight.bin", "b"), root / "weights" / "weight.bin");
    // @model_path stands for the folder given as second argument, here model0. Going up from it is
    // allowed as long as the result stays under the bundle root.
    EXPECT_EQ(resolveWeightPath(root, root / "model0", "@model_path/../weights/weight.bin", "b"), root / "weights" / "weight.bin");
    // The link's own path is returned, not its target.
    EXPECT_EQ(resolveWeightPath(root, root, "@model_path/weights/inside.bin", "b"), root / "weights" / "inside.bin");
    // Each path leaves the bundle, lacks the @model_path prefix or names no file in it. The double
    // slash matters because joining an absolute path with std::filesystem discards the base, so
    // "/etc/passwd" would replace the root.
    for (const char* path : {"@model_path/../outside.bin", "@model_path/weights/../../outside.bin", "@model_path/weights/escape.bin",
                             "/etc/passwd", "weights/weight.bin", "@model_path//etc/passwd", "@model_path/", "@model_path/.."}) {
        SCOPED_TRACE(path);
        try {
            resolveWeightPath(root, root, path, "b");
            ADD_FAILURE() << "no error";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.errorCase(), ModelError::Case::damagedBundle);
            EXPECT_NE(error.detail().find(std::string("\"") + path + "\""), std::string::npos) << error.detail();
        }
    }
}

}  // namespace
}  // namespace platform::mil
