#pragma once
// A bundle's weight file (blob storage, version 2): a 64-byte header, then per blob a
// 64-byte metadata record and its data, each at a 64-byte boundary. The file is mapped
// read-only once per process and shared by every function and model that uses it;
// blobs are found by the offset of their metadata record, as the program names them.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files/mapped-file.hpp"
#include "platform/ml/mil/mil-data-type.hpp"

namespace platform::mil {

// One blob's data, checked against what the program declares for it.
struct BlobView {
    MilDataType type = MilDataType::fp32;
    const std::byte* data = nullptr;
    std::size_t byteCount = 0;
    std::size_t elementCount = 0;
    std::uint64_t dataOffset = 0;  // in the file
    // Whether the data sits at a 64-byte boundary (always, from the public writer); data
    // that does not is copied rather than used in place.
    bool aligned = true;
};

class BlobStorage {
public:
    // The shared mapping of a weight file. Throws ModelError (damagedBundle) for the
    // bundle at subject when the file cannot be mapped or its header is not version 2.
    static std::shared_ptr<const BlobStorage> open(const std::filesystem::path& file, const std::string& subject);

    // The blob whose metadata record is at recordOffset, which must hold elementCount
    // elements of the declared type. Throws ModelError (damagedBundle) naming the
    // constant, the file and the offset for a bad sentinel, another type, a size or
    // padding that does not match, or a record or data outside the file.
    BlobView view(std::uint64_t recordOffset, MilDataType declared, std::size_t elementCount, std::string_view constant) const;

    const std::filesystem::path& path() const { return path_; }
    // The file as device, inode, size and modification time: the same for every opening of
    // the same contents.
    const std::string& identity() const { return identity_; }
    std::size_t size() const { return file_.size(); }
    std::uint32_t blobCount() const { return count_; }

    BlobStorage(std::filesystem::path path, MappedFile file, std::string subject, std::string identity);

private:
    std::filesystem::path path_;
    MappedFile file_;
    std::string subject_;
    std::string identity_;
    std::uint32_t count_ = 0;
};

// A weight path as the program writes it, "@model_path/weights/weight.bin", resolved
// against the folder of the model: ".." only while the result stays inside the bundle
// root, and a symbolic link only to a file inside it. Throws ModelError (damagedBundle)
// for a path of another form and for one that leaves the bundle.
std::filesystem::path resolveWeightPath(const std::filesystem::path& bundleRoot, const std::filesystem::path& modelFolder,
                                        std::string_view path, const std::string& subject);

// Every element of a blob, widened: floating types (fp16, bf16, both fp8 forms) exactly,
// integers converted. destination holds view.elementCount values.
void decodeFloats(const BlobView& view, float* destination);
// The same for integer blobs (sub-byte ones unpacked, least significant bit first, int4
// sign-extended; uint32 above the int32 range saturates): the count elements from first
// on (count none: to the end).
void decodeInt32s(const BlobView& view, std::int32_t* destination, std::size_t first = 0,
                  std::optional<std::size_t> count = std::nullopt);

// One element of the formats without a hardware conversion.
float floatFromBfloat16(std::uint16_t bits);
float floatFromFp8e4m3fn(std::uint8_t bits);
float floatFromFp8e5m2(std::uint8_t bits);

}  // namespace platform::mil
