#pragma once
// The element types of ML Programs, with the names the program text uses and the codes
// of the blob storage.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/ml/multi-array.hpp"

namespace platform::mil {

enum class MilDataType : std::uint8_t {
    boolean, string,
    fp16, fp32, fp64, bf16, fp8e4m3fn, fp8e5m2,
    int4, int8, int16, int32, int64,
    uint1, uint2, uint3, uint4, uint6, uint8, uint16, uint32, uint64,
};

// "bool", "string", "fp16", ...: the program's spelling.
std::string_view milTypeName(MilDataType type);
std::optional<MilDataType> milTypeFromName(std::string_view name);

// Bits per element in blob storage; 0 for bool and string, which blobs never hold.
int milTypeBits(MilDataType type);
bool isFloatingType(MilDataType type);
bool isIntegerType(MilDataType type);  // signed or unsigned, sub-byte included
bool isSignedIntegerType(MilDataType type);

// The blob storage's data-type code of a type, and back; none for types blobs never hold.
std::optional<std::uint32_t> blobTypeCode(MilDataType type);
std::optional<MilDataType> typeOfBlobCode(std::uint32_t code);

// The array type a program's type is exchanged as, and back; none for a type no array holds.
std::optional<MultiArrayDataType> arrayTypeOf(MilDataType type);
std::optional<MilDataType> programTypeOf(MultiArrayDataType type);

}  // namespace platform::mil
