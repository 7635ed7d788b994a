/*
 * Walks a run of protobuf bytes field by field and turns payloads into integers, booleans, strings
 * or readers over embedded messages. next() decodes a key, stores the payload in the caller's
 * Field and moves position_ past it, so a field the caller ignores needs no further skipping. The
 * conversions work from the Field and leave position_ alone, so they can be called in any order
 * while the underlying bytes live. Nested readers view the same memory, with a base that keeps
 * error offsets counted from the outermost run.
 */
#include "platform/ml/mil/protobuf-reader.hpp"

#include <fmt/format.h>

namespace platform::mil {

ProtobufError::ProtobufError(const std::string& what, std::size_t offset) : std::runtime_error(what), offset_(offset) {}

// Advances the caller's position rather than position_, so next() and the packed loop in
// appendInt64s can share it.
std::uint64_t ProtobufReader::varint(std::size_t& position) const {
    std::uint64_t result = 0;
    for (int index = 0; index < 10; ++index) {
        if (position >= bytes_.size()) throw ProtobufError("the run ends inside a varint", base_ + position);
        const std::uint8_t byte = bytes_[position++];
        // The tenth byte holds the single top bit of a 64-bit value.
        if (index == 9 && byte > 1) throw ProtobufError("a varint is longer than 64 bits", base_ + position - 1);
        // Groups of seven bits come lowest first: the bytes 0xac 0x02 give 44 + (2 << 7) = 300.
        result |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * index);
        if ((byte & 0x80) == 0) return result;
    }
    throw ProtobufError("a varint is longer than ten bytes", base_ + position);
}

bool ProtobufReader::next(Field& field) {
    if (position_ >= bytes_.size()) return false;
    const std::size_t keyOffset = position_;
    const std::uint64_t key = varint(position_);
    // The low three bits are the wire type and the rest the number: key 0x12 is field 2,
    // length-delimited.
    const std::uint64_t number = key >> 3;
    if (number == 0 || number > 0x1fffffff) throw ProtobufError(fmt::format("field number {} is invalid", number), base_ + keyOffset);
    // A fresh Field clears what the last one left: the fixed-width cases OR their bytes into
    // value, which must start at zero.
    field = Field{.number = static_cast<std::uint32_t>(number), .wireType = static_cast<WireType>(key & 7)};
    field.offset = base_ + position_;
    const std::size_t remaining = bytes_.size() - position_;
    switch (key & 7) {
        case 0: field.value = varint(position_); break;
        case 1:
            if (remaining < 8) throw ProtobufError("the run ends inside a fixed 64-bit field", base_ + position_);
            for (int k = 0; k < 8; ++k) field.value |= static_cast<std::uint64_t>(bytes_[position_ + k]) << (8 * k);
            position_ += 8;
            break;
        case 2: {
            const std::uint64_t length = varint(position_);
            field.offset = base_ + position_;
            // Compared with what remains instead of adding the length to position_, a sum that a
            // huge length could wrap round.
            if (length > bytes_.size() - position_) {
                throw ProtobufError(fmt::format("a field of {} bytes runs past the end of its run", length), base_ + position_);
            }
            field.bytes = bytes_.subspan(position_, static_cast<std::size_t>(length));
            position_ += static_cast<std::size_t>(length);
            break;
        }
        case 5:
            if (remaining < 4) throw ProtobufError("the run ends inside a fixed 32-bit field", base_ + position_);
            for (int k = 0; k < 4; ++k) field.value |= static_cast<std::uint64_t>(bytes_[position_ + k]) << (8 * k);
            position_ += 4;
            break;
        default: throw ProtobufError(fmt::format("wire type {} is not supported", key & 7), base_ + keyOffset);
    }
    return true;
}

ProtobufReader ProtobufReader::nested(const Field& field) const {
    require(field, WireType::lengthDelimited);
    if (depth_ + 1 > maximumDepth) throw ProtobufError("messages are nested too deeply", field.offset);
    return ProtobufReader(field.bytes, field.offset, depth_ + 1);
}

void ProtobufReader::require(const Field& field, WireType type) const {
    if (field.wireType != type) {
        throw ProtobufError(fmt::format("field {} has wire type {}, expected {}", field.number,
                                        static_cast<int>(field.wireType), static_cast<int>(type)),
                            field.offset);
    }
}

std::string ProtobufReader::string(const Field& field) const {
    require(field, WireType::lengthDelimited);
    return {reinterpret_cast<const char*>(field.bytes.data()), field.bytes.size()};
}

std::int64_t ProtobufReader::int64(const Field& field) const {
    require(field, WireType::varint);
    // A negative number travels as its 64-bit two's complement, so the cast brings the sign back.
    return static_cast<std::int64_t>(field.value);
}

bool ProtobufReader::boolean(const Field& field) const {
    require(field, WireType::varint);
    return field.value != 0;
}

void ProtobufReader::appendInt64s(const Field& field, std::vector<std::int64_t>& values) const {
    if (field.wireType == WireType::varint) {
        values.push_back(static_cast<std::int64_t>(field.value));
        return;
    }
    require(field, WireType::lengthDelimited);
    // Each varint takes at least a byte, so the run's length bounds the count.
    ProtobufReader packed(field.bytes, field.offset, depth_);
    values.reserve(values.size() + field.bytes.size());
    std::size_t position = 0;
    while (position < field.bytes.size()) values.push_back(static_cast<std::int64_t>(packed.varint(position)));
}

}  // namespace platform::mil
