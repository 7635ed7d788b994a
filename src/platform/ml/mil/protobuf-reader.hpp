#pragma once
// A small reader of the protobuf wire format, enough for the model description inside
// coremldata.bin: fields are walked one at a time, unknown ones skipped by their wire
// type, and every length is checked against the run that holds it before anything is
// read or allocated.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::mil {

// A malformed run: what is wrong and the byte offset (from the start of the outermost
// run) where it was found.
class ProtobufError : public std::runtime_error {
public:
    ProtobufError(const std::string& what, std::size_t offset);
    std::size_t offset() const { return offset_; }

private:
    std::size_t offset_;
};

enum class WireType : std::uint8_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

class ProtobufReader {
public:
    static constexpr int maximumDepth = 32;

    struct Field {
        std::uint32_t number = 0;
        WireType wireType = WireType::varint;
        std::uint64_t value = 0;  // varint, fixed32 and fixed64 fields
        std::span<const std::uint8_t> bytes{};  // length-delimited fields
        std::size_t offset = 0;  // of the payload, from the start of the outermost run
    };

    explicit ProtobufReader(std::span<const std::uint8_t> bytes) : ProtobufReader(bytes, 0, 0) {}

    // The next field, or false at the end of the run. Throws ProtobufError.
    bool next(Field& field);
    // A reader over a length-delimited field's payload; throws past maximumDepth.
    ProtobufReader nested(const Field& field) const;

    // Interpretations of a field; each throws ProtobufError for another wire type.
    std::string string(const Field& field) const;
    std::int64_t int64(const Field& field) const;
    bool boolean(const Field& field) const;
    // Appends a repeated integer field, packed (one run of varints) or one value per key.
    void appendInt64s(const Field& field, std::vector<std::int64_t>& values) const;

private:
    ProtobufReader(std::span<const std::uint8_t> bytes, std::size_t base, int depth)
        : bytes_(bytes), base_(base), depth_(depth) {}
    std::uint64_t varint(std::size_t& position) const;
    void require(const Field& field, WireType type) const;

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    std::size_t base_;
    int depth_;
};

}  // namespace platform::mil
